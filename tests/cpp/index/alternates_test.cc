// The IVF index, the quantised scan and how CPIndex keeps them current.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "base/log.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/ivf_index.h"
#include "index/scann_index.h"
#include "index_test_util.h"

namespace quelm::alternates_test {
namespace {

using VR = VectorRepresentations;
using index_testing::kAll;
using index_testing::ids_of;

// n vectors of `dim` floats around `clusters` well-separated centres; ids 1..n.
std::vector<IvfEntry> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::uniform_real_distribution<float> centre(-5.0f, 5.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = centre(rng);
  std::vector<IvfEntry> out;
  for (size_t i = 0; i < n; ++i) {
    IvfEntry e;
    e.id = i + 1;
    e.bitset = FilterBitset{{uint64_t{1} << (i % 3)}};
    e.vector = centres[i % clusters];
    for (auto& x : e.vector) x += noise(rng);
    out.push_back(std::move(e));
  }
  return out;
}

std::unique_ptr<CPIndex> index_of(const std::vector<IvfEntry>& entries, DistanceMetric metric) {
  HnswConfig c;
  c.metric = metric;
  auto idx = CPIndex::init(c, IndexBackend::in_memory()).value();
  for (const auto& e : entries) EXPECT_TRUE(idx->add(e.id, e.bitset, VR::full(e.vector), 0));
  return idx;
}

// ---------------------------------------------------------------------------------------------
// IVF

TEST(Ivf, ListCountIsFloorSqrtPlusOne) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 2}, {99, 10}, {100, 11}, {10000, 101}, {10200, 101}};
  for (auto [n, lists] : cases) EXPECT_EQ(IvfIndex::list_count_for(n), lists) << n;

  // Through the index: the build asks for the list count of its node count.
  for (auto [n, lists] : {std::pair<size_t, uint64_t>{99, 10}, {100, 11}}) {
    auto idx = index_of(clustered(n, 4, 5), DistanceMetric::Euclidean);
    std::vector<float> q(4, 0.0f);
    idx->search_ivf(q, kAll, 1);
    auto ivf = IvfIndex::deserialize_from_bytes(*idx->ivf_bytes());
    ASSERT_TRUE(ivf);
    EXPECT_EQ(ivf->n_lists(), lists);
    EXPECT_EQ(ivf->centroids().size(), lists);
    EXPECT_EQ(ivf->n_probe(), 10u);
  }
}

// An IVF read back from a file is taken as current, but a file saved after a removal still
// lists the removed node in its IVF: its hits must be checked against the nodes.
TEST(Ivf, HitsAreNodesAfterALoadOfAStaleIvf) {
  const auto entries = clustered(300, 4, 5);
  auto idx = index_of(entries, DistanceMetric::Euclidean);
  const std::vector<float>& q = entries[4].vector;  // id 5
  ASSERT_EQ(idx->search_ivf(q, kAll, 1).at(0).id, u128{5});
  ASSERT_TRUE(idx->remove_node(5));
  const Bytes file = serialize_to_bytes(*idx, 0).value();  // with the IVF built before the removal
  auto back = deserialize_from_bytes(file).value();
  ASSERT_FALSE(back->contains_node(5));
  const auto stale = IvfIndex::deserialize_from_bytes(*back->ivf_bytes());
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->search(q, 1, kAll).at(0).id, u128{5});  // the loaded IVF still lists it
  const std::vector<Scored> hits = back->search_ivf(q, kAll, 10);
  ASSERT_EQ(hits.size(), 9u);  // the IVF's ten best, less the one that is no node
  for (const Scored& h : hits) EXPECT_TRUE(back->contains_node(h.id)) << u128_to_string(h.id);
  // Built here from the nodes, once the removal moved the epoch on.
  for (const Scored& h : idx->search_ivf(q, kAll, 10)) EXPECT_NE(h.id, u128{5});
}

TEST(Ivf, EmptyIndexBuildsOneListAndNoCentroids) {
  auto idx = index_of({}, DistanceMetric::Cosine);
  std::vector<float> q{1, 0};
  EXPECT_TRUE(idx->search_ivf(q, kAll, 5).empty());
  auto ivf = IvfIndex::deserialize_from_bytes(*idx->ivf_bytes());
  ASSERT_TRUE(ivf);
  EXPECT_EQ(ivf->n_lists(), 1u);
  EXPECT_TRUE(ivf->centroids().empty());
}

TEST(Ivf, FewerVectorsThanListsMakesEachItsOwnCentroid) {
  auto entries = clustered(3, 2, 3);
  auto ivf = IvfIndex::build(entries, {5, 10, DistanceMetric::Euclidean});
  ASSERT_EQ(ivf.centroids().size(), 3u);
  for (const auto& list : ivf.lists()) ASSERT_EQ(list.size(), 1u);
  for (size_t c = 0; c < 3; ++c) EXPECT_EQ(ivf.centroids()[c], ivf.lists()[c][0].vector);
}

TEST(Ivf, SameEntriesGiveTheSameCentroidsAndBytes) {
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    auto entries = clustered(400, 8, 6);
    auto a = IvfIndex::build(entries, {21, 10, m});
    auto b = IvfIndex::build(entries, {21, 10, m});
    EXPECT_EQ(a.centroids(), b.centroids());
    EXPECT_EQ(a.serialize_to_bytes(), b.serialize_to_bytes());
    size_t listed = 0;
    for (const auto& l : a.lists()) listed += l.size();
    EXPECT_EQ(listed, 400u);
  }
}

TEST(Ivf, AllProbedListsGiveTheFlatScanResult) {
  // Probing every list scores every entry with the index's one scoring unit, so the answer is
  // exactly the flat scan's.
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    auto entries = clustered(300, 8, 5);
    auto idx = index_of(entries, m);
    auto ivf = IvfIndex::build(entries, {18, 18, m});
    for (size_t qi : {0u, 17u, 250u}) {
      const auto& q = entries[qi].vector;
      auto got = ivf.search(q, 10, kAll);
      auto want = idx->flat_search(q, kAll, 10, m);
      ASSERT_EQ(got.size(), 10u);
      for (size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(got[i].score, want[i].score) << i;
      EXPECT_EQ(got[0].id, entries[qi].id);
    }
  }
}

TEST(Ivf, SparseDotPutsEverythingInListZeroAndScoresZero) {
  auto entries = clustered(50, 4, 3);
  auto ivf = IvfIndex::build(entries, {8, 10, DistanceMetric::SparseDot});
  EXPECT_EQ(ivf.lists()[0].size(), 50u);
  for (size_t l = 1; l < ivf.lists().size(); ++l) EXPECT_TRUE(ivf.lists()[l].empty());
  for (const auto& h : ivf.search(entries[3].vector, 50, kAll)) EXPECT_EQ(h.score, 0.0f);
}

TEST(Ivf, EmptyClusterIsReseededNotLeftWithoutACentroid) {
  // Identical vectors: the second centroid never wins an entry; without re-seeding its mean
  // would be 0/0.
  std::vector<IvfEntry> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back({u128(i), kAll, {1.0f, 1.0f}, 0.0f});
  auto ivf = IvfIndex::build(entries, {2, 10, DistanceMetric::Euclidean});
  ASSERT_EQ(ivf.centroids().size(), 2u);
  for (const auto& c : ivf.centroids()) EXPECT_EQ(c, (std::vector<float>{1.0f, 1.0f}));
}

TEST(Ivf, SearchEdges) {
  auto entries = clustered(200, 4, 4);
  auto ivf = IvfIndex::build(entries, {15, 1, DistanceMetric::Euclidean});
  EXPECT_TRUE(ivf.search(entries[0].vector, 0, kAll).empty());
  // One probe: only the query's own list is scored. Its entries with bit 0 pass; a filter on a
  // bit no entry has gives nothing even though other lists exist.
  auto hits = ivf.search(entries[0].vector, 500, FilterBitset{{1}});
  ASSERT_FALSE(hits.empty());
  EXPECT_LT(hits.size(), 200u);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
  EXPECT_TRUE(ivf.search(entries[0].vector, 500, FilterBitset{{8}}).empty());
}

TEST(Ivf, ByteFormRoundTripsUnderEveryMetric) {
  for (DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::SparseDot}) {
    auto ivf = IvfIndex::build(clustered(60, 3, 4), {8, 4, m});
    Bytes bytes = ivf.serialize_to_bytes();
    EXPECT_EQ(bytes[16], uint8_t(m));
    auto back = IvfIndex::deserialize_from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->n_lists(), 8u);
    EXPECT_EQ(back->n_probe(), 4u);
    EXPECT_EQ(back->metric(), m);
    EXPECT_EQ(back->centroids(), ivf.centroids());
    EXPECT_EQ(back->lists(), ivf.lists());
    EXPECT_EQ(back->serialize_to_bytes(), bytes);
  }
  // An unknown metric byte reads as cosine.
  Bytes bytes = IvfIndex::build({}, {1, 10, DistanceMetric::Euclidean}).serialize_to_bytes();
  ASSERT_EQ(bytes.size(), 33u);  // 8 + 8 + 1 + C (8) + L (8)
  bytes[16] = 3;
  EXPECT_EQ(IvfIndex::deserialize_from_bytes(bytes)->metric(), DistanceMetric::Cosine);
}

TEST(Ivf, DamagedByteFormReadsAsNothingAndNeverOverAllocates) {
  std::vector<IvfEntry> entries = clustered(6, 2, 2);
  entries[1].id = (u128(0xabcdef) << 64) | 5;  // both halves of the id travel
  const Bytes good = IvfIndex::build(entries, {2, 10, DistanceMetric::Euclidean}).serialize_to_bytes();
  ASSERT_TRUE(IvfIndex::deserialize_from_bytes(good));
  EXPECT_EQ(IvfIndex::deserialize_from_bytes(good)->lists().size(), 2u);
  for (size_t len = 0; len < good.size(); ++len)
    EXPECT_FALSE(IvfIndex::deserialize_from_bytes(ByteView(good).first(len))) << "cut at " << len;
  // A flipped byte gives nothing or a form that reads; never a crash (ASan checks the reads).
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff)}) {
      Bytes bad = good;
      bad[i] ^= mask;
      auto r = IvfIndex::deserialize_from_bytes(bad);
      if (r) r->search(entries[0].vector, 3, kAll);
    }
  // Huge counts are refused before anything is sized from them.
  for (size_t at : {size_t(17), size_t(25)}) {  // C, then the first centroid's dimension
    Bytes bad = good;
    encode_fixed64(bad.data() + at, uint64_t{1} << 60);
    EXPECT_FALSE(IvfIndex::deserialize_from_bytes(bad));
  }
  // Fewer lists than centroids reads (the form allows it) and searches only the lists it has.
  Bytes no_lists = IvfIndex::build(entries, {2, 10, DistanceMetric::Euclidean}).serialize_to_bytes();
  const size_t l_at = 25 + 2 * (8 + 4 * 2);
  encode_fixed64(no_lists.data() + l_at, 0);
  auto short_form = IvfIndex::deserialize_from_bytes(ByteView(no_lists).first(l_at + 8));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->centroids().size(), 2u);
  EXPECT_TRUE(short_form->search(entries[0].vector, 3, kAll).empty());
  // An entry whose bitset form is invalid (word count above the limit).
  Bytes one = IvfIndex::build({{1, FilterBitset{{1}}, {1.0f}, 0.0f}}, {1, 1, DistanceMetric::Euclidean})
                  .serialize_to_bytes();
  const size_t bitset_at = 25 + 8 + 4 + 8 + 8 + 16 + 8;  // header, centroid (d + 1 float), L, E, id, b
  encode_fixed32(one.data() + bitset_at, FilterBitset::kMaxWords + 1);
  EXPECT_FALSE(IvfIndex::deserialize_from_bytes(one));
}

// ---------------------------------------------------------------------------------------------
// Quantised scan

TEST(Scann, CodesFollowTheBoundsAtAddTime) {
  ScannIndex s(DistanceMetric::Euclidean);
  ASSERT_TRUE(s.add(1, kAll, VR::full({0, 0}), 7));
  ASSERT_TRUE(s.add(2, kAll, VR::full({2, 0}), 8));
  auto e = s.entries();
  EXPECT_EQ(e[0].codes, (std::vector<uint8_t>{128, 128}));  // a flat range codes to 128
  EXPECT_EQ(e[1].codes, (std::vector<uint8_t>{255, 128}));
  EXPECT_EQ(e[1].storage_offset, 8u);
  EXPECT_EQ(s.min_bound(), (std::vector<float>{0, 0}));
  EXPECT_EQ(s.max_bound(), (std::vector<float>{2, 0}));

  const std::vector<float> lo{0}, hi{10};
  const std::pair<float, uint8_t> cases[] = {{0, 0},   {10, 255}, {5, 128},
                                             {2.5f, 64}, {-3, 0},   {12, 255}, {std::nanf(""), 0}};
  for (auto [x, code] : cases) EXPECT_EQ(quantize(std::vector<float>{x}, lo, hi)[0], code) << x;
  EXPECT_EQ(quantize(std::vector<float>{1, 2, 3}, lo, hi).size(), 1u);
}

TEST(Scann, AddRefusals) {
  ScannIndex s(DistanceMetric::Cosine);
  ASSERT_TRUE(s.add(1, kAll, VR::full({1, 2, 3, 4}), 0));
  auto r = s.add(2, kAll, VR::full({9, 9, 9, 9, 9}), 0);
  ASSERT_FALSE(r);
  const auto* v = r.error().get_if<err::Validation>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->field, "vec_data");
  EXPECT_EQ(v->reason, "ScannIndex::add vector dim 5 != index dim 4 (ERR-031)");
  EXPECT_EQ(s.max_bound(), (std::vector<float>{1, 2, 3, 4}));  // a vector of another length widens nothing
  EXPECT_EQ(s.size(), 1u);

  for (VR bad : {VR(vec::Sq8{{1, 2, 3, 4}, 1.0f}), VR()}) {
    auto r2 = s.add(3, kAll, std::move(bad), 0);
    ASSERT_FALSE(r2);
    ASSERT_TRUE(r2.error().is<err::Validation>());
    EXPECT_EQ(r2.error().get_if<err::Validation>()->reason, "ScannIndex::add only accepts full vectors (ERR-031)");
  }
  ASSERT_TRUE(s.add(4, kAll, VR::full({}), 0));  // empty: stored without codes
  EXPECT_TRUE(s.entries().back().codes.empty());
}

TEST(Scann, PoisonedFieldsRefuseAddInLockOrder) {
  using F = ScannIndex::Field;
  const std::pair<std::vector<F>, const char*> cases[] = {
      {{F::MinBound}, "ScannIndex min_bound lock poisoned"},
      {{F::MaxBound}, "ScannIndex max_bound lock poisoned"},
      {{F::Dim}, "ScannIndex dim lock poisoned"},
      {{F::BoundsInitialized}, "ScannIndex bounds_initialized lock poisoned"},
      {{F::Entries}, "ScannIndex entries lock poisoned"},
      {{F::Dim, F::MaxBound}, "ScannIndex max_bound lock poisoned"},  // the first taken is named
      {{F::Entries, F::BoundsInitialized}, "ScannIndex bounds_initialized lock poisoned"},
  };
  for (const auto& [fields, text] : cases) {
    ScannIndex s(DistanceMetric::Euclidean);
    ASSERT_TRUE(s.add(1, kAll, VR::full({1, 1}), 0));
    for (F f : fields) s.mark_poisoned(f);
    auto r = s.add(2, kAll, VR::full({2, 2}), 0);
    ASSERT_FALSE(r) << text;
    ASSERT_TRUE(r.error().is<err::Runtime>());
    EXPECT_EQ(r.error().get_if<err::Runtime>()->error.msg, text);
    // A search ignores the marks.
    std::vector<float> q{1, 1};
    EXPECT_EQ(s.search(q, kAll, 5).size(), 1u);
  }
}

TEST(Scann, SecondPassOrdersByDecodedValues) {
  // The first entry was coded under a flat range (128) and decodes under the widened bounds, so
  // it scores like the third: equal scores keep entry order.
  ScannIndex s(DistanceMetric::Euclidean);
  ASSERT_TRUE(s.add(1, kAll, VR::full({0, 0}), 0));
  ASSERT_TRUE(s.add(2, kAll, VR::full({2, 0}), 0));
  ASSERT_TRUE(s.add(3, kAll, VR::full({1, 0}), 0));
  std::vector<float> q{0, 0};
  auto hits = s.search(q, kAll, 3);
  EXPECT_EQ(ids_of(hits), (std::vector<u128>{1, 3, 2}));
  const float d = 2.0f * (128.0f / 255.0f);
  EXPECT_FLOAT_EQ(hits[0].score, -d * d);
  EXPECT_FLOAT_EQ(hits[2].score, -4.0f);
  EXPECT_EQ(ids_of(s.search(q, kAll, 1)), (std::vector<u128>{1}));
  EXPECT_TRUE(s.search(q, kAll, 0).empty());
  EXPECT_TRUE(s.search(q, FilterBitset{{0, 1}}, 3).empty());  // no one-word bitset passes

  // A decoded vector equal to the query scores (minus) zero.
  std::vector<float> q2{2, 0};
  EXPECT_EQ(s.search(q2, kAll, 1)[0].id, 2u);
  EXPECT_EQ(s.search(q2, kAll, 1)[0].score, 0.0f);

  EXPECT_TRUE(ScannIndex(DistanceMetric::Cosine).search(q, kAll, 3).empty());
}

TEST(Scann, RerankKeepsOnlyTheFirstPassBest) {
  // Decoded under the final bounds [0, 10]: 5.02 (coded 128 as the first), 10, 0, 2, 8.
  const float xs[] = {5, 10, 0, 2, 8};
  ScannIndex narrow(DistanceMetric::Euclidean, /*rerank_factor=*/1);
  ScannIndex wide(DistanceMetric::Euclidean);  // factor 10 keeps all five
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(narrow.add(i + 1, kAll, VR::full({xs[i], 0}), 0));
    ASSERT_TRUE(wide.add(i + 1, kAll, VR::full({xs[i], 0}), 0));
  }
  std::vector<float> q{0.5f, 0};
  EXPECT_EQ(ids_of(narrow.search(q, kAll, 1)), (std::vector<u128>{3}));
  EXPECT_EQ(ids_of(wide.search(q, kAll, 3)), (std::vector<u128>{3, 4, 1}));
  // A query of another length scores minus infinity in the first pass: the survivors are the
  // first entries, re-scored over the common components.
  std::vector<float> short_q{0.5f};
  EXPECT_EQ(ids_of(narrow.search(short_q, kAll, 1)), (std::vector<u128>{1}));
  EXPECT_EQ(ids_of(wide.search(short_q, kAll, 2)), (std::vector<u128>{3, 4}));
}

TEST(Scann, CosineRescoresOnTheDecodedNorm) {
  // The first entry decodes to [d, d] with d = 128/255; the returned score divides by the
  // decoded norm, not by the norm of [1, 0].
  ScannIndex s(DistanceMetric::Cosine);
  ASSERT_TRUE(s.add(1, kAll, VR::full({1, 0}), 0));
  ASSERT_TRUE(s.add(2, kAll, VR::full({0, 1}), 0));
  std::vector<float> q{1, 0};
  auto hits = s.search(q, kAll, 2);
  EXPECT_EQ(ids_of(hits), (std::vector<u128>{1, 2}));
  EXPECT_NEAR(hits[0].score, 1.0f / std::sqrt(2.0f), 1e-6);
  EXPECT_EQ(hits[1].score, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Keeping the alternates current

TEST(Alternates, RemovalInsertionAndReplacementAreNeverServedStale) {
  // The same node count before and after: a rebuild keyed on the count would keep serving the
  // removed id and the old vector.
  for (IndexType kind : {IndexType::Ivf, IndexType::Scann}) {
    SCOPED_TRACE(kind == IndexType::Ivf ? "ivf" : "scann");
    auto entries = clustered(60, 4, 3);
    auto idx = index_of(entries, DistanceMetric::Euclidean);
    auto run = [&](std::span<const float> q, uint64_t k) {
      return kind == IndexType::Ivf ? idx->search_ivf(q, kAll, k) : idx->search_scann(q, kAll, k);
    };
    // The quantised scan codes its first node against a flat range, and the visiting order is
    // the node map's, so checks on it look at membership rather than at the top hit.
    auto has = [](const std::vector<Scored>& hits, u128 id) {
      return std::any_of(hits.begin(), hits.end(), [&](const Scored& h) { return h.id == id; });
    };
    const std::vector<float> removed_vec = entries[6].vector;
    ASSERT_TRUE(has(run(removed_vec, 60), 7));  // builds

    ASSERT_TRUE(idx->remove_node(7));
    ASSERT_TRUE(idx->add(99, kAll, VR::full({9, 9, 9, 9}), 0));
    ASSERT_EQ(idx->node_count(), 60u);
    EXPECT_FALSE(has(run(removed_vec, 60), 7));
    std::vector<float> q99{9, 9, 9, 9};
    EXPECT_TRUE(has(run(q99, 60), 99));

    // Node 3 moves far away: its old place now answers with its old neighbours.
    const std::vector<float> old3 = entries[2].vector;
    if (kind == IndexType::Ivf) {
      ASSERT_EQ(run(old3, 1)[0].id, 3u);
    }
    ASSERT_TRUE(idx->add(3, kAll, VR::full({-9, -9, -9, -9}), 0));
    EXPECT_NE(run(old3, 1)[0].id, 3u);
    if (kind == IndexType::Ivf) {
      std::vector<float> far{-9, -9, -9, -9};
      auto hits = run(far, 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, 3u);
      EXPECT_EQ(hits[0].score, 0.0f);
    }
    EXPECT_GT(idx->modification_epoch(), 60u);
  }
}

TEST(Alternates, RoutedByIndexKindWithTheConfiguredMetric) {
  for (IndexType kind : {IndexType::Ivf, IndexType::Scann}) {
    HnswConfig c;  // flat threshold 10000: the kind's route is still taken
    c.index_kind = kind;
    c.metric = DistanceMetric::Euclidean;
    auto idx = CPIndex::init(c, IndexBackend::in_memory()).value();
    ASSERT_TRUE(idx->add(1, kAll, VR::full({0, 0}), 0));
    ASSERT_TRUE(idx->add(2, kAll, VR::full({3, 4}), 0));
    std::vector<float> q{3, 4};
    ScopedLogCapture capture;
    auto hits = idx->search_nearest_with_metric(q, kAll, 2, nullptr, DistanceMetric::Cosine);
    ASSERT_EQ(ids_of(hits), (std::vector<u128>{2, 1}));
    // Squared distances under the configured Euclidean metric, not the graph route's -distance.
    if (kind == IndexType::Ivf) {
      EXPECT_FLOAT_EQ(hits[1].score, -25.0f);
    }
    EXPECT_EQ(capture.events().size(), 1u);
  }
}

TEST(Alternates, SearchesRunAlongsideInsertionsAndRemovals) {
  auto entries = clustered(200, 4, 4);
  auto idx = index_of(entries, DistanceMetric::Euclidean);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; !stop.load() || i < 20; ++i) {
        const auto& q = entries[size_t(i * 7 + t) % entries.size()].vector;
        auto hits = (t % 2) ? idx->search_ivf(q, kAll, 5) : idx->search_scann(q, kAll, 5);
        for (size_t j = 1; j < hits.size(); ++j) EXPECT_GE(hits[j - 1].score, hits[j].score);
        if (i > 2000) break;
      }
    });
  for (int round = 0; round < 50; ++round) {
    const u128 id = 1000 + round;
    ASSERT_TRUE(idx->add(id, kAll, VR::full({float(round), 0, 0, 1}), 0));
    if (round % 2) {
      ASSERT_TRUE(idx->remove_node(id - 1));
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  // Everything settled: a last search sees only live nodes.
  std::vector<float> q{10, 0, 0, 1};
  for (const auto& h : idx->search_ivf(q, kAll, 300)) EXPECT_TRUE(idx->contains_node(h.id));
  for (const auto& h : idx->search_scann(q, kAll, 300)) EXPECT_TRUE(idx->contains_node(h.id));
}

}  // namespace
}  // namespace quelm::alternates_test
