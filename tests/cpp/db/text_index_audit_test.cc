// The text-index audits and repair: the state verdict, the readability of one entry, key and
// value differences and their classes, the namespace scope, and the counters.
#include "db/text_index_audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "db/text_index_keys.h"
#include "model/metrics.h"
#include "record_api_test_util.h"
#include "testing/engine_internals.h"

namespace quelm::testing::text_index_audit_test {
namespace {

// A new object reads the three process-wide counters in its member initializers, so constructing
// one takes a snapshot. delta() takes a second snapshot and subtracts. Tests compare differences,
// because the totals carry over from one test to the next. Brace initialization with three
// numbers, as in AuditCounters{1, 0, 0}, replaces the loads.
struct AuditCounters {
  uint64_t audits = metrics::TEXT_CONSISTENCY_AUDITS_TOTAL.load();
  uint64_t failures = metrics::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.load();
  uint64_t repairs = metrics::TEXT_INDEX_REPAIRS_TOTAL.load();
  AuditCounters delta() const {
    AuditCounters now;
    return {now.audits - audits, now.failures - failures, now.repairs - repairs};
  }
  friend bool operator==(const AuditCounters&, const AuditCounters&) = default;
};

StorageBackend& backend_of(const RecordHandle& h) { return EngineInternals::backend(*engine_of(*h)); }

// Writes below the record API, so the records and the stored index state stay as they were and
// only the index entry changes. The assertion returns from this helper alone; a test goes on after
// a failed write.
void put_raw(const RecordHandle& h, const std::string& key, const std::string& value) {
  ASSERT_TRUE(backend_of(h).put(BackendPartition::TextIndex, key, value).has_value());
}

// Three records over two namespaces, written through put so that the index is exact.
RecordHandle populated() {
  RecordHandle h = open_record_handle();
  // EXPECT and not ASSERT, since ASSERT needs a function returning void.
  EXPECT_TRUE(h->put(input_of("main", "a", "alpha beta alpha")).has_value());
  EXPECT_TRUE(h->put(input_of("main", "b", "beta gamma")).has_value());
  EXPECT_TRUE(h->put(input_of("side", "c", "alpha delta")).has_value());
  return h;
}

// The steps build on each other in one database: a good state, then a foreign one, then
// undecodable bytes, then none. Each write replaces the state the previous step left.
TEST(TextIndexAuditTest, StateVerdicts) {
  RecordHandle h = populated();
  StorageBackend& b = backend_of(h);
  // The outer value() unwraps the read result, the inner one the optional that is empty when no
  // state is stored.
  const TextIndexState stored = load_text_index_state(b).value().value();
  const TextIndexCounts counts{stored.record_count, stored.posting_entries, stored.doc_stats_entries,
                               stored.term_stats_entries, stored.namespace_stats_entries};
  TextIndexCounts other = counts;
  // A difference of one in a single field is enough for count_mismatch.
  ++other.term_stats_entries;
  const std::optional<std::string> none;
  EXPECT_EQ(text_index_state_audit_status(b, counts, none), (TextIndexStateAuditStatus{true, "current"}));
  EXPECT_EQ(text_index_state_audit_status(b, other, none),
            (TextIndexStateAuditStatus{false, "count_mismatch"}));
  // The same wrong counts pass once a namespace is named, because the stored counts cover the
  // whole index.
  EXPECT_EQ(text_index_state_audit_status(b, other, "main"), (TextIndexStateAuditStatus{true, "current"}));
  TextIndexState foreign = stored;
  // The counts passed below are still the right ones, so only the tokenizer name can cause the
  // verdict. It is checked even with a namespace given.
  foreign.tokenizer = "whitespace";
  ASSERT_TRUE(write_text_index_state(b, false, foreign).has_value());
  EXPECT_EQ(text_index_state_audit_status(b, counts, "main"),
            (TextIndexStateAuditStatus{false, "incompatible"}));
  ASSERT_TRUE(b.put(BackendPartition::InternalMetadata, kTextIndexStateKey, "\xFF").has_value());
  const TextIndexStateAuditStatus garbled = text_index_state_audit_status(b, counts, none);
  EXPECT_FALSE(garbled.valid);
  // rfind with position 0 tests for a leading match; the decoder's own message follows the prefix
  // and is left open here.
  EXPECT_EQ(garbled.status.rfind("decode_error: ", 0), 0u) << garbled.status;
  ASSERT_TRUE(b.del(BackendPartition::InternalMetadata, kTextIndexStateKey).has_value());
  EXPECT_EQ(text_index_state_audit_status(b, counts, none), (TextIndexStateAuditStatus{false, "missing"}));
}

TEST(TextIndexAuditTest, ReadabilityByKeyForm) {
  const std::string stats(kTextStatsPrefix);
  // The key picks the decoder. A key without the statistics prefix, even "short", is read as a
  // posting. The document row holds the bytes 01 FF: node id 1, then a length whose varint never
  // ends. The "other" row has a decodable value but an unknown statistics kind, so it is
  // unreadable.
  const struct {
    std::string key;
    std::string value;
    bool readable;
  } cases[] = {
      {posting_key("main", "alpha", "a"), posting_value(7, 1, {0}), true},
      {posting_key("main", "alpha", "a"), "", false},
      {"short", posting_value(7, 1, {0}), true},
      {doc_stats_key("main", "a"), doc_stats_value(7, 3), true},
      {doc_stats_key("main", "a"), term_stats_value(1) + "\xFF", false},
      {term_stats_key("main", "alpha"), term_stats_value(2), true},
      {namespace_stats_key("main"), namespace_stats_value(2, 5), true},
      {namespace_stats_key("main"), "", false},
      {stats + "other" + std::string(1, '\0') + "x", term_stats_value(2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_index_value_readable(c.key, c.value), c.readable) << c.key;
}

TEST(TextIndexAuditTest, ConsistentDatabasesPass) {
  for (bool empty : {true, false}) {
    RecordHandle h = empty ? open_record_handle() : populated();
    for (bool deep : {false, true}) {
      // Taken anew in each round, so that the delta covers exactly one audit.
      const AuditCounters before;
      const TextIndexAuditReport r =
          (deep ? audit_text_index_deep : audit_text_index)(*h, std::nullopt).value();
      EXPECT_TRUE(r.passed);
      EXPECT_EQ(r.status, "ok");
      // An empty database too must have a stored state, or this would read "missing".
      EXPECT_EQ(r.state_status, "current");
      EXPECT_EQ(r.deep_audit, deep);
      EXPECT_EQ(r.mismatches, 0u);
      EXPECT_EQ(r.expected_entries, r.actual_entries);
      EXPECT_EQ(r.records_scanned, empty ? 0u : 3u);
      const std::vector<std::string> met =
          empty ? std::vector<std::string>() : std::vector<std::string>({"main", "side"});
      EXPECT_EQ(r.namespaces_audited, met);
      EXPECT_EQ(r.schema_version, 3u);
      EXPECT_EQ(r.tokenizer, "lowercase-ascii-alnum");
      EXPECT_EQ(r.tokenizer_version, 1u);
      EXPECT_EQ(r.key_format, "namespace\\0token\\0key");
      // The format is shown with a backslash and a digit, not with real zero bytes: 9 + 2 + 5 + 2
      // + 3 = 21. Real zero bytes would give 19.
      EXPECT_EQ(r.key_format.size(), 21u);
      EXPECT_EQ(before.delta(), (AuditCounters{1, 0, 0}));
    }
  }
}

TEST(TextIndexAuditTest, MissingStateFailsBothAudits) {
  RecordHandle h = populated();
  ASSERT_TRUE(backend_of(h).del(BackendPartition::InternalMetadata, kTextIndexStateKey).has_value());
  const AuditCounters before;
  const TextIndexAuditReport keys = audit_text_index(*h, std::nullopt).value();
  const TextIndexAuditReport deep = audit_text_index_deep(*h, std::nullopt).value();
  for (const TextIndexAuditReport* r : {&keys, &deep}) {
    EXPECT_FALSE(r->passed);
    EXPECT_FALSE(r->state_valid);
    EXPECT_EQ(r->state_status, "missing");
    EXPECT_EQ(r->status, "repair_recommended");
  }
  // The key audit reports the missing state only through its verdict, while the deep audit also
  // counts it as one mismatch. Both still fail.
  EXPECT_EQ(keys.mismatches, 0u);
  EXPECT_EQ(deep.mismatches, 1u);
  EXPECT_EQ(before.delta(), (AuditCounters{2, 2, 0}));
}

TEST(TextIndexAuditTest, DeepAuditClassifiesEveryDifference) {
  RecordHandle h = populated();
  // The overwrites below keep the right node id except where it is the fault under test, so each
  // one lands in the intended counters.
  const NodeId a = memory_node_id("main", "a");
  // The record "alpha beta alpha" gives tf 2 at positions 0 and 2. This one value is wrong in
  // both, so it raises two class counters but only one value mismatch.
  put_raw(h, posting_key("main", "alpha", "a"), posting_value(a, 1, {5}));     // tf and positions
  put_raw(h, posting_key("main", "beta", "a"), posting_value(a + 1, 1, {1}));  // node id only
  // The document "beta gamma" has length 2, not 9.
  put_raw(h, doc_stats_key("main", "b"), doc_stats_value(memory_node_id("main", "b"), 9));
  // Two records of "main" hold "beta", so the right value is 2.
  put_raw(h, term_stats_key("main", "beta"), term_stats_value(5));
  // The one record of "side" has two tokens; the document count is right and only the total length
  // is wrong.
  put_raw(h, namespace_stats_key("side"), namespace_stats_value(1, 99));
  put_raw(h, posting_key("main", "gamma", "b"), "\xFF\xFF");                 // unreadable in place
  put_raw(h, posting_key("main", "zzz", "gone"), "");                        // extra, unreadable
  put_raw(h, posting_key("main", "yyy", "gone"), posting_value(a, 1, {0}));  // extra, readable
  ASSERT_TRUE(backend_of(h).del(BackendPartition::TextIndex, posting_key("side", "delta", "c")).has_value());

  const TextIndexAuditReport deep = audit_text_index_deep(*h, std::nullopt).value();
  EXPECT_EQ(deep.missing_entries, 1u);
  EXPECT_EQ(deep.unexpected_entries, 2u);
  // Six existing keys were overwritten, the unreadable one included; the two extra keys are
  // counted apart.
  EXPECT_EQ(deep.value_mismatches, 6u);
  EXPECT_EQ(deep.unreadable_entries, 2u);
  EXPECT_EQ(deep.tf_errors, 1u);
  EXPECT_EQ(deep.position_errors, 1u);
  EXPECT_EQ(deep.doc_len_errors, 1u);
  EXPECT_EQ(deep.df_errors, 1u);
  EXPECT_EQ(deep.logical_corruptions, 2u);   // the node id and the namespace statistics
  // The sum is missing, value and unexpected entries. The unreadable count and the class counters
  // only break these down and are not added again.
  EXPECT_EQ(deep.mismatches, 1u + 6u + 2u);  // the state's counts still match
  EXPECT_EQ(deep.actual_entries, deep.expected_entries + 2 - 1);
  EXPECT_FALSE(deep.passed);

  // The key audit sees only the missing and the extra keys.
  const TextIndexAuditReport keys = audit_text_index(*h, std::nullopt).value();
  EXPECT_EQ(keys.missing_entries, 1u);
  EXPECT_EQ(keys.unexpected_entries, 2u);
  EXPECT_EQ(keys.mismatches, 3u);
  EXPECT_EQ(keys.value_mismatches + keys.unreadable_entries + keys.tf_errors + keys.logical_corruptions, 0u);

  // The repair makes both pass again.
  ASSERT_TRUE(repair_text_index(*h).value().success);
  // The deep audit compares keys as well as values, so its pass covers both kinds of damage made
  // above.
  EXPECT_TRUE(audit_text_index_deep(*h, std::nullopt).value().passed);
}

TEST(TextIndexAuditTest, CountsAcrossLookupBatches) {
  // More expected entries than one lookup batch holds (seven a record, then the statistics),
  // and three differences among them: a stored posting gone, one unreadable in place, a stray.
  RecordHandle h = open_record_handle();
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 700; ++i) {
    // The number in each word keeps the terms unique to their record, so 700 records of six words
    // give 4200 term statistics entries.
    const std::string words = fmt::format("t{0} u{0} v{0} w{0} x{0} y{0}", i);
    inputs.push_back(input_of("main", fmt::format("k{:03}", i), words));
  }
  ASSERT_TRUE(h->put_batch(inputs).has_value());
  ASSERT_TRUE(backend_of(h).del(BackendPartition::TextIndex, posting_key("main", "y699", "k699")).has_value());
  put_raw(h, posting_key("main", "x698", "k698"), "");
  put_raw(h, posting_key("main", "zz", "k699"), "");
  for (bool deep : {false, true}) {
    const TextIndexAuditReport r = (deep ? audit_text_index_deep : audit_text_index)(*h, std::nullopt).value();
    EXPECT_EQ(r.records_scanned, 700u);
    // 4900 + 4200 + 1 = 9101.
    EXPECT_EQ(r.expected_entries, 700u * 7 + 6 * 700 + 1);  // postings and documents, terms, namespace
    // The deleted posting and the stray cancel out, so equal totals do not prove a sound index.
    EXPECT_EQ(r.actual_entries, r.expected_entries);
    EXPECT_EQ(r.missing_entries, 1u);
    EXPECT_EQ(r.unexpected_entries, 1u);
    // The emptied value of "x698" is seen only when values are read; its key is still in place.
    EXPECT_EQ(r.value_mismatches, deep ? 1u : 0u);
    EXPECT_EQ(r.unreadable_entries, deep ? 2u : 0u);  // the one in place and the stray
    // Deep: one missing, one unexpected, one wrong value. The stray is unreadable too but counts
    // once.
    EXPECT_EQ(r.mismatches, deep ? 3u : 2u);
  }
}

// Shows the limit of the cheaper audit: a key that is present satisfies it, whatever its value.
TEST(TextIndexAuditTest, KeyAuditPassesAValueCorruptedInPlace) {
  RecordHandle h = populated();
  put_raw(h, posting_key("main", "alpha", "a"), "\xFF");
  EXPECT_TRUE(audit_text_index(*h, std::nullopt).value().passed);
  EXPECT_FALSE(audit_text_index_deep(*h, std::nullopt).value().passed);
}

TEST(TextIndexAuditTest, NamespaceScope) {
  RecordHandle h = populated();
  put_raw(h, posting_key("side", "extra", "c"), posting_value(1, 1, {0}));  // another namespace's fault
  StorageBackend& b = backend_of(h);
  TextIndexState stale = load_text_index_state(b).value().value();
  // The stored state now claims 13 records instead of 3.
  stale.record_count += 10;
  ASSERT_TRUE(write_text_index_state(b, false, stale).has_value());

  const TextIndexAuditReport main = audit_text_index_deep(*h, "main").value();
  EXPECT_TRUE(main.passed);
  EXPECT_EQ(main.state_status, "current");  // counts are not compared within a namespace
  EXPECT_EQ(main.namespace_filter, "main");
  EXPECT_EQ(main.namespaces_audited, std::vector<std::string>{"main"});
  // All three records are read although only two are in "main"; the filter narrows the entries
  // compared, not the scan.
  EXPECT_EQ(main.records_scanned, 3u);
  EXPECT_EQ(main.actual_entries, main.expected_entries);
  const TextIndexAuditReport side = audit_text_index(*h, "side").value();
  EXPECT_EQ(side.unexpected_entries, 1u);
  // A namespace without records is still listed as audited.
  EXPECT_EQ(audit_text_index(*h, "nothing").value().namespaces_audited, std::vector<std::string>{"nothing"});
  EXPECT_EQ(audit_text_index(*h, std::nullopt).value().state_status, "count_mismatch");
}

TEST(TextIndexAuditTest, FailedAuditsAndRefusedRepairsCountNothing) {
  RecordHandle h = populated();
  const AuditCounters before;
  // Both names are refused with a validation error before any failure is armed on the backend.
  EXPECT_EQ(audit_text_index(*h, "has space").error().is<err::Validation>(), true);
  EXPECT_EQ(audit_text_index_deep(*h, "").error().is<err::Validation>(), true);
  h.backend->fail(FailingBackend::Call::Scan, Error::io_other("scan refused"));
  // The rebuild reads the stored records through the node scan's iterator.
  h.backend->fault = [](FailingBackend::Call call, BackendPartition p, std::string_view) -> std::optional<Error> {
    // Limited to prefix scans of one partition; returning nullopt lets other calls through.
    if (call == FailingBackend::Call::ScanPrefix && p == BackendPartition::Default) return Error::io_other("scan refused");
    return std::nullopt;
  };
  EXPECT_EQ(audit_text_index(*h, std::nullopt).error().message(), "IO error: scan refused");
  // An audit that ends in an error is neither an audit nor a failure to the counters; failures
  // count completed audits that did not pass.
  EXPECT_EQ(before.delta(), (AuditCounters{0, 0, 0}));
  // A writable repair counts even when its rebuild fails.
  EXPECT_EQ(repair_text_index(*h).error().message(), "IO error: scan refused");
  EXPECT_EQ(before.delta(), (AuditCounters{0, 0, 1}));
  // Cleared before reopening, so that the error below can come only from the read-only check.
  h.backend->clear_failures();

  Embedded ro = reopen_read_only(h);
  EXPECT_EQ(
      repair_text_index(ro).error().message(),
      "Validation error on read_only: repair_text_index is not available when QuelmDB is opened read-only");
  // The read-only refusal comes before the repair is counted, so the total stays at the one failed
  // repair above.
  EXPECT_EQ(before.delta(), (AuditCounters{0, 0, 1}));
}

}  // namespace
}  // namespace quelm::testing::text_index_audit_test
