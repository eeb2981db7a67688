#include "db/version_history.h"

#include <gtest/gtest.h>

#include <string>

#include "db/validation.h"
#include "testing/failing_backend.h"
#include "testing/hex.h"

namespace quelm::version_history_test {
namespace {

using testing::FailingBackend;
using testing::hex;

MemoryRecord versioned(std::string ns, std::string key, uint64_t version) {
  MemoryRecord r;
  r.namespace_ = std::move(ns);
  r.key = std::move(key);
  r.version = version;
  r.payload = "v" + std::to_string(version);
  return r;
}

// The versions stored for one record, ascending as a prefix scan returns them.
std::vector<uint64_t> stored_versions(const StorageBackend& backend, std::string_view ns, std::string_view key) {
  std::vector<uint64_t> out;
  const auto entries = backend.scan_prefix(BackendPartition::Versions, version_prefix(ns, key)).value();
  for (const auto& [k, v] : entries) {
    uint64_t version = 0;
    for (unsigned char b : std::string_view(k).substr(k.size() - 8)) version = version << 8 | b;
    out.push_back(version);
  }
  return out;
}

std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t v = first; v <= last; ++v) out.push_back(v);
  return out;
}

TEST(VersionHistoryTest, GoldenKeys) {
  EXPECT_EQ(hex(version_key("a", "b", 1)), "01 00 00 00 61 01 00 00 00 62 00 00 00 00 00 00 00 01");
  EXPECT_EQ(hex(version_prefix("a", "b")), "01 00 00 00 61 01 00 00 00 62");
  EXPECT_EQ(hex(version_key("a", "b", 256)).substr(30), "00 00 00 00 00 00 01 00");
  EXPECT_LT(version_key("a", "b", 255), version_key("a", "b", 256));
  EXPECT_LT(version_key("a", "b", 256), version_key("a", "b", UINT64_MAX));
  // The lengths keep ("a", "bc") and ("ab", "c") apart, and ("a", "b") out of ("a", "bc").
  EXPECT_FALSE(version_key("ab", "c", 1).starts_with(version_prefix("a", "bc")));
  EXPECT_FALSE(version_key("a", "bc", 1).starts_with(version_prefix("a", "b")));
}

TEST(VersionHistoryTest, GoldenSnapshotOfAMinimalRecord) {
  MemoryRecord r;
  r.namespace_ = "a";
  r.key = "b";
  r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 1;
  r.version = 1;
  r.node_id = 42;
  EXPECT_EQ(hex(encode_snapshot(r)),
            "01 61 01 62 00 00 01 01 01 02 34 32 00 00 00 00 00 01 00 00 00 00 80 3F 00 00 00 00 00 00");
  EXPECT_EQ(encode_snapshot(r).size(), 30u);

  // The node id is written in decimal: "0", and 2^128 - 1 in 39 digits.
  r.node_id = 0;
  EXPECT_EQ(hex(encode_snapshot(r).substr(9, 2)), "01 30");
  r.node_id = ~NodeId{0};
  EXPECT_EQ(encode_snapshot(r).substr(9, 40), "\x27" "340282366920938463463374607431768211455");
}

TEST(VersionHistoryTest, GoldenSnapshotWithEveryField) {
  MemoryRecord r;
  r.namespace_ = "n";
  r.key = "k";
  r.payload = "p";
  r.metadata = {{"a", Value::integer(-1)}, {"s", Value::list_string({"x"})}};
  r.created_at_ms = 2;
  r.updated_at_ms = 3;
  r.version = 4;
  r.node_id = 5;
  r.vector = std::vector<float>{1.0f};
  r.sparse_vector = std::map<uint32_t, float>{{2, 0.5f}};
  r.expires_at_ms = 6;
  r.superseded_by = "z";
  r.superseded_at_ms = 7;
  r.valid_at_ms = 8;
  r.invalid_at_ms = 9;
  r.confidence_class = ConfidenceClass::Derived;
  r.confidence = 0.5f;
  r.last_validated_at_ms = 10;
  r.derived_from = {"q"};
  r.quarantined_at_ms = 11;
  r.quarantine_reason = "r";
  r.quarantined_by = "b";
  r.quarantine_review_due_ms = 12;
  const std::string expected =
      "01 6E 01 6B 01 70 "                     // namespace, key, payload
      "02 01 61 01 01 01 73 05 01 01 78 "      // metadata: a = Int -1, s = ListString ["x"]
      "02 03 04 01 35 "                        // created, updated, version, node id "5"
      "01 01 00 00 80 3F 01 01 02 00 00 00 3F "  // vector [1.0], sparse {2: 0.5}
      "01 06 01 01 7A 01 07 08 01 09 "         // expires, superseded by / at, valid, invalid
      "01 00 00 00 3F 01 0A 01 01 71 "         // Derived, 0.5, last validated, derived_from ["q"]
      "01 0B 01 01 72 01 01 62 01 0C";         // quarantine at, reason, by, review due
  EXPECT_EQ(hex(encode_snapshot(r)), expected);
}

TEST(VersionHistoryTest, DefaultLimitKeepsTheNewest32) {
  FailingBackend backend;
  for (uint64_t v = 1; v <= 33; ++v) ASSERT_TRUE(write_snapshot(backend, false, versioned("ns", "k", v), 32));
  EXPECT_EQ(stored_versions(backend, "ns", "k"), range(2, 33));
  // The entry holds the record as written.
  const auto entry = backend.get(BackendPartition::Versions, version_key("ns", "k", 33)).value();
  EXPECT_EQ(entry, encode_snapshot(versioned("ns", "k", 33)));
}

TEST(VersionHistoryTest, LimitOfOneAndNoLimit) {
  FailingBackend backend;
  for (uint64_t v = 1; v <= 5; ++v) {
    ASSERT_TRUE(write_snapshot(backend, false, versioned("ns", "one", v), 1));
    ASSERT_TRUE(write_snapshot(backend, false, versioned("ns", "all", v), std::nullopt));
  }
  EXPECT_EQ(stored_versions(backend, "ns", "one"), std::vector<uint64_t>{5});
  EXPECT_EQ(stored_versions(backend, "ns", "all"), range(1, 5));
}

TEST(VersionHistoryTest, LoweredLimitTrimsInTheNextSnapshotsBatch) {
  FailingBackend backend;
  for (uint64_t v = 1; v <= 32; ++v) ASSERT_TRUE(write_snapshot(backend, false, versioned("ns", "k", v), 32));
  backend.batches.clear();
  ASSERT_TRUE(write_snapshot(backend, false, versioned("ns", "k", 33), 4));
  // One batch: the snapshot, then what the limit leaves no room for, oldest first.
  ASSERT_EQ(backend.batches.size(), 1u);
  ASSERT_EQ(backend.batches[0].size(), 30u);
  EXPECT_EQ(std::get<BackendWriteOp::Put>(backend.batches[0][0].op).key, version_key("ns", "k", 33));
  for (size_t i = 1; i < 30; ++i) {
    const auto& del = std::get<BackendWriteOp::Delete>(backend.batches[0][i].op);
    EXPECT_EQ(del.partition, BackendPartition::Versions);
    EXPECT_EQ(del.key, version_key("ns", "k", i));
  }
  EXPECT_EQ(stored_versions(backend, "ns", "k"), range(30, 33));
}

TEST(VersionHistoryTest, SnapshotsAreKeyedByTheVersionGiven) {
  // The key is the record's own version, never a clock or a counter: versions written out of
  // order sort by number, and only an equal version replaces an entry.
  FailingBackend backend;
  for (uint64_t v : {7, 3, 9, 3}) ASSERT_TRUE(write_snapshot(backend, false, versioned("ns", "k", v), 32));
  EXPECT_EQ(stored_versions(backend, "ns", "k"), (std::vector<uint64_t>{3, 7, 9}));
  // Versions stay below 2^63, so the saturated version 2^64 - 1 is never reached and reused.
  MemoryRecord top = versioned("ns", "k", uint64_t{1} << 63);
  EXPECT_EQ(validate_record_storable(top).error().message(),
            "Validation error on version: version must be at most 9223372036854775807");
}

TEST(VersionHistoryTest, PurgeRemovesOneRecordsWholeHistory) {
  FailingBackend backend;
  for (uint64_t v = 1; v <= 3; ++v) {
    ASSERT_TRUE(write_snapshot(backend, false, versioned("a", "b", v), 32));
    ASSERT_TRUE(write_snapshot(backend, false, versioned("a", "bc", v), 32));
  }
  backend.batches.clear();
  ASSERT_TRUE(purge_key(backend, false, "a", "b"));
  ASSERT_EQ(backend.batches.size(), 1u);
  EXPECT_EQ(backend.batches[0].size(), 3u);
  EXPECT_TRUE(stored_versions(backend, "a", "b").empty());
  EXPECT_EQ(stored_versions(backend, "a", "bc"), range(1, 3));
  // A record without history writes no batch.
  ASSERT_TRUE(purge_key(backend, false, "a", "b"));
  ASSERT_TRUE(purge_key(backend, false, "a", "never"));
  EXPECT_EQ(backend.batches.size(), 1u);
}

TEST(VersionHistoryTest, BackendErrorsAreReturned) {
  const Error scan = Error::io_other("scan failed"), batch = Error::io_other("batch failed");
  FailingBackend backend;
  for (uint64_t v = 1; v <= 3; ++v) ASSERT_TRUE(write_snapshot(backend, false, versioned("ns", "k", v), 32));

  // A history that cannot be read stores no snapshot: the snapshot and its evictions are
  // planned together.
  backend.fail(FailingBackend::Call::ScanPrefix, scan);
  EXPECT_EQ(purge_key(backend, false, "ns", "k").error().message(), scan.message());
  EXPECT_EQ(evict_overflow(backend, false, "ns", "k", 1).error().message(), scan.message());
  EXPECT_EQ(write_snapshot(backend, false, versioned("ns", "k", 4), 32).error().message(), scan.message());
  EXPECT_EQ(snapshot_ops(backend, versioned("ns", "k", 4), 32).error().message(), scan.message());
  backend.clear_failures();
  EXPECT_EQ(stored_versions(backend, "ns", "k"), range(1, 3));

  // A failed batch leaves neither the snapshot nor any eviction.
  backend.fail(FailingBackend::Call::WriteBatch, batch);
  EXPECT_EQ(purge_key(backend, false, "ns", "k").error().message(), batch.message());
  EXPECT_EQ(evict_overflow(backend, false, "ns", "k", 1).error().message(), batch.message());
  EXPECT_EQ(write_snapshot(backend, false, versioned("ns", "k", 5), 1).error().message(), batch.message());
  backend.clear_failures();
  EXPECT_EQ(stored_versions(backend, "ns", "k"), range(1, 3));

  // A read-only engine refuses the snapshot and the deletes.
  EXPECT_EQ(write_snapshot(backend, true, versioned("ns", "k", 5), 1).error().code(), ErrorCode::Validation);
  EXPECT_EQ(purge_key(backend, true, "ns", "k").error().code(), ErrorCode::Validation);
  EXPECT_EQ(stored_versions(backend, "ns", "k"), range(1, 3));
}

}  // namespace
}  // namespace quelm::version_history_test
