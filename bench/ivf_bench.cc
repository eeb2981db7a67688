// The IVF index and the quantised scan against exhaustive flat search and, in the same run,
// FAISS's IVF-Flat with the same list count and probes (when the bench was built with FAISS).
// Reports build time, recall@10 against an exact scan and queries per second on one thread and
// on all cores.
//
//   ivf_bench [points=100000] [queries=1000] [threads=hardware] [clusters=100] [spread=0.35] [ivf]
//
// The data is index_bench's (bench/clustered_data.h), Euclidean.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef QUELM_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <omp.h>
#endif

#include "clustered_data.h"
#include "index/cp_index.h"
#include "index/ivf_index.h"
#include "index/kernels.h"

namespace {

using quelm::bench::Clock;
using quelm::bench::parallel_for;
using quelm::bench::seconds_since;
constexpr int kDim = 128, kK = 10;
constexpr uint32_t kSeed = quelm::bench::kClusteredSeed;

// Runs every query until about a second has passed (at least once); queries per second.
double measure_qps(size_t nq, unsigned threads, const std::function<void(size_t)>& query) {
  size_t done = 0, rounds = 0;
  auto start = Clock::now();
  do {
    parallel_for(nq, threads, query);
    done += nq;
    ++rounds;
  } while (seconds_since(start) < 1.0 && rounds < 50);
  return double(done) / seconds_since(start);
}

struct Method {
  const char* name;
  std::string setting;
  // Answers query i into ids (top k).
  std::function<void(size_t, std::vector<uint64_t>&)> answer;
};

void report(const Method& m, size_t nq, unsigned cores, const std::vector<std::vector<uint64_t>>& truth) {
  size_t hits = 0;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < nq; ++i) {
    ids.clear();
    m.answer(i, ids);
    for (uint64_t id : ids)
      if (std::find(truth[i].begin(), truth[i].end(), id) != truth[i].end()) ++hits;
  }
  auto one = [&](size_t i) {
    thread_local std::vector<uint64_t> out;
    out.clear();
    m.answer(i, out);
  };
  const double qps1 = measure_qps(nq, 1, one);
  const double qpsn = measure_qps(nq, cores, one);
  std::printf("| %s | %s | %.4f | %.0f | %.0f |\n", m.name, m.setting.c_str(), double(hits) / double(nq * kK), qps1,
              qpsn);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t nq = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const unsigned cores = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : std::thread::hardware_concurrency();
  const size_t nc = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100;
  const float spread = argc > 5 ? std::strtof(argv[5], nullptr) : 0.35f;
  // A last argument "ivf" leaves out the slow exhaustive rows (flat search, quantised scan).
  const bool ivf_only = argc > 6 && std::string(argv[6]) == "ivf";

  std::mt19937 gen(kSeed);
  const std::vector<float> centres = quelm::bench::cluster_centres(nc, kDim, gen);
  std::vector<float> data = quelm::bench::clustered(n, gen, centres, nc, spread);
  std::vector<float> queries = quelm::bench::clustered(nq, gen, centres, nc, spread);
  const uint64_t lists = quelm::IvfIndex::list_count_for(n);
  std::printf("data: %zu clustered %d-dimensional float vectors (%zu clusters, spread %.2f, seed %u), %zu queries, "
              "%u threads, %llu lists\n",
              n, kDim, nc, double(spread), kSeed, nq, cores, (unsigned long long)lists);

  auto t0 = Clock::now();
  auto truth = quelm::bench::exact_top_k(data, n, queries, nq, kDim, kK, cores);
  std::printf("exact top-%d: %.1f s\n", kK, seconds_since(t0));

  // ---- this index: the node map the alternates are built from ----
  quelm::HnswConfig cfg;
  cfg.metric = quelm::DistanceMetric::Euclidean;
  cfg.index_kind = quelm::IndexType::Ivf;
  // The graph is not what is measured here: a sparse one keeps the insertions quick.
  cfg.m = 4;
  cfg.m_max0 = 8;
  cfg.ef_construction = 8;
  auto index = quelm::CPIndex::init(cfg, quelm::IndexBackend::in_memory());
  const quelm::FilterBitset all = quelm::FilterBitset::all_set();
  t0 = Clock::now();
  parallel_for(n, cores, [&](size_t i) {
    auto st = index->add_with_level(
        quelm::u128(i), all,
        quelm::VectorRepresentations::full(std::vector<float>(&data[i * kDim], &data[(i + 1) * kDim])), 0, 0);
    if (!st) std::abort();
  });
  std::printf("node map filled: %.1f s\n", seconds_since(t0));

  // The IVF build alone, from the same entries the index's search would train on.
  std::vector<quelm::IvfEntry> entries;
  for (size_t i = 0; i < n; ++i)
    entries.push_back({quelm::u128(i), all, std::vector<float>(&data[i * kDim], &data[(i + 1) * kDim]), 0.0f});
  t0 = Clock::now();
  quelm::IvfIndex ivf =
      quelm::IvfIndex::build(std::move(entries), {lists, quelm::IvfIndex::kDefaultProbe, cfg.metric});
  const double ours_build = seconds_since(t0);
  std::printf("quelm IVF build (k-means up to 20 rounds over all %zu vectors, then listing): %.2f s\n", n, ours_build);

  std::vector<Method> methods;
  auto qspan = [&](size_t i) { return std::span<const float>(&queries[i * kDim], kDim); };
  auto put = [](const std::vector<quelm::Scored>& hits, std::vector<uint64_t>& out) {
    for (const auto& h : hits) out.push_back(uint64_t(h.id));
  };
  methods.push_back({"flat (exhaustive)", "-", [&](size_t i, std::vector<uint64_t>& out) {
                       put(index->flat_search(qspan(i), all, kK, cfg.metric), out);
                     }});
  for (uint64_t probes : {1, 5, 10, 20}) {
    methods.push_back({"quelm IVF", "n_probe " + std::to_string(probes), [&, probes](size_t i, std::vector<uint64_t>& out) {
                         (void)probes;
                         put(ivf.search(qspan(i), kK, all), out);
                       }});
  }
  methods.push_back({"quelm IVF via index", "n_probe 10", [&](size_t i, std::vector<uint64_t>& out) {
                       put(index->search_ivf(qspan(i), all, kK), out);
                     }});
  methods.push_back({"quelm quantised scan", "rerank 10 x k", [&](size_t i, std::vector<uint64_t>& out) {
                       put(index->search_scann(qspan(i), all, kK), out);
                     }});

#ifdef QUELM_HAVE_FAISS
  faiss::IndexFlatL2 quantizer(kDim);
  faiss::IndexIVFFlat faiss_ivf(&quantizer, kDim, size_t(lists), faiss::METRIC_L2);
  omp_set_num_threads(int(cores));
  t0 = Clock::now();
  faiss_ivf.train(faiss::Index::idx_t(n), data.data());
  const double faiss_train = seconds_since(t0);
  t0 = Clock::now();
  faiss_ivf.add(faiss::Index::idx_t(n), data.data());
  const double faiss_add = seconds_since(t0);
  std::printf("FAISS IVF-Flat train %.2f s + add %.2f s = %.2f s (OpenMP, %u threads)\n", faiss_train, faiss_add,
              faiss_train + faiss_add, cores);
  // Queries go one at a time from our own threads, as ours do; FAISS's inner threading is off.
  omp_set_num_threads(1);
  for (uint64_t probes : {1, 5, 10, 20}) {
    methods.push_back({"FAISS IVF-Flat", "nprobe " + std::to_string(probes), [&, probes](size_t i, std::vector<uint64_t>& out) {
                         faiss::SearchParametersIVF sp;
                         sp.nprobe = size_t(probes);
                         float dist[kK];
                         faiss::Index::idx_t labels[kK];
                         faiss_ivf.search(1, &queries[i * kDim], kK, dist, labels, &sp);
                         for (int r = 0; r < kK; ++r)
                           if (labels[r] >= 0) out.push_back(uint64_t(labels[r]));
                       }});
  }
#else
  std::printf("FAISS: not built in (install libfaiss-dev and reconfigure)\n");
#endif

  std::printf("\n| method | setting | recall@10 | QPS 1 thread | QPS %u threads |\n|---|---|---|---|---|\n", cores);
  for (const Method& m : methods) {
    if (ivf_only && (std::string(m.name) == "flat (exhaustive)" || std::string(m.name) == "quelm quantised scan"))
      continue;
    // The probe count is a property of the IVF object; set it before its rows run.
    if (std::string(m.name) == "quelm IVF") ivf.set_n_probe(std::stoull(m.setting.substr(8)));
    report(m, nq, cores, truth);
  }
  return 0;
}
