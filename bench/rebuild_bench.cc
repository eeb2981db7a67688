// The vector-index rebuild from segment 0: the same store rebuilt on one worker and on every
// worker of the TBB pool. The parallel adds must build as good a graph as the serial ones, so
// each run reports recall@10 against exact answers next to its time.
//
//   rebuild_bench [nodes, default 20000] [dims, default 96]
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/index_port.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/index_rebuild.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_record.h"

namespace quelm::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Independent normal components favour no direction. The fixed seed makes each run repeat the same
// vectors, and main uses different seeds for data and queries so that the queries are not stored
// vectors.
std::vector<std::vector<float>> random_vectors(size_t n, size_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    for (float& x : v) x = normal(rng);
  }
  return out;
}

// Sums in double to keep rounding from reordering close neighbours. Needs vectors of equal length
// and non-zero norm, as a zero vector would give 0/0.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return float(dot / std::sqrt(na * nb));
}

// The ids (1-based) of the k most similar stored vectors, by exact cosine.
std::vector<u128> exact_top(const std::vector<std::vector<float>>& data, const std::vector<float>& q, size_t k) {
  std::vector<std::pair<float, u128>> scored;
  scored.reserve(data.size());
  // Position i becomes id i + 1, the numbering main gives the stored nodes; the two must agree or
  // recall means nothing.
  for (size_t i = 0; i < data.size(); ++i) scored.emplace_back(cosine(data[i], q), u128(i + 1));
  // Only the first k places get sorted, which is enough here; k must not exceed the number of
  // vectors.
  std::partial_sort(scored.begin(), scored.begin() + long(k), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<u128> out;
  for (size_t i = 0; i < k; ++i) out.push_back(scored[i].second);
  return out;
}

// The time covers the rebuild alone; recall is a fraction from 0 to 1.
struct Run {
  double seconds;
  double recall;
};

Run rebuild_once(const File& store, const InMemoryBackend& backend, const std::vector<std::vector<float>>& queries,
                 const std::vector<std::vector<u128>>& truth, size_t workers) {
  // The cap holds as long as this object lives, so it must be made before the rebuild starts. The
  // calling thread counts towards it, so 1 means serial work.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  auto index = new_in_memory_port();
  index->set_flat_threshold(std::nullopt);
  const auto start = Clock::now();
  auto report = rebuild_hnsw_from_vstore_with_segment(*index, store, backend, "bench");
  // Read before the report is checked and before the searches, so neither adds to the time.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!report) {
    std::fprintf(stderr, "rebuild failed: %s\n", report.error().message().c_str());
    std::exit(1);
  }
  size_t hits = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto found = index->search_nearest(queries[i], {}, {}, FilterBitset::all_set(), 10, nullptr).value();
    // The ids in a truth list are distinct, so each found id adds 0 or 1.
    for (const Scored& s : found) hits += std::count(truth[i].begin(), truth[i].end(), s.id);
  }
  // Divides by the 10 answers wanted, not by those found, so a short result lowers recall: 1990
  // hits over 200 queries give 1990 / 2000 = 0.995.
  return {seconds, double(hits) / double(queries.size() * 10)};
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 20000;
  const size_t dims = argc > 2 ? std::stoul(argv[2]) : 96;

  const auto data = random_vectors(n, dims, 1);
  // 64 MiB; at the defaults the raw floats take 20000 x 96 x 4 = 7,680,000 bytes of it.
  auto store = File::create_in_memory(uint64_t{64} << 20);
  InMemoryBackend backend;
  for (size_t i = 0; i < n; ++i) {
    UnifiedNode node(u128(i + 1));
    node.vector = VectorRepresentations::full(data[i]);
    const auto id = u128_to_le_bytes(node.id);
    // Each node goes into both the store and the backend, under the same id, because the rebuild
    // is given both. The backend value is just the letter m, not a serialized node.
    if (!write_node_to_vstore(*store, node) ||
        !backend.put(BackendPartition::Default, std::string(id.begin(), id.end()), "m")) {
      return 1;
    }
  }
  const auto queries = random_vectors(200, dims, 2);
  // Computed once, since both runs face the same data and queries; at the defaults that is 200 x
  // 20000 = 4 million cosines.
  std::vector<std::vector<u128>> truth;
  for (const auto& q : queries) truth.push_back(exact_top(data, q, 10));

  // hardware_concurrency may return 0 when the count is unknown, and the limit needs at least one
  // worker.
  const size_t all = std::max(1u, std::thread::hardware_concurrency());
  std::printf("%zu nodes, %zu dims\n| workers | seconds | nodes/s | recall@10 |\n|---:|---:|---:|---:|\n", n, dims);
  for (size_t workers : {size_t{1}, all}) {
    const Run r = rebuild_once(*store, backend, queries, truth, workers);
    std::printf("| %zu | %.2f | %.0f | %.3f |\n", workers, r.seconds, double(n) / r.seconds, r.recall);
  }
  return 0;
}
