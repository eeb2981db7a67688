// Explanations of hits: rank maps, BM25 shares from the statistics as stored, matched tokens
// and phrases, snippets; the explained search's routes, leg limits and fusion report; the
// explanations the pipeline attaches when a request asks for them.
#include "db/search_explain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "db/text_index_keys.h"
#include "db/text_stats.h"
#include "search_hits_util.h"
#include "search_test_util.h"
#include "testing/engine_internals.h"

namespace quelm::testing::search_explain_test {
namespace {

// Eight hits give seven entries, because the second n/b overwrites the rank of the first.
TEST(RankMapTest, PositionsFromOneLastOccurrenceWinning) {
  const std::vector<MemorySearchHit> list = {hit("n", "a"), hit("n", "b"), hit("m", "a"), hit("n", "c"),
                                             hit("n", "d"), hit("n", "e"), hit("n", "f"), hit("n", "b")};
  const RankMap ranks = rank_map(list);
  EXPECT_EQ(ranks.size(), 7u);
  EXPECT_EQ(ranks.at(FusionKey{"n", "a"}), 1u);
  EXPECT_EQ(ranks.at(FusionKey{"m", "a"}), 3u);  // the same key in another namespace is another record
  EXPECT_EQ(ranks.at(FusionKey{"n", "b"}), 8u);  // positions 2 and 7 (0-based 1 and 7)
  EXPECT_TRUE(rank_map({}).empty());
}

// Text statistics written straight to the backend, so that a case can hold any values, also
// ones no write would store. Each case uses its own namespace: the loaders cache what they read.
struct StoredStats {
  // An empty field leaves its key unwritten, which is a different case from storing zero.
  std::optional<TextNamespaceStats> ns;
  std::optional<uint32_t> doc_len;
  std::optional<uint64_t> df;
  std::optional<uint32_t> tf;  // the posting of "fox"
};

// Only the text-index entries of this hit are written, not the record. They need not agree with
// the payload (the cases use a document length of 8 for two words), so an expected share can only
// come from the statistics. The hit's node id goes into both the document statistics and the
// posting.
MemorySearchHit stored_hit(StorageEngine& engine, const std::string& ns, const StoredStats& s) {
  MemorySearchHit h = hit(ns, "k", 0.5f);
  h.record.payload = "fox fox";
  StorageBackend& b = EngineInternals::backend(engine);
  const NodeId id = h.record.node_id;
  auto put = [&](const std::string& key, const std::string& value) {
    EXPECT_TRUE(b.put(BackendPartition::TextIndex, key, value).has_value());
  };
  if (s.ns) put(namespace_stats_key(ns), namespace_stats_value(s.ns->doc_count, s.ns->total_doc_len));
  if (s.doc_len) put(doc_stats_key(ns, "k"), doc_stats_value(id, *s.doc_len));
  if (s.df) put(term_stats_key(ns, "fox"), term_stats_value(*s.df));
  if (s.tf) put(posting_key(ns, "fox", "k"), posting_value(id, *s.tf, {0, 1}));
  return h;
}

TEST(ExplainHitTest, Bm25SharesFromTheStatisticsAsStored) {
  RecordHandle h = open_record_handle();
  const std::shared_ptr<StorageEngine> engine = engine_of(*h);
  struct Case {
    const char* name;
    StoredStats stats;
    std::optional<float> contribution;  // none: no BM25 entry
  };
  // The share of a token is idf tf 2.2 / (tf + norm), which for tf 2 is idf 4.4 / (2 + norm). The
  // reference has average length 80 / 10 = 8 and idf 1.9924, hence 1.9924 x 4.4 / 3.2 = 2.7396.
  // With a total length of 0 the average is taken as 1, which gives 4.4 / 9.5. The cases that
  // expect no entry have no documents or lack one of the four stored values.
  const Case cases[] = {
      // norm ((8 / 8) 0.75 + 0.25) 1.2 = 1.2, idf ln(9.5 / 1.5 + 1), share idf 4.4 / 3.2.
      {"reference", {TextNamespaceStats{10, 80}, 8, 1, 2}, std::bit_cast<float>(0x402F5578u)},
      // avgdl 1: norm (8 0.75 + 0.25) 1.2 = 7.5.
      {"no tokens in the namespace", {TextNamespaceStats{10, 0}, 8, 1, 2}, 1.9924302f * 4.4f / 9.5f},
      // df above N: ln((-9.5) / 20.5 + 1) is negative, and kept.
      {"df above the document count", {TextNamespaceStats{10, 80}, 8, 20, 2},
       std::log(11.0f / 20.5f) * 4.4f / 3.2f},
      {"no documents", {TextNamespaceStats{0, 0}, 8, 1, 2}, std::nullopt},
      {"no namespace statistics", {std::nullopt, 8, 1, 2}, std::nullopt},
      {"no document statistics", {TextNamespaceStats{10, 80}, std::nullopt, 1, 2}, std::nullopt},
      {"no term statistics", {TextNamespaceStats{10, 80}, 8, std::nullopt, 2}, std::nullopt},
      {"no posting", {TextNamespaceStats{10, 80}, 8, 1, std::nullopt}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const MemorySearchHit hit = stored_hit(*engine, "s" + std::to_string(n++), c.stats);
    const SearchExplanationHit e = explain_hit(*engine, hit, "fox", {}, {}).value();
    // A token without usable statistics is dropped without an error, and it is not reported as
    // matched either, although the payload contains fox: the match depends on the index, not on
    // the payload text.
    if (!c.contribution) {
      EXPECT_TRUE(e.bm25_terms.empty()) << c.name;
      EXPECT_TRUE(e.matched_tokens.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(e.bm25_terms.size(), 1u) << c.name;
    const Bm25TermContribution& t = e.bm25_terms[0];
    EXPECT_EQ(t.token, "fox");
    EXPECT_EQ(t.tf, *c.stats.tf);
    EXPECT_EQ(t.df, *c.stats.df);
    EXPECT_EQ(t.doc_len, *c.stats.doc_len);
    EXPECT_NEAR(t.contribution, *c.contribution, 1e-6f) << c.name;
    EXPECT_EQ(e.matched_tokens, std::vector<std::string>{"fox"});
  }
  // The reference case to the bit.
  const SearchExplanationHit ref =
      explain_hit(*engine, stored_hit(*engine, "ref", cases[0].stats), "fox", {}, {}).value();
  // Comparing bits pins the rounding too, so reordering the float operations can fail this line
  // while the tolerance above still holds.
  EXPECT_EQ(float_bits(ref.bm25_terms.at(0).contribution), 0x402F5578u);
}

TEST(ExplainHitTest, UnreadablePostingFailsTheExplanation) {
  RecordHandle h = open_record_handle();
  const std::shared_ptr<StorageEngine> engine = engine_of(*h);
  // No posting is written here, since the broken one is put below; the other statistics are those
  // of the reference case, so only the posting can spoil the share.
  const MemorySearchHit hit = stored_hit(*engine, "bad", {TextNamespaceStats{10, 80}, 8, 1, std::nullopt});
  const std::string torn("\xFF", 1);
  ASSERT_TRUE(EngineInternals::backend(*engine)
                  .put(BackendPartition::TextIndex, posting_key("bad", "fox", "k"), torn)
                  .has_value());
  // An absent posting only drops the token, but one that cannot be parsed must surface as an error
  // and not pass for a missing match.
  const Result<SearchExplanationHit> e = explain_hit(*engine, hit, "fox", {}, {});
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is<err::Serialization>()) << e.error().message();
  // Without a text query nothing of the text index is read.
  EXPECT_TRUE(explain_hit(*engine, hit, std::nullopt, {}, {}).has_value());
}

TEST(ExplainHitTest, TokensPhrasesSnippetAndRanksOfStoredRecords) {
  RecordHandle h = open_record_handle();
  put_record(*h, "n", "ordered", "the red fox");
  put_record(*h, "n", "swapped", "the fox red");
  const std::shared_ptr<StorageEngine> engine = engine_of(*h);
  const std::vector<MemorySearchHit> lexical = {hit("n", "swapped"), hit("n", "ordered")};
  const std::vector<MemorySearchHit> dense = {hit("n", "x"), hit("n", "y"), hit("n", "z"), hit("n", "w"),
                                              hit("n", "ordered")};
  const RankMap text_ranks = rank_map(lexical);
  const RankMap vector_ranks = rank_map(dense);
  auto explain = [&](const std::string& key, std::optional<std::string_view> text) {
    MemorySearchHit hit;
    hit.record = h->get("n", key).value().value();
    hit.score = 0.25f;
    return explain_hit(*engine, hit, text, text_ranks, vector_ranks).value();
  };

  const SearchExplanationHit ordered = explain("ordered", "\"red fox\" cat");
  // The identity is namespace, a zero byte and key: 1 + 1 + 7 = 9 bytes. The length has to be
  // given, since a plain literal would end at the zero byte.
  EXPECT_EQ(ordered.identity, std::string("n\0ordered", 9));
  EXPECT_EQ(ordered.score, 0.25f);
  EXPECT_EQ(ordered.matched_tokens, (std::vector<std::string>{"fox", "red"}));  // no "cat": not in the record
  EXPECT_EQ(ordered.matched_phrases, std::vector<std::string>{"red fox"});
  EXPECT_EQ(ordered.snippet, "the red fox");  // never highlighted
  EXPECT_EQ(ordered.rrf_text_rank, 2u);
  EXPECT_EQ(ordered.rrf_vector_rank, 5u);

  const SearchExplanationHit swapped = explain("swapped", "\"red fox\" cat");
  EXPECT_EQ(swapped.matched_tokens, (std::vector<std::string>{"fox", "red"}));
  // Both words of the phrase are in the record, but a phrase needs them next to each other in the
  // query's order.
  EXPECT_TRUE(swapped.matched_phrases.empty());
  EXPECT_EQ(swapped.rrf_text_rank, 1u);
  EXPECT_FALSE(swapped.rrf_vector_rank.has_value());

  // No text query: identity, score and ranks only.
  SearchExplanationHit bare = explain("ordered", std::nullopt);
  // Comparing the whole struct shows that the snippet and the three lists stay empty; the ranks
  // come from the maps passed in and do not depend on a text.
  EXPECT_EQ(bare, (SearchExplanationHit{std::string("n\0ordered", 9), 0.25f, std::nullopt, {}, {}, {}, 2u, 5u}));
}

// ---- the explained search ----

MemorySearchRequest request_of(std::optional<std::string> text, std::vector<float> vector,
                               std::optional<std::map<uint32_t, float>> sparse, uint64_t top_k = 10) {
  MemorySearchRequest r;
  r.namespace_ = "n";
  r.text_query = std::move(text);
  r.query_vector = std::move(vector);
  r.query_sparse = std::move(sparse);
  r.top_k = top_k;
  return r;
}

// k1 [1, 0] "the cat sat", k2 [0, 1] "the dog sat", k3 "cat cat dog", s with a sparse vector.
void put_explain_records(const Embedded& db) {
  // Each leg sees its own subset: cat finds k3 and k1, a dense query k1 and k2, a sparse one s, so
  // the keys of a result tell which legs ran. For cat, k3 ranks first with the word twice.
  put_record(db, "n", "k1", "the cat sat", {}, std::vector<float>{1, 0});
  put_record(db, "n", "k2", "the dog sat", {}, std::vector<float>{0, 1});
  put_record(db, "n", "k3", "cat cat dog");
  put_record(db, "n", "s", "sparse only", {}, std::nullopt, std::map<uint32_t, float>{{4, 1.0f}});
}

std::vector<std::string> identities(const SearchExplanation& e) {
  std::vector<std::string> out;
  for (const SearchExplanationHit& h : e.hits) out.push_back(h.identity.substr(2));  // past "n" 00
  return out;
}

TEST(ExplainSearchTest, RoutesByTheQueriesPresent) {
  RecordHandle h = open_record_handle();
  put_explain_records(*h);
  const std::map<uint32_t, float> sparse{{4, 1.0f}};
  const std::vector<float> vec{1, 0};
  const auto vector_mode = SearchProfileConfig{SearchProfileMode::Vector, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    MemorySearchRequest request;
    std::string route;
    bool report;
    std::vector<std::string> keys;
  };
  // The fused orders follow reciprocal rank fusion with k 60. For text and vector, k1 gets 1/62 +
  // 1/61 = 0.0325, k3 1/61 = 0.0164 and k2 1/62 = 0.0161. With text and sparse, k3 and s tie at
  // 1/61 and k3 goes first. A report is expected only when text and dense vector are the two legs;
  // a sparse leg makes the route hybrid without one. Blank text and an empty sparse map count as
  // no query.
  std::vector<Case> cases = {
      {"nothing", request_of(std::nullopt, {}, std::nullopt), "empty", false, {}},
      {"blank text", request_of(" \t", {}, std::map<uint32_t, float>{}), "empty", false, {}},
      {"text", request_of("dog", {}, std::nullopt), "text-only", false, {"k2", "k3"}},
      {"vector", request_of(std::nullopt, vec, std::nullopt), "vector-only", false, {"k1", "k2"}},
      {"sparse", request_of(std::nullopt, {}, sparse), "sparse-only", false, {"s"}},
      {"text and vector", request_of("cat", vec, std::nullopt), "hybrid", true, {"k1", "k3", "k2"}},
      {"text and sparse", request_of("cat", {}, sparse), "hybrid", false, {"k3", "s", "k1"}},
      {"vector and sparse", request_of(std::nullopt, vec, sparse), "hybrid", false, {"k1", "s", "k2"}},
      {"all three", request_of("cat", vec, sparse), "hybrid", false, {"k1", "k3", "s", "k2"}},
      {"cut to top_k", request_of("cat", vec, std::nullopt, 2), "hybrid", true, {"k1", "k3"}},
  };
  // The text is present, but the profile keeps it out, so route and keys are those of the plain
  // vector case.
  cases.push_back({"vector mode", request_of("cat", vec, std::nullopt), "vector-only", false, {"k1", "k2"}});
  cases.back().request.search_profile = vector_mode;
  for (const Case& c : cases) {
    const SearchExplanation e = h->explain_memory_search(c.request).value();
    EXPECT_EQ(e.route, c.route) << c.name;
    EXPECT_EQ(e.fusion_report.has_value(), c.report) << c.name;
    EXPECT_EQ(identities(e), c.keys) << c.name;
  }

  // The fusion report counts the lists and the fused records before the cut.
  const SearchExplanation cut = h->explain_memory_search(request_of("cat", vec, std::nullopt, 2)).value();
  // The two lexical and two dense candidates share k1, so 2 + 2 - 1 = 3 records are fused, though
  // top_k 2 returns two hits; 60 is the fusion constant.
  EXPECT_EQ(cut.fusion_report, (FusionReport{2, 2, 3, 60}));
  EXPECT_EQ(cut.hits[0].rrf_text_rank, 2u);  // k1: lexical [k3, k1], dense [k1, k2]
  EXPECT_EQ(cut.hits[0].rrf_vector_rank, 1u);
  EXPECT_EQ(cut.hits[0].matched_tokens, std::vector<std::string>{"cat"});
  EXPECT_EQ(cut.hits[0].snippet, "the cat sat");

  // In vector mode the text is not explained either.
  MemorySearchRequest vector_only = request_of("cat", vec, std::nullopt);
  vector_only.search_profile = vector_mode;
  const SearchExplanation v = h->explain_memory_search(vector_only).value();
  EXPECT_TRUE(v.hits.at(0).bm25_terms.empty());
  EXPECT_FALSE(v.hits.at(0).snippet.has_value());
  // The dense rank is given although nothing was fused; with no text leg there is no lexical rank.
  EXPECT_EQ(v.hits.at(0).rrf_vector_rank, 1u);
  EXPECT_FALSE(v.hits.at(0).rrf_text_rank.has_value());
}

TEST(ExplainSearchTest, ClosedHandleZeroQueryAndChecks) {
  RecordHandle h = open_record_handle();
  put_explain_records(*h);
  // A zero cosine vector goes to the dense leg as it is: no refusal of its own.
  EXPECT_TRUE(h->explain_memory_search(request_of(std::nullopt, {0, 0}, std::nullopt)).has_value());
  MemorySearchRequest bad = request_of("cat", {}, std::nullopt);
  // A zero byte separates namespace and key in an identity, so a namespace holding one would make
  // the split ambiguous. The explicit length 3 keeps the byte in the string.
  bad.namespace_ = std::string("a\0b", 3);
  EXPECT_TRUE(h->explain_memory_search(bad).error().is<err::Validation>());

  h->close();
  // top_k 0 is answered before the closed handle is refused, so the empty explanation comes back
  // even with both queries present; with top_k 1 the same request fails. Checking the handle first
  // would break this.
  const SearchExplanation empty = h->explain_memory_search(request_of("cat", {1, 0}, std::nullopt, 0)).value();
  EXPECT_EQ(empty, (SearchExplanation{"empty", {}, std::nullopt}));
  EXPECT_TRUE(h->explain_memory_search(request_of("cat", {1, 0}, std::nullopt, 1)).error().is<err::NotInitialized>());
}

TEST(ExplainSearchTest, LegLimitsOfAHybridRoute) {
  RecordHandle h = open_record_handle();
  std::vector<MemoryInput> inputs;
  // 301 records, all matching cat and all with a vector, is one more than the largest leg of 300,
  // so the counts below show the limit and not the end of the data.
  for (int i = 0; i < 301; ++i) {
    MemoryInput in = input_of("n", "k" + std::to_string(i), "cat number " + std::to_string(i));
    in.vector = std::vector<float>{1.0f, float(i)};
    inputs.push_back(std::move(in));
  }
  ASSERT_TRUE(h->put_batch(std::move(inputs)).has_value());
  struct Case {
    uint64_t top_k;
    std::optional<uint64_t> candidate_k;
    uint64_t legs;
  };
  // Without candidate_k a top_k of 3 is raised to 32, 100 gives 256, and 300 gives 300, so the
  // bound of 256 does not cut a leg below top_k. An explicit candidate_k of 10 is used as it
  // stands, even below 32.
  const Case cases[] = {{3, std::nullopt, 32}, {100, std::nullopt, 256}, {300, std::nullopt, 300}, {5, 10, 10}};
  for (const Case& c : cases) {
    MemorySearchRequest r = request_of("cat", {1, 0}, std::nullopt, c.top_k);
    if (c.candidate_k) r.search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, std::nullopt, c.candidate_k};
    const SearchExplanation e = h->explain_memory_search(r).value();
    ASSERT_TRUE(e.fusion_report.has_value());
    EXPECT_EQ(e.fusion_report->text_candidates, c.legs) << c.top_k;
    EXPECT_EQ(e.fusion_report->vector_candidates, c.legs) << c.top_k;
    EXPECT_EQ(e.hits.size(), c.top_k);
  }
  // A single leg is asked for top_k alone.
  const SearchExplanation text = h->explain_memory_search(request_of("cat", {}, std::nullopt, 3)).value();
  EXPECT_EQ(text.hits.size(), 3u);
  EXPECT_EQ(text.hits[0].rrf_text_rank, 1u);
  EXPECT_EQ(text.hits[2].rrf_text_rank, 3u);
}

TEST(ExplainSearchTest, PipelineAttachesExplanationsWhenAsked) {
  RecordHandle h = open_record_handle();
  put_explain_records(*h);
  MemorySearchRequest r = request_of("cat", {1, 0}, std::nullopt);
  r.distance_metric = DistanceMetric::Cosine;
  const SearchPage plain = h->search_page(r).value();
  for (const MemorySearchHit& hit : plain.hits) EXPECT_FALSE(hit.explanation.has_value());
  r.explain = true;
  const SearchPage page = h->search_page(r).value();
  ASSERT_EQ(hit_keys(page.hits), (std::vector<std::string>{"k1", "k3", "k2"}));
  const SearchExplanationHit& k1 = page.hits[0].explanation.value();
  EXPECT_EQ(k1.identity, std::string("n\0k1", 4));
  EXPECT_EQ(k1.score, page.hits[0].score);
  EXPECT_EQ(k1.rrf_text_rank, 2u);
  EXPECT_EQ(k1.rrf_vector_rank, 1u);
  EXPECT_EQ(k1.matched_tokens, std::vector<std::string>{"cat"});
  // k2 comes from the dense leg alone: its text lacks cat, so there is no text rank and no BM25
  // entry, but it is explained all the same.
  const SearchExplanationHit& k2 = page.hits[2].explanation.value();
  EXPECT_FALSE(k2.rrf_text_rank.has_value());
  EXPECT_EQ(k2.rrf_vector_rank, 2u);
  EXPECT_TRUE(k2.bm25_terms.empty());
  // The explained search gives the same explanations for the same request.
  const SearchExplanation e = h->explain_memory_search(r).value();
  ASSERT_EQ(e.hits.size(), 3u);
  // Whole structs are compared, so a change made on only one of the two paths, in ranks, shares or
  // snippets, fails here.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(e.hits[i], page.hits[i].explanation.value()) << i;
}

}  // namespace
}  // namespace quelm::testing::search_explain_test
