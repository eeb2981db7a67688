// The port the libraries above the engine write their partitions through: reads reach every
// partition, writes only those outside the node write road, and a batch touching one of the
// road's partitions leaves the backend as it was.
#include "storage/engine/partition_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_util.h"
#include "testing/memory_engine.h"

namespace quelm::partition_port_test {
namespace {

using P = BackendPartition;

TEST(PartitionPort, WritesReachOnlyThePartitionsAboveTheEngine) {
  const struct {
    P partition;
    bool writable;
  } cases[] = {
      {P::Default, false},    {P::TombstoneStorage, false}, {P::CompressedArchive, false},
      {P::Tombstones, false}, {P::NamespaceIndex, true},    {P::PayloadIndex, true},
      {P::TextIndex, true},   {P::SparseIndex, true},       {P::InternalMetadata, true},
      {P::Versions, true},
  };
  // Ties the table to the partition count: with ten rows, an eleventh partition stops the build
  // here until someone decides whether the port may write it.
  static_assert(std::size(cases) == kBackendPartitionCount);
  testing::MemoryEngine m = testing::open_memory_engine();
  StorageBackend& port = m->partitions();
  for (const auto& c : cases) {
    const std::string name(partition_name(c.partition));
    // The predicate is held to the same table as the port's behaviour below, so the two cannot
    // drift apart unnoticed.
    EXPECT_EQ(partition_written_above_engine(c.partition), c.writable) << name;
    const std::string key = "port-test-" + name;
    const Status put = port.put(c.partition, key, "v");
    // Read from the backend beneath the port, so the check rests on what was really stored and not
    // on the status the port returned.
    const std::optional<std::string> stored = m.backend->get(c.partition, key).value();
    if (c.writable) {
      EXPECT_TRUE(put.has_value()) << name;
      EXPECT_EQ(stored, "v") << name;
      EXPECT_TRUE(port.del(c.partition, key).has_value()) << name;
      EXPECT_EQ(m.backend->get(c.partition, key).value(), std::nullopt) << name;
    } else {
      ASSERT_FALSE(put.has_value()) << name;
      EXPECT_EQ(put.error().message(),
                "Generic error: partition " + name + " is written by the storage engine alone")
          << name;
      EXPECT_EQ(stored, std::nullopt) << name;
      // Planted straight in the backend, past the port. The refused put left no key, and without
      // one a delete that wrongly went through would look the same as a refused one.
      ASSERT_TRUE(m.backend->put(c.partition, key, "kept").has_value());
      EXPECT_FALSE(port.del(c.partition, key).has_value()) << name;
      EXPECT_EQ(m.backend->get(c.partition, key).value(), "kept") << name;
    }
  }
}

TEST(PartitionPort, ABatchWithOneRoadPartitionIsRefusedWhole) {
  testing::MemoryEngine m = testing::open_memory_engine();
  std::vector<BackendWriteOp> ops;
  // The permitted write comes first on purpose: a port that applied operations one by one until it
  // met the refused one would leave "t" behind, and the last check would find it.
  ops.push_back(BackendWriteOp::put(P::TextIndex, "t", "1"));
  ops.push_back(BackendWriteOp::del(P::Tombstones, "x"));
  EXPECT_FALSE(m->partitions().write_batch(std::move(ops)).has_value());
  EXPECT_EQ(m.backend->get(P::TextIndex, "t").value(), std::nullopt);
}

TEST(PartitionPort, ReadsSeeWhatTheEngineStored) {
  testing::MemoryEngine m = testing::open_memory_engine();
  ASSERT_TRUE(m->insert(testing::vector_node(7)).has_value());
  const StorageBackend& port = m->partitions();
  const std::optional<std::string> direct = m.backend->get(P::Default, node_key(7)).value();
  // Without this, two reads that both found nothing would compare equal below and the test would
  // pass on an empty partition.
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(port.get(P::Default, node_key(7)).value(), direct);
  EXPECT_EQ(port.scan(P::Default).value(), m.backend->scan(P::Default).value());
  // Node 8 was never inserted. Its key is left out of the result instead of coming back as an
  // empty entry, so two keys asked for give one pair, and a caller must match results by key, not
  // by position.
  const std::vector<KeyValue> many = port.get_many(P::Default, {node_key(7), node_key(8)}).value();
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].first, node_key(7));
}

}  // namespace
}  // namespace quelm::partition_port_test
