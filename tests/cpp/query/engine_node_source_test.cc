// The engine's node source reads what the engine stores: nodes through the engine's reads,
// pairs through its backend.
#include "query/engine_node_source.h"

#include <gtest/gtest.h>

#include "storage/backend/in_memory_backend.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::query::engine_node_source_test {
namespace {

TEST(EngineNodeSource, ReadsTheEnginesNodesAndBackend) {
  // Declared before the engine, so it is destroyed after it.
  quelm::testing::TempDir dir;
  EngineOpenOptions options;
  // The in-memory factory is registered under the Ostrel kind, so the engine's pairs stay in
  // memory.
  options.registry.register_factory(BackendKind::Ostrel, &in_memory_factory);
  Config config;
  config.file_lock_timeout_ms = 0;
  auto engine = StorageEngine::open_with_config(dir / "db", config, std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();

  UnifiedNode n(5);
  n.vector = VectorRepresentations::full({1.0f, 0.5f, 0.25f, 0.0f});
  n.bitset.words = {1};
  n.set_field("k", FieldValue::integer(9));
  {
    // The block ends the segment guard's life before anything is read back. The segment number 0
    // must match the one packed into the index offset below.
    SegmentWriteGuard seg = quelm::testing::EngineInternals::segments(**engine).write(0);
    auto record = write_node_to_vstore(*seg, n);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE((*engine)->index()->add_node(5, n.bitset, n.vector, make_index_offset(*record, 0)).has_value());
  }
  // The fields and edges go to the backend under the node's key; this is also the single pair that
  // the scan at the end expects.
  const Bytes metadata = serialize_node_metadata(n.fields, n.edges, 0);
  ASSERT_TRUE(quelm::testing::EngineInternals::backend(**engine).put(
      BackendPartition::Default, node_key(5), std::string(metadata.begin(), metadata.end())));

  const EngineNodeSource source(*engine);
  auto one = source.get(5);
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->vector, n.vector);
  EXPECT_EQ((*one)->fields, n.fields);
  // An unknown id is a success that holds no node, not an error.
  auto absent = source.get(6);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // The missing id 6 is left out and the repeated 5 is kept, so three ids give two nodes.
  const NodeId ids[] = {6, 5, 5};
  auto many = source.get_many(ids);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[1].id, 5u);

  auto pairs = source.scan(BackendPartition::Default);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ(pairs->front().first, node_key(5));
}

}  // namespace
}  // namespace quelm::query::engine_node_source_test
