// The expiry purge: which records go (strictly before now, never an expiry of 0), what they take
// with them (node, history, namespace, payload, text and sparse entries, statistics keys, state
// counts), a drifted statistic stored as 0, and a failed delete part way that still removes the
// entries of the records already deleted.
#include <gtest/gtest.h>

#include "base/log.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/text_stats.h"
#include "record_api_test_util.h"
#include "testing/engine_internals.h"

namespace quelm::testing::expiry_purge_test {
namespace {

// The tests move the clock by hand from here: a record put at T0 with a ttl of 10 expires at T0 +
// 10.
constexpr uint64_t T0 = kRecordClockStart;

// A ttl of nullopt means no expiry, and 0 means expired as soon as the clock passes the moment of
// the put. The metadata field gives the record an entry in the payload index, which the
// failed-delete test counts.
MemoryInput expiring(std::string ns, std::string key, std::string payload, std::optional<uint64_t> ttl) {
  MemoryInput in = input_of(std::move(ns), std::move(key), std::move(payload));
  in.ttl_ms = ttl;
  in.metadata["c"] = Value::string("tag");
  return in;
}

// Looks for the node in the engine rather than through the record API, so an expired record counts
// as stored until something deletes it.
bool node_stored(RecordHandle& h, std::string_view ns, std::string_view key) {
  return engine_of(*h)->get(memory_node_id(ns, key)).value().has_value();
}

// Reads the count from the backend itself, past the statistics caches, so a test can compare the
// two. nullopt means that the key is gone, which differs from a stored count of 0.
std::optional<uint64_t> df_of(RecordHandle& h, std::string_view ns, std::string_view token) {
  const auto raw = EngineInternals::backend(*engine_of(*h))
                       .get(BackendPartition::TextIndex, term_stats_key(ns, token))
                       .value();
  if (!raw) return std::nullopt;
  return decode_term_stats(*raw).value().df;
}

TEST(ExpiryPurgeTest, PurgesOnlyExpiriesBeforeNowAndOnce) {
  RecordHandle h = open_record_handle();
  h->put(expiring("main", "older", "old words", 10)).value();
  h->put(expiring("main", "now", "now words", 11)).value();
  h->put(expiring("main", "never", "kept words", std::nullopt)).value();
  // An expiry of 0 is numerically before now, so a plain comparison would purge this record.
  store_node_only(*h, make_record("main", "zero", "zero", {}, std::nullopt, 0));
  g_record_clock_ms = T0 + 11;

  // Now is T0 + 11: "older" expired at T0 + 10 and goes, while "now" expires at exactly T0 + 11
  // and stays.
  EXPECT_EQ(h->purge_expired().value(), 1u);
  EXPECT_FALSE(node_stored(h, "main", "older"));
  EXPECT_TRUE(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "older").empty());
  for (const char* kept : {"now", "never", "zero"}) EXPECT_TRUE(node_stored(h, "main", kept)) << kept;
  // The length is given because the key holds a NUL: 4 + 1 + 5 = 10 bytes. Without it the string
  // would end at "main" and the lookup would prove nothing.
  EXPECT_FALSE(EngineInternals::backend(*engine_of(*h))
                   .get(BackendPartition::NamespaceIndex, std::string("main\0older", 10))
                   .value());
  EXPECT_EQ(df_of(h, "main", "old"), std::nullopt);
  EXPECT_EQ(h->purge_expired().value(), 0u);
}

TEST(ExpiryPurgeTest, LowersSharedStatisticsAndDropsEmptiedKeys) {
  RecordHandle h = open_record_handle();
  h->put(expiring("main", "a", "apple pie", 5)).value();
  h->put(expiring("main", "b", "apple tart", 5)).value();
  h->put(expiring("main", "c", "apple", 5)).value();
  h->put(expiring("main", "d", "apple jam", std::nullopt)).value();
  h->put(expiring("solo", "s", "alone", 5)).value();
  // An empty payload has no terms to count off, but the record must still be purged and leave the
  // record counts.
  h->put(expiring("main", "e", "", 5)).value();
  const TextIndexState before =
      load_text_index_state(EngineInternals::backend(*engine_of(*h))).value().value();
  EXPECT_EQ(df_of(h, "main", "apple"), 4u);
  g_record_clock_ms = T0 + 6;

  EXPECT_EQ(h->purge_expired().value(), 5u);
  // Four records held "apple" and three of them expired, so one purge has to take 3 off the shared
  // count. "pie" falls to zero, and its key goes with it.
  EXPECT_EQ(df_of(h, "main", "apple"), 1u);
  EXPECT_EQ(df_of(h, "main", "pie"), std::nullopt);
  EXPECT_EQ(load_text_namespace_stats(*engine_of(*h), "solo").value(), std::nullopt);
  // The statistics of an emptied namespace are removed as a key, not kept as zeros; the entry
  // count below drops by one to match.
  EXPECT_FALSE(EngineInternals::backend(*engine_of(*h))
                   .get(BackendPartition::TextIndex, namespace_stats_key("solo"))
                   .value());
  const TextIndexState after =
      load_text_index_state(EngineInternals::backend(*engine_of(*h))).value().value();
  EXPECT_EQ(after.namespace_stats_entries, before.namespace_stats_entries - 1);
  EXPECT_EQ(after.record_count, 1u);
  MemoryListOptions page;
  page.limit = 10;
  EXPECT_EQ(h->list("main", page).value().records.size(), 1u);
  expect_families_equal_rebuild(*h);
}

TEST(ExpiryPurgeTest, ADriftedStatisticIsStoredAsZero) {
  RecordHandle h = open_record_handle();
  h->put(expiring("main", "a", "apple pie", 5)).value();
  h->put(expiring("main", "b", "apple tart", 5)).value();
  const StorageEngine& e = *engine_of(*h);
  // Two records hold "apple", but the stored count now says 1, so taking both off would give -1.
  ASSERT_TRUE(EngineInternals::backend(e)
                  .put(BackendPartition::TextIndex, term_stats_key("main", "apple"), term_stats_value(1))
                  .has_value());
  // The write above went straight to the backend. A count of 2 left in the caches could hide the
  // drift from the purge.
  clear_text_stats_caches(e.text_stats_caches());
  g_record_clock_ms = T0 + 6;
  ScopedLogCapture log;
  EXPECT_EQ(h->purge_expired().value(), 2u);
  EXPECT_EQ(log.find("text index df would go negative").size(), 1u);
  // The result is held at zero, and a term with a count of zero has no key. The purge still
  // succeeds and deletes both records.
  EXPECT_EQ(df_of(h, "main", "apple"), std::nullopt);
  EXPECT_FALSE(node_stored(h, "main", "a"));
  expect_families_equal_rebuild(*h);
}

TEST(ExpiryPurgeTest, RemovesSparsePostingsSoAReturningKeyKeepsNone) {
  RecordHandle h = open_record_handle();
  MemoryInput in = expiring("main", "k", "words", 5);
  in.sparse_vector = std::map<uint32_t, float>{{1, 0.5f}, {2, 0.25f}, {9, 1.0f}};
  h->put(in).value();
  g_record_clock_ms = T0 + 6;
  EXPECT_EQ(h->purge_expired().value(), 1u);
  const StorageEngine& e = *engine_of(*h);
  EXPECT_TRUE(EngineInternals::backend(e).scan(BackendPartition::SparseIndex).value().empty());
  // The state record itself stays, with its count brought down to 0.
  EXPECT_EQ(load_sparse_index_state(EngineInternals::backend(e)).value()->posting_count, 0u);
  // The same key again with fewer dimensions: only its own weights.
  in.ttl_ms = std::nullopt;
  in.sparse_vector = std::map<uint32_t, float>{{1, 0.75f}};
  h->put(in).value();
  // A posting left over from dimension 2 or 9 would make this more than one, and would match the
  // returning key on weights it no longer has.
  EXPECT_EQ(EngineInternals::backend(e).scan(BackendPartition::SparseIndex).value().size(), 1u);
  expect_families_equal_rebuild(*h);
}

TEST(ExpiryPurgeTest, AFailedDeleteStillRemovesTheEntriesOfThoseDeleted) {
  RecordHandle h = open_record_handle();
  for (const char* key : {"a", "b", "c"}) h->put(expiring("main", key, std::string("shared ") + key, 5)).value();
  g_record_clock_ms = T0 + 6;
  // The deletes go in scalar-index order: fail whichever comes second.
  int deletes = 0;
  // Counts only deletes in the Default partition, so the first one succeeds, the second fails and
  // later ones would pass again.
  h.backend->fault = [&](FailingBackend::Call call, BackendPartition p, std::string_view) -> std::optional<Error> {
    if (call != FailingBackend::Call::Delete || p != BackendPartition::Default) return std::nullopt;
    if (++deletes != 2) return std::nullopt;
    return Error::backend("injected");
  };
  const auto purged = h->purge_expired();
  // Cleared before the checks, so that the reads and the second purge below run without the
  // injected fault.
  h.backend->clear_failures();
  ASSERT_FALSE(purged.has_value());
  int stored = 0;
  for (const char* key : {"a", "b", "c"}) stored += node_stored(h, "main", key);
  EXPECT_EQ(stored, 2);
  // Nothing of the deleted record is left in the indexes, nor counted in the states. (The two
  // left are expired, so a rebuild would leave them out: compare with what they hold.)
  const StorageEngine& e = *engine_of(*h);
  // Three records shared the term and one was deleted, so the count must be 2 even though the
  // purge returned an error.
  EXPECT_EQ(df_of(h, "main", "shared"), 2u);
  EXPECT_EQ(EngineInternals::backend(e).scan(BackendPartition::NamespaceIndex).value().size(), 2u);
  EXPECT_EQ(EngineInternals::backend(e).scan(BackendPartition::PayloadIndex).value().size(), 2u);
  EXPECT_EQ(load_derived_index_state(EngineInternals::backend(e)).value()->record_count, 2u);
  EXPECT_EQ(load_text_index_state(EngineInternals::backend(e)).value()->record_count, 2u);
  EXPECT_EQ(load_text_namespace_stats(e, "main").value()->doc_count, 2u);
  for (const char* key : {"a", "b", "c"}) {
    const bool indexed = EngineInternals::backend(e)
                             .get(BackendPartition::TextIndex, doc_stats_key("main", key))
                             .value()
                             .has_value();
    // Which record went depends on the index order, so each key is checked against its own node
    // instead of a fixed name.
    EXPECT_EQ(indexed, node_stored(h, "main", key)) << key;
  }
  // The purge can be repeated after a failure: it picks up the two records left. Only now, with no
  // expired record stored, can the indexes be compared with a rebuild.
  EXPECT_EQ(h->purge_expired().value(), 2u);
  expect_families_equal_rebuild(*h);
}

TEST(ExpiryPurgeTest, AFailedBatchLeavesTheStatisticsCachesWithTheStore) {
  RecordHandle h = open_record_handle();
  h->put(expiring("main", "a", "apple pie", 5)).value();
  h->put(expiring("main", "b", "apple tart", 5)).value();
  h->put(expiring("main", "c", "apple jam", std::nullopt)).value();
  const StorageEngine& e = *engine_of(*h);
  EXPECT_EQ(load_text_term_stats(e, "main", "apple").value(), 3u);  // now cached
  g_record_clock_ms = T0 + 6;
  // Fails the batch that writes the namespace index, so the lowered statistics never reach the
  // store.
  h.backend->fault = [](FailingBackend::Call call, BackendPartition p, std::string_view) -> std::optional<Error> {
    if (call == FailingBackend::Call::WriteBatch && p == BackendPartition::NamespaceIndex) return Error::backend("no");
    return std::nullopt;
  };
  EXPECT_FALSE(h->purge_expired().has_value());
  h.backend->clear_failures();
  EXPECT_EQ(df_of(h, "main", "apple"), 3u);
  // A cache lowered before the batch was written would say 1 here (3 less the two expired) while
  // the store still says 3, and later writes could build on the wrong count.
  EXPECT_EQ(load_text_term_stats(e, "main", "apple").value(), 3u);
  EXPECT_EQ(load_text_namespace_stats(e, "main").value()->doc_count, 3u);
}

// A rebuild leaves out records already expired; a purge or a put that later removes such a
// record must not count it off the namespace, payload and sparse states a second time.
TEST(ExpiryPurgeTest, RecordsARebuildLeftOutAreNotCountedOffAgain) {
  RecordHandle h = open_record_handle();
  h->put(expiring("main", "live", "kept", std::nullopt)).value();
  // A ttl of 0 expires at T0, so one tick of the clock is enough for the rebuild to leave the
  // record out.
  MemoryInput purged = expiring("main", "purged", "gone", 0);
  purged.sparse_vector = std::map<uint32_t, float>{{1, 0.5f}};
  h->put(purged).value();
  h->put(expiring("main", "rewritten", "old", 0)).value();
  g_record_clock_ms = T0 + 1;
  h->put_batch({}).value();  // the rebuilds: both expired records left out
  EXPECT_EQ(h->purge_expired().value(), 2u);
  h->put(expiring("main", "rewritten", "new", std::nullopt)).value();  // over nothing now
  h->put(expiring("main", "rewritten", "newer", std::nullopt)).value();
  // Second round, this time with a put instead of a purge: the record expires at T0 + 1, the clock
  // moves to T0 + 2 and another rebuild leaves it out while its node stays stored.
  MemoryInput again = expiring("main", "purged", "back", 0);
  h->put(again).value();
  g_record_clock_ms = T0 + 2;
  h->put_batch({}).value();
  again.ttl_ms = std::nullopt;
  h->put(again).value();  // over the expired record the rebuild left out
  const StorageEngine& e = *engine_of(*h);
  // The three are "live", "rewritten" and "purged". Counting off a record that the rebuild had
  // already left out would make this smaller.
  EXPECT_EQ(load_derived_index_state(EngineInternals::backend(e)).value()->record_count, 3u);
  EXPECT_EQ(load_sparse_index_state(EngineInternals::backend(e)).value()->record_count, 3u);
  expect_families_equal_rebuild(*h);
}

TEST(ExpiryPurgeTest, ARecordRewrittenWithALaterExpiryIsKept) {
  RecordHandle h = open_record_handle();
  h->put(expiring("main", "k", "first", 5)).value();
  h->put(expiring("main", "k", "second", 1000)).value();  // its old expiry stays in the scalar index
  g_record_clock_ms = T0 + 6;
  // The stale index entry says T0 + 5, which is before now, but the record itself expires at T0 +
  // 1000. The purge must go by the record, or it would delete live data.
  EXPECT_EQ(h->purge_expired().value(), 0u);
  EXPECT_EQ(h->get("main", "k").value()->payload, "second");
}

// A read-only handle must answer with its usual error rather than report a count of 0, which would
// look like a purge that found nothing.
TEST(ExpiryPurgeTest, ARefusalOnAReadOnlyHandle) {
  RecordHandle h = open_record_handle();
  h->put(expiring("main", "k", "x", 0)).value();
  Embedded ro = reopen_read_only(h);
  const auto purged = ro.purge_expired();
  ASSERT_FALSE(purged.has_value());
  EXPECT_EQ(purged.error().message(), read_only_handle_error().message());
}

}  // namespace
}  // namespace quelm::testing::expiry_purge_test
