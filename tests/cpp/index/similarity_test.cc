#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "index/filter.h"
#include "index/hnsw_node.h"
#include "index/similarity.h"

namespace quelm::similarity_test {
namespace {

using VR = VectorRepresentations;
constexpr auto kCos = DistanceMetric::Cosine;
constexpr auto kL2 = DistanceMetric::Euclidean;
constexpr auto kDot = DistanceMetric::SparseDot;

float sim(std::vector<float> q, const VR& v, DistanceMetric m, std::optional<float> qn = std::nullopt) {
  return calculate_similarity(q, qn, std::nullopt, std::nullopt, v, m);
}

TEST(Similarity, FloatVectorsByMetric) {
  EXPECT_NEAR(sim({1, 2, 3}, VR::full({1, 2, 3}), kCos), 1.0f, 1e-6);
  EXPECT_NEAR(sim({1, 2, 3}, VR::full({1, 2, 3}), kCos, std::sqrt(14.0f)), 1.0f, 1e-6);
  EXPECT_EQ(sim({1, 0}, VR::full({0, 1}), kCos), 0.0f);
  EXPECT_EQ(sim({0, 0}, VR::full({1, 1}), kCos), 0.0f);  // zero query
  EXPECT_EQ(sim({1, 1}, VR::full({0, 0}), kCos), 0.0f);  // zero stored vector
  EXPECT_EQ(sim({1, 1}, VR::full({1, 1, 1}), kCos), 0.0f);  // lengths differ
  EXPECT_EQ(sim({}, VR::full({}), kCos), 0.0f);

  // Euclidean: negated squared distance; identical vectors give -0, never above 0.
  EXPECT_EQ(sim({0, 0}, VR::full({3, 4}), kL2), -25.0f);
  float same = sim({1, 2}, VR::full({1, 2}), kL2);
  EXPECT_EQ(same, 0.0f);
  EXPECT_TRUE(std::signbit(same));
  float mismatch = sim({1, 2}, VR::full({1, 2, 3}), kL2);  // kernel yields 0: ties with a match
  EXPECT_EQ(mismatch, 0.0f);
  EXPECT_TRUE(std::signbit(mismatch));
}

TEST(Similarity, EncodingsUnderEveryMetric) {
  const VR encodings[] = {VR::binary({1, 2}), VR::turbo({0x12}), VR::sq8({127, 0}, 1.0f), VR::full({1, 0}),
                          VR::mmap_full(), VR::none()};
  for (const auto& v : encodings) EXPECT_EQ(sim({1, 0}, v, kDot), 0.0f) << int(v.kind());
  // No binary or 4-bit query form: those encodings score 0 under every metric.
  for (auto m : {kCos, kL2}) {
    EXPECT_EQ(sim({1, 0}, VR::binary({1}), m), 0.0f);
    EXPECT_EQ(sim({1, 0}, VR::turbo({1}), m), 0.0f);
    EXPECT_EQ(sim({1, 0}, VR::none(), m), 0.0f);
    EXPECT_EQ(sim({1, 0}, VR::mmap_full(), m), 0.0f);
  }
}

TEST(Similarity, BinaryAndTurboQueryForms) {
  std::vector<uint64_t> q{0xFF, 0};
  // 8 differing bits over two query words of 64 bits.
  EXPECT_EQ(calculate_similarity({}, std::nullopt, std::span<const uint64_t>(q), std::nullopt, VR::binary({0, 0}), kDot),
            1.0f - 8.0f / 128.0f);
  std::vector<uint8_t> tq{0xF1};  // low 1, high -1
  // stored low 2, high 3: 1*2 + (-1)*3 = -1; factor 49 gives -1.
  EXPECT_EQ(calculate_similarity({}, std::nullopt, std::nullopt, TurboQuery{tq, 49.0f}, VR::turbo({0x32}), kCos), -1.0f);
}

TEST(Similarity, Sq8UsesItsOwnLengthOnly) {
  // Codes [127, 0] with scale 2 stand for [2, 0]; the query's third component is ignored.
  EXPECT_NEAR(sim({2, 0, 100}, VR::sq8({127, 0}, 2.0f), kCos), 1.0f, 1e-6);
  EXPECT_NEAR(sim({1, 0, 100}, VR::sq8({127, 0}, 2.0f), kL2), -1.0f, 1e-6);
  EXPECT_EQ(sim({0, 0}, VR::sq8({127, 0}, 2.0f), kCos), 0.0f);
}

TEST(CachedNorms, Rule) {
  const float eps = 1.1920929e-07f;
  struct Case {
    VR v;
    DistanceMetric m;
    float inv, sq;
  } cases[] = {
      {VR::full({3, 4}), kCos, 0.2f, 25.0f},
      {VR::full({3, 4}), kL2, 0.2f, 25.0f},
      {VR::full({3, 4}), kDot, 0, 0},
      {VR::sq8({127}, 1.0f), kCos, 0, 0},  // no float view
      {VR::binary({1}), kL2, 0, 0},
      {VR::full({}), kCos, 0, 0},
      {VR::full({eps}), kCos, 0, 0},  // norm exactly 2^-23: the bound is strict
  };
  for (const auto& c : cases) {
    CachedNorms n = cached_norms_for_metric(c.v, c.m);
    EXPECT_FLOAT_EQ(n.inv_norm, c.inv);
    EXPECT_FLOAT_EQ(n.norm_sq, c.sq);
  }
  EXPECT_GT(cached_norms_for_metric(VR::full({2 * eps}), kCos).inv_norm, 0.0f);
}

TEST(PassesFilter, Words) {
  using W = std::vector<uint64_t>;
  struct Case {
    W filter, bitset;
    bool pass;
  } cases[] = {
      {{~0ULL}, {}, true},             // all-pass filter ignores the bitset
      {{~0ULL, 0}, {~0ULL}, true},     // two words, second zero
      {{1, 0}, {1}, true},
      {{1, 2}, {1}, false},            // non-zero word beyond the bitset
      {{0b101}, {0b111}, true},
      {{0b101}, {0b100}, false},
      {{}, {}, true},
      {{1}, {1, 0xFF}, true},          // extra bitset words do not matter
  };
  for (const auto& c : cases) EXPECT_EQ(passes_filter(c.filter, c.bitset), c.pass);
}

// A mapped range over memory owned by a shared float buffer, as the vector store hands out.
VR mapped(std::vector<float> values) {
  auto buf = std::make_shared<std::vector<float>>(std::move(values));
  return VR::mmap_full(MappedRange{buf, reinterpret_cast<const uint8_t*>(buf->data()), buf->size() * 4});
}

TEST(CosineSimilarity, FloatCosineCases) {
  const struct {
    const char* name;
    VR a, b;
    std::optional<float> want;
  } cases[] = {
      {"equal", VR::full({0.3f, -1.5f, 2.0f}), VR::full({0.3f, -1.5f, 2.0f}), 1.0f},
      {"orthogonal", VR::full({1, 0}), VR::full({0, 1}), 0.0f},
      {"opposite", VR::full({1, 2}), VR::full({-1, -2}), -1.0f},
      {"zero norm", VR::full({0, 0}), VR::full({1, 1}), std::nullopt},
      {"length 3 vs 4", VR::full({1, 2, 3}), VR::full({1, 2, 3, 4}), std::nullopt},
      {"both empty", VR::full({}), VR::full({}), std::nullopt},
      {"full vs mapped", VR::full({1, 1, 0}), mapped({1, 1, 0}), 1.0f},
      {"mapped vs mapped", mapped({3, 4}), mapped({4, 3}), 24.0f / 25.0f},
      {"sq8 vs full", VR::sq8({1, 2}, 1.0f), VR::full({1, 2}), std::nullopt},
      {"none vs full", VR::none(), VR::full({1}), std::nullopt},
      {"binary vs binary", VR::binary({1}), VR::binary({1}), std::nullopt},
      {"unmapped vs full", VR::mmap_full(), VR::full({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = cosine_similarity(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-6);
    }
  }
}

TEST(CosineSimilarity, FloatCosineLongerThanOneBlockUsesEveryElement) {
  // 19 elements: two whole blocks of eight plus a tail; the tail decides the result.
  std::vector<float> a(19, 0.0f), b(19, 0.0f);
  a[18] = 2.0f;
  b[18] = 5.0f;
  a[3] = 1.0f;
  EXPECT_NEAR(*cosine_similarity(VR::full(a), VR::full(b)), 2.0f / std::sqrt(5.0f), 1e-6);
}

TEST(CosineSimilarity, Sq8CosineIsTheRescaledDotOverTheCommonPrefix) {
  // Lengths 3 and 5: only the first three codes count; no normalisation.
  const VR a = VR::sq8({1, 2, 3}, 127.0f);
  const VR b = VR::sq8({1, 1, 1, 100, 100}, 254.0f);
  EXPECT_FLOAT_EQ(*cosine_similarity(a, b), 12.0f);
  EXPECT_FLOAT_EQ(*cosine_similarity(b, a), 12.0f);
  // Present even when one side is empty.
  EXPECT_EQ(*cosine_similarity(VR::sq8({}, 1.0f), a), 0.0f);
}

TEST(CosineSimilarity, Sq8CosineOfLongVectorsDoesNotOverflow) {
  // 140,000 products of 16384 sum to 2,293,760,000: beyond a 32-bit signed accumulator.
  const VR a = VR::sq8(std::vector<int8_t>(140'000, -128), 127.0f);
  const float got = *cosine_similarity(a, a);
  EXPECT_FLOAT_EQ(got, 2'293'760'000.0f);
  EXPECT_GT(got, 0.0f);
}

}  // namespace
}  // namespace quelm::similarity_test
