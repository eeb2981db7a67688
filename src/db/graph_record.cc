/*
 * Copies a stored node and the storage engine's rebuild report into the API's own structs. The
 * node arrives by value, so its float vector can be moved out instead of copied; each edge goes
 * through one helper that looks up the label's name, and the dimension count comes from a visitor
 * over the vector's encodings.
 */
#include "db/graph_record.h"

#include "base/unicode.h"

namespace quelm {

namespace {

// Counts follow from storage size: 3 Binary words give 192, 100 Turbo bytes give 200.
struct DimsOf {
  uint64_t operator()(const vec::Binary& v) const { return uint64_t{64} * v.words.size(); }
  uint64_t operator()(const vec::Turbo& v) const { return uint64_t{2} * v.codes.size(); }
  uint64_t operator()(const vec::Sq8& v) const { return v.data.size(); }
  uint64_t operator()(const vec::Full& v) const { return v.values.size(); }
  // Integer division: 6144 mapped bytes give 1536, and a remainder below 4 bytes is dropped.
  uint64_t operator()(const vec::MmapFull& v) const { return v.range ? v.range->size / 4 : 0; }
  uint64_t operator()(const vec::None&) const { return 0; }
};

EdgeRecord edge_record(const Edge& edge, std::span<const std::string> label_names) {
  EdgeRecord r;
  r.target = edge.target;
  // The bounds check keeps a stale or short table from being read past its end: with 3 names, id 3
  // becomes the placeholder.
  r.label = edge.label < label_names.size() ? label_names[edge.label] : std::string(kUnknownEdgeLabel);
  r.created_at_ms = edge.created_at_ms;
  r.weight = edge.weight;
  r.marker = edge.reverse ? 1 : 0;
  return r;
}

}  // namespace

uint64_t vector_dims(const VectorRepresentations& vector) { return std::visit(DimsOf{}, vector.variant()); }

NodeRecord unified_to_record(UnifiedNode node, std::span<const std::string> label_names) {
  NodeRecord r;
  // Must run before the move below, since the count of a Full vector is the size of the values
  // about to be moved out.
  r.vector_dims = vector_dims(node.vector);
  if (auto* full = std::get_if<vec::Full>(&node.vector.variant())) r.vector = std::move(full->values);
  for (const auto& [name, value] : node.fields)
    r.fields.emplace_hint(r.fields.end(), name, Value::from_field_value(value));
  r.edges.reserve(node.edges.size());
  for (const Edge& edge : node.edges) r.edges.push_back(edge_record(edge, label_names));
  r.id = node.id;
  r.last_accessed = node.last_accessed;
  r.confidence_score = node.confidence_score;
  r.importance = node.importance;
  r.hits = node.hits;
  r.epoch = node.epoch;
  r.tier = node.tier;
  r.is_alive = node.is_alive();
  return r;
}

IndexRebuildReport to_api_report(storage::IndexRebuildReport engine_report) {
  IndexRebuildReport r;
  r.scanned_nodes = engine_report.scanned_nodes;
  r.indexed_vectors = engine_report.indexed_vectors;
  r.skipped_tombstones = engine_report.skipped_tombstones;
  r.duration_ms = engine_report.duration_ms;
  r.derived_rebuild_ms = 0;
  r.index_path = unicode::utf8_with_replacement(engine_report.index_path);
  r.success = engine_report.success;
  return r;
}

}  // namespace quelm
