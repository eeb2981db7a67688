// NodeMetadata: the variable-size half of a stored node (its fields and edges), kept in the
// key-value backend's default partition under the node id's 16 little-endian bytes. The fixed
// half lives in the node's vector-store record (node_record.h).
//
// Serialised form (the compact varint form of base/codec.h, no count and no names): fields
// exactly as inside a serialised node (varint count, then name and value in name order),
// edges likewise (varint count; target, label, weight f32, reverse byte, created_at_ms), then
// txn_seq as a varint and spare_seq as an option byte (0, or 1 and a varint). Bytes after the
// last field are ignored.
//
// spare_seq names the write whose record in the vector store holds the node's vector
// (DiskNodeHeader::write_seq): absent in the nodes of releases before records named their
// writes, and of writes whose record names none.
//
// A plain value; the functions hold no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/result.h"
#include "model/node.h"

namespace quelm {

// The largest metadata value that is decoded (128 MiB; exactly this is accepted).
inline constexpr uint64_t kMaxNodeMetadataBytes = uint64_t{128} << 20;

struct NodeMetadata {
  FieldMap fields;
  std::vector<Edge> edges;
  uint64_t txn_seq = 0;                 // carried, never interpreted
  std::optional<uint64_t> spare_seq;    // the write its record names (absent: none)

  Bytes serialize() const;
  friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

// The serialised form of NodeMetadata{fields, edges, txn_seq, spare_seq = write_seq, absent when
// 0}, without copying the fields and edges.
Bytes serialize_node_metadata(const FieldMap& fields, const std::vector<Edge>& edges, uint64_t txn_seq,
                              uint64_t write_seq = 0);
// The same, into `out` in place of what it held: a caller serialising many nodes reuses one
// buffer rather than growing a new one for each.
void serialize_node_metadata_into(Bytes& out, const FieldMap& fields, const std::vector<Edge>& edges,
                                  uint64_t txn_seq, uint64_t write_seq = 0);
// The write a stored metadata value names (its spare_seq; 0 when absent). A value that does not
// decode fails as deserialize_node_payload fails; one longer than kMaxNodeMetadataBytes names none.
Result<uint64_t> named_write_of(ByteView bytes);

// Decodes a metadata value. Longer than kMaxNodeMetadataBytes: Serialization "node metadata
// payload of N bytes exceeds 134217728 byte cap"; malformed: Serialization with the codec's
// error. Counts are checked against the bytes that remain before anything is allocated.
Result<NodeMetadata> deserialize_node_payload(ByteView bytes);

}  // namespace quelm
