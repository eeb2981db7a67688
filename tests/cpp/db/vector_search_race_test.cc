// The dense leg beside a writer that keeps replacing one record's vector: the index scores its
// candidates from its own copies, and the records are read afterwards, so a hit may come back
// with a vector other than the one the index scored. Every hit must carry the score of the
// vector it is returned with, whichever index route served it. And the restricted route beside
// writers that rewrite records a filter admits in every version: each answer holds them all.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search_test_util.h"

namespace quelm::testing::vector_search_race_test {
namespace {

constexpr size_t kDim = 16;
constexpr int kOthers = 2000;
constexpr uint64_t kRacingHits = 25'000;  // per route: 50,000 in all

std::vector<float> axis(size_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// The cosine of `v` against the first axis, computed plainly.
float cosine_to_a(const std::vector<float>& v) {
  double norm = 0.0;
  for (float x : v) norm += double(x) * double(x);
  return float(double(v[0]) / std::sqrt(norm));
}

// A handle with "x" on A (the first axis) and 2,000 records that all score below 0 against A.
RecordHandle flip_fixture(Config config) {
  RecordHandle h = open_record_handle(std::move(config));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> spread(0.1f, 1.0f);
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < kOthers; ++i) {
    MemoryInput in = input_of("n", "o" + std::to_string(i), "p");
    std::vector<float> v(kDim);
    for (float& x : v) x = spread(rng);
    v[0] = -v[0];
    in.vector = std::move(v);
    inputs.push_back(std::move(in));
  }
  EXPECT_TRUE(h->put_batch(std::move(inputs)).has_value());
  put_record(*h, "n", "x", "p", {}, axis(0));
  return h;
}

struct FlipCounts {
  uint64_t hits = 0;    // hits seen while the writer ran
  uint64_t torn = 0;    // hits whose score is not that of the vector they came with
  uint64_t seen_b = 0;  // hits of "x" on B
};

// One writer flips "x" between A and B (orthogonal) while two readers search for A (top 5)
// until they have seen kRacingHits hits between them.
FlipCounts race_flips(const Embedded& db) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0}, torn{0}, seen_b{0};
  std::thread writer([&] {
    for (int round = 1; !stop.load(); ++round) {
      MemoryInput in = input_of("n", "x", "p");
      in.vector = axis(round % 2 == 0 ? 0 : 1);
      EXPECT_TRUE(db.put(std::move(in)).has_value());
    }
  });
  auto reader = [&] {
    const std::vector<float> a = axis(0);
    while (seen.load() < kRacingHits) {
      Result<std::vector<MemorySearchHit>> hits =
          db.vector_memory_search("n", a, {}, 5, DistanceMetric::Cosine, std::nullopt);
      ASSERT_TRUE(hits.has_value()) << hits.error().message();
      for (const MemorySearchHit& hit : *hits) {
        ASSERT_TRUE(hit.record.vector.has_value()) << hit.record.key;
        const float want = cosine_to_a(*hit.record.vector);
        if (std::fabs(hit.score - want) > 1e-5f) {
          if (torn.fetch_add(1) < 5) ADD_FAILURE() << hit.record.key << " scored " << hit.score << ", its vector " << want;
        }
        seen.fetch_add(1);
        if (hit.record.key == "x" && (*hit.record.vector)[1] == 1.0f) seen_b.fetch_add(1);
      }
    }
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  stop = true;
  writer.join();
  return FlipCounts{seen.load(), torn.load(), seen_b.load()};
}

// The default index: its 2,001 nodes are under the flat threshold, so the flat scan serves;
// then the graph walk, with a flat threshold of 0.
TEST(VectorSearchRaceTest, HitsCarryTheScoreOfTheVectorTheyComeWith) {
  for (const bool graph : {false, true}) {
    SCOPED_TRACE(graph ? "graph route" : "flat route");
    Config config;
    config.batch_size = 500;
    if (graph) config.flat_threshold = 0;
    RecordHandle h = flip_fixture(config);
    const FlipCounts counts = race_flips(*h);
    EXPECT_GE(counts.hits, kRacingHits);
    EXPECT_GT(counts.seen_b, 0u);
    EXPECT_EQ(counts.torn, 0u);
  }
}

// The filtered route beside writers that rewrite records without changing what the filter
// asks: "x0".."x3" hold A and {"sel": 1} in every version (only the payload moves), 40 of the
// other records hold "sel" 1 too, all scoring below 0 against A. Each rewrite keeps the fields'
// lists (which the restricted search takes its admitted records from) in step; a record that
// passes the filter in every version must be in every answer. The x records carry many fields
// that never change either: a rewrite that took a record's old values out of the lists and put
// the new ones in as two steps would leave it out of the list of "sel" for all of them.
constexpr int kSelected = 40;
constexpr int kRewritten = 4;
constexpr int kSteadyFields = 12;  // before and after "sel" in name order

Metadata rewritten_fields() {
  Metadata m{{"sel", Value::integer(1)}, {"grp", Value::string("g")}};
  for (int f = 0; f < kSteadyFields; ++f) {
    m["a" + std::to_string(f)] = Value::integer(f);
    m["t" + std::to_string(f)] = Value::string("v" + std::to_string(f));
  }
  return m;
}

RecordHandle selected_fixture() {
  Config config;
  config.batch_size = 500;
  RecordHandle h = open_record_handle(std::move(config));
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> spread(0.1f, 1.0f);
  std::vector<MemoryInput> inputs;
  for (int i = 0; i < kOthers; ++i) {
    MemoryInput in = input_of("n", "o" + std::to_string(i), "p");
    std::vector<float> v(kDim);
    for (float& x : v) x = spread(rng);
    v[0] = -v[0];
    in.vector = std::move(v);
    in.metadata["sel"] = Value::integer(i % (kOthers / kSelected) == 0 ? 1 : 0);
    inputs.push_back(std::move(in));
  }
  for (int x = 0; x < kRewritten; ++x) {
    MemoryInput in = input_of("n", "x" + std::to_string(x), "p0");
    in.vector = axis(0);
    in.metadata = rewritten_fields();
    inputs.push_back(std::move(in));
  }
  EXPECT_TRUE(h->put_batch(std::move(inputs)).has_value());
  return h;
}

struct FilteredCounts {
  uint64_t answers = 0;
  uint64_t short_answers = 0;  // answers missing an x record
};

// kRewritten writers rewrite their own x record while one reader asks for the 9 nearest to A
// with "sel" 1, `answers` times.
FilteredCounts race_rewrites(const Embedded& db, uint64_t answers) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int x = 0; x < kRewritten; ++x) {
    writers.emplace_back([&, x] {
      for (int round = 1; !stop.load(); ++round) {
        MemoryInput in = input_of("n", "x" + std::to_string(x), "p" + std::to_string(round));
        in.vector = axis(0);
        in.metadata = rewritten_fields();
        EXPECT_TRUE(db.put(std::move(in)).has_value());
      }
    });
  }
  FilteredCounts counts;
  const std::vector<float> a = axis(0);
  const Metadata filters{{"sel", Value::integer(1)}};
  for (; counts.answers < answers; ++counts.answers) {
    Result<std::vector<MemorySearchHit>> hits =
        db.vector_memory_search("n", a, filters, 9, DistanceMetric::Cosine, std::nullopt);
    if (!hits) {
      ADD_FAILURE() << hits.error().message();
      break;
    }
    int found = 0;
    for (const MemorySearchHit& hit : *hits) found += hit.record.key.starts_with("x");
    if (found != kRewritten && counts.short_answers++ < 5) {
      ADD_FAILURE() << "answer " << counts.answers << " holds " << found << " of the " << kRewritten << " x records";
    }
  }
  stop = true;
  for (std::thread& w : writers) w.join();
  return counts;
}

// Bounded to 2,000 answers (a few seconds under the sanitizers); the long run, 50,000 or more:
//   QUELM_FILTER_RACE_ANSWERS=60000 build/rel/tests/cpp/db/db_tests --gtest_filter='VectorSearchRaceTest.ARecord*'
TEST(VectorSearchRaceTest, ARecordPassingTheFilterInEveryVersionIsInEveryAnswer) {
  const char* env = std::getenv("QUELM_FILTER_RACE_ANSWERS");
  const uint64_t answers = env ? std::strtoull(env, nullptr, 10) : 2'000;
  RecordHandle h = selected_fixture();
  const FilteredCounts counts = race_rewrites(*h, answers);
  EXPECT_EQ(counts.answers, answers);
  EXPECT_EQ(counts.short_answers, 0u);
  std::printf("%llu filtered answers, %llu short\n", (unsigned long long)counts.answers,
              (unsigned long long)counts.short_answers);
}

}  // namespace
}  // namespace quelm::testing::vector_search_race_test
