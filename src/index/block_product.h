// Inner products of a small block of rows against many columns, the way a matrix product does
// them: the columns lie in panels of 16 (for each component, the 16 columns' values side by
// side), each row's component is broadcast against a panel, and the sums stay in registers for
// kBlockRows rows by up to four panels at a time.
//
// Approximate by design: the summation order is not the distance kernels' and multiplies and
// adds may be fused, so a product differs from f32_dot_product in its last bits. Each sum of n
// products is within gamma(n) * sum |a_i b_i| of the exact value (gamma(n) = n u / (1 - n u),
// u = 2^-24) plus what underflow loses; callers that must agree with the exact kernels decide
// with that bound and fall back to the kernels where it cannot decide.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "index/ivf_index.h"

namespace quelm {

// Columns of one length laid out in panels of kPanelWidth, the last one padded with zeros.
class ColumnPanels {
 public:
  static constexpr size_t kPanelWidth = 16;

  ColumnPanels() = default;
  // Every column must have `dim` components.
  ColumnPanels(const std::vector<std::vector<float>>& columns, size_t dim);

  size_t dim() const { return dim_; }
  size_t count() const { return count_; }
  // count() rounded up to whole panels: the length of a row of products.
  size_t padded() const { return panels_ * kPanelWidth; }
  size_t panels() const { return panels_; }
  // Panel p's first column is p * kPanelWidth; its values lie component by component.
  const float* panel(size_t p) const { return data_.data() + p * dim_ * kPanelWidth; }

 private:
  size_t dim_ = 0;
  size_t count_ = 0;
  size_t panels_ = 0;
  std::vector<float, CacheLineAllocator<float>> data_;
};

inline constexpr size_t kBlockRows = 6;

// For r < kBlockRows (every row present: rows[r] holds dim floats) and the panels
// [first, first + n):
// out[r][j] = the approximate inner product of row r and column first * kPanelWidth + j.
// Columns past count() give 0.
void block_products(const float* const* rows, const ColumnPanels& panels, size_t first, size_t n, float* const* out);

// Brackets of squared Euclidean distances from the row products: for c < n, with
// d = xx - 2 products[c] + sq[c] and e = gamma (xx + 2 xn norm[c] + sq[c]) + floor,
// low[c] = d - e and high[c] = d + e. Returns the least high[c] (infinity when n is 0).
double distance_brackets(const float* products, size_t n, double xx, double xn, const double* sq, const double* norm,
                         double gamma, double floor, double* low, double* high);

// The least of v[0, n) (infinity when n is 0).
double least_of(const double* v, size_t n);

// Bit j (j < n <= 32) set when v[j] is not above t.
uint32_t not_above(const float* v, size_t n, float t);

}  // namespace quelm
