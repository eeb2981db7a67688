// Fused searches beside a writer that keeps flipping one record between two versions: each leg
// reads the record on its own, so two legs may see it at different versions. Whatever version
// a fused hit comes back with, its score must be the one that version earns: the sum of the
// positions it holds, or would hold, in every leg's list.
//
// "x" holds the only "xword" of the namespace, so the text leg always lists it first, at either
// version. Its other side flips between a version the second leg lists first (A) and one it
// does not list at all (B); 2,000 other records fill the second leg's list with scores between
// 0.05 and 0.95. With RRF k = 60 a hit of "x" must score 2/61 on A and 1/61 on B.
//
// A second writer deletes "x" between its versions (A, delete, B, delete): a key written again
// keeps its node id and starts again at version 1, and a leg may read it gone while another
// reads it stored. Each search then follows a get of "x": when no write began between the get
// and the search's end, the search was ordered after the get, so a get that returned A must
// find "x" scoring 2/61 and one that returned nothing must not find it.
//
// QUELM_FUSION_RACE_HITS sets how many hits of "x" each race checks (the long run: 50,000).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/rank_fusion.h"
#include "db/search_page.h"
#include "search_test_util.h"

namespace quelm::testing::fusion_race_test {
namespace {

constexpr size_t kDim = 16;
// Enough hits that a tear shows on the unmended code in every run (it tears about one hit in
// 30 in an optimised build and one in 8 under the address sanitizer), few enough for seconds.
constexpr uint64_t kDefaultHits = 400;

uint64_t hits_to_check() {
  const char* env = std::getenv("QUELM_FUSION_RACE_HITS");
  return env ? std::strtoull(env, nullptr, 10) : kDefaultHits;
}

std::vector<float> axis(size_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// A vector whose cosine against the first axis is `c`, the rest spread over the other axes
// except the second (B's), so that no other record scores against B.
std::vector<float> at_cosine(float c, std::mt19937& rng) {
  std::uniform_real_distribution<float> spread(0.1f, 1.0f);
  std::vector<float> v(kDim, 0.0f);
  double rest = 0.0;
  for (size_t i = 2; i < kDim; ++i) {
    v[i] = spread(rng);
    rest += double(v[i]) * double(v[i]);
  }
  const double scale = std::sqrt((1.0 - double(c) * c) / rest);
  for (size_t i = 2; i < kDim; ++i) v[i] = float(v[i] * scale);
  v[0] = c;
  return v;
}

// The two sides of "x" and of its neighbours, for one kind of second leg.
struct Flip {
  int others = 0;  // neighbours: enough to fill the second leg's list many times over
  std::function<void(MemoryInput&, float cosine, std::mt19937&)> other;  // a neighbour's side
  std::function<void(MemoryInput&, bool a)> x;                            // "x" on A or B
  std::function<void(MemorySearchRequest&)> query;                        // the second leg's query
  std::function<bool(const MemoryRecord&)> on_a;                          // which version a hit holds
  // Whether the second leg's index changes with the node (the vector index), or after it, as
  // the text index does (the sparse postings): a put under way whose node a get has read may
  // then still be missing from both legs of a text + sparse search.
  bool indexed_with_node = false;
};

Flip dense_flip() {
  Flip f;
  f.others = 2000;
  f.other = [](MemoryInput& in, float c, std::mt19937& rng) { in.vector = at_cosine(c, rng); };
  f.x = [](MemoryInput& in, bool a) { in.vector = axis(a ? 0 : 1); };
  f.query = [](MemorySearchRequest& r) {
    r.query_vector = axis(0);
    r.distance_metric = DistanceMetric::Cosine;
  };
  f.on_a = [](const MemoryRecord& r) { return r.vector && (*r.vector)[0] == 1.0f; };
  f.indexed_with_node = true;
  return f;
}

Flip sparse_flip() {
  // The sparse leg reads every record its postings name: fewer neighbours keep it quick.
  Flip f;
  f.others = 100;
  f.other = [](MemoryInput& in, float c, std::mt19937&) { in.sparse_vector = std::map<uint32_t, float>{{0, c}}; };
  f.x = [](MemoryInput& in, bool a) { in.sparse_vector = std::map<uint32_t, float>{{a ? 0u : 1u, 1.0f}}; };
  f.query = [](MemorySearchRequest& r) { r.query_sparse = std::map<uint32_t, float>{{0, 1.0f}}; };
  f.on_a = [](const MemoryRecord& r) { return r.sparse_vector && r.sparse_vector->contains(0); };
  return f;
}

MemoryInput x_input(const Flip& flip, bool a) {
  MemoryInput in = input_of("n", "x", "xword");
  flip.x(in, a);
  return in;
}

RecordHandle flip_fixture(const Flip& flip) {
  RecordHandle h = open_record_handle();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> cosine(0.05f, 0.95f);
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < flip.others; ++i) {
    MemoryInput in = input_of("n", "o" + std::to_string(i), "p");
    flip.other(in, cosine(rng), rng);
    inputs.push_back(std::move(in));
  }
  EXPECT_TRUE(h->put_batch(std::move(inputs)).has_value());
  EXPECT_TRUE(h->put(x_input(flip, true)).has_value());
  return h;
}

struct RaceCounts {
  uint64_t checked = 0;  // hits of "x" seen while the writer ran
  uint64_t torn = 0;     // hits of "x" whose score is not the one their version earns
  uint64_t on_b = 0;     // hits of "x" on B
  uint64_t quiet = 0;    // searches no write began beside, after a get of "x" on A or of nothing
  uint64_t short_ = 0;   // of those, searches that missed "x" on A, scored it short, or found it gone
};

// How the writer changes "x": flipping it between A and B, or deleting it between them.
enum class Writer { Flip, DeleteBetween };

MemorySearchRequest flip_request(const Flip& flip) {
  MemorySearchRequest r;
  r.namespace_ = "n";
  r.text_query = "xword";
  r.top_k = 5;
  flip.query(r);
  return r;
}

// Two readers search until they have checked `hits` hits of "x" between them, each search after
// a get of "x". The searches take turns: plain, explaining their hits (whose ranks must agree
// with the score and the version), and, with a dense leg, explain_memory_search (which returns
// no record: its ranks must agree with its score). The writer that deletes rests now and then,
// so that some searches run with no write beginning beside them (a put's node is readable
// before the put returns: such a search may still run beside the rest of that put).
RaceCounts race(const Embedded& db, const Flip& flip, Writer kind, uint64_t hits) {
  const float both = rrf_contribution(0, kDefaultRrfK) + rrf_contribution(0, kDefaultRrfK);
  const float one = rrf_contribution(0, kDefaultRrfK);
  const std::optional<uint64_t> first = 1;
  std::atomic<bool> stop{false};
  // The write under way (set before its count moves on, cleared once it returns), so that a
  // reader that noted the count knows which write may still be landing beside it.
  enum Writing : int { kNone, kPutA, kPutB, kDelete };
  std::atomic<int> writing{kNone};
  std::atomic<uint64_t> writes_begun{0};
  std::atomic<uint64_t> checked{0}, torn{0}, on_b{0}, quiet{0}, short_{0};
  auto tally = [&](bool whole, const std::string& what) {
    if (!whole && torn.fetch_add(1) < 5) ADD_FAILURE() << what;
    checked.fetch_add(1);
  };
  std::thread writer([&] {
    std::mt19937 rng(7);
    for (int round = 1; !stop.load(); ++round) {
      // Flip: B, A, B, ... Delete between: A, delete, B, delete, ...
      const bool flips = kind == Writer::Flip;
      const Writing next = flips ? (round % 2 == 0 ? kPutA : kPutB)
                                 : (round % 2 == 0 ? kDelete : round % 4 == 1 ? kPutA : kPutB);
      writing.store(next);
      writes_begun.fetch_add(1);
      if (next == kDelete) {
        EXPECT_TRUE(db.delete_("n", "x").value());
      } else {
        EXPECT_TRUE(db.put(x_input(flip, next == kPutA)).has_value());
      }
      writing.store(kNone);
      if (!flips && rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
  });
  auto reader = [&](int seed) {
    for (int i = seed; checked.load() < hits; ++i) {
      MemorySearchRequest r = flip_request(flip);
      const bool dense = !r.query_vector.empty();
      const uint64_t begun = writes_begun.load();
      const int landing = writing.load();
      Result<std::optional<MemoryRecord>> got = db.get("n", "x");
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Once the search has ended with no write begun since the get, "x" stays as the get read
      // it, unless the write under way before the get changes it still: on A (with no write
      // under way, or the put of A, which the get then read, when the second leg indexes it
      // with the node) it is found scoring 2/61; gone (with none under way but a delete) it is
      // not found. On B nothing is checked here.
      const auto check_quiet = [&](bool found, float score) {
        if (writes_begun.load() != begun) return;
        const bool settled_a = landing == kNone || (landing == kPutA && flip.indexed_with_node);
        if (*got ? !flip.on_a(**got) || !settled_a : landing != kNone && landing != kDelete) return;
        quiet.fetch_add(1);
        const bool right = *got ? found && score == both : !found;
        if (!right && short_.fetch_add(1) < 5) {
          ADD_FAILURE() << "after a get of x " << (*got ? "on A" : "gone") << ", the search "
                        << (found ? "found x scoring " + std::to_string(score) : std::string("did not find x"));
        }
      };
      if (dense && i % 3 == 2) {
        Result<SearchExplanation> explained = db.explain_memory_search(r);
        ASSERT_TRUE(explained.has_value()) << explained.error().message();
        std::optional<float> x_score;
        for (const SearchExplanationHit& e : explained->hits) {
          if (e.identity != std::string("n\0x", 3)) continue;
          const bool whole = e.rrf_text_rank == first && e.score == (e.rrf_vector_rank == first ? both : one) &&
                             (!e.rrf_vector_rank || e.rrf_vector_rank == first);
          tally(whole, "explained x scored " + std::to_string(e.score));
          x_score = e.score;
        }
        check_quiet(x_score.has_value(), x_score.value_or(0.0f));
        continue;
      }
      r.explain = i % 3 == 1;
      Result<std::vector<MemorySearchHit>> found = db.search_with_method(r, std::nullopt);
      ASSERT_TRUE(found.has_value()) << found.error().message();
      std::optional<float> x_score;
      for (const MemorySearchHit& hit : *found) {
        if (hit.record.key != "x") continue;
        const bool a = flip.on_a(hit.record);
        bool whole = hit.score == (a ? both : one);
        if (hit.explanation) {
          // The sparse leg gives no rank; the dense leg ranks A first and B nowhere.
          const std::optional<uint64_t>& vector_rank = hit.explanation->rrf_vector_rank;
          whole = whole && hit.explanation->rrf_text_rank == first && (a && dense ? vector_rank == first : !vector_rank);
        }
        if (!a) on_b.fetch_add(1);
        tally(whole, std::string("x on ") + (a ? "A" : "B") + " version " + std::to_string(hit.record.version) +
                         " scored " + std::to_string(hit.score) + (hit.explanation ? " (explained)" : ""));
        x_score = hit.score;
      }
      check_quiet(x_score.has_value(), x_score.value_or(0.0f));
    }
  };
  std::thread r1(reader, 0), r2(reader, 1);
  r1.join();
  r2.join();
  stop = true;
  writer.join();
  return RaceCounts{checked.load(), torn.load(), on_b.load(), quiet.load(), short_.load()};
}

void expect_whole_hits(const Flip& flip, Writer kind) {
  RecordHandle h = flip_fixture(flip);
  const uint64_t hits = hits_to_check();
  const RaceCounts counts = race(*h, flip, kind, hits);
  std::printf("hits of x checked: %llu, on B: %llu, torn: %llu; quiet searches: %llu, short: %llu\n",
              (unsigned long long)counts.checked, (unsigned long long)counts.on_b, (unsigned long long)counts.torn,
              (unsigned long long)counts.quiet, (unsigned long long)counts.short_);
  EXPECT_GE(counts.checked, hits);
  EXPECT_GT(counts.on_b, 0u);
  EXPECT_EQ(counts.torn, 0u);
  EXPECT_EQ(counts.short_, 0u);
}

TEST(FusionRaceTest, TextAndDenseHitScoresDescribeTheVersionReturned) {
  expect_whole_hits(dense_flip(), Writer::Flip);
}

TEST(FusionRaceTest, TextAndSparseHitScoresDescribeTheVersionReturned) {
  expect_whole_hits(sparse_flip(), Writer::Flip);
}

TEST(FusionRaceTest, TextAndDenseHitScoresHoldBesideDeletesAndRepeatedPuts) {
  expect_whole_hits(dense_flip(), Writer::DeleteBetween);
}

TEST(FusionRaceTest, TextAndSparseHitScoresHoldBesideDeletesAndRepeatedPuts) {
  expect_whole_hits(sparse_flip(), Writer::DeleteBetween);
}

// The interleavings the race meets, pinned by running the legs one by one as the fused search
// does (the marks first, then the text leg, then the second) with the writes between them.
// Either way the text leg and the second read "x" at A once each, so the fused hit carries A,
// scores 2/61 and is ranked first by both legs.
//  - deleted under the text leg and written again before the second: the text leg scored
//    "xword" with no document holding it, yet the put's record holds it (a put's node is read
//    before its postings are written, too);
//  - read by the text leg and deleted before the second: the second leg cannot find it, and
//    fusion must learn from the delete that the leg may have missed it.
// With "x" alone in its namespace, the text leg reads no document at all in the first case.
TEST(FusionRaceTest, AKeyDeletedOrWrittenAgainBetweenTheLegsIsFusedAsBothRead) {
  struct Case {
    const char* name;
    bool delete_first;  // delete before the text leg, put before the second; else delete between
    bool alone;         // "x" without neighbours
  };
  const Case cases[] = {
      {"deleted under the text leg, written again", true, false},
      {"deleted under the text leg, written again, alone", true, true},
      {"read by the text leg, then deleted", false, false},
      {"read by the text leg, then deleted, alone", false, true},
  };
  const float both = rrf_contribution(0, kDefaultRrfK) + rrf_contribution(0, kDefaultRrfK);
  for (const bool dense : {true, false}) {
    const Flip flip = dense ? dense_flip() : sparse_flip();
    RecordHandle h = flip_fixture(flip);
    const std::shared_ptr<StorageEngine> engine = h->engine_handle().value();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dense ? " (dense)" : " (sparse)"));
      MemorySearchRequest r = flip_request(flip);
      if (c.alone) {
        r.namespace_ = "alone";
        MemoryInput in = x_input(flip, true);
        in.namespace_ = "alone";
        ASSERT_TRUE(h->put(std::move(in)).has_value());
      }
      const uint64_t limit = search_leg_limit(r.top_k, std::nullopt);
      auto write_x = [&] {
        MemoryInput in = x_input(flip, true);
        in.namespace_ = r.namespace_;
        ASSERT_TRUE(h->put(std::move(in)).has_value());
      };
      auto delete_x = [&] { ASSERT_TRUE(h->delete_(r.namespace_, "x").value()); };
      const NodeStripes::Snapshot marks = engine->node_write_marks();
      if (c.delete_first) delete_x();
      RankedLeg text = h->lexical_leg(r.namespace_, *r.text_query, {}, limit).value();
      if (c.delete_first) {
        write_x();
      } else {
        delete_x();
      }
      std::vector<MemorySearchHit> hits;
      std::vector<SettledPlacement> settled;
      if (dense) {
        RankedLeg second =
            h->vector_leg(r.namespace_, r.query_vector, {}, limit, DistanceMetric::Cosine, std::nullopt, marks)
                .value();
        RrfFusion fused = fuse_rrf_legs(std::move(text), std::move(second), nullptr, kDefaultRrfK);
        hits = std::move(fused.hits);
        settled = std::move(fused.settled);
      } else {
        std::vector<RankedLeg> legs;
        legs.push_back(std::move(text));
        legs.push_back(h->sparse_leg(r.namespace_, *r.query_sparse, {}, limit).value());
        RrfManyFusion fused = fuse_rrf_many_legs(std::move(legs), nullptr, kDefaultRrfK);
        hits = std::move(fused.hits);
        settled = std::move(fused.settled);
      }
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].record.key, "x");
      EXPECT_TRUE(flip.on_a(hits[0].record));
      EXPECT_EQ(hits[0].score, both);
      ASSERT_EQ(settled.size(), 1u);
      EXPECT_EQ(settled[0].positions, (std::vector<std::optional<uint64_t>>{0, 0}));
      // Back as it was for the next case.
      if (!c.delete_first) write_x();
    }
  }
}

}  // namespace
}  // namespace quelm::testing::fusion_race_test
