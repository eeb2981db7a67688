#include "index/index_validate.h"

#include <fmt/format.h>

#include "core/id128.h"
#include "index/cp_index.h"

namespace quelm {
namespace {

// The node ids, gathered once, so that each of the many neighbour checks is one probe of a
// private table instead of a locked lookup in the index: open addressing over the ids
// themselves, at most half full, probed linearly from a randomly keyed hash (ids come from
// files and must not be able to pile up on one slot run).
class NodeIdSet {
 public:
  explicit NodeIdSet(const std::vector<u128>& ids) : hash_(KeyedU128Hash::random()) {
    size_t capacity = 16;
    while (capacity < 2 * ids.size()) capacity <<= 1;
    mask_ = capacity - 1;
    slots_.assign(capacity, kEmpty);
    for (u128 id : ids) insert(id);
  }

  bool contains(u128 id) const {
    if (id == kEmpty) return holds_empty_key_;
    for (size_t i = hash_(id) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == id) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }

 private:
  static constexpr u128 kEmpty = ~u128{0};  // an id too, kept aside

  void insert(u128 id) {
    if (id == kEmpty) {
      holds_empty_key_ = true;
      return;
    }
    size_t i = hash_(id) & mask_;
    while (slots_[i] != kEmpty && slots_[i] != id) i = (i + 1) & mask_;
    slots_[i] = id;
  }

  KeyedU128Hash hash_;
  size_t mask_ = 0;
  std::vector<u128> slots_;
  bool holds_empty_key_ = false;
};

void check_node(const CPIndex& index, const NodeIdSet& nodes, u128 id, std::vector<std::string>& out) {
  CPIndex::ListsCopy lists;
  const uint64_t layers = index.copy_lists(id, lists);
  if (layers == 0) {
    out.push_back(fmt::format("Node {} has empty neighbors array (expected \u2265""1 layer)", u128_to_string(id)));
    return;
  }
  for (uint64_t l = 0; l < layers; ++l) {
    for (u128 x : lists.layer(l)) {
      if (x == id) {
        out.push_back(fmt::format("Node {} has a self-loop at layer {}", u128_to_string(id), l));
      } else if (!nodes.contains(x)) {
        out.push_back(fmt::format("Node {} references non-existent neighbor {} at layer {}", u128_to_string(id),
                                  u128_to_string(x), l));
      }
    }
  }
}

}  // namespace

std::vector<std::string> validate_index(const CPIndex& index) {
  std::vector<std::string> out;
  const std::vector<u128> ids = index.all_node_ids();
  const NodeIdSet nodes(ids);
  for (u128 id : ids) check_node(index, nodes, id, out);
  if (auto ep = index.entry_point(); ep && !nodes.contains(*ep)) {
    out.push_back(fmt::format("Entry point {} does not exist in the node map", u128_to_string(*ep)));
  }
  return out;
}

}  // namespace quelm
