// Builds the proximity-graph index and hnswlib on the same clustered data and compares build
// time, recall@10 against an exact scan, and queries per second at several search breadths,
// on one thread and on all cores; then the two at equal recall (each side's queries per second
// interpolated, on a log scale, between the two breadths around the recall).
//
//   index_bench [points=100000] [queries=1000] [threads=hardware] [clusters=100] [spread=0.35] [quelm]
//
// A last argument "quelm" skips hnswlib and runs a fixed number of query rounds (for profiling
// this index alone).
//
// Data: bench/clustered_data.h.
#include <hnswlib/hnswlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "clustered_data.h"
#include "index/cp_index.h"
#include "index/kernels.h"

namespace {

using quelm::bench::Clock;
using quelm::bench::parallel_for;
using quelm::bench::seconds_since;
constexpr int kDim = 128, kM = 32, kEfConstruction = 100, kK = 10;
constexpr uint32_t kSeed = quelm::bench::kClusteredSeed;

// Resident bytes of this process now (second field of /proc/self/statm, in pages).
uint64_t resident_bytes() {
  unsigned long long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

struct Row {
  const char* name;
  size_t ef;
  double recall, qps1, qpsn;
};

// Runs every query (repeated until about a second has passed, or exactly `fixed_rounds` times
// when that is set, so that profiles of two versions cover the same work) and returns queries
// per second.
size_t fixed_rounds = 0;
double measure_qps(size_t nq, unsigned threads, const std::function<void(size_t)>& query) {
  size_t rounds = 0, done = 0;
  auto start = Clock::now();
  do {
    parallel_for(nq, threads, query);
    done += nq;
    ++rounds;
  } while (fixed_rounds ? rounds < fixed_rounds : seconds_since(start) < 1.0 && rounds < 50);
  return double(done) / seconds_since(start);
}

// Queries per second of one index at `target` recall: interpolated on a log scale between the
// two breadths around it (rows of that index, breadth ascending); nothing when no breadth
// reaches it. `at` picks the one-thread or the all-core figure.
std::optional<double> qps_at_recall(const std::vector<Row>& rows, std::string_view name, double target,
                                    double Row::*at) {
  const Row* below = nullptr;
  for (const Row& r : rows) {
    if (name != r.name) continue;
    if (r.recall >= target) {
      if (!below || below->recall >= r.recall) return r.*at;
      const double t = (target - below->recall) / (r.recall - below->recall);
      return std::exp(std::log(below->*at) + t * (std::log(r.*at) - std::log(below->*at)));
    }
    below = &r;
  }
  return std::nullopt;
}

void print_equal_recall(const std::vector<Row>& rows, unsigned cores) {
  std::printf("\n| recall@10 | quelm QPS 1 thread | hnswlib | ratio | quelm QPS %u threads | hnswlib | ratio |\n"
              "|---|---|---|---|---|---|---|\n",
              cores);
  for (double target : {0.80, 0.90, 0.95, 0.99}) {
    const auto o1 = qps_at_recall(rows, "quelm", target, &Row::qps1), t1 = qps_at_recall(rows, "hnswlib", target, &Row::qps1);
    const auto on = qps_at_recall(rows, "quelm", target, &Row::qpsn), tn = qps_at_recall(rows, "hnswlib", target, &Row::qpsn);
    if (!o1 || !t1 || !on || !tn) continue;
    std::printf("| %.2f | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |\n", target, *o1, *t1, *o1 / *t1, *on, *tn,
                *on / *tn);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t nq = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const unsigned cores = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : std::thread::hardware_concurrency();

  std::mt19937 gen(kSeed);
  const size_t nc = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100;
  const float spread = argc > 5 ? std::strtof(argv[5], nullptr) : 0.35f;
  const bool only_ours = argc > 6 && std::string_view(argv[6]) == "quelm";
  if (only_ours) fixed_rounds = 2;
  const std::vector<float> centres = quelm::bench::cluster_centres(nc, kDim, gen);
  std::vector<float> data = quelm::bench::clustered(n, gen, centres, nc, spread);
  std::vector<float> queries = quelm::bench::clustered(nq, gen, centres, nc, spread);
  std::printf("data: %zu clustered %d-dimensional float vectors (%zu clusters, spread %.2f, seed %u), %zu queries, "
              "%u threads\n",
              n, kDim, nc, double(spread), kSeed, nq, cores);
  std::printf("kernels: %u lanes\n", quelm::kernels().lanes);

  auto t0 = Clock::now();
  auto truth = quelm::bench::exact_top_k(data, n, queries, nq, kDim, kK, cores);
  std::printf("exact top-%d: %.1f s\n", kK, seconds_since(t0));

  // ---- this index ----
  quelm::HnswConfig cfg;
  cfg.flat_threshold = std::nullopt;
  cfg.m = kM;
  cfg.m_max0 = 2 * kM;
  cfg.ef_construction = kEfConstruction;
  cfg.metric = quelm::DistanceMetric::Euclidean;
  // Each index's memory is the growth of the resident set while it is built (the data and the
  // exact answers are already resident); the vectors are counted, as each index keeps a copy.
  const uint64_t rss_before_ours = resident_bytes();
  auto ours = quelm::CPIndex::init(cfg, quelm::IndexBackend::in_memory());
  const quelm::FilterBitset all = quelm::FilterBitset::all_set();
  t0 = Clock::now();
  parallel_for(n, cores, [&](size_t i) {
    auto st = ours->add(quelm::u128(i), all,
                        quelm::VectorRepresentations::full(std::vector<float>(&data[i * kDim], &data[(i + 1) * kDim])),
                        0);
    if (!st) std::abort();
  });
  double ours_build = seconds_since(t0);
  const uint64_t ours_bytes = resident_bytes() - rss_before_ours;

  // ---- hnswlib ----
  const uint64_t rss_before_theirs = resident_bytes();
  hnswlib::L2Space space(kDim);
  hnswlib::HierarchicalNSW<float> theirs(&space, n, kM, kEfConstruction, kSeed);
  t0 = Clock::now();
  if (!only_ours) parallel_for(n, cores, [&](size_t i) { theirs.addPoint(&data[i * kDim], i); });
  double theirs_build = seconds_since(t0);
  const uint64_t theirs_bytes = resident_bytes() - rss_before_theirs;

  double avg_list = 0;
  for (size_t i = 0; i < n; ++i) avg_list += double(ours->layer_neighbors(quelm::u128(i), 0).size());
  std::printf("quelm: mean layer-0 list length %.1f\n", avg_list / double(n));
  {
    // How much of the graph layer 0 alone connects to the entry point.
    std::vector<char> seen(n, 0);
    std::vector<size_t> stack{size_t(*ours->entry_point())};
    seen[stack[0]] = 1;
    size_t reached = 0;
    while (!stack.empty()) {
      size_t v = stack.back();
      stack.pop_back();
      ++reached;
      for (quelm::u128 w : ours->layer_neighbors(quelm::u128(v), 0))
        if (!seen[size_t(w)]) {
          seen[size_t(w)] = 1;
          stack.push_back(size_t(w));
        }
    }
    std::printf("quelm: %zu of %zu nodes reachable from the entry point over layer 0\n", reached, n);
  }

  std::printf("\nbuild (%u threads, M %d, ef_construction %d): quelm %.2f s, hnswlib %.2f s\n", cores, kM,
              kEfConstruction, ours_build, theirs_build);
  std::printf("memory per node (resident growth over the build): quelm %.0f bytes, hnswlib %.0f bytes\n\n",
              double(ours_bytes) / double(n), double(theirs_bytes) / double(n));

  // A digest of the graph's layer-0 lists and of every answer, so that two versions of the index
  // can be checked for identical behaviour (the build is deterministic with one thread only).
  uint64_t digest = 0xcbf29ce484222325ULL;
  auto mix = [&digest](uint64_t v) {
    for (int b = 0; b < 8; ++b) digest = (digest ^ ((v >> (8 * b)) & 0xff)) * 0x100000001b3ULL;
  };
  for (size_t i = 0; i < n; ++i)
    for (quelm::u128 w : ours->layer_neighbors(quelm::u128(i), 0)) mix(uint64_t(w));

  std::vector<Row> rows;
  for (size_t ef : {10, 12, 16, 20, 24, 32, 50, 64, 100, 128, 200, 256, 384, 512}) {
    ours->set_ef_search(ef);
    theirs.setEf(ef);
    std::vector<std::vector<uint64_t>> got_ours(nq), got_theirs(nq);
    auto q_ours = [&](size_t i) {
      auto hits = ours->search_nearest(std::span<const float>(&queries[i * kDim], kDim), all, kK, nullptr);
      got_ours[i].clear();
      for (const auto& h : hits) got_ours[i].push_back(uint64_t(h.id));
    };
    auto q_theirs = [&](size_t i) {
      auto pq = theirs.searchKnn(&queries[i * kDim], kK);
      got_theirs[i].clear();
      while (!pq.empty()) {
        got_theirs[i].push_back(pq.top().second);
        pq.pop();
      }
    };
    Row ro{"quelm", ef, 0, 0, 0}, rt{"hnswlib", ef, 0, 0, 0};
    ro.qps1 = measure_qps(nq, 1, q_ours);
    if (!only_ours) rt.qps1 = measure_qps(nq, 1, q_theirs);
    ro.qpsn = measure_qps(nq, cores, q_ours);
    if (!only_ours) rt.qpsn = measure_qps(nq, cores, q_theirs);
    auto recall = [&](const std::vector<std::vector<uint64_t>>& got) {
      size_t hit = 0;
      for (size_t i = 0; i < nq; ++i)
        for (uint64_t id : got[i]) hit += std::count(truth[i].begin(), truth[i].end(), id);
      return double(hit) / double(nq * kK);
    };
    // The digest covers the breadths it always covered, so that it stays comparable.
    for (size_t i = 0; i < nq && (ef == 50 || ef == 100 || ef == 200); ++i) {
      auto hits = ours->search_nearest(std::span<const float>(&queries[i * kDim], kDim), all, kK, nullptr);
      for (const auto& h : hits) {
        mix(uint64_t(h.id));
        mix(std::bit_cast<uint32_t>(h.score));
      }
    }
    ro.recall = recall(got_ours);
    rt.recall = recall(got_theirs);
    rows.push_back(ro);
    rows.push_back(rt);
  }

  std::printf("| index | ef | recall@10 | QPS 1 thread | QPS %u threads |\n|---|---|---|---|---|\n", cores);
  for (const auto& r : rows)
    std::printf("| %s | %zu | %.4f | %.0f | %.0f |\n", r.name, r.ef, r.recall, r.qps1, r.qpsn);
  print_equal_recall(rows, cores);
  std::printf("\nquelm digest of layer-0 lists and answers: %016llx\n", static_cast<unsigned long long>(digest));
  return 0;
}
