/*
 * Checks two ways of thinning a list of search hits: diversity re-ranking through mmr_select and
 * per-value limits through group_hits. Small hand-built lists pin the exact key order for ties,
 * NaN scores and unusable vectors, and a table pins how many candidates are fetched. A slow
 * reference selection, mmr_by_the_rule, then acts as an oracle: random hits go through it and
 * through mmr_select, and both must give the same keys in the same order.
 */
#include "db/mmr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "index/kernels.h"
#include "search_hits_util.h"

namespace quelm::mmr_test {
namespace {

using testing::keys_of;
using Hits = std::vector<MemorySearchHit>;
using Keys = std::vector<std::string>;

MemorySearchHit hit(std::string_view key, float score, std::optional<std::vector<float>> vector = std::nullopt) {
  MemorySearchHit h = testing::hit("ns", key, score);
  h.record.vector = std::move(vector);
  return h;
}

// A nullopt leaves "color" out of the metadata altogether, which is a different case from passing
// Value::null(), where the field is present and null.
MemorySearchHit with_field(std::string_view key, std::optional<Value> value) {
  MemorySearchHit h = testing::hit("ns", key, 1.0f);
  if (value) h.record.metadata["color"] = *value;
  return h;
}

TEST(MmrTest, PoolSize) {
  // Without fetch_k the pool is 5 * top_k capped at 16384: 3276 gives 16380, while 3277 would give
  // 16385 and is cut. A given fetch_k is raised to top_k (4 becomes 10) and cut by the same cap.
  const struct {
    uint64_t top_k;
    std::optional<uint64_t> fetch_k;
    uint64_t pool;
  } cases[] = {
      {10, std::nullopt, 50},
      {10, 4, 10},
      {10, 20, 20},
      {5000, std::nullopt, 16384},
      {3277, std::nullopt, 16384},
      {3276, std::nullopt, 16380},
      {10, 100000, 16384},
      {16384, 1, 16384},
      {1, 1, 1},
      {UINT64_MAX, std::nullopt, UINT64_MAX},  // 5 * top_k saturates; the pool never drops below top_k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mmr_pool_size(c.top_k, SearchMmr{0.5f, c.fetch_k}), c.pool) << c.top_k;
  }
}

TEST(MmrTest, ReturnsAtMostTopK) {
  Hits ten;
  for (int i = 0; i < 10; ++i) ten.push_back(hit("k" + std::to_string(i), static_cast<float>(10 - i)));
  EXPECT_EQ(mmr_select(ten, 0.5f, 3).size(), 3u);
  // With fewer candidates than top_k, all of them come back and nothing pads the result.
  EXPECT_EQ(mmr_select(Hits(ten.begin(), ten.begin() + 2), 0.5f, 3).size(), 2u);
  EXPECT_EQ(mmr_select(ten, 0.5f, 0).size(), 0u);
  EXPECT_TRUE(mmr_select({}, 0.5f, 3).empty());
}

TEST(MmrTest, SelectionCases) {
  const std::vector<float> x = {1.0f, 0.0f};
  const std::vector<float> y = {0.0f, 1.0f};
  const std::vector<float> minus_x = {-1.0f, 0.0f};
  // Each pick maximises lambda * scaled score - (1 - lambda) * highest similarity to a hit already
  // picked. In the near-duplicate case, after a is picked, b has 0.5 * 0.99 - 0.5 * 0.99995, about
  // -0.005, and c has 0, so c goes first. With lambda 0 the first pick is a tie, which input order
  // settles.
  const struct {
    const char* what;
    Hits candidates;
    float lambda;
    Keys want;
  } cases[] = {
      {"equal scores, identical vectors: input order",
       {hit("a", 1, x), hit("b", 1, x), hit("c", 1, x), hit("d", 1, x), hit("e", 1, x)},
       0.5f,
       {"a", "b", "c", "d", "e"}},
      {"no vectors: score order, earliest first among equals",
       {hit("a", 0.5f), hit("b", 0.9f), hit("c", 0.9f), hit("d", 0.1f)},
       0.3f,
       {"b", "c", "a", "d"}},
      // Unscaled scores would let b's 99 outweigh its similarity; scaled to [0, 1] it cannot.
      {"near-duplicate pushed below a distinct hit",
       {hit("a", 100, x), hit("b", 99, {{1.0f, 0.01f}}), hit("c", 0, y)},
       0.5f,
       {"a", "c", "b"}},
      {"lambda 1: score order whatever the vectors",
       {hit("a", 100, x), hit("b", 99, x), hit("c", 0, y)},
       1.0f,
       {"a", "b", "c"}},
      {"lambda 0: least similar next",
       {hit("a", 3, x), hit("b", 2, {{1.0f, 0.5f}}), hit("c", 1, {{1.0f, 3.0f}}), hit("d", 0, y)},
       0.0f,
       {"a", "d", "b", "c"}},
      // An opposite vector counts as dissimilar (0), not as negatively similar: c and b tie
      // and the earlier one goes first.
      {"opposite vectors", {hit("a", 1, x), hit("c", 0.5f, y), hit("b", 0.5f, minus_x)}, 0.5f, {"a", "c", "b"}},
      // Similarity 0 for a zero norm, a vector of another length, and no vector.
      {"unusable vectors",
       {hit("a", 1, x), hit("d", 0.9f, x), hit("z", 0.9f, {{0.0f, 0.0f}}), hit("l", 0.9f, {{1.0f, 0.0f, 0.0f}}),
        hit("n", 0.9f)},
       0.5f,
       {"a", "z", "l", "n", "d"}},
      {"NaN scores are never chosen over numbers",
       {hit("nan", NAN), hit("y", 0.5f), hit("z", 1.0f)},
       1.0f,
       {"z", "y", "nan"}},
      {"all NaN: input order", {hit("a", NAN), hit("b", NAN)}, 0.5f, {"a", "b"}},
      {"NaN cosines are ignored",
       {hit("a", 1, x), hit("b", 0.9f, {{NAN, 1.0f}}), hit("c", 0.9f, x)},
       0.5f,
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    // The limit of 10 exceeds every candidate list above, so the complete order is compared, last
    // places included.
    EXPECT_EQ(keys_of(mmr_select(c.candidates, c.lambda, 10)), c.want) << c.what;
  }
}

// The rule as it reads: at every pick, every cosine to every picked hit again.
Keys mmr_by_the_rule(const Hits& c, float lambda, size_t k) {
  // NaN scores stay out of the range, or they would spoil the scaling of every other score.
  float lo = INFINITY, hi = -INFINITY;
  for (const auto& h : c) {
    if (!std::isnan(h.score)) {
      lo = std::min(lo, h.score);
      hi = std::max(hi, h.score);
    }
  }
  const auto& kt = kernels();
  auto sim = [&](const MemorySearchHit& a, const MemorySearchHit& b) {
    if (!a.record.vector || !b.record.vector) return 0.0f;
    const auto& va = *a.record.vector;
    const auto& vb = *b.record.vector;
    // The lengths must match before the dot product below reads both vectors together.
    if (va.size() != vb.size() || va.empty()) return 0.0f;
    const float na = std::sqrt(kt.f32_dot_product(va, va));
    const float nb = std::sqrt(kt.f32_dot_product(vb, vb));
    if (na < 1.1920929e-7f || nb < 1.1920929e-7f) return 0.0f;
    return kt.f32_dot_product(va, vb) / (na * nb);
  };
  std::vector<size_t> remaining(c.size());
  for (size_t i = 0; i < c.size(); ++i) remaining[i] = i;
  std::vector<size_t> picked;
  while (picked.size() < k && !remaining.empty()) {
    // If every remaining value is NaN, no comparison below succeeds and the first remaining hit is
    // taken, so the loop still advances.
    size_t best = 0;
    float best_value = -INFINITY;
    for (size_t pos = 0; pos < remaining.size(); ++pos) {
      const auto& h = c[remaining[pos]];
      // Equal scores give a range of 0, and all-NaN scores leave it at minus infinity. Both fall
      // back to 1, so only similarity and input order decide.
      const float rel = hi - lo > 0 ? (h.score - lo) / (hi - lo) : 1.0f;
      // Starting at 0 makes a negative cosine count as 0, and a NaN cosine fails the comparison
      // and is skipped.
      float s = 0.0f;
      for (size_t p : picked) {
        const float v = sim(h, c[p]);
        if (v > s) s = v;
      }
      const float value = lambda * rel - (1.0f - lambda) * s;
      // The strict comparison keeps the earliest hit on a tie and never lets a NaN value win.
      if (value > best_value) {
        best = pos;
        best_value = value;
      }
    }
    picked.push_back(remaining[best]);
    // An order-preserving erase is needed, since ties are settled by position; swapping in the
    // last element would change them.
    remaining.erase(remaining.begin() + static_cast<ptrdiff_t>(best));
  }
  Keys keys;
  for (size_t p : picked) keys.push_back(c[p].record.key);
  return keys;
}

TEST(MmrTest, SameAsRecomputingEveryCosineAtEveryPick) {
  // The fixed seed repeats the same rounds on each run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (int round = 0; round < 60; ++round) {
    Hits c;
    const size_t n = 1 + rng() % 60;
    for (size_t i = 0; i < n; ++i) {
      std::optional<std::vector<float>> v;
      switch (rng() % 6) {
        case 0: break;                                        // no vector
        case 1: v = std::vector<float>(8, 0.0f); break;       // zero norm
        case 2: v = std::vector<float>(3, 1.0f); break;       // another length
        default:
          v = std::vector<float>(8);
          for (float& f : *v) f = normal(rng) + (rng() % 2 ? 2.0f : 0.0f);  // clustered
      }
      // Only five distinct scores, 0 to 1 in steps of 0.25, so ties are frequent; about one hit in
      // ten has NaN.
      const float score = rng() % 10 == 0 ? NAN : static_cast<float>(rng() % 5) / 4.0f;
      c.push_back(hit("k" + std::to_string(i), score, std::move(v)));
    }
    // The same five steps include both ends, pure similarity at 0 and pure score at 1.
    const float lambda = static_cast<float>(rng() % 5) / 4.0f;
    const size_t k = 1 + rng() % n;
    EXPECT_EQ(keys_of(mmr_select(c, lambda, k)), mmr_by_the_rule(c, lambda, k)) << round;
  }
}

TEST(GroupingTest, KeepsAtMostGroupSizePerValue) {
  const Hits hits = {with_field("r1", Value::string("red")), with_field("r2", Value::string("red")),
                     with_field("b1", Value::string("blue")), with_field("n1", std::nullopt),
                     with_field("n2", std::nullopt)};
  // Hits without the field form a group of their own, so n1 stays and n2 is dropped just as r2 is.
  EXPECT_EQ(keys_of(group_hits(hits, "color", 1, 10)), (Keys{"r1", "b1", "n1"}));
  EXPECT_EQ(keys_of(group_hits(hits, "color", 2, 10)), (Keys{"r1", "r2", "b1", "n1", "n2"}));
  // Stops at top_k even when later hits open new groups.
  EXPECT_EQ(keys_of(group_hits(hits, "color", 1, 2)), (Keys{"r1", "b1"}));
  EXPECT_TRUE(group_hits(hits, "color", 1, 0).empty());
  // A field no record has: one group of the empty key.
  EXPECT_EQ(keys_of(group_hits(hits, "size", 2, 10)), (Keys{"r1", "r2"}));
}

TEST(GroupingTest, ValuesOfDifferentKindsNeverShareAGroup) {
  // All but the last three hold something that could read as 1 or as nothing; int2 alone repeats
  // an earlier value and must be dropped.
  const Hits hits = {with_field("int", Value::integer(1)),     with_field("float", Value::float64(1.0)),
                     with_field("string", Value::string("1")), with_field("list", Value::list_int({1})),
                     with_field("null", Value::null()),        with_field("none", std::nullopt),
                     with_field("int2", Value::integer(1)),    with_field("empty", Value::string(""))};
  EXPECT_EQ(keys_of(group_hits(hits, "color", 1, 100)),
            (Keys{"int", "float", "string", "list", "null", "none", "empty"}));
  // The kind is part of the key, which keeps integer 1 apart from float 1.0 and the string "1".
  EXPECT_EQ(group_key(hits[0].record, "color"), "Int(1)");
  EXPECT_EQ(group_key(hits[5].record, "color"), "");
}

}  // namespace
}  // namespace quelm::mmr_test
