#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "base/log.h"
#include "index/cp_index.h"
#include "index/graph_search.h"
#include "index_test_util.h"

namespace quelm::search_test {
namespace {

using VR = VectorRepresentations;
using index_testing::kAll;
using index_testing::ids_of;
const char* kZeroQueryWarning =
    "zero-norm cosine query is undefined; returning no results (AUDREP-55, was silently re-scored with euclidean)";

HnswConfig graph_config(DistanceMetric metric = DistanceMetric::Euclidean) {
  HnswConfig c;
  c.flat_threshold = std::nullopt;
  c.metric = metric;
  return c;
}
std::unique_ptr<CPIndex> make(HnswConfig c = graph_config()) { return CPIndex::init(c, IndexBackend::in_memory()).value(); }

// A small line graph 1..n on one layer with vectors [i].
std::unique_ptr<CPIndex> line(int n, HnswConfig c = graph_config()) {
  auto idx = make(c);
  for (int i = 1; i <= n; ++i) EXPECT_TRUE(idx->add_with_level(i, kAll, VR::full({float(i)}), 0, 0));
  return idx;
}

TEST(GraphSearch, EmptyIndexAndZeroK) {
  auto idx = make();
  std::vector<float> q{1};
  EXPECT_TRUE(idx->search_nearest(q, kAll, 10, nullptr).empty());
  auto full = line(5);
  EXPECT_TRUE(full->search_nearest(q, kAll, 0, nullptr).empty());
  EXPECT_EQ(full->search_nearest(q, kAll, 3, nullptr).size(), 3u);
}

TEST(GraphSearch, ZeroCosineQueryIsRefusedWithWarningOnEveryRoute) {
  for (auto threshold : {std::optional<uint64_t>{}, std::optional<uint64_t>{10000}}) {
    HnswConfig c = graph_config(DistanceMetric::Cosine);
    c.flat_threshold = threshold;
    auto idx = make(c);
    ASSERT_TRUE(idx->add(1, kAll, VR::full({1, 0}), 0));
    ScopedLogCapture capture;
    std::vector<float> zero{0, 0};
    EXPECT_TRUE(idx->search_nearest_with_metric(zero, kAll, 5, nullptr, DistanceMetric::Cosine).empty());
    EXPECT_EQ(capture.find(kZeroQueryWarning).size(), 1u);
    // The same query under Euclidean is searched.
    EXPECT_EQ(idx->search_nearest_with_metric(zero, kAll, 5, nullptr, DistanceMetric::Euclidean).size(), 1u);
  }
}

TEST(GraphSearch, EuclideanScoreFormsDifferByRoute) {
  auto idx = make();
  ASSERT_TRUE(idx->add(1, kAll, VR::full({0, 0}), 0));
  std::vector<float> q{3, 0};
  auto graph = idx->search_nearest(q, kAll, 1, nullptr);
  ASSERT_EQ(graph.size(), 1u);
  EXPECT_EQ(graph[0].score, -3.0f);  // negated distance
  auto flat = idx->flat_search(q, kAll, 1, DistanceMetric::Euclidean);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].score, -9.0f);  // negated squared distance

  idx->set_flat_threshold(10000);  // now the entry routes to the flat scan
  EXPECT_EQ(idx->search_nearest(q, kAll, 1, nullptr)[0].score, -9.0f);
}

TEST(GraphSearch, ResultsBestFirstTiesByAscendingIdNoNaN) {
  auto idx = make();
  for (u128 id : {40, 10, 30, 20}) ASSERT_TRUE(idx->add_with_level(id, kAll, VR::full({1, 1}), 0, 0));
  ASSERT_TRUE(idx->add_with_level(5, kAll, VR::full({5, 5}), 0, 0));
  std::vector<float> q{1, 1};
  auto hits = idx->search_nearest(q, kAll, 10, nullptr);
  EXPECT_EQ(ids_of(hits), (std::vector<u128>{10, 20, 30, 40, 5}));
  EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 2, nullptr)), (std::vector<u128>{10, 20}));

  // Finite vectors can still score not-a-number under cosine, when their products overflow:
  // such a node is walked through but never returned.
  auto cos = make(graph_config(DistanceMetric::Cosine));
  ASSERT_TRUE(cos->add_with_level(1, kAll, VR::full({1, 1}), 0, 0));
  ASSERT_TRUE(cos->add_with_level(2, kAll, VR::full({3e38f, -3e38f}), 0, 0));
  std::vector<float> big{3e38f, 3e38f};
  auto nan_hits = cos->search_nearest(big, kAll, 10, nullptr);
  EXPECT_EQ(ids_of(nan_hits), (std::vector<u128>{1}));
}

// A walk or scan running beside the removal of an id and its insertion again can meet the id
// in its old slot and in its new one: the answer keeps the first, in order. Both ways of
// looking for a repeat (pairs up to 32 entries, a sort above).
TEST(GraphSearch, AnIdMetInTwoSlotsIsAnsweredOnce) {
  for (size_t n : {5, 40}) {
    SCOPED_TRACE(n);
    std::vector<Scored> v;
    for (size_t i = 0; i < n; ++i) v.push_back({u128(100 + i), float(n - i)});
    EXPECT_FALSE(repeats_an_id(v, v.size()));
    v.push_back({u128(101), -1.0f});  // the old slot's entry, ranked last
    EXPECT_FALSE(repeats_an_id(v, n));
    EXPECT_TRUE(repeats_an_id(v, n + 1));
    v.insert(v.begin() + 1, Scored{u128(100 + n - 1), 1000.0f});  // the last id, met again first
    EXPECT_FALSE(repeats_an_id(v, n));
    EXPECT_TRUE(repeats_an_id(v, n + 1));
    drop_repeated_ids(v);
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(v[0].id, u128(100));
    EXPECT_EQ(v[1].id, u128(100 + n - 1));
    EXPECT_EQ(v[1].score, 1000.0f);
    EXPECT_EQ(v[2].id, u128(101));
    EXPECT_EQ(v[2].score, float(n - 1));
  }
}

TEST(GraphSearch, NonFiniteQueriesGetNoHitsAndAWarning) {
  const float inf = std::numeric_limits<float>::infinity();
  for (auto threshold : {std::optional<uint64_t>{}, std::optional<uint64_t>{10000}}) {
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
      HnswConfig c = graph_config(metric);
      c.flat_threshold = threshold;
      auto idx = make(c);
      ASSERT_TRUE(idx->add(1, kAll, VR::full({1, 0}), 0));
      for (std::vector<float> q : {std::vector<float>{std::nanf(""), 1}, std::vector<float>{1, -inf}}) {
        ScopedLogCapture capture;
        EXPECT_TRUE(idx->search_nearest_with_metric(q, kAll, 5, nullptr, metric).empty());
        EXPECT_TRUE(idx->flat_search(q, kAll, 5, metric).empty());
        EXPECT_EQ(capture.find("query has a non-finite component; returning no results").size(), 2u);
      }
    }
  }
}

// The breadth of a search is at least k, and neither k nor ef sizes anything beyond the nodes
// the index has.
TEST(GraphSearch, KAboveEfAndHugeBreadths) {
  HnswConfig c = graph_config();
  c.ef_search = 5;
  auto idx = line(50, c);
  std::vector<float> q{25};
  EXPECT_EQ(idx->search_nearest(q, kAll, 20, nullptr).size(), 20u);
  EXPECT_EQ(idx->search_nearest(q, kAll, UINT64_MAX, nullptr).size(), 50u);
  idx->set_ef_search(UINT64_MAX);
  EXPECT_EQ(idx->search_nearest(q, kAll, 3, nullptr).size(), 3u);
  HnswConfig wide = graph_config();
  wide.ef_construction = UINT64_MAX;
  EXPECT_EQ(line(20, wide)->search_nearest(q, kAll, 5, nullptr).size(), 5u);
}

// With breadth 1 a layer search is a greedy walk: from one end of a line it moves node by node
// to the node nearest the query.
TEST(GraphSearch, GreedyWalkWithBreadthOneMovesTowardsTheQuery) {
  auto idx = line(30);
  std::vector<float> q{24.2f};
  const QueryPrep prep = QueryPrep::for_metric(q, DistanceMetric::Euclidean);
  VisitedSet visited(16);
  const u128 from[1] = {1};
  auto w = idx->search_layer(prep, from, 1, 0, ALL_BITSET.words, false, nullptr, visited);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].id, 24u);
  EXPECT_GT(visited.size(), 20u);  // it walked the line rather than jumping
}

TEST(GraphSearch, FilterBitsetsAndAllPassBypass) {
  auto idx = make();
  ASSERT_TRUE(idx->add_with_level(1, FilterBitset{{}}, VR::full({1}), 0, 0));        // empty bitset
  ASSERT_TRUE(idx->add_with_level(2, FilterBitset{{0b01}}, VR::full({2}), 0, 0));    // one word
  ASSERT_TRUE(idx->add_with_level(3, FilterBitset{{0b11, 1}}, VR::full({3}), 0, 0));  // two words
  std::vector<float> q{0};
  EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 10, nullptr)), (std::vector<u128>{1, 2, 3}));
  EXPECT_EQ(ids_of(idx->search_nearest(q, FilterBitset{{0b01, 0}}, 10, nullptr)), (std::vector<u128>{2, 3}));
  EXPECT_EQ(ids_of(idx->search_nearest(q, FilterBitset{{0b01, 1}}, 10, nullptr)), (std::vector<u128>{3}));
  // Two all-ones words are a real filter, not the bypass.
  EXPECT_TRUE(idx->search_nearest(q, FilterBitset{{~0ULL, ~0ULL}}, 10, nullptr).empty());
}

TEST(GraphSearch, FailingNeighboursRouteButNeverAppear) {
  // On a line, the nodes near the query fail the filter; the passing far end is still found
  // by walking through them.
  HnswConfig c = graph_config();
  c.m = 2;
  c.m_max0 = 2;
  c.ef_search = 1;
  auto idx = make(c);
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(idx->add_with_level(i, FilterBitset{{i >= 35 ? 1ULL : 2ULL}}, VR::full({float(i)}), 0, 0));
  std::vector<float> q{0};
  auto hits = idx->search_nearest(q, FilterBitset{{1}}, 3, nullptr);
  ASSERT_FALSE(hits.empty());
  for (const auto& h : hits) EXPECT_GE(h.id, 35u);
}

TEST(GraphSearch, DeletedNodesAreWalkedThroughButNeverReturned) {
  auto idx = line(10);
  ASSERT_TRUE(idx->set_node_flags(2, HnswNode::kDeletedFlag));
  std::vector<float> q{1};
  auto hits = idx->search_nearest(q, kAll, 3, nullptr);
  EXPECT_EQ(ids_of(hits), (std::vector<u128>{1, 3, 4}));
  EXPECT_EQ(ids_of(idx->flat_search(q, kAll, 3, DistanceMetric::Euclidean)), (std::vector<u128>{1, 3, 4}));

  // A deleted entry point still leads the search into the graph.
  ASSERT_TRUE(idx->set_node_flags(1, HnswNode::kDeletedFlag));
  ASSERT_EQ(idx->entry_point(), 1u);
  EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 3, nullptr)), (std::vector<u128>{3, 4, 5}));
}

// A chain 1 -> 2 -> 3 -> 4 -> 5 whose middle nodes are deleted by flag and by removal: the far
// end is still found. Deleted nodes are left out of the results, never out of the walk: a
// search that skipped them would stop at the first one.
TEST(GraphSearch, DeletionsDoNotCutTheGraph) {
  HnswConfig c = graph_config();
  c.m = 2;
  c.m_max0 = 2;
  auto idx = make(c);
  // On a line the diversity rule links each node to its neighbour on either side only: the
  // chain is the whole graph.
  for (u128 id = 1; id <= 5; ++id)
    ASSERT_TRUE(idx->add_with_level(id, FilterBitset{{id == 5 ? 3ULL : 1ULL}}, VR::full({float(id)}), 0, 0));
  for (u128 id = 2; id <= 4; ++id) ASSERT_EQ(idx->layer_neighbors(id, 0), (std::vector<u128>{id - 1, id + 1}));
  ASSERT_TRUE(idx->set_node_flags(2, HnswNode::kDeletedFlag));
  ASSERT_TRUE(idx->remove_node(3));
  EXPECT_EQ(idx->tombstone_count(), 1u);
  std::vector<float> q{5};
  EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 10, nullptr)), (std::vector<u128>{5, 4, 1}));
  // Under a filter that only the far end passes, the walk also goes through the deleted nodes.
  EXPECT_EQ(ids_of(idx->search_nearest(q, FilterBitset{{2}}, 10, nullptr)), (std::vector<u128>{5}));

  // Orphan repair takes the removed id out of every list, and its tombstone then goes too; what
  // that cut off is linked back, so the far end is still found.
  idx->repair_orphan_links();
  EXPECT_EQ(idx->tombstone_count(), 0u);
  EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 10, nullptr)), (std::vector<u128>{5, 4, 1}));

  // An id inserted again is a live node, not a tombstone.
  ASSERT_TRUE(idx->remove_node(4));
  ASSERT_TRUE(idx->add_with_level(4, kAll, VR::full({4}), 0, 0));
  EXPECT_EQ(idx->tombstone_count(), 0u);
}

TEST(GraphSearch, AlternateKindsTakeTheirRoutesEvenBelowFlatThreshold) {
  for (IndexType kind : {IndexType::Ivf, IndexType::Scann}) {
    HnswConfig c;  // flat threshold 10000
    c.index_kind = kind;
    auto idx = make(c);
    ASSERT_TRUE(idx->add(1, kAll, VR::full({1, 0}), 0));
    ScopedLogCapture capture;
    std::vector<float> q{1, 0};
    EXPECT_EQ(ids_of(idx->search_nearest_with_metric(q, kAll, 5, nullptr, DistanceMetric::Euclidean)),
              (std::vector<u128>{1}));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].message.find(kind == IndexType::Ivf ? "ivf backend" : "scann backend"), std::string::npos);
    EXPECT_EQ(*events[0].field("request_metric"), "Euclidean");
    EXPECT_EQ(*events[0].field("config_metric"), "Cosine");
  }
}

// Tight clusters that each hold many times M nodes: closing every list on its nearest ids (the
// earlier selection rule) left each cluster's lists, on every layer, pointing into the cluster,
// so searches could not leave the entry point's cluster. The diversity rule keeps the links
// between clusters.
TEST(GraphSearch, RecallOnSeparatedClusters) {
  HnswConfig c = graph_config();
  c.m = 4;
  c.m_max0 = 8;
  c.ef_construction = 32;
  c.ef_search = 64;
  auto idx = make(c);
  std::mt19937 gen(11);
  std::normal_distribution<float> d;
  const int clusters = 10, per = 200, dim = 8;
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& centre : centres)
    for (auto& x : centre) x = 4.0f * d(gen);
  auto point = [&](int cluster) {
    std::vector<float> v = centres[cluster];
    for (auto& x : v) x += 0.1f * d(gen);
    return v;
  };
  for (int i = 0; i < clusters * per; ++i) ASSERT_TRUE(idx->add(i + 1, kAll, VR::full(point(i % clusters)), 0));
  int found = 0, wanted = 0;
  for (int t = 0; t < 40; ++t) {
    std::vector<float> q = point(t % clusters);
    auto exact = ids_of(idx->flat_search(q, kAll, 10, DistanceMetric::Euclidean));
    auto got = ids_of(idx->search_nearest(q, kAll, 10, nullptr));
    for (u128 id : got) found += std::count(exact.begin(), exact.end(), id);
    wanted += 10;
  }
  EXPECT_GT(double(found) / wanted, 0.9);
}

TEST(GraphSearch, RecallAgainstExactScan) {
  HnswConfig c = graph_config(DistanceMetric::Cosine);
  c.m = 8;
  c.m_max0 = 16;
  c.ef_construction = 60;
  c.ef_search = 40;
  auto idx = make(c);
  std::mt19937 gen(21);
  std::normal_distribution<float> d;
  const int n = 2000, dim = 16;
  for (int i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = d(gen);
    ASSERT_TRUE(idx->add(i + 1, kAll, VR::full(v), 0));
  }
  int found = 0, wanted = 0;
  for (int t = 0; t < 50; ++t) {
    std::vector<float> q(dim);
    for (auto& x : q) x = d(gen);
    auto exact = ids_of(idx->flat_search(q, kAll, 10, DistanceMetric::Cosine));
    auto got = ids_of(idx->search_nearest(q, kAll, 10, nullptr));
    for (u128 id : got) found += std::count(exact.begin(), exact.end(), id);
    wanted += 10;
  }
  EXPECT_GT(double(found) / wanted, 0.9);
}

// A thread keeps its search scratch from walk to walk: a search that follows a wider one, a
// filtered one or one in another index must answer exactly as on a fresh thread.
TEST(GraphSearch, SearchesOnOneThreadLeaveNothingForTheNext) {
  HnswConfig c = graph_config();
  c.m = 6;
  c.m_max0 = 12;
  c.ef_search = 10;
  auto idx = make(c), other = line(40);
  std::mt19937 gen(5);
  std::normal_distribution<float> d;
  const int n = 600, dim = 8;
  auto draw = [&] {
    std::vector<float> v(dim);
    for (auto& x : v) x = d(gen);
    return v;
  };
  for (int i = 0; i < n; ++i) ASSERT_TRUE(idx->add(i + 1, FilterBitset{{i % 3 ? 1ULL : 2ULL}}, VR::full(draw()), 0));
  std::vector<std::vector<float>> queries;
  for (int t = 0; t < 20; ++t) queries.push_back(draw());
  std::vector<std::vector<Scored>> fresh(queries.size());
  for (size_t t = 0; t < queries.size(); ++t)
    std::thread([&] { fresh[t] = idx->search_nearest(queries[t], kAll, 5, nullptr); }).join();

  const std::vector<float> far{25};
  for (size_t t = 0; t < queries.size(); ++t) {
    idx->set_ef_search(t % 2 ? 200 : 10);
    (void)idx->search_nearest(queries[t], FilterBitset{{2}}, 50, nullptr);
    (void)other->search_nearest(far, kAll, 40, nullptr);
    idx->set_ef_search(10);
    const auto again = idx->search_nearest(queries[t], kAll, 5, nullptr);
    ASSERT_EQ(again.size(), fresh[t].size()) << t;
    for (size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].id, fresh[t][i].id) << t;
      EXPECT_EQ(again[i].score, fresh[t][i].score) << t;
    }
  }
}

// Vectors change under the graph in every way the index allows: a repeated add replaces a
// node's vector in place (with another form, too), and a removed node comes back with another
// vector. A wide search must then score every node
// it returns by the vector the node has now, as the flat scan does.
TEST(GraphSearch, ScoresFollowVectorsReplacedInPlaceAndNodesReAdded) {
  HnswConfig c = graph_config(DistanceMetric::Cosine);
  c.m = 6;
  c.m_max0 = 12;
  c.ef_construction = 40;
  auto idx = make(c);
  std::mt19937 gen(7);
  std::normal_distribution<float> d;
  const int n = 300, dim = 12;
  auto random_vector = [&] {
    std::vector<float> v(dim);
    for (auto& x : v) x = d(gen);
    return v;
  };
  for (int i = 1; i <= n; ++i) ASSERT_TRUE(idx->add(i, kAll, VR::full(random_vector()), 0));

  for (int i = 1; i <= n; i += 5) ASSERT_TRUE(idx->add(i, kAll, VR::full(random_vector()), 0));
  for (int i = 2; i <= n; i += 5) {
    std::vector<int8_t> codes;
    for (float x : random_vector()) codes.push_back(int8_t(std::clamp(x * 40.0f, -127.0f, 127.0f)));
    ASSERT_TRUE(idx->add(i, kAll, VR::sq8(codes, 3.0f), 0));
  }
  for (int i = 4; i <= n; i += 10) {
    ASSERT_TRUE(idx->remove_node(i));
    if (idx->entry_point() == u128(i)) idx->set_entry_point(*idx->find_new_entry_point());
  }
  for (int i = 4; i <= n; i += 20) ASSERT_TRUE(idx->add(i, kAll, VR::full(random_vector()), 0));

  idx->set_ef_search(2 * n);
  for (int t = 0; t < 10; ++t) {
    const std::vector<float> q = random_vector();
    std::map<u128, float> exact;
    for (const Scored& s : idx->flat_search(q, kAll, n, DistanceMetric::Cosine)) exact[s.id] = s.score;
    const auto got = idx->search_nearest(q, kAll, n, nullptr);
    EXPECT_GT(got.size(), size_t(n * 8 / 10));
    for (const Scored& s : got) {
      auto it = exact.find(s.id);
      ASSERT_NE(it, exact.end()) << "removed node " << u128_to_string(s.id) << " returned";
      EXPECT_NEAR(s.score, it->second, 1e-5f) << u128_to_string(s.id);
    }
  }
}

// A heap-backed vector store holding one record per node.
class FakeStore : public VectorStoreRef {
 public:
  uint64_t append(u128 id, const std::vector<float>& v, uint32_t flags = 1u << 10) {
    uint64_t r = bytes_.size();
    bytes_.resize(r + 64 + ((v.size() * 4 + 63) / 64) * 64);
    DiskNodeHeader h;
    h.id = id;
    h.vector_offset = r + 64;
    h.vector_len = uint32_t(v.size());
    h.flags = flags;
    h.encode(bytes_.data() + r);
    if (!v.empty()) std::memcpy(bytes_.data() + r + 64, v.data(), v.size() * 4);
    return r;
  }
  void mark_deleted(uint64_t r) {
    auto h = DiskNodeHeader::decode(bytes_.data() + r, r);
    h.flags |= DiskNodeHeader::kDeletedFlag;
    h.encode(bytes_.data() + r);
  }
  std::optional<DiskNodeHeader> read_header(uint64_t offset) const override {
    ++header_reads;
    if (offset % 64 != 0 || offset + 64 > bytes_.size()) return std::nullopt;
    auto h = DiskNodeHeader::decode(bytes_.data() + offset, offset);
    if (h.vector_offset % 4 != 0) return std::nullopt;
    return h;
  }
  std::span<const uint8_t> mmap_bytes() const override { return {bytes_.data(), bytes_.size()}; }

  mutable size_t header_reads = 0;

 private:
  // 64-byte aligned so float views of the bytes are aligned.
  struct alignas(64) Block {
    uint8_t b[64];
  };
  struct Buffer {
    std::vector<Block> blocks;
    size_t n = 0;
    size_t size() const { return n; }
    uint8_t* data() { return blocks.empty() ? nullptr : blocks[0].b; }
    const uint8_t* data() const { return blocks.empty() ? nullptr : blocks[0].b; }
    void resize(size_t s) {
      blocks.resize((s + 63) / 64);
      n = s;
    }
  } bytes_;
};

TEST(GraphSearch, StoreHeadersDecideDeletionAndVectors) {
  FakeStore store;
  store.append(0, {});  // offset 0 is the file header
  auto idx = make();
  std::vector<uint64_t> offsets;
  for (int i = 1; i <= 6; ++i) {
    // The store holds [10 i] while memory holds [i]: Euclidean scores come from the store.
    uint64_t off = store.append(i, {float(10 * i)});
    offsets.push_back(off);
    ASSERT_TRUE(idx->add_with_level(i, kAll, VR::full({float(i)}), off, 0));
  }
  store.mark_deleted(offsets[3]);              // node 4
  ASSERT_TRUE(idx->set_storage_offset(5, 64 * 1000));  // past the store, no readable header: skipped
  std::vector<float> q{30};
  auto hits = idx->search_nearest(q, kAll, 3, &store);
  ASSERT_EQ(ids_of(hits), (std::vector<u128>{3, 2, 1}));
  EXPECT_EQ(hits[0].score, -0.0f);
  EXPECT_EQ(hits[1].score, -10.0f);
  EXPECT_EQ(hits[2].score, -20.0f);
  for (const auto& h : idx->search_nearest(q, kAll, 10, &store)) {
    EXPECT_NE(h.id, 4u);
    EXPECT_NE(h.id, 5u);
  }
  // Without the store the in-memory vectors and flags decide.
  EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 2, nullptr)), (std::vector<u128>{6, 5}));
}

// A delete marks its record dead before it takes the node out of the index: a search given the
// store between the two finds no hit of it, whether the node waits for its links (registered by
// an open's replay, scanned beside the walk) or is linked; once removed it is no hit without the
// store either.
TEST(GraphSearch, ARecordMarkedDeletedIsNoHitWhetherItsNodeWaitsOrIsLinked) {
  constexpr u128 kLinked = 150, kWaiting = 450;
  auto idx = make();
  FakeStore store;
  store.append(0, {});
  std::mt19937 gen(17);
  std::normal_distribution<float> d;
  std::map<u128, std::vector<float>> vectors;
  std::map<u128, uint64_t> offset_of;
  for (u128 id = 1; id <= 600; ++id) {
    std::vector<float> v(8);
    for (auto& x : v) x = d(gen);
    offset_of[id] = store.append(id, v);
    const Status added = id <= 300 ? idx->add(id, kAll, VR::full(v), offset_of[id])
                                   : idx->add_deferred(id, kAll, VR::full(v), offset_of[id], idx->random_level());
    ASSERT_TRUE(added.has_value()) << added.error().message();
    vectors[id] = std::move(v);
  }
  ASSERT_EQ(idx->deferred_count(), 300u);
  for (const u128 id : {kLinked, kWaiting}) {
    SCOPED_TRACE(id == kWaiting ? "waiting" : "linked");
    ASSERT_EQ(ids_of(idx->search_nearest(vectors[id], kAll, 1, &store)), std::vector<u128>{id});
    store.mark_deleted(offset_of[id]);
    for (const Scored& hit : idx->search_nearest(vectors[id], kAll, 10, &store)) EXPECT_NE(hit.id, id);
    ASSERT_TRUE(idx->remove_node(id));
    for (const Scored& hit : idx->search_nearest(vectors[id], kAll, 10, nullptr)) EXPECT_NE(hit.id, id);
    for (const Scored& hit : idx->search_nearest(vectors[id], kAll, 10, &store)) EXPECT_NE(hit.id, id);
  }
  EXPECT_EQ(idx->deferred_count(), 299u);
}

// A walk given a store scores the nodes whose floats sit in their blocks from the blocks and
// reads the records of the others; its hits are still the records' answer. With a breadth above
// the node count the walk reaches every node, so the answer is the exact top k by the stored
// floats: nodes held in 8-bit codes score by their records' floats, and a record marked deleted
// while its node is still in the index is never a hit.
TEST(GraphSearch, BlocksScoreInPlaceOfTheirRecordsAndHitsAreTheRecords) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    HnswConfig c = graph_config(metric);
    c.ef_search = 1000;
    auto idx = make(c);
    FakeStore store;
    store.append(0, {});
    std::mt19937 gen(11);
    std::normal_distribution<float> d;
    constexpr int kNodes = 300;
    std::map<u128, std::vector<float>> stored;
    std::map<u128, uint64_t> offset_of;
    for (u128 id = 1; id <= kNodes; ++id) {
      std::vector<float> v(8);
      for (auto& x : v) x = d(gen);
      offset_of[id] = store.append(id, v);
      // Every fifth node's vector is held as codes, out of its block.
      const VR form = id % 5 == 0 ? VR::sq8({1, 2, 3, 4, 5, 6, 7, 8}, 1.0f) : VR::full(v);
      ASSERT_TRUE(idx->add(id, kAll, form, offset_of[id]));
      stored[id] = std::move(v);
    }
    std::vector<float> q(8);
    for (auto& x : q) x = d(gen);
    auto exact = [&](size_t k) {
      std::vector<Scored> all;
      for (const auto& [id, v] : stored) {
        float dot = 0, qq = 0, vv = 0, dist = 0;
        for (size_t i = 0; i < v.size(); ++i) {
          dot += q[i] * v[i], qq += q[i] * q[i], vv += v[i] * v[i];
          dist += (q[i] - v[i]) * (q[i] - v[i]);
        }
        all.push_back({id, metric == DistanceMetric::Cosine ? dot / std::sqrt(qq * vv) : -dist});
      }
      std::sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
      all.resize(k);
      return all;
    };
    const std::vector<Scored> want = exact(10);
    store.header_reads = 0;
    const std::vector<Scored> got = idx->search_nearest(q, kAll, 10, &store);
    ASSERT_EQ(ids_of(got), ids_of(want)) << distance_metric_name(metric);
    for (size_t i = 0; i < got.size(); ++i) {
      const float w = metric == DistanceMetric::Euclidean ? -std::sqrt(-want[i].score) : want[i].score;
      EXPECT_NEAR(got[i].score, w, 1e-4f) << u128_to_string(got[i].id);
    }
    // The records read are those of the coded nodes reached and of the hits, not every node's.
    EXPECT_LT(store.header_reads, size_t(kNodes / 2));
    ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](const Scored& s) { return s.id % 5 != 0; }));

    // The best node kept in its block has its record marked deleted (a delete between the two):
    // the records' answer leaves it out.
    const u128 gone = std::find_if(want.begin(), want.end(), [](const Scored& s) { return s.id % 5 != 0; })->id;
    store.mark_deleted(offset_of[gone]);
    stored.erase(gone);
    EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 10, &store)), ids_of(exact(10))) << distance_metric_name(metric);
  }
}

TEST(GraphSearch, PrefetchModeIsSetOnceAndLeavesResultsAlone) {
  set_prefetch_mode_once(PrefetchMode::Enabled);
  set_prefetch_mode_once(PrefetchMode::Disabled);  // later opens change nothing
  EXPECT_EQ(prefetch_mode(), PrefetchMode::Enabled);

  FakeStore store;
  store.append(0, {});
  auto idx = make();
  for (int i = 1; i <= 30; ++i) {
    uint64_t off = store.append(i, {float(i), 0});
    ASSERT_TRUE(idx->add_with_level(i, kAll, VR::full({float(i), 0}), off, 0));
  }
  std::vector<float> q{10, 0};
  EXPECT_EQ(ids_of(idx->search_nearest(q, kAll, 3, &store)), (std::vector<u128>{10, 9, 11}));
}


TEST(AutoTune, AdjustmentRule) {
  auto& tune = auto_tune_breadth();
  auto& successes = auto_tune_successes();
  tune = 100;
  successes = 0;
  adjust_auto_tune(false);
  EXPECT_EQ(tune.load(), 150u);
  for (int i = 0; i < 10; ++i) adjust_auto_tune(true);  // counters 0..9 before: no change
  EXPECT_EQ(tune.load(), 150u);
  adjust_auto_tune(true);  // 10 before the increment
  EXPECT_EQ(tune.load(), 75u);
  tune = 1900;
  adjust_auto_tune(false);
  EXPECT_EQ(tune.load(), 2000u);
  tune = 50;
  successes = 0;
}

// ---------------------------------------------------------------------------------------------
// Flat scan

TEST(FlatSearch, EncodingsScoresAndOrder) {
  HnswConfig c;  // cosine
  auto idx = make(c);
  ASSERT_TRUE(idx->add(1, kAll, VR::binary({1}), 0));
  ASSERT_TRUE(idx->add(2, kAll, VR::turbo({1}), 0));
  ASSERT_TRUE(idx->add(3, kAll, VR::mmap_full(), 0));
  ASSERT_TRUE(idx->add(4, kAll, VR::none(), 0));  // skipped
  ASSERT_TRUE(idx->add(5, kAll, VR::full({1, 0}), 0));
  std::vector<float> q{1, 0};
  auto hits = idx->flat_search(q, kAll, 10, DistanceMetric::Cosine);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].id, 5u);
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(hits[i].score, 0.0f);
  EXPECT_TRUE(idx->flat_search(q, kAll, 0, DistanceMetric::Cosine).empty());
}

// One pair scores the same by every route: the flat scan, the graph walk from memory and the
// graph walk reading vectors from the store (which only differs in giving the negated distance
// under Euclidean): the routes share one guard and one order of operations.
TEST(Scoring, OnePairScoresTheSameByEveryRoute) {
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    HnswConfig c = graph_config(metric);
    c.ef_search = 100;
    auto idx = make(c);
    FakeStore store;
    store.append(0, {});
    // Nearby vectors far from the origin: a route that took the squared distance as
    // |q|^2 + |v|^2 - 2 q.v would lose it to cancellation and score differently.
    std::mt19937 gen(9);
    std::normal_distribution<float> d;
    std::vector<float> base(7);
    for (auto& x : base) x = 1e3f * d(gen);
    auto near_base = [&] {
      std::vector<float> v = base;
      for (auto& x : v) x += 0.1f * d(gen);
      return v;
    };
    for (u128 id = 1; id <= 40; ++id) {
      std::vector<float> v = near_base();
      VR form = id % 4 == 0 ? VR::sq8({int8_t(id), -3, 5, 7, 9, 11, 13}, 2.0f) : VR::full(v);
      ASSERT_TRUE(idx->add(id, kAll, form, store.append(id, v)));
    }
    std::vector<float> q = near_base();
    std::map<u128, float> flat;
    for (const Scored& s : idx->flat_search(q, kAll, 100, metric)) flat[s.id] = s.score;
    ASSERT_EQ(flat.size(), 40u);
    auto as_flat = [&](float graph) { return metric == DistanceMetric::Euclidean ? -(graph * graph) : graph; };
    const auto memory = idx->search_nearest(q, kAll, 100, nullptr);
    EXPECT_EQ(memory.size(), 40u);
    for (const Scored& s : memory) {
      EXPECT_FLOAT_EQ(as_flat(s.score), flat[s.id]) << u128_to_string(s.id);
    }
    // From the store, the float records score as their in-memory floats do.
    for (const Scored& s : idx->search_nearest(q, kAll, 100, &store)) {
      if (s.id % 4 == 0) continue;
      EXPECT_FLOAT_EQ(as_flat(s.score), flat[s.id]) << u128_to_string(s.id);
    }
  }
}

TEST(FlatSearch, EqualScoresKeepVisitingOrderUpToTwenty) {
  HnswConfig c;
  auto idx = make(c);
  for (u128 id = 1; id <= 20; ++id) ASSERT_TRUE(idx->add(id, kAll, VR::full({float(id), 1}), 0));
  std::vector<u128> visiting = idx->all_node_ids();
  std::vector<float> zero{0, 0};  // every node scores 0 when called directly
  auto hits = idx->flat_search(zero, kAll, 20, DistanceMetric::Cosine);
  EXPECT_EQ(ids_of(hits), visiting);
  EXPECT_EQ(ids_of(idx->flat_search(zero, kAll, 5, DistanceMetric::Cosine)),
            std::vector<u128>(visiting.begin(), visiting.begin() + 5));
}

TEST(FlatSearch, FirstKOfManyAreTheBestInOrder) {
  // Above twenty nodes only the first k are ordered: they must be the k nearest of all, best
  // first, whatever k is against the node count. Values are added out of order and lie at
  // distinct distances from the query.
  HnswConfig c;
  c.metric = DistanceMetric::Euclidean;
  auto idx = make(c);
  constexpr int kNodes = 300;
  std::vector<int> values(kNodes);
  for (int i = 0; i < kNodes; ++i) values[i] = (i * 37) % kNodes;
  for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(idx->add(u128(i + 1), kAll, VR::full({float(values[i])}), 0));
  const std::vector<float> q{100.3f};
  std::vector<std::pair<float, u128>> exact;
  for (int i = 0; i < kNodes; ++i) exact.emplace_back(std::fabs(float(values[i]) - q[0]), u128(i + 1));
  std::sort(exact.begin(), exact.end());
  for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{21}, uint64_t{kNodes - 1}, uint64_t{kNodes}, uint64_t{500}}) {
    SCOPED_TRACE(k);
    auto hits = idx->flat_search(q, kAll, k, DistanceMetric::Euclidean);
    ASSERT_EQ(hits.size(), std::min<uint64_t>(k, kNodes));
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, exact[i].second) << i;
  }
}

TEST(FlatSearch, NaNScoresRankLastAboveTwenty) {
  // Vectors are finite, but under cosine the products of a large query with the nodes of
  // overflowing norm (every third) add +inf and -inf: those score not-a-number.
  HnswConfig c;
  auto idx = make(c);
  for (u128 id = 1; id <= 40; ++id)
    ASSERT_TRUE(idx->add(id, kAll, id % 3 == 0 ? VR::full({3e38f, -3e38f}) : VR::full({float(id), 1}), 0));
  std::vector<float> q{1e19f, 1e19f};
  auto hits = idx->flat_search(q, kAll, 40, DistanceMetric::Cosine);
  ASSERT_EQ(hits.size(), 40u);
  EXPECT_TRUE(std::isnan(hits.back().score));
  EXPECT_FALSE(std::isnan(hits.front().score));
  for (size_t i = 0; i + 1 < hits.size(); ++i) {
    if (std::isnan(hits[i].score)) {
      EXPECT_TRUE(std::isnan(hits[i + 1].score));
    } else if (!std::isnan(hits[i + 1].score)) {
      EXPECT_GE(hits[i].score, hits[i + 1].score);
    }
  }
}

}  // namespace
}  // namespace quelm::search_test
