// Distance kernels over pairs of 32-bit float slices: squared Euclidean distance, dot product,
// and dot product together with the squared norm of the second operand.
//
// Each comes in an 8-lane and a 16-lane family with a fixed summation order: lane j of each
// whole block of W elements accumulates element (block start + j); the W partial sums are
// reduced in groups of four in lane order, then the groups ((0+1) for 8 lanes, (0+1)+(2+3) for
// 16); the remaining n mod W elements are added one by one in index order. Multiplies and adds
// are never fused, so the wide-register versions give exactly the results of the portable
// versions of the same family.
//
// Slices of different lengths, or two empty slices, give 0 without reading the data.
//
// The row forms score one query against a block of rows laid end to end, each q.size() floats
// long: out[r] is exactly what the pair form gives for (q, row r). Several rows share each load
// of the query and their lane sums are reduced together, in the same order.
// Pure functions; thread-safe. `kernels()` is filled once per process with the family the
// hardware profile names (`CAPS->kernel_lanes`: 16 lanes when AVX-512F is usable, else 8, or
// the one the testing setting QUELMDB_KERNEL_LANES chose); without AVX-512F the 16-lane
// family runs its portable form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quelm {

struct DotNorm {
  float dot = 0.0f;
  float norm_b_sq = 0.0f;
  bool operator==(const DotNorm&) const = default;
};

using F32Span = std::span<const float>;

float euclidean_distance_sq_f32x8(F32Span a, F32Span b);
float euclidean_distance_sq_f32x16(F32Span a, F32Span b);
float f32_dot_product_f32x8(F32Span a, F32Span b);
float f32_dot_product_f32x16(F32Span a, F32Span b);
DotNorm f32_dot_and_norm_b_sq_f32x8(F32Span a, F32Span b);
DotNorm f32_dot_and_norm_b_sq_f32x16(F32Span a, F32Span b);

// out[r] = kernel(q, rows + r * q.size()) for r < n_rows.
using RowsFn = void (*)(F32Span q, const float* rows, size_t n_rows, float* out);

// Scalar code with the lanes written out: the reference that the wide versions must match.
namespace portable {
float euclidean_distance_sq_f32x8(F32Span a, F32Span b);
float euclidean_distance_sq_f32x16(F32Span a, F32Span b);
float f32_dot_product_f32x8(F32Span a, F32Span b);
float f32_dot_product_f32x16(F32Span a, F32Span b);
DotNorm f32_dot_and_norm_b_sq_f32x8(F32Span a, F32Span b);
DotNorm f32_dot_and_norm_b_sq_f32x16(F32Span a, F32Span b);
void euclidean_distance_sq_rows_f32x8(F32Span q, const float* rows, size_t n_rows, float* out);
void euclidean_distance_sq_rows_f32x16(F32Span q, const float* rows, size_t n_rows, float* out);
void f32_dot_product_rows_f32x8(F32Span q, const float* rows, size_t n_rows, float* out);
void f32_dot_product_rows_f32x16(F32Span q, const float* rows, size_t n_rows, float* out);
}  // namespace portable

// Squared distances between rows of 8-bit codes: out[r] = the sum over i < stride of
// (q[i] - row_r[i])^2, where q holds the query's codes widened to 16 bits (each 0..255) and row r
// starts at rows + r * stride. `stride` is a multiple of 32 and at most kMaxCodeStride (so no
// sum can overflow); pad the query and the rows alike. Exact integers: every processor gives
// the same values.
constexpr size_t kMaxCodeStride = 4096;
void code_distance_sq_rows(const int16_t* q, const uint8_t* rows, size_t stride, size_t n_rows, uint32_t* out);
namespace portable {
void code_distance_sq_rows(const int16_t* q, const uint8_t* rows, size_t stride, size_t n_rows, uint32_t* out);
}  // namespace portable

// Rows in groups of 8, laid out component by component: component c of row 8g + j lies at
// groups[(g * q.size() + c) * 8 + j]. out[r], for every r < 8 * n_groups, is the dot product
// (or the squared distance) of q and row r summed in an order of its own, with fused
// multiply-adds where the processor has them: not the bits of the families above, but within
// what any order of summation keeps, gamma(n) = n u / (1 - n u) with u = 2^-24 and n = q.size():
// a dot product within gamma(n) * (the sum of |q[i] row[i]|) of the exact one, a squared
// distance within gamma(n + 2) of it relatively. For a caller that bounds what it skips.
void f32_dot_product_groups8(F32Span q, const float* groups, size_t n_groups, float* out);
void euclidean_distance_sq_groups8(F32Span q, const float* groups, size_t n_groups, float* out);

// Which wide-register versions this processor can run.
bool cpu_has_avx2();
bool cpu_has_avx512f();

// The process-wide table of the kernels of the chosen lane family.
struct KernelTable {
  float (*euclidean_distance_sq)(F32Span, F32Span);
  float (*f32_dot_product)(F32Span, F32Span);
  DotNorm (*f32_dot_and_norm_b_sq)(F32Span, F32Span);
  unsigned lanes;
  RowsFn euclidean_distance_sq_rows;
  RowsFn f32_dot_product_rows;
};

const KernelTable& kernels();

// The table for one lane family (8 or 16), whatever the processor would choose.
const KernelTable& kernels_for_lanes(unsigned lanes);

}  // namespace quelm
