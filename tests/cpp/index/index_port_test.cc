// The index port: what a new port answers, method routing, the metric refusal and the length
// refusals of writes and searches.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "index/index_port.h"
#include "index_test_util.h"

namespace quelm::index_port_test {
namespace {

using VR = VectorRepresentations;
using index_testing::kAll;
using index_testing::ids_of;

TEST(IndexPort, NewInMemoryPortAnswers) {
  auto p = new_in_memory_port();
  EXPECT_EQ(p->node_count(), 0u);
  EXPECT_TRUE(p->is_empty());
  EXPECT_EQ(p->total_nodes(), 0u);
  EXPECT_FALSE(p->entry_point());
  EXPECT_EQ(p->max_layer(), 0u);
  EXPECT_EQ(p->flat_threshold(), std::optional<uint64_t>(10000));
  EXPECT_EQ(p->distance_metric(), DistanceMetric::Cosine);
  EXPECT_EQ(p->index_kind(), IndexType::Hnsw);
  EXPECT_FALSE(p->is_mmap());
  EXPECT_FALSE(p->mmap_path());
  EXPECT_FALSE(p->mmap_resident_bytes());
  EXPECT_TRUE(p->validate_index().empty());
  const HnswConfig& c = port_index(*p).config();
  EXPECT_EQ(c.m, 32u);
  EXPECT_EQ(c.m_max0, 64u);
  EXPECT_EQ(c.ef_construction, 100u);
  EXPECT_EQ(c.ef_search, 100u);
  EXPECT_EQ(c.ml, 0.28853900817779266);
  EXPECT_EQ(c.auto_tune, 0);
  // A save into a folder that does not exist fails; an in-memory index has nothing to sync.
  EXPECT_FALSE(p->persist_to_file("/nonexistent/x.bin", *FileOps::system()));
  EXPECT_FALSE(p->persist_mmap("/nonexistent/x.bin", *FileOps::system()));
  EXPECT_TRUE(p->sync_to_mmap(*FileOps::system()));
}

// Scores between vectors of different lengths mean nothing: both add paths refuse a dense
// vector whose length differs from the indexed ones' with DimensionMismatch, leaving the index
// as it was; a node without a vector, or with the indexed length, is taken.
TEST(IndexPort, VectorsOfAnotherLengthAreRefused) {
  auto p = new_in_memory_port();
  ASSERT_TRUE(p->add_node(1, kAll, VR::full({1.0f, 0.5f, 0.25f}), 64));
  ASSERT_TRUE(p->add_node(2, kAll, VR::full({0.5f, 1.0f, 0.25f}), 128));
  struct Case {
    const char* what;
    u128 id;
    VR vector;
    bool with_level;
    size_t got;
  };
  const Case cases[] = {
      {"a new node, shorter", 3, VR::full({1.0f, 0.5f}), false, 2},
      {"a new node, longer, at a level", 4, VR::full({1.0f, 0.5f, 0.25f, 2.0f}), true, 4},
      {"a new node, quantised", 5, VR::sq8({1, 2, 3, 4, 5}, 0.5f), false, 5},
      {"the entry node replaced", 1, VR::full({1.0f, 0.5f}), false, 2},
      {"another node replaced", 2, VR::full({1.0f}), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto added = c.with_level ? p->add_node_with_level(c.id, kAll, c.vector, 256, 1) : p->add_node(c.id, kAll, c.vector, 256);
    ASSERT_FALSE(added);
    const auto* mismatch = added.error().get_if<err::DimensionMismatch>();
    ASSERT_NE(mismatch, nullptr) << added.error().message();
    EXPECT_EQ(mismatch->expected, 3u);
    EXPECT_EQ(mismatch->got, c.got);
    EXPECT_EQ(check_vector_length(*p, c.id, c.vector).error().message(), added.error().message());
    const auto kept = p->stored_vector(c.id);
    EXPECT_EQ(kept.has_value(), c.id <= 2);
    if (kept) {
      EXPECT_EQ(kept->dense_length(), 3u);
    }
  }
  EXPECT_EQ(p->node_count(), 2u);
  EXPECT_TRUE(p->validate_index().empty());
  EXPECT_TRUE(p->add_node(6, kAll, VR::full({0.5f, 1.0f, 2.0f}), 192));
  EXPECT_TRUE(p->add_node_with_level(7, kAll, VR::none(), 320, 2));  // no vector: nothing to compare
  EXPECT_TRUE(p->add_node(8, kAll, VR::sq8({1, 2, 3}, 0.5f), 384));
  EXPECT_TRUE(check_vector_length(*p, 9, VR::full({1.0f, 2.0f, 3.0f})));
}

// The length is witnessed by the indexed nodes that hold one: once every such node has left,
// the next vector sets it afresh; a node alone may change its own length.
TEST(IndexPort, TheIndexedLengthFollowsTheNodesThatHoldIt) {
  auto p = new_in_memory_port();
  ASSERT_TRUE(p->add_node(1, kAll, VR::full({1.0f, 0.5f}), 64));
  ASSERT_TRUE(p->add_node(1, kAll, VR::full({1.0f, 0.5f, 0.25f}), 128));  // alone: its own witness
  ASSERT_TRUE(p->add_node(2, kAll, VR::full({0.5f, 1.0f, 0.25f}), 192));
  ASSERT_TRUE(p->add_node(3, kAll, VR::none(), 256));
  ASSERT_TRUE(p->remove_node(1));
  EXPECT_FALSE(p->add_node(4, kAll, VR::full({1.0f, 2.0f}), 320));  // node 2 still witnesses 3
  ASSERT_TRUE(p->remove_node(2));
  // Only node 3 is left, without a vector: a vector of any length is taken, and then holds.
  EXPECT_TRUE(p->add_node(4, kAll, VR::full({1.0f, 2.0f}), 320));
  auto refused = p->add_node(5, kAll, VR::full({1.0f, 2.0f, 3.0f}), 384);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<err::DimensionMismatch>()->expected, 2u);
}

std::unique_ptr<IndexPort> cosine_port_with_nodes() {
  auto p = new_in_memory_port();
  for (int i = 1; i <= 20; ++i)
    EXPECT_TRUE(p->add_node(i, kAll, VR::full({1.0f, float(i) / 10.0f, 0.5f}), 64 * i));
  return p;
}

TEST(IndexPort, MetricBoundMethodsRefuseAnotherMetric) {
  auto p = cosine_port_with_nodes();
  std::vector<float> q{1, 1, 0.5f};
  const std::pair<IndexType, const char*> cases[] = {{IndexType::Ivf, "ivf"}, {IndexType::Scann, "scann"}};
  for (auto [method, name] : cases) {
    auto r = p->search_with_method(method, q, kAll, 5, DistanceMetric::Euclidean);
    ASSERT_FALSE(r) << name;
    ASSERT_TRUE(r.error().is<err::InvalidInput>());
    EXPECT_EQ(r.error().get_if<err::InvalidInput>()->text,
              std::string("distance_metric Euclidean requested but the ") + name +
                  " backend is metric-bound to the configured metric Cosine (built at lazy-cache time). Use "
                  "method=hnsw or method=flat for a per-request metric, or configure the engine with Euclidean");
    // The configured metric is served.
    auto ok = p->search_with_method(method, q, kAll, 5, DistanceMetric::Cosine);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 5u);
  }
}

TEST(IndexPort, FlatGraphAndDiskAnnTakeAnyMetric) {
  auto p = cosine_port_with_nodes();
  std::vector<float> q{1, 1.02f, 0.5f};
  for (IndexType m : {IndexType::Flat, IndexType::Hnsw, IndexType::DiskAnn}) {
    auto r = p->search_with_method(m, q, kAll, 3, DistanceMetric::Euclidean);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids_of(*r), (std::vector<u128>{10, 11, 9}));
  }
  // Flat ignores the threshold; Hnsw and DiskAnn go through the routed search (flat here, so
  // squared distances) and agree.
  p->set_flat_threshold(std::nullopt);
  auto hnsw = p->search_with_method(IndexType::Hnsw, q, kAll, 3, DistanceMetric::Euclidean);
  auto disk = p->search_with_method(IndexType::DiskAnn, q, kAll, 3, DistanceMetric::Euclidean);
  auto flat = p->search_with_method(IndexType::Flat, q, kAll, 3, DistanceMetric::Euclidean);
  ASSERT_TRUE(hnsw && disk && flat);
  EXPECT_EQ(ids_of(*hnsw), ids_of(*disk));
  EXPECT_NEAR((*flat)[0].score, -0.0004f, 1e-6);
  EXPECT_NEAR((*hnsw)[0].score, -0.02f, 1e-6);  // the graph route carries -distance
  std::vector<uint64_t> q1{5};
  std::vector<uint8_t> q3{1, 2};
  EXPECT_EQ(ids_of(p->search_nearest(q, q1, q3, kAll, 3, nullptr).value()),
            ids_of(p->search(q, kAll, 3, nullptr, DistanceMetric::Cosine).value()));
}

// A query is held to the indexed length as a write is, by every search and every method: the
// kernels would score it 0 against every node and rank the index alike. The refusal follows the
// nodes that hold the length, as the writes' does.
TEST(IndexPort, SearchesRefuseAQueryOfAnotherLength) {
  using Search = std::function<Result<std::vector<Scored>>(const IndexPort&, const std::vector<float>&)>;
  const std::pair<const char*, Search> searches[] = {
      {"search_nearest", [](const IndexPort& p, const std::vector<float>& q) {
         return p.search_nearest(q, {}, {}, kAll, 3, nullptr);
       }},
      {"search", [](const IndexPort& p, const std::vector<float>& q) {
         return p.search(q, kAll, 3, nullptr, DistanceMetric::Euclidean);
       }},
      {"hnsw", [](const IndexPort& p, const std::vector<float>& q) {
         return p.search_with_method(IndexType::Hnsw, q, kAll, 3, DistanceMetric::Cosine);
       }},
      {"flat", [](const IndexPort& p, const std::vector<float>& q) {
         return p.search_with_method(IndexType::Flat, q, kAll, 3, DistanceMetric::Cosine);
       }},
      {"ivf", [](const IndexPort& p, const std::vector<float>& q) {
         return p.search_with_method(IndexType::Ivf, q, kAll, 3, DistanceMetric::Cosine);
       }},
      {"scann", [](const IndexPort& p, const std::vector<float>& q) {
         return p.search_with_method(IndexType::Scann, q, kAll, 3, DistanceMetric::Cosine);
       }},
  };
  auto p = cosine_port_with_nodes();
  for (const auto& [name, search] : searches) {
    SCOPED_TRACE(name);
    for (const std::vector<float>& q : {std::vector<float>{1, 0.5f}, std::vector<float>{1, 0.5f, 0.2f, 0.1f}}) {
      auto r = search(*p, q);
      ASSERT_FALSE(r) << q.size();
      const auto* mismatch = r.error().get_if<err::DimensionMismatch>();
      ASSERT_NE(mismatch, nullptr) << r.error().message();
      EXPECT_EQ(mismatch->expected, 3u);
      EXPECT_EQ(mismatch->got, q.size());
      EXPECT_EQ(r.error().message(), fmt::format("Vector dimension mismatch: expected 3, got {}", q.size()));
      EXPECT_EQ(check_query_length(*p, q.size()).error().message(), r.error().message());
    }
    auto found = search(*p, {1, 0.5f, 0.25f});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(found->empty());
  }

  // An empty index, and one whose nodes hold no dense vector, take any length; the first dense
  // node sets it.
  auto q = new_in_memory_port();
  EXPECT_TRUE(q->search_nearest(std::vector<float>{1, 2}, {}, {}, kAll, 3, nullptr));
  ASSERT_TRUE(q->add_node(1, kAll, VR::none(), 64));
  EXPECT_TRUE(q->search(std::vector<float>{1, 2, 3, 4}, kAll, 3, nullptr, DistanceMetric::Cosine));
  ASSERT_TRUE(q->add_node(2, kAll, VR::full({1.0f, 2.0f}), 128));
  EXPECT_TRUE(q->search(std::vector<float>{1, 2}, kAll, 3, nullptr, DistanceMetric::Cosine));
  EXPECT_FALSE(q->search(std::vector<float>{1, 2, 3, 4}, kAll, 3, nullptr, DistanceMetric::Cosine));
  // The witness removed, the entry node still holds the length.
  ASSERT_TRUE(q->add_node(3, kAll, VR::full({2.0f, 1.0f}), 192));
  ASSERT_TRUE(q->remove_node(2));
  EXPECT_FALSE(q->search(std::vector<float>{1, 2, 3}, kAll, 3, nullptr, DistanceMetric::Cosine));
}

TEST(IndexPort, LookupsOfAbsentIdsAndCounters) {
  auto p = cosine_port_with_nodes();
  EXPECT_EQ(p->node_count(), 20u);
  EXPECT_EQ(p->storage_offset_of(3), std::optional<uint64_t>(192));
  auto view = p->node_view(3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->storage_offset, 192u);
  EXPECT_EQ(view->vector, VR::full({1.0f, 0.3f, 0.5f}));
  EXPECT_EQ(p->is_sq8_vector(3), std::optional<bool>(false));
  EXPECT_EQ(p->scan_entries().size(), 20u);
  EXPECT_EQ(p->all_node_ids().size(), 20u);

  EXPECT_FALSE(p->is_sq8_vector(999));
  EXPECT_FALSE(p->node_view(999));
  EXPECT_FALSE(p->stored_vector(999));
  EXPECT_EQ(p->node_layers(999), 0u);
  EXPECT_TRUE(p->layer_neighbors(999, 0).empty());
  EXPECT_FALSE(p->set_storage_offset(999, 1));
  EXPECT_FALSE(p->contains_node(999));
  EXPECT_EQ(p->node_count(), 20u);
  EXPECT_TRUE(p->set_storage_offset(3, 640));
  EXPECT_EQ(p->storage_offset_of(3), std::optional<uint64_t>(640));

  ASSERT_TRUE(p->add_node_with_level(50, kAll, VR::full({0.2f, 1, 1}), 0, 0));
  EXPECT_EQ(p->node_layers(50), 1u);
  EXPECT_TRUE(p->inline_neighbors(50, 1).empty());
  EXPECT_FALSE(p->inline_neighbors(50, 0).empty());
  EXPECT_TRUE(p->remove_node(50));
  EXPECT_FALSE(p->remove_node(50));

  auto q = new_in_memory_port();
  ASSERT_TRUE(q->add_node(1, kAll, VR::sq8({1, 2}, 1.0f), 0));
  EXPECT_EQ(q->is_sq8_vector(1), std::optional<bool>(true));
  q->set_entry_point(7);
  EXPECT_EQ(q->entry_point(), std::optional<u128>(7));
  q->set_entry_point(~u128{0});
  EXPECT_FALSE(q->entry_point());
  auto r = new_in_memory_port();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(r->add_node(i, kAll, VR::full({1, float(i)}), 0));
  ASSERT_EQ(r->total_nodes(), 3u);
  r->decrement_total_nodes(5);
  EXPECT_EQ(r->total_nodes(), UINT64_MAX - 1);
}

TEST(IndexPort, FreshBoxKeepsTheConfigurationAndTheBackendKind) {
  HnswConfig c;
  c.ef_search = 321;
  c.metric = DistanceMetric::Euclidean;
  c.index_kind = IndexType::Ivf;
  auto mem = port_over(CPIndex::init(c, IndexBackend::in_memory()).value());
  ASSERT_TRUE(mem->add_node(1, kAll, VR::full({1, 2}), 0));
  auto fresh = mem->fresh_box("/ignored/path");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->is_empty());
  EXPECT_EQ(port_index(**fresh).config(), c);
  EXPECT_FALSE((*fresh)->is_mmap());
  EXPECT_EQ(mem->node_count(), 1u);  // the source is left unchanged

  auto mapped = port_over(CPIndex::init(c, IndexBackend::mmap_fresh("/data/a.bin")).value());
  auto fresh2 = mapped->fresh_box("/data/b.bin");
  ASSERT_TRUE(fresh2);
  EXPECT_TRUE((*fresh2)->is_mmap());
  EXPECT_EQ((*fresh2)->mmap_path(), std::optional<std::filesystem::path>("/data/b.bin"));
  EXPECT_FALSE((*fresh2)->mmap_resident_bytes());
  EXPECT_EQ(port_index(**fresh2).config(), c);
}

}  // namespace
}  // namespace quelm::index_port_test
