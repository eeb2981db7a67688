// Finding a node's record from an index offset: the segment bits, the id check and its one
// retry under the segment's lock, and the error for a segment that does not exist.
#include "storage/engine/record_locator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "engine_test_util.h"
#include "storage/vstore/node_record.h"

namespace quelm::record_locator_test {
namespace {

using testing::vector_node;

// Four heap segments and an index, with nodes placed in the segment a test names.
struct Store {
  VstoreSegments segments{[] {
    std::vector<std::unique_ptr<File>> files;
    for (int i = 0; i < 4; ++i) files.push_back(File::create_in_memory(1 << 20));
    return files;
  }()};
  std::unique_ptr<IndexPort> index = new_in_memory_port();

  // Appends the node's record to `segment` and returns its index offset (not indexed).
  uint64_t append(const UnifiedNode& n, uint32_t segment) {
    SegmentWriteGuard seg = segments.write(segment);
    auto r = write_node_to_vstore(*seg, n);
    EXPECT_TRUE(r.has_value());
    return make_index_offset(*r, segment);
  }
  // Appends and indexes the node at that record.
  uint64_t place(const UnifiedNode& n, uint32_t segment) {
    const uint64_t offset = append(n, segment);
    EXPECT_TRUE(index->add_node(n.id, n.bitset, n.vector, offset).has_value());
    return offset;
  }
};

TEST(RecordLocator, FindsTheNodesOwnRecordOrNothing) {
  Store s;
  const uint64_t a0 = s.place(vector_node(1), 0);
  const uint64_t b1 = s.place(vector_node(2), 1);
  const uint64_t c0 = s.place(vector_node(3), 0);
  // Node 4 has moved within segment 0: its old offset now holds node 3's header.
  s.place(vector_node(4), 0);
  // Node 5 has moved to segment 2; its old offset in segment 0 holds node 1's header.
  const uint64_t e2 = s.place(vector_node(5), 2);
  // Node 6 is no longer indexed.
  const uint64_t f0 = s.append(vector_node(6), 0);
  UnifiedNode dead = vector_node(7);
  dead.flags |= UnifiedNode::kFlagDeleted;
  const uint64_t dead0 = s.place(dead, 0);
  // Node 9 was written anew: its old record is dead, the index points at the new one.
  UnifiedNode old9 = vector_node(9);
  old9.flags |= UnifiedNode::kFlagDeleted;
  const uint64_t old9_0 = s.append(old9, 0);
  const uint64_t new9_1 = s.place(vector_node(9), 1);
  // The index gives node 8 the offset of node 1's record, as a stale entry would.
  s.place(vector_node(8), 3);
  ASSERT_TRUE(s.index->set_storage_offset(8, a0));

  struct Case {
    const char* name;
    u128 id;
    uint64_t offset;                // as a reader took it from the index
    std::optional<uint64_t> found;  // where the record is found, none: absent
  };
  const Case cases[] = {
      {"in place, segment 0", 1, a0, a0},
      {"in place, segment 1", 2, b1, b1},
      {"moved within the segment", 4, c0, s.index->storage_offset_of(4)},
      {"moved to another segment", 5, a0, e2},
      {"the offset lies past the segment", 1, uint64_t{1} << 30, a0},
      {"the offset lies inside a vector", 1, a0 + 64, a0},
      {"the offset names the next record", 1, a0 + 128, a0},
      {"another node's header where the index still points", 8, a0, std::nullopt},
      {"not indexed any more", 6, c0, std::nullopt},
      {"not indexed, its own header in place", 6, f0, f0},
      {"deleted: found, marked", 7, dead0, dead0},
      {"a dead old record, the index at the new one", 9, old9_0, new9_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const File* expected_file = &s.segments.read(segment_of(c.found.value_or(0))).file();
    {
      auto shared = locate_record_shared(s.segments, *s.index, c.id, c.offset);
      ASSERT_TRUE(shared.has_value());
      ASSERT_EQ(shared->has_value(), c.found.has_value());
      if (c.found) {
        EXPECT_EQ((*shared)->index_offset, *c.found);
        EXPECT_EQ((*shared)->header.id, c.id);
        EXPECT_EQ((*shared)->header.is_deleted(), c.id == 7);
        EXPECT_EQ(&(*shared)->segment.file(), expected_file);
      }
    }
    // The exclusive form finds the same record (its guard is dropped before the next case).
    auto exclusive = locate_record_exclusive(s.segments, *s.index, c.id, c.offset);
    ASSERT_TRUE(exclusive.has_value());
    ASSERT_EQ(exclusive->has_value(), c.found.has_value());
    if (c.found) {
      EXPECT_EQ((*exclusive)->index_offset, *c.found);
      EXPECT_EQ(&(*exclusive)->segment.file(), expected_file);
    }
  }
}

TEST(RecordLocator, ASegmentBeyondTheSegmentsIsCorruptStorage) {
  Store s;
  s.place(vector_node(1), 0);
  auto shared = locate_record_shared(s.segments, *s.index, 77, make_index_offset(64, 9));
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message(), Error::generic("corrupt storage: segment 9 out of range for node 77").message());
  auto exclusive = locate_record_exclusive(s.segments, *s.index, 77, make_index_offset(64, 4));
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_EQ(exclusive.error().message(), Error::generic("corrupt storage: segment 4 out of range for node 77").message());

  // A retry that the index sends beyond the segments fails the same way.
  ASSERT_TRUE(s.index->set_storage_offset(1, make_index_offset(64, 12)));
  auto retried = locate_record_shared(s.segments, *s.index, 1, make_index_offset(128, 0));
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error().message(), Error::generic("corrupt storage: segment 12 out of range for node 1").message());
}

// The checksum covers the id: a record whose id bytes were damaged, where the index (asked
// under the lock) places the node, is the node's record damaged, not another node's, and the
// lookup fails instead of reporting the node absent. An intact record of another node there
// still means absent (FindsTheNodesOwnRecordOrNothing).
TEST(RecordLocator, ARecordWithADamagedIdWhereTheIndexPlacesTheNodeIsCorruptStorage) {
  Store s;
  const uint64_t a0 = s.place(vector_node(1), 0);
  s.place(vector_node(2), 0);
  const uint64_t c1 = s.place(vector_node(3), 1);
  // Node 2 moved within segment 0 after the reader took node 1's offset for it.
  const uint64_t b0 = *s.index->storage_offset_of(2);
  // Node 3's reader holds an offset of segment 0; the index has it in segment 1.
  for (const uint64_t offset : {a0, b0, c1}) {
    SegmentWriteGuard seg = s.segments.write(segment_of(offset));
    (*seg->as_mut_slice()).data()[record_offset_of(offset) + 2] ^= 0x40;  // an id byte
  }
  struct Case {
    const char* name;
    u128 id;
    uint64_t offset;  // as a reader took it from the index
    uint64_t damaged;
  };
  const Case cases[] = {
      {"in place", 1, a0, a0},
      {"moved within the segment", 2, a0, b0},
      {"moved to another segment", 3, a0, c1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = fmt::format("WAL error: vector-store segment (in memory) is damaged: the record of "
                                           "node {} at offset {} of segment {} fails its checksum",
                                           u128_to_string(c.id), record_offset_of(c.damaged), segment_of(c.damaged));
    auto shared = locate_record_shared(s.segments, *s.index, c.id, c.offset);
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().message().substr(0, prefix.size()), prefix) << shared.error().message();
    auto exclusive = locate_record_exclusive(s.segments, *s.index, c.id, c.offset);
    ASSERT_FALSE(exclusive.has_value());
    EXPECT_EQ(exclusive.error().message().substr(0, prefix.size()), prefix) << exclusive.error().message();
  }
  // A node the index no longer holds is absent, whatever lies at its old offset.
  ASSERT_TRUE(s.index->remove_node(1));
  auto removed = locate_record_shared(s.segments, *s.index, 1, a0);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->has_value());
}

// The record found stays put while it is held: a writer of its segment waits for the reader.
TEST(RecordLocator, TheFoundRecordHoldsItsSegment) {
  Store s;
  const uint64_t a = s.place(vector_node(1), 1);
  std::atomic<bool> written{false};
  std::thread writer;
  {
    auto found = locate_record_shared(s.segments, *s.index, 1, a);
    ASSERT_TRUE(found.has_value() && found->has_value());
    writer = std::thread([&] {
      SegmentWriteGuard seg = s.segments.write(1);
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace quelm::record_locator_test
