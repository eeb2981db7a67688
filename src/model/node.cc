/*
 * Serialises nodes with their edges and named fields to a compact binary form, reads them back,
 * and changes a node in memory. Encoders append to the caller's Encoder; decoders stop at the
 * first piece that is bad or cut short, so a partly read value is never returned. The bytes carry
 * no member tags, so the encoding, decoding and skipping sides must visit the same members in the
 * same order. Edges added in memory are recorded in three places, the list, the label index and a
 * flag bit, which have to agree.
 */
#include "model/node.h"

#include "base/utf8.h"

namespace quelm {
namespace {

// decode_edge and skip_edges read these five members back by position, so a change here has to be
// made in both, and in kMinEdgeBytes if the smallest size changes.
void encode_edge(Encoder& enc, const Edge& e) {
  enc.varint128(e.target);
  enc.varint(e.label);
  enc.f32(e.weight);
  enc.boolean(e.reverse);
  enc.varint(e.created_at_ms);
}

Result<Edge> decode_edge(Decoder& dec) {
  Edge e;
  e.target = QUELM_TRY(dec.varint128());
  e.label = QUELM_TRY(dec.varint32());
  e.weight = QUELM_TRY(dec.f32());
  e.reverse = QUELM_TRY(dec.boolean());
  e.created_at_ms = QUELM_TRY(dec.varint64());
  return e;
}

}  // namespace

void encode_edges(Encoder& enc, const std::vector<Edge>& edges) {
  enc.varint(edges.size());
  for (const Edge& e : edges) encode_edge(enc, e);
}

Result<std::vector<Edge>> decode_edges(Decoder& dec) {
  // An edge takes at least 8 bytes (target, label, reverse and time one byte each, weight 4),
  // so the reservation below never exceeds a few times the input.
  constexpr size_t kMinEdgeBytes = 8;
  const size_t count = QUELM_TRY(dec.count());
  // With 20 bytes left, 20 / 8 = 2, so a count of 3 fails here before anything is reserved. A
  // count that passes can still run out of input in the loop, since an edge may take more than 8
  // bytes.
  if (count > dec.remaining() / kMinEdgeBytes) return fail(serialization_error(CodecErrorKind::UnexpectedEnd));
  std::vector<Edge> edges;
  edges.reserve(count);
  for (size_t i = 0; i < count; ++i) edges.push_back(QUELM_TRY(decode_edge(dec)));
  return edges;
}

Status skip_edges(Decoder& dec) {
  constexpr size_t kMinEdgeBytes = 8;  // as decode_edges
  const size_t count = QUELM_TRY(dec.count());
  if (count > dec.remaining() / kMinEdgeBytes) return fail(serialization_error(CodecErrorKind::UnexpectedEnd));
  for (size_t i = 0; i < count; ++i) {
    // The values are dropped, but each read still goes through QUELM_TRY, so a malformed member
    // fails here as it does in decode_edge.
    QUELM_TRY(dec.varint128());
    QUELM_TRY(dec.varint32());
    QUELM_TRY(dec.f32());
    QUELM_TRY(dec.boolean());
    QUELM_TRY(dec.varint64());
  }
  return ok();
}

void encode_fields(Encoder& enc, const FieldMap& fields) {
  enc.varint(fields.size());
  for (const auto& [name, value] : fields) {
    enc.string(name);
    value.encode(enc);
  }
}

Result<FieldMap> decode_fields(Decoder& dec) {
  const size_t count = QUELM_TRY(dec.count());
  FieldMap fields;
  for (size_t i = 0; i < count; ++i) {
    std::string name = QUELM_TRY(dec.string());
    FieldValue value = QUELM_TRY(FieldValue::decode(dec));
    // A repeated name replaces the earlier value, so the map can end with fewer entries than
    // count.
    fields.insert_or_assign(std::move(name), std::move(value));
  }
  return fields;
}

Status skip_fields(Decoder& dec) {
  const size_t count = QUELM_TRY(dec.count());
  for (size_t i = 0; i < count; ++i) {
    const ByteView name = QUELM_TRY(dec.bytes());
    // bytes() builds no string, so the UTF-8 rule for names is applied here to refuse the same
    // input as decode_fields.
    if (!is_valid_utf8(as_chars(name))) return fail(serialization_error(CodecErrorKind::InvalidUtf8));
    QUELM_TRY(FieldValue::skip(dec));
  }
  return ok();
}

UnifiedNode::UnifiedNode(NodeId node_id) : id(node_id), last_accessed(unix_ms_now()) {}

// Nothing is merged: adding target 7 under label 2 twice gives two edges and label_index[2] = {7,
// 7}.
void UnifiedNode::add_weighted_edge(NodeId target, uint32_t label, float weight) {
  edges.push_back(Edge{target, label, weight, false, unix_ms_now()});
  label_index[label].push_back(target);
  flags |= kFlagHasEdges;
}

// The pointer refers into the map: it stays valid while the entry exists, and a later set_field of
// the same name changes the value it shows.
const FieldValue* UnifiedNode::get_field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

void UnifiedNode::set_field(std::string_view name, FieldValue value) {
  fields.insert_or_assign(std::string(name), std::move(value));
}

void UnifiedNode::encode(Encoder& enc) const {
  enc.varint128(id);
  bitset.encode(enc);
  enc.varint(reserved);
  enc.varint(flags);
  encode_vector(enc, vector);
  enc.varint(epoch);

  encode_edges(enc, edges);

  // Hash-map order, here and for byte_fields below, so two equal nodes can give different bytes;
  // compare nodes rather than their serialised forms.
  enc.varint(label_index.size());
  for (const auto& [label, targets] : label_index) {
    enc.varint(label);
    enc.varint(targets.size());
    for (NodeId t : targets) enc.varint128(t);
  }

  encode_fields(enc, fields);

  enc.u8(static_cast<uint8_t>(tier));
  enc.varint(hits);
  enc.varint(last_accessed);
  enc.f32(confidence_score);
  enc.f32(importance);

  enc.varint(byte_fields.size());
  for (const auto& [name, bytes] : byte_fields) {
    enc.string(name);
    enc.bytes(bytes);
  }
}

Bytes UnifiedNode::serialize() const {
  Encoder enc;
  encode(enc);
  return enc.take();
}

Result<UnifiedNode> UnifiedNode::decode(Decoder& dec) {
  UnifiedNode n;
  n.id = QUELM_TRY(dec.varint128());
  n.bitset = QUELM_TRY(FilterBitset::decode(dec));
  n.reserved = QUELM_TRY(dec.varint32());
  n.flags = QUELM_TRY(dec.varint32());
  n.vector = QUELM_TRY(decode_vector(dec));
  n.epoch = QUELM_TRY(dec.varint32());

  n.edges = QUELM_TRY(decode_edges(dec));

  // The label index is taken as stored, neither rebuilt from the edges above nor compared with
  // them. A label that appears twice keeps its last target list.
  const size_t label_count = QUELM_TRY(dec.count());
  for (size_t i = 0; i < label_count; ++i) {
    const uint32_t label = QUELM_TRY(dec.varint32());
    const size_t target_count = QUELM_TRY(dec.count());
    std::vector<NodeId> targets;
    targets.reserve(target_count);
    for (size_t j = 0; j < target_count; ++j) targets.push_back(QUELM_TRY(dec.varint128()));
    n.label_index.insert_or_assign(label, std::move(targets));
  }

  n.fields = QUELM_TRY(decode_fields(dec));

  const uint8_t tier = QUELM_TRY(dec.u8());
  // Only 0 and 1 are enumerators, so a byte of 2 or more is refused before the cast can make a
  // tier that has no name.
  if (tier > 1) return fail(serialization_error(CodecErrorKind::InvalidEnumIndex, std::to_string(tier)));
  n.tier = static_cast<StorageTier>(tier);
  n.hits = QUELM_TRY(dec.varint32());
  n.last_accessed = QUELM_TRY(dec.varint64());
  n.confidence_score = QUELM_TRY(dec.f32());
  n.importance = QUELM_TRY(dec.f32());

  const size_t byte_field_count = QUELM_TRY(dec.count());
  for (size_t i = 0; i < byte_field_count; ++i) {
    std::string name = QUELM_TRY(dec.string());
    const ByteView bytes = QUELM_TRY(dec.bytes());
    // Copied out of the view so that the node owns its bytes and can outlive the input.
    n.byte_fields.insert_or_assign(std::move(name), Bytes(bytes.begin(), bytes.end()));
  }
  return n;
}

Result<UnifiedNode> UnifiedNode::deserialize(ByteView bytes) {
  Decoder dec(bytes);
  UnifiedNode n = QUELM_TRY(decode(dec));
  // decode() stops after the last member, so this call is what refuses trailing bytes.
  QUELM_TRY(dec.finish());
  return n;
}

}  // namespace quelm
