// Structural check of a CPIndex: every node has layers in the neighbour store, no list names
// its own node or a node that no longer exists, and the entry point is a node of the index.
// Changes nothing. Runs on the TBB pool, reading each node from its slot under a guard; beside concurrent writers it
// may report a neighbour being inserted or miss one being removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/id128.h"

namespace quelm {

class CPIndex;

// The texts of the violations, for the index-file reader, which finds them as it reads.
std::string no_layers_text(u128 node);
std::string self_loop_text(u128 node, uint64_t layer);
std::string missing_neighbor_text(u128 node, u128 neighbor, uint64_t layer);
std::string missing_entry_point_text(u128 entry_point);

// The violation texts in the order found; empty when the index is sound.
std::vector<std::string> validate_index(const CPIndex& index);

}  // namespace quelm
