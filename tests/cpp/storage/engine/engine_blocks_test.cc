/*
 * Exercises the engine's building blocks on their own, with an in-memory backend or index in place
 * of an opened engine. Partition writes go through a read-only check before they reach the
 * backend. Field counts grow and shrink with the field maps passed in, under a limit per field and
 * a cap over all fields. Index operations are queued, then drained into an index in push order,
 * with failures gathered in an outcome instead of stopping the drain. Each test builds its own
 * objects, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/cardinality_counts.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/pending_index_queue.h"

namespace quelm::engine_blocks_test {
namespace {

using P = BackendPartition;
using VR = VectorRepresentations;
const FilterBitset kAll = FilterBitset::all_set();

// ---- partition writes ----

TEST(PartitionWrites, ReadOnlyRefusesBeforeTheBackendIsTouched) {
  // The single put, the batch and the empty batch must all fail with this same text.
  const std::string text = "Validation error on read_only: StorageEngine is read-only; write operation rejected";
  InMemoryBackend b;
  // Written straight to the backend, past the read-only check, so the last line can tell that
  // neither the refused put nor the refused delete changed it.
  ASSERT_TRUE(b.put(P::TextIndex, "k", "old"));
  auto put = put_to_partition(b, /*read_only=*/true, P::TextIndex, "k", "new");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), text);
  std::vector<BackendWriteOp> ops;
  ops.push_back(BackendWriteOp::del(P::TextIndex, "k"));
  auto batch = write_backend_batch(b, true, std::move(ops));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), text);
  // A batch with nothing to write is refused too, so the read-only check may not come after a
  // shortcut for empty lists.
  auto empty = write_backend_batch(b, true, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), text);
  EXPECT_EQ(*b.get(P::TextIndex, "k"), "old");
}

TEST(PartitionWrites, WritableEngineReachesTheBackendInListOrder) {
  InMemoryBackend b;
  ASSERT_TRUE(put_to_partition(b, false, P::Versions, "v", "1"));
  // Each key is written and deleted in opposite orders: "k" ends present and "gone" ends absent.
  // Applying the list in reverse, or grouping puts before deletes, would break one of the two.
  std::vector<BackendWriteOp> ops;
  ops.push_back(BackendWriteOp::del(P::PayloadIndex, "k"));
  ops.push_back(BackendWriteOp::put(P::PayloadIndex, "k", "kept"));
  ops.push_back(BackendWriteOp::put(P::PayloadIndex, "gone", "x"));
  ops.push_back(BackendWriteOp::del(P::PayloadIndex, "gone"));
  ASSERT_TRUE(write_backend_batch(b, false, std::move(ops)));
  EXPECT_EQ(*b.get(P::Versions, "v"), "1");
  EXPECT_EQ(*b.get(P::PayloadIndex, "k"), "kept");
  // A missing key is a successful read holding no value, hence the dereference before comparing
  // with nullopt.
  EXPECT_EQ(*b.get(P::PayloadIndex, "gone"), std::nullopt);
}

// ---- cardinality counts ----

FieldMap one(std::string field, FieldValue v) {
  FieldMap m;
  m.emplace(std::move(field), std::move(v));
  return m;
}

TEST(CardinalityCounts, AddSubtractAndLists) {
  CardinalityCounts c;
  c.bump(one("kind", FieldValue::string("a")));
  EXPECT_EQ(c.count("kind", "a"), 1u);
  c.bump(one("kind", FieldValue::string("a")));
  EXPECT_EQ(c.count("kind", "a"), 2u);
  // Subtracting from a field that was never counted must not create an empty entry for it.
  c.subtract(one("absent", FieldValue::string("a")));
  EXPECT_EQ(c.fields().count("absent"), 0u);

  // A list counts once per element, duplicates included, so "x" goes to 2 and "y" to 1.
  // Subtracting the same list takes both to zero, which removes the keys.
  c.bump(one("tags", FieldValue::list_string({"x", "x", "y"})));
  EXPECT_EQ(c.count("tags", "x"), 2u);
  c.subtract(one("tags", FieldValue::list_string({"x", "x", "y"})));
  ASSERT_EQ(c.fields().count("tags"), 1u);  // the field stays, empty
  EXPECT_TRUE(c.fields().at("tags").empty());

  // The count stands at 2 here, so the third call finds nothing left to take away.
  c.subtract(one("kind", FieldValue::string("a")));
  c.subtract(one("kind", FieldValue::string("a")));
  c.subtract(one("kind", FieldValue::string("a")));  // no count goes below zero
  EXPECT_TRUE(c.fields().at("kind").empty());
}

TEST(CardinalityCounts, AFieldGainsAtMostOneHundredKeys) {
  CardinalityCounts c;
  for (int i = 0; i < 100; ++i) c.bump(one("f", FieldValue::integer(i)));
  EXPECT_EQ(c.fields().at("f").size(), 100u);
  c.bump(one("f", FieldValue::integer(100)));  // the 101st distinct value is not counted
  EXPECT_EQ(c.fields().at("f").size(), 100u);
  EXPECT_EQ(c.count("f", "100"), 0u);
  c.bump(one("f", FieldValue::integer(7)));  // a known value still counts
  EXPECT_EQ(c.count("f", "7"), 2u);
  // A list crossing the limit keeps its first new elements only.
  c.bump(one("g", FieldValue::list_int([] {
               // The values 0 to 149 are offered in order: 0 to 99 fill the hundred places, so 99
               // is the last one counted and 100 the first refused.
               std::vector<int64_t> v;
               for (int i = 0; i < 150; ++i) v.push_back(i);
               return v;
             }())));
  EXPECT_EQ(c.fields().at("g").size(), 100u);
  EXPECT_EQ(c.count("g", "99"), 1u);
  EXPECT_EQ(c.count("g", "100"), 0u);
}

// Fills `fields` fields with 100 keys each, named f0, f1, ...
void fill(CardinalityCounts& c, int fields, int first = 0) {
  // One hundred keys is the most a field can hold, so each field filled here adds exactly 100 to
  // the total.
  for (int f = first; f < first + fields; ++f) {
    std::vector<int64_t> v;
    for (int i = 0; i < 100; ++i) v.push_back(i);
    c.bump(one("f" + std::to_string(f), FieldValue::list_int(v)));
  }
}

TEST(CardinalityCounts, TheCapDropsExactlyTheSmallestField) {
  CardinalityCounts c;
  // 99 fields of 100 keys, plus 99 in "small" and 1 in "one", make 9,900 + 99 + 1 = 10,000.
  fill(c, 99);
  std::vector<int64_t> ninety_nine;
  for (int i = 0; i < 99; ++i) ninety_nine.push_back(i);
  c.bump(one("small", FieldValue::list_int(ninety_nine)));
  c.bump(one("one", FieldValue::string("x")));
  ASSERT_EQ(c.total_keys(), 10'000u);  // at the cap: nothing dropped
  c.bump(one("one", FieldValue::string("x")));  // no new key
  EXPECT_EQ(c.total_keys(), 10'000u);
  EXPECT_EQ(c.fields().size(), 101u);

  // This brings "small" to its hundredth key, so dropping "one" leaves 100 fields of 100 keys.
  c.bump(one("small", FieldValue::integer(500)));  // 10,001: the field "one" (1 key) goes
  EXPECT_EQ(c.total_keys(), 10'000u);
  EXPECT_EQ(c.fields().count("one"), 0u);
  EXPECT_EQ(c.fields().size(), 100u);

  // Every other field now has 100 keys, so the newcomer with its single key is the smallest and
  // goes within the call that added it.
  c.bump(one("new", FieldValue::string("z")));  // 10,001 again: the field just counted goes
  EXPECT_EQ(c.fields().count("new"), 0u);
  EXPECT_EQ(c.total_keys(), 10'000u);
}

TEST(CardinalityCounts, OneCallDropsOneFieldOnly) {
  CardinalityCounts c;
  fill(c, 100);  // 10,000 keys
  std::vector<int64_t> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(i);
  // All 101 fields tie at 100 keys, so only the totals are checked, not which field went.
  c.bump(one("extra", FieldValue::list_int(hundred)));  // 10,100: one field of 100 dropped
  EXPECT_EQ(c.total_keys(), 10'000u);
  EXPECT_EQ(c.fields().size(), 100u);
}

// ---- pending index queue ----

PendingHnswOp add_op(u128 id, std::vector<float> v) {
  PendingHnswOp op;
  op.vector = VR::full(std::move(v));
  op.id = id;
  // A different offset for each id, computed in 64 bits because the id is wider.
  op.storage_offset = 64 * static_cast<uint64_t>(id);
  op.bitset = kAll;
  return op;
}

TEST(PendingIndexQueue, EmptyDrainTouchesNothing) {
  PendingIndexQueue q;
  auto index = new_in_memory_port();
  DrainOutcome d = drain_hnsw_batch_locked(q, *index);
  EXPECT_FALSE(d.took_any);
  EXPECT_TRUE(d.status());
  EXPECT_EQ(index->node_count(), 0u);
}

TEST(PendingIndexQueue, PushWhileTheInsertLockIsHeldQueuesThenDrainApplies) {
  PendingIndexQueue q;
  std::timed_mutex insert_lock;
  auto index = new_in_memory_port();
  {
    std::lock_guard held(insert_lock);
    // Success here means queued, not applied: the index still lacks the node until the drain
    // below.
    ASSERT_TRUE(try_push_pending_hnsw(q, insert_lock, *index, add_op(1, {1, 0, 0})));
    EXPECT_EQ(q.size(), 1u);
    EXPECT_FALSE(index->contains_node(1));
    // The drain is handed no lock, so a caller already holding the insert lock can run it.
    DrainOutcome d = drain_hnsw_batch_locked(q, *index);
    EXPECT_TRUE(d.took_any);
    EXPECT_TRUE(d.status());
  }
  EXPECT_TRUE(index->contains_node(1));
  // With the lock free the push drains at once.
  ASSERT_TRUE(try_push_pending_hnsw(q, insert_lock, *index, add_op(2, {0, 1, 0})));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(index->contains_node(2));
}

// One failing operation among several: every other one is applied, the failure is reported
// with its id, and nothing is left in the queue.
TEST(PendingIndexQueue, AFailedOperationDoesNotDropTheOnesAfterIt) {
  PendingIndexQueue q;
  auto index = new_in_memory_port();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Node 1 is added and later removed in the same drain, so its absence afterwards shows that
  // operations run in push order. The four applied are the adds of 1, 3 and 4 and the removal.
  q.push(add_op(1, {1, 0, 0}));
  q.push(add_op(2, {nan, 1, 0}));
  q.push(add_op(3, {0, 0, 1}));
  PendingHnswOp removal;
  removal.id = 1;
  removal.remove = true;
  q.push(std::move(removal));
  q.push(add_op(4, {0, 1, 1}));
  DrainOutcome d = drain_hnsw_batch_locked(q, *index);
  EXPECT_TRUE(d.took_any);
  EXPECT_EQ(d.applied, 4u);
  ASSERT_EQ(d.failures.size(), 1u);
  EXPECT_TRUE(d.failures[0].id == 2);
  EXPECT_NE(d.failures[0].error.message().find("non-finite"), std::string::npos);
  // One failure makes the whole status an error, even though the other operations took effect.
  ASSERT_FALSE(d.status());
  EXPECT_FALSE(index->contains_node(1));
  EXPECT_FALSE(index->contains_node(2));
  EXPECT_TRUE(index->contains_node(3));
  EXPECT_TRUE(index->contains_node(4));
  EXPECT_EQ(q.size(), 0u);
}

TEST(PendingIndexQueue, TwoFailuresAreBothNamed) {
  // The outcome is filled by hand, so only the way failures are joined into one message is under
  // test.
  DrainOutcome d;
  d.failures.push_back({5, Error::invalid_input("bad five")});
  d.failures.push_back({9, Error::invalid_input("bad nine")});
  auto s = d.status();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("5: "), std::string::npos);
  EXPECT_NE(s.error().message().find("9: "), std::string::npos);
}

TEST(PendingIndexQueue, ValidationRefusesWhatTheIndexWouldRefuse) {
  auto index = new_in_memory_port();  // cosine
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    PendingHnswOp op;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({add_op(1, {1, 2, 3}), true});
  cases.push_back({add_op(2, {1, inf, 3}), false});
  cases.push_back({add_op(3, {0, 0, 0}), false});
  // Non-zero, yet too short for the index to take a direction from (its bound is 2^-23).
  cases.push_back({add_op(5, {1e-9f, 0, 0}), false});
  // 2^-23 is about 1.2e-7, so a length of 1e-6 passes while 1e-9 above does not.
  cases.push_back({add_op(6, {1e-6f, 0, 0}), true});
  PendingHnswOp sq;
  sq.id = 4;
  // The codes are integers, so a non-finite value can only come in through the float beside them.
  sq.vector = VR::sq8({1, 2}, std::numeric_limits<float>::quiet_NaN());
  cases.push_back({std::move(sq), false});
  for (auto& c : cases) {
    // Each operation is also given to the index itself, so the check before queueing can't drift
    // from what an add accepts.
    bool valid = validate_pending_op(*index, c.op).has_value();
    EXPECT_EQ(valid, c.accepted) << u128_to_string(c.op.id);
    EXPECT_EQ(index->add_node(c.op.id, kAll, c.op.vector, 0).has_value(), c.accepted) << u128_to_string(c.op.id);
  }
}

TEST(PendingIndexQueue, TraceEventAtSixtyFourQueued) {
  ScopedLogCapture cap;
  PendingIndexQueue q;
  // The event must come with the 64th push, not before. Pushing only queues, so all 64 are still
  // waiting when the length is logged.
  for (int i = 0; i < 63; ++i) q.push(add_op(i + 1, {1, 0, 0}));
  EXPECT_TRUE(cap.find("HNSW pending batch reached HNSW_BATCH_SIZE").empty());
  q.push(add_op(64, {1, 0, 0}));
  auto events = cap.find("HNSW pending batch reached HNSW_BATCH_SIZE");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("batch_len"), "64");
}

TEST(TxnManager, InertBuffer) {
  TxnManager t;
  EXPECT_EQ(t.current_txn(), 1u);
  EXPECT_FALSE(t.is_open(1));
  // Buffering needs no earlier open of transaction 7, and counts are kept per transaction id, so 8
  // stays at zero.
  t.push(7, TxnManager::BufferedDelete{42});
  t.push(7, TxnManager::BufferedDelete{43});
  EXPECT_EQ(t.buffered_count(7), 2u);
  EXPECT_EQ(t.buffered_count(8), 0u);
}

}  // namespace
}  // namespace quelm::engine_blocks_test
