// The lexical leg: its golden scores, the index-state checks (a failed read is not reported as a
// missing index), phrases, expiry, filters, ties and limits, damaged postings and statistics,
// the index kept current by each kind of write, and every score of a seeded corpus bit-equal to
// BM25 computed here from statistics this test counts itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/text_stats.h"
#include "db/tokenizer.h"
#include "model/metrics.h"
#include "search_test_util.h"
#include "testing/engine_internals.h"

namespace quelm::testing::lexical_search_test {
namespace {

using Hits = std::vector<MemorySearchHit>;

Hits search(const Embedded& db, std::string_view text, uint64_t limit = 100, const Metadata& filters = {},
            std::string_view ns = "n") {
  Result<Hits> r = db.lexical_search(ns, text, filters, limit);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : Hits{};
}

void put_cats(const Embedded& db) {
  put_record(db, "n", "k1", "the cat sat");
  put_record(db, "n", "k2", "the dog sat");
  put_record(db, "n", "k3", "cat cat dog");
}

TEST(LexicalSearchTest, GoldenScoresOfCat) {
  RecordHandle h = open_record_handle();
  put_cats(*h);
  const Hits hits = search(*h, "cat");
  ASSERT_EQ(hit_keys(hits), (std::vector<std::string>{"k3", "k1"}));
  EXPECT_EQ(float_bits(hits[0].score), 0x3F2570F8u);  // 0.646255
  // idf alone: ln(1.6f), correctly rounded (0.47000363). A logarithm one ulp off gives
  // 0x3EF0A452 (0.47000366).
  EXPECT_EQ(float_bits(hits[1].score), 0x3EF0A451u);
  // A repeated term is scored once; query words are lower-cased.
  EXPECT_EQ(scored_keys(search(*h, "CAT cat")), scored_keys(hits));
  EXPECT_FALSE(hits[0].explanation.has_value());
}

TEST(LexicalSearchTest, PhrasesTermsAndLimits) {
  RecordHandle h = open_record_handle();
  put_cats(*h);
  put_record(*h, "other", "k9", "cat cat cat");
  struct Case {
    std::string text;
    uint64_t limit;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"\"cat sat\"", 100, {"k1"}},
      {"\"cat cat\"", 100, {"k3"}},        // a repeated token needs two consecutive positions
      {"\"sat cat\"", 100, {}},            // order matters
      {"cat \"cat fish\"", 100, {}},      // a phrase with an unknown word removes everything
      {"fish", 100, {}},                   // a term nobody holds
      {"cat dog", 100, {"k3", "k1", "k2"}},  // k1 and k2 tie: by key
      {"cat dog", 2, {"k3", "k1"}},
      {"cat", 0, {}},
      {"", 100, {}},
      {"cat,", 100, {}},  // punctuation stays part of a query word
  };
  for (const Case& c : cases) EXPECT_EQ(hit_keys(search(*h, c.text, c.limit)), c.keys) << c.text;
  EXPECT_TRUE(search(*h, "cat", 10, {}, "nobody").empty());  // a namespace without statistics
}

TEST(LexicalSearchTest, TokenlessQueryCountsOnceAndScoresNothing) {
  RecordHandle h = open_record_handle();
  put_cats(*h);
  const uint64_t queries = metrics::TEXT_LEXICAL_QUERIES_TOTAL.load();
  const uint64_t scored = metrics::TEXT_CANDIDATES_SCORED_TOTAL.load();
  search(*h, " \t ");
  EXPECT_EQ(metrics::TEXT_LEXICAL_QUERIES_TOTAL.load(), queries + 1);
  search(*h, "cat dog", 0);  // limit 0 still scores and counts: 2 postings of cat, 2 of dog
  EXPECT_EQ(metrics::TEXT_LEXICAL_QUERIES_TOTAL.load(), queries + 2);
  EXPECT_GE(metrics::TEXT_CANDIDATES_SCORED_TOTAL.load(), scored + 4);
}

TEST(LexicalSearchTest, ExpiryFiltersAndTies) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "b", "same words", {{"colour", Value::string("red")}});
  put_record(*h, "n", "a", "same words", {{"colour", Value::string("blue")}});
  MemoryInput brief = input_of("n", "c", "same words");
  brief.ttl_ms = 1000;
  ASSERT_TRUE(h->put(brief).has_value());
  EXPECT_EQ(hit_keys(search(*h, "same")), (std::vector<std::string>{"a", "b", "c"}));  // equal scores by key
  EXPECT_EQ(hit_keys(search(*h, "same", 100, {{"colour", Value::string("red")}})), std::vector<std::string>{"b"});
  g_record_clock_ms += 5000;  // c has expired; its postings remain
  EXPECT_EQ(hit_keys(search(*h, "same")), (std::vector<std::string>{"a", "b"}));
}

TEST(LexicalSearchTest, IndexStateChecks) {
  RecordHandle h = open_record_handle();
  put_cats(*h);
  StorageBackend& backend = EngineInternals::backend(*h->engine_handle().value());

  // A read that fails is a storage fault, returned as it is.
  h.backend->fail(FailingBackend::Call::Get, Error::backend("disk on fire"));
  Result<Hits> faulted = h->lexical_search("n", "cat", {}, 10);
  h.backend->clear_failures();
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error().message(), Error::backend("disk on fire").message());

  TextIndexState old = load_text_index_state(backend).value().value();
  old.schema_version = 2;
  ASSERT_TRUE(backend.put(BackendPartition::InternalMetadata, kTextIndexStateKey, encode_text_index_state(old)));
  Result<Hits> stale = h->lexical_search("n", "cat", {}, 10);
  ASSERT_FALSE(stale.has_value());
  const auto* v = stale.error().get_if<err::Validation>();
  ASSERT_NE(v, nullptr) << stale.error().message();
  EXPECT_EQ(v->field, "text_index_schema");
  EXPECT_EQ(v->reason, "text_query requires text_index schema v3; reopen writable or run rebuild_index");

  ASSERT_TRUE(backend.del(BackendPartition::InternalMetadata, kTextIndexStateKey));
  Result<Hits> missing = h->lexical_search("n", "cat", {}, 10);
  ASSERT_FALSE(missing.has_value());
  const auto* nf = missing.error().get_if<err::NotFound>();
  ASSERT_NE(nf, nullptr) << missing.error().message();
  EXPECT_EQ(nf->kind, "text_index");
  EXPECT_EQ(nf->id, "bm25");
}

TEST(LexicalSearchTest, DamagedPostingsAndStatistics) {
  RecordHandle h = open_record_handle();
  put_cats(*h);
  StorageBackend& backend = EngineInternals::backend(*h->engine_handle().value());
  const u128 k1 = memory_node_id("n", "k1");

  ASSERT_TRUE(backend.put(BackendPartition::TextIndex, posting_key("n", "cat", "k0"), std::string("\xff", 1)));
  Result<Hits> unreadable = h->lexical_search("n", "cat", {}, 10);
  ASSERT_FALSE(unreadable.has_value());
  ASSERT_NE(unreadable.error().get_if<err::Search>(), nullptr);
  EXPECT_TRUE(unreadable.error().message().find("text_query found an unreadable posting; run rebuild_index: ") !=
              std::string::npos)
      << unreadable.error().message();

  // A posting without document statistics.
  ASSERT_TRUE(backend.put(BackendPartition::TextIndex, posting_key("n", "cat", "k0"), posting_value(77, 1, {0})));
  Result<Hits> orphan = h->lexical_search("n", "cat", {}, 10);
  ASSERT_FALSE(orphan.has_value());
  const auto* nf = orphan.error().get_if<err::NotFound>();
  ASSERT_NE(nf, nullptr) << orphan.error().message();
  EXPECT_EQ(nf->kind, "document_stats");
  EXPECT_EQ(nf->id, "unknown");

  // Statistics naming another record than the posting.
  ASSERT_TRUE(backend.del(BackendPartition::TextIndex, posting_key("n", "cat", "k0")));
  ASSERT_TRUE(backend.put(BackendPartition::TextIndex, doc_stats_key("n", "k1"), doc_stats_value(k1 + 1, 3)));
  Result<Hits> mismatch = h->lexical_search("n", "cat", {}, 10);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().message().find("text_query found posting/doc stats mismatch; run rebuild_index") !=
              std::string::npos);
}

// ---- BM25 computed by the test ----

// What the test counts of the records: each one's length, and per token the records holding it
// with their number of occurrences.
struct Corpus {
  std::map<std::string, uint64_t> lengths;                           // key -> tokens
  std::map<std::string, std::map<std::string, uint32_t>> postings;  // token -> key -> tf

  void set(const std::string& key, std::string_view payload) {
    if (lengths.contains(key)) erase(key);
    const std::vector<std::string> tokens = tokenize(payload);
    lengths[key] = tokens.size();
    for (const std::string& t : tokens) ++postings[t][key];
  }
  void erase(const std::string& key) {
    lengths.erase(key);
    for (auto& [token, keys] : postings) keys.erase(key);
  }
};

// BM25 in 32-bit floats in the documented order, terms in ascending order.
std::vector<std::pair<std::string, float>> reference(const Corpus& corpus, std::string_view query) {
  std::set<std::string> terms;
  for (const std::string& t : tokenize(query)) terms.insert(t);
  uint64_t total = 0;
  for (const auto& [key, length] : corpus.lengths) total += length;
  const float n = float(corpus.lengths.size());
  const float avgdl = total == 0 ? 1.0f : float(total) / n;
  std::map<std::string, float> scores;
  for (const std::string& term : terms) {
    const auto found = corpus.postings.find(term);
    if (found == corpus.postings.end() || found->second.empty()) continue;
    const float df = float(found->second.size());
    const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    for (const auto& [key, count] : found->second) {
      const float tf = float(count);
      const float ratio = float(corpus.lengths.at(key)) / avgdl;
      const float denom = (ratio * 0.75f + 0.25f) * 1.2f + tf;
      const float s = (tf * 2.2f) / denom * idf;
      auto [at, fresh] = scores.try_emplace(key, s);
      if (!fresh) at->second += s;
    }
  }
  std::vector<std::pair<std::string, float>> out(scores.begin(), scores.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Whether a search beside writers failed, and the first error, for the failure's message.
class SearchFailures {
 public:
  void note(const Error& error) {
    std::lock_guard lock(mu_);
    if (!any_.exchange(true)) first_ = error.message();
  }
  bool any() const { return any_.load(); }
  std::string first() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::atomic<bool> any_{false};
  mutable std::mutex mu_;
  std::string first_;
};

void expect_reference(const Embedded& db, const Corpus& corpus, std::string_view query) {
  const auto want = reference(corpus, query);
  // The first ten alone, read a batch at a time, are the first ten of the whole ranking.
  const auto top = scored_keys(search(db, query, 10));
  EXPECT_EQ(top, std::vector(want.begin(), want.begin() + ptrdiff_t(std::min<size_t>(10, want.size())))) << query;
  const auto got = scored_keys(search(db, query, 1'000'000));
  ASSERT_EQ(got.size(), want.size()) << query;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << query << " at " << i;
    EXPECT_EQ(float_bits(got[i].second), float_bits(want[i].second)) << query << " " << got[i].first;
  }
}

TEST(LexicalSearchTest, EveryWriteLeavesTheIndexCurrent) {
  RecordHandle h = open_record_handle();
  Corpus corpus;
  struct Step {
    std::string what;
    std::string key;
    std::optional<std::string> payload;  // none: delete
  };
  const Step steps[] = {
      {"put", "a", "x y y"},
      {"put", "b", "y w"},
      {"replace x by z", "a", "z y y"},
      {"lengthen b, the same record", "b", "y w w w w"},
      {"put", "c", "w w w w w w"},
      {"delete, df of z falls to 0", "a", std::nullopt},
      {"put back", "a", "x"},
  };
  for (const Step& s : steps) {
    if (s.payload) {
      put_record(*h, "n", s.key, *s.payload);
      corpus.set(s.key, *s.payload);
    } else {
      ASSERT_TRUE(h->delete_("n", s.key).value());
      corpus.erase(s.key);
    }
    for (std::string_view q : {"x", "y", "z", "w", "x y z w"}) {
      SCOPED_TRACE(s.what + " / " + std::string(q));
      expect_reference(*h, corpus, q);
    }
  }
}

// A search keeps what it read of a term (its postings with their lengths) for the next; a write
// of a record drops the terms of its old and new payloads, and only those.
TEST(LexicalSearchTest, TermsReadStayInMemoryUntilAWriteOfTheirRecords) {
  RecordHandle h = open_record_handle();
  put_cats(*h);
  const StorageEngine& engine = *h->engine_handle().value();
  const auto cached = [&](std::string_view term) {
    uint64_t generation = 0;
    return cached_postings(engine.text_stats_caches(), "n", term, generation) != nullptr;
  };
  const auto before = scored_keys(search(*h, "cat dog"));
  EXPECT_TRUE(cached("cat") && cached("dog"));
  EXPECT_FALSE(cached("sat"));
  EXPECT_EQ(scored_keys(search(*h, "cat dog")), before);
  put_record(*h, "n", "k1", "the cat sat down");
  EXPECT_FALSE(cached("cat"));
  EXPECT_TRUE(cached("dog"));
  Corpus corpus;
  corpus.set("k1", "the cat sat down");
  corpus.set("k2", "the dog sat");
  corpus.set("k3", "cat cat dog");
  expect_reference(*h, corpus, "cat dog");
}

// Searches beside writers that change one record's length back and forth: no search fails, and
// once the writers stop every score is the formula's again, so that no length read before a
// write was kept in memory past it.
TEST(LexicalSearchTest, SearchesBesideWritersKeepNoStaleLength) {
  RecordHandle h = open_record_handle();
  Corpus corpus;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "f" + std::to_string(i);
    std::string payload = "cat";
    for (int n = 0; n < i % 4; ++n) payload += " dog";
    put_record(*h, "n", key, payload);
    corpus.set(key, payload);
  }
  const std::string payloads[] = {"cat", "cat dog dog dog dog dog dog", "dog cat cat"};
  SearchFailures failures;
  for (int round = 0; round < 12; ++round) {
    std::atomic<bool> writing{true};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t) {
      searchers.emplace_back([&] {
        while (writing.load()) {
          for (std::string_view q : {"cat", "cat dog"}) {
            if (auto r = h->lexical_search("n", q, {}, 100); !r) failures.note(r.error());
          }
        }
      });
    }
    for (int i = 0; i < 30; ++i) {
      const std::string& payload = payloads[size_t(i + round) % 3];
      if ((i + round) % 7 == 6) {
        EXPECT_TRUE(h->delete_("n", "t").has_value());  // not ASSERT: the searchers must be joined
        corpus.erase("t");
      } else {
        put_record(*h, "n", "t", payload);
        corpus.set("t", payload);
      }
    }
    writing = false;
    for (std::thread& t : searchers) t.join();
    ASSERT_FALSE(failures.any()) << failures.first();
    SCOPED_TRACE("round " + std::to_string(round));
    for (std::string_view q : {"cat", "cat dog"}) expect_reference(*h, corpus, q);
  }
}

// One write at a time beside searches of two terms, each write checked once every search that
// overlapped it has ended: a length a search read for its first term before a write committed
// must not be kept for its second term (nor cached for later searches) after the write.
TEST(LexicalSearchTest, EachWriteBesideTwoTermSearchesLeavesTheirScoresCurrent) {
  RecordHandle h = open_record_handle();
  Corpus corpus;
  for (int i = 0; i < 6; ++i) {
    const std::string key = "f" + std::to_string(i);
    std::string payload = "cat dog";
    for (int n = 0; n < i % 3; ++n) payload += " dog";
    put_record(*h, "n", key, payload);
    corpus.set(key, payload);
  }
  const std::string payloads[] = {"cat dog", "dog cat cat cat cat cat cat", "cat dog dog"};
  constexpr size_t kSearchers = 3;
  std::atomic<bool> stop{false};
  SearchFailures failures;
  std::array<std::atomic<uint64_t>, kSearchers> searches{};
  std::vector<std::thread> searchers;
  for (size_t t = 0; t < kSearchers; ++t) {
    searchers.emplace_back([&, t] {
      while (!stop.load()) {
        for (std::string_view q : {"cat dog", "dog cat"}) {
          if (auto r = h->lexical_search("n", q, {}, 100); !r) failures.note(r.error());
          searches[t].fetch_add(1);
        }
      }
    });
  }
  // Writes in bursts: the first of a burst drops the cached postings, so that searches beside
  // the rest read postings and lengths from the store, where a stale length could be kept.
  for (int i = 0; i < 240 && !HasFailure(); ++i) {
    if (i % 7 == 6) {
      EXPECT_TRUE(h->delete_("n", "t").has_value());
      corpus.erase("t");
    } else {
      const std::string& payload = payloads[size_t(i) % 3];
      put_record(*h, "n", "t", payload);
      corpus.set("t", payload);
    }
    if (i % 4 != 3) continue;
    // Two more searches by each searcher: the one in flight during the write, then a whole one.
    std::array<uint64_t, kSearchers> seen{};
    for (size_t t = 0; t < kSearchers; ++t) seen[t] = searches[t].load();
    for (size_t t = 0; t < kSearchers; ++t) {
      while (searches[t].load() < seen[t] + 2 && !failures.any()) std::this_thread::yield();
    }
    SCOPED_TRACE("write " + std::to_string(i));
    for (std::string_view q : {"cat", "dog", "cat dog"}) expect_reference(*h, corpus, q);
  }
  stop = true;
  for (std::thread& t : searchers) t.join();
  EXPECT_FALSE(failures.any()) << failures.first();
}

// The first k hits are read in rounds, a few records at a time: whatever the limit and however
// many candidates a round turns away (deleted, expired, filtered out), they are the first k of
// the whole ranking, ties broken by key, with the scores of the formula.
TEST(LexicalSearchTest, FirstHitsAreTheRankingsHeadPastTurnedAwayCandidates) {
  RecordHandle h = open_record_handle();
  // Six words and payloads of one to four of them: most scores are shared by many records.
  const std::vector<std::string> words = {"w0", "w1", "w2", "w3", "w4", "w5"};
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<int> any_word(0, 5);
  std::uniform_int_distribution<int> length(1, 4);
  Corpus corpus;  // what the statistics count: expired records keep their postings
  std::set<std::string> gone;
  std::map<std::string, int64_t> shard;
  std::set<std::string> rare;
  const auto key_of = [](int i) {
    char key[8];
    std::snprintf(key, sizeof key, "d%03d", i);
    return std::string(key);
  };
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < 240; ++i) {
    std::string payload;
    for (int n = length(rng); n > 0; --n) payload += words[size_t(any_word(rng))] + " ";
    const std::string key = key_of(i);
    MemoryInput in = input_of("n", key, payload);
    in.metadata = {{"shard", Value::integer(i % 7)}, {"rare", Value::boolean(i % 37 == 0)}};
    if (i % 3 == 0) {
      in.ttl_ms = 1000;
      gone.insert(key);
    }
    inputs.push_back(std::move(in));
    corpus.set(key, payload);
    shard[key] = i % 7;
    if (i % 37 == 0) rare.insert(key);
  }
  ASSERT_TRUE(h->put_batch(std::move(inputs)).has_value());
  for (int i = 1; i < 240; i += 5) {
    const std::string key = key_of(i);
    ASSERT_TRUE(h->delete_("n", key).value());
    corpus.erase(key);
    gone.insert(key);
  }
  g_record_clock_ms += 5000;

  struct Filter {
    std::string name;
    Metadata metadata;
    std::function<bool(const std::string&)> passes;
  };
  const Filter filters[] = {
      {"none", {}, [](const std::string&) { return true; }},
      {"shard 3", {{"shard", Value::integer(3)}}, [&](const std::string& k) { return shard.at(k) == 3; }},
      {"rare", {{"rare", Value::boolean(true)}}, [&](const std::string& k) { return rare.contains(k); }},
  };
  for (std::string_view q : {"w0", "w1 w2", "w5 w3", "w0 w1 w2 w3 w4 w5"}) {
    for (const Filter& f : filters) {
      std::vector<std::pair<std::string, float>> want;
      for (const auto& hit : reference(corpus, q))
        if (!gone.contains(hit.first) && f.passes(hit.first)) want.push_back(hit);
      ASSERT_FALSE(want.empty()) << q << " / " << f.name;
      for (uint64_t k : {1, 2, 3, 7, 10, 33, 100}) {
        SCOPED_TRACE(std::string(q) + " / " + f.name + " / k " + std::to_string(k));
        const auto got = scored_keys(search(*h, q, k, f.metadata));
        ASSERT_EQ(got.size(), std::min<size_t>(k, want.size()));
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].first, want[i].first) << i;
          EXPECT_EQ(float_bits(got[i].second), float_bits(want[i].second)) << got[i].first;
        }
      }
    }
  }
}

TEST(LexicalSearchTest, SeededCorpusMatchesTheFormulaBitForBit) {
  Config config;
  config.batch_size = 500;  // chunks the engine indexes as it inserts them
  RecordHandle h = open_record_handle(config);
  std::mt19937_64 rng(57);
  // Zipf-like draws over 400 words: a few very common, most rare.
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) words.push_back("w" + std::to_string(i));
  std::vector<double> weights;
  for (int i = 0; i < 400; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(1, 24);
  Corpus corpus;
  std::vector<MemoryInput> inputs;
  for (int d = 0; d < 10000; ++d) {
    std::string payload;
    for (int n = length(rng); n > 0; --n) payload += words[word(rng)] + " ";
    const std::string key = "d" + std::to_string(d);
    corpus.set(key, payload);
    inputs.push_back(input_of("n", key, payload));
  }
  ASSERT_TRUE(h->put_batch(std::move(inputs)).has_value());
  // Most queries draw their words evenly from the vocabulary; every tenth by frequency, so that
  // words held by most records are scored as well.
  std::uniform_int_distribution<int> any_word(0, 399);
  for (int q = 0; q < 50; ++q) {
    std::string query;
    for (int n = 1 + q % 5; n > 0; --n) query += words[q % 10 == 0 ? word(rng) : any_word(rng)] + " ";
    expect_reference(*h, corpus, query);
  }
}

// What fusion asks the leg about a record it did not list as read must be what the leg itself
// would have said: every listed hit rescored from its record's payload gives the bits its
// postings gave, and a record the leg cannot list (no term, a phrase it lacks) has no score.
TEST(LexicalSearchTest, TheRescorerGivesARecordTheScoreItsPostingsGive) {
  RecordHandle h = open_record_handle();
  std::mt19937_64 rng(91);
  const std::vector<std::string> words = {"red", "fox", "Jumps", "over", "the", "lazy", "dog", "sun", "RED"};
  std::uniform_int_distribution<size_t> word(0, words.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int d = 0; d < 300; ++d) {
    std::string payload;
    for (int n = length(rng); n > 0; --n) payload += words[word(rng)] + (d % 3 == 0 ? ", " : " ");
    put_record(*h, "n", "d" + std::to_string(d), payload);
  }
  // Letters that lower-case into ASCII only through Unicode (KELVIN SIGN is "k").
  put_record(*h, "n", "kelvin", "\xE2\x84\xAAnown fox");
  put_record(*h, "n", "none", "nothing here");
  for (const char* query : {"fox", "red dog", "\"lazy dog\" sun", "knOWn", "jumps over the"}) {
    SCOPED_TRACE(query);
    const RankedLeg leg = h->lexical_leg("n", query, {}, 1000).value();
    ASSERT_TRUE(leg.rescorer);
    EXPECT_EQ(leg.limit, 1000u);
    EXPECT_EQ(scored_keys(leg.hits), scored_keys(search(*h, query, 1000)));
    ASSERT_FALSE(leg.hits.empty());
    std::set<std::string> listed;
    for (const MemorySearchHit& hit : leg.hits) {
      const std::optional<float> again = leg.rescorer->score(hit.record);
      ASSERT_TRUE(again.has_value()) << hit.record.key;
      EXPECT_EQ(float_bits(*again), float_bits(hit.score)) << hit.record.key;
      EXPECT_TRUE(leg.rescorer->may_have_missed(hit.record));
      listed.insert(hit.record.key);
    }
    // Every record left out holds no term, or not every phrase.
    const std::vector<MemoryRecord> records = h->records_for_namespace("n", {}).value();
    for (const MemoryRecord& r : records) {
      if (listed.contains(r.key)) continue;
      EXPECT_FALSE(leg.rescorer->score(r).has_value()) << r.key << ": " << r.payload;
    }
  }
}

}  // namespace
}  // namespace quelm::testing::lexical_search_test
