// Removal from the proximity graph, the entry point that survives it, and orphan repair.
#include <chrono>
#include <mutex>
#include <vector>

#include "index/cp_index.h"

namespace quelm {

bool CPIndex::remove_node(u128 id) {
  // Lists still name the slot: searches keep walking through the tombstone until repair.
  if (!store_.remove(id)) return false;
  {
    // After the removal and under entry_mu_: an insertion that promotes itself concurrently
    // either comes first (and is replaced here if it was this node) or sees the node gone.
    std::lock_guard<std::mutex> g(entry_mu_);
    if (entry_point_.load(std::memory_order_acquire) == id) replace_entry_locked();
  }
  store_.maybe_reclaim();
  return true;
}

void CPIndex::replace_entry_locked() {
  entry_point_.store(find_new_entry_point().value_or(kNoEntryPoint), std::memory_order_release);
}

bool CPIndex::entry_is_live() const {
  const u128 ep = entry_point_.load(std::memory_order_acquire);
  return ep != kNoEntryPoint && store_.live_slot(ep).has_value();
}

void CPIndex::relink_unreached(const std::vector<uint8_t>& was_dead) {
  const auto ep = entry_point();
  const std::optional<Slot> entry = ep ? store_.slot_of(*ep) : std::nullopt;
  if (!entry) return;
  // Breadth first over layer 0 from the entry node, through tombstones as searches walk.
  std::vector<uint8_t> reached(store_.slot_end(), 0);
  std::vector<Slot> queue{*entry}, list;
  reached[*entry] = 1;
  for (size_t next = 0; next < queue.size(); ++next) {
    if (!store_.read_list(queue[next], 0, list)) continue;
    for (Slot x : list)
      if (x < reached.size() && !reached[x]) {
        reached[x] = 1;
        queue.push_back(x);
      }
  }
  for (Slot s = 0; s < was_dead.size(); ++s) {
    if (was_dead[s] || reached[s] || !store_.is_live_state(s)) continue;
    // A copy of the node's floats: its vector may be replaced while it is linked.
    std::optional<std::vector<float>> floats = store_.read(s, [&](const SlotView& v) -> std::optional<std::vector<float>> {
      if (v.state != SlotState::Live) return std::nullopt;
      if (v.inline_vector) return std::vector<float>(v.floats.begin(), v.floats.end());
      return v.record->vector.to_f32();
    });
    const uint64_t layers = store_.num_layers(s).value_or(0);
    if (!floats || floats->empty() || layers == 0) continue;  // registered without links: never linked
    link_node(s, layers - 1, QueryPrep::for_metric(*floats, config_.metric));
  }
}

std::optional<u128> CPIndex::find_new_entry_point() const {
  std::optional<u128> kept;
  uint64_t kept_layers = 0;
  store_.for_each_live([&](Slot s, u128 id) {
    uint64_t n = store_.num_layers(s).value_or(0);
    if (!kept || n >= kept_layers) {
      kept = id;
      kept_layers = n;
    }
  });
  return kept;
}

OrphanRepairReport CPIndex::repair_orphan_links() {
  const auto start = std::chrono::steady_clock::now();
  OrphanRepairReport report;
  // The slots that hold no live node at the start. A slot is dangling only when it was one of
  // them and still holds none when its list is cleaned: a slot handed out since (past the
  // snapshot's end, or a freed slot taken again) holds a node being linked and keeps its links.
  std::vector<uint8_t> was_dead(store_.slot_end(), 1);
  store_.for_each_live([&](Slot s, u128) {
    if (s < was_dead.size()) was_dead[s] = 0;
  });
  auto dead_at_start = [&](Slot x) { return x < was_dead.size() && was_dead[x]; };

  {
    auto guard = store_.guard();
    std::vector<std::pair<Slot, uint64_t>> to_clean;
    std::vector<Slot> scratch;
    store_.for_each_layer_count([&](Slot s, uint64_t count) {
      ++report.nodes_scanned;
      for (uint64_t layer = 0; layer < count; ++layer) {
        ++report.lists_scanned;
        if (!store_.read_list(s, layer, scratch)) scratch.clear();
        uint64_t bad = 0;
        for (Slot x : scratch) bad += dead_at_start(x) && store_.is_dead(x);
        report.dangling_links += bad;
        if (bad > 0) to_clean.emplace_back(s, layer);
      }
    });
    for (const auto& [s, layer] : to_clean) store_.remove_dangling(s, layer, dead_at_start);
    if (!to_clean.empty()) relink_unreached(was_dead);
  }
  // Every list now lacks the slots that were dead at the start and still are: those no list
  // names again are freed for reuse once no reader can hold them.
  std::vector<Slot> unreachable;
  for (Slot s = 0; s < was_dead.size(); ++s)
    if (was_dead[s]) unreachable.push_back(s);
  store_.free_unreachable(unreachable);

  auto end = std::chrono::steady_clock::now();
  report.elapsed_ms =
      end < start ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  report.completed = true;
  return report;
}

}  // namespace quelm
