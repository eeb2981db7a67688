#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "index/kernels.h"
#include "model/config.h"
#include "model/hardware.h"

namespace quelm::kernels_test {
namespace {

using Fn = float (*)(F32Span, F32Span);
using DnFn = DotNorm (*)(F32Span, F32Span);

struct Family {
  const char* name;
  unsigned lanes;
  Fn l2;
  Fn dot;
  DnFn dn;
};

// Both lane families, each through its dispatching entry (wide registers when available) and
// through the portable emulation.
const Family kFamilies[] = {
    {"x8", 8, euclidean_distance_sq_f32x8, f32_dot_product_f32x8, f32_dot_and_norm_b_sq_f32x8},
    {"x16", 16, euclidean_distance_sq_f32x16, f32_dot_product_f32x16, f32_dot_and_norm_b_sq_f32x16},
    {"portable x8", 8, portable::euclidean_distance_sq_f32x8, portable::f32_dot_product_f32x8,
     portable::f32_dot_and_norm_b_sq_f32x8},
    {"portable x16", 16, portable::euclidean_distance_sq_f32x16, portable::f32_dot_product_f32x16,
     portable::f32_dot_and_norm_b_sq_f32x16},
};

TEST(Kernels, MismatchedOrEmptyLengthsGiveZero) {
  std::vector<float> a3{1, 2, 3}, b4{1, 2, 3, 4}, e;
  for (const auto& f : kFamilies) {
    EXPECT_EQ(f.l2(a3, b4), 0.0f) << f.name;
    EXPECT_EQ(f.dot(a3, b4), 0.0f) << f.name;
    EXPECT_EQ(f.dn(a3, b4), (DotNorm{0, 0})) << f.name;
    EXPECT_EQ(f.l2(e, e), 0.0f) << f.name;
    EXPECT_EQ(f.dot(e, e), 0.0f) << f.name;
    EXPECT_EQ(f.dn(e, e), (DotNorm{0, 0})) << f.name;
  }
}

TEST(Kernels, ExactValuesOnSmallIntegers) {
  std::vector<float> a(13), b(13);
  for (int i = 0; i < 13; ++i) {
    a[i] = float(i + 1);
    b[i] = float(2 * i);
  }
  // sum (i+1)(2i) = 2*sum(i^2+i) for i<13 = 2*(650+78) = 1456; sum (1-i)^2 = sum (i-1)^2 = 1+0+1+..+121 = 507
  for (const auto& f : kFamilies) {
    EXPECT_EQ(f.dot(a, b), 1456.0f) << f.name;
    EXPECT_EQ(f.l2(a, b), 507.0f) << f.name;
    EXPECT_EQ(f.dn(a, b), (DotNorm{1456.0f, 2600.0f})) << f.name;  // 4 * sum i^2 = 4*650
  }
}

// Hand-built reference for the fixed order: lanes of whole blocks, groups of four in lane
// order, then the tail one by one. Values chosen so that different orders round differently.
template <unsigned W>
float reference_dot(const std::vector<float>& a, const std::vector<float>& b) {
  size_t n = a.size(), whole = n - n % W;
  std::vector<float> lanes(W, 0.0f);
  for (size_t i = 0; i < whole; ++i) lanes[i % W] += a[i] * b[i];
  std::vector<float> groups;
  for (unsigned g = 0; g < W / 4; ++g)
    groups.push_back(((lanes[4 * g] + lanes[4 * g + 1]) + lanes[4 * g + 2]) + lanes[4 * g + 3]);
  float total = W == 8 ? groups[0] + groups[1] : (groups[0] + groups[1]) + (groups[2] + groups[3]);
  for (size_t i = whole; i < n; ++i) total += a[i] * b[i];
  return total;
}

TEST(Kernels, ReductionOrderOnOddLengths) {
  // With n = 13, eight lanes take one block and add five elements singly; sixteen lanes take no
  // block and add all thirteen. Large and small magnitudes make the two orders differ.
  // Lane sums absorb small terms into 1e8 differently from a left-to-right sum.
  std::vector<float> a{1e8f, 3, 3, 3, 3, 3, 3, 3, -1e8f, 3, 3, 3, 3}, b(13, 1.0f);
  float want8 = reference_dot<8>(a, b), want16 = reference_dot<16>(a, b);
  ASSERT_NE(want8, want16) << "fixture should tell the two orders apart";
  EXPECT_EQ(want16, 12.0f);  // sixteen lanes: no block, thirteen single additions
  for (const auto& f : kFamilies) {
    EXPECT_EQ(f.dot(a, b), f.lanes == 8 ? want8 : want16) << f.name;
    EXPECT_EQ(f.dn(a, b).dot, f.lanes == 8 ? want8 : want16) << f.name;
  }

  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-1000, 1000);
  for (size_t n : {1u, 7u, 15u, 17u, 31u, 33u, 100u, 129u}) {
    std::vector<float> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      x[i] = d(gen) * ((i % 5 == 0) ? 1e4f : 1e-3f);
      y[i] = d(gen);
    }
    for (const auto& f : kFamilies)
      EXPECT_EQ(f.dot(x, y), f.lanes == 8 ? reference_dot<8>(x, y) : reference_dot<16>(x, y))
          << f.name << " n=" << n;
  }
}

// Sixteen lanes over one whole block reduce as (g0 + g1) + (g2 + g3), each group of four in
// lane order. Here the groups are 1e8, 12, -1e8 and 12: that order gives 32, while
// ((g0 + g1) + g2) + g3 gives 28 and a left-to-right sum 21.
TEST(Kernels, SixteenLaneReductionOrderOnAWholeBlock) {
  std::vector<float> a{1e8f, 3, 3, 3, 3, 3, 3, 3, -1e8f, 3, 3, 3, 3, 3, 3, 3}, b(16, 1.0f);
  EXPECT_EQ(reference_dot<16>(a, b), 32.0f);
  for (const auto& f : kFamilies) {
    if (f.lanes != 16) continue;
    EXPECT_EQ(f.dot(a, b), 32.0f) << f.name;
    EXPECT_EQ(f.dn(a, b).dot, 32.0f) << f.name;
  }
}

TEST(Kernels, WideVersionsMatchPortableBitForBitAndFamiliesAgree) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> d(-1, 1);
  for (size_t n = 1; n <= 100; ++n) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = d(gen);
      b[i] = d(gen);
    }
    EXPECT_EQ(euclidean_distance_sq_f32x8(a, b), portable::euclidean_distance_sq_f32x8(a, b));
    EXPECT_EQ(euclidean_distance_sq_f32x16(a, b), portable::euclidean_distance_sq_f32x16(a, b));
    EXPECT_EQ(f32_dot_product_f32x8(a, b), portable::f32_dot_product_f32x8(a, b));
    EXPECT_EQ(f32_dot_product_f32x16(a, b), portable::f32_dot_product_f32x16(a, b));
    EXPECT_EQ(f32_dot_and_norm_b_sq_f32x8(a, b), portable::f32_dot_and_norm_b_sq_f32x8(a, b));
    EXPECT_EQ(f32_dot_and_norm_b_sq_f32x16(a, b), portable::f32_dot_and_norm_b_sq_f32x16(a, b));

    float tol = 1e-5f * float(n);
    EXPECT_NEAR(euclidean_distance_sq_f32x8(a, b), euclidean_distance_sq_f32x16(a, b), tol);
    EXPECT_NEAR(f32_dot_product_f32x8(a, b), f32_dot_product_f32x16(a, b), tol);
    auto d8 = f32_dot_and_norm_b_sq_f32x8(a, b), d16 = f32_dot_and_norm_b_sq_f32x16(a, b);
    EXPECT_NEAR(d8.dot, d16.dot, tol);
    EXPECT_NEAR(d8.norm_b_sq, d16.norm_b_sq, tol);
  }
}

// The row forms give each row exactly the pair form's result, whatever the length (with and
// without a remainder past the wide blocks) and the row count (whole groups of four and not).
// Values spread over many magnitudes make any other summation order round differently.
TEST(Kernels, RowFormsMatchThePairFormBitForBit) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> mant(-1, 1);
  std::uniform_int_distribution<int> expo(-12, 12);
  auto draw = [&] { return std::ldexp(mant(gen), expo(gen)); };
  struct Rows {
    const char* name;
    RowsFn rows;
    Fn pair;
  };
  const Rows forms[] = {
      {"l2 x8", kernels_for_lanes(8).euclidean_distance_sq_rows, euclidean_distance_sq_f32x8},
      {"l2 x16", kernels_for_lanes(16).euclidean_distance_sq_rows, euclidean_distance_sq_f32x16},
      {"dot x8", kernels_for_lanes(8).f32_dot_product_rows, f32_dot_product_f32x8},
      {"dot x16", kernels_for_lanes(16).f32_dot_product_rows, f32_dot_product_f32x16},
      {"portable l2 x8", portable::euclidean_distance_sq_rows_f32x8, portable::euclidean_distance_sq_f32x8},
      {"portable l2 x16", portable::euclidean_distance_sq_rows_f32x16, portable::euclidean_distance_sq_f32x16},
      {"portable dot x8", portable::f32_dot_product_rows_f32x8, portable::f32_dot_product_f32x8},
      {"portable dot x16", portable::f32_dot_product_rows_f32x16, portable::f32_dot_product_f32x16},
  };
  for (size_t n : {0, 1, 5, 8, 15, 16, 17, 37, 64, 128, 131})
    for (size_t count : {0, 1, 3, 4, 5, 8, 11, 12, 13, 24}) {  // from 12 rows on, rows ahead are prefetched
      std::vector<float> q(n), rows(n * count);
      for (auto& x : q) x = draw();
      for (auto& x : rows) x = draw();
      for (const Rows& f : forms) {
        std::vector<float> out(count, -1.0f);
        f.rows(q, rows.data(), count, out.data());
        for (size_t r = 0; r < count; ++r) {
          const float want = f.pair(q, F32Span(rows.data() + r * n, n));
          EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(want))
              << f.name << " n " << n << " rows " << count << " row " << r;
        }
      }
    }
}

// The group forms, and every family's pair form, lie within what any order of summation keeps
// of the exact value (the bound the waiting-node scan skips rows by): gamma(n) * sum |q[i] r[i]|
// for a dot product, gamma(n + 2) of a squared distance. Rows are read from their places in the
// groups, the last group partly filled.
TEST(Kernels, GroupFormsAndPairFormsStayWithinTheSummationBound) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> mant(-1, 1);
  std::uniform_int_distribution<int> expo(-8, 8);
  auto draw = [&] { return std::ldexp(mant(gen), expo(gen)); };
  const double u = 0x1p-24;
  auto gamma = [&](double n) { return n * u / (1.0 - n * u); };
  for (size_t n : {1, 2, 5, 8, 15, 16, 17, 37, 128, 1536}) {
    const size_t count = 19;  // three groups, the last with three rows
    const size_t groups = (count + 7) / 8;
    std::vector<float> q(n), rows(n * count), grouped(groups * 8 * n, 0.0f);
    for (auto& x : q) x = draw();
    for (auto& x : rows) x = draw();
    for (size_t r = 0; r < count; ++r)
      for (size_t c = 0; c < n; ++c) grouped[(r / 8 * n + c) * 8 + r % 8] = rows[r * n + c];
    std::vector<float> dots(groups * 8), l2s(groups * 8);
    f32_dot_product_groups8(q, grouped.data(), groups, dots.data());
    euclidean_distance_sq_groups8(q, grouped.data(), groups, l2s.data());
    for (size_t r = 0; r < count; ++r) {
      const F32Span row(rows.data() + r * n, n);
      long double dot = 0, abs_dot = 0, l2 = 0;
      for (size_t c = 0; c < n; ++c) {
        dot += (long double)q[c] * row[c];
        abs_dot += std::abs((long double)q[c] * row[c]);
        l2 += ((long double)q[c] - row[c]) * ((long double)q[c] - row[c]);
      }
      const double dot_bound = gamma(double(n)) * double(abs_dot), l2_bound = gamma(double(n) + 2) * double(l2);
      EXPECT_LE(std::abs(dots[r] - double(dot)), dot_bound) << "groups, n " << n << " row " << r;
      EXPECT_LE(std::abs(l2s[r] - double(l2)), l2_bound) << "groups, n " << n << " row " << r;
      for (const Family& f : kFamilies) {
        EXPECT_LE(std::abs(f.dot(q, row) - double(dot)), dot_bound) << f.name << ", n " << n << " row " << r;
        EXPECT_LE(std::abs(f.l2(q, row) - double(l2)), l2_bound) << f.name << ", n " << n << " row " << r;
      }
    }
  }
}

// The table is the hardware profile's family: the processor's, or the one the testing setting
// chose for this process (the CI run of these tests under the other family relies on it).
TEST(Kernels, TableFollowsTheHardwareProfile) {
  const KernelTable& k = kernels();
  EXPECT_EQ(k.lanes, CAPS->kernel_lanes);
  const uint8_t setting = HardwareScout::lanes_setting(process_env());
  EXPECT_EQ(k.lanes, setting != 0 ? setting : CAPS->simd_level == kSimdAvx512 ? 16u : 8u);
  EXPECT_EQ(&k, &kernels());
  std::vector<float> a{3, 4}, b{0, 0};
  EXPECT_EQ(k.euclidean_distance_sq(a, b), 25.0f);
  EXPECT_EQ(k.f32_dot_and_norm_b_sq(b, a), (DotNorm{0, 25}));
}

}  // namespace
}  // namespace quelm::kernels_test
