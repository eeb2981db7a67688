// Nodes registered without links (CPIndex::add_deferred) and linked later by link_deferred:
// found by every graph search meanwhile, replaced and removed as nodes, saved and loaded
// waiting, left alone by orphan repair, and linked into a graph as good as the adds' own; and
// the linking running beside searches, replacements and removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
