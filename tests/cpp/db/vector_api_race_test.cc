// Direct vector searches, similar-record searches and explained searches on eight threads beside
// puts, deletes and layout compactions (which take segment 0 exclusively): none fails, none
// returns a record deleted before it began, every score and distance is a number and a direct
// search gives a record that never changes the distance of its vector. Once over the flat scan
// the small index takes, once over the graph.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "db/node_id.h"
#include "search_test_util.h"

namespace quelm::testing::vector_api_race_test {
namespace {

constexpr int kSearchers = 8;
constexpr int kSearchesEach = 30;
constexpr int kStable = 16;  // s0.. never deleted
constexpr int kDoomed = 24;  // d0.. deleted in order, never written again
constexpr int kChurn = 8;    // c0.. put and deleted at random

std::vector<float> vector_of(int i, int round = 0) {
  return {1.0f, float(i % 7) * 0.1f, float(round % 5) * 0.05f + 0.01f};
}

MemoryInput record_input(const std::string& key, int i, int round = 0) {
  MemoryInput in = input_of("n", key, "alpha text " + key);
  in.vector = vector_of(i, round);
  return in;
}

// Failures seen by the threads, the first few with their reasons.
struct Failures {
  std::mutex mu;
  std::vector<std::string> reasons;
  void add(std::string reason) {
    std::lock_guard lock(mu);
    reasons.push_back(std::move(reason));
  }
};

class Doomed {
 public:
  Doomed() {
    for (int i = 0; i < kDoomed; ++i) ids_.push_back(memory_node_id("n", key(i)));
  }
  static std::string key(int i) { return "d" + std::to_string(i); }
  // Whether the record is among the first `deleted` doomed ones.
  bool gone(u128 id, int deleted) const {
    for (int i = 0; i < deleted; ++i) {
      if (ids_[size_t(i)] == id) return true;
    }
    return false;
  }

 private:
  std::vector<u128> ids_;
};

void check_hits(const std::vector<MemorySearchHit>& hits, const Doomed& doomed, int deleted, Failures& failures,
                const char* op) {
  for (const MemorySearchHit& h : hits) {
    if (!std::isfinite(h.score)) failures.add(std::string(op) + ": score not finite for " + h.record.key);
    if (doomed.gone(h.record.node_id, deleted)) failures.add(std::string(op) + ": deleted record " + h.record.key);
  }
}

// The cosine distance between two of the test's vectors.
float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return 1.0f - dot / std::sqrt(aa * bb);
}

void search_once(const Embedded& db, int searcher, int i, const Doomed& doomed, const std::atomic<int>& deleted,
                 Failures& failures) {
  const int before = deleted.load(std::memory_order_acquire);
  switch ((searcher + i) % 3) {
    case 0: {
      Result<std::vector<SearchHit>> r = db.search_vector(vector_of(i), 12);
      if (!r) return failures.add("search_vector: " + r.error().message());
      for (const SearchHit& h : *r) {
        if (!std::isfinite(h.distance)) failures.add("search_vector: distance not finite");
        if (doomed.gone(h.node_id, before)) failures.add("search_vector: deleted node");
        // A stable record's vector never changes: its distance is the one of its vector.
        for (int j = 0; j < kStable; ++j) {
          if (h.node_id != memory_node_id("n", "s" + std::to_string(j))) continue;
          if (std::abs(h.distance - cosine_distance(vector_of(i), vector_of(j))) > 1e-5f) {
            failures.add("search_vector: distance of s" + std::to_string(j) + " off");
          }
        }
      }
      return;
    }
    case 1: {
      Result<std::vector<MemorySearchHit>> r = db.similar_to_key("n", "s" + std::to_string(i % kStable), 8);
      if (!r) return failures.add("similar_to_key: " + r.error().message());
      return check_hits(*r, doomed, before, failures, "similar_to_key");
    }
    default: {
      MemorySearchRequest request;
      request.namespace_ = "n";
      request.text_query = "alpha";
      request.query_vector = vector_of(i);
      request.top_k = 8;
      Result<SearchExplanation> r = db.explain_memory_search(request);
      if (!r) return failures.add("explain_memory_search: " + r.error().message());
      for (const SearchExplanationHit& h : r->hits) {
        if (!std::isfinite(h.score)) failures.add("explain_memory_search: score not finite");
        const std::string key = h.identity.substr(2);
        if (key.starts_with('d') && doomed.gone(memory_node_id("n", key), before)) {
          failures.add("explain_memory_search: deleted record " + key);
        }
      }
      return;
    }
  }
}

void searches_beside_writes_and_compaction(Config config) {
  RecordHandle h = open_record_handle(config);
  for (int i = 0; i < kStable; ++i) ASSERT_TRUE(h->put(record_input("s" + std::to_string(i), i)).has_value());
  for (int i = 0; i < kDoomed; ++i) ASSERT_TRUE(h->put(record_input(Doomed::key(i), i)).has_value());
  const Doomed doomed;
  std::atomic<int> deleted{0};
  std::atomic<bool> stop{false};
  Failures failures;

  std::vector<std::thread> writers;
  writers.emplace_back([&] {  // deletes the doomed records one after another
    for (int i = 0; i < kDoomed && !stop.load(); ++i) {
      Result<bool> d = h->delete_("n", Doomed::key(i));
      if (!d || !*d) failures.add("delete " + Doomed::key(i));
      deleted.store(i + 1, std::memory_order_release);
    }
  });
  writers.emplace_back([&] {  // churns other records
    std::mt19937 rng(7);
    for (int round = 1; !stop.load(); ++round) {
      const int c = int(rng() % kChurn);
      const std::string key = "c" + std::to_string(c);
      if (rng() % 3 == 0) {
        if (!h->delete_("n", key)) failures.add("delete " + key);
      } else if (!h->put(record_input(key, c, round))) {
        failures.add("put " + key);
      }
    }
  });
  writers.emplace_back([&] {  // rewrites segment 0 under its exclusive lock, again and again
    while (!stop.load()) {
      if (Result<uint64_t> r = h->compact_layout(); !r) failures.add("compact_layout: " + r.error().message());
    }
  });

  std::vector<std::thread> searchers;
  for (int s = 0; s < kSearchers; ++s) {
    searchers.emplace_back([&, s] {
      for (int i = 0; i < kSearchesEach; ++i) search_once(*h, s, i, doomed, deleted, failures);
    });
  }
  for (std::thread& t : searchers) t.join();
  stop.store(true);
  for (std::thread& t : writers) t.join();

  std::lock_guard lock(failures.mu);
  EXPECT_TRUE(failures.reasons.empty()) << failures.reasons.size() << " failures, first: " << failures.reasons.front();
  // The searches saw the stable records throughout.
  EXPECT_GE(h->similar_to_key("n", "s0", 100).value().size(), size_t(kStable - 1));
}

TEST(VectorApiRaceTest, SearchesBesideWritesAndCompaction) { searches_beside_writes_and_compaction(Config{}); }

// The same through the graph, which search_vector walks reading segment 0's records (those of
// nodes whose floats are not in memory, and of every hit) while compaction rewrites it.
TEST(VectorApiRaceTest, GraphSearchesBesideWritesAndCompaction) {
  Config config;
  config.flat_threshold = 0;
  searches_beside_writes_and_compaction(config);
}

}  // namespace
}  // namespace quelm::testing::vector_api_race_test
