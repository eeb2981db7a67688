/*
 * Turns a node's fields, edges and sequence numbers into one byte string and back. Two encoders
 * and two decoders each walk the same order (fields, edges, txn_seq, optional spare_seq), so a
 * change to the layout must be made in all four. One decoder builds the whole value, the other
 * steps through to the last number.
 */
#include "storage/vstore/node_metadata.h"

#include <fmt/format.h>

namespace quelm {

Bytes NodeMetadata::serialize() const {
  Encoder enc;
  encode_fields(enc, fields);
  encode_edges(enc, edges);
  enc.varint(txn_seq);
  // Presence decides here, not value: a spare_seq holding 0 is written as tag 1 and a zero varint,
  // where serialize_node_metadata_into writes tag 0 alone for write_seq 0.
  enc.option_tag(spare_seq.has_value());
  if (spare_seq) enc.varint(*spare_seq);
  return enc.take();
}

Bytes serialize_node_metadata(const FieldMap& fields, const std::vector<Edge>& edges, uint64_t txn_seq,
                              uint64_t write_seq) {
  Bytes out;
  serialize_node_metadata_into(out, fields, edges, txn_seq, write_seq);
  return out;
}

void serialize_node_metadata_into(Bytes& out, const FieldMap& fields, const std::vector<Edge>& edges,
                                  uint64_t txn_seq, uint64_t write_seq) {
  out.clear();
  Encoder enc(out);
  encode_fields(enc, fields);
  encode_edges(enc, edges);
  enc.varint(txn_seq);
  enc.option_tag(write_seq != 0);
  if (write_seq != 0) enc.varint(write_seq);
}

Result<uint64_t> named_write_of(ByteView bytes) {
  if (bytes.size() > kMaxNodeMetadataBytes) return uint64_t{0};
  // An index rebuild asks this of every stored node: the fields and edges are checked as
  // deserialize_node_payload checks them, and stepped over rather than built (building them was
  // about a third of a rebuild's time).
  Decoder dec(bytes);
  QUELM_TRY(skip_fields(dec));
  QUELM_TRY(skip_edges(dec));
  // txn_seq is read only to reach the option tag behind it.
  QUELM_TRY(dec.varint64());
  if (!QUELM_TRY(dec.option_tag())) return uint64_t{0};
  return QUELM_TRY(dec.varint64());
}

Result<NodeMetadata> deserialize_node_payload(ByteView bytes) {
  if (bytes.size() > kMaxNodeMetadataBytes) {
    return fail(Error::serialization(make_dyn_error(
        "io::Error", fmt::format("{} payload of {} bytes exceeds {} byte cap", "node metadata", bytes.size(),
                                 kMaxNodeMetadataBytes),
        nullptr)));
  }
  Decoder dec(bytes);
  NodeMetadata m;
  m.fields = QUELM_TRY(decode_fields(dec));
  m.edges = QUELM_TRY(decode_edges(dec));
  m.txn_seq = QUELM_TRY(dec.varint64());
  // With tag 0 spare_seq stays empty, distinct from a stored 0; named_write_of returns 0 for both.
  if (QUELM_TRY(dec.option_tag())) m.spare_seq = QUELM_TRY(dec.varint64());
  return m;
}

}  // namespace quelm
