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
// QUELM_FUSION_RACE_HITS sets how many hits of "x" each race checks (the long run: 50,000).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/rank_fusion.h"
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
};

MemorySearchRequest flip_request(const Flip& flip) {
  MemorySearchRequest r;
  r.namespace_ = "n";
  r.text_query = "xword";
  r.top_k = 5;
  flip.query(r);
  return r;
}

// Two readers search until they have checked `hits` hits of "x" between them. The searches
// take turns: plain, explaining their hits (whose ranks must agree with the score and the
// version), and, with a dense leg, explain_memory_search (which returns no record: its ranks
// must agree with its score).
RaceCounts race(const Embedded& db, const Flip& flip, uint64_t hits) {
  const float both = rrf_contribution(0, kDefaultRrfK) + rrf_contribution(0, kDefaultRrfK);
  const float one = rrf_contribution(0, kDefaultRrfK);
  const std::optional<uint64_t> first = 1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> checked{0}, torn{0}, on_b{0};
  auto tally = [&](bool whole, const std::string& what) {
    if (!whole && torn.fetch_add(1) < 5) ADD_FAILURE() << what;
    checked.fetch_add(1);
  };
  std::thread writer([&] {
    for (int round = 1; !stop.load(); ++round) EXPECT_TRUE(db.put(x_input(flip, round % 2 == 0)).has_value());
  });
  auto reader = [&](int seed) {
    for (int i = seed; checked.load() < hits; ++i) {
      MemorySearchRequest r = flip_request(flip);
      const bool dense = !r.query_vector.empty();
      if (dense && i % 3 == 2) {
        Result<SearchExplanation> explained = db.explain_memory_search(r);
        ASSERT_TRUE(explained.has_value()) << explained.error().message();
        for (const SearchExplanationHit& e : explained->hits) {
          if (e.identity != std::string("n\0x", 3)) continue;
          const bool whole = e.rrf_text_rank == first && e.score == (e.rrf_vector_rank == first ? both : one) &&
                             (!e.rrf_vector_rank || e.rrf_vector_rank == first);
          tally(whole, "explained x scored " + std::to_string(e.score));
        }
        continue;
      }
      r.explain = i % 3 == 1;
      Result<std::vector<MemorySearchHit>> found = db.search_with_method(r, std::nullopt);
      ASSERT_TRUE(found.has_value()) << found.error().message();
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
      }
    }
  };
  std::thread r1(reader, 0), r2(reader, 1);
  r1.join();
  r2.join();
  stop = true;
  writer.join();
  return RaceCounts{checked.load(), torn.load(), on_b.load()};
}

void expect_whole_hits(const Flip& flip) {
  RecordHandle h = flip_fixture(flip);
  const uint64_t hits = hits_to_check();
  const RaceCounts counts = race(*h, flip, hits);
  std::printf("hits of x checked: %llu, on B: %llu, torn: %llu\n", (unsigned long long)counts.checked,
              (unsigned long long)counts.on_b, (unsigned long long)counts.torn);
  EXPECT_GE(counts.checked, hits);
  EXPECT_GT(counts.on_b, 0u);
  EXPECT_EQ(counts.torn, 0u);
}

TEST(FusionRaceTest, TextAndDenseHitScoresDescribeTheVersionReturned) { expect_whole_hits(dense_flip()); }

TEST(FusionRaceTest, TextAndSparseHitScoresDescribeTheVersionReturned) { expect_whole_hits(sparse_flip()); }

}  // namespace
}  // namespace quelm::testing::fusion_race_test
