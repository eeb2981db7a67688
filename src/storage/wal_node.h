// The node carried by the Insert and Update records of the write-ahead log, and the two
// functions that put it into and take it out of a record payload. Kept apart so that the
// record framing does not depend on the node's layout.
#pragma once

#include "core/codec.h"
#include "core/result.h"

namespace quelm {

// A node in its serialised form, carried through the log unchanged.
struct WalNode {
  Bytes serialized;
  bool operator==(const WalNode&) const = default;
};

// Appends the node; a node is always the last field of its record.
Status encode_wal_node(Encoder& enc, const WalNode& node);
// Reads the node from the rest of the payload (it must not be empty).
Result<WalNode> decode_wal_node(Decoder& dec);

}  // namespace quelm
