// What replacing vectors does to finding them: the proximity-graph index takes random unit
// vectors, then rounds in which a share of the nodes get new vectors under their ids (our add
// of a present id); after each round every node is searched for by its own vector. The figure
// is the share of nodes among the ten hits of that search (self-recall@10), beside that of our
// index built afresh from the final vectors. Single-threaded; the seconds a round of replacements
// takes, beside a fresh build, are rough (one run, a shared machine).
//
// With a folder as fifth argument it also writes the data there, for a peer to replay the same
// rounds (bench/update_recall_hnswlib.py): "shape" (points, dim, rounds), "initial.f32" (the
// first vectors) and per round r "round<r>.u32" (the replaced ids, in order) and
// "round<r>.f32" (their new vectors). Every round's data is drawn before anything is timed.
//
// With "stepped" as sixth argument it writes the data, prints "ready" and then waits for a line
// on its standard input before the build and before each round, and prints one line per step
// ("step <round> seconds <s> recall <r> full <r>", round 0 being the build), so that a driver
// can time the peer's same step right before or after ours.
//
//   update_recall_bench [points=2000] [dim=16] [rounds=5] [share=0.5] [folder] [stepped]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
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
  return quelm::CPIndex::init(cfg, quelm::IndexBackend::in_memory()).value();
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

void write_file(const std::string& path, const void* data, size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, bytes, f) != bytes || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// One round of replacements: the ids in the order they are replaced, and their new vectors.
struct Round {
  std::vector<uint32_t> ids;
  std::vector<float> vectors;
};

// Each round draws, for every node in id order, whether it is replaced and then its new vector.
std::vector<Round> draw_rounds(std::mt19937_64& g, size_t n, size_t dim, int rounds, double share) {
  std::vector<Round> out(size_t(std::max(rounds, 0)));
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<float> v(dim);
  for (Round& r : out)
    for (size_t i = 0; i < n; ++i) {
      if (u(g) >= share) continue;
      random_unit(g, v.data(), dim);
      r.ids.push_back(uint32_t(i));
      r.vectors.insert(r.vectors.end(), v.begin(), v.end());
    }
  return out;
}

void write_data(const std::string& folder, size_t n, size_t dim, const std::vector<float>& initial,
                const std::vector<Round>& rounds) {
  const std::string shape =
      std::to_string(n) + " " + std::to_string(dim) + " " + std::to_string(rounds.size()) + "\n";
  write_file(folder + "/shape", shape.data(), shape.size());
  write_file(folder + "/initial.f32", initial.data(), initial.size() * sizeof(float));
  for (size_t r = 0; r < rounds.size(); ++r) {
    const std::string at = folder + "/round" + std::to_string(r + 1);
    write_file(at + ".u32", rounds[r].ids.data(), rounds[r].ids.size() * sizeof(uint32_t));
    write_file(at + ".f32", rounds[r].vectors.data(), rounds[r].vectors.size() * sizeof(float));
  }
}

// Waits for the driver's line (stepped mode); false at the end of its input.
bool wait_for_step() {
  char line[64];
  return std::fgets(line, sizeof line, stdin) != nullptr;
}

int stepped(const std::vector<float>& initial, const std::vector<Round>& rounds, size_t n, size_t dim) {
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<float> data = initial;
  auto ours = new_index();
  for (size_t r = 0; r <= rounds.size(); ++r) {
    if (!wait_for_step()) return 1;
    const auto start = std::chrono::steady_clock::now();
    if (r == 0) {
      for (size_t i = 0; i < n; ++i) add(*ours, i, &data[i * dim], dim);
    } else {
      const Round& round = rounds[r - 1];
      for (size_t k = 0; k < round.ids.size(); ++k) add(*ours, round.ids[k], &round.vectors[k * dim], dim);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r > 0)
      for (size_t k = 0; k < rounds[r - 1].ids.size(); ++k)
        std::copy_n(&rounds[r - 1].vectors[k * dim], dim, &data[size_t(rounds[r - 1].ids[k]) * dim]);
    std::printf("step %zu seconds %.6f recall %.4f full %.4f\n", r, seconds,
                ours_self_recall(*ours, data, n, dim, kK), ours_self_recall(*ours, data, n, dim, 0));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const double share = argc > 4 ? std::atof(argv[4]) : 0.5;
  const std::string folder = argc > 5 ? argv[5] : "";
  std::mt19937_64 g(42);
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) random_unit(g, &data[i * dim], dim);
  const std::vector<Round> drawn = draw_rounds(g, n, dim, rounds, share);
  if (!folder.empty()) write_data(folder, n, dim, data, drawn);
  if (argc > 6 && std::string(argv[6]) == "stepped") return stepped(data, drawn, n, dim);

  auto ours = new_index();
  for (size_t i = 0; i < n; ++i) add(*ours, i, &data[i * dim], dim);
  std::printf("%zu unit vectors of %zu floats, M %d, ef_construction %d, ef_search %d; each round gives %.0f%% of\n"
              "the nodes new vectors. Self-recall@10: the share of nodes among the hits of a search for their own\n"
              "vector (full breadth: a search as broad as the index).\n\n",
              n, dim, kM, kEfConstruction, kEfSearch, share * 100);
  std::printf("| round | quelm | quelm, full breadth | replacing, s |\n|---|---|---|---|\n");
  for (int round = 0; round <= rounds; ++round) {
    double seconds = 0;
    if (round > 0) {
      const Round& r = drawn[size_t(round - 1)];
      const auto start = std::chrono::steady_clock::now();
      for (size_t k = 0; k < r.ids.size(); ++k) add(*ours, r.ids[k], &r.vectors[k * dim], dim);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (size_t k = 0; k < r.ids.size(); ++k)
        std::copy_n(&r.vectors[k * dim], dim, &data[size_t(r.ids[k]) * dim]);
    }
    std::printf("| %d | %.4f | %.4f | %.3f |\n", round, ours_self_recall(*ours, data, n, dim, kK),
                ours_self_recall(*ours, data, n, dim, 0), seconds);
  }
  auto fresh = new_index();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) add(*fresh, i, &data[i * dim], dim);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\nquelm built afresh from the final vectors: %.4f (the build: %.3f s)\n",
              ours_self_recall(*fresh, data, n, dim, kK), seconds);
  return 0;
}
