// UnifiedNode: the stored form of one record, as the write-ahead log, the vector store and
// the key-value backend keep it and the vector index refers to it by id. Also its outgoing
// edge record, Edge.
//
// The member order is the order of the serialised form and is fixed. A node read back from
// its serialised form equals the node written, except that a memory-mapped vector comes back
// without its mapping; the order of entries in label_index and byte_fields may change, as
// they are hash maps.
//
// A node is a plain value with no locking of its own; the structures that hold nodes lock.
// Copies are deep, except that a memory-mapped vector shares its mapping.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/codec.h"
#include "base/id128.h"
#include "base/result.h"
#include "model/field_value.h"
#include "model/vector.h"
#include "model/vector_store_format.h"

namespace quelm {

// Storage tier of a node; serialised as one byte.
enum class StorageTier : uint8_t {
  Hot = 0,
  Cold = 1,
};

// One outgoing edge; members in serialised order.
struct Edge {
  NodeId target = 0;
  uint32_t label = 0;            // id from the engine's LabelIntern
  float weight = 1.0f;
  bool reverse = false;          // recorded for the opposite direction
  uint64_t created_at_ms = 0;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// Named fields in the byte order of their names.
using FieldMap = std::map<std::string, FieldValue, std::less<>>;

// The edge list and field map exactly as they appear inside a serialised node (members 7 and
// 9); the node metadata of the key-value backend stores them in this same form.
void encode_edges(Encoder& enc, const std::vector<Edge>& edges);
Result<std::vector<Edge>> decode_edges(Decoder& dec);
void encode_fields(Encoder& enc, const FieldMap& fields);
Result<FieldMap> decode_fields(Decoder& dec);
// Step over an encoded edge list or field map, accepting and refusing exactly what the decoders
// above do, without building them.
Status skip_edges(Decoder& dec);
Status skip_fields(Decoder& dec);

struct UnifiedNode {
  // flags bits.
  static constexpr uint32_t kFlagLive = 1;           // bit 0: set at creation
  static constexpr uint32_t kFlagDeleted = kNodeFlagDeleted;  // bit 3
  static constexpr uint32_t kFlagKeepVector = 16;    // bit 4: eviction keeps the index's vector
  static constexpr uint32_t kFlagHasEdges = 32;      // bit 5: set by add_edge
  static constexpr uint32_t kFlagRestored = 128;     // bit 7: set by archive recovery
  static constexpr uint32_t kVectorKindMask = quelm::kVectorKindMask;  // the vector store's copy
  static constexpr uint32_t kVectorKindShift = quelm::kVectorKindShift;

  NodeId id = 0;
  FilterBitset bitset;
  uint32_t reserved = 0;  // carried unchanged; nothing reads it
  uint32_t flags = kFlagLive;
  VectorRepresentations vector;
  uint32_t epoch = 0;
  std::vector<Edge> edges;  // insertion order
  std::unordered_map<uint32_t, std::vector<NodeId>> label_index;  // label -> targets, insertion order
  FieldMap fields;
  StorageTier tier = StorageTier::Cold;
  uint32_t hits = 0;
  uint64_t last_accessed = 0;  // ms since the Unix epoch
  float confidence_score = 0.5f;
  float importance = 0.1f;
  std::unordered_map<std::string, Bytes> byte_fields;

  UnifiedNode() = default;
  // A live, empty Cold node last accessed now.
  explicit UnifiedNode(NodeId node_id);

  // Live: bit 0 set and bit 3 clear.
  bool is_alive() const { return (flags & (kFlagLive | kFlagDeleted)) == kFlagLive; }

  // Appends an edge created now, lists its target under the label and sets bit 5.
  void add_weighted_edge(NodeId target, uint32_t label, float weight);
  void add_edge(NodeId target, uint32_t label) { add_weighted_edge(target, label, 1.0f); }

  // The value stored under exactly `name` (byte for byte), or nullptr.
  const FieldValue* get_field(std::string_view name) const;
  void set_field(std::string_view name, FieldValue value);

  // The compact varint form: the 15 members in declaration order.
  void encode(Encoder& enc) const;
  Bytes serialize() const;
  // Reads one node from the decoder, leaving what follows it.
  static Result<UnifiedNode> decode(Decoder& dec);
  // Reads a node that must fill `bytes` exactly.
  static Result<UnifiedNode> deserialize(ByteView bytes);

  friend bool operator==(const UnifiedNode&, const UnifiedNode&) = default;
};

}  // namespace quelm
