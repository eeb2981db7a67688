// Node ids of memory records: the same namespace and key always address the same stored
// node, in every process and on every machine. Pure and thread-safe.
#pragma once

#include <string_view>

#include "base/id128.h"

namespace quelm {

// XXH3-128 (seed 0) of the namespace's bytes, one 0x00 byte and the key's bytes, as
// (high half << 64) | low half. The 0x00 keeps ("a", "bc") and ("ab", "c") apart; namespaces
// cannot contain it (validate_namespace). Inputs are not validated.
NodeId memory_node_id(std::string_view namespace_, std::string_view key);

}  // namespace quelm
