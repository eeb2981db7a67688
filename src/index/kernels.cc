// Built with -ffp-contract=off: the summation order is part of the contract, and a fused
// multiply-add would round differently from the portable reference.
#include "index/kernels.h"

#include <cstdint>

#include "model/hardware.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Guards the intrinsic code throughout. Without it the CPU checks answer false and the tables are
// filled from the portable templates, which give the same floats for the same lane count.
#define QUELM_X86 1
#endif

namespace quelm {
namespace {

// Adds each group of four lanes left to right, then adds the group sums pairwise. Float addition
// is not associative, so this grouping decides the last bits of the result, and the vector forms
// must reproduce it exactly. W is meant to be 8 or 16: a value other than 8 takes the second
// branch and reads l[8] to l[15].
template <unsigned W>
inline float reduce_lanes(const float* l) {
  float g0 = ((l[0] + l[1]) + l[2]) + l[3];
  float g1 = ((l[4] + l[5]) + l[6]) + l[7];
  if constexpr (W == 8) {
    return g0 + g1;
  } else {
    float g2 = ((l[8] + l[9]) + l[10]) + l[11];
    float g3 = ((l[12] + l[13]) + l[14]) + l[15];
    return (g0 + g1) + (g2 + g3);
  }
}

// Mismatched lengths and empty spans count as nothing to compute. The pair kernels return zero for
// them, so a zero result does not by itself mean that two vectors are equal or orthogonal.
inline bool skip(F32Span a, F32Span b) { return a.size() != b.size() || a.empty(); }

// The portable definition of the squared distance, which the vector forms match bit for bit at the
// same W. With n = 19 and W = 8, whole is 16: two blocks go through the lanes, then elements 16,
// 17 and 18 are added one by one to the reduced total.
template <unsigned W>
float l2_lanes(F32Span a, F32Span b) {
  if (skip(a, b)) return 0.0f;
  const size_t n = a.size(), whole = n - n % W;
  // Lane j collects the elements whose index is j modulo W, just as one slot of a vector register
  // would.
  float acc[W] = {};
  for (size_t i = 0; i < whole; i += W)
    for (unsigned j = 0; j < W; ++j) {
      float d = a[i + j] - b[i + j];
      acc[j] += d * d;
    }
  float total = reduce_lanes<W>(acc);
  // The tail joins after the reduction, in index order. Feeding it into the lanes instead would
  // change the rounding and break the match with the wide forms.
  for (size_t i = whole; i < n; ++i) {
    float d = a[i] - b[i];
    total += d * d;
  }
  return total;
}

// Follows the same summation order as l2_lanes. The 8-lane and 16-lane results may differ in their
// last bits, so scores that are to be compared exactly should come from one lane count.
template <unsigned W>
float dot_lanes(F32Span a, F32Span b) {
  if (skip(a, b)) return 0.0f;
  const size_t n = a.size(), whole = n - n % W;
  float acc[W] = {};
  for (size_t i = 0; i < whole; i += W)
    for (unsigned j = 0; j < W; ++j) acc[j] += a[i + j] * b[i + j];
  float total = reduce_lanes<W>(acc);
  for (size_t i = whole; i < n; ++i) total += a[i] * b[i];
  return total;
}

// Gets a·b and the squared norm of b, not of a, in one pass. Each of the two sums runs in
// dot_lanes order, so they equal dot_lanes(a, b) and dot_lanes(b, b) at the same W.
template <unsigned W>
DotNorm dot_norm_lanes(F32Span a, F32Span b) {
  if (skip(a, b)) return {};
  const size_t n = a.size(), whole = n - n % W;
  float dacc[W] = {}, nacc[W] = {};
  for (size_t i = 0; i < whole; i += W)
    for (unsigned j = 0; j < W; ++j) {
      dacc[j] += a[i + j] * b[i + j];
      nacc[j] += b[i + j] * b[i + j];
    }
  DotNorm r{reduce_lanes<W>(dacc), reduce_lanes<W>(nacc)};
  for (size_t i = whole; i < n; ++i) {
    r.dot += a[i] * b[i];
    r.norm_b_sq += b[i] * b[i];
  }
  return r;
}

// The row forms, one row at a time: the reference the wide row forms must match.
template <float (*Pair)(F32Span, F32Span)>
void rows_one_by_one(F32Span q, const float* rows, size_t n_rows, float* out) {
  // Rows lie back to back with no padding, each as long as the query. An empty query makes Pair
  // return 0 for each row.
  for (size_t r = 0; r < n_rows; ++r) out[r] = Pair(q, F32Span(rows + r * q.size(), q.size()));
}

#ifdef QUELM_X86

// Slot j of acc holds the same running sum as acc[j] in l2_lanes<8>. Multiply and add stay
// separate instructions because a fused one would round once instead of twice. Running this on a
// CPU without AVX2 is an illegal instruction, so it is reached through make_table, which checks
// first.
__attribute__((target("avx2"))) float l2_avx2(F32Span a, F32Span b) {
  if (skip(a, b)) return 0.0f;
  const size_t n = a.size(), whole = n - n % 8;
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < whole; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  // _mm256_store_ps faults on an address that is not 32-byte aligned, hence the alignas. The
  // inputs use unaligned loads and carry no such requirement.
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float total = reduce_lanes<8>(lanes);
  for (size_t i = whole; i < n; ++i) {
    float d = pa[i] - pb[i];
    total += d * d;
  }
  return total;
}

// The AVX2 twin of dot_lanes<8>: the same lanes, the same reduction and the same scalar tail, so a
// change to the order in one has to be made in the other.
__attribute__((target("avx2"))) float dot_avx2(F32Span a, F32Span b) {
  if (skip(a, b)) return 0.0f;
  const size_t n = a.size(), whole = n - n % 8;
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  for (size_t i = 0; i < whole; i += 8)
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float total = reduce_lanes<8>(lanes);
  for (size_t i = whole; i < n; ++i) total += pa[i] * pb[i];
  return total;
}

// Must agree with dot_norm_lanes<8>. One load of b serves both the product and the norm.
__attribute__((target("avx2"))) DotNorm dot_norm_avx2(F32Span a, F32Span b) {
  if (skip(a, b)) return {};
  const size_t n = a.size(), whole = n - n % 8;
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 dacc = _mm256_setzero_ps(), nacc = _mm256_setzero_ps();
  for (size_t i = 0; i < whole; i += 8) {
    __m256 vb = _mm256_loadu_ps(pb + i);
    dacc = _mm256_add_ps(dacc, _mm256_mul_ps(_mm256_loadu_ps(pa + i), vb));
    nacc = _mm256_add_ps(nacc, _mm256_mul_ps(vb, vb));
  }
  alignas(32) float dl[8], nl[8];
  _mm256_store_ps(dl, dacc);
  _mm256_store_ps(nl, nacc);
  DotNorm r{reduce_lanes<8>(dl), reduce_lanes<8>(nl)};
  for (size_t i = whole; i < n; ++i) {
    r.dot += pa[i] * pb[i];
    r.norm_b_sq += pb[i] * pb[i];
  }
  return r;
}

// Matches l2_lanes<16>, not l2_avx2: sixteen lanes split the elements differently. For n = 24 this
// form sums 16 in lanes and 8 in the tail, while the 8-lane form puts all 24 through its lanes.
__attribute__((target("avx512f"))) float l2_avx512(F32Span a, F32Span b) {
  if (skip(a, b)) return 0.0f;
  const size_t n = a.size(), whole = n - n % 16;
  const float* pa = a.data();
  const float* pb = b.data();
  __m512 acc = _mm512_setzero_ps();
  for (size_t i = 0; i < whole; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i));
    acc = _mm512_add_ps(acc, _mm512_mul_ps(d, d));
  }
  // The 512-bit aligned store needs 64 bytes of alignment, twice that of the AVX2 form.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  float total = reduce_lanes<16>(lanes);
  for (size_t i = whole; i < n; ++i) {
    float d = pa[i] - pb[i];
    total += d * d;
  }
  return total;
}

// The counterpart of dot_lanes<16>, with the product and the sum again rounded separately.
__attribute__((target("avx512f"))) float dot_avx512(F32Span a, F32Span b) {
  if (skip(a, b)) return 0.0f;
  const size_t n = a.size(), whole = n - n % 16;
  const float* pa = a.data();
  const float* pb = b.data();
  __m512 acc = _mm512_setzero_ps();
  for (size_t i = 0; i < whole; i += 16)
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(pa + i), _mm512_loadu_ps(pb + i)));
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  float total = reduce_lanes<16>(lanes);
  for (size_t i = whole; i < n; ++i) total += pa[i] * pb[i];
  return total;
}

// The counterpart of dot_norm_lanes<16>. Both accumulators see the same blocks, and both tails run
// in the same loop.
__attribute__((target("avx512f"))) DotNorm dot_norm_avx512(F32Span a, F32Span b) {
  if (skip(a, b)) return {};
  const size_t n = a.size(), whole = n - n % 16;
  const float* pa = a.data();
  const float* pb = b.data();
  __m512 dacc = _mm512_setzero_ps(), nacc = _mm512_setzero_ps();
  for (size_t i = 0; i < whole; i += 16) {
    __m512 vb = _mm512_loadu_ps(pb + i);
    dacc = _mm512_add_ps(dacc, _mm512_mul_ps(_mm512_loadu_ps(pa + i), vb));
    nacc = _mm512_add_ps(nacc, _mm512_mul_ps(vb, vb));
  }
  alignas(64) float dl[16], nl[16];
  _mm512_store_ps(dl, dacc);
  _mm512_store_ps(nl, nacc);
  DotNorm r{reduce_lanes<16>(dl), reduce_lanes<16>(nl)};
  for (size_t i = whole; i < n; ++i) {
    r.dot += pa[i] * pb[i];
    r.norm_b_sq += pb[i] * pb[i];
  }
  return r;
}

// Four rows at a time: each row keeps its own lane sums, as the pair form does. Their reduction
// is done for the four together: a 4 x 4 transpose inside each 128-bit lane puts element j of
// every group of four in register j, so ((T0 + T1) + T2) + T3 is each row's group sums in the
// pair form's order; the groups are then added pairwise across 128-bit lanes. The elements past
// the last whole block are added one by one afterwards, as the pair form does.
enum class RowOp { kL2, kDot };

// GCC 12's 512-bit shuffle intrinsics start from an undefined register, which its
// maybe-uninitialized analysis reports once they are inlined under the sanitizers.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning and would report the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One block of one row: the same subtract, multiply and add as the 16-lane pair forms. Using a
// fused multiply-add here would make row results differ from pair results.
template <RowOp Op>
__attribute__((target("avx512f"))) inline __m512 accumulate16(__m512 acc, __m512 q, const float* row) {
  const __m512 v = _mm512_loadu_ps(row);
  if constexpr (Op == RowOp::kL2) {
    const __m512 d = _mm512_sub_ps(q, v);
    return _mm512_add_ps(acc, _mm512_mul_ps(d, d));
  } else {
    return _mm512_add_ps(acc, _mm512_mul_ps(q, v));
  }
}

// The 8-lane version of accumulate16, under the same rule against fusing.
template <RowOp Op>
__attribute__((target("avx2"))) inline __m256 accumulate8(__m256 acc, __m256 q, const float* row) {
  const __m256 v = _mm256_loadu_ps(row);
  if constexpr (Op == RowOp::kL2) {
    const __m256 d = _mm256_sub_ps(q, v);
    return _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  } else {
    return _mm256_add_ps(acc, _mm256_mul_ps(q, v));
  }
}

// The four cache lines from p on (64 floats).
inline void prefetch_lines(const float* p) {
  // Sixteen floats of 4 bytes fill one 64-byte line. A prefetch is a hint and does not change the
  // results.
  for (int l = 0; l < 4; ++l) _mm_prefetch(reinterpret_cast<const char*>(p + 16 * l), _MM_HINT_T0);
}

// One element past the last whole block, computed as the scalar tails of the pair forms do.
template <RowOp Op>
inline float tail_term(float a, float b) {
  if constexpr (Op == RowOp::kL2) {
    const float d = a - b;
    return d * d;
  } else {
    return a * b;
  }
}

// Gives for each row what l2_avx512 or dot_avx512 would give, so a row's result does not depend on
// its place in a group. With n_rows = 10, rows 0 to 7 go through in two groups of four and rows 8
// and 9 through the pair form.
template <RowOp Op>
__attribute__((target("avx512f"))) void rows_avx512(F32Span q, const float* rows, size_t n_rows, float* out) {
  const size_t n = q.size(), whole = n - n % 16;
  const float* pq = q.data();
  size_t r = 0;
  // An empty query skips the grouped loop and falls to the pair form, which writes 0 for each row.
  for (; n > 0 && r + 4 <= n_rows; r += 4) {
    const float* r0 = rows + r * n;
    const float* r1 = r0 + n;
    const float* r2 = r1 + n;
    const float* r3 = r2 + n;
    __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps(), c = _mm512_setzero_ps(), d = _mm512_setzero_ps();
    // The rows are read once, front to back: ask for the group after next while this one sums.
    const float* ahead = r + 12 <= n_rows ? r0 + 8 * n : nullptr;
    for (size_t i = 0; i < whole; i += 16) {
      // The loop moves 16 floats along each of four rows, 64 floats in all, so the prefetch
      // pointer moves four times as fast as i: i = 16 asks for floats 64 to 127 of the later
      // group. The bound r + 12 <= n_rows ensures that rows r + 8 to r + 11 exist.
      if (ahead) prefetch_lines(ahead + 4 * i);
      const __m512 vq = _mm512_loadu_ps(pq + i);
      a = accumulate16<Op>(a, vq, r0 + i);
      b = accumulate16<Op>(b, vq, r1 + i);
      c = accumulate16<Op>(c, vq, r2 + i);
      d = accumulate16<Op>(d, vq, r3 + i);
    }
    // Within each 128-bit lane, t0 is a0 b0 a1 b1 and t1 is a2 b2 a3 b3; t2 and t3 hold the same
    // for c and d. The shuffles then make e0 = a0 b0 c0 d0, e1 = a1 b1 c1 d1, and so on.
    const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpackhi_ps(a, b);
    const __m512 t2 = _mm512_unpacklo_ps(c, d), t3 = _mm512_unpackhi_ps(c, d);
    const __m512 e0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 e1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 e2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 e3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    // Lane k of g now holds the sums of element group k for the rows a, b, c, d: g0 to g3 of
    // reduce_lanes, for four rows at once.
    const __m512 g = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(e0, e1), e2), e3);
    // Swaps neighbouring 128-bit lanes, so lane 0 becomes g0 + g1 and lane 2 becomes g2 + g3. The
    // next step brings lane 2 down to lane 0, giving (g0 + g1) + (g2 + g3), the order of
    // reduce_lanes<16>.
    const __m512 pairs = _mm512_add_ps(g, _mm512_shuffle_f32x4(g, g, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m512 sums = _mm512_add_ps(pairs, _mm512_shuffle_f32x4(pairs, pairs, _MM_SHUFFLE(1, 0, 3, 2)));
    alignas(16) float total[4];
    _mm_store_ps(total, _mm512_castps512_ps128(sums));
    const float* rs[4] = {r0, r1, r2, r3};
    for (unsigned j = 0; j < 4; ++j) {
      for (size_t i = whole; i < n; ++i) total[j] += tail_term<Op>(pq[i], rs[j][i]);
      out[r + j] = total[j];
    }
  }
  // The last zero to three rows. Because the pair form yields the same bits, the split between the
  // two paths does not show in the output.
  for (; r < n_rows; ++r)
    out[r] = Op == RowOp::kL2 ? l2_avx512(q, F32Span(rows + r * n, n)) : dot_avx512(q, F32Span(rows + r * n, n));
}

// The 8-lane version of rows_avx512, matching l2_avx2 and dot_avx2 row by row.
template <RowOp Op>
__attribute__((target("avx2"))) void rows_avx2(F32Span q, const float* rows, size_t n_rows, float* out) {
  const size_t n = q.size(), whole = n - n % 8;
  const float* pq = q.data();
  size_t r = 0;
  for (; n > 0 && r + 4 <= n_rows; r += 4) {
    const float* r0 = rows + r * n;
    const float* r1 = r0 + n;
    const float* r2 = r1 + n;
    const float* r3 = r2 + n;
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
    // As above; a block of 8 floats is half a line, so four lines every other block.
    const float* ahead = r + 12 <= n_rows ? r0 + 8 * n : nullptr;
    for (size_t i = 0; i < whole; i += 8) {
      if (ahead && i % 16 == 0) prefetch_lines(ahead + 4 * i);
      const __m256 vq = _mm256_loadu_ps(pq + i);
      a = accumulate8<Op>(a, vq, r0 + i);
      b = accumulate8<Op>(b, vq, r1 + i);
      c = accumulate8<Op>(c, vq, r2 + i);
      d = accumulate8<Op>(d, vq, r3 + i);
    }
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
    const __m256 e0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 e1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 e2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 e3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 g = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(e0, e1), e2), e3);
    alignas(16) float total[4];
    // There are just two 128-bit lanes here, so low plus high is the g0 + g1 of reduce_lanes<8>.
    _mm_store_ps(total, _mm_add_ps(_mm256_castps256_ps128(g), _mm256_extractf128_ps(g, 1)));
    const float* rs[4] = {r0, r1, r2, r3};
    for (unsigned j = 0; j < 4; ++j) {
      for (size_t i = whole; i < n; ++i) total[j] += tail_term<Op>(pq[i], rs[j][i]);
      out[r + j] = total[j];
    }
  }
  for (; r < n_rows; ++r)
    out[r] = Op == RowOp::kL2 ? l2_avx2(q, F32Span(rows + r * n, n)) : dot_avx2(q, F32Span(rows + r * n, n));
}

// Four rows at a time share each load of the query's codes; the differences fit 16 bits and
// their squares summed in pairs (madd) fit 32.
__attribute__((target("avx512f,avx512bw"))) inline __m512i code_term(__m512i acc, __m512i vq, const uint8_t* p) {
  // Zero-extends 32 byte codes to 16 bits so that they can be subtracted from the query's codes,
  // which arrive already widened.
  const __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  const __m512i diff = _mm512_sub_epi16(vq, v);
  // madd squares each difference and adds neighbours, leaving sixteen 32-bit sums. Two differences
  // of 255 give 65025 + 65025 = 130050, far beyond 16 bits.
  return _mm512_add_epi32(acc, _mm512_madd_epi16(diff, diff));
}

// Each step reads 32 codes from the query and from each row, so stride must be a multiple of 32
// and q must hold stride values. All stride positions are counted: padding adds nothing only where
// the query's padding equals the row's.
__attribute__((target("avx512f,avx512bw"))) void code_rows_avx512(const int16_t* q, const uint8_t* rows,
                                                                     size_t stride, size_t n_rows, uint32_t* out) {
  size_t r = 0;
  for (; r + 4 <= n_rows; r += 4) {
    const uint8_t* r0 = rows + r * stride;
    __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
    for (size_t i = 0; i < stride; i += 32) {
      const __m512i vq = _mm512_loadu_si512(q + i);
      a = code_term(a, vq, r0 + i);
      b = code_term(b, vq, r0 + stride + i);
      c = code_term(c, vq, r0 + 2 * stride + i);
      d = code_term(d, vq, r0 + 3 * stride + i);
    }
    // Integer addition is exact, so the lanes may be reduced in whatever order the intrinsic
    // picks, unlike in the float kernels.
    out[r] = uint32_t(_mm512_reduce_add_epi32(a));
    out[r + 1] = uint32_t(_mm512_reduce_add_epi32(b));
    out[r + 2] = uint32_t(_mm512_reduce_add_epi32(c));
    out[r + 3] = uint32_t(_mm512_reduce_add_epi32(d));
  }
  // The remaining one to three rows take the scalar loop, which gives the same integers.
  if (r < n_rows) portable::code_distance_sq_rows(q, rows + r * stride, stride, n_rows - r, out + r);
}

#pragma GCC diagnostic pop

// Works in steps of 16 codes, one row at a time, so this form needs stride to be a multiple of 16.
__attribute__((target("avx2"))) void code_rows_avx2(const int16_t* q, const uint8_t* rows, size_t stride,
                                                     size_t n_rows, uint32_t* out) {
  for (size_t r = 0; r < n_rows; ++r) {
    const uint8_t* row = rows + r * stride;
    __m256i acc = _mm256_setzero_si256();
    for (size_t i = 0; i < stride; i += 16) {
      const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
      const __m256i diff = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i)), v);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(diff, diff));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    uint32_t total = 0;
    for (uint32_t x : lanes) total += x;
    out[r] = total;
  }
}

// Both flags are needed: the 16-bit subtract and madd on 512-bit registers belong to AVX-512BW,
// not to the foundation set.
bool cpu_has_avx512bw() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

#endif  // QUELM_X86

// The lane count fixes the results and the CPU decides just how they are computed. Asking for 16
// lanes without AVX-512F gives the portable 16-lane forms, not the AVX2 ones, whose sums could
// differ in the last bits.
KernelTable make_table(unsigned lanes) {
#ifdef QUELM_X86
  if (lanes == 16 && cpu_has_avx512f())
    return {l2_avx512, dot_avx512, dot_norm_avx512, 16, rows_avx512<RowOp::kL2>, rows_avx512<RowOp::kDot>};
  if (lanes == 8 && cpu_has_avx2())
    return {l2_avx2, dot_avx2, dot_norm_avx2, 8, rows_avx2<RowOp::kL2>, rows_avx2<RowOp::kDot>};
#endif
  if (lanes == 16)
    return {l2_lanes<16>, dot_lanes<16>, dot_norm_lanes<16>, 16, rows_one_by_one<l2_lanes<16>>,
            rows_one_by_one<dot_lanes<16>>};
  return {l2_lanes<8>, dot_lanes<8>, dot_norm_lanes<8>, 8, rows_one_by_one<l2_lanes<8>>,
          rows_one_by_one<dot_lanes<8>>};
}

}  // namespace

namespace portable {
// These entry points run the scalar templates whatever the CPU supports, so they can be set
// against the dispatched functions of the same names outside this namespace.
float euclidean_distance_sq_f32x8(F32Span a, F32Span b) { return l2_lanes<8>(a, b); }
float euclidean_distance_sq_f32x16(F32Span a, F32Span b) { return l2_lanes<16>(a, b); }
float f32_dot_product_f32x8(F32Span a, F32Span b) { return dot_lanes<8>(a, b); }
float f32_dot_product_f32x16(F32Span a, F32Span b) { return dot_lanes<16>(a, b); }
DotNorm f32_dot_and_norm_b_sq_f32x8(F32Span a, F32Span b) { return dot_norm_lanes<8>(a, b); }
DotNorm f32_dot_and_norm_b_sq_f32x16(F32Span a, F32Span b) { return dot_norm_lanes<16>(a, b); }
void euclidean_distance_sq_rows_f32x8(F32Span q, const float* rows, size_t n_rows, float* out) {
  rows_one_by_one<l2_lanes<8>>(q, rows, n_rows, out);
}
void euclidean_distance_sq_rows_f32x16(F32Span q, const float* rows, size_t n_rows, float* out) {
  rows_one_by_one<l2_lanes<16>>(q, rows, n_rows, out);
}
void f32_dot_product_rows_f32x8(F32Span q, const float* rows, size_t n_rows, float* out) {
  rows_one_by_one<dot_lanes<8>>(q, rows, n_rows, out);
}
void f32_dot_product_rows_f32x16(F32Span q, const float* rows, size_t n_rows, float* out) {
  rows_one_by_one<dot_lanes<16>>(q, rows, n_rows, out);
}
// Accepts any stride, since it reads one code at a time. With codes from 0 to 255 a squared
// difference is at most 65025, so the 32-bit total cannot wrap below 66052 codes per row.
void code_distance_sq_rows(const int16_t* q, const uint8_t* rows, size_t stride, size_t n_rows, uint32_t* out) {
  for (size_t r = 0; r < n_rows; ++r) {
    const uint8_t* row = rows + r * stride;
    uint32_t total = 0;
    for (size_t i = 0; i < stride; ++i) {
      const int32_t d = int32_t(q[i]) - int32_t(row[i]);
      total += uint32_t(d * d);
    }
    out[r] = total;
  }
}
}  // namespace portable

// Picks the widest form the CPU has, regardless of the lane count chosen for the float kernels, as
// integer results agree in all three. Callers should pad stride to a multiple of 32, the strictest
// need among them.
void code_distance_sq_rows(const int16_t* q, const uint8_t* rows, size_t stride, size_t n_rows, uint32_t* out) {
#ifdef QUELM_X86
  if (cpu_has_avx512bw()) return code_rows_avx512(q, rows, stride, n_rows, out);
  if (cpu_has_avx2()) return code_rows_avx2(q, rows, stride, n_rows, out);
#endif
  portable::code_distance_sq_rows(q, rows, stride, n_rows, out);
}

namespace {

// One accumulator per row of the group: the components are read in order, the query's
// component broadcast.
template <bool kL2>
void groups8_portable(F32Span q, const float* groups, size_t n_groups, float* out) {
  // A group interleaves eight rows: component c of row j lies at b[c * 8 + j]. With dim = 3,
  // component 1 of row 2 in group 1 is at 24 + 8 + 2 = 34.
  const size_t dim = q.size();
  for (size_t g = 0; g < n_groups; ++g) {
    const float* b = groups + g * dim * 8;
    float acc[8] = {};
    for (size_t c = 0; c < dim; ++c)
      for (size_t j = 0; j < 8; ++j) {
        const float x = kL2 ? q[c] - b[c * 8 + j] : b[c * 8 + j];
        acc[j] += kL2 ? x * x : q[c] * x;
      }
    // Eight results are written for each group, so out needs 8 * n_groups floats, and unused rows
    // in a partly filled group get a value too.
    for (size_t j = 0; j < 8; ++j) out[g * 8 + j] = acc[j];
  }
}

#ifdef QUELM_X86
// Fused on purpose, unlike the lane kernels: the product is not rounded before the add, so the
// last bits can differ from groups8_portable.
template <bool kL2>
__attribute__((target("avx2,fma"))) inline __m256 group_term(__m256 acc, float q, const float* v8) {
  const __m256 vq = _mm256_set1_ps(q), v = _mm256_loadu_ps(v8);
  if constexpr (kL2) {
    const __m256 d = _mm256_sub_ps(vq, v);
    return _mm256_fmadd_ps(d, d, acc);
  } else {
    return _mm256_fmadd_ps(vq, v, acc);
  }
}

// Two accumulators, for the even and the odd components, so that two fused adds are in flight.
template <bool kL2>
__attribute__((target("avx2,fma"))) void groups8_avx2(F32Span q, const float* groups, size_t n_groups, float* out) {
  const size_t dim = q.size();
  const float* pq = q.data();
  for (size_t g = 0; g < n_groups; ++g) {
    const float* b = groups + g * dim * 8;
    __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
    size_t c = 0;
    for (; c + 2 <= dim; c += 2) {
      even = group_term<kL2>(even, pq[c], b + c * 8);
      odd = group_term<kL2>(odd, pq[c + 1], b + c * 8 + 8);
    }
    // An odd dimension leaves one component, which has an even index. For dim = 5, even takes
    // components 0, 2 and 4, and odd takes 1 and 3.
    if (c < dim) even = group_term<kL2>(even, pq[c], b + c * 8);
    _mm256_storeu_ps(out + g * 8, _mm256_add_ps(even, odd));
  }
}

// groups8_avx2 is compiled for both features, and CPUs report them separately, so AVX2 alone is
// not enough.
bool cpu_has_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

}  // namespace

// The rounding depends on which branch the CPU takes. Treat these values as close to those of the
// lane kernels, not equal to them, and do not mix the two in exact comparisons.
void f32_dot_product_groups8(F32Span q, const float* groups, size_t n_groups, float* out) {
#ifdef QUELM_X86
  if (cpu_has_fma()) return groups8_avx2<false>(q, groups, n_groups, out);
#endif
  groups8_portable<false>(q, groups, n_groups, out);
}

// The same dispatch and layout as the dot product form, with the same caution about exact
// comparison.
void euclidean_distance_sq_groups8(F32Span q, const float* groups, size_t n_groups, float* out) {
#ifdef QUELM_X86
  if (cpu_has_fma()) return groups8_avx2<true>(q, groups, n_groups, out);
#endif
  groups8_portable<true>(q, groups, n_groups, out);
}

bool cpu_has_avx2() {
#ifdef QUELM_X86
  // libgcc's detection also checks that the operating system saves the wide registers.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// False off x86, which leads make_table to the portable 16-lane forms.
bool cpu_has_avx512f() {
#ifdef QUELM_X86
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

// Both tables are built on the first call, under the language's thread-safe static initialisation,
// and live until the program ends, so the reference may be kept. A count other than 16 gets the
// 8-lane table.
const KernelTable& kernels_for_lanes(unsigned lanes) {
  static const KernelTable t8 = make_table(8);
  static const KernelTable t16 = make_table(16);
  return lanes == 16 ? t16 : t8;
}

// The choice is bound once, at the first call. CAPS must be set up before then, and a later change
// to its kernel_lanes has no effect here.
const KernelTable& kernels() {
  // The hardware profile's family: sixteen lanes when it found AVX-512F usable, eight otherwise,
  // unless the testing setting chose one.
  static const KernelTable& chosen = kernels_for_lanes(CAPS->kernel_lanes);
  return chosen;
}

// These fix the lane count by name and ignore the choice made in kernels(), while still using
// vector code where the CPU allows. Their results equal those of the functions of the same names
// in portable.
float euclidean_distance_sq_f32x8(F32Span a, F32Span b) { return kernels_for_lanes(8).euclidean_distance_sq(a, b); }
float euclidean_distance_sq_f32x16(F32Span a, F32Span b) { return kernels_for_lanes(16).euclidean_distance_sq(a, b); }
float f32_dot_product_f32x8(F32Span a, F32Span b) { return kernels_for_lanes(8).f32_dot_product(a, b); }
float f32_dot_product_f32x16(F32Span a, F32Span b) { return kernels_for_lanes(16).f32_dot_product(a, b); }
DotNorm f32_dot_and_norm_b_sq_f32x8(F32Span a, F32Span b) { return kernels_for_lanes(8).f32_dot_and_norm_b_sq(a, b); }
DotNorm f32_dot_and_norm_b_sq_f32x16(F32Span a, F32Span b) {
  return kernels_for_lanes(16).f32_dot_and_norm_b_sq(a, b);
}

}  // namespace quelm
