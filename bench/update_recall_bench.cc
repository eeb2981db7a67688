// What replacing vectors does to finding them: the proximity-graph index and hnswlib take the
// same random unit vectors, then rounds in which a share of the nodes get new vectors under
// their ids (our add of a present id, hnswlib's addPoint of a present label); after each round
// every node is searched for by its own vector. The figure is the share of nodes among the ten
// hits of that search (self-recall@10), beside that of our index built afresh from the final
// vectors. Single-threaded; recall only, no timings.
//
//   update_recall_bench [points=2000] [dim=16] [rounds=5] [share=0.5]
#include <hnswlib/hnswlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "index/cp_index.h"

namespace {

constexpr int kM = 32, kEfConstruction = 100, kEfSearch = 100, kK = 10;

void random_unit(std::mt19937_64& g, float* out, size_t dim) {
  std::normal_distribution<float> d;
  double norm = 0;
  for (size_t i = 0; i < dim; ++i) {
    out[i] = d(g);
    norm += double(out[i]) * out[i];
  }
  for (size_t i = 0; i < dim; ++i) out[i] = float(out[i] / std::sqrt(norm));
}

std::unique_ptr<quelm::CPIndex> new_index() {
  quelm::HnswConfig cfg;
  cfg.flat_threshold = std::nullopt;
  cfg.m = kM;
  cfg.m_max0 = 2 * kM;
  cfg.ef_construction = kEfConstruction;
  cfg.ef_search = kEfSearch;
  cfg.metric = quelm::DistanceMetric::Cosine;
  return quelm::CPIndex::init(cfg, quelm::IndexBackend::in_memory());
}

void add(quelm::CPIndex& ix, size_t id, const float* v, size_t dim) {
  auto s = ix.add(quelm::u128(id + 1), quelm::FilterBitset::all_set(),
                  quelm::VectorRepresentations::full(std::vector<float>(v, v + dim)), 0);
  if (!s) std::abort();
}

// The share of nodes among the k hits of a search for their own vectors; `k` 0: as broad as
// the index.
double ours_self_recall(const quelm::CPIndex& ix, const std::vector<float>& data, size_t n, size_t dim, size_t k) {
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    auto hits = ix.search_nearest(std::span<const float>(&data[i * dim], dim), quelm::FilterBitset::all_set(),
                                  k ? k : n, nullptr);
    for (const auto& h : hits) found += h.id == quelm::u128(i + 1);
  }
  return double(found) / double(n);
}

double theirs_self_recall(hnswlib::HierarchicalNSW<float>& ix, const std::vector<float>& data, size_t n, size_t dim) {
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    auto pq = ix.searchKnn(&data[i * dim], kK);
    for (; !pq.empty(); pq.pop()) found += pq.top().second == i;
  }
  return double(found) / double(n);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const double share = argc > 4 ? std::atof(argv[4]) : 0.5;
  std::mt19937_64 g(42);
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) random_unit(g, &data[i * dim], dim);

  auto ours = new_index();
  hnswlib::InnerProductSpace space(dim);
  hnswlib::HierarchicalNSW<float> theirs(&space, n, kM, kEfConstruction, 42);
  theirs.setEf(kEfSearch);
  for (size_t i = 0; i < n; ++i) {
    add(*ours, i, &data[i * dim], dim);
    theirs.addPoint(&data[i * dim], i);
  }
  std::printf("%zu unit vectors of %zu floats, M %d, ef_construction %d, ef_search %d; each round gives %.0f%% of\n"
              "the nodes new vectors. Self-recall@10: the share of nodes among the hits of a search for their own\n"
              "vector (full breadth: a search as broad as the index).\n\n",
              n, dim, kM, kEfConstruction, kEfSearch, share * 100);
  std::printf("| round | quelm | quelm, full breadth | hnswlib |\n|---|---|---|---|\n");
  for (int round = 0; round <= rounds; ++round) {
    if (round > 0) {
      std::uniform_real_distribution<double> u(0, 1);
      for (size_t i = 0; i < n; ++i) {
        if (u(g) >= share) continue;
        random_unit(g, &data[i * dim], dim);
        add(*ours, i, &data[i * dim], dim);
        theirs.addPoint(&data[i * dim], i);
      }
    }
    std::printf("| %d | %.4f | %.4f | %.4f |\n", round, ours_self_recall(*ours, data, n, dim, kK),
                ours_self_recall(*ours, data, n, dim, 0), theirs_self_recall(theirs, data, n, dim));
  }
  auto fresh = new_index();
  for (size_t i = 0; i < n; ++i) add(*fresh, i, &data[i * dim], dim);
  std::printf("\nquelm built afresh from the final vectors: %.4f\n", ours_self_recall(*fresh, data, n, dim, kK));
  return 0;
}
