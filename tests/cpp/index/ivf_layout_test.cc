// The IVF index's stored bytes and search results, pinned by digest: a change of how lists are
// laid out or scored must leave every id, score bit, order and saved byte as it was. The
// fixture covers lengths with a remainder after the wide blocks, exact duplicates (ties kept in
// probe order), a zero vector, a vector of another length (in one of two fixtures) and a query
// of another length.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "base/hash.h"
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

}  // namespace
}  // namespace quelm::ivf_layout_test
