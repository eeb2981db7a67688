// Structural check of a CPIndex: every node has layers in the neighbour store, no list names
// its own node or a node that no longer exists, and the entry point is a node of the index.
// Changes nothing. Runs on the TBB pool, reading each node from its slot under a guard; beside concurrent writers it
// may report a neighbour being inserted or miss one being removed.
#pragma once

#include <string>
#include <vector>

namespace quelm {

class CPIndex;

// The violation texts in the order found; empty when the index is sound.
std::vector<std::string> validate_index(const CPIndex& index);

}  // namespace quelm
