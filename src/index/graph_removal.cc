// Removal from the proximity graph, the entry point that survives it, and orphan repair.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "index/cp_index.h"

namespace quelm {
namespace {
// Walks of layer 0 per repair. The first relinks what it finds cut off; a later one finds what
// that pass's pruning cut off, or a node whose new links pruning dropped again.
constexpr int kReachPasses = 4;
}  // namespace

bool CPIndex::remove_node(u128 id) {
  // Lists still name the slot: searches keep walking through the tombstone until repair.
  if (!store_.remove(id)) return false;
  forget_deferred(id);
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

CPIndex::CutOff CPIndex::cut_off(const std::vector<uint8_t>& was_dead) const {
  CutOff out;
  const auto ep = entry_point();
  const std::optional<Slot> entry = ep ? store_.slot_of(*ep) : std::nullopt;
  if (!entry) return out;
  out.entry = *entry;
  // Layer 0 both ways from the entry node, through tombstones as searches walk: forwards for
  // what a search can reach, backwards for what can lead a search that starts there back.
  const Slot end = store_.slot_end();
  std::vector<std::vector<Slot>> into(end);
  std::vector<Slot> list;
  for (Slot s = 0; s < end; ++s)
    if (store_.read_list(s, 0, list))
      for (Slot x : list)
        if (x < end) into[x].push_back(s);
  auto walk = [&](auto&& next) {
    std::vector<uint8_t> seen(end, 0);
    std::vector<Slot> queue{*entry};
    seen[*entry] = 1;
    for (size_t i = 0; i < queue.size(); ++i)
      next(queue[i], [&](Slot x) {
        if (x < end && !seen[x]) {
          seen[x] = 1;
          queue.push_back(x);
        }
      });
    return seen;
  };
  const std::vector<uint8_t> reached = walk([&](Slot s, auto&& visit) {
    std::vector<Slot> l;
    if (store_.read_list(s, 0, l))
      for (Slot x : l) visit(x);
  });
  out.reaches_entry = walk([&](Slot s, auto&& visit) {
    for (Slot x : into[s]) visit(x);
  });
  for (Slot s = 0; s < was_dead.size() && s < end; ++s) {
    if (was_dead[s] || !store_.is_live_state(s)) continue;
    if (!reached[s]) out.unreached.push_back(s);
    if (!out.reaches_entry[s]) out.stranded.push_back(s);
  }
  return out;
}

void CPIndex::restore_reachability(const std::vector<uint8_t>& was_dead) {
  for (int pass = 0; pass < kReachPasses; ++pass) {
    const CutOff cut = cut_off(was_dead);
    std::vector<Slot> lost = cut.unreached;
    lost.insert(lost.end(), cut.stranded.begin(), cut.stranded.end());
    std::sort(lost.begin(), lost.end());
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    // A deferred node is cut off until it is linked, which its own linking does.
    std::erase_if(lost, [&](Slot s) { return is_deferred_slot(s); });
    if (lost.empty()) return;
    for (Slot s : lost) {
      // A copy of the node's floats: its vector may be replaced while it is linked.
      std::optional<std::vector<float>> floats = store_.read(s, [&](const SlotView& v) -> std::optional<std::vector<float>> {
        if (v.state != SlotState::Live) return std::nullopt;
        if (v.inline_vector) return std::vector<float>(v.floats.begin(), v.floats.end());
        return v.record->vector().to_f32();
      });
      const uint64_t layers = store_.num_layers(s).value_or(0);
      if (!floats || floats->empty() || layers == 0) continue;  // registered without links: never linked
      const QueryPrep prep = QueryPrep::for_metric(*floats, config_.metric);
      // Linked afresh first, so that its lists suit its vector. A node still cut off after that
      // is joined to the main graph by one link: from a reached list to it, or from its own list
      // to a node that leads back to the entry.
      if (pass == 0) {
        link_node(s, layers - 1, prep);
        continue;
      }
      const std::vector<Found> near = reached_near(s, prep);
      if (std::binary_search(cut.unreached.begin(), cut.unreached.end(), s))
        for (const Found& f : near)
          if (add_link(f.slot, s)) break;
      if (std::binary_search(cut.stranded.begin(), cut.stranded.end(), s)) {
        const auto leads_back = [&](Slot x) { return x < cut.reaches_entry.size() && cut.reaches_entry[x]; };
        bool joined = false;
        for (size_t i = 0; i < near.size() && !joined; ++i)
          joined = leads_back(near[i].slot) && add_link(s, near[i].slot);
        // None of the nodes near it leads back (an entry node that few lists name, far from
        // most nodes, gains a way back only a shell of neighbours a pass): to the entry itself.
        if (!joined && cut.entry != s) add_link(s, cut.entry);
      }
    }
  }
}

template <class P>
std::vector<Slot> CPIndex::bridges(Slot s, uint64_t layer, std::span<const Slot> list, P&& dead, size_t room) const {
  const std::optional<std::vector<float>> floats =
      store_.read(s, [&](const SlotView& v) -> std::optional<std::vector<float>> {
        if (!v.walkable()) return std::nullopt;
        if (v.inline_vector) return std::vector<float>(v.floats.begin(), v.floats.end());
        return v.record->vector().to_f32();
      });
  if (!floats || floats->empty() || room == 0) return {};
  const QueryPrep prep = QueryPrep::for_metric(*floats, config_.metric);
  auto is_gone = [&](Slot x) { return dead(x) && store_.is_dead(x); };
  // Through the dead entries, breadth first, a bounded number of lists.
  std::vector<Slot> queue, next;
  std::unordered_set<Slot> seen(list.begin(), list.end());
  for (Slot x : list)
    if (is_gone(x)) queue.push_back(x);
  std::vector<Found> found;
  const size_t budget = 2 * room;
  for (size_t i = 0; i < queue.size() && i < budget; ++i) {
    if (!store_.read_list(queue[i], layer, next)) continue;
    for (Slot y : next) {
      if (y == s || !seen.insert(y).second) continue;
      if (is_gone(y)) {
        queue.push_back(y);
        continue;
      }
      const std::optional<float> score = store_.read(y, [&](const SlotView& v) -> std::optional<float> {
        if (v.state != SlotState::Live) return std::nullopt;
        return score_node(prep, v);
      });
      if (score && !std::isnan(*score)) found.push_back({store_.id_at(y), *score, y});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return better(Scored{a.id, a.score}, Scored{b.id, b.score}); });
  std::vector<Slot> out;
  for (size_t i = 0; i < found.size() && i < room; ++i) out.push_back(found[i].slot);
  return out;
}

std::vector<CPIndex::Found> CPIndex::reached_near(Slot s, const QueryPrep& prep) const {
  const auto ep = entry_point();
  const std::optional<Slot> entry = ep ? store_.slot_of(*ep) : std::nullopt;
  if (!entry) return {};
  VisitedSet visited;
  visited.reset(store_.slot_end());
  const Slot from[] = {*entry};
  std::vector<Found> near =
      walk_layer(prep, from, config_.ef_construction, 0, std::span<const uint64_t>(ALL_BITSET.words), false, nullptr,
                 visited);
  std::sort(near.begin(), near.end(),
            [](const Found& a, const Found& b) { return better(Scored{a.id, a.score}, Scored{b.id, b.score}); });
  std::erase_if(near, [&](const Found& f) { return f.slot == s || !store_.is_live_state(f.slot); });
  return near;
}

bool CPIndex::add_link(Slot owner, Slot to) {
  std::vector<Slot> list;
  for (;;) {
    const std::optional<uint32_t> version = store_.read_list(owner, 0, list);
    if (!version) return false;
    if (std::find(list.begin(), list.end(), to) != list.end()) return true;
    if (list.size() < config_.m_max0) {
      list.push_back(to);
    } else if (list.empty()) {
      return false;  // layer 0 holds no links at all
    } else {
      // A full list gives up the entry that most other lists name as well.
      auto most = std::max_element(list.begin(), list.end(),
                                   [&](Slot a, Slot b) { return store_.inbound(a) < store_.inbound(b); });
      if (store_.inbound(*most) < 2) return false;
      *most = to;
    }
    if (store_.commit_list(owner, 0, *version, list)) return true;
  }
}

std::optional<u128> CPIndex::find_new_entry_point() const {
  // A node being inserted is live before its lists are written: made the entry then, it would
  // lead every search to itself alone, and its own linking, which starts from the entry, would
  // find no other node. A node with a layer-0 list is preferred; one without is taken only when
  // no node has one.
  std::optional<u128> kept;
  uint64_t kept_layers = 0;
  bool kept_linked = false;
  store_.for_each_live([&](Slot s, u128 id) {
    const uint64_t n = store_.num_layers(s).value_or(0);
    const bool linked = store_.list0_size(s) > 0;
    if (!kept || (linked && !kept_linked) || (linked == kept_linked && n >= kept_layers)) {
      kept = id;
      kept_layers = n;
      kept_linked = linked;
    }
  });
  return kept;
}

OrphanRepairReport CPIndex::repair_orphan_links() {
  const auto start = std::chrono::steady_clock::now();
  repair_epoch_.fetch_add(1, std::memory_order_acq_rel);
  struct EpochEnd {
    std::atomic<uint64_t>& epoch;
    ~EpochEnd() { epoch.fetch_add(1, std::memory_order_acq_rel); }
  } epoch_end{repair_epoch_};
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
    // A live node's dead entries give way to the live nodes they led to, before any dead
    // node's list is cleaned: stripped alone, the lists of a graph that lost many nodes at
    // once fall apart into corners, and a search running beside the repair finds only its own
    // (restore_reachability joins them again, but too late for it).
    for (const auto& [s, layer] : to_clean) {
      if (store_.is_dead(s)) continue;
      const size_t capacity = layer > 0 ? config_.m : config_.m_max0;
      if (!store_.read_list(s, layer, scratch)) continue;
      const std::vector<Slot> bridged = bridges(s, layer, scratch, dead_at_start, capacity);
      store_.replace_dangling(s, layer, dead_at_start, bridged, capacity);
    }
    for (const auto& [s, layer] : to_clean)
      if (store_.is_dead(s)) store_.remove_dangling(s, layer, dead_at_start);
    // Not only the links through removed nodes: pruning, and a vector replaced in place, can
    // cut a node off with no removal at all, and no other operation would ever find it again.
    restore_reachability(was_dead);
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
