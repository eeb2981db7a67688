/*
 * Computes the dot products of a block of kBlockRows rows with columns packed into panels, and
 * turns such products into lower and upper bounds on squared distances. ColumnPanels lays the
 * columns out so that a kernel reads the same dimension of kPanelW columns at once. The public
 * functions at the end each pick an implementation for the running CPU on their first call and
 * keep it in a static. The variants of one function must agree on layout, tails and empty input,
 * since callers cannot tell which one runs.
 */
#include "index/block_product.h"

#include <algorithm>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/kernels.h"

namespace quelm {
namespace {

// The AVX-512 kernel covers a panel's width with one register of 16 floats and the AVX2 kernel
// with two of 8, so both depend on this being 16.
constexpr size_t kPanelW = ColumnPanels::kPanelWidth;

// kBlockRows rows against K consecutive panels, in plain loops: the reference form, and what
// runs where no wide registers are known.
template <size_t K>
inline void rows_by_panels(const float* const* rows, size_t dim, const float* panels, float* const* out, size_t col) {
  float acc[kBlockRows][K * kPanelW] = {};
  const size_t panel_floats = dim * kPanelW;
  for (size_t d = 0; d < dim; ++d) {
    for (size_t k = 0; k < K; ++k) {
      // Panels lie one after another, panel_floats apart; within a panel the kPanelW values of
      // dimension d are adjacent. Keeping d as the outer loop reads each panel front to back.
      const float* col = panels + k * panel_floats + d * kPanelW;
      for (size_t r = 0; r < kBlockRows; ++r) {
        const float x = rows[r][d];
        for (size_t j = 0; j < kPanelW; ++j) acc[r][k * kPanelW + j] += x * col[j];
      }
    }
  }
  // The sums replace what out held; nothing is accumulated across calls. Whole panels are written,
  // padding columns included.
  for (size_t r = 0; r < kBlockRows; ++r) std::copy_n(acc[r], K * kPanelW, out[r] + col);
}

// first and n count panels, not columns, and out[r] begins at the first column of panel first.
// With first = 2 and n = 7, panels 2 to 5 go in one group of four, then case 3 takes panels 6 to 8
// and writes from column (6 - 2) * 16 = 64.
void products_portable(const float* const* rows, const ColumnPanels& cp, size_t first, size_t n, float* const* out) {
  const size_t dim = cp.dim(), end = first + n;
  size_t p = first;
  for (; p + 4 <= end; p += 4) rows_by_panels<4>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
  switch (end - p) {
    case 3:
      rows_by_panels<3>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
      break;
    case 2:
      rows_by_panels<2>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
      break;
    case 1:
      rows_by_panels<1>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
      break;
    default:
      break;
  }
}

#if defined(__x86_64__)
// The same with the sums in registers: K panels of one 16-lane register each.
template <size_t K>
[[gnu::target("avx512f"), gnu::always_inline]] inline void rows_by_panels_avx512(const float* const* rows, size_t dim,
                                                                                const float* panels,
                                                                                float* const* out, size_t col) {
  __m512 acc[kBlockRows][K];
#pragma GCC unroll 8
  for (size_t r = 0; r < kBlockRows; ++r)
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) acc[r][k] = _mm512_setzero_ps();
  const size_t panel_floats = dim * kPanelW;
  for (size_t d = 0; d < dim; ++d) {
    __m512 col[K];
#pragma GCC unroll 4
    // This load requires a 64-byte aligned address. A panel row is 16 floats, or 64 bytes, so
    // every row is aligned once the panel data starts aligned.
    for (size_t k = 0; k < K; ++k) col[k] = _mm512_load_ps(panels + k * panel_floats + d * kPanelW);
#pragma GCC unroll 8
    for (size_t r = 0; r < kBlockRows; ++r) {
      const __m512 x = _mm512_set1_ps(rows[r][d]);
#pragma GCC unroll 4
      // The fused step rounds once where a separate multiply and add round twice, so the last bits
      // may differ from the portable sums.
      for (size_t k = 0; k < K; ++k) acc[r][k] = _mm512_fmadd_ps(x, col[k], acc[r][k]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < kBlockRows; ++r)
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) _mm512_storeu_ps(out[r] + col + k * kPanelW, acc[r][k]);
}

// Splits the panels into groups of four and a remainder just as products_portable does, so the
// output positions are the same.
[[gnu::target("avx512f")]] void products_avx512(const float* const* rows, const ColumnPanels& cp, size_t first, size_t n,
                                                float* const* out) {
  const size_t dim = cp.dim(), end = first + n;
  size_t p = first;
  for (; p + 4 <= end; p += 4) rows_by_panels_avx512<4>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
  switch (end - p) {
    case 3:
      rows_by_panels_avx512<3>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
      break;
    case 2:
      rows_by_panels_avx512<2>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
      break;
    case 1:
      rows_by_panels_avx512<1>(rows, dim, cp.panel(p), out, (p - first) * kPanelW);
      break;
    default:
      break;
  }
}

// Eight lanes: one panel (two registers) at a time, which fills the sixteen registers.
[[gnu::target("avx2,fma")]] void products_avx2(const float* const* rows, const ColumnPanels& cp, size_t first, size_t n,
                                               float* const* out) {
  const size_t dim = cp.dim();
  for (size_t p = first; p < first + n; ++p) {
    const float* panel = cp.panel(p);
    __m256 lo[kBlockRows], hi[kBlockRows];
#pragma GCC unroll 8
    for (size_t r = 0; r < kBlockRows; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      // Both halves of the panel row are loaded with the aligned form, which needs 32-byte
      // alignment; the stores into out below do not.
      const __m256 c0 = _mm256_load_ps(panel + d * kPanelW), c1 = _mm256_load_ps(panel + d * kPanelW + 8);
#pragma GCC unroll 8
      for (size_t r = 0; r < kBlockRows; ++r) {
        const __m256 x = _mm256_broadcast_ss(rows[r] + d);
        lo[r] = _mm256_fmadd_ps(x, c0, lo[r]);
        hi[r] = _mm256_fmadd_ps(x, c1, hi[r]);
      }
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < kBlockRows; ++r) {
      _mm256_storeu_ps(out[r] + (p - first) * kPanelW, lo[r]);
      _mm256_storeu_ps(out[r] + (p - first) * kPanelW + 8, hi[r]);
    }
  }
}
#endif

// Plain loops that each target below vectorises: eight running minima keep the reduction from
// waiting on itself.
[[gnu::always_inline]] inline double brackets_loop(const float* products, size_t n, double xx, double xn,
                                                   const double* sq, const double* norm, double gamma, double floor,
                                                   double* low, double* high) {
  constexpr size_t kMinLanes = 8;
  double m[kMinLanes];
  // Starting from infinity makes the result infinity when n is 0 and lets unused lanes drop out of
  // the final minimum.
  for (double& x : m) x = std::numeric_limits<double>::infinity();
  size_t c = 0;
  auto one = [&](size_t i) {
    // With xx and sq[i] as squared lengths, this is |x|^2 - 2 x.c + |c|^2. For xx = 25, a product
    // of 10 and sq = 9 it gives 25 - 20 + 9 = 14.
    const double d = xx - 2.0 * double(products[i]) + sq[i];
    // The margin scales with the sizes of the terms, not with d, because d can cancel to almost
    // nothing while the rounding error of its terms remains. Continuing the example with xn = 5,
    // norm = 3, gamma = 0.01 and floor = 0: e = 0.01 * (25 + 30 + 9) = 0.64, so low = 13.36 and
    // high = 14.64.
    const double e = gamma * (xx + 2.0 * xn * norm[i] + sq[i]) + floor;
    low[i] = d - e;
    high[i] = d + e;
  };
  for (; c + kMinLanes <= n; c += kMinLanes)
    for (size_t j = 0; j < kMinLanes; ++j) {
      one(c + j);
      m[j] = std::min(m[j], high[c + j]);
    }
  // The tail goes into lane 0: for n = 19, two rounds of eight cover 0 to 15 and this loop takes
  // 16 to 18.
  for (; c < n; ++c) {
    one(c);
    m[0] = std::min(m[0], high[c]);
  }
  double least = m[0];
  for (size_t j = 1; j < kMinLanes; ++j) least = std::min(least, m[j]);
  return least;
}

using BracketsFn = double (*)(const float*, size_t, double, double, const double*, const double*, double, double,
                              double*, double*);

double brackets_portable(const float* p, size_t n, double xx, double xn, const double* sq, const double* norm,
                         double gamma, double floor, double* low, double* high) {
  return brackets_loop(p, n, xx, xn, sq, norm, gamma, floor, low, high);
}

#if defined(__x86_64__)
// The shared loop is forced inline, so it is compiled here with AVX2 and FMA enabled; a plain call
// would run the baseline code.
[[gnu::target("avx2,fma")]] double brackets_avx2(const float* p, size_t n, double xx, double xn, const double* sq,
                                                 const double* norm, double gamma, double floor, double* low,
                                                 double* high) {
  return brackets_loop(p, n, xx, xn, sq, norm, gamma, floor, low, high);
}
[[gnu::target("avx512f")]] double brackets_avx512(const float* p, size_t n, double xx, double xn, const double* sq,
                                                  const double* norm, double gamma, double floor, double* low,
                                                  double* high) {
  const __m512d vxx = _mm512_set1_pd(xx), vxn2 = _mm512_set1_pd(2.0 * xn), two = _mm512_set1_pd(2.0);
  const __m512d vg = _mm512_set1_pd(gamma), vf = _mm512_set1_pd(floor);
  __m512d least = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  size_t c = 0;
  for (; c + 8 <= n; c += 8) {
    // The zero-masked forms: GCC 12's plain ones start from an undefined register it warns about.
    const __m512d pr = _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(p + c));
    const __m512d s = _mm512_loadu_pd(sq + c);
    const __m512d d = _mm512_add_pd(_mm512_sub_pd(vxx, _mm512_mul_pd(two, pr)), s);
    // This is the bracketed sum from brackets_loop, with 2 * xn already folded into vxn2. A change
    // to either formula has to be made in both places.
    const __m512d span = _mm512_add_pd(vxx, _mm512_add_pd(_mm512_mul_pd(vxn2, _mm512_loadu_pd(norm + c)), s));
    const __m512d e = _mm512_add_pd(_mm512_mul_pd(vg, span), vf);
    const __m512d hi = _mm512_add_pd(d, e);
    _mm512_storeu_pd(low + c, _mm512_sub_pd(d, e));
    _mm512_storeu_pd(high + c, hi);
    least = _mm512_maskz_min_pd(0xff, least, hi);
  }
  // The last n - c entries, fewer than eight, use the scalar formula with every array advanced by
  // c. When none are left it returns infinity, which does not affect the minimum.
  const double rest = brackets_loop(p + c, n - c, xx, xn, sq + c, norm + c, gamma, floor, low + c, high + c);
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, least);
  return std::min(*std::min_element(lanes, lanes + 8), rest);
}
#endif

double least_portable(const double* v, size_t n) {
  double m = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) m = std::min(m, v[i]);
  return m;
}

// Bit j of the result is set when v[j] is not greater than t: for {1, 5, 3} and t = 3, bits 0 and
// 2 are set, giving 5. n may be at most 32, the width of the result.
uint32_t not_above_portable(const float* v, size_t n, float t) {
  uint32_t m = 0;
  // Written as a negated comparison so that a NaN sets its bit, which v[j] <= t would not do.
  for (size_t j = 0; j < n; ++j) m |= uint32_t(!(v[j] > t)) << j;
  return m;
}

#if defined(__x86_64__)
[[gnu::target("avx512f")]] double least_avx512(const double* v, size_t n) {
  const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  __m512d m = inf;
  for (size_t i = 0; i < n; i += 8) {
    // A tail of 3 gives the mask 0b111. The masked load does not touch memory past the end and
    // fills the other lanes with infinity, so they cannot win the minimum.
    const __mmask8 k = n - i >= 8 ? __mmask8(0xff) : __mmask8((1u << (n - i)) - 1);
    m = _mm512_maskz_min_pd(0xff, m, _mm512_mask_loadu_pd(inf, k, v + i));
  }
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, m);
  return *std::min_element(lanes, lanes + 8);
}

[[gnu::target("avx512f")]] uint32_t not_above_avx512(const float* v, size_t n, float t) {
  const __m512 tv = _mm512_set1_ps(t);
  uint32_t m = 0;
  for (size_t i = 0; i < n; i += 16) {
    const size_t len = std::min<size_t>(16, n - i);
    const __mmask16 k = len == 16 ? __mmask16(0xffff) : __mmask16((1u << len) - 1);
    // The ordered comparison is false for a NaN, so after the inversion below its bit is set, as
    // in the portable form.
    const __mmask16 above = _mm512_mask_cmp_ps_mask(k, _mm512_maskz_loadu_ps(k, v + i), tv, _CMP_GT_OQ);
    // Inverting also sets the bits of lanes past the tail, and k clears them: with len = 3 and
    // above = 0b010, the result is 0b101.
    m |= uint32_t(__mmask16(~above & k)) << i;
  }
  return m;
}
#endif

BracketsFn choose_brackets() {
#if defined(__x86_64__)
  if (cpu_has_avx512f()) return brackets_avx512;
  // The AVX2 variant is compiled with FMA instructions as well, and the two are separate CPU
  // features, so both must be present.
  if (cpu_has_avx2() && __builtin_cpu_supports("fma")) return brackets_avx2;
#endif
  return brackets_portable;
}

using ProductsFn = void (*)(const float* const*, const ColumnPanels&, size_t, size_t, float* const*);

ProductsFn choose_products() {
#if defined(__x86_64__)
  if (cpu_has_avx512f()) return products_avx512;
  if (cpu_has_avx2() && __builtin_cpu_supports("fma")) return products_avx2;
#endif
  return products_portable;
}

}  // namespace

// Columns are grouped by kPanelW, rounding the panel count up: 20 columns make 2 panels, the
// second with 12 unused lanes. Each column must hold at least dim floats.
ColumnPanels::ColumnPanels(const std::vector<std::vector<float>>& columns, size_t dim)
    : dim_(dim), count_(columns.size()), panels_((columns.size() + kPanelW - 1) / kPanelW) {
  // The zero fill stays in the unused lanes of the last panel, so for finite rows their products
  // come out as 0.
  data_.assign(panels_ * dim * kPanelW, 0.0f);
  for (size_t c = 0; c < count_; ++c) {
    // Column 17 is lane 1 of panel 1; with dim = 4 it starts at 1 * 4 * 16 + 1 = 65, and its
    // dimension 2 is at 65 + 2 * 16 = 97.
    float* panel = data_.data() + (c / kPanelW) * dim * kPanelW + c % kPanelW;
    for (size_t d = 0; d < dim; ++d) panel[d * kPanelW] = columns[c][d];
  }
}

double least_of(const double* v, size_t n) {
#if defined(__x86_64__)
  // A local static is initialised once even when threads race on the first call. There is no AVX2
  // variant here, so other CPUs take the plain loop.
  static const auto fn = cpu_has_avx512f() ? least_avx512 : least_portable;
#else
  static const auto fn = least_portable;
#endif
  return fn(v, n);
}

uint32_t not_above(const float* v, size_t n, float t) {
#if defined(__x86_64__)
  static const auto fn = cpu_has_avx512f() ? not_above_avx512 : not_above_portable;
#else
  static const auto fn = not_above_portable;
#endif
  return fn(v, n, t);
}

// Fills low and high with n bounds each and returns the smallest high, or infinity when n is 0.
double distance_brackets(const float* products, size_t n, double xx, double xn, const double* sq, const double* norm,
                         double gamma, double floor, double* low, double* high) {
  static const BracketsFn brackets = choose_brackets();
  return brackets(products, n, xx, xn, sq, norm, gamma, floor, low, high);
}

// Every kernel reads all kBlockRows rows, so a caller with fewer must still pass that many
// readable row pointers and writable outputs. Each out[r] needs room for n * kPanelW floats, even
// where the last panel is only partly used.
void block_products(const float* const* rows, const ColumnPanels& panels, size_t first, size_t n, float* const* out) {
  static const ProductsFn products = choose_products();
  products(rows, panels, first, n, out);
}

}  // namespace quelm
