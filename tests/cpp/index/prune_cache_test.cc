// Pruning reuses the scores of a list's previous prune. These tests change vectors under lists
// whose scores are cached and check that nothing built afterwards differs from an index that
// scores every list afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/cp_index.h"
#include "index/kernels.h"

namespace quelm {
namespace {

using VR = VectorRepresentations;
const FilterBitset kAll = FilterBitset::all_set();
constexpr int kDim = 4;

enum class Change { NeighbourVector, RemoveAndReinsert, OwnerVector };

struct Case {
  DistanceMetric metric;
  Change change;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.metric == DistanceMetric::Cosine ? "cosine" : "euclidean") << " change " << int(c.change);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string m = info.param.metric == DistanceMetric::Cosine ? "Cosine" : "Euclidean";
  switch (info.param.change) {
    case Change::NeighbourVector: return m + "NeighbourVector";
    case Change::RemoveAndReinsert: return m + "RemoveAndReinsert";
    case Change::OwnerVector: return m + "OwnerVector";
  }
  return m;
}

// What the graph looks like from outside: every list, inline copy and inbound count.
struct Snapshot {
  std::map<std::pair<u128, uint64_t>, std::vector<u128>> lists, inline_lists;
  std::map<u128, uint32_t> inbound;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const CPIndex& idx, u128 max_id) {
  Snapshot s;
  for (u128 id = 1; id <= max_id; ++id) {
    for (uint64_t l = 0; l < idx.node_layers(id); ++l) {
      s.lists[{id, l}] = idx.layer_neighbors(id, l);
      s.inline_lists[{id, l}] = idx.inline_neighbors(id, l);
    }
    s.inbound[id] = idx.neighbor_index().inbound_count(id);
  }
  return s;
}

// The pruning score of x for owner's list, from the vectors and norms stored now; nothing for
// pairs without cached norms (a not-a-number vector), which take the general path.
std::optional<float> score_now(const CPIndex& idx, u128 owner, u128 x) {
  std::vector<float> q, v;
  float a = 0, b = 0, t = 0;
  idx.nodes().read(owner, [&](const HnswNode& n) {
    q = *n.vector.to_f32();
    a = n.inv_norm;
  });
  idx.nodes().read(x, [&](const HnswNode& n) {
    v = *n.vector.to_f32();
    b = n.inv_norm;
    t = n.norm_sq;
  });
  if (!(a > kEps && b > kEps && t > kEps)) return std::nullopt;
  const float dot = kernels().f32_dot_product(q, v);
  if (idx.config().metric == DistanceMetric::Cosine) return dot * a * b;
  const float r = 1.0f / a;
  return -std::max(0.0f, t + r * r - 2.0f * dot);
}

// Lists whose cached scores are current; each such score must be the one the vectors give now.
size_t check_current_scores(const CPIndex& idx, u128 max_id) {
  size_t current = 0;
  for (u128 owner = 1; owner <= max_id; ++owner) {
    if (!idx.contains_node(owner)) continue;
    for (uint64_t l = 0; l < idx.node_layers(owner); ++l) {
      auto cache = idx.neighbor_index().cached_scores(owner, l);
      if (!cache || cache->scores.empty() || cache->epoch != idx.vector_epoch()) continue;
      ++current;
      auto list = idx.layer_neighbors(owner, l);
      EXPECT_LE(cache->scores.size(), list.size());
      for (size_t i = 0; i < cache->scores.size() && i < list.size(); ++i) {
        if (!idx.contains_node(list[i])) continue;
        std::optional<float> now = score_now(idx, owner, list[i]);
        if (!now) continue;
        const float want = *now;
        EXPECT_NEAR(cache->scores[i], want, 1e-4f * (1.0f + std::fabs(want)))
            << "owner " << u128_to_string(owner) << " layer " << l << " id " << u128_to_string(list[i]);
      }
    }
  }
  return current;
}

class PruneCacheTest : public ::testing::TestWithParam<Case> {
 protected:
  static constexpr u128 kBuilt = 80, kTotal = 130;

  void SetUp() override {
    HnswConfig c;
    c.flat_threshold = std::nullopt;
    c.metric = GetParam().metric;
    c.m = 3;
    c.m_max0 = 4;
    c.ef_construction = 12;
    cached_ = CPIndex::init(c, IndexBackend::in_memory());
    fresh_ = CPIndex::init(c, IndexBackend::in_memory());
    std::mt19937 gen(17);
    std::normal_distribution<float> d;
    for (u128 id = 1; id <= kTotal; ++id) {
      std::vector<float> v(kDim);
      for (float& x : v) x = d(gen);
      vectors_[id] = v;
    }
    // Equal vectors tie on score (ranked by id); a not-a-number component gives a score that
    // ranks below every number.
    for (u128 id = 11; id <= kTotal; id += 11) vectors_[id] = vectors_[id - 1];
    vectors_[37][2] = std::nanf("");
  }

  // Runs one call on both indexes; the fresh one drops every cached score first.
  template <class F>
  void both(F&& f) {
    f(*cached_);
    (void)fresh_->nodes_mut();
    f(*fresh_);
  }

  void insert(u128 id) {
    both([&](CPIndex& idx) { ASSERT_TRUE(idx.add_with_level(id, kAll, VR::full(vectors_[id]), 0, id % 9 == 0)); });
  }

  // The ids named by the most lists: their changes reach the most cached scores.
  std::vector<u128> most_referenced(size_t n) const {
    std::vector<std::pair<uint32_t, u128>> by_count;
    for (u128 id = 1; id <= kBuilt; ++id) by_count.push_back({cached_->neighbor_index().inbound_count(id), id});
    std::sort(by_count.rbegin(), by_count.rend());
    std::vector<u128> out;
    for (size_t i = 0; i < n && i < by_count.size(); ++i) out.push_back(by_count[i].second);
    return out;
  }

  // A vector far from (and, under cosine, opposite to) the old one.
  std::vector<float> moved(u128 id) const {
    std::vector<float> v = vectors_.at(id);
    for (float& x : v) x = -3.0f * x + 0.5f;
    return v;
  }

  std::unique_ptr<CPIndex> cached_, fresh_;
  std::map<u128, std::vector<float>> vectors_;
};

TEST_P(PruneCacheTest, ChangedVectorsNeverServeStaleScores) {
  for (u128 id = 1; id <= kBuilt; ++id) insert(id);
  ASSERT_EQ(snapshot(*cached_, kBuilt), snapshot(*fresh_, kBuilt));
  // The cache is in use: lists pruned since the last vector change hold current scores.
  ASSERT_GT(check_current_scores(*cached_, kBuilt), 0u);

  const uint64_t epoch_before = cached_->vector_epoch();
  for (u128 id : most_referenced(6)) {
    switch (GetParam().change) {
      case Change::NeighbourVector:
      case Change::OwnerVector:
        // A present id: only its vector and norms change. Under NeighbourVector the ids are
        // chosen as list members; under OwnerVector as the owners of over-full lists.
        vectors_[id] = moved(id);
        both([&](CPIndex& idx) { ASSERT_TRUE(idx.add(id, kAll, VR::full(vectors_[id]), 0)); });
        break;
      case Change::RemoveAndReinsert:
        vectors_[id] = moved(id);
        both([&](CPIndex& idx) {
          ASSERT_TRUE(idx.remove_node(id));
          ASSERT_TRUE(idx.add_with_level(id, kAll, VR::full(vectors_[id]), 0, 0));
        });
        break;
    }
  }
  if (GetParam().change == Change::OwnerVector) {
    // Owners whose lists hold cached scores now, so their next prune would reuse them.
    int moved_owners = 0;
    for (u128 owner = 1; owner <= kBuilt && moved_owners < 8; ++owner) {
      auto cache = cached_->neighbor_index().cached_scores(owner, 0);
      if (!cache || cache->scores.empty()) continue;
      vectors_[owner] = moved(owner);
      both([&](CPIndex& idx) { ASSERT_TRUE(idx.add(owner, kAll, VR::full(vectors_[owner]), 0)); });
      ++moved_owners;
    }
    ASSERT_GT(moved_owners, 0);
  }
  EXPECT_GT(cached_->vector_epoch(), epoch_before);

  // New nodes prune many of the lists that held the changed ids or belong to changed owners.
  for (u128 id = kBuilt + 1; id <= kTotal; ++id) insert(id);
  EXPECT_EQ(snapshot(*cached_, kTotal), snapshot(*fresh_, kTotal));
  EXPECT_GT(check_current_scores(*cached_, kTotal), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllChanges, PruneCacheTest,
                         ::testing::Values(Case{DistanceMetric::Euclidean, Change::NeighbourVector},
                                           Case{DistanceMetric::Euclidean, Change::RemoveAndReinsert},
                                           Case{DistanceMetric::Euclidean, Change::OwnerVector},
                                           Case{DistanceMetric::Cosine, Change::NeighbourVector},
                                           Case{DistanceMetric::Cosine, Change::RemoveAndReinsert},
                                           Case{DistanceMetric::Cosine, Change::OwnerVector}),
                         case_name);

// A removed id that has not come back leaves a list at its next prune even though its score is
// cached; and taking nodes_mut() invalidates every cached score.
TEST(PruneCache, RemovedIdsLeaveAndDirectWritesInvalidate) {
  HnswConfig c;
  c.flat_threshold = std::nullopt;
  c.metric = DistanceMetric::Euclidean;
  c.m_max0 = 2;
  auto idx = CPIndex::init(c, IndexBackend::in_memory());
  for (u128 id = 1; id <= 6; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({float(id)}), 0, 0));

  // A list whose scores are cached, and an id it names.
  u128 owner = 0, gone = 0;
  for (u128 id = 1; id <= 6 && !owner; ++id) {
    auto sc = idx->neighbor_index().cached_scores(id, 0);
    if (sc && !sc->scores.empty() && sc->epoch == idx->vector_epoch()) {
      owner = id;
      gone = idx->layer_neighbors(id, 0)[0];
    }
  }
  ASSERT_NE(owner, 0u);
  ASSERT_TRUE(idx->remove_node(gone));
  if (idx->entry_point() == gone) idx->set_entry_point(idx->find_new_entry_point().value_or(kNoEntryPoint));

  // New nodes right next to the owner link to it until its list is pruned again.
  for (u128 id = 7; id <= 30; ++id) {
    ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({float(owner) + 0.001f * float(id)}), 0, 0));
    auto sc = idx->neighbor_index().cached_scores(owner, 0);
    if (sc && sc->epoch == idx->vector_epoch()) break;
  }
  auto sc = idx->neighbor_index().cached_scores(owner, 0);
  ASSERT_TRUE(sc && sc->epoch == idx->vector_epoch()) << "the owner's list was not pruned again";
  auto list = idx->layer_neighbors(owner, 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), gone), 0);

  const uint64_t e = idx->vector_epoch();
  (void)idx->nodes_mut();
  EXPECT_GT(idx->vector_epoch(), e);
}

// Vectors change while other threads insert (and so prune): once the threads are done, every
// score cached under the current epoch still matches the stored vectors.
TEST(PruneCache, ConcurrentUpdatesLeaveNoStaleCurrentScores) {
  HnswConfig c;
  c.flat_threshold = std::nullopt;
  c.metric = DistanceMetric::Euclidean;
  c.m = 3;
  c.m_max0 = 4;
  c.ef_construction = 12;
  auto idx = CPIndex::init(c, IndexBackend::in_memory());
  auto vec_of = [](std::mt19937& gen) {
    std::normal_distribution<float> d;
    std::vector<float> v(kDim);
    for (float& x : v) x = d(gen);
    return v;
  };
  std::mt19937 gen0(5);
  for (u128 id = 1; id <= 50; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full(vec_of(gen0)), 0, 0));

  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 gen(10 + w);
      for (int i = 0; i < 150; ++i)
        EXPECT_TRUE(idx->add_with_level(u128(1000 * (w + 1) + i), kAll, VR::full(vec_of(gen)), 0, i % 9 == 0));
    });
  threads.emplace_back([&] {
    std::mt19937 gen(99);
    for (int i = 0; i < 200; ++i) {
      const u128 id = 2 + u128(i % 40);  // node 1 stays: it is the entry point
      if (i % 10 == 9) {
        ASSERT_TRUE(idx->remove_node(id));
        EXPECT_TRUE(idx->add_with_level(id, kAll, VR::full(vec_of(gen)), 0, 0));
      } else {
        EXPECT_TRUE(idx->add(id, kAll, VR::full(vec_of(gen)), 0));
      }
    }
  });
  for (auto& t : threads) t.join();

  std::mt19937 gen(7);
  for (u128 id = 5000; id < 5030; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full(vec_of(gen)), 0, 0));
  EXPECT_GT(check_current_scores(*idx, 5030), 0u);
}

}  // namespace
}  // namespace quelm
