/*
 * Checks the conversions from engine types to the records handed to callers. Nodes are built
 * directly or from a MemoryRecord, passed through unified_to_record with a label table, and
 * compared field by field; rebuild reports go through to_api_report. Edge labels are stored as
 * numbers and turned into names only here, by their position in that table.
 */
#include "db/graph_record.h"

#include <gtest/gtest.h>

#include "db/node_id.h"
#include "db/record_mapping.h"

namespace quelm::graph_record_test {
namespace {

TEST(GraphRecordTest, VectorDimsByEncoding) {
  auto mapping = std::make_shared<int>(0);
  // Static, so the bytes outlive each copy of the range, and aligned for the floats they are
  // counted as.
  alignas(4) static uint8_t bytes[512];
  // Dimensions follow from the stored size: binary holds 64 per element (3 give 192), turbo 2 per
  // element (3 give 6), sq8 one each, and a mapped range one per four bytes (512 give 128). An
  // empty range or no vector gives 0.
  const struct {
    VectorRepresentations vector;
    uint64_t dims;
  } cases[] = {
      {VectorRepresentations::binary({1, 2, 3}), 192},
      {VectorRepresentations::turbo({1, 2, 3}), 6},
      {VectorRepresentations::sq8({1, 2, 3}, 1.0f), 3},
      {VectorRepresentations::full({1, 2, 3, 4}), 4},
      {VectorRepresentations::mmap_full(MappedRange{mapping, bytes, 512}), 128},
      {VectorRepresentations::mmap_full(), 0},
      {VectorRepresentations::none(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vector_dims(c.vector), c.dims) << int(c.vector.kind());
    UnifiedNode node(1);
    node.vector = c.vector;
    const NodeRecord r = unified_to_record(node, {});
    EXPECT_EQ(r.vector_dims, c.dims);
    // Only a float vector is handed out.
    EXPECT_EQ(r.vector.has_value(), c.vector.kind() == VectorRepresentations::kFull);
  }
}

TEST(GraphRecordTest, MemoryRecordNodeConvertsWithEverything) {
  MemoryRecord m;
  m.namespace_ = "ns";
  m.key = "k";
  m.node_id = memory_node_id("ns", "k");
  m.payload = "p";
  m.confidence = 0.25f;
  m.vector = std::vector<float>{1.0f, 2.0f};
  m.metadata = {{"color", Value::string("red")}};
  UnifiedNode node = memory_record_to_node_owned(m);
  node.add_weighted_edge(42, 1, 0.5f);
  node.add_edge(43, 7);  // beyond the label table
  node.edges[1].reverse = true;
  node.hits = 3;
  node.epoch = 4;
  node.tier = StorageTier::Hot;
  // Deletion only clears `is_alive`; the other fields are still expected in full.
  node.flags |= UnifiedNode::kFlagDeleted;
  const std::vector<std::string> labels = {"a", "knows"};

  const NodeRecord r = unified_to_record(node, labels);
  EXPECT_EQ(r.id, m.node_id);
  // The count takes in "color" as well as the fields the mapping adds, so a new mapped field
  // changes it.
  EXPECT_EQ(r.fields.size(), 9u);
  EXPECT_EQ(r.fields.at("__quelm_key"), Value::string("k"));
  EXPECT_EQ(r.fields.at("__quelm_version"), Value::integer(0));
  EXPECT_EQ(r.fields.at("color"), Value::string("red"));
  EXPECT_EQ(r.vector, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(r.vector_dims, 2u);
  EXPECT_EQ(r.confidence_score, 0.25f);
  EXPECT_EQ(r.importance, 0.1f);
  EXPECT_EQ(r.hits, 3u);
  EXPECT_EQ(r.epoch, 4u);
  EXPECT_EQ(r.tier, StorageTier::Hot);
  EXPECT_EQ(r.last_accessed, node.last_accessed);
  EXPECT_FALSE(r.is_alive);
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_EQ(r.edges[0], (EdgeRecord{42, "knows", node.edges[0].created_at_ms, 0.5f, 0}));
  // Label 7 lies past the two-entry table and becomes "<unknown>". An edge added without a weight
  // has 1.0, and the reverse flag arrives as 1.
  EXPECT_EQ(r.edges[1], (EdgeRecord{43, "<unknown>", node.edges[1].created_at_ms, 1.0f, 1}));
}

TEST(GraphRecordTest, RebuildReportPathIsMadeValidUtf8) {
  storage::IndexRebuildReport engine{"/db/data/vector_index.bin", 5, 3, 2, 17, true, 0, 0};
  IndexRebuildReport api = to_api_report(engine);
  EXPECT_EQ(api, (IndexRebuildReport{5, 3, 2, 17, 0, "/db/data/vector_index.bin", true}));

  // Each byte that cannot be decoded becomes one U+FFFD, so the three-byte surrogate gives three,
  // while a sequence cut short after its first byte gives one. Valid text and an embedded NUL pass
  // unchanged.
  const struct {
    std::string bytes;
    std::string text;
  } paths[] = {
      {"/d\xFF/x", "/d\xEF\xBF\xBD/x"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/cut\xC3", "/cut\xEF\xBF\xBD"},
      {"/s\xED\xA0\x80", "/s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {std::string("/n\0l", 4), std::string("/n\0l", 4)},
  };
  for (const auto& p : paths) {
    engine.index_path = p.bytes;
    api = to_api_report(engine);
    EXPECT_EQ(api.index_path, p.text);
    EXPECT_EQ(api.derived_rebuild_ms, 0u);
  }
}

}  // namespace
}  // namespace quelm::graph_record_test
