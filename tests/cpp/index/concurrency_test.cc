// The index's promise that searches, insertions, removals and orphan repair run together: each
// test runs them on several threads, with the vector store and the filters the engine passes,
// and checks what must hold afterwards (and, where it can, during). Run them under the
// sanitizer builds; a longer randomised run is tests/stress/index_stress.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "index/cp_index.h"
#include "index_test_util.h"
#include "testing/vstore_appender.h"

namespace quelm::concurrency_test {
namespace {

using VR = VectorRepresentations;
using index_testing::kAll;

HnswConfig graph_config(DistanceMetric metric = DistanceMetric::Cosine) {
  HnswConfig c;
  c.flat_threshold = std::nullopt;
  c.metric = metric;
  return c;
}
std::unique_ptr<CPIndex> make(HnswConfig c = graph_config()) { return CPIndex::init(c, IndexBackend::in_memory()).value(); }

// A fixed vector per id, so that any thread can recompute what a hit's score must be.
std::vector<float> vector_of(u128 id, int dim = 12) {
  std::mt19937 gen(uint32_t(uint64_t(id) * 2654435761u));
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (float& x : v) x = d(gen);
  return v;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return float(dot / std::sqrt(na * nb));
}

// Runs the threads of a test on two processors, where a race shows within a second (on idle
// processors of their own the threads rarely interleave in the few instructions that matter).
class TwoCores {
 public:
  TwoCores() {
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++n;
      }
    pinned_ = sched_setaffinity(0, sizeof(two), &two) == 0;
  }
  ~TwoCores() {
    if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

// Searches that carry a vector store read each reached node's record offset. A slot that
// orphan repair frees under them (its record cleared) must read as a node that is not there,
// never as a node without a record; and no hit may pair an id with another node's score.
TEST(Concurrency, StoreSearchesBesideRemoveRepairAddLoop) {
  TwoCores pin;
  testing::VstoreAppender store;
  auto idx = make();
  constexpr int kLive = 40, kChurn = 20, kRounds = 150;
  for (u128 id = 1; id <= kLive; ++id)
    ASSERT_TRUE(idx->add(id, kAll, VR::full(vector_of(id)), store.append(id, vector_of(id))));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> hits_checked{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t)
    searchers.emplace_back([&, t] {
      std::mt19937 gen(t);
      std::normal_distribution<float> d;
      while (!done.load(std::memory_order_relaxed)) {
        std::vector<float> q(12);
        for (float& x : q) x = d(gen);
        const auto hits = idx->search_nearest(q, kAll, 10, &store.ref());
        EXPECT_LE(hits.size(), 10u);
        for (const Scored& h : hits) EXPECT_NEAR(h.score, cosine(q, vector_of(h.id)), 1e-4f) << u128_to_string(h.id);
        hits_checked.fetch_add(hits.size(), std::memory_order_relaxed);
      }
    });
  u128 oldest = 1, next = kLive + 1;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kChurn; ++i, ++oldest) {
      // The engine's removal protocol, as callers wrote it before removal kept the entry point.
      ASSERT_TRUE(idx->remove_node(oldest));
      if (idx->entry_point() == oldest) idx->set_entry_point(idx->find_new_entry_point().value_or(kNoEntryPoint));
    }
    idx->repair_orphan_links();
    for (int i = 0; i < kChurn; ++i, ++next)
      ASSERT_TRUE(idx->add(next, kAll, VR::full(vector_of(next)), store.append(next, vector_of(next))));
  }
  done = true;
  for (auto& t : searchers) t.join();
  EXPECT_GT(hits_checked.load(), 0u);
  EXPECT_EQ(idx->node_count(), uint64_t(kLive));
  EXPECT_EQ(idx->search_nearest(vector_of(next - 1), kAll, 10, &store.ref()).size(), 10u);
}

// Orphan repair running beside insertions (and no removal at all) has nothing to clean: every
// node inserted meanwhile keeps every link and is found by a search for its own vector.
TEST(Concurrency, RepairBesideInsertionsKeepsEveryNewLink) {
  constexpr int kNodes = 1500, kThreads = 4;
  for (uint32_t seed : {1u, 2u}) {
    auto idx = make();
    std::atomic<int> next{0};
    std::atomic<int> inserters_left{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < kNodes;) {
          const u128 id = u128(seed) << 32 | u128(i + 1);
          EXPECT_TRUE(idx->add(id, kAll, VR::full(vector_of(id)), 0));
        }
        inserters_left.fetch_sub(1);
      });
    uint64_t dangling = 0;
    threads.emplace_back([&] {
      while (inserters_left.load() > 0) dangling += idx->repair_orphan_links().dangling_links;
    });
    for (auto& t : threads) t.join();
    ASSERT_EQ(idx->node_count(), uint64_t(kNodes));
    EXPECT_EQ(dangling, 0u) << "seed " << seed;
    int unfound = 0;
    for (int i = 0; i < kNodes; ++i) {
      const u128 id = u128(seed) << 32 | u128(i + 1);
      const auto best = idx->search_nearest(vector_of(id), kAll, 1, nullptr);
      unfound += best.empty() || best[0].id != id;
    }
    EXPECT_EQ(unfound, 0) << "seed " << seed;
  }
}

// Removing the entry node moves the entry point to a live node of the highest remaining layer,
// whatever repair does afterwards; removing the entry again and again down to the last node
// keeps the graph searchable, and the last removal leaves no entry point.
TEST(Concurrency, RemovingTheEntryNodeLeavesAUsableEntryPoint) {
  auto idx = make();
  constexpr int kNodes = 200;
  for (u128 id = 1; id <= kNodes; ++id) ASSERT_TRUE(idx->add(id, kAll, VR::full(vector_of(id)), 0));
  for (int live = kNodes; live > 0; --live) {
    const u128 gone = *idx->entry_point();
    ASSERT_TRUE(idx->remove_node(gone));
    if (live % 3 == 0) idx->repair_orphan_links();
    if (live == 1) {
      EXPECT_EQ(idx->entry_point(), std::nullopt);
      break;
    }
    const auto ep = idx->entry_point();
    ASSERT_TRUE(ep && idx->contains_node(*ep)) << "after removing " << u128_to_string(gone);
    uint64_t highest = 0;
    for (u128 id : idx->all_node_ids()) highest = std::max(highest, idx->node_layers(id));
    EXPECT_EQ(idx->node_layers(*ep), highest);
    for (int q = 0; q < 3; ++q)
      ASSERT_FALSE(idx->search_nearest(vector_of(1000 + q), kAll, 5, nullptr).empty()) << live << " live";
  }
  // An emptied index takes its next node as the entry point.
  ASSERT_TRUE(idx->add(5000, kAll, VR::full(vector_of(5000)), 0));
  EXPECT_EQ(idx->entry_point(), std::optional<u128>(5000));
  EXPECT_EQ(idx->search_nearest(vector_of(5000), kAll, 5, nullptr).size(), 1u);
}

TEST(Concurrency, FirstInsertsRacingBothStayReachable) {
  for (int round = 0; round < 100; ++round) {
    auto idx = make(graph_config(DistanceMetric::Euclidean));
    std::thread a([&] { EXPECT_TRUE(idx->add_with_level(1, kAll, VR::full({0}), 0, 0)); });
    std::thread b([&] { EXPECT_TRUE(idx->add_with_level(2, kAll, VR::full({1}), 0, 0)); });
    a.join();
    b.join();
    auto order = idx->serialization_order();
    ASSERT_EQ(order.size(), 2u);
    // Both ids are reached from the entry point, not appended as unreached leftovers.
    u128 ep = *idx->entry_point();
    u128 other = ep == 1 ? 2 : 1;
    EXPECT_EQ(idx->layer_neighbors(ep, 0), (std::vector<u128>{other})) << round;
  }
}

TEST(Concurrency, InsertSearchAndRemoveFromSeveralThreads) {
  HnswConfig c = graph_config(DistanceMetric::Cosine);
  c.m = 8;
  c.m_max0 = 16;
  c.ef_construction = 40;
  c.ef_search = 20;
  auto idx = make(c);
  const int writers = 3, per = 300, dim = 8;
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 gen(w);
      std::normal_distribution<float> d;
      for (int i = 0; i < per; ++i) {
        std::vector<float> v(dim);
        for (auto& x : v) x = d(gen);
        u128 id = u128(w) * 100000 + i + 1;
        EXPECT_TRUE(idx->add(id, FilterBitset{{uint64_t(1) << w}}, VR::full(v), 0));
        if (i % 50 == 25) {
          // A present node's vector replaced in place, under searches that may be reading it.
          for (auto& x : v) x = d(gen);
          EXPECT_TRUE(idx->add(id - 5, FilterBitset{{uint64_t(1) << w}}, VR::full(v), 0));
        }
        if (i % 50 == 49) {
          idx->remove_node(id - 10);
          if (idx->entry_point() == id - 10) idx->set_entry_point(idx->find_new_entry_point().value_or(kNoEntryPoint));
        }
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 gen(100 + r);
      std::normal_distribution<float> d;
      while (!done.load()) {
        std::vector<float> q(dim);
        for (auto& x : q) x = d(gen);
        auto hits = idx->search_nearest(q, r == 0 ? kAll : FilterBitset{{1}}, 5, nullptr);
        EXPECT_LE(hits.size(), 5u);
        (void)idx->serialization_order().size();
        (void)idx->estimate_memory_bytes();
      }
    });
  // Orphan repair racing all of it: it drops tombstones that searches may be walking through.
  threads.emplace_back([&] {
    while (!done.load()) {
      idx->repair_orphan_links();
      std::this_thread::yield();
    }
  });
  for (int w = 0; w < writers; ++w) threads[w].join();
  done = true;
  for (size_t t = writers; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(idx->total_nodes(), uint64_t(writers * per));
  EXPECT_EQ(idx->node_count(), uint64_t(writers * (per - per / 50)));
  idx->repair_orphan_links();
  std::vector<float> q(dim, 1.0f);
  EXPECT_EQ(idx->search_nearest(q, kAll, 10, nullptr).size(), 10u);
}

// Insertions racing each other must build the graph one thread would: every node linked into
// it (found by a search for its own vector) and no node among its own neighbours. A node named
// on an upper layer before its lower lists are in place sends insertions that reach it from
// above into an empty list, and they link to it alone; a node's own list written over links
// that came in first, or a walk that reaches the node itself, break the graph the same way.
TEST(Concurrency, ParallelInsertsLinkEveryNodeAndNoSelfLoops) {
  constexpr int kNodes = 600, kDims = 12, kThreads = 8;
  for (uint32_t seed : {7u, 11u, 23u, 42u}) {
    for (int round = 0; round < 3; ++round) {
      std::mt19937 gen(seed);
      std::normal_distribution<float> d;
      std::vector<std::vector<float>> vectors(kNodes, std::vector<float>(kDims));
      for (auto& v : vectors)
        for (float& x : v) x = d(gen);
      auto idx = make(graph_config(DistanceMetric::Cosine));
      std::atomic<int> next{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
          for (int i; (i = next.fetch_add(1)) < kNodes;)
            EXPECT_TRUE(idx->add(u128(i + 1), kAll, VR::full(vectors[i]), 0));
        });
      for (auto& t : threads) t.join();
      ASSERT_EQ(idx->node_count(), uint64_t(kNodes));

      int self_loops = 0, unfound = 0;
      for (int i = 0; i < kNodes; ++i) {
        const u128 id = u128(i + 1);
        for (uint64_t layer = 0; layer < idx->node_layers(id); ++layer) {
          const auto list = idx->layer_neighbors(id, layer);
          self_loops += std::count(list.begin(), list.end(), id);
        }
        const auto best = idx->search_nearest(vectors[i], kAll, 1, nullptr);
        unfound += best.empty() || best[0].id != id;
      }
      EXPECT_EQ(self_loops, 0) << "seed " << seed << " round " << round;
      EXPECT_EQ(unfound, 0) << "seed " << seed << " round " << round;
    }
  }
}

// Promotions racing each other: the entry point ends on the top layer, whichever insertion
// raised max_layer last. A promotion that set the layer and the entry apart could leave an
// entry below max_layer (its upper lists empty, the real top node out of the descent).
TEST(Concurrency, RacingPromotionsLeaveTheEntryOnTheTopLayer) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 100; ++round) {
    auto idx = make(graph_config(DistanceMetric::Euclidean));
    ASSERT_TRUE(idx->add_with_level(100, kAll, VR::full({0.0f, 0.0f}), 0, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        EXPECT_TRUE(idx->add_with_level(u128(t + 1), kAll, VR::full({float(t + 1), 1.0f}), 0, uint64_t(t + 1)));
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(idx->max_layer(), uint64_t(kThreads)) << round;
    EXPECT_EQ(idx->entry_point(), std::optional<u128>(u128(kThreads))) << round;
  }
}

// Removed nodes' slots are freed by orphan repair and taken by new ids while searches run. A
// search that held a slot across its reuse would return one id with another node's score: every
// hit's score is checked against its own id's vector, which never changes in this test.
TEST(Concurrency, SlotReuseNeverPairsAnIdWithAnotherNodesScore) {
  HnswConfig c = graph_config(DistanceMetric::Euclidean);
  c.m = 6;
  c.m_max0 = 12;
  c.ef_construction = 30;
  c.ef_search = 16;
  auto idx = make(c);
  const int dim = 4, live = 120, rounds = 25, churn = 15;
  auto vec_of = [](u128 id) {
    const float t = float(uint64_t(id));
    return std::vector<float>{std::sin(t), std::cos(1.3f * t), float(uint64_t(id) % 7), 0.01f * t};
  };
  for (u128 id = 1; id <= live; ++id) ASSERT_TRUE(idx->add(id, kAll, VR::full(vec_of(id)), 0));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      std::mt19937 gen(7 + r);
      std::uniform_real_distribution<float> d(-2, 8);
      while (!done.load()) {
        std::vector<float> q(dim);
        for (auto& x : q) x = d(gen);
        for (const Scored& h : idx->search_nearest(q, kAll, 5, nullptr)) {
          const std::vector<float> v = vec_of(h.id);
          float sq = 0;
          for (int i = 0; i < dim; ++i) sq += (q[i] - v[i]) * (q[i] - v[i]);
          EXPECT_NEAR(h.score, -std::sqrt(sq), 1e-3f * (1 + std::sqrt(sq))) << u128_to_string(h.id);
          checked.fetch_add(1);
        }
      }
    });
  u128 oldest = 1, next = live + 1;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < churn; ++i, ++oldest) {
      ASSERT_TRUE(idx->remove_node(oldest));
      if (idx->entry_point() == oldest) idx->set_entry_point(idx->find_new_entry_point().value_or(kNoEntryPoint));
    }
    idx->repair_orphan_links();
    for (int i = 0; i < churn; ++i, ++next) ASSERT_TRUE(idx->add(next, kAll, VR::full(vec_of(next)), 0));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(checked.load(), 0u);
  EXPECT_EQ(idx->node_count(), uint64_t(live));
  // Freed slots were taken again: far fewer slots than ids ever inserted.
  EXPECT_LT(idx->node_store().slot_end(), uint64_t(live + 4 * churn));
}

}  // namespace
}  // namespace quelm::concurrency_test
