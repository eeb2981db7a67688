/*
 * Exercises replace_derived_indexes, which takes a record's old and new form and brings the
 * namespace, payload, text and sparse indexes, their statistics and their states up to date in one
 * batch. A null old record means a first put and a null new record a delete. Tests look at the
 * result from three sides: the operations of the recorded batch, the partitions compared with a
 * recount from the records, and the statistics caches. Most of them never insert a node, because
 * the writer works from the two records it is handed.
 */
#include "db/derived_index_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/log.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/node_id.h"
#include "db/record_mapping.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/text_stats.h"
#include "model/metrics.h"
#include "testing/engine_internals.h"
#include "testing/hex.h"
#include "testing/memory_engine.h"

namespace quelm::derived_index_writer_test {
namespace {

using namespace std::string_literals;
using testing::FailingBackend;
using testing::hex;
using testing::MemoryEngine;
using testing::open_memory_engine;
using P = BackendPartition;

MemoryRecord record(std::string ns, std::string key, std::string payload, Metadata metadata = {},
                    std::optional<std::map<uint32_t, float>> sparse = std::nullopt) {
  // The node id has to be computed before ns and key are moved into the record; afterwards both
  // strings would be left in an unspecified state.
  MemoryRecord r;
  r.node_id = memory_node_id(ns, key);
  r.namespace_ = std::move(ns);
  r.key = std::move(key);
  r.payload = std::move(payload);
  r.metadata = std::move(metadata);
  r.sparse_vector = std::move(sparse);
  return r;
}

// Postings and document statistics begin with the node id as a varint of varying length, while the
// namespace and payload indexes store it as 16 fixed bytes. Expected values for the first kind are
// built with this helper.
std::string id_varint(NodeId id) {
  Bytes b;
  Encoder(b).varint128(id);
  return hex(std::string(as_chars(b)));
}

// "put <partition> <key hex> = <value hex>" or "del <partition> <key hex>".
std::string describe(const BackendWriteOp& op) {
  if (const auto* put = std::get_if<BackendWriteOp::Put>(&op.op)) {
    return fmt::format("put {} {} = {}", partition_name(put->partition), hex(put->key), hex(put->value));
  }
  const auto& del = std::get<BackendWriteOp::Delete>(op.op);
  return fmt::format("del {} {}", partition_name(del.partition), hex(del.key));
}
std::vector<std::string> describe(const std::vector<BackendWriteOp>& ops) {
  std::vector<std::string> out;
  for (const BackendWriteOp& op : ops) out.push_back(describe(op));
  return out;
}

// The writer only moves counts of states that already exist, so a test that checks states has to
// call this first. The build time 5 is an arbitrary marker that must come through every later
// update unchanged. The ASSERT macros return from this helper alone, which is why it returns void.
void write_fresh_states(StorageBackend& backend) {
  ASSERT_TRUE(write_derived_index_state(backend, false, DerivedIndexState::fresh(5)));
  ASSERT_TRUE(write_text_index_state(backend, false, fresh_text_index_state({}, 5)));
  ASSERT_TRUE(write_sparse_index_state(backend, false, SparseIndexState::fresh(5)));
}

// Copies one partition into a sorted map, so that comparisons depend on contents alone and not on
// scan order.
std::map<std::string, std::string> partition(StorageBackend& backend, P p) {
  std::vector<KeyValue> scanned = backend.scan(p).value();
  return std::map<std::string, std::string>(scanned.begin(), scanned.end());
}

// What the text index must hold for these records, worked out from scratch.
std::map<std::string, std::string> recount_text_index(const std::vector<MemoryRecord>& records) {
  // Each record must appear once per namespace and key, since a repeat would be counted twice in
  // df and in the namespace totals. A token adds 1 to df per record however often it occurs: for
  // the single payload "a b a", df is 1 for both a and b, while the namespace gets one document
  // and three tokens.
  std::map<std::string, std::string> out;
  std::map<std::pair<std::string, std::string>, uint64_t> df;
  std::map<std::string, std::pair<uint64_t, uint64_t>> ns_stats;
  for (const MemoryRecord& r : records) {
    const TextRecordTerms terms = record_terms(r.payload);
    // Postings come from the same helper family the index uses, so this recount checks which
    // postings exist and what the statistics add up to; the exact bytes of a posting are pinned by
    // the golden batch test.
    for (const BackendWriteOp& op : posting_ops_from_terms(r.namespace_, r.key, r.node_id, terms)) {
      const auto& put = std::get<BackendWriteOp::Put>(op.op);
      out.emplace(put.key, put.value);
    }
    out.emplace(doc_stats_key(r.namespace_, r.key), doc_stats_value(r.node_id, uint32_t(terms.token_count)));
    for (const auto& [token, count] : terms.term_counts) ++df[{r.namespace_, token}];
    ns_stats[r.namespace_].first += 1;
    // The token count is narrowed just as in the document statistics above, so the namespace total
    // equals the sum of the stored document lengths.
    ns_stats[r.namespace_].second += uint32_t(terms.token_count);
  }
  for (const auto& [term, n] : df) out.emplace(term_stats_key(term.first, term.second), term_stats_value(n));
  for (const auto& [ns, s] : ns_stats) out.emplace(namespace_stats_key(ns), namespace_stats_value(s.first, s.second));
  return out;
}

TEST(DerivedIndexWriterTest, GoldenBatchOfAFirstPut) {
  MemoryEngine m = open_memory_engine();
  StorageBackend& backend = testing::EngineInternals::backend(*m);
  write_fresh_states(backend);
  const MemoryRecord r = record("n1", "k", "a b a", {{"c", Value::integer(1)}}, std::map<uint32_t, float>{{7, 0.5f}});
  ASSERT_TRUE(m->insert(memory_record_to_node_owned(r)));
  // Taken after the insert, so batches the engine wrote for the node itself are not counted and
  // the writer has to account for exactly one more.
  const size_t batches_before = m.backend->batches.size();
  const uint64_t postings_before = metrics::TEXT_POSTINGS_WRITTEN_TOTAL.load();

  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, &r));

  ASSERT_EQ(m.backend->batches.size(), batches_before + 1);
  // The two forms of the node id that appear below: 16 little-endian bytes for the namespace and
  // payload indexes, a varint for the text and sparse entries.
  const auto le_id = u128_to_le_bytes(r.node_id);
  const std::string id16 = hex(std::string(le_id.begin(), le_id.end()));
  const std::string id = id_varint(r.node_id);
  const std::string stats = hex(std::string(kTextStatsPrefix));
  // The comparison covers order as well as content. Token a occurs at words 0 and 2 and token b at
  // word 1, so the document has length 3 and the namespace holds one document with three tokens.
  // The sparse key carries dimension 7 as four little-endian bytes followed by a zero separator,
  // and 0.5f is 3F000000, stored low byte first. Keys contain zero bytes, hence the s suffix on
  // the literals, without which they would end at the first zero.
  const std::vector<std::string> expected = {
      "put namespace_index " + hex("n1\0k"s) + " = " + id16,
      "put payload_index " + hex("n1\0c\0i:1\0k"s) + " = " + id16,
      "put text_index " + hex("n1\0a\0k"s) + " = " + id + " 02 02 00 02",
      "put text_index " + hex("n1\0b\0k"s) + " = " + id + " 01 01 01",
      "put text_index " + stats + " " + hex("doc\0n1\0k"s) + " = " + id + " 03",
      "put text_index " + stats + " " + hex("term\0n1\0a"s) + " = 01",
      "put text_index " + stats + " " + hex("term\0n1\0b"s) + " = 01",
      "put text_index " + stats + " " + hex("ns\0n1"s) + " = 01 03",
      "put sparse_index " + hex("v1\0n1\0\x07\0\0\0\0k"s) + " = " + id + " 00 00 00 3F",
      // The three states travel in the batch: version, built_at_ms 5, then their counts.
      "put internal_metadata " + hex("derived_index_state") + " = 01 05 01 01 01",
      "put internal_metadata " + hex("text_index_state") + " = " +
          hex(encode_text_index_state(fresh_text_index_state({1, 2, 1, 2, 1}, 5))),
      "put internal_metadata " + hex("sparse_index_state") + " = 01 05 01 01",
  };
  EXPECT_EQ(describe(m.backend->batches.back()), expected);
  // The counter is shared by the whole process, so only the difference means anything: one posting
  // for each distinct token, a and b, not one for each of the three words.
  EXPECT_EQ(metrics::TEXT_POSTINGS_WRITTEN_TOTAL.load() - postings_before, 2u);

  EXPECT_EQ(load_derived_index_state(backend).value(), (DerivedIndexState{1, 5, 1, 1, 1}));
  EXPECT_EQ(load_text_index_state(backend).value(), fresh_text_index_state({1, 2, 1, 2, 1}, 5));
  EXPECT_EQ(load_sparse_index_state(backend).value(), (SparseIndexState{1, 5, 1, 1}));
  // The caches hold what the batch committed.
  EXPECT_EQ(load_text_term_stats(*m, "n1", "a").value(), 1u);
  EXPECT_EQ(load_text_namespace_stats(*m, "n1").value(), (TextNamespaceStats{1, 3}));
}

TEST(DerivedIndexWriterTest, NeitherRecordWritesNothing) {
  MemoryEngine m = open_memory_engine();
  write_fresh_states(testing::EngineInternals::backend(*m));
  // The states are written before the failures are armed, because those writes need a working Put.
  // From here on an attempted write would come back as an error and fail the assertion below.
  m.backend->fail(FailingBackend::Call::Put, Error::backend("no writes expected"));
  m.backend->fail(FailingBackend::Call::WriteBatch, Error::backend("no writes expected"));
  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, nullptr));
}

// Statistics that a step leaves behind, read through the loaders (and so through the caches).
struct Stats {
  std::map<std::string, std::optional<uint64_t>> df;  // by token, namespace "ns"
  std::optional<TextNamespaceStats> ns;
};
// A key that is not stored comes back as nullopt, which keeps "no entry" apart from a stored count
// of 0; value() insists that the read itself succeeded.
Stats read_stats(const StorageEngine& engine, std::initializer_list<const char*> tokens) {
  Stats s;
  for (const char* t : tokens) s.df[t] = load_text_term_stats(engine, "ns", t).value();
  s.ns = load_text_namespace_stats(engine, "ns").value();
  return s;
}

TEST(DerivedIndexWriterTest, ReplaceXByYMovesOnlyTheTermsThatChanged) {
  MemoryEngine m = open_memory_engine();
  write_fresh_states(testing::EngineInternals::backend(*m));
  const MemoryRecord x = record("ns", "k", "x");
  const MemoryRecord y = record("ns", "k", "y");
  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, &x));
  EXPECT_EQ(load_text_term_stats(*m, "ns", "x").value(), 1u);  // cached now
  ASSERT_TRUE(replace_derived_indexes(*m, &x, &y));

  const std::string stats = hex(std::string(kTextStatsPrefix));
  // Keeps only the operations on statistics keys of the last batch, in batch order; the postings
  // of x and y share the partition but lack the prefix.
  const std::vector<std::string> text_ops = [&] {
    std::vector<std::string> out;
    for (const std::string& d : describe(m.backend->batches.back())) {
      if (d.starts_with("put text_index " + stats) || d.starts_with("del text_index " + stats)) out.push_back(d);
    }
    return out;
  }();
  const std::string id = id_varint(x.node_id);
  // df of x reaches 0 (a delete), y goes from 0 to 1; the namespace's counts stay, so its key
  // is not written. The document statistics are put again (their delete, overwritten by the
  // put in the same batch, is left out).
  EXPECT_EQ(text_ops, (std::vector<std::string>{
                          "put text_index " + stats + " " + hex("doc\0ns\0k"s) + " = " + id + " 01",
                          "del text_index " + stats + " " + hex("term\0ns\0x"s),
                          "put text_index " + stats + " " + hex("term\0ns\0y"s) + " = 01",
                      }));
  const Stats s = read_stats(*m, {"x", "y"});
  EXPECT_EQ(s.df.at("x"), std::nullopt);  // the cache lost x with the delete
  EXPECT_EQ(s.df.at("y"), 1u);
  EXPECT_EQ(s.ns, (TextNamespaceStats{1, 1}));
  // One record with one token replaced by another of the same shape: every count loses 1 and gains
  // 1, and the build time stays 5.
  EXPECT_EQ(load_text_index_state(testing::EngineInternals::backend(*m)).value(),
            fresh_text_index_state({1, 1, 1, 1, 1}, 5));
  EXPECT_EQ(partition(testing::EngineInternals::backend(*m), P::TextIndex), recount_text_index({y}));
}

// A put that changes nothing rewrites every key of the record and deletes none: each delete of
// the old record is overwritten by the put of the same key later in the batch. Keys the new
// record no longer has are still deleted.
TEST(DerivedIndexWriterTest, DeletesOverwrittenInTheSameBatchAreLeftOut) {
  MemoryEngine m = open_memory_engine();
  // No states are written in this test, so the batches hold index and statistics operations only,
  // and their sizes can be counted without state puts.
  const MemoryRecord r = record("ns", "k", "a b", {{"f", Value::integer(1)}}, std::map<uint32_t, float>{{1, 1.0f}});
  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, &r));
  const auto before = partition(testing::EngineInternals::backend(*m), P::TextIndex);
  ASSERT_TRUE(replace_derived_indexes(*m, &r, &r));
  for (const BackendWriteOp& op : m.backend->batches.back()) {
    EXPECT_TRUE(std::holds_alternative<BackendWriteOp::Put>(op.op)) << describe(op);
  }
  // Six puts in all. The df of a and b and the namespace totals each lose and regain the same
  // amount, so their keys are not written at all.
  EXPECT_EQ(m.backend->batches.back().size(), 1u + 1u + 2u + 1u + 1u);  // namespace, payload, postings, doc, sparse
  EXPECT_EQ(partition(testing::EngineInternals::backend(*m), P::TextIndex), before);

  // Keeps token a and drops b, moves the field from f to g and the sparse dimension from 1 to 2.
  // The record key and namespace stay, so the namespace index entry is overwritten rather than
  // deleted.
  const MemoryRecord changed = record("ns", "k", "a c", {{"g", Value::integer(1)}}, std::map<uint32_t, float>{{2, 1.0f}});
  ASSERT_TRUE(replace_derived_indexes(*m, &r, &changed));
  std::vector<std::string> deletes;
  for (const BackendWriteOp& op : m.backend->batches.back()) {
    if (const auto* del = std::get_if<BackendWriteOp::Delete>(&op.op)) deletes.push_back(hex(del->key));
  }
  // The deletes arrive in index order: payload, posting, term statistics, sparse. The term
  // statistics of b go because its df falls from 1 to 0; those of a are untouched.
  EXPECT_EQ(deletes, (std::vector<std::string>{hex("ns\0f\0i:1\0k"s), hex("ns\0b\0k"s), hex(term_stats_key("ns", "b")),
                                               hex(sparse_posting_key("ns", 1, "k"))}));
  EXPECT_EQ(partition(testing::EngineInternals::backend(*m), P::TextIndex), recount_text_index({changed}));
  EXPECT_EQ(partition(testing::EngineInternals::backend(*m), P::PayloadIndex).size(), 1u);
  EXPECT_EQ(partition(testing::EngineInternals::backend(*m), P::SparseIndex).size(), 1u);
}

TEST(DerivedIndexWriterTest, DeletingTheLastRecordOfANamespaceEmptiesItsStatistics) {
  MemoryEngine m = open_memory_engine();
  StorageBackend& backend = testing::EngineInternals::backend(*m);
  write_fresh_states(backend);
  // The two records share the token cat and only this one has dog, so deleting it must lower one
  // df and remove the other. It is also the only one with metadata and a sparse vector.
  const MemoryRecord a = record("ns", "a", "cat dog", {{"f", Value::list_string({"x", "x", "y"})}},
                                std::map<uint32_t, float>{{1, 1.0f}, {2, 2.0f}});
  const MemoryRecord b = record("ns", "b", "cat");
  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, &a));
  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, &b));
  // A list field counts its distinct payload-index keys: "x" and "y".
  EXPECT_EQ(load_derived_index_state(backend).value(), (DerivedIndexState{1, 5, 2, 2, 2}));
  EXPECT_EQ(partition(backend, P::PayloadIndex).size(), 2u);
  EXPECT_EQ(read_stats(*m, {"cat", "dog"}).df, (std::map<std::string, std::optional<uint64_t>>{{"cat", 2}, {"dog", 1}}));

  // Here cat goes from 2 to 1 and keeps its key, while dog goes from 1 to 0 and loses it. A count
  // of 0 is expressed by the absence of the key, which lets the partition end up truly empty
  // below.
  ASSERT_TRUE(replace_derived_indexes(*m, &a, nullptr));
  EXPECT_EQ(read_stats(*m, {"cat", "dog"}).df, (std::map<std::string, std::optional<uint64_t>>{{"cat", 1}, {"dog", std::nullopt}}));
  EXPECT_EQ(partition(backend, P::TextIndex), recount_text_index({b}));
  ASSERT_TRUE(replace_derived_indexes(*m, &b, nullptr));

  for (const P p : {P::NamespaceIndex, P::PayloadIndex, P::TextIndex, P::SparseIndex}) {
    EXPECT_TRUE(partition(backend, p).empty()) << partition_name(p);
  }
  const Stats s = read_stats(*m, {"cat", "dog"});
  EXPECT_EQ(s.df.at("cat"), std::nullopt);
  EXPECT_EQ(s.ns, std::nullopt);
  {
    // Readers of the cache map hold its mutex shared, even in a test with one thread. The lookups
    // just above missed, so an empty map also shows that a miss leaves no entry behind.
    std::shared_lock lock(m->text_stats_caches().term_stats.mu);
    EXPECT_TRUE(m->text_stats_caches().term_stats.value.empty());
  }
  // Every count is back at zero without a rebuild, and the build time is still 5, so the states
  // equal freshly written ones.
  EXPECT_EQ(load_derived_index_state(backend).value(), DerivedIndexState::fresh(5));
  EXPECT_EQ(load_text_index_state(backend).value(), fresh_text_index_state({}, 5));
  EXPECT_EQ(load_sparse_index_state(backend).value(), SparseIndexState::fresh(5));
}

TEST(DerivedIndexWriterTest, StatesOfAnotherVersionOrAbsentAreLeftAlone) {
  MemoryEngine m = open_memory_engine();
  StorageBackend& backend = testing::EngineInternals::backend(*m);
  write_fresh_states(backend);
  // The counts of 7 match no real content; had the writer added this record to them they would
  // read 8. The text and sparse states carry their expected version and still move, so each state
  // is judged on its own.
  const DerivedIndexState v2{2, 5, 7, 7, 7};
  ASSERT_TRUE(write_derived_index_state(backend, false, v2));
  const MemoryRecord r = record("ns", "k", "one two", {{"f", Value::boolean(true)}}, std::map<uint32_t, float>{{3, 1.0f}});
  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, &r));
  EXPECT_EQ(load_derived_index_state(backend).value(), v2);
  EXPECT_EQ(load_text_index_state(backend).value(), fresh_text_index_state({1, 2, 1, 2, 1}, 5));
  EXPECT_EQ(load_sparse_index_state(backend).value(), (SparseIndexState{1, 5, 1, 1}));

  // An engine without states gets its index entries all the same, but no state is created for it.
  // A state made here would start from this one record and miss whatever was indexed before.
  MemoryEngine bare = open_memory_engine();
  ASSERT_TRUE(replace_derived_indexes(*bare, nullptr, &r));
  EXPECT_TRUE(partition(testing::EngineInternals::backend(*bare), P::InternalMetadata).empty());
  EXPECT_EQ(partition(testing::EngineInternals::backend(*bare), P::TextIndex), recount_text_index({r}));
}

// Statistics that drifted from the records are stored as 0 with a warning, and the write goes
// through; before this, such a write failed after the node had changed, and so did every later
// write of the term until the next open.
TEST(DerivedIndexWriterTest, DriftedStatisticsAreStoredAsZeroAndTheWriteSucceeds) {
  const MemoryRecord shorter = record("ns", "k", "a");
  const MemoryRecord longer = record("ns", "k", "a b c");
  // In the first case df is 0 and the delete takes 1 away, hence the warning. In the other two the
  // namespace statistics are missing and read as 0. Going from "a" to "a b c" gives a length of 0
  // - 1 + 3 = 2, which is no drift to report; going the other way gives 0 - 3 + 1 = -2, which is
  // stored as 0 with a warning. The term keys left are those with a df above 0 after the step.
  const struct {
    const char* name;
    std::vector<KeyValue> planted;  // over what the first write left
    const MemoryRecord* old_record;
    const MemoryRecord* new_record;
    const char* warning;  // nullptr: none
    std::vector<std::string> stats_after;  // term and namespace keys left, hex
  } cases[] = {
      {"stored df 0 for a token of the deleted record", {{term_stats_key("ns", "a"), term_stats_value(0)}},
       &shorter, nullptr, "text index df would go negative", {}},
      {"longer payload without namespace statistics", {}, &shorter, &longer, nullptr,
       {hex(term_stats_key("ns", "a")), hex(term_stats_key("ns", "b")), hex(term_stats_key("ns", "c"))}},
      {"shorter payload without namespace statistics", {}, &longer, &shorter, "text index total_doc_len would go negative",
       {hex(term_stats_key("ns", "a"))}},
  };
  for (const auto& c : cases) {
    MemoryEngine m = open_memory_engine();
    ASSERT_TRUE(replace_derived_indexes(*m, nullptr, c.old_record));
    for (const auto& [k, v] : c.planted)
      ASSERT_TRUE(testing::EngineInternals::backend(*m).put(P::TextIndex, k, v));
    // Only a replacement loses its namespace statistics. In the delete case they stay at one
    // document and one token, fall to 0 with the write, and lose their key that way.
    if (c.new_record) {
      ASSERT_TRUE(testing::EngineInternals::backend(*m).del(P::TextIndex, namespace_stats_key("ns")));
    }
    // The plants and the delete above went straight to the backend, so cached statistics would
    // still show the old values and hide the drift from the writer.
    clear_text_stats_caches(m->text_stats_caches());  // forget what the first write cached
    // Starts capturing after the first write, so the events counted below belong to the
    // replacement alone.
    ScopedLogCapture log;
    ASSERT_TRUE(replace_derived_indexes(*m, c.old_record, c.new_record)) << c.name;
    if (c.warning) EXPECT_EQ(log.find(c.warning).size(), 1u) << c.name;
    else EXPECT_TRUE(log.events().empty()) << c.name;
    std::vector<std::string> stats_keys;
    for (const auto& [k, v] : partition(testing::EngineInternals::backend(*m), P::TextIndex)) {
      if (k.starts_with(kTextStatsPrefix) && !k.starts_with(std::string(kTextStatsPrefix) + "doc")) {
        stats_keys.push_back(hex(k));
      }
    }
    // Current and new doc_count are both 0 for the namespace: its key is deleted, not put.
    EXPECT_EQ(stats_keys, c.stats_after) << c.name;
  }
}

TEST(DerivedIndexWriterTest, TheWritersInsertPastTheBoundHalvesTheTermCache) {
  MemoryEngine m = open_memory_engine();
  // Fills the cache directly up to its limit under another namespace, so that the single token of
  // the record below is the entry that goes past the bound.
  for (size_t i = 0; i < kTermStatsCacheLimit; ++i)
    note_term_stats(m->text_stats_caches(), "other", std::to_string(i), 1);
  const MemoryRecord r = record("ns", "k", "fresh");
  ASSERT_TRUE(replace_derived_indexes(*m, nullptr, &r));
  std::shared_lock lock(m->text_stats_caches().term_stats.mu);
  // The new term makes 100001 entries and the halving takes out 50000, leaving 50001. Which
  // entries go is not checked.
  EXPECT_EQ(m->text_stats_caches().term_stats.value.size(), 100001u - 50000u);
}

TEST(DerivedIndexWriterTest, FailuresBeforeAndAfterTheBatch) {
  const MemoryRecord r = record("ns", "k", "a b", {{"f", Value::integer(2)}}, std::map<uint32_t, float>{{1, 1.0f}});
  {  // a failed statistics read: nothing written
    MemoryEngine m = open_memory_engine();
    write_fresh_states(testing::EngineInternals::backend(*m));
    m.backend->fail(FailingBackend::Call::Get, Error::backend("read failed"));
    EXPECT_EQ(replace_derived_indexes(*m, nullptr, &r).error().message(), Error::backend("read failed").message());
    // The states were stored with single puts, so any batch recorded here could only come from the
    // writer.
    EXPECT_TRUE(m.backend->batches.empty());
  }
  {  // a failed batch: no cache or state touched
    MemoryEngine m = open_memory_engine();
    write_fresh_states(testing::EngineInternals::backend(*m));
    m.backend->fail(FailingBackend::Call::WriteBatch, Error::backend("batch failed"));
    EXPECT_EQ(replace_derived_indexes(*m, nullptr, &r).error().message(), Error::backend("batch failed").message());
    EXPECT_TRUE(partition(testing::EngineInternals::backend(*m), P::TextIndex).empty());
    std::shared_lock lock(m->text_stats_caches().term_stats.mu);
    EXPECT_TRUE(m->text_stats_caches().term_stats.value.empty());
    EXPECT_EQ(load_text_index_state(testing::EngineInternals::backend(*m)).value(),
              fresh_text_index_state({}, 5));
  }
  {  // a state that cannot be read: nothing written, no cache or counter touched
    MemoryEngine m = open_memory_engine();
    write_fresh_states(testing::EngineInternals::backend(*m));
    const uint64_t postings_before = metrics::TEXT_POSTINGS_WRITTEN_TOTAL.load();
    // A plain Get failure would already stop the writer at its statistics reads. Failing only the
    // sparse state's key lets those reads pass and puts the error at the state read, which shows
    // that states are read before the batch is written.
    m.backend->fault = [](FailingBackend::Call c, P p, std::string_view key) -> std::optional<Error> {
      if (c == FailingBackend::Call::Get && p == P::InternalMetadata && key == kSparseIndexStateKey) {
        return Error::backend("state read failed");
      }
      return std::nullopt;
    };
    EXPECT_EQ(replace_derived_indexes(*m, nullptr, &r).error().message(),
              Error::backend("state read failed").message());
    m.backend->clear_failures();
    EXPECT_TRUE(m.backend->batches.empty());
    EXPECT_TRUE(partition(testing::EngineInternals::backend(*m), P::TextIndex).empty());
    EXPECT_EQ(load_derived_index_state(testing::EngineInternals::backend(*m)).value(),
              DerivedIndexState::fresh(5));
    // Postings are counted only for a batch that went in, so the counter must not have moved.
    EXPECT_EQ(metrics::TEXT_POSTINGS_WRITTEN_TOTAL.load(), postings_before);
  }
}

// Eight writers put, replace and delete records over one small vocabulary while a reader loads
// statistics through the caches. Afterwards every statistic, every index and every state equals
// a recount of the records that remain, and every cached statistic equals the stored one.
TEST(DerivedIndexWriterTest, ConcurrentWritersLoseNoStatisticsUpdate) {
  MemoryEngine m = open_memory_engine();
  StorageBackend& backend = testing::EngineInternals::backend(*m);
  write_fresh_states(backend);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
  constexpr int kThreads = 8;
  constexpr int kSteps = 150;
  // Sized before any thread starts and never resized. Each writer touches only its own element, so
  // these maps need no lock.
  std::vector<std::map<std::string, MemoryRecord>> live(kThreads);
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};

  auto writer = [&](int t) {
    // A fixed seed per thread makes each writer's sequence of steps repeatable; only the
    // interleaving differs between runs.
    std::mt19937 rng(1000 + t);
    for (int step = 0; step < kSteps && !failed; ++step) {
      // The thread number is part of the key, so no two writers ever work on the same record. What
      // they contend for is the df of shared words, the namespace totals and the states, where an
      // unguarded read and write would lose counts.
      const std::string key = fmt::format("t{}-{}", t, rng() % 6);
      const std::string ns = rng() % 3 == 0 ? "other" : "ns";
      const auto it = live[t].find(key);
      // Points into the live map, so the entry may be erased or overwritten only after the writer
      // has returned.
      const MemoryRecord* old_record = it == live[t].end() ? nullptr : &it->second;
      if (old_record && rng() % 3 == 0) {
        if (!replace_derived_indexes(*m, old_record, nullptr)) failed = true;
        live[t].erase(it);
        continue;
      }
      std::string payload;
      // Zero to four words, so empty payloads occur too, as do repeated words within one payload.
      for (unsigned n = rng() % 5; n > 0; --n) payload += words[rng() % words.size()] + " ";
      Metadata metadata{{"n", Value::integer(int64_t(rng() % 3))}};
      std::map<uint32_t, float> sparse{{uint32_t(rng() % 4), 1.0f}};
      // A replacement keeps the old record's namespace. The node id is derived from namespace and
      // key, so a new namespace would make it a different record under the same key.
      MemoryRecord next = record(old_record ? old_record->namespace_ : ns, key, payload, metadata, sparse);
      if (!replace_derived_indexes(*m, old_record, &next)) failed = true;
      live[t].insert_or_assign(key, std::move(next));
    }
  };
  auto reader = [&] {
    while (!done) {
      for (const std::string& w : words) {
        // Only an error counts as a failure here; a missing statistic is normal while records come
        // and go. Threads report through the flag and leave the assertion to the main thread.
        if (!load_text_term_stats(*m, "ns", w) || !load_text_namespace_stats(*m, "other")) failed = true;
      }
    }
  };
  std::thread reading(reader);
  std::vector<std::thread> writing;
  for (int t = 0; t < kThreads; ++t) writing.emplace_back(writer, t);
  for (std::thread& w : writing) w.join();
  // Set only after all writers are joined, so the reader keeps loading through the caches for as
  // long as anything is written.
  done = true;
  reading.join();
  // Comes after both joins because a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  ASSERT_FALSE(failed);

  std::vector<MemoryRecord> records;
  uint64_t payload_keys = 0, sparse_postings = 0;
  for (const auto& per_thread : live) {
    for (const auto& [key, r] : per_thread) {
      records.push_back(r);
      payload_keys += payload_key_count(r);
      // The vector can be dereferenced without a check, since every record made by the writers has
      // a sparse vector with one dimension.
      sparse_postings += r.sparse_vector->size();
    }
  }
  const auto text = partition(backend, P::TextIndex);
  EXPECT_EQ(text, recount_text_index(records));
  EXPECT_EQ(partition(backend, P::NamespaceIndex).size(), records.size());
  EXPECT_EQ(partition(backend, P::PayloadIndex).size(), payload_keys);
  EXPECT_EQ(partition(backend, P::SparseIndex).size(), sparse_postings);

  // Recounts the text entries by the form of their key: no statistics prefix means a posting, and
  // a statistics key that is neither a term's nor a namespace's belongs to a document.
  TextIndexCounts counts{records.size(), 0, 0, 0, 0};
  for (const auto& [k, v] : text) {
    if (!k.starts_with(kTextStatsPrefix)) ++counts.posting_entries;
    else if (parse_term_stats_key(k)) ++counts.term_stats_entries;
    else if (parse_namespace_stats_key(k)) ++counts.namespace_stats_entries;
    else ++counts.doc_stats_entries;
  }
  EXPECT_EQ(load_text_index_state(backend).value(), fresh_text_index_state(counts, 5));
  EXPECT_EQ(load_derived_index_state(backend).value(),
            (DerivedIndexState{1, 5, records.size(), records.size(), payload_keys}));
  EXPECT_EQ(load_sparse_index_state(backend).value(), (SparseIndexState{1, 5, records.size(), sparse_postings}));

  std::shared_lock lock(m->text_stats_caches().term_stats.mu);
  // The check goes one way: each cached term must be stored with the same df, but a stored term
  // need not be cached. A term whose last record was deleted must therefore be gone from the cache
  // as well.
  for (const auto& [term, df] : m->text_stats_caches().term_stats.value) {
    const auto stored = text.find(term_stats_key(term.ns, term.token));
    ASSERT_NE(stored, text.end()) << term.ns << " " << term.token;
    EXPECT_EQ(decode_term_stats(stored->second).value().df, df) << term.ns << " " << term.token;
  }
}

}  // namespace
}  // namespace quelm::derived_index_writer_test
