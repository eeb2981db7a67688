// The record operations of the handle: put, get, delete_ and supersede, their errors and audit
// records, and the faults they mend (a put over an expired record, a stale shredded row, an
// erasure reported done while its history stays, a put reverted by a supersede).
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "base/id128.h"
#include "db/record_lifecycle.h"
#include "record_api_test_util.h"
#include "storage/engine/shredded_rows.h"
#include "testing/engine_internals.h"

namespace quelm::testing::record_api_test {
namespace {

// Drives a handle through its public operations, then checks the returned records against a second
// read, the stored history, the derived indexes and the audit log. Time stands still unless a test
// sets g_record_clock_ms, so the expected times are exact offsets from T0; opening a writable
// handle sets that shared clock back to T0. States that a put would not produce are planted
// beneath the handle, and backend faults or hooks are armed just before the call they should meet.
// Reopening read-only closes the writable handle, so those checks end their tests.
constexpr uint64_t T0 = kRecordClockStart;

// The payload changes between the two puts, so the final index check also covers the removal of
// entries made for the first text.
TEST(RecordApiTest, PutWritesVersionOneThenTheNextVersionWithItsTimes) {
  RecordHandle h = open_record_handle();
  const MemoryRecord v1 = h->put(input_of("main", "k", "first")).value();
  EXPECT_EQ(v1.version, 1u);
  EXPECT_EQ(v1.node_id, memory_node_id("main", "k"));
  EXPECT_EQ(v1.created_at_ms, T0);
  EXPECT_EQ(v1.updated_at_ms, T0);
  EXPECT_EQ(v1.valid_at_ms, T0);
  // Comparing whole records also covers fields not checked one by one: what put returns must be
  // what a later get reads.
  EXPECT_EQ(h->get("main", "k").value(), v1);

  // Without this step both puts would fall in the same millisecond, and a creation time wrongly
  // taken from the second put would go unnoticed.
  g_record_clock_ms = T0 + 500;
  const MemoryRecord v2 = h->put(input_of("main", "k", "second")).value();
  EXPECT_EQ(v2.version, 2u);
  EXPECT_EQ(v2.created_at_ms, T0);
  EXPECT_EQ(v2.updated_at_ms, T0 + 500);
  EXPECT_EQ(v2.valid_at_ms, T0);  // the first creation time
  EXPECT_EQ(v2.payload, "second");
  EXPECT_EQ(h->get("main", "k").value(), v2);
  // The history holds the current version as well as the replaced one, so two puts leave 1 and 2,
  // not just 1.
  EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k"),
            (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(audit_lines(h), (std::vector<std::string>{"put ok main/k -", "put ok main/k -"}));
  expect_families_equal_rebuild(*h);
}

// A put continues the version count and creation time of the record it replaces but drops its
// supersession, invalidity and validation marks, so writing to a superseded key makes it current
// again.
TEST(RecordApiTest, PutWritesBackWithoutSupersessionValidationOrInvalidity) {
  RecordHandle h = open_record_handle();
  MemoryRecord stored = make_record("main", "k", "x");
  stored.superseded_by = "later";
  stored.superseded_at_ms = stored.invalid_at_ms = stored.last_validated_at_ms = 1500;
  // Planting the node directly lets all four marks be present at once, with no supersede call or
  // second record.
  store_node_only(*h, stored);
  const MemoryRecord r = h->put(input_of("main", "k")).value();
  EXPECT_EQ(r.version, 2u);
  EXPECT_EQ(r.created_at_ms, stored.created_at_ms);
  EXPECT_EQ(r.superseded_by, std::nullopt);
  EXPECT_EQ(r.superseded_at_ms, std::nullopt);
  EXPECT_EQ(r.invalid_at_ms, std::nullopt);
  EXPECT_EQ(r.last_validated_at_ms, std::nullopt);
  EXPECT_EQ(h->get("main", "k").value(), r);
}

// An empty or all-zero vector is accepted but stored as no vector. One non-zero component is
// enough to keep the whole vector, its zeros included.
TEST(RecordApiTest, PutStoresAVectorOnlyWithANonZeroComponent) {
  RecordHandle h = open_record_handle();
  const std::pair<std::vector<float>, bool> cases[] = {
      {{}, false}, {{0.0f, 0.0f}, false}, {{0.0f, 0.0f, 0.0f}, false}, {{0.0f, 1.0f, 0.0f}, true}};
  // The key uses n before the increment and the failure messages use it after, so a failure
  // reported as 1 concerns key "v0".
  int n = 0;
  for (const auto& [vector, stored] : cases) {
    MemoryInput in = input_of("main", "v" + std::to_string(n++));
    in.vector = vector;
    const MemoryRecord r = h->put(in).value();
    EXPECT_EQ(r.vector.has_value(), stored) << n;
    EXPECT_EQ(h->get("main", in.key).value()->vector, stored ? std::optional(vector) : std::nullopt) << n;
  }
}

// An explicit ttl wins over the namespace default, even when it is 0. Without a ttl, a namespace
// that has no default gives a record that does not expire.
TEST(RecordApiTest, PutExpiryFromTheTtlOrTheNamespaceDefault) {
  Config config;
  config.memory_default_ttl_ms = {{"main", 60'000}};
  RecordHandle h = open_record_handle(config);
  struct Case {
    const char* ns;
    std::optional<uint64_t> ttl;
    std::optional<uint64_t> expires;
  };
  // The last case needs saturation: T0 plus the largest uint64_t would wrap to T0 - 1, so a record
  // meant to last longest would already be expired.
  const Case cases[] = {
      {"main", 0, T0},  // expires at once, but is visible within its millisecond
      {"main", std::nullopt, T0 + 60'000},
      {"other", std::nullopt, std::nullopt},
      {"other", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},  // saturates
  };
  int n = 0;
  for (const Case& c : cases) {
    MemoryInput in = input_of(c.ns, "t" + std::to_string(n++));
    in.ttl_ms = c.ttl;
    EXPECT_EQ(h->put(in).value().expires_at_ms, c.expires) << n;
    EXPECT_TRUE(h->get(c.ns, in.key).value().has_value()) << n;
  }
  // One millisecond later "t0", which expires at T0, is hidden, while "t1" lasts until T0 +
  // 60,000.
  g_record_clock_ms = T0 + 1;
  EXPECT_EQ(h->get("main", "t0").value(), std::nullopt);
  EXPECT_TRUE(h->get("main", "t1").value().has_value());
}

// The first quarantining put fixes the quarantine state. Later puts carry it over unchanged,
// whether their input asks for quarantine or not.
TEST(RecordApiTest, QuarantineIsEnteredOnceAndNeverLeftByAPut) {
  RecordHandle h = open_record_handle();
  MemoryInput in = input_of("main", "q");
  in.quarantine = true;
  const MemoryRecord first = h->put(in).value();
  EXPECT_EQ(first.quarantined_at_ms, T0);
  EXPECT_EQ(first.quarantine_reason, "explicit_write");
  EXPECT_EQ(first.quarantined_by, "system:put");
  // The due time is the entry time plus 30 days: 30 * 86,400,000 ms = 2,592,000,000 ms.
  EXPECT_EQ(first.quarantine_review_due_ms, T0 + 2'592'000'000);

  // The clock moves so that entering quarantine again would show, as a start of T0 + 10 instead of
  // T0.
  g_record_clock_ms = T0 + 10;
  in.quarantine = false;
  const MemoryRecord kept = h->put(in).value();
  EXPECT_EQ(QuarantineState::from_record(kept), QuarantineState::from_record(first));
  in.quarantine = true;
  EXPECT_EQ(QuarantineState::from_record(h->put(in).value()), QuarantineState::from_record(first));
  // The put that enters quarantine writes two audit lines, the entry with its reason and then the
  // put itself. The third put asks for quarantine again but adds no second entry line.
  EXPECT_EQ(audit_lines(h), (std::vector<std::string>{"quarantine_enter ok main/q explicit_write", "put ok main/q -",
                                                      "put ok main/q -", "put ok main/q -"}));

  Config no_review;
  no_review.quarantine_review_default_days = 0;
  // Opening this handle sets the shared clock back to T0, which is why the entry time below is T0
  // and not T0 + 10. Zero review days means no due time, rather than one due at once.
  RecordHandle other = open_record_handle(no_review);
  in.quarantine = true;
  const MemoryRecord r = other->put(in).value();
  EXPECT_EQ(r.quarantined_at_ms, T0);
  EXPECT_EQ(r.quarantine_review_due_ms, std::nullopt);
}

// Zero is refused rather than read as "not given"; a caller who wants the default leaves the field
// unset. The refused put is audited too, and the next one still starts the key.
TEST(RecordApiTest, ValidityStartZeroIsRefusedAndOneAccepted) {
  RecordHandle h = open_record_handle();
  MemoryInput in = input_of("main", "v");
  in.valid_at_ms = 0;
  EXPECT_EQ(h->put(in).error().message(),
            "Validation error on valid_at_ms: must be greater than 0; omit the field to default to created_at_ms");
  in.valid_at_ms = 1;
  EXPECT_EQ(h->put(in).value().valid_at_ms, 1u);
  EXPECT_EQ(audit_lines(h), (std::vector<std::string>{"put err main/v -", "put ok main/v -"}));
}

TEST(RecordApiTest, BadInputFailsAuditsAndChangesNothingStored) {
  RecordHandle h = open_record_handle();
  // This record gives the refused puts to the same key something they could damage, which the
  // comparison of backend contents would reveal.
  ASSERT_TRUE(h->put(input_of("main", "k", "kept")).has_value());
  // A node of another key under the id "clash" hashes to.
  MemoryRecord squatter = make_record("main", "squatter", "x");
  squatter.node_id = memory_node_id("main", "clash");
  // Planted directly, because a put would derive the node id from "squatter" itself and no clash
  // would arise.
  store_node_only(*h, squatter);
  const std::string clash_id = u128_to_string(squatter.node_id);

  // One byte over the limit of 128.
  MemoryInput long_ns = input_of(std::string(129, 'n'), "k");
  MemoryInput reserved = input_of("main", "k");
  reserved.metadata["__quelm_x"] = Value::integer(1);
  MemoryInput nan_vector = input_of("main", "k");
  nan_vector.vector = std::vector<float>{1.0f, std::nanf("")};
  MemoryInput empty_ns = input_of("", "k");
  struct Case {
    MemoryInput input;
    std::string error;
  };
  const Case cases[] = {
      {long_ns, "Validation error on namespace: namespace must be at most 128 bytes"},
      {empty_ns, "Validation error on namespace: namespace must not be empty"},
      {reserved, "Validation error on metadata: metadata key '__quelm_x' is reserved for QuelmDB internals"},
      {nan_vector, "Validation error on vector: vector components must be finite numbers"},
      {input_of("main", "clash"), "Node ID collision: " + clash_id},
  };
  // The audit log is a file outside the backend, so the lines added by the refused puts do not
  // disturb this comparison.
  const auto before = backend_contents(*h.backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const size_t lines = audit_lines(h).size();
    Result<MemoryRecord> r = h->put(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    const std::vector<std::string> after = audit_lines(h);
    // A refusal leaves exactly one audit line, even when the namespace is empty or too long to be
    // accepted.
    ASSERT_EQ(after.size(), lines + 1);
    EXPECT_EQ(after.back(), fmt::format("put err {}/{} -", c.input.namespace_, c.input.key));
  }
  EXPECT_EQ(backend_contents(*h.backend), before);

  Embedded ro = reopen_read_only(h);
  // The empty namespace would fail validation as well, so this message shows that the read-only
  // check comes first.
  EXPECT_EQ(ro.put(input_of("", "k")).error().message(),
            "Validation error on read_only: this operation is not available when QuelmDB is opened read-only");
  // The read-only handle appends to the same log, and audit_lines reads the file by path, so it
  // still works after the first handle has closed.
  EXPECT_EQ(audit_lines(h).back(), "put err /k -");
}

// A plain graph node under the key's id is not an error for get and delete_, which report no
// record and leave it alone. A put must refuse, since writing would replace the node.
TEST(RecordApiTest, ANodeThatIsNoRecordReadsAsAbsentButBlocksAPut) {
  RecordHandle h = open_record_handle();
  UnifiedNode plain;
  plain.id = memory_node_id("main", "k");
  plain.fields["name"] = FieldValue::string("a graph node");
  ASSERT_TRUE(engine_of(*h)->insert(plain).has_value());
  EXPECT_EQ(h->get("main", "k").value(), std::nullopt);
  EXPECT_EQ(h->delete_("main", "k").value(), false);
  EXPECT_EQ(h->put(input_of("main", "k")).error().message(), "Node ID collision: " + u128_to_string(plain.id));
  EXPECT_TRUE(engine_of(*h)->get(plain.id).value().has_value());
}

// Of the states tried here only expiry hides a record: a quarantined and superseded one is still
// returned, with its marks, so callers must look at them.
TEST(RecordApiTest, GetReturnsRecordsAsStoredAndHidesExpiredOnes) {
  RecordHandle h = open_record_handle();
  EXPECT_EQ(h->get("main", "never").value(), std::nullopt);
  MemoryInput q = input_of("main", "q");
  q.quarantine = true;
  q.ttl_ms = 100;
  ASSERT_TRUE(h->put(q).has_value());
  ASSERT_TRUE(h->put(input_of("main", "b")).has_value());
  ASSERT_TRUE(h->supersede("main", "q", "b").has_value());
  const std::optional<MemoryRecord> got = h->get("main", "q").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->superseded_by, "b");
  EXPECT_EQ(got->quarantined_at_ms, T0);
  g_record_clock_ms = T0 + 100;
  EXPECT_TRUE(h->get("main", "q").value().has_value());  // expires within its last millisecond
  // A record is expired once the clock is past its expiry time, not when it reaches it: with
  // expiry T0 + 100 it is visible at T0 + 100 and hidden at T0 + 101.
  g_record_clock_ms = T0 + 101;
  EXPECT_EQ(h->get("main", "q").value(), std::nullopt);

  MemoryRecord other = make_record("main", "other", "x");
  // Unlike a plain node, a record of another key under this id is a collision for get and delete_
  // too, so neither returns or removes someone else's record.
  other.node_id = memory_node_id("main", "k");
  store_node_only(*h, other);
  EXPECT_EQ(h->get("main", "k").error().message(), "Node ID collision: " + u128_to_string(other.node_id));
  EXPECT_EQ(h->delete_("main", "k").error().message(), "Node ID collision: " + u128_to_string(other.node_id));

  // Arguments are checked before anything is read.
  h.backend->fail(FailingBackend::Call::Get, Error::io_other("read refused"));
  EXPECT_EQ(h->get(std::string(129, 'n'), "k").error().message(),
            "Validation error on namespace: namespace must be at most 128 bytes");
  EXPECT_EQ(h->get("main", "").error().message(), "Validation error on key: key must not be empty");
}

TEST(RecordApiTest, DeleteRemovesTheNodeItsIndexEntriesAndItsHistory) {
  RecordHandle h = open_record_handle();
  Metadata meta;
  meta["colour"] = Value::string("red");
  MemoryInput in = input_of("main", "k", "red fox");
  in.metadata = meta;
  in.sparse_vector = std::map<uint32_t, float>{{3, 0.5f}};
  ASSERT_TRUE(h->put(in).has_value());
  // The second put gives the history two versions, so the delete has to erase more than the
  // current one.
  ASSERT_TRUE(h->put(in).has_value());
  // A neighbour in the same namespace shows that the history purge stops at the deleted key.
  ASSERT_TRUE(h->put(input_of("main", "stays", "blue dog")).has_value());

  EXPECT_EQ(h->delete_("main", "k").value(), true);
  EXPECT_EQ(h->get("main", "k").value(), std::nullopt);
  EXPECT_TRUE(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k").empty());
  EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "stays"),
            (std::vector<uint64_t>{1}));
  EXPECT_EQ(
      ShreddedRowStore::get(EngineInternals::backend(*engine_of(*h)), memory_node_id("main", "k")).value(),
      std::nullopt);
  expect_families_equal_rebuild(*h);
  EXPECT_EQ(audit_lines(h).back(), "delete ok main/k memory delete");

  // Missing and expired keys: false, no audit record; the expired record stays stored.
  MemoryInput brief = input_of("main", "brief");
  brief.ttl_ms = 1;
  ASSERT_TRUE(h->put(brief).has_value());
  // With a ttl of 1 the record expires at T0 + 1, so T0 + 2 is past it.
  g_record_clock_ms = T0 + 2;
  const size_t lines = audit_lines(h).size();
  EXPECT_EQ(h->delete_("main", "k").value(), false);
  EXPECT_EQ(h->delete_("main", "brief").value(), false);
  EXPECT_EQ(audit_lines(h).size(), lines);
  // Read through the engine, because the handle's get would hide the expired record whether or not
  // it was still stored.
  EXPECT_TRUE(engine_of(*h)->get(memory_node_id("main", "brief")).value().has_value());
  EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "brief"),
            (std::vector<uint64_t>{1}));

  EXPECT_EQ(h->delete_("main", "").error().message(), "Validation error on key: key must not be empty");
  Embedded ro = reopen_read_only(h);
  // Read-only comes before validation: an empty namespace still gets the read-only refusal.
  EXPECT_EQ(ro.delete_("", "k").error().message(),
            "Validation error on read_only: this operation is not available when QuelmDB is opened read-only");
}

// A supersede rewrites the old record as one more version and leaves the replacement untouched. It
// fails if either record is missing or the old one is already superseded, even by the same key.
TEST(RecordApiTest, SupersedeMarksTheOldRecordAsItsNextVersion) {
  RecordHandle h = open_record_handle();
  MemoryInput a = input_of("main", "a", "old text");
  a.quarantine = true;
  a.ttl_ms = 1'000'000;
  const MemoryRecord before = h->put(a).value();
  const MemoryRecord b = h->put(input_of("main", "b")).value();
  ASSERT_TRUE(h->put(input_of("main", "c")).has_value());
  const auto derived_before = derived_snapshot(*engine_of(*h));

  g_record_clock_ms = T0 + 50;
  ASSERT_TRUE(h->supersede("main", "a", "b").has_value());
  // Starting from the record the put returned and changing just the supersession fields proves
  // that everything else was carried over.
  MemoryRecord expected = before;
  expected.superseded_by = "b";
  expected.superseded_at_ms = expected.invalid_at_ms = expected.updated_at_ms = T0 + 50;
  expected.version = 2;
  EXPECT_EQ(h->get("main", "a").value(), expected);  // quarantine and expiry as they were
  EXPECT_EQ(h->get("main", "b").value(), b);
  EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "a"),
            (std::vector<uint64_t>{1, 2}));
  // Superseding changes no derived index entry, so a search over those indexes still finds the old
  // record.
  EXPECT_EQ(derived_snapshot(*engine_of(*h)), derived_before);

  const std::string ro_text =
      "Validation error on read_only: this operation is not available when QuelmDB is opened read-only";
  struct Case {
    const char* ns;
    const char* old_key;
    const char* new_key;
    std::string error;
  };
  // The third case names a record that is already superseded, yet the equal keys are reported:
  // that check comes before the state of the record is looked at.
  const Case cases[] = {
      {"main", "a", "b", "Invalid input: record 'a' is already superseded by 'b'"},
      {"main", "a", "c", "Invalid input: record 'a' is already superseded by 'b'"},
      {"main", "a", "a", "Invalid input: supersede: old_key and new_key must be different"},
      {"main", "x", "b", "memory record not found: main/x"},
      {"main", "b", "y", "memory record not found: main/y"},
      {"", "b", "c", "Validation error on namespace: namespace must not be empty"},
      {"main", "b", "", "Validation error on key: key must not be empty"},
  };
  // Taken after the successful supersede, so the comparison below covers just the refused calls.
  const auto stored = backend_contents(*h.backend);
  for (const Case& c : cases) {
    EXPECT_EQ(h->supersede(c.ns, c.old_key, c.new_key).error().message(), c.error);
  }
  EXPECT_EQ(backend_contents(*h.backend), stored);
  h.backend->fail(FailingBackend::Call::Get, Error::io_other("read refused"));
  EXPECT_EQ(h->supersede("main", "q", "q").error().message(),
            "Invalid input: supersede: old_key and new_key must be different");  // before any read
  h.backend->clear_failures();
  EXPECT_EQ(audit_lines(h).size(), 4u);  // "quarantine_enter" and three puts; supersede audits nothing

  Embedded ro = reopen_read_only(h);
  // These arguments break two other rules, an empty namespace and equal keys, so the read-only
  // refusal must come before both.
  EXPECT_EQ(ro.supersede("", "a", "a").error().message(), ro_text);
}

// Superseding sets invalid_at_ms to the current time. At T0 that would end the record's validity
// before its start at T0 + 1; once the clock reaches T0 + 1 the two may be equal and the call
// succeeds.
TEST(RecordApiTest, SupersedeWaitsForTheOldRecordsValidityToStart) {
  RecordHandle h = open_record_handle();
  MemoryInput a = input_of("main", "a");
  a.valid_at_ms = T0 + 1;
  ASSERT_TRUE(h->put(a).has_value());
  ASSERT_TRUE(h->put(input_of("main", "b")).has_value());
  EXPECT_EQ(h->supersede("main", "a", "b").error().message(),
            fmt::format("Validation error on valid_at_ms: cannot supersede a record whose validity starts in the "
                        "future (valid_at_ms {} > now {})",
                        T0 + 1, T0));
  g_record_clock_ms = T0 + 1;
  EXPECT_TRUE(h->supersede("main", "a", "b").has_value());
}

// A put over a record of its key whose expiry has passed writes a new record: version 1, a
// new creation time, no quarantine carried, the old history gone and the old derived entries
// replaced. Before, the put failed with a node id collision until the expiry purge ran.
TEST(RecordApiTest, APutOverAnExpiredRecordStartsItAfresh) {
  RecordHandle h = open_record_handle();
  MemoryInput first = input_of("main", "k", "red fox");
  first.ttl_ms = 10;
  first.quarantine = true;
  first.metadata["colour"] = Value::string("red");
  ASSERT_TRUE(h->put(first).has_value());
  // The second put raises the history to versions 1 and 2, so a purge that did not happen would
  // leave the old 2 beside the new 1.
  ASSERT_TRUE(h->put(first).has_value());
  g_record_clock_ms = T0 + 11;
  ASSERT_EQ(h->get("main", "k").value(), std::nullopt);

  const MemoryRecord r = h->put(input_of("main", "k", "blue dog")).value();
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.created_at_ms, T0 + 11);
  // A put over a live record would have kept this quarantine; expiry is what ends it here.
  EXPECT_EQ(r.quarantined_at_ms, std::nullopt);
  EXPECT_EQ(r.expires_at_ms, std::nullopt);
  EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k"),
            (std::vector<uint64_t>{1}));
  expect_families_equal_rebuild(*h);

  // When the old history cannot be purged, nothing is written.
  ASSERT_TRUE(h->put(first).has_value());
  // The put above ran at T0 + 11 with a ttl of 10, so its record expires at T0 + 21 and has
  // expired by T0 + 30.
  g_record_clock_ms = T0 + 30;
  h.backend->fail(FailingBackend::Call::ScanPrefix, Error::io_other("scan refused"));
  // The contents are read from the wrapped inner backend, so the armed scan failure does not
  // affect the snapshots.
  const auto before = backend_contents(*h.backend);
  EXPECT_NE(h->put(input_of("main", "k")).error().message().find("scan refused"), std::string::npos);
  EXPECT_EQ(backend_contents(*h.backend), before);
}

// A put whose metadata holds nothing to shred removes the row of the version it replaces.
TEST(RecordApiTest, APutWithoutMetadataRemovesTheOldShreddedRow) {
  RecordHandle h = open_record_handle();
  MemoryInput in = input_of("main", "k");
  in.metadata["n"] = Value::integer(7);
  ASSERT_TRUE(h->put(in).has_value());
  const NodeId id = memory_node_id("main", "k");
  // Makes sure a row existed first; otherwise its absence at the end would prove nothing.
  ASSERT_TRUE(ShreddedRowStore::get(EngineInternals::backend(*engine_of(*h)), id).value().has_value());
  ASSERT_TRUE(h->put(input_of("main", "k")).has_value());
  EXPECT_EQ(ShreddedRowStore::get(EngineInternals::backend(*engine_of(*h)), id).value(), std::nullopt);
}

// A delete whose history purge fails reports it (after its audit record, since the node is
// gone); the next delete of the key finds no record, erases the history and returns false.
TEST(RecordApiTest, AFailedHistoryPurgeIsReportedAndFinishedByTheNextDelete) {
  RecordHandle h = open_record_handle();
  ASSERT_TRUE(h->put(input_of("main", "k")).has_value());
  // The fault is limited to prefix scans of the history partition, so the node's own removal goes
  // through and just the purge fails.
  h.backend->fault = [](FailingBackend::Call call, BackendPartition p, std::string_view) -> std::optional<Error> {
    if (call == FailingBackend::Call::ScanPrefix && p == BackendPartition::Versions) return Error::io_other("scan refused");
    return std::nullopt;
  };
  const Result<bool> failed = h->delete_("main", "k");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("scan refused"), std::string::npos);
  EXPECT_EQ(audit_lines(h).back(), "delete ok main/k memory delete");
  EXPECT_EQ(h->get("main", "k").value(), std::nullopt);
  h.backend->clear_failures();
  EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k"),
            (std::vector<uint64_t>{1}));

  const size_t lines = audit_lines(h).size();
  // The result is false because no record was found, not because nothing was done: the leftover
  // history is erased by this call, without an audit line.
  EXPECT_EQ(h->delete_("main", "k").value(), false);
  EXPECT_TRUE(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k").empty());
  EXPECT_EQ(audit_lines(h).size(), lines);
}

// A put of the old key that starts while a supersede is between its read and its write waits
// for it, so the supersede cannot write the record it read back over the put.
TEST(RecordApiTest, APutDuringASupersedeIsNotRevertedByIt) {
  RecordHandle h = open_record_handle();
  ASSERT_TRUE(h->put(input_of("main", "a", "first")).has_value());
  ASSERT_TRUE(h->put(input_of("main", "b")).has_value());
  const std::string old_key = node_key(memory_node_id("main", "a"));
  // The exchange lets the hook act once. The racing put reads the same node key, and without this
  // its read would start a further put.
  std::atomic<bool> armed{true};
  // Declared outside the hook on purpose: the destructor of a future from std::async waits for its
  // task. Inside the hook it would wait for a put that itself waits for the supersede, and neither
  // would finish.
  std::future<Result<MemoryRecord>> racing;
  std::promise<void> put_done;
  std::future<void> put_finished = put_done.get_future();
  h.backend->after_get = [&](BackendPartition p, std::string_view key) {
    if (p != BackendPartition::Default || key != old_key || !armed.exchange(false)) return;
    // The put needs its own thread because the supersede is paused inside this hook on the test's
    // thread.
    racing = std::async(std::launch::async, [&] {
      Result<MemoryRecord> r = h->put(input_of("main", "a", "second"));
      put_done.set_value();
      return r;
    });
    // Locked out, the put cannot finish here; give an unlocked one time to land first.
    put_finished.wait_for(std::chrono::milliseconds(200));
  };
  ASSERT_TRUE(h->supersede("main", "a", "b").has_value());
  ASSERT_FALSE(armed.load()) << "the supersede's read did not reach the backend";
  // Fetched after the supersede has returned, since the put cannot complete before then.
  const MemoryRecord put = racing.get().value();
  // The hook refers to local variables and would run again on the reads below, so it is removed
  // once the racing put has finished.
  h.backend->after_get = nullptr;
  EXPECT_EQ(put.version, 3u);  // after the supersede's version 2
  EXPECT_EQ(h->get("main", "a").value(), put);
  // Had the put landed between the supersede's read and write, both would have produced version 2
  // and the history would hold just 1 and 2.
  EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "a"),
            (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quelm::testing::record_api_test
