// Nodes registered without links (CPIndex::add_deferred) and linked later by link_deferred:
// found by every graph search meanwhile, replaced and removed as nodes, saved and loaded
// waiting, left alone by orphan repair, and linked into a graph as good as the adds' own; and
// the linking running beside searches, replacements and removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_validate.h"

namespace quelm::deferred_links_test {
namespace {

constexpr size_t kDim = 16;

std::vector<float> gaussian(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

// An index searched through its graph whatever its size.
std::unique_ptr<CPIndex> graph_index() {
  auto index = CPIndex::init_default(IndexBackend::in_memory());
  index->set_flat_threshold(std::nullopt);
  return index;
}

struct Nodes {
  std::map<u128, std::vector<float>> vectors;
};

// `linked` nodes added (ids from 1), then `waiting` registered without links at drawn levels.
Nodes fill(CPIndex& index, size_t linked, size_t waiting, uint32_t seed = 5) {
  std::mt19937 rng(seed);
  Nodes n;
  for (u128 id = 1; id <= linked + waiting; ++id) {
    std::vector<float> v = gaussian(rng);
    n.vectors[id] = v;
    FilterBitset bits{{id % 2 == 0 ? uint64_t{1} : uint64_t{2}}};
    Status s = id <= linked ? index.add(id, bits, VectorRepresentations::full(v), id * 64)
                            : index.add_deferred(id, bits, VectorRepresentations::full(v), id * 64, index.random_level());
    EXPECT_TRUE(s.has_value()) << s.error().message();
  }
  return n;
}

u128 nearest(const CPIndex& index, const std::vector<float>& q, const FilterBitset& filter = ALL_BITSET) {
  const std::vector<Scored> hits = index.search_nearest(q, filter, 1, nullptr);
  return hits.empty() ? 0 : hits[0].id;
}

void link_all(CPIndex& index) {
  while (index.link_deferred(64) != 0) {
  }
}

// Recall@10 of 100 queries against an exact scan.
double recall_at_10(const CPIndex& index, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t found = 0, asked = 0;
  for (int q = 0; q < 100; ++q) {
    const std::vector<float> query = gaussian(rng);
    const std::vector<Scored> exact = index.flat_search(query, ALL_BITSET, 10, index.config().metric);
    const std::vector<Scored> got = index.search_nearest(query, ALL_BITSET, 10, nullptr);
    std::set<u128> ids;
    for (const Scored& s : got) ids.insert(s.id);
    for (const Scored& s : exact) found += ids.count(s.id);
    asked += exact.size();
  }
  return double(found) / double(asked);
}

TEST(DeferredLinks, WaitingNodesAreFoundByEverySearchAndLinkedAsAddsLinkThem) {
  auto index = graph_index();
  const Nodes n = fill(*index, 200, 800);
  EXPECT_EQ(index->node_count(), 1000u);
  EXPECT_EQ(index->deferred_count(), 800u);
  for (u128 id = 201; id <= 1000; ++id) {
    EXPECT_TRUE(index->contains_node(id));
    EXPECT_EQ(index->storage_offset_of(id), uint64_t(id * 64));
    EXPECT_EQ(index->layer_neighbors(id, 0), std::vector<u128>{});
  }
  EXPECT_FALSE(index->renumber_breadth_first());  // their list holds slots
  // Each waiting node is its own nearest, with and without a filter it passes; never with one
  // it fails.
  for (const auto& [id, v] : n.vectors) {
    ASSERT_EQ(nearest(*index, v), id);
    if (id % 4 != 0) continue;
    const FilterBitset own{{id % 2 == 0 ? uint64_t{1} : uint64_t{2}}};
    const FilterBitset other{{id % 2 == 0 ? uint64_t{2} : uint64_t{1}}};
    ASSERT_EQ(nearest(*index, v, own), id);
    ASSERT_NE(nearest(*index, v, other), id);
  }
  // Removed while waiting: gone from searches and from the list.
  ASSERT_TRUE(index->remove_node(1000));
  EXPECT_EQ(index->deferred_count(), 799u);
  EXPECT_NE(nearest(*index, n.vectors.at(1000)), u128{1000});

  link_all(*index);
  EXPECT_EQ(index->deferred_count(), 0u);
  EXPECT_EQ(validate_index(*index), std::vector<std::string>{});
  size_t found = 0;
  for (const auto& [id, v] : n.vectors) found += id != 1000 && nearest(*index, v) == id;
  EXPECT_GE(found, 999u * 99 / 100);
  // As good as the same nodes added one after another.
  auto added = graph_index();
  fill(*added, 1000, 0);
  ASSERT_TRUE(added->remove_node(1000));
  EXPECT_GE(recall_at_10(*index, 9), recall_at_10(*added, 9) - 0.02);
}

TEST(DeferredLinks, AReplacedWaitingNodeWaitsWithItsNewPayloadAndIsLinkedOnce) {
  auto index = graph_index();
  fill(*index, 200, 300);
  std::mt19937 rng(11);
  const std::vector<float> fresh = gaussian(rng);
  ASSERT_TRUE(index->add(400, FilterBitset{{4}}, VectorRepresentations::full(fresh), 7 * 64).has_value());
  EXPECT_EQ(index->deferred_count(), 300u);   // still waiting
  EXPECT_EQ(index->layer_neighbors(400, 0), std::vector<u128>{});  // not linked by the write
  EXPECT_EQ(index->storage_offset_of(400), 7u * 64);
  EXPECT_EQ(nearest(*index, fresh, FilterBitset{{4}}), u128{400});
  link_all(*index);
  EXPECT_FALSE(index->layer_neighbors(400, 0).empty());
  EXPECT_EQ(nearest(*index, fresh), u128{400});
  EXPECT_EQ(validate_index(*index), std::vector<std::string>{});
}

TEST(DeferredLinks, AFileSavedWithWaitingNodesLoadsThemWaiting) {
  auto index = graph_index();
  const Nodes n = fill(*index, 200, 600);
  index->link_deferred(64);  // some linked, most waiting
  const uint64_t waiting = index->deferred_count();
  ASSERT_GT(waiting, 0u);
  const Bytes bytes = *serialize_to_bytes(*index, 0);
  auto loaded = deserialize_from_bytes(bytes);
  ASSERT_TRUE(loaded.has_value());
  CPIndex& back = **loaded;
  back.set_flat_threshold(std::nullopt);
  EXPECT_EQ(back.deferred_count(), waiting);
  EXPECT_EQ(back.node_count(), 800u);
  for (const auto& [id, v] : n.vectors) ASSERT_EQ(nearest(back, v), id);
  link_all(back);
  EXPECT_EQ(validate_index(back), std::vector<std::string>{});
  size_t found = 0;
  for (const auto& [id, v] : n.vectors) found += nearest(back, v) == id;
  EXPECT_GE(found, 800u * 99 / 100);
  // A linked graph saved and loaded has nothing waiting.
  auto again = deserialize_from_bytes(*serialize_to_bytes(back, 0));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->deferred_count(), 0u);
}

// A waiting node whose vector became 8-bit codes (a quantisation pass, or a write of codes)
// is saved waiting as well, and loaded waiting: linked later from its codes, and found by
// every search meanwhile.
TEST(DeferredLinks, AWaitingNodeOfCodesIsSavedAndLoadedWaiting) {
  auto index = graph_index();
  const Nodes n = fill(*index, 200, 300);
  std::vector<int8_t> codes(kDim);
  const std::vector<float>& v = n.vectors.at(450);
  float top = 0.0f;
  for (float x : v) top = std::max(top, std::abs(x));
  for (size_t i = 0; i < kDim; ++i) codes[i] = int8_t(std::lround(v[i] / top * 127.0f));
  ASSERT_TRUE(index->add(450, FilterBitset{{2}}, VectorRepresentations::sq8(codes, top), 450 * 64).has_value());
  ASSERT_EQ(index->deferred_count(), 300u);
  auto loaded = deserialize_from_bytes(*serialize_to_bytes(*index, 0));
  ASSERT_TRUE(loaded.has_value());
  CPIndex& back = **loaded;
  back.set_flat_threshold(std::nullopt);
  EXPECT_EQ(back.deferred_count(), 300u);
  for (const auto& [id, w] : n.vectors) ASSERT_EQ(nearest(back, w), id);
  link_all(back);
  EXPECT_FALSE(back.layer_neighbors(450, 0).empty());
  EXPECT_EQ(validate_index(back), std::vector<std::string>{});
}

TEST(DeferredLinks, OrphanRepairLeavesWaitingNodesToTheirLinking) {
  auto index = graph_index();
  fill(*index, 300, 300);
  for (u128 id = 1; id <= 30; ++id) ASSERT_TRUE(index->remove_node(id));
  index->repair_orphan_links();
  EXPECT_EQ(index->deferred_count(), 300u);
  for (u128 id = 301; id <= 600; ++id) ASSERT_EQ(index->layer_neighbors(id, 0), std::vector<u128>{});
  link_all(*index);
  EXPECT_EQ(validate_index(*index), std::vector<std::string>{});
}

// The waiting nodes are scored as one block of rows, and only the rows that could enter the
// best k are read as stored: the answer is still the exact best k of every node, score for
// score and in order, whatever changed since the rows were copied. Every node waits here (no
// entry node), so a search's answer is the scan's alone and a flat scan's is the reference:
// replaced nodes (some moved onto the queries, some away from them), removed ones, a vector of
// another length and one of codes (both scored one by one), copies of a node (ties broken by
// id), filters and k larger than the hits.
TEST(DeferredLinks, TheScanOfTheWaitingNodesIsTheExactBestKOfEveryNode) {
  for (const DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    SCOPED_TRACE(distance_metric_name(metric));
    HnswConfig config;
    config.metric = metric;
    config.flat_threshold = std::nullopt;
    auto index = CPIndex::init(config, IndexBackend::in_memory()).value();
    Nodes n = fill(*index, 0, 1500, 31);
    std::mt19937 rng(41);
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 24; ++q) queries.push_back(gaussian(rng));
    // Node 1500 + q copies node q's vector: equal scores, the lower id first.
    for (u128 id = 1; id <= 8; ++id)
      ASSERT_TRUE(index->add_deferred(1500 + id, FilterBitset{{1}}, VectorRepresentations::full(n.vectors.at(id)), 0, 0));
    for (u128 id = 100; id < 124; ++id) {
      // Half onto a query (its best hit now), half away (never a hit by its old vector).
      const std::vector<float> fresh = id % 2 == 0 ? queries[size_t(id - 100)] : gaussian(rng);
      ASSERT_TRUE(index->add(id, FilterBitset{{1}}, VectorRepresentations::full(fresh), id * 64).has_value());
    }
    // Put again with the same floats (as the open's replay puts the records of its rebuild).
    for (u128 id = 300; id < 320; ++id)
      ASSERT_TRUE(index->add(id, FilterBitset{{1}}, VectorRepresentations::full(n.vectors.at(id)), id * 128).has_value());
    for (u128 id = 200; id < 240; ++id) ASSERT_TRUE(index->remove_node(id));
    const std::vector<float> short_vector(kDim / 2, 0.25f);
    ASSERT_TRUE(index->add_deferred(1600, FilterBitset{{1}}, VectorRepresentations::full(short_vector), 0, 0));
    ASSERT_TRUE(index->add_deferred(1601, FilterBitset{{3}}, VectorRepresentations::sq8(std::vector<int8_t>(kDim, 50), 0.5f),
                                    0, 0));
    queries.push_back(n.vectors.at(3));  // its copy ties it
    queries.push_back(short_vector);
    queries.push_back(std::vector<float>(kDim, 0.5f));  // the codes' own direction
    for (const FilterBitset& filter : {ALL_BITSET, FilterBitset{{1}}}) {
      for (const uint64_t k : {uint64_t{1}, uint64_t{7}, uint64_t{2000}}) {
        for (const std::vector<float>& q : queries) {
          // Every hit of the flat scan, in the searches' total order (score, then id), then as a
          // graph search reports a Euclidean score (the root of the distance).
          std::vector<Scored> want = index->flat_search(q, filter, 1u << 20, metric);
          sort_best_first(want.begin(), want.end());
          if (want.size() > k) want.resize(k);
          if (metric == DistanceMetric::Euclidean)
            for (Scored& s : want) s.score = -std::sqrt(std::max(-s.score, 0.0f));
          const std::vector<Scored> got = index->search_nearest(q, filter, k, nullptr);
          ASSERT_EQ(got.size(), want.size()) << "k " << uint64_t(k);
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].id, want[i].id) << "k " << uint64_t(k) << ", place " << i;
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score));
          }
        }
      }
    }
  }
}

// Once most waiting nodes are linked the scan reads a smaller copy of the rows still waiting:
// a node replaced or removed after the copy is read as it is now, and every node still waiting
// or linked is found.
TEST(DeferredLinks, ScansStayExactOnceTheRowsAreCopiedSmaller) {
  auto index = graph_index();
  Nodes n = fill(*index, 100, 6000, 51);
  const uint64_t before = index->estimate_memory_bytes();
  while (index->deferred_count() > 2500) index->link_deferred(64);
  EXPECT_LT(index->estimate_memory_bytes(), before);  // the copy holds the waiting rows only
  std::vector<u128> waiting;
  for (u128 id = 101; id <= 6100; ++id)
    if (index->layer_neighbors(id, 0).empty() && id != index->entry_point()) waiting.push_back(id);
  ASSERT_GT(waiting.size(), 200u);
  // The last rows: a row read as stored only because it comes early (while the best k fill)
  // would hide a mark gone astray.
  std::reverse(waiting.begin(), waiting.end());
  std::mt19937 rng(61);
  for (size_t i = 0; i < 100; ++i) {
    const u128 id = waiting[i];
    const std::vector<float> fresh = gaussian(rng);
    ASSERT_TRUE(index->add(id, FilterBitset{{1}}, VectorRepresentations::full(fresh), id * 64).has_value());
    const std::vector<Scored> hit = index->search_nearest(fresh, ALL_BITSET, 1, nullptr);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, id);
    EXPECT_NEAR(hit[0].score, 1.0f, 1e-5f);
    EXPECT_NE(nearest(*index, n.vectors.at(id)), id);  // never by its old vector
    n.vectors[id] = fresh;
  }
  for (size_t i = 100; i < 150; ++i) {
    ASSERT_TRUE(index->remove_node(waiting[i]));
    EXPECT_NE(nearest(*index, n.vectors.at(waiting[i])), waiting[i]);
    n.vectors.erase(waiting[i]);
  }
  for (size_t i = 150; i < waiting.size(); i += 7) ASSERT_EQ(nearest(*index, n.vectors.at(waiting[i])), waiting[i]);
  link_all(*index);
  EXPECT_EQ(index->deferred_count(), 0u);
  size_t found = 0;
  for (const auto& [id, v] : n.vectors) found += nearest(*index, v) == id;
  EXPECT_GE(found, n.vectors.size() * 99 / 100);
}

// Once many waiting nodes were replaced (the open's replay may put every record its rebuild
// registered again, with other floats), their rows are copied afresh from the nodes: a search
// then scores them by their new floats from the block, and finds each by its new vector only.
TEST(DeferredLinks, ManyReplacedWaitingNodesAreCopiedAfreshAndFoundByTheirNewVectors) {
  auto index = graph_index();
  Nodes n = fill(*index, 50, 400, 71);
  std::mt19937 rng(81);
  for (u128 id = 151; id <= 350; ++id) {
    const std::vector<float> fresh = gaussian(rng);
    ASSERT_TRUE(index->add(id, FilterBitset{{1}}, VectorRepresentations::full(fresh), id * 64).has_value());
    n.vectors[id] = fresh;
  }
  index->link_deferred(1);  // its end copies the rows afresh
  for (u128 id = 151; id <= 350; ++id) {
    const std::vector<Scored> hit = index->search_nearest(n.vectors.at(id), ALL_BITSET, 1, nullptr);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, id);
    EXPECT_NEAR(hit[0].score, 1.0f, 1e-5f);
  }
  // One replaced after the copy is read as stored again.
  const std::vector<float> last = gaussian(rng);
  ASSERT_TRUE(index->add(400, FilterBitset{{1}}, VectorRepresentations::full(last), 400 * 64).has_value());
  EXPECT_EQ(nearest(*index, last), u128{400});
  link_all(*index);
  EXPECT_EQ(validate_index(*index), std::vector<std::string>{});
}

// The linking beside searches, replacements and removals: every waiting node left alone is its
// own nearest in every search; a removed one is never a hit once its removal returned; a
// replaced one is found by its new vector once its replacement returned.
TEST(DeferredLinks, LinkingRunsBesideSearchesReplacementsAndRemovals) {
  auto index = graph_index();
  Nodes n = fill(*index, 300, 2000, 21);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> misses{0}, searches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      std::uniform_int_distribution<uint64_t> pick(301, 2000);  // left alone below 2001
      while (!done.load()) {
        const u128 id = pick(rng);
        if (nearest(*index, n.vectors.at(id)) != id) misses.fetch_add(1);
        searches.fetch_add(1);
      }
    });
  }
  std::atomic<uint64_t> writer_errors{0};
  std::thread writer([&] {
    std::mt19937 rng(77);
    for (u128 id = 2001; id <= 2300 && !done.load(); ++id) {
      if (id % 2 == 0) {
        if (!index->remove_node(id)) writer_errors.fetch_add(1);
        if (nearest(*index, n.vectors.at(id)) == id) writer_errors.fetch_add(1);
      } else {
        const std::vector<float> fresh = gaussian(rng);
        if (!index->add(id, FilterBitset{{1}}, VectorRepresentations::full(fresh), id * 64)) writer_errors.fetch_add(1);
        if (nearest(*index, fresh) != id) writer_errors.fetch_add(1);
      }
    }
  });
  std::thread linker([&] { link_all(*index); });
  linker.join();
  writer.join();
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0u) << "of " << searches.load();
  EXPECT_EQ(writer_errors.load(), 0u);
  link_all(*index);
  EXPECT_EQ(index->deferred_count(), 0u);
  index->repair_orphan_links();  // the nodes removed once linked leave tombstones in lists
  EXPECT_EQ(validate_index(*index), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelm::deferred_links_test
