// Import of whole records: the per-record checks and their texts, counting, the rebuilds at the
// end, quarantine carry-over, the counters, and the faults it mends (an expired record taken
// for a collision, history reused by later puts, a stale shredded row).
#include "db/record_import.h"

#include <gtest/gtest.h>

#include "db/derived_keys.h"
#include "db/record_lifecycle.h"
#include "db/text_index_keys.h"
#include "model/metrics.h"
#include "record_api_test_util.h"
#include "storage/engine/shredded_rows.h"
#include "testing/engine_internals.h"

namespace quelm::testing::record_import_test {
namespace {

constexpr uint64_t T0 = kRecordClockStart;

// Gives the record a version and a validity start that a fresh put would not give it, since a
// first put makes version 1. A comparison of whole records after the import then shows whether
// these attributes were kept or assigned anew.
MemoryRecord exported(std::string ns, std::string key, std::string payload = "exported words") {
  MemoryRecord r = make_record(std::move(ns), std::move(key), std::move(payload));
  r.version = 4;
  r.valid_at_ms = 900;
  return r;
}

// Declaring one takes a snapshot, because the member initialisers read the live totals. The totals
// belong to the whole process and other tests raise them too, so only differences mean anything.
struct Counters {
  uint64_t imported = metrics::RECORDS_IMPORTED_TOTAL.load();
  uint64_t errors = metrics::IMPORT_ERRORS_TOTAL.load();
  Counters delta() const {
    Counters now;
    // Both members are given here, so the initialisers that read the live totals do not run. A
    // member left out would still compile and would hold a running total in place of a difference.
    return {now.imported - imported, now.errors - errors};
  }
  friend bool operator==(const Counters&, const Counters&) = default;
};

TEST(RecordImportTest, RecordChecksAndTheirTexts) {
  // Starts each row from a fresh valid record and makes one change, so a refusal can only come
  // from that change. The check is called directly and needs no open handle.
  auto with = [](auto change) {
    MemoryRecord r = exported("main", "k");
    change(r);
    return check_imported_record(r);
  };
  // A message that starts with '?' names only the field the error must be about; any other message
  // must match in full, with "ok" standing for an accepted record. The version row uses 2^63, one
  // more than a signed 64-bit integer can hold.
  struct Case {
    Status status;
    std::string message;
  } cases[] = {
      {with([](MemoryRecord& r) { r.valid_at_ms = 10, r.invalid_at_ms = 5; }),
       "Validation error on invalid_at_ms: valid_at_ms (10) must be <= invalid_at_ms (5)"},
      {with([](MemoryRecord& r) { r.valid_at_ms = 7, r.invalid_at_ms = 7; }), "ok"},
      {with([](MemoryRecord& r) { r.node_id = memory_node_id("main", "other"); }),
       "Validation error on node_id: node_id does not match deterministic namespace/key hash for "
       "namespace='main' key='k'"},
      {with([](MemoryRecord& r) { r.confidence = 2.0f; }), "?confidence"},
      {with([](MemoryRecord& r) { r.confidence_class = ConfidenceClass::Derived; }), "?derived_from"},
      {with([](MemoryRecord& r) { r.metadata = {{"__quelm_key", Value::string("x")}}; }), "?metadata"},
      {with([](MemoryRecord& r) { r.version = uint64_t(1) << 63; }), "?version"},
  };
  for (const Case& c : cases) {
    const std::string got = c.status ? "ok" : c.status.error().message();
    if (c.message[0] == '?') {
      // For "?version" this looks for "on version:" in the error, which ties the refusal to the
      // field without fixing the rest of the text.
      EXPECT_NE(got.find("on " + c.message.substr(1) + ":"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
}

TEST(RecordImportTest, EmptyListStillRebuildsBothIndexes) {
  RecordHandle h = open_record_handle();
  // The node is stored without its index entries, so the entries found at the end can only come
  // from the rebuild that closes the import.
  store_node_only(*h, make_record("main", "a", "unindexed words"));
  const Counters before;
  // The report holds, in this order, new records, updated records, errors and the list of
  // failures. Records that the rebuild indexes again appear in none of them.
  EXPECT_EQ(import_records_inner(*h, {}).value(), (ImportReport{0, 0, 0, {}}));
  EXPECT_EQ(before.delta(), (Counters{0, 0}));
  const StorageBackend& b = EngineInternals::backend(*engine_of(*h));
  EXPECT_TRUE(b.get(BackendPartition::NamespaceIndex, namespace_index_key("main", "a")).value().has_value());
  EXPECT_TRUE(b.get(BackendPartition::TextIndex, posting_key("main", "unindexed", "a")).value().has_value());
}

TEST(RecordImportTest, BadRecordsCountAsErrorsAndTheRestAreImported) {
  RecordHandle h = open_record_handle();
  MemoryRecord window = exported("main", "w");
  window.valid_at_ms = 10;
  window.invalid_at_ms = 5;
  MemoryRecord same = exported("main", "s");
  // emplace returns a reference to the stored 7, so this one statement sets both ends of the
  // validity. Equal ends are allowed, unlike the 10 and 5 of the record above.
  same.valid_at_ms = same.invalid_at_ms.emplace(7);
  const Counters before;
  const ImportReport first =
      import_records_inner(*h, {exported("has space", "x"), exported("main", "a"), window, same}).value();
  // The failures name each refused record by its place in the list and say why.
  EXPECT_EQ(first, (ImportReport{2, 0, 2,
                                 {{0, "Validation error on namespace: namespace may contain only A-Z, a-z, 0-9, "
                                      "'.', '_', '/', '-'"},
                                  {2, "Validation error on invalid_at_ms: valid_at_ms (10) must be <= "
                                      "invalid_at_ms (5)"}}}));
  // The refused records sit at places 0 and 2, between accepted ones, so a refusal stops neither
  // the loop nor the count of what follows.
  EXPECT_EQ(before.delta(), (Counters{2, 2}));
  const MemoryRecord a = h->get("main", "a").value().value();
  EXPECT_EQ(a, exported("main", "a"));  // every attribute as it came, version included
  EXPECT_TRUE(h->get("main", "s").value().has_value());
  // The import writes no audit line, for accepted and refused records alike.
  EXPECT_EQ(read_text(h.audit_path()), "");

  // The second import of the same records updates them; a key listed twice is written twice.
  EXPECT_EQ(import_records_inner(*h, {exported("main", "a"), exported("main", "s"), exported("main", "n"),
                                      exported("main", "n", "second words")})
                .value(),
            (ImportReport{1, 3, 0, {}}));
  // The first "n" in the list counted as new and the second as an update, which gives 1 and 3
  // together with "a" and "s". The later entry wins.
  EXPECT_EQ(h->get("main", "n").value()->payload, "second words");
  // The text of the first "n" must have left no index entries behind, or the stored indexes would
  // differ from rebuilt ones.
  expect_families_equal_rebuild(*h);
}

TEST(RecordImportTest, ReadOnlyIsRefusedAndCountsNothing) {
  RecordHandle h = open_record_handle();
  Embedded ro = reopen_read_only(h);
  const Counters before;
  // The record itself is valid, so the refusal comes from the handle alone. It is an error of the
  // whole call, not a failure listed in a report, and the error counter stays where it was.
  EXPECT_EQ(
      import_records_inner(ro, {exported("main", "a")}).error().message(),
      "Validation error on read_only: import_records is not available when QuelmDB is opened read-only");
  EXPECT_EQ(before.delta(), (Counters{0, 0}));
}

TEST(RecordImportTest, AFailedRebuildFailsTheCallAndCountsNothing) {
  RecordHandle h = open_record_handle();
  // The rebuilds read the stored records through the node scan's iterator.
  h.backend->fault = [](FailingBackend::Call call, BackendPartition p, std::string_view) -> std::optional<Error> {
    // Only prefix scans of the node partition are refused. Point reads and writes still work, so
    // the record gets stored and the call fails later, in the rebuild.
    if (call == FailingBackend::Call::ScanPrefix && p == BackendPartition::Default) return Error::io_other("scan refused");
    return std::nullopt;
  };
  const Counters before;
  const Result<ImportReport> r = import_records_inner(*h, {exported("main", "a")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "IO error: scan refused");
  // The totals are raised only once the whole call has succeeded: "a" is stored by now, yet it is
  // not counted.
  EXPECT_EQ(before.delta(), (Counters{0, 0}));
  h.backend->clear_failures();
  EXPECT_TRUE(h->get("main", "a").value().has_value());  // written before the rebuilds
}

TEST(RecordImportTest, QuarantineCarriedOverOnlyWhenTheImportHasNone) {
  RecordHandle h = open_record_handle();
  MemoryRecord held = exported("main", "held");
  held.quarantined_at_ms = 500;
  held.quarantine_reason = "suspicious";
  held.quarantine_review_due_ms = 9000;
  MemoryRecord plain = exported("main", "plain");
  ASSERT_EQ(import_records_inner(*h, {held, plain}).value(), (ImportReport{2, 0, 0, {}}));

  // The second import swaps the roles. The record without a quarantine meets a quarantined one,
  // and the quarantined record meets a plain one.
  MemoryRecord incoming_plain = exported("main", "held", "new text");
  MemoryRecord incoming_held = exported("main", "plain");
  incoming_held.quarantined_at_ms = 700;
  incoming_held.quarantined_by = "someone";
  ASSERT_EQ(import_records_inner(*h, {incoming_plain, incoming_held}).value(), (ImportReport{0, 2, 0, {}}));
  const MemoryRecord a = h->get("main", "held").value().value();
  EXPECT_EQ(a.payload, "new text");
  // The whole stored quarantine survives, reason and review time included, while the payload is
  // replaced. In the opposite case below, the quarantine that came with the import is stored as it
  // is.
  EXPECT_EQ(QuarantineState::from_record(a), QuarantineState::from_record(held));
  EXPECT_EQ(QuarantineState::from_record(h->get("main", "plain").value().value()),
            QuarantineState::from_record(incoming_held));
}

TEST(RecordImportTest, AnotherRecordUnderTheIdIsACollision) {
  RecordHandle h = open_record_handle();
  MemoryRecord squatter = make_record("main", "other", "x");
  // The node sits under the id that main/k hashes to but holds the key "other". The import must
  // compare the stored key and not take the node for an older "k" that it may overwrite.
  squatter.node_id = memory_node_id("main", "k");
  store_node_only(*h, squatter);
  EXPECT_EQ(import_records_inner(*h, {exported("main", "k")}).value(),
            (ImportReport{0, 0, 1, {{0, "Node ID collision: " + u128_to_string(memory_node_id("main", "k"))}}}));
}

TEST(RecordImportTest, AnExpiredRecordIsReplacedAsIfDeletedWithItsHistory) {
  RecordHandle h = open_record_handle();
  MemoryInput old = input_of("main", "k", "old text");
  // Written at T0, the record has expired by T0 + 100. It is quarantined so that a wrong
  // carry-over from the expired record would show in the imported one.
  old.ttl_ms = 10;
  old.quarantine = true;
  ASSERT_TRUE(h->put(old).has_value());
  g_record_clock_ms = T0 + 100;
  // Counted as new and not as updated: an expired record is treated as absent, so its quarantine
  // is not carried over either.
  EXPECT_EQ(import_records_inner(*h, {exported("main", "k")}).value(), (ImportReport{1, 0, 0, {}}));
  const MemoryRecord r = h->get("main", "k").value().value();
  EXPECT_EQ(r.quarantined_at_ms, std::nullopt);
  EXPECT_TRUE(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k").empty());
}

TEST(RecordImportTest, ReplacingPurgesHistoryAndTheShreddedRow) {
  RecordHandle h = open_record_handle();
  MemoryInput old = input_of("main", "k", "old text");
  old.metadata = {{"colour", Value::string("red")}};
  // Six puts bring the record to version 6 and leave history behind, and the scalar metadata gives
  // it a shredded row. Without both, the checks for emptiness below would prove nothing.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(h->put(old).has_value());
  MemoryRecord incoming = exported("main", "k");  // version 4, below the stored 6
  ASSERT_EQ(import_records_inner(*h, {incoming}).value(), (ImportReport{0, 1, 0, {}}));
  const StorageEngine& e = *engine_of(*h);
  EXPECT_TRUE(history_versions(EngineInternals::backend(e), "main", "k").empty());
  EXPECT_EQ(ShreddedRowStore::get(EngineInternals::backend(e), incoming.node_id).value(), std::nullopt);
  // The next put is version 5, and its snapshot overwrites nothing of the old record's.
  const MemoryRecord next = h->put(input_of("main", "k", "newest")).value();
  // The import kept version 4, so the next put makes 4 + 1 = 5. Had the old history stayed, a
  // snapshot of version 5 would already be there.
  EXPECT_EQ(next.version, 5u);
  EXPECT_EQ(history_versions(EngineInternals::backend(e), "main", "k"), (std::vector<uint64_t>{5}));
  expect_families_equal_rebuild(*h);
}

}  // namespace
}  // namespace quelm::testing::record_import_test
