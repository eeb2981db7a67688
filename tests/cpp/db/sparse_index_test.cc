/*
 * Tests how records become sparse postings and how the stored index state keeps count of them. The
 * first tests fix the bytes of keys and values and the order of the generated operations. The next
 * ones follow the state through single writes, where an adjustment changes the counts of a state
 * that already exists. The last ones cover a rebuild, which is planned from a scan and the live
 * records without touching the backend, then committed as a batch followed by the new state. The
 * failing backend shows what remains when one of those steps breaks.
 */
#include "db/sparse_index.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/failing_backend.h"
#include "testing/hex.h"

namespace quelm::sparse_index_test {
namespace {

using namespace std::string_literals;
using testing::FailingBackend;
using testing::hex;

// Sets just the fields these tests rely on. An absent vector and an empty map are different
// inputs, and both must give no postings.
MemoryRecord record(std::string key, NodeId id, std::optional<std::map<uint32_t, float>> sparse) {
  MemoryRecord r;
  r.namespace_ = "ns";
  r.key = std::move(key);
  r.node_id = id;
  r.sparse_vector = std::move(sparse);
  return r;
}

// std::get throws if the operation is a delete, so reading through this also checks the kind.
const BackendWriteOp::Put& as_put(const BackendWriteOp& op) { return std::get<BackendWriteOp::Put>(op.op); }

// These bytes are what is stored, so a change that breaks this test also makes existing postings
// unreadable or unreachable.
TEST(SparseIndexTest, GoldenKeyAndValue) {
  // The parts are "v1", a zero byte, the namespace, a zero byte, the dimension in four bytes, a
  // zero byte, and the record key.
  EXPECT_EQ(hex(sparse_posting_key("ns", 7, "k")), "76 31 00 6E 73 00 07 00 00 00 00 6B");
  // The dimension is little-endian: 0x01020304 is written 04 03 02 01. Keys in byte order
  // therefore do not follow dimension order: 256 (00 01 00 00) sorts before 1 (01 00 00 00).
  EXPECT_EQ(hex(sparse_posting_key("a", 0x01020304, "key")), "76 31 00 61 00 04 03 02 01 00 6B 65 79");
  const auto ops = sparse_put_ops(record("k", 1, std::map<uint32_t, float>{{7, 0.5f}}));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(as_put(ops[0]).partition, BackendPartition::SparseIndex);
  EXPECT_EQ(as_put(ops[0]).key, sparse_posting_key("ns", 7, "k"));
  // Node id 1 takes one byte, then 0.5f (0x3F000000) follows as four little-endian bytes.
  EXPECT_EQ(hex(as_put(ops[0]).value), "01 00 00 00 3F");
  // The node id is one varint of its 128-bit value.
  const auto big = sparse_put_ops(record("k", NodeId{1} << 70, std::map<uint32_t, float>{{1, -2.0f}}));
  // A varint carries seven bits per byte, so 2^70 needs ten continuation bytes of 80 before the
  // final 01; an id cut to 64 bits would lose it. The weight -2.0f is 0xC0000000.
  EXPECT_EQ(hex(as_put(big[0]).value), "80 80 80 80 80 80 80 80 80 80 01 00 00 00 C0");
}

// Puts and deletes must name the same keys, or removing a record would leave postings behind.
TEST(SparseIndexTest, PostingsAscendByDimension) {
  const MemoryRecord r = record("k", 3, std::map<uint32_t, float>{{3, 0.5f}, {1, 1.0f}, {256, 2.0f}});
  const auto puts = sparse_put_ops(r);
  const auto deletes = sparse_delete_ops(r);
  ASSERT_EQ(puts.size(), 3u);
  ASSERT_EQ(deletes.size(), 3u);
  // Numeric order, though the record listed 3 first and 256 sorts before 1 as key bytes.
  const uint32_t dims[] = {1, 3, 256};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(as_put(puts[i]).key, sparse_posting_key("ns", dims[i], "k"));
    EXPECT_EQ(std::get<BackendWriteOp::Delete>(deletes[i].op).key, sparse_posting_key("ns", dims[i], "k"));
  }
  EXPECT_TRUE(sparse_put_ops(record("k", 3, std::nullopt)).empty());
  EXPECT_TRUE(sparse_put_ops(record("k", 3, std::map<uint32_t, float>{})).empty());
  EXPECT_TRUE(sparse_delete_ops(record("k", 3, std::nullopt)).empty());
}

// The four numbers of a state are its version, its rebuild time, the record count and the posting
// count. A replace takes off the old record and adds the new one: from 4 records and 10 postings,
// two dimensions replaced by three give 4 - 1 + 1 = 4 and 10 - 2 + 3 = 11. A record without a
// vector still counts as a record. Both counts stop at 0 and at UINT64_MAX instead of wrapping,
// and the first two numbers stay as they were.
TEST(SparseIndexTest, AdjustmentTable) {
  const MemoryRecord none_dims = record("a", 1, std::nullopt);
  const MemoryRecord two_dims = record("a", 1, std::map<uint32_t, float>{{1, 1.0f}, {2, 1.0f}});
  const MemoryRecord three_dims = record("a", 1, std::map<uint32_t, float>{{1, 1.0f}, {2, 1.0f}, {5, 1.0f}});
  const struct {
    const char* name;
    SparseIndexState before;
    // A null old record means an insert, a null new record a delete, and two nulls change nothing.
    const MemoryRecord* old_record;
    const MemoryRecord* new_record;
    SparseIndexState after;
  } cases[] = {
      {"insert", {1, 9, 4, 10}, nullptr, &three_dims, {1, 9, 5, 13}},
      {"insert without a vector", {1, 9, 4, 10}, nullptr, &none_dims, {1, 9, 5, 10}},
      {"delete", {1, 9, 4, 10}, &two_dims, nullptr, {1, 9, 3, 8}},
      {"replace", {1, 9, 4, 10}, &two_dims, &three_dims, {1, 9, 4, 11}},
      {"replace keeping the vector", {1, 9, 4, 10}, &two_dims, &two_dims, {1, 9, 4, 10}},
      {"replace dropping the vector", {1, 9, 4, 10}, &three_dims, &none_dims, {1, 9, 4, 7}},
      {"neither", {1, 9, 4, 10}, nullptr, nullptr, {1, 9, 4, 10}},
      {"delete at zero stays at zero", {1, 9, 0, 1}, &two_dims, nullptr, {1, 9, 0, 0}},
      // Subtraction first, then addition: 1 - 2 stops at 0, then + 3.
      {"replace below zero", {1, 9, 1, 1}, &two_dims, &three_dims, {1, 9, 1, 3}},
      {"insert at the top stays at the top", {1, 9, UINT64_MAX, UINT64_MAX - 1}, nullptr, &three_dims,
       {1, 9, UINT64_MAX, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, so the state read back comes from this case alone.
    FailingBackend backend;
    ASSERT_TRUE(write_sparse_index_state(backend, false, c.before));
    ASSERT_TRUE(adjust_sparse_index_state_after_replace(backend, false, c.old_record, c.new_record));
    EXPECT_EQ(load_sparse_index_state(backend).value(), c.after);
  }
}

TEST(SparseIndexTest, AdjustmentLeavesAbsentAndForeignStatesAlone) {
  const MemoryRecord r = record("a", 1, std::map<uint32_t, float>{{1, 1.0f}});
  FailingBackend backend;
  // An absent state is never created by an adjustment; nothing is written, so read-only passes.
  ASSERT_TRUE(adjust_sparse_index_state_after_replace(backend, true, nullptr, &r));
  // Still absent, so the counts cannot start from one write while older records go uncounted.
  EXPECT_EQ(load_sparse_index_state(backend).value(), std::nullopt);

  // The version is 2 where the table used 1; its counts are not touched, and the call still
  // succeeds.
  const SparseIndexState v2{2, 9, 4, 10};
  ASSERT_TRUE(write_sparse_index_state(backend, false, v2));
  ASSERT_TRUE(adjust_sparse_index_state_after_replace(backend, false, nullptr, &r));
  EXPECT_EQ(load_sparse_index_state(backend).value(), v2);

  // A state that does not decode, or cannot be read, fails the adjustment.
  ASSERT_TRUE(backend.inner().put(BackendPartition::InternalMetadata, "sparse_index_state", "\x01"));
  EXPECT_EQ(adjust_sparse_index_state_after_replace(backend, false, nullptr, &r).error().code(),
            ErrorCode::Serialization);
  // Replaces the unreadable bytes with a valid state, so the next error comes from the read-only
  // flag and not from decoding.
  ASSERT_TRUE(write_sparse_index_state(backend, false, SparseIndexState::fresh(1)));
  EXPECT_EQ(adjust_sparse_index_state_after_replace(backend, true, nullptr, &r).error().code(),
            ErrorCode::Validation);
  // With the read failing there are no counts to adjust, and the backend's error is passed on.
  backend.fail(FailingBackend::Call::Get, Error::io_other("gone"));
  EXPECT_EQ(adjust_sparse_index_state_after_replace(backend, false, nullptr, &r).error().code(), ErrorCode::Io);
}

// Follows one rebuild from the scan to the stored result, with a posting whose record is gone, one
// with outdated content and one that was never stored.
TEST(SparseIndexTest, RebuildDeletesEveryOldKeyThenPutsEveryLivePosting) {
  FailingBackend backend;
  const MemoryRecord kept = record("kept", 1, std::map<uint32_t, float>{{4, 0.25f}, {2, 0.5f}});
  const MemoryRecord plain = record("plain", 2, std::nullopt);
  // No live record has this key, so the rebuild can learn of it just from the scan.
  const std::string stale = sparse_posting_key("ns", 9, "gone");
  // The stored posting of "kept" at dimension 2 carries an old weight: it is deleted and put again.
  ASSERT_TRUE(backend.inner().put(BackendPartition::SparseIndex, stale, "x"));
  ASSERT_TRUE(backend.inner().put(BackendPartition::SparseIndex, sparse_posting_key("ns", 2, "kept"), "old"));

  // The plan works on this snapshot and on the live records; it has no access to the backend.
  const std::vector<KeyValue> stored = backend.scan(BackendPartition::SparseIndex).value();
  const std::vector<MemoryRecord> live = {kept, plain};
  SparseIndexRebuild rebuild = plan_sparse_index_rebuild(stored, live);
  EXPECT_EQ(rebuild.record_count, 2u);  // a record without a vector still counts
  EXPECT_EQ(rebuild.posting_count, 2u);
  // Two deletes and then two puts. The order matters because the posting of "kept" at dimension 2
  // is in both groups: a delete applied after its put would lose it.
  ASSERT_EQ(rebuild.ops.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& del = std::get<BackendWriteOp::Delete>(rebuild.ops[i].op);
    EXPECT_EQ(del.key, stored[i].first);  // in scan order
  }
  EXPECT_EQ(as_put(rebuild.ops[2]).key, sparse_posting_key("ns", 2, "kept"));
  EXPECT_EQ(as_put(rebuild.ops[3]).key, sparse_posting_key("ns", 4, "kept"));

  const SparseIndexState state = commit_sparse_index_rebuild(backend, false, std::move(rebuild), 1234).value();
  // The time is the one passed to the commit, and the counts come from the plan. The extra
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(state, (SparseIndexState{1, 1234, 2, 2}));
  EXPECT_EQ(load_sparse_index_state(backend).value(), state);
  // Deletes and puts travel in one batch, so the swap is not spread over several writes.
  EXPECT_EQ(backend.batches.size(), 1u);
  const auto after = backend.scan(BackendPartition::SparseIndex).value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].first, sparse_posting_key("ns", 2, "kept"));
  // The old bytes are gone: node id 1 and weight 0.5 stand in their place.
  EXPECT_EQ(hex(after[0].second), "01 00 00 00 3F");
}

// With no operations the batch is skipped, but the state is still written, so an empty index that
// was built can be told from one that never was.
TEST(SparseIndexTest, RebuildOfAnEmptyDatabaseWritesNoBatch) {
  FailingBackend backend;
  const SparseIndexState state = commit_sparse_index_rebuild(backend, false, plan_sparse_index_rebuild({}, {}), 77).value();
  EXPECT_EQ(state, SparseIndexState::fresh(77));
  EXPECT_TRUE(backend.batches.empty());
  EXPECT_EQ(load_sparse_index_state(backend).value(), state);
}

// A commit writes the batch first and the state second, and each block breaks it at another point.
TEST(SparseIndexTest, RebuildFailuresStopWhereTheyHappen) {
  // One posting makes the plan non-empty; an empty plan would skip the batch and never reach the
  // failure set up for it.
  const std::vector<MemoryRecord> live = {record("k", 1, std::map<uint32_t, float>{{1, 1.0f}})};
  {
    // A failed batch writes no state.
    FailingBackend backend;
    backend.fail(FailingBackend::Call::WriteBatch, Error::io_other("batch"));
    EXPECT_EQ(commit_sparse_index_rebuild(backend, false, plan_sparse_index_rebuild({}, live), 1).error().message(),
              Error::io_other("batch").message());
    // The state stays absent, so it never describes postings that were not written.
    EXPECT_EQ(load_sparse_index_state(backend).value(), std::nullopt);
  }
  {
    // A failed state write leaves the new postings in place under the old state.
    FailingBackend backend;
    ASSERT_TRUE(write_sparse_index_state(backend, false, SparseIndexState{1, 5, 0, 0}));
    backend.fail(FailingBackend::Call::Put, Error::io_other("state"));
    EXPECT_EQ(commit_sparse_index_rebuild(backend, false, plan_sparse_index_rebuild({}, live), 1).error().message(),
              Error::io_other("state").message());
    // The posting is stored while the old state still counts none, so a caller that gets this
    // error cannot take the counts as current.
    EXPECT_EQ(backend.scan(BackendPartition::SparseIndex).value().size(), 1u);
    EXPECT_EQ(load_sparse_index_state(backend).value(), (SparseIndexState{1, 5, 0, 0}));
  }
  {
    FailingBackend backend;
    // A read-only commit is refused before the batch, so neither postings nor state change.
    EXPECT_EQ(commit_sparse_index_rebuild(backend, true, plan_sparse_index_rebuild({}, live), 1).error().code(),
              ErrorCode::Validation);
    EXPECT_TRUE(backend.batches.empty());
  }
}

}  // namespace
}  // namespace quelm::sparse_index_test
