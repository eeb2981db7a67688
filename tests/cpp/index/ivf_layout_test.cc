// The IVF index's stored bytes and search results, pinned by digest: a change of how lists are
// laid out or scored must leave every id, score bit, order and saved byte as it was. The
// fixture covers lengths with a remainder after the wide blocks, exact duplicates (ties kept in
// probe order), a zero vector, a vector of another length (in one of two fixtures) and a query
// of another length.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/hash.h"
#include "index/filter.h"
#include "index/ivf_index.h"
#include "index/kernels.h"

namespace quelm::ivf_layout_test {
namespace {

constexpr size_t kDim = 37;  // 2 x 16 + 5 and 4 x 8 + 5: every kernel has a remainder

// With `odd_one` a vector of another length joins: every list is then scored one entry at a
// time; without it, whole lists are scored as blocks of rows.
std::vector<IvfEntry> fixture(bool odd_one) {
  std::mt19937 rng(2024);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_real_distribution<float> centre(-4.0f, 4.0f);
  std::vector<std::vector<float>> centres(9, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = centre(rng);
  std::vector<IvfEntry> out;
  for (size_t i = 0; i < 600; ++i) {
    IvfEntry e;
    e.id = (u128(i % 5) << 64) | (i + 1);
    e.bitset = FilterBitset{{uint64_t{1} << (i % 4)}};
    e.vector = centres[i % centres.size()];
    for (auto& x : e.vector) x += noise(rng);
    out.push_back(std::move(e));
  }
  for (size_t i = 0; i < 30; ++i) {  // exact duplicates: equal scores
    IvfEntry d = out[i * 7];
    d.id = 10000 + i;
    out.push_back(std::move(d));
  }
  out.push_back({20000, FilterBitset{{3}}, std::vector<float>(kDim, 0.0f), 0.0f});
  if (odd_one) out.push_back({20001, FilterBitset{{3}}, std::vector<float>(kDim - 1, 0.5f), 0.0f});
  return out;
}

// A digest of every hit of every query (ids and score bits in order) under two filters, for
// probe counts from one list to all of them.
uint64_t search_digest(IvfIndex& ivf) {
  std::mt19937 rng(99);
  std::normal_distribution<float> g(0.0f, 3.0f);
  Bytes all;
  const FilterBitset filters[] = {FilterBitset::all_set(), FilterBitset{{2}}};
  for (uint64_t probes : {1, 3, 30}) {
    ivf.set_n_probe(probes);
    for (size_t q = 0; q < 25; ++q) {
      std::vector<float> query(q == 24 ? kDim - 1 : kDim);
      for (auto& x : query) x = g(rng);
      for (const auto& f : filters)
        for (uint64_t k : {1, 12, 700})
          for (const Scored& s : ivf.search(query, k, f)) {
            put_fixed64(all, uint64_t(s.id));
            put_fixed64(all, uint64_t(s.id >> 64));
            put_fixed32(all, std::bit_cast<uint32_t>(s.score));
          }
    }
  }
  return hash64(all);
}

// Digests taken from the index as it was before lists were stored contiguously; the results
// differ between the two kernel families (their sums round differently), the bytes do not here.
struct Golden {
  DistanceMetric metric;
  bool odd_one;
  unsigned lanes;
  uint64_t bytes;
  uint64_t results;
};

TEST(IvfLayout, BytesAndResultsAreUnchanged) {
  const Golden golden[] = {
      {DistanceMetric::Euclidean, true, 16, 0x74bd09c2efed44a9, 0x148272f5617b19e3},
      {DistanceMetric::Cosine, true, 16, 0x8663546f812e49d9, 0xe79fe9d731da2f57},
      {DistanceMetric::Euclidean, true, 8, 0x74bd09c2efed44a9, 0x013ad1527447c204},
      {DistanceMetric::Cosine, true, 8, 0x8663546f812e49d9, 0x02ccbc1199449a7d},
      {DistanceMetric::Euclidean, false, 16, 0xb86c6b237896a324, 0xa3a2add3692d31be},
      {DistanceMetric::Cosine, false, 16, 0x48f96e2df4b66cb2, 0x5c6498cbfaed45d1},
      {DistanceMetric::Euclidean, false, 8, 0xb86c6b237896a324, 0x79211ce5a26fe882},
      {DistanceMetric::Cosine, false, 8, 0x48f96e2df4b66cb2, 0xc9ace6569bfde2db},
  };
  const unsigned lanes = kernels().lanes;
  for (const Golden& g : golden) {
    if (g.lanes != lanes) continue;
    IvfIndex ivf = IvfIndex::build(fixture(g.odd_one), {21, 10, g.metric});
    const Bytes bytes = ivf.serialize_to_bytes();
    EXPECT_EQ(hash64(bytes), g.bytes) << distance_metric_name(g.metric) << " odd one " << g.odd_one;
    EXPECT_EQ(search_digest(ivf), g.results) << distance_metric_name(g.metric) << " odd one " << g.odd_one;
    // What is loaded searches as what was built.
    auto back = IvfIndex::deserialize_from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serialize_to_bytes(), bytes);
    EXPECT_EQ(search_digest(*back), g.results);
  }
}

// A build large enough to assign on the TBB pool gives the same index on one thread as on
// four, and honours the arena it runs in.
TEST(IvfLayout, BuildIsTheSameOnAnyNumberOfThreads) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(250, std::vector<float>(4));
  for (auto& c : centres)
    for (auto& x : c) x = 10.0f * g(rng);
  std::vector<IvfEntry> entries(4200);  // 4200 x 250 lists: above the serial bound
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].id = i;
    entries[i].bitset = FilterBitset::all_set();
    entries[i].vector = centres[i % centres.size()];
    for (auto& x : entries[i].vector) x += 0.01f * g(rng);
  }
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    Bytes first;
    for (int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      const Bytes bytes = arena.execute([&] { return IvfIndex::build(entries, {250, 10, metric}).serialize_to_bytes(); });
      if (first.empty())
        first = bytes;
      else
        EXPECT_EQ(bytes, first) << distance_metric_name(metric) << " on " << threads << " threads";
    }
  }
}

// Euclidean scans skip rows by bounds taken from coarse copies; whatever they skip, the hits
// must be those of scoring every row in probe order (ties in that order, not-a-number last).
// One list, so the probe order is the list's order. Scales from tiny to overflowing distances,
// rows with values that are not finite, a constant component, duplicates, and queries inside,
// far outside and on top of the rows.
TEST(IvfLayout, SkippedRowsNeverChangeTheHits) {
  constexpr size_t dim = 40;
  for (float scale : {1e-20f, 1.0f, 3e5f, 1e18f}) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<IvfEntry> entries;
    for (size_t i = 0; i < 500; ++i) {
      IvfEntry e{i + 1, FilterBitset{{uint64_t{1} << (i % 3)}}, std::vector<float>(dim), 0.0f};
      for (size_t c = 0; c < dim; ++c) e.vector[c] = c == 5 ? scale : scale * (float(i % 4) + 0.3f * g(rng));
      entries.push_back(std::move(e));
    }
    for (size_t i = 0; i < 20; ++i) entries.push_back({1000 + i, FilterBitset{{7}}, entries[i * 11].vector, 0.0f});
    entries.push_back({2000, FilterBitset{{7}}, std::vector<float>(dim, std::nanf("")), 0.0f});
    entries.push_back({2001, FilterBitset{{7}}, std::vector<float>(dim, std::numeric_limits<float>::infinity()), 0.0f});
    const IvfIndex ivf = IvfIndex::build(entries, {1, 1, DistanceMetric::Euclidean});
    const std::vector<IvfEntry> listed = ivf.lists().at(0);

    std::vector<std::vector<float>> queries = {entries[33].vector, entries[0].vector};
    for (float far : {1.0f, 100.0f})
      for (int q = 0; q < 4; ++q) {
        std::vector<float> v(dim);
        for (auto& x : v) x = far * scale * 2.0f * g(rng);
        queries.push_back(std::move(v));
      }
    const FilterBitset filters[] = {FilterBitset::all_set(), FilterBitset{{2}}};
    for (const auto& query : queries)
      for (const auto& filter : filters)
        for (uint64_t k : {1, 10, 60}) {
          std::vector<Scored> expect;
          for (const IvfEntry& e : listed)
            if (passes_filter(filter.words, e.bitset.words))
              expect.push_back({e.id, -kernels().euclidean_distance_sq(query, e.vector)});
          std::stable_sort(expect.begin(), expect.end(), [](const Scored& a, const Scored& b) {
            return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
          });
          expect.resize(std::min<size_t>(expect.size(), k));
          const std::vector<Scored> got = ivf.search(query, k, filter);
          ASSERT_EQ(got.size(), expect.size());
          for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, expect[i].id) << "scale " << scale << " k " << k << " place " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(expect[i].score))
                << "scale " << scale << " k " << k << " place " << i;
          }
        }
  }
}

}  // namespace
}  // namespace quelm::ivf_layout_test
