// Searches on eight threads beside puts and deletes of the same records: every hit is a record
// of the namespace whose filters match and, for the text leg, whose payload holds the query word
// as it was read, and the query counters add up to the searches made.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "db/tokenizer.h"
#include "model/metrics.h"
#include "search_test_util.h"

namespace quelm::testing::search_race_test {
namespace {

constexpr int kSearchers = 8;
constexpr int kSearchesEach = 40;
constexpr int kKeys = 40;

// Key and round alone decide the record, through their sum. Key 4 is alpha and red in round 0 (sum
// 4), but beta and blue in round 5 (sum 9). A sum that leaves 2 or 4 on division by 6 matches both
// the query word and the filter, so puts keep moving records in and out of the result.
MemoryInput version_of(int key, int round) {
  const bool alpha = (key + round) % 2 == 0;
  MemoryInput in = input_of("n", "k" + std::to_string(key), alpha ? "alpha words here" : "beta other words");
  in.metadata["colour"] = Value::string((key + round) % 3 == 0 ? "blue" : "red");
  in.vector = std::vector<float>{float(key), float(round % 5), 1.0f};
  return in;
}

TEST(SearchRaceTest, SearchesBesideWritesSeeOnlyMatchingRecords) {
  RecordHandle h = open_record_handle();
  // Round 0 fills the namespace before the threads start, so early searches have something to
  // find.
  for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(h->put(version_of(k, 0)).has_value());
  // Matches the word and the colour but lives in another namespace, so it would turn up as a hit
  // if the namespace were not respected.
  put_record(*h, "other", "k0", "alpha words here", {{"colour", Value::string("red")}}, std::vector<float>{0, 0, 1});

  // The counters are shared by the whole process and may not start at zero, so the test compares
  // differences from these readings.
  const uint64_t lexical = metrics::TEXT_LEXICAL_QUERIES_TOTAL.load();
  const uint64_t text_only = metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load();
  const uint64_t hybrid = metrics::PLANNER_HYBRID_QUERIES_TOTAL.load();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> hits_seen{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // A fixed seed for each writer makes its choices repeatable; how the threads interleave
      // still varies.
      std::mt19937 rng(w);
      for (int round = 1; !stop.load(); ++round) {
        const int key = int(rng() % kKeys);
        if (rng() % 4 == 0) {
          // Deletes are about one write in four and often meet a key that is already gone, which
          // must not come back as an error.
          if (!h->delete_("n", "k" + std::to_string(key))) failures.fetch_add(1);
        } else if (!h->put(version_of(key, round))) {
          failures.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> searchers;
  for (int s = 0; s < kSearchers; ++s) {
    searchers.emplace_back([&, s] {
      for (int i = 0; i < kSearchesEach; ++i) {
        MemorySearchRequest r;
        r.namespace_ = "n";
        r.text_query = "alpha";
        r.filters = {{"colour", Value::string("red")}};
        r.include_quarantined = true;  // one pass per search, so the counters can be added up
        r.top_k = 20;
        // Alternates text-only and fused searches. Over 40 values of i each searcher makes 20 of
        // either kind, and neighbouring searchers start with opposite kinds.
        const bool fused = (s + i) % 2 == 1;
        if (fused) {
          r.query_vector = {float(i % kKeys), 1.0f, 1.0f};
          r.distance_metric = DistanceMetric::Euclidean;
        }
        Result<SearchPage> page = h->search_page(r);
        if (!page) {
          ADD_FAILURE() << page.error().message();
          // A failed page has no hits to read, so the thread records the failure and goes on with
          // its remaining searches.
          continue;
        }
        for (const MemorySearchHit& hit : page->hits) {
          hits_seen.fetch_add(1);
          const MemoryRecord& rec = hit.record;
          EXPECT_EQ(rec.namespace_, "n");
          EXPECT_EQ(rec.metadata.at("colour"), Value::string("red")) << rec.key;
          // The vector leg can bring in records without the word, so the payload is checked for
          // text-only searches alone; namespace and colour hold for both kinds.
          if (!fused) {
            EXPECT_TRUE(unique_tokens(rec.payload).contains("alpha")) << rec.key << ": " << rec.payload;
          }
        }
      }
    });
  }
  for (std::thread& t : searchers) t.join();
  // Set after the searchers have joined, so writes go on beside the searches to the end. The
  // writers' loop has no other exit, so joining them before this would hang.
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against an empty pass: with no hits the checks inside the loop would never run.
  EXPECT_GT(hits_seen.load(), 0u);
  constexpr uint64_t kSearches = kSearchers * kSearchesEach;
  // Fused searches carry the text query too, so all 8 * 40 = 320 searches count here, while the
  // two planner counters get 160 each.
  EXPECT_EQ(metrics::TEXT_LEXICAL_QUERIES_TOTAL.load() - lexical, kSearches);
  EXPECT_EQ(metrics::PLANNER_TEXT_ONLY_QUERIES_TOTAL.load() - text_only, kSearches / 2);
  EXPECT_EQ(metrics::PLANNER_HYBRID_QUERIES_TOTAL.load() - hybrid, kSearches / 2);
}

}  // namespace
}  // namespace quelm::testing::search_race_test
