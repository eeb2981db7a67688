#include "index/index_validate.h"

#include <algorithm>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "base/id128.h"
#include "index/cp_index.h"

namespace quelm {
namespace {

constexpr size_t kNodesPerRun = 2048;

// A neighbour is a node exactly when its slot holds a live one: one load per neighbour, no id
// lookup.
void check_node(const NodeStore& store, Slot s, std::vector<Slot>& list, std::vector<std::string>& out) {
  auto guard = store.guard();
  const u128 id = store.id_at(s);
  const uint64_t layers = store.num_layers(s).value_or(0);
  if (layers == 0) {
    out.push_back(no_layers_text(id));
    return;
  }
  for (uint64_t l = 0; l < layers; ++l) {
    if (!store.read_list(s, l, list)) continue;  // absent: empty
    for (Slot x : list) {
      if (x == s) {
        out.push_back(self_loop_text(id, l));
      } else if (!store.is_live_state(x)) {
        out.push_back(missing_neighbor_text(id, store.id_at(x), l));
      }
    }
  }
}

}  // namespace

std::string no_layers_text(u128 node) {
  return fmt::format("Node {} has empty neighbors array (expected \u2265""1 layer)", u128_to_string(node));
}
std::string self_loop_text(u128 node, uint64_t layer) {
  return fmt::format("Node {} has a self-loop at layer {}", u128_to_string(node), layer);
}
std::string missing_neighbor_text(u128 node, u128 neighbor, uint64_t layer) {
  return fmt::format("Node {} references non-existent neighbor {} at layer {}", u128_to_string(node),
                     u128_to_string(neighbor), layer);
}
std::string missing_entry_point_text(u128 entry_point) {
  return fmt::format("Entry point {} does not exist in the node map", u128_to_string(entry_point));
}

std::vector<std::string> validate_index(const CPIndex& index) {
  std::vector<std::string> out;
  const NodeStore& store = index.node_store();
  std::vector<Slot> live;
  store.for_each_live([&](Slot s, u128) { live.push_back(s); });
  // Nodes are checked on the TBB pool, a run of them per task; the texts are joined in slot
  // order, as one pass would find them.
  const size_t runs = (live.size() + kNodesPerRun - 1) / kNodesPerRun;
  std::vector<std::vector<std::string>> found(runs);
  tbb::parallel_for(size_t{0}, runs, [&](size_t run) {
    std::vector<Slot> list;
    const size_t end = std::min(live.size(), (run + 1) * kNodesPerRun);
    for (size_t i = run * kNodesPerRun; i < end; ++i) check_node(store, live[i], list, found[run]);
  });
  for (auto& texts : found)
    for (auto& t : texts) out.push_back(std::move(t));
  if (auto ep = index.entry_point(); ep && !index.contains_node(*ep)) {
    out.push_back(missing_entry_point_text(*ep));
  }
  return out;
}

}  // namespace quelm
