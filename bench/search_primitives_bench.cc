// Rank fusion and MMR over search hits, each against a plain loop doing the same arithmetic
// over flat arrays (no records, no maps, no strings): the limit for that arithmetic.
//
//   search_primitives_bench [candidates=10000] [rounds=15] [dim=384] [picks=100]
//
// Fusion: three ranked lists, each a random permutation of the candidates, fused by
// fuse_rrf_many_impl (k = 60); the limit sums 1 / ((r + k) + 1) into a float array indexed
// by candidate and sorts the indexes by (score descending, index). Lean hits hold a namespace,
// a key and a node id; full hits also a 200-byte payload, three metadata fields and a
// 384-float vector, as the legs return them, so the fusion also frees the records of the
// hits it merges.
//
// MMR: picks of lambda 0.5 from the candidates (scores spread over [0, 1], vectors from 50
// Gaussian clusters) by mmr_select; the limit runs the same selection over one contiguous
// array of vectors with the same kernel.
//
// Sides alternate within each round; each side's inputs are copied before its clock starts.
// Both sides must return the same order, or the bench aborts.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/mmr.h"
#include "db/node_id.h"
#include "db/rank_fusion.h"
#include "index/kernels.h"

namespace quelm::bench {
namespace {

using Hits = std::vector<MemorySearchHit>;

struct Config {
  size_t candidates = 10000;
  size_t rounds = 15;
  size_t dim = 384;
  size_t picks = 100;
};

std::string key_of(size_t i) { return fmt::format("doc-{:07}", i); }  // byte order = index order

Hits make_hits(size_t n, size_t dim, bool full, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(50, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = normal(rng);
  }
  Hits hits(n);
  for (size_t i = 0; i < n; ++i) {
    MemoryRecord& r = hits[i].record;
    r.namespace_ = "bench/ns";
    r.key = key_of(i);
    r.node_id = memory_node_id(r.namespace_, r.key);
    hits[i].score = uniform(rng);
    if (!full) continue;
    r.payload = std::string(200, static_cast<char>('a' + i % 26));
    r.metadata = {{"kind", Value::string("note")}, {"n", Value::integer(static_cast<int64_t>(i))},
                  {"w", Value::float64(0.5)}};
    const auto& centre = centres[rng() % centres.size()];
    r.vector = std::vector<float>(dim);
    for (size_t d = 0; d < dim; ++d) (*r.vector)[d] = centre[d] + 0.3f * normal(rng);
  }
  return hits;
}

struct Ratios {
  std::vector<double> ours, limit;
  void add(double o, double l) {
    ours.push_back(o);
    limit.push_back(l);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void print(const char* name) const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / limit[i]);
    std::sort(r.begin(), r.end());
    std::printf("| %s | %.3f | %.3f | %.2f | %.2f | %.2f |\n", name, median(ours) * 1e3, median(limit) * 1e3, r.front(),
                r[r.size() / 2], r.back());
  }
};

// ---- Fusion ----

std::vector<uint32_t> fusion_limit(const std::vector<std::vector<uint32_t>>& lists, size_t n, float k,
                                   std::vector<float>& scores) {
  std::fill(scores.begin(), scores.end(), 0.0f);
  for (const auto& list : lists) {
    for (size_t r = 0; r < list.size(); ++r) scores[list[r]] += 1.0f / ((static_cast<float>(r) + k) + 1.0f);
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  });
  return order;
}

void bench_fusion(const Config& cfg, bool full, std::mt19937& rng) {
  const Hits base = make_hits(cfg.candidates, cfg.dim, full, rng);
  std::vector<std::vector<uint32_t>> perms(3, std::vector<uint32_t>(cfg.candidates));
  for (auto& p : perms) {
    std::iota(p.begin(), p.end(), 0u);
    std::shuffle(p.begin(), p.end(), rng);
  }
  std::vector<float> scores(cfg.candidates);
  Ratios ratios;
  for (size_t round = 0; round < cfg.rounds; ++round) {
    auto t = Clock::now();
    const std::vector<uint32_t> want = fusion_limit(perms, cfg.candidates, 60.0f, scores);
    const double limit = seconds_since(t);

    std::vector<Hits> lists(3);
    for (size_t l = 0; l < 3; ++l) {
      for (uint32_t i : perms[l]) lists[l].push_back(base[i]);
    }
    t = Clock::now();
    RrfManyFusion fused = fuse_rrf_many_impl(std::move(lists), nullptr, 60.0f);
    const double ours = seconds_since(t);

    for (size_t i = 0; i < want.size(); ++i) {
      if (fused.hits[i].record.key != key_of(want[i]) || fused.hits[i].score != scores[want[i]]) {
        std::fprintf(stderr, "fusion differs from the limit at %zu\n", i);
        std::exit(1);
      }
    }
    ratios.add(ours, limit);
  }
  ratios.print(full ? "fuse_rrf_many_impl, full hits" : "fuse_rrf_many_impl, lean hits");
}

// ---- MMR ----

std::vector<uint32_t> mmr_limit(const std::vector<float>& vecs, const std::vector<float>& scores, size_t dim,
                                float lambda, size_t picks) {
  const size_t n = scores.size();
  const auto dot = kernels().f32_dot_product;
  float lo = INFINITY, hi = -INFINITY;
  for (float s : scores) {
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  const float spread = hi - lo;
  std::vector<float> rel(n, 1.0f), norm(n), sim(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    if (spread > 0.0f) rel[i] = (scores[i] - lo) / spread;
    const F32Span v(&vecs[i * dim], dim);
    norm[i] = std::sqrt(dot(v, v));
  }
  std::vector<uint32_t> remaining(n);
  std::iota(remaining.begin(), remaining.end(), 0u);
  std::vector<uint32_t> picked;
  while (picked.size() < picks && !remaining.empty()) {
    size_t best = 0;
    float best_value = -INFINITY;
    for (size_t pos = 0; pos < remaining.size(); ++pos) {
      const uint32_t i = remaining[pos];
      const float value = lambda * rel[i] - (1.0f - lambda) * sim[i];
      if (value > best_value) {
        best = pos;
        best_value = value;
      }
    }
    const uint32_t chosen = remaining[best];
    remaining.erase(remaining.begin() + static_cast<ptrdiff_t>(best));
    picked.push_back(chosen);
    if (picked.size() == picks) break;
    const F32Span s(&vecs[chosen * dim], dim);
    for (uint32_t i : remaining) {
      const float c = dot(F32Span(&vecs[i * dim], dim), s) / (norm[i] * norm[chosen]);
      if (c > sim[i]) sim[i] = c;
    }
  }
  return picked;
}

void bench_mmr(const Config& cfg, std::mt19937& rng) {
  const Hits base = make_hits(cfg.candidates, cfg.dim, true, rng);
  std::vector<float> vecs, scores;
  for (const auto& h : base) {
    vecs.insert(vecs.end(), h.record.vector->begin(), h.record.vector->end());
    scores.push_back(h.score);
  }
  Ratios ratios;
  for (size_t round = 0; round < cfg.rounds; ++round) {
    auto t = Clock::now();
    const std::vector<uint32_t> want = mmr_limit(vecs, scores, cfg.dim, 0.5f, cfg.picks);
    const double limit = seconds_since(t);

    Hits candidates = base;
    t = Clock::now();
    const Hits picked = mmr_select(std::move(candidates), 0.5f, cfg.picks);
    const double ours = seconds_since(t);

    for (size_t i = 0; i < want.size(); ++i) {
      if (picked[i].record.key != key_of(want[i])) {
        std::fprintf(stderr, "MMR differs from the limit at pick %zu\n", i);
        std::exit(1);
      }
    }
    ratios.add(ours, limit);
  }
  ratios.print(fmt::format("mmr_select, {} of {}", cfg.picks, cfg.candidates).c_str());
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  quelm::bench::Config cfg;
  if (argc > 1) cfg.candidates = std::stoul(argv[1]);
  if (argc > 2) cfg.rounds = std::stoul(argv[2]);
  if (argc > 3) cfg.dim = std::stoul(argv[3]);
  if (argc > 4) cfg.picks = std::stoul(argv[4]);
  std::mt19937 rng(42);
  std::printf("%zu candidates, %zu-float vectors, %zu rounds, kernel lanes %u\n\n", cfg.candidates, cfg.dim,
              cfg.rounds, quelm::kernels().lanes);
  std::printf("| case | ours ms (median) | limit ms (median) | ratio min | ratio median | ratio max |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  quelm::bench::bench_fusion(cfg, false, rng);
  quelm::bench::bench_fusion(cfg, true, rng);
  quelm::bench::bench_mmr(cfg, rng);
  return 0;
}
