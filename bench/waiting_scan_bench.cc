// A graph search beside nodes waiting for their links, against the same search once every node
// is linked: the index alone on one thread, nothing linking meanwhile, so the figure is the
// search's own (bench/waiting_nodes.py measures the same from Python with the linker running).
//
//   waiting_scan_bench [waiting=100000] [linked=1000] [dim=16] [queries=2000] [runs=3]
//
// `linked` Gaussian nodes are added, then `waiting` registered without links (the open's replay
// and rebuild do so); each run times `queries` top-10 searches while they wait, then links them
// all and times the same queries again. Prints per run the processor microseconds per search,
// waiting and linked, their ratio, and the machine's load.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_util.h"
#include "index/cp_index.h"

namespace quelm::bench {
namespace {

std::vector<float> gaussian(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Microseconds of this thread's processor time per search (on a loaded machine the wall time
// stretches with the others' load, the processor time much less).
double search_us(const CPIndex& index, const std::vector<std::vector<float>>& queries) {
  const double start = thread_cpu_seconds();
  size_t hits = 0;
  for (const auto& q : queries) hits += index.search_nearest(q, ALL_BITSET, 10, nullptr).size();
  const double us = (thread_cpu_seconds() - start) * 1e6 / double(queries.size());
  if (hits == 0) std::fprintf(stderr, "no hits\n");
  return us;
}

int run(int argc, char** argv) {
  const size_t waiting = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t linked = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const size_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
  const size_t n_queries = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 2000;
  const int runs = argc > 5 ? std::atoi(argv[5]) : 3;
  std::printf("waiting_scan_bench: %zu waiting beside %zu linked, %zu floats, %zu top-10 searches, %d runs\n", waiting,
              linked, dim, n_queries, runs);
  for (int r = 0; r < runs; ++r) {
    std::mt19937 rng(7 + r);
    auto index = CPIndex::init_default(IndexBackend::in_memory());
    index->set_flat_threshold(std::nullopt);
    for (size_t i = 0; i < linked + waiting; ++i) {
      const u128 id = i + 1;
      auto v = VectorRepresentations::full(gaussian(rng, dim));
      must(i < linked ? index->add(id, FilterBitset{{1}}, std::move(v), 0)
                      : index->add_deferred(id, FilterBitset{{1}}, std::move(v), 0, index->random_level()),
           "add");
    }
    std::vector<std::vector<float>> queries;
    for (size_t q = 0; q < n_queries; ++q) queries.push_back(gaussian(rng, dim));
    const std::string load_before = load_average();
    const double wait_us = search_us(*index, queries);
    while (index->link_deferred(256) != 0) {
    }
    const double linked_us = search_us(*index, queries);
    std::printf("run %d: waiting %.1f us/search, linked %.1f us/search, ratio %.2f (load %s / %s)\n", r + 1, wait_us,
                linked_us, wait_us / linked_us, load_before.c_str(), load_average().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) { return quelm::bench::run(argc, argv); }
