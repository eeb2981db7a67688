// The k-means training of the IVF index: seeds drawn from the entries by the index's own
// random stream, then up to IvfIndex::kMaxRounds rounds of an assignment step (each entry to
// its best-scoring centroid, ties to the lower-numbered one) and an update step (each centroid
// to the mean of its entries, an empty one re-seeded with a drawn entry), until a round changes
// no assignment and moves no centroid by kShiftBound.
//
// The assignment decides with the exact distance kernels, but it seldom needs to run them over
// every centroid: under Euclidean distance each entry carries an upper bound on its distance to
// its own centroid and, per group of centroids, a lower bound on its distance to the others,
// moved by the centroids' shifts; a group whose bound clears the upper one by more than the
// kernels' rounding is not scored. The groups that remain (every centroid under cosine) are
// scored by an approximate block product, and only the centroids within its error bound of the
// best are scored again exactly. Where no bound can decide (mixed lengths, non-finite or huge values,
// norms too small to use) the entry is scored exactly against every centroid, as it always was.
// The outcome is the plain exact assignment's, bit for bit, on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "index/ivf_index.h"
#include "index/similarity.h"

namespace quelm {

struct IvfTraining {
  std::vector<std::vector<float>> centroids;
  // Per entry, its centroid in the last round (made against the centroids before its update).
  std::vector<uint32_t> assignment;
};

// Trains `c_count` (1..rows.size()) centroids on `rows`. Runs its steps on the TBB pool of the
// caller's arena when the work is large; the result does not depend on the thread count.
IvfTraining train_ivf(const IvfRows& rows, size_t c_count, DistanceMetric metric);

// Shared with the search (defined in ivf_index.cc): what score_view gives for rows [from, to)
// of `rows` against the prepared query, into out[0, to - from).
void score_ivf_rows(const QueryPrep& p, const IvfRows& rows, size_t from, size_t to, float* out);
// Runs body(from, to) over ranges of [0, n) at least `grain` long, on the TBB pool of the
// caller's arena when `work` is large (isolated: the build runs under the IVF slot's lock, and a
// thread waiting here must not pick up unrelated tasks that could want that lock).
void ivf_parallel_for(size_t n, size_t grain, uint64_t work, const std::function<void(size_t, size_t)>& body);
// Rows of the given vectors with their inverse norms under `metric`.
IvfRows ivf_rows_of(const std::vector<std::vector<float>>& vs, DistanceMetric metric);

}  // namespace quelm
