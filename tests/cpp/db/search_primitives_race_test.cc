// The search primitives keep no state: searches on many threads call them at once with
// inputs they share read-only (the request, an entity boost). Each thread must get the
// answers one thread gets alone.
#include <gtest/gtest.h>

#include <thread>

#include "db/mmr.h"
#include "db/rank_fusion.h"
#include "db/search_cursor.h"
#include "db/snippet.h"
#include "search_hits_util.h"

namespace quelm::search_primitives_race_test {
namespace {

using testing::hit;
using testing::keys_of;
using Hits = std::vector<MemorySearchHit>;

// Holds the result of each primitive run in one pass, so a whole pass is compared in one step.
struct Answers {
  std::vector<std::string> fused;
  EntityBoostReport boost;
  std::vector<std::string> picked;
  uint64_t fingerprint = 0;
  SearchCursorPosition position;
  std::optional<std::string> snippet;

  // Compares member by member, so a member added later joins the check without further work.
  // Floats inside must be equal exactly, not nearly.
  bool operator==(const Answers&) const = default;
};

// Runs the primitives as a chain on data built afresh in each call; just the three parameters are
// shared between threads, and they are const.
Answers run_once(const MemorySearchRequest& request, const EntityBoost& boost, const std::string& cursor) {
  Answers a;
  std::vector<Hits> lists(3);
  for (int i = 0; i < 60; ++i) {
    lists[0].push_back(hit("ns", "k" + std::to_string(i)));
    // 7 and 13 share no factor with 60, so each list holds the same 60 keys in another order: i =
    // 9 gives k3 here and k57 in the next list.
    lists[1].push_back(hit("ns", "k" + std::to_string((i * 7) % 60)));
    lists[2].push_back(hit("ns", "k" + std::to_string((i * 13) % 60)));
  }
  RrfManyFusion fused = fuse_rrf_many_impl(std::move(lists), &boost, rrf_constant(request));
  // The keys are copied out here because mmr_select below takes the hits by move.
  a.fused = keys_of(fused.hits);
  a.boost = std::move(fused.boost_report);
  for (size_t i = 0; i < fused.hits.size(); ++i) {
    // The pair (i % 5, i % 3) repeats after 15 hits, so 60 hits share 15 vectors and the selection
    // has to settle ties the same way on each thread.
    fused.hits[i].record.vector = std::vector<float>{static_cast<float>(i % 5), 1.0f, static_cast<float>(i % 3)};
  }
  a.picked = keys_of(mmr_select(std::move(fused.hits), 0.5f, 10));
  a.fingerprint = plan_fingerprint(request);
  // Dereferenced without a check: the cursor must have been encoded with this request's
  // fingerprint.
  a.position = *decode_search_cursor(cursor, request);
  a.snippet = generate_snippet_with_highlighting(std::string(100, 'x') + " Café <b> " + std::string(100, 'y'),
                                                 *request.text_query, true);
  return a;
}

TEST(SearchPrimitivesRaceTest, ManyThreadsShareTheRequestAndTheBoost) {
  MemorySearchRequest request;
  request.namespace_ = "ns";
  request.text_query = "cafe \"<b>\"";
  request.filters = {{"f", Value::list_string({"a", "b"})}};
  EntityBoost boost;
  // Boosts 20 of the 60 keys, five in each of four clusters: k0 goes to c0, k3 to c3, k6 to c2, k9
  // to c1.
  for (int i = 0; i < 60; i += 3) boost.clusters[FusionKey{"ns", "k" + std::to_string(i)}] = "c" + std::to_string(i % 4);
  boost.weight = 2.0f;
  const std::string cursor = encode_search_cursor(plan_fingerprint(request), 20, "k3", 3);

  // The reference answer is computed before a thread starts, so it comes from one thread alone.
  const Answers want = run_once(request, boost, cursor);
  // Without this, a boost that touched no hit would let the comparison pass while leaving the
  // boost untested.
  ASSERT_FALSE(want.boost.provenance.empty());
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock; the counts are read after the joins.
  std::vector<int> mismatches(6, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) mismatches[t] += !(run_once(request, boost, cursor) == want);
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace quelm::search_primitives_race_test
