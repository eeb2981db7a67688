// Graph records: a stored node as the graph API hands it out, without engine internals
// (label ids become names, fields become API values, the vector a float list or only a
// dimension count), and the API's form of the vector-index rebuild report. Plain values;
// the conversions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/node.h"
#include "model/value.h"
#include "storage/engine/index_rebuild_report.h"

namespace quelm {

inline constexpr std::string_view kUnknownEdgeLabel = "<unknown>";

struct EdgeRecord {
  NodeId target = 0;
  std::string label;  // kUnknownEdgeLabel when the id is not in the label table
  uint64_t created_at_ms = 0;
  float weight = 0.0f;
  uint8_t marker = 0;  // the edge's direction byte, carried unchanged

  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

struct NodeRecord {
  // Owned fields, in this order.
  std::map<std::string, Value> fields;       // every node field, reserved ones included
  std::optional<std::vector<float>> vector;  // only for a vector held as 32-bit floats
  std::vector<EdgeRecord> edges;             // the node's order
  NodeId id = 0;
  uint64_t vector_dims = 0;  // by encoding: 64 per Binary word, 2 per Turbo byte, ...
  uint64_t last_accessed = 0;
  float confidence_score = 0.0f;
  float importance = 0.0f;
  uint32_t hits = 0;
  uint32_t epoch = 0;
  StorageTier tier = StorageTier::Cold;
  bool is_alive = false;

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// The dimension count of a vector by its encoding: Binary 64 per word, Turbo 2 per byte,
// Sq8 1 per byte, Full its float count, MmapFull the mapped bytes / 4 (0 unmapped), None 0.
uint64_t vector_dims(const VectorRepresentations& vector);

// `label_names[i]` is the name of label id i (the engine's LabelIntern::names(), read under
// the engine's label lock).
NodeRecord unified_to_record(UnifiedNode node, std::span<const std::string> label_names);

// The API's report of an index rebuild.
struct IndexRebuildReport {
  uint64_t scanned_nodes = 0;
  uint64_t indexed_vectors = 0;
  uint64_t skipped_tombstones = 0;
  uint64_t duration_ms = 0;
  uint64_t derived_rebuild_ms = 0;
  std::string index_path;  // valid UTF-8
  bool success = false;

  friend bool operator==(const IndexRebuildReport&, const IndexRebuildReport&) = default;
};

// index_path read as UTF-8 with every ill-formed sequence replaced by U+FFFD;
// derived_rebuild_ms 0 (the rebuild operation fills it in).
IndexRebuildReport to_api_report(storage::IndexRebuildReport engine_report);

}  // namespace quelm
