#include "index/index_validate.h"

#include <fmt/format.h>

#include "core/id128.h"
#include "index/cp_index.h"

namespace quelm {
namespace {

void check_node(const CPIndex& index, u128 id, std::vector<std::string>& out) {
  const uint64_t layers = index.neighbor_index().num_layers(id).value_or(0);
  if (layers == 0) {
    out.push_back(fmt::format("Node {} has empty neighbors array (expected \u2265""1 layer)", u128_to_string(id)));
    return;
  }
  NeighborList list;
  for (uint64_t l = 0; l < layers; ++l) {
    if (!index.neighbor_index().copy_list(id, l, list)) continue;
    for (u128 x : list) {
      if (x == id) {
        out.push_back(fmt::format("Node {} has a self-loop at layer {}", u128_to_string(id), l));
      } else if (!index.contains_node(x)) {
        out.push_back(fmt::format("Node {} references non-existent neighbor {} at layer {}", u128_to_string(id),
                                  u128_to_string(x), l));
      }
    }
  }
}

}  // namespace

std::vector<std::string> validate_index(const CPIndex& index) {
  std::vector<std::string> out;
  // The ids are gathered first so that no lock of `nodes` is held while other shards are read.
  for (u128 id : index.all_node_ids()) check_node(index, id, out);
  if (auto ep = index.entry_point(); ep && !index.contains_node(*ep)) {
    out.push_back(fmt::format("Entry point {} does not exist in the node map", u128_to_string(*ep)));
  }
  return out;
}

}  // namespace quelm
