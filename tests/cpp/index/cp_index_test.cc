#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "index/cp_index.h"
#include "index/graph_search.h"
#include "index/index_file.h"
#include "index/index_validate.h"
#include "index/level.h"
#include "index_test_util.h"

namespace quelm::cp_index_test {
namespace {

using VR = VectorRepresentations;

FilterBitset bits(std::vector<uint64_t> w) { return FilterBitset{std::move(w)}; }
using index_testing::kAll;

HnswConfig graph_config(DistanceMetric metric = DistanceMetric::Euclidean) {
  HnswConfig c;
  c.flat_threshold = std::nullopt;  // always take the graph route
  c.metric = metric;
  return c;
}

std::unique_ptr<CPIndex> make(HnswConfig c = graph_config()) { return CPIndex::init(c, IndexBackend::in_memory()).value(); }

// ---------------------------------------------------------------------------------------------
// Structure and insertion

TEST(CPIndexStructure, NewIndexIsEmptyWithDefaults) {
  auto idx = CPIndex::init_default(IndexBackend::in_memory());
  EXPECT_EQ(idx->entry_point(), std::nullopt);
  EXPECT_EQ(idx->max_layer(), 0u);
  EXPECT_EQ(idx->total_nodes(), 0u);
  EXPECT_EQ(idx->node_count(), 0u);
  const HnswConfig& c = idx->config();
  EXPECT_EQ(c.flat_threshold, 10000u);
  EXPECT_EQ(c.m, 32u);
  EXPECT_EQ(c.m_max0, 64u);
  EXPECT_EQ(c.ef_construction, 100u);
  EXPECT_EQ(c.ef_search, 100u);
  EXPECT_EQ(c.ml, 0.28853900817779266);
  EXPECT_EQ(c.metric, DistanceMetric::Cosine);
  EXPECT_EQ(c.index_kind, IndexType::Hnsw);
  EXPECT_EQ(index_type_from_method_name("scann"), IndexType::Scann);
  EXPECT_EQ(index_type_from_method_name("diskann"), std::nullopt);
  idx->set_entry_point(7);
  EXPECT_EQ(idx->entry_point(), 7u);
  idx->set_entry_point(kNoEntryPoint);
  EXPECT_EQ(idx->entry_point(), std::nullopt);
}

TEST(CPIndexInsert, FirstNodeBecomesEntryPointWithEmptyLists) {
  auto idx = make();
  ASSERT_TRUE(idx->add_with_level(5, kAll, VR::full({1, 2}), 64, 3));
  EXPECT_EQ(idx->entry_point(), 5u);
  EXPECT_EQ(idx->max_layer(), 3u);
  EXPECT_EQ(idx->total_nodes(), 1u);
  EXPECT_EQ(idx->node_layers(5), 4u);
  for (uint64_t l = 0; l < 4; ++l) {
    EXPECT_TRUE(idx->layer_neighbors(5, l).empty());
    EXPECT_TRUE(idx->inline_neighbors(5, l).empty());
  }
}

TEST(CPIndexInsert, PresentIdOnlyUpdatesPayloadAndDrawsNoLevel) {
  HnswConfig c = graph_config();
  c.ml = 4.0;  // levels vary a lot, so a skipped draw shows
  auto a = make(c), b = make(c);
  ASSERT_TRUE(a->add(1, kAll, VR::full({1, 0}), 0));
  ASSERT_TRUE(b->add(1, kAll, VR::full({1, 0}), 0));
  uint64_t layers_before = a->node_layers(1);
  ASSERT_TRUE(a->add(1, bits({3}), VR::full({0, 0}), 128));  // zero vector accepted on this path
  EXPECT_EQ(a->total_nodes(), 1u);
  EXPECT_EQ(a->storage_offset_of(1), 128u);
  EXPECT_EQ(a->stored_vector(1), VR::full({0, 0}));
  EXPECT_EQ(a->node_layers(1), layers_before);
  EXPECT_EQ(a->entry_point(), 1u);
  auto n = a->node(1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->bitset, bits({3}));
  EXPECT_EQ(n->inv_norm, 0.0f);
  // The next new node draws the same level in both indexes.
  for (u128 id = 2; id < 10; ++id) {
    ASSERT_TRUE(a->add(id, kAll, VR::full({float(id), 1}), 0));
    ASSERT_TRUE(b->add(id, kAll, VR::full({float(id), 1}), 0));
    EXPECT_EQ(a->node_layers(id), b->node_layers(id)) << u128_to_string(id);
  }
}

TEST(CPIndexInsert, NodesWithoutFloatFormAreRegisteredUnlinked) {
  for (VR v : {VR::none(), VR::binary({1, 2}), VR::turbo({7}), VR::mmap_full()}) {
    auto idx = make();
    ASSERT_TRUE(idx->add(9, kAll, v, 64));
    EXPECT_EQ(idx->entry_point(), std::nullopt);  // even into an empty index
    EXPECT_EQ(idx->total_nodes(), 1u);
    EXPECT_EQ(idx->node_layers(9), 1u);
    EXPECT_TRUE(idx->layer_neighbors(9, 0).empty());
    EXPECT_TRUE(idx->contains_node(9));
  }
}

TEST(CPIndexInsert, CosineRefusesZeroNormVectors) {
  auto idx = make(graph_config(DistanceMetric::Cosine));
  ASSERT_TRUE(idx->add(1, kAll, VR::full({1, 0}), 0));
  for (VR v : {VR::full({0, 0}), VR::full({}), VR::sq8({0, 0}, 1.0f)}) {
    auto st = idx->add(12345678901234567890ULL, kAll, v, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(st.error().message(),
              "Invalid input: cannot index node 12345678901234567890: zero-norm vector is undefined under cosine similarity");
  }
  EXPECT_EQ(idx->total_nodes(), 1u);
  EXPECT_FALSE(idx->contains_node(12345678901234567890ULL));
  EXPECT_TRUE(idx->add(1, kAll, VR::full({0, 0}), 0));  // present id: accepted
}

TEST(CPIndexInsert, NonFiniteComponentsAreRefusedOnEveryPath) {
  const float inf = std::numeric_limits<float>::infinity();
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SparseDot}) {
    auto idx = make(graph_config(metric));
    ASSERT_TRUE(idx->add(1, kAll, VR::full({1, 0}), 0));
    for (VR v : {VR::full({std::nanf(""), 1}), VR::full({1, inf}), VR::full({-inf, 1}), VR::sq8({1, 2}, inf)}) {
      for (u128 id : {u128(1), u128(2)}) {  // an update of a present node and a new node
        auto st = idx->add(id, kAll, v, 0);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().code(), ErrorCode::InvalidInput);
        EXPECT_EQ(st.error().message(), "Invalid input: cannot index node " + std::to_string(int(id)) +
                                            ": vector has a non-finite component");
        EXPECT_FALSE(idx->add_with_level(id, kAll, v, 0, 0));
      }
    }
    EXPECT_EQ(idx->stored_vector(1), VR::full({1, 0}));
    EXPECT_FALSE(idx->contains_node(2));
    EXPECT_EQ(idx->total_nodes(), 1u);
  }
}

TEST(CPIndexInsert, LevelAboveAnyDrawIsRefused) {
  auto idx = make();  // default ml: no draw gives more than 10
  ASSERT_EQ(level_from_draw(UINT64_MAX, idx->config().ml), 10u);
  EXPECT_TRUE(idx->add_with_level(1, kAll, VR::full({0}), 0, 10));
  for (uint64_t level : {uint64_t{11}, uint64_t{1} << 40, UINT64_MAX}) {
    auto st = idx->add_with_level(2, kAll, VR::full({1}), 0, level);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(st.error().message(), "Invalid input: cannot index node 2: level " + std::to_string(level) +
                                        " is above 10, the highest a level draw gives");
  }
  EXPECT_FALSE(idx->contains_node(2));
  EXPECT_EQ(idx->max_layer(), 10u);
}

// A layer-0 bound of 0 would leave layer 0 without links and every search with the entry node
// alone: no index is made with it.
TEST(CPIndexInsert, ZeroLayerBoundIsRefused) {
  HnswConfig c = graph_config();
  c.m_max0 = 0;
  auto idx = CPIndex::init(c, IndexBackend::in_memory());
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().get_if<err::Validation>()->field, "m_max0");
}

// The diversity rule on a line: a candidate farther out on one side is closer to the neighbour
// already kept on that side than to the new node, so a new node keeps its nearest node on each
// side only (ties by ascending id).
TEST(CPIndexInsert, SelectionKeepsOnlyCandidatesCloserToTheNodeThanToKeptOnes) {
  auto idx = make();
  for (u128 id = 1; id <= 10; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({float(id)}), 0, 0));
  ASSERT_TRUE(idx->add_with_level(100, kAll, VR::full({5.5f}), 0, 0));
  EXPECT_EQ(idx->layer_neighbors(100, 0), (std::vector<u128>{5, 6}));
  ASSERT_TRUE(idx->add_with_level(101, kAll, VR::full({20.0f}), 0, 0));
  EXPECT_EQ(idx->layer_neighbors(101, 0), (std::vector<u128>{10}));
}

// An over-full list is pruned by the same rule to at most M ids, with no extras beyond M.
TEST(CPIndexInsert, PruningBoundsListsAtM) {
  HnswConfig c = graph_config();
  c.m = 2;
  c.m_max0 = 3;
  c.ef_construction = 20;
  auto idx = make(c);
  std::mt19937 gen(3);
  std::normal_distribution<float> d;
  for (u128 id = 1; id <= 300; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({d(gen), d(gen)}), 0, 0));
  size_t full = 0;
  for (u128 id = 1; id <= 300; ++id) {
    auto l = idx->layer_neighbors(id, 0);
    EXPECT_LE(l.size(), 3u);
    full += l.size() == 3;
  }
  EXPECT_GT(full, 0u);
}

// A prune scores again only the pairs of the entries appended since the list's last prune (its
// note says the rest passed the rule against each other). A build where every note is stale,
// because a present node is given its own vector again after each add, prunes every list in
// full: both must end with the same lists, under either metric, with high-dimensional Gaussian
// points keeping the lists full so that most reverse links prune, and with vectors replaced
// midway (which relinks nodes and must leave no note trusted that the old vectors made).
TEST(CPIndexInsert, PrunesThatTrustListNotesSelectAsFullOnes) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    HnswConfig c = graph_config(metric);
    c.m = 4;
    c.m_max0 = 8;
    c.ef_construction = 24;
    auto noted = make(c), full = make(c);
    std::mt19937 gen(66);
    std::normal_distribution<float> d;
    auto point = [&] {
      std::vector<float> p(24);
      for (float& x : p) x = d(gen);
      return p;
    };
    std::vector<std::vector<float>> points(500);
    for (auto& p : points) p = point();
    const std::vector<uint64_t> levels = bulk_levels_seeded(9, points.size(), c.ml);
    auto add_to_both = [&](size_t i) {
      const u128 id = i + 1;
      ASSERT_TRUE(noted->add_with_level(id, kAll, VR::full(points[i]), 0, levels[i]));
      ASSERT_TRUE(full->add_with_level(id, kAll, VR::full(points[i]), 0, levels[i]));
      const uint64_t epoch = full->node_store().vector_epoch();
      ASSERT_TRUE(full->add(1, kAll, VR::full(points[0]), 0));  // the same vector: no list moves
      ASSERT_EQ(full->node_store().vector_epoch(), epoch + 1);
    };
    for (size_t i = 0; i < 400; ++i) add_to_both(i);
    EXPECT_EQ(noted->node_store().vector_epoch(), 0u);
    for (size_t i = 10; i < 400; i += 10) {
      points[i] = point();
      add_to_both(i);
    }
    for (size_t i = 400; i < points.size(); ++i) add_to_both(i);
    size_t full_lists = 0;
    for (u128 id = 1; id <= points.size(); ++id)
      for (uint64_t layer = 0; layer < noted->node_layers(id); ++layer) {
        const auto list = noted->layer_neighbors(id, layer);
        ASSERT_EQ(list, full->layer_neighbors(id, layer)) << distance_metric_name(metric) << " " << u128_to_string(id);
        full_lists += layer == 0 && list.size() == c.m_max0;
      }
    EXPECT_GT(full_lists, points.size() / 4) << distance_metric_name(metric);
  }
}

TEST(CPIndexInsert, SparseDotPruningKeepsLowestIds) {
  HnswConfig c = graph_config(DistanceMetric::SparseDot);
  c.m = 2;
  c.m_max0 = 2;
  auto idx = make(c);
  for (u128 id : {5, 4, 3, 2}) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({1}), 0, 0));
  // All scores tie, so the lowest ids win: node 2 selects 3 and 4; the lists of 3 ([4, 5, 2])
  // and 4 ([5, 3, 2]) overflow and are pruned to their two lowest ids, as no score separates
  // them.
  EXPECT_EQ(idx->layer_neighbors(2, 0), (std::vector<u128>{3, 4}));
  EXPECT_EQ(idx->layer_neighbors(3, 0), (std::vector<u128>{2, 4}));
  EXPECT_EQ(idx->layer_neighbors(4, 0), (std::vector<u128>{2, 3}));
}

// The inline lists that searches read and the neighbour store's lists stay equal after every
// insert: each reverse link, whether it overflows a list or not, reaches both.
TEST(CPIndexInsert, InlineAndStoredListsNeverDiverge) {
  HnswConfig c = graph_config();
  c.m = 4;
  c.m_max0 = 8;
  auto idx = make(c);
  std::mt19937 gen(5);
  std::normal_distribution<float> d;
  for (u128 id = 1; id <= 200; ++id) ASSERT_TRUE(idx->add(id, kAll, VR::full({d(gen), d(gen), d(gen)}), 0));
  size_t lists = 0;
  for (u128 id = 1; id <= 200; ++id)
    for (uint64_t l = 0; l < idx->node_layers(id); ++l, ++lists)
      EXPECT_EQ(idx->inline_neighbors(id, l), idx->layer_neighbors(id, l)) << u128_to_string(id) << " layer " << l;
  EXPECT_GT(lists, 200u);
}

TEST(CPIndexInsert, PromotionOnlyAboveMaxLayer) {
  auto idx = make();
  ASSERT_TRUE(idx->add_with_level(1, kAll, VR::full({0}), 0, 1));
  ASSERT_TRUE(idx->add_with_level(2, kAll, VR::full({1}), 0, 1));
  EXPECT_EQ(idx->entry_point(), 1u);
  ASSERT_TRUE(idx->add_with_level(3, kAll, VR::full({2}), 0, 2));
  EXPECT_EQ(idx->entry_point(), 3u);
  EXPECT_EQ(idx->max_layer(), 2u);
  // Linked before promotion; 1 is closer to 2 than to 3, so the diversity rule leaves it out.
  EXPECT_EQ(idx->layer_neighbors(3, 1), (std::vector<u128>{2}));
}

TEST(CPIndexInsert, MissingEntryLeavesNewNodeUnlinked) {
  auto idx = make();
  ASSERT_TRUE(idx->add_with_level(1, kAll, VR::full({0}), 0, 1));
  ASSERT_TRUE(idx->remove_node(1));  // entry point now names a removed node
  ASSERT_TRUE(idx->add_with_level(2, kAll, VR::full({1}), 0, 1));
  EXPECT_TRUE(idx->layer_neighbors(2, 1).empty());
  EXPECT_TRUE(idx->layer_neighbors(2, 0).empty());
}

// ---------------------------------------------------------------------------------------------
// Removal, entry point and orphan repair

void remove_with_protocol(CPIndex& idx, u128 id) {
  idx.remove_node(id);
  if (idx.entry_point() == id) idx.set_entry_point(idx.find_new_entry_point().value_or(kNoEntryPoint));
}

TEST(CPIndexRemove, RemovalProtocolAndEntryPointChoice) {
  auto idx = make();
  EXPECT_FALSE(idx->remove_node(42));
  ASSERT_TRUE(idx->add_with_level(1, kAll, VR::full({0}), 0, 2));  // a: 3 layers
  ASSERT_TRUE(idx->add_with_level(2, kAll, VR::full({1}), 0, 2));  // b: 3 layers
  ASSERT_TRUE(idx->add_with_level(3, kAll, VR::full({2}), 0, 0));  // c: 1 layer
  remove_with_protocol(*idx, 1);
  EXPECT_EQ(idx->entry_point(), 2u);
  EXPECT_EQ(idx->max_layer(), 2u);
  EXPECT_EQ(idx->total_nodes(), 3u);
  EXPECT_EQ(idx->node_layers(1), 3u);  // lists of a stay

  // Two nodes with the greatest layer count: the later one in iteration order wins.
  ASSERT_TRUE(idx->add_with_level(4, kAll, VR::full({3}), 0, 2));
  u128 last_with_three = 0;
  for (u128 id : idx->all_node_ids())
    if (idx->node_layers(id) == 3) last_with_three = id;
  EXPECT_EQ(idx->find_new_entry_point(), last_with_three);

  for (u128 id : {2, 3, 4}) remove_with_protocol(*idx, id);
  EXPECT_EQ(idx->entry_point(), std::nullopt);
  EXPECT_EQ(idx->node_count(), 0u);
  EXPECT_EQ(idx->node_layers(2), 3u);

  // The next linked insertion starts the graph again at its own, lower level.
  ASSERT_TRUE(idx->add_with_level(5, kAll, VR::full({4}), 0, 0));
  EXPECT_EQ(idx->entry_point(), 5u);
  EXPECT_EQ(idx->max_layer(), 0u);
}

TEST(CPIndexRemove, UnlinkedNodeCanBecomeEntryPoint) {
  auto idx = make();
  ASSERT_TRUE(idx->add_with_level(1, kAll, VR::full({0}), 0, 0));
  ASSERT_TRUE(idx->add(2, kAll, VR::none(), 0));
  remove_with_protocol(*idx, 1);
  EXPECT_EQ(idx->entry_point(), 2u);
}

// A live node without a layer-0 list (one an insertion has put but not linked yet, or one
// without a float form) would lead every search to itself alone: a node with a list takes the
// entry's place first, whatever their layers and slots.
TEST(CPIndexRemove, EntryPointPrefersANodeWithALayerZeroList) {
  auto idx = make();
  ASSERT_TRUE(idx->add_with_level(1, kAll, VR::full({0}), 0, 0));
  ASSERT_TRUE(idx->add_with_level(2, kAll, VR::full({1}), 0, 0));
  ASSERT_TRUE(idx->add_with_level(3, kAll, VR::full({2}), 0, 0));
  ASSERT_TRUE(idx->add(4, kAll, VR::none(), 0));  // live, no list, in the last slot
  remove_with_protocol(*idx, 1);
  EXPECT_EQ(idx->entry_point(), 3u);
  const auto hits = idx->search_nearest(std::vector<float>{1.2f}, kAll, 2, nullptr);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 2u);
  EXPECT_EQ(hits[1].id, 3u);
}

TEST(CPIndexRepair, CleansDanglingReferencesAndCounts) {
  HnswConfig c = graph_config();
  c.m = 4;
  c.m_max0 = 4;
  auto idx = make(c);
  std::mt19937 gen(8);
  std::normal_distribution<float> d;
  for (u128 id = 1; id <= 60; ++id)
    ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({d(gen), d(gen)}), 0, id % 7 == 0 ? 1 : 0));

  const uint64_t layer_sum = idx->total_layer_count();
  OrphanRepairReport clean = idx->repair_orphan_links();
  EXPECT_EQ(clean.dangling_links, 0u);
  EXPECT_EQ(clean.nodes_scanned, 60u);
  EXPECT_EQ(clean.lists_scanned, layer_sum);
  EXPECT_TRUE(clean.completed);

  // Remove a well-referenced node and count its references first.
  const u128 x = 30;
  uint64_t refs = 0;
  std::set<std::pair<u128, uint64_t>> holders;
  for (u128 id = 1; id <= 60; ++id)
    for (uint64_t l = 0; l < idx->node_layers(id); ++l)
      for (u128 y : idx->layer_neighbors(id, l))
        if (y == x) {
          ++refs;
          holders.insert({id, l});
        }
  ASSERT_GT(refs, 0u);
  uint32_t inbound_before = idx->inbound_count(x);
  ASSERT_TRUE(idx->remove_node(x));

  OrphanRepairReport r = idx->repair_orphan_links();
  EXPECT_EQ(r.dangling_links, refs);
  EXPECT_EQ(idx->inbound_count(x), inbound_before > refs ? inbound_before - refs : 0u);
  for (u128 id = 1; id <= 60; ++id) {
    for (uint64_t l = 0; l < idx->node_layers(id); ++l) {
      auto list = idx->layer_neighbors(id, l);
      EXPECT_EQ(std::count(list.begin(), list.end(), x), 0);
      if (id != x && holders.count({id, l})) {
        EXPECT_EQ(idx->inline_neighbors(id, l), list);  // cleaned lists refresh the inline copy
      }
    }
  }
  EXPECT_EQ(idx->repair_orphan_links().dangling_links, 0u);
}

// Nodes that only a removed node led to: a line a-b-c-d-e whose far end (d, e: an island that
// names itself) hangs on c. Removing c and repairing would leave the island out of every
// search; repair links it again as an insertion would, through what the entry node reaches.
TEST(CPIndexRepair, ReconnectsNodesOnlyARemovedNodeLedTo) {
  auto idx = make();
  for (u128 id = 1; id <= 5; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({float(id)}), 0, 0));
  ASSERT_EQ(idx->entry_point(), 1u);
  const std::vector<std::vector<u128>> lists = {{2}, {1, 3}, {2, 4}, {3, 5}, {4}};
  for (u128 id = 1; id <= 5; ++id) idx->set_layer_neighbors(id, 0, NeighborList(lists[id - 1]));
  ASSERT_TRUE(idx->remove_node(3));

  EXPECT_EQ(idx->repair_orphan_links().dangling_links, 2u);
  for (u128 id : {1, 2, 4, 5}) {
    const auto best = idx->search_nearest(std::vector<float>{float(id)}, kAll, 1, nullptr);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].id, id);
  }
  EXPECT_TRUE(validate_index(*idx).empty());
  // Nothing more to clean, and a repair with nothing to clean links nothing.
  const auto before = idx->layer_neighbors(2, 0);
  EXPECT_EQ(idx->repair_orphan_links().dangling_links, 0u);
  EXPECT_EQ(idx->layer_neighbors(2, 0), before);
}

// Pruning, or a vector replaced in place, can leave a node that no list names, with no removal
// at all: the line a-b-c-d with e naming d and named by nothing. Nothing is dangling, yet repair
// is the one operation that looks at the whole graph, and it links e again.
TEST(CPIndexRepair, LinksANodeNoListNamesWithoutAnyRemoval) {
  auto idx = make();
  for (u128 id = 1; id <= 5; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({float(id)}), 0, 0));
  const std::vector<std::vector<u128>> lists = {{2}, {1, 3}, {2, 4}, {3}, {4}};
  for (u128 id = 1; id <= 5; ++id) idx->set_layer_neighbors(id, 0, NeighborList(lists[id - 1]));
  ASSERT_NE(idx->search_nearest(std::vector<float>{5}, kAll, 1, nullptr)[0].id, 5u);

  EXPECT_EQ(idx->repair_orphan_links().dangling_links, 0u);
  const auto best = idx->search_nearest(std::vector<float>{5}, kAll, 1, nullptr);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].id, 5u);
  EXPECT_TRUE(validate_index(*idx).empty());
}

// Reaching a node is not enough: a search starts on layer 0 where its descent lands (and at the
// entry node). Here 1 and 5 hold layer 1 and 5 is the entry, with no layer-0 list; layer 0 runs
// 4-3-2-1 one way only, and 1 and 2 name each other. A search for 3 descends to 1 and finds only
// 1, 2 and 5. Repair gives every node a way back to the entry node.
TEST(CPIndexRepair, GivesNodesThatCannotLeadBackToTheEntryAWayBack) {
  auto idx = make();
  const std::vector<float> at = {0, 1, 2, 2.9f, 4, 5};
  for (u128 id = 1; id <= 5; ++id)
    ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({at[id]}), 0, id == 1 || id == 5 ? 1 : 0));
  idx->set_entry_point(5);
  idx->set_layer_neighbors(5, 1, NeighborList({1}));
  idx->set_layer_neighbors(1, 1, NeighborList({5}));
  const std::vector<std::vector<u128>> lists = {{2}, {1}, {2}, {3}, {}};
  for (u128 id = 1; id <= 5; ++id) idx->set_layer_neighbors(id, 0, NeighborList(lists[id - 1]));
  ASSERT_NE(idx->search_nearest(std::vector<float>{2.9f}, kAll, 1, nullptr)[0].id, 3u);

  EXPECT_EQ(idx->repair_orphan_links().dangling_links, 0u);
  for (u128 id = 1; id <= 5; ++id) {
    const auto best = idx->search_nearest(std::vector<float>{at[id]}, kAll, 1, nullptr);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].id, id);
  }
  EXPECT_TRUE(validate_index(*idx).empty());
}

// An entry node far from every other node, named by no list: a relinked node does not choose
// it, and the few nodes a repair looks at near each stranded one (ef_construction of them) do
// not lead back to it either. Repair links such a node to the entry node itself.
TEST(CPIndexRepair, GivesAWayBackToAnEntryNodeFarFromEveryOther) {
  HnswConfig c = graph_config();
  c.m = 2;
  c.m_max0 = 4;
  c.ef_construction = 3;
  auto idx = make(c);
  constexpr u128 kEntry = 100;
  ASSERT_TRUE(idx->add_with_level(kEntry, kAll, VR::full({1000}), 0, 1));
  std::vector<u128> line;
  for (u128 id = 1; id <= 20; ++id) {
    ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({float(id)}), 0, 0));
    line.push_back(id);
  }
  ASSERT_EQ(idx->entry_point(), kEntry);
  // The entry node names every node; each node names its neighbours on the line.
  idx->set_layer_neighbors(kEntry, 0, NeighborList(line));
  for (u128 id = 1; id <= 20; ++id) {
    std::vector<u128> l;
    if (id > 1) l.push_back(id - 1);
    if (id < 20) l.push_back(id + 1);
    idx->set_layer_neighbors(id, 0, NeighborList(l));
  }
  idx->repair_orphan_links();
  EXPECT_TRUE(validate_index(*idx).empty());
  // Every node leads back to the entry node on layer 0.
  std::set<u128> back{kEntry};
  for (bool grew = true; grew;) {
    grew = false;
    for (u128 id = 1; id <= 20; ++id) {
      if (back.count(id)) continue;
      for (u128 x : idx->layer_neighbors(id, 0))
        if (back.count(x)) {
          back.insert(id);
          grew = true;
          break;
        }
    }
  }
  EXPECT_EQ(back.size(), 21u);
  for (u128 id = 1; id <= 20; ++id) {
    const auto best = idx->search_nearest(std::vector<float>{float(id)}, kAll, 1, nullptr);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].id, id);
  }
}

// Vectors replaced while the graph grows around both places: every node is found by its own
// vector, without a repair (a replaced node is linked for its new vector) and after one.
TEST(CPIndexRepair, NodesWithReplacedVectorsAreFoundAfterRepair) {
  HnswConfig c = graph_config();
  c.m = 6;
  c.m_max0 = 12;
  c.ef_construction = 32;
  auto idx = make(c);
  std::mt19937_64 g(7);
  std::normal_distribution<float> d;
  auto draw = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = d(g);
    return v;
  };
  constexpr u128 kNodes = 300;
  std::vector<std::vector<float>> vectors(kNodes + 1);
  for (u128 id = 1; id <= kNodes; ++id) {
    // Inserted, then replaced by a vector somewhere else, while the graph grows around both.
    vectors[id] = draw();
    ASSERT_TRUE(idx->add(id, kAll, VR::full(vectors[id]), 0));
    const u128 back = id / 2;
    if (id % 2 == 0 && back >= 1) {
      vectors[back] = draw();
      ASSERT_TRUE(idx->add(back, kAll, VR::full(vectors[back]), 0));
    }
  }
  auto lost = [&] {
    idx->set_ef_search(kNodes);
    uint64_t n = 0;
    for (u128 id = 1; id <= kNodes; ++id) n += idx->search_nearest(vectors[id], kAll, 1, nullptr)[0].id != id;
    return n;
  };
  EXPECT_EQ(lost(), 0u);
  EXPECT_EQ(idx->repair_orphan_links().dangling_links, 0u);
  EXPECT_EQ(lost(), 0u);
}

TEST(CPIndexRepair, EmptyNodeMapEmptiesEveryList) {
  auto idx = make();
  for (u128 id = 1; id <= 5; ++id) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({float(id)}), 0, 0));
  uint64_t entries = 0;
  for (u128 id = 1; id <= 5; ++id) entries += idx->layer_neighbors(id, 0).size();
  for (u128 id = 1; id <= 5; ++id) idx->remove_node(id);
  EXPECT_EQ(idx->repair_orphan_links().dangling_links, entries);
  for (u128 id = 1; id <= 5; ++id) EXPECT_TRUE(idx->layer_neighbors(id, 0).empty());
}

// ---------------------------------------------------------------------------------------------
// Traversal order and memory estimate

TEST(CPIndexOrder, BreadthFirstFromEntryThenUnreachedAscending) {
  auto idx = make();
  for (u128 id : {9, 3, 1}) ASSERT_TRUE(idx->add(id, kAll, VR::none(), 0));
  EXPECT_EQ(idx->serialization_order(), (std::vector<u128>{1, 3, 9}));  // no entry point

  // Entry 10 with three layers: its layer-2 neighbours are queued before layer 1 and layer 0.
  for (u128 id : {10, 20, 21, 22, 23}) ASSERT_TRUE(idx->add(id, kAll, VR::none(), 0));
  idx->allocate_layers(10, 3);
  idx->set_layer_neighbors(10, 0, {23});
  idx->set_layer_neighbors(10, 1, {22, 21});
  idx->set_layer_neighbors(10, 2, {20});
  idx->set_layer_neighbors(20, 0, {99, 10});  // 99 has no node: listed once at its place
  idx->set_entry_point(10);
  EXPECT_EQ(idx->serialization_order(), (std::vector<u128>{10, 20, 22, 21, 23, 99, 1, 3, 9}));
}

TEST(CPIndexOrder, MemoryEstimate) {
  auto idx = make();
  std::vector<float> v(100, 1.0f);
  ASSERT_TRUE(idx->add_with_level(1, kAll, VR::full(v), 0, 0));
  EXPECT_EQ(idx->estimate_memory_bytes(), 1164u);  // 128 + 400 + 60 + 576

  // Removed and inserted again: counted twice by total_nodes.
  idx->remove_node(1);
  ASSERT_TRUE(idx->add_with_level(1, kAll, VR::full(v), 0, 0));
  EXPECT_EQ(idx->estimate_memory_bytes(), 1164u + 60u);

  auto other = make();
  ASSERT_TRUE(other->add(1, kAll, VR::sq8({1, 2, 3}, 1.0f), 0));
  ASSERT_TRUE(other->add(2, kAll, VR::binary({1, 2}), 0));
  ASSERT_TRUE(other->add(3, kAll, VR::turbo({1, 2, 3, 4, 5}), 0));
  ASSERT_TRUE(other->add(4, kAll, VR::mmap_full(), 0));
  EXPECT_EQ(other->estimate_memory_bytes(), 4 * (128 + 60 + 576) + 7u + 16u + 5u);
}

// ---------------------------------------------------------------------------------------------
// Replacing a node's vector

// Points around `clusters` centres of small integers, so that every score is exact on any
// kernel and a run gives the same graph everywhere.
struct Clustered {
  size_t dim;
  int spread;  // of each coordinate around its centre's
  std::vector<std::vector<float>> centres;
  std::mt19937_64 g;

  Clustered(size_t clusters, size_t d, int s, uint64_t seed) : dim(d), spread(s), g(seed) {
    std::uniform_int_distribution<int> at(-40, 40);
    for (size_t c = 0; c < clusters; ++c) {
      std::vector<float> v(dim);
      for (float& x : v) x = float(at(g));
      centres.push_back(std::move(v));
    }
  }
  std::vector<float> point() {
    std::uniform_int_distribution<size_t> which(0, centres.size() - 1);
    std::uniform_int_distribution<int> noise(-spread, spread);
    std::vector<float> v = centres[which(g)];
    for (float& x : v) x += float(noise(g));
    return v;
  }
};

double squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// The share of each query's k exact nearest nodes (ids 1..n, ties by id) among its k hits.
double recall_at(const CPIndex& idx, const std::vector<std::vector<float>>& vectors,
                 const std::vector<std::vector<float>>& queries, size_t k) {
  size_t found = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<double, u128>> exact;
    for (u128 id = 1; id < vectors.size(); ++id) exact.push_back({squared_distance(vectors[id], q), id});
    std::sort(exact.begin(), exact.end());
    const std::vector<Scored> hits = idx.search_nearest(q, kAll, k, nullptr);
    for (size_t i = 0; i < k; ++i)
      found += std::any_of(hits.begin(), hits.end(), [&](const Scored& h) { return h.id == exact[i].second; });
  }
  return double(found) / double(queries.size() * k);
}

HnswConfig replace_config() {
  HnswConfig c = graph_config();
  c.m = 6;
  c.m_max0 = 12;
  c.ef_construction = 32;
  c.ef_search = 10;  // narrow, so that links chosen for old vectors show in the recall
  return c;
}

// Every vector replaced, round after round, by one from any cluster: an index whose replaced
// nodes kept the links of their old places answers as well as one built from the final vectors.
TEST(CPIndexReplace, RecallAfterRoundsOfReplacementMatchesAFreshBuild) {
  constexpr u128 kNodes = 600;
  constexpr size_t kK = 10;
  Clustered data(12, 8, 15, 66);  // clusters that touch
  auto idx = make(replace_config());
  std::vector<std::vector<float>> vectors(kNodes + 1);
  for (u128 id = 1; id <= kNodes; ++id) {
    vectors[id] = data.point();
    ASSERT_TRUE(idx->add(id, kAll, VR::full(vectors[id]), 0));
  }
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 500; ++i) queries.push_back(data.point());
  const double built = recall_at(*idx, vectors, queries, kK);
  for (int round = 0; round < 5; ++round)
    for (u128 id = 1; id <= kNodes; ++id) {
      vectors[id] = data.point();
      ASSERT_TRUE(idx->add(id, kAll, VR::full(vectors[id]), 0));
    }
  EXPECT_TRUE(validate_index(*idx).empty());
  EXPECT_EQ(idx->node_count(), kNodes);
  EXPECT_EQ(idx->tombstone_count(), 0u);

  auto fresh = make(replace_config());
  for (u128 id = 1; id <= kNodes; ++id) ASSERT_TRUE(fresh->add(id, kAll, VR::full(vectors[id]), 0));
  const double rebuilt = recall_at(*fresh, vectors, queries, kK);
  const double replaced = recall_at(*idx, vectors, queries, kK);
  EXPECT_GT(built, 0.8);
  EXPECT_GT(rebuilt, 0.8);
  EXPECT_GE(replaced, rebuilt - 0.01) << "built " << built << ", rebuilt " << rebuilt;
  // Each node is reached by a search as broad as the index.
  idx->set_ef_search(kNodes);
  for (u128 id = 1; id <= kNodes; ++id) {
    const auto hits = idx->search_nearest(vectors[id], kAll, 1, nullptr);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(squared_distance(vectors[hits[0].id], vectors[id]), 0.0) << u128_to_string(id);
  }
}

// What a replacement keeps: lists and level when the vector is the same (a new bitset or offset
// changes no answer); the graph whole when the entry node itself moves, whose walk for its new
// place starts from itself.
TEST(CPIndexReplace, SameVectorKeepsListsAndAMovedEntryNodeKeepsTheGraphWhole) {
  Clustered data(4, 6, 6, 7);
  auto idx = make(replace_config());
  constexpr u128 kNodes = 200;
  std::vector<std::vector<float>> vectors(kNodes + 1);
  for (u128 id = 1; id <= kNodes; ++id) {
    vectors[id] = data.point();
    ASSERT_TRUE(idx->add(id, kAll, VR::full(vectors[id]), 0));
  }
  auto lists = [&](u128 id) {
    CPIndex::ListsCopy out;
    idx->copy_lists(id, out);
    return std::pair{out.ids, out.ends};
  };
  const auto before = lists(5);
  const uint64_t epoch = idx->modification_epoch();
  ASSERT_TRUE(idx->add(5, bits({2}), VR::full(vectors[5]), 77));
  EXPECT_EQ(lists(5), before);
  EXPECT_EQ(idx->storage_offset_of(5), 77u);
  EXPECT_GT(idx->modification_epoch(), epoch);
  // The same vector in 8-bit codes (as quantisation stores a cold node) and back in the floats
  // those codes stand for: no move either.
  auto codes_of = [](const std::vector<float>& v, float scale) {
    std::vector<int8_t> q;
    for (float x : v) q.push_back(int8_t(std::lround(x * 127.0f / scale)));
    return q;
  };
  const float scale = 46.0f;  // above every coordinate's magnitude
  const std::vector<int8_t> q = codes_of(vectors[5], scale);
  ASSERT_TRUE(idx->add(5, bits({2}), VR::sq8(q, scale), 77));
  EXPECT_EQ(lists(5), before);
  std::vector<float> back;
  for (int8_t c : q) back.push_back(float(c) * (scale / 127.0f));
  ASSERT_TRUE(idx->add(5, bits({2}), VR::full(back), 77));
  EXPECT_EQ(lists(5), before);
  // Codes of a point elsewhere are a move.
  std::vector<float> elsewhere = vectors[5];
  elsewhere[0] += elsewhere[0] > 0 ? -30.0f : 30.0f;
  ASSERT_TRUE(idx->add(5, bits({2}), VR::sq8(codes_of(elsewhere, scale), scale), 77));
  EXPECT_NE(lists(5), before);
  vectors[5] = *idx->stored_vector(5)->to_f32();

  const u128 entry = *idx->entry_point();
  const uint64_t layers = idx->node_layers(entry);
  vectors[entry] = std::vector<float>(6, 500.0f);  // far from every cluster
  ASSERT_TRUE(idx->add(entry, kAll, VR::full(vectors[entry]), 0));
  EXPECT_EQ(idx->entry_point(), entry);
  EXPECT_EQ(idx->node_layers(entry), layers);
  EXPECT_FALSE(lists(entry).first.empty());
  EXPECT_TRUE(validate_index(*idx).empty());
  idx->set_ef_search(kNodes);
  for (u128 id = 1; id <= kNodes; ++id) {
    const auto hits = idx->search_nearest(vectors[id], kAll, 1, nullptr);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(squared_distance(vectors[hits[0].id], vectors[id]), 0.0) << u128_to_string(id);
  }
}

// ---------------------------------------------------------------------------------------------
// What a build gives, pinned

// A seeded one-thread build of clustered points (integers: every Euclidean score exact on any
// kernel, and every cosine score the same on any: its dot products and norms are exact): the
// answers (ids, order, score bits) at two breadths and the saved bytes, before and after the
// breadth-first renumbering. A change of the insertion, selection, search or layout that moves
// any of them fails here.
TEST(CPIndexPinned, SeededBuildAnswersAndBytes) {
  struct Case {
    DistanceMetric metric;
    const char* answers;
    const char* bytes;
  };
  const Case cases[] = {
      {DistanceMetric::Euclidean, "95f5b0f147f1f420bbb32e66b3bb1931", "dc643f05ddae32bb3772c58ada223422"},
      {DistanceMetric::Cosine, "bad203fe83224b03930cc2359645cfa6", "f9a22a84662914ee7ce06e018b31a585"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(distance_metric_name(t.metric));
    Clustered data(16, 12, 10, 2026);
    HnswConfig c = graph_config(t.metric);
    c.m = 8;
    c.m_max0 = 16;
    c.ef_construction = 48;
    auto idx = make(c);
    for (u128 id = 1; id <= 1500; ++id) ASSERT_TRUE(idx->add(id * 7919, kAll, VR::full(data.point()), uint64_t(id)));
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 60; ++i) queries.push_back(data.point());
    auto answers = [&] {
      std::string all;
      for (uint64_t ef : {10, 64}) {
        idx->set_ef_search(ef);
        for (const auto& q : queries)
          for (const Scored& h : idx->search_nearest(q, kAll, 10, nullptr))
            all += fmt::format("{}:{:08x},", u128_to_string(h.id), std::bit_cast<uint32_t>(h.score));
      }
      idx->set_ef_search(c.ef_search);
      const u128 sum = hash128(as_bytes(all));
      return fmt::format("{:016x}{:016x}", u128_hi(sum), u128_lo(sum));
    };
    auto bytes = [&] {
      auto b = serialize_to_bytes(*idx, 0x0102030405060708ULL);
      EXPECT_TRUE(b);
      const u128 sum = b ? hash128(*b) : 0;
      return fmt::format("{:016x}{:016x}", u128_hi(sum), u128_lo(sum));
    };
    EXPECT_EQ(answers(), t.answers);
    EXPECT_EQ(bytes(), t.bytes);
    ASSERT_TRUE(idx->renumber_breadth_first());
    EXPECT_EQ(answers(), t.answers);
    EXPECT_EQ(bytes(), t.bytes);
  }
}

}  // namespace
}  // namespace quelm::cp_index_test
