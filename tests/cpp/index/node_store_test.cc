#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/hash.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_validate.h"
#include "index/kernels.h"
#include "index/neighbor_list.h"
#include "index/node_store.h"
#include "index/slot_id_map.h"
#include "index_test_util.h"

namespace quelm::node_store_test {
namespace {

TEST(NeighborList, InlineUpToThirtyTwoThenHeap) {
  NeighborList l;
  for (u128 i = 0; i < 32; ++i) l.push_back(i);
  EXPECT_FALSE(l.on_heap());
  l.push_back(32);
  EXPECT_TRUE(l.on_heap());
  NeighborList copy = l;
  EXPECT_EQ(copy, l);
  NeighborList moved = std::move(copy);
  EXPECT_EQ(moved.size(), 33u);
  l.reset();
  EXPECT_FALSE(l.on_heap());
  EXPECT_TRUE(l.empty());
  moved.retain([](u128 x) { return x % 2 == 0; });
  EXPECT_EQ(moved.size(), 17u);
  EXPECT_EQ(moved[16], 32u);
}

HnswNode node(u128 id, std::vector<float> v) {
  HnswNode n;
  n.id = id;
  n.vector = VectorRepresentations::full(std::move(v));
  return n;
}

class NodeStoreTest : public ::testing::Test {
 protected:
  // Room for 4 slots in a block's list: longer lists go out of line.
  NodeStore store{4};

  Slot add(u128 id, uint64_t layers = 1) { return store.put(node(id, {float(id), 1}), layers)->slot; }
  std::vector<Slot> list(Slot s, uint64_t layer) {
    auto g = store.guard();
    std::vector<Slot> out;
    EXPECT_TRUE(store.read_list(s, layer, out));
    return out;
  }
};

TEST_F(NodeStoreTest, SlotsAreDenseAndAnswerTheirIds) {
  const Slot a = add(100), b = add(7);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(store.id_at(b), 7u);
  EXPECT_EQ(store.live_slot(7), b);
  EXPECT_EQ(store.slot_end(), 2u);
  // An id that lists name without a node gets a slot that is neither live nor walkable.
  const Slot p = store.slot_for(55);
  EXPECT_EQ(p, 2u);
  EXPECT_EQ(store.live_slot(55), std::nullopt);
  auto g = store.guard();
  EXPECT_FALSE(store.read(p, [](const SlotView& v) { return v.walkable(); }));
  // A vector of the block's dimension is kept in the block and comes back as it went in.
  EXPECT_TRUE(store.read(a, [](const SlotView& v) { return v.inline_vector; }));
  EXPECT_EQ(store.node(100)->vector, VectorRepresentations::full({100, 1}));
}

// Only vectors of the dimension the blocks were made for live in the blocks; every other vector
// comes back from the record as it went in.
TEST(NodeStore, VectorsThatDoNotFitTheBlocksStayInTheirRecords) {
  NodeStore store(4);
  const std::vector<float> huge(NodeStore::kMaxInlineFloats + 1, 0.5f);
  const std::vector<std::pair<u128, VectorRepresentations>> cases = {
      {2, VectorRepresentations::full({1, 2, 3})},  // the first: sets the blocks' dimension
      {1, VectorRepresentations::full(huge)},
      {3, VectorRepresentations::full({1, 2})},     // another dimension
      {4, VectorRepresentations::sq8({1, 2, 3}, 1.0f)},
      {5, VectorRepresentations::none()},
  };
  for (const auto& [id, v] : cases) {
    HnswNode n;
    n.id = id;
    n.vector = v;
    ASSERT_TRUE(store.put(n, 1));
  }
  auto g = store.guard();
  for (const auto& [id, v] : cases) {
    EXPECT_EQ(store.node(id)->vector, v) << u128_to_string(id);
    EXPECT_EQ(store.read(*store.live_slot(id), [](const SlotView& view) { return view.inline_vector; }), id == 2)
        << u128_to_string(id);
  }
}

// A vector longer than kMaxInlineFloats never sets the blocks' dimension (every slot would pay
// for it); the chunks made after a vector that fits hold that dimension.
TEST(NodeStore, AVeryLongVectorNeverSetsTheBlocksDimension) {
  NodeStore store(4);
  HnswNode n;
  n.id = 1;
  n.vector = VectorRepresentations::full(std::vector<float>(NodeStore::kMaxInlineFloats + 1, 0.5f));
  ASSERT_TRUE(store.put(n, 1));
  for (u128 id = 2; id < 300; ++id) ASSERT_TRUE(store.put(node(id, {1, 2}), 1));  // a second chunk too
  auto g = store.guard();
  EXPECT_FALSE(store.read(*store.live_slot(1), [](const SlotView& v) { return v.inline_vector; }));
  EXPECT_TRUE(store.read(*store.live_slot(299), [](const SlotView& v) { return v.inline_vector; }));
  EXPECT_EQ(store.node(1)->vector, n.vector);
}

TEST_F(NodeStoreTest, ListsMoveInboundCountsByTheChange) {
  const Slot o = add(1, 3), x = add(2), y = add(3), z = add(4);
  struct Step {
    uint64_t layer;
    std::vector<Slot> list;
    std::vector<uint32_t> inbound;  // of x, y, z afterwards
  };
  const std::vector<Step> steps = {
      {0, {x, x}, {2, 0, 0}},  // a new list counts every entry
      {0, {x, y}, {2, 1, 0}},  // x in both: kept
      {0, {x, y, z, y}, {2, 1, 1}},  // an append counts what it brings, once
      {0, {y, z}, {1, 1, 1}},
      {2, {x, y, z}, {2, 2, 2}},
      {2, {x, y, z, x}, {2, 2, 2}},
      {2, {z}, {1, 1, 2}},
  };
  for (const Step& st : steps) {
    store.set_list(o, st.layer, st.list);
    EXPECT_EQ(list(o, st.layer), st.list);
    EXPECT_EQ((std::vector<uint32_t>{store.inbound(x), store.inbound(y), store.inbound(z)}), st.inbound);
  }
  // Emptying the lists gives their counts back; the layer count is set.
  store.allocate_layers(o, 2);
  EXPECT_EQ(store.num_layers(o), 2u);
  EXPECT_TRUE(list(o, 0).empty());
  EXPECT_TRUE(list(o, 1).empty());
  auto g = store.guard();
  std::vector<Slot> out;
  EXPECT_FALSE(store.read_list(o, 2, out));  // above the count: gone
  EXPECT_EQ((std::vector<uint32_t>{store.inbound(x), store.inbound(y), store.inbound(z)}),
            (std::vector<uint32_t>{1, 0, 0}));  // x: the {x, x} list's second count stays
}

TEST_F(NodeStoreTest, ALayerCountOfZeroHasNoLists) {
  const Slot s = store.slot_for(9);
  EXPECT_EQ(store.num_layers(s), std::nullopt);
  store.allocate_layers(s, 0);
  EXPECT_EQ(store.num_layers(s), 0u);
  uint64_t seen = 0;
  store.for_each_layer_count([&](Slot, uint64_t n) { seen += 1 + n; });
  EXPECT_EQ(seen, 1u);
}

TEST_F(NodeStoreTest, LongListsGoOutOfLineWhole) {
  const Slot o = add(1);
  std::vector<Slot> many;
  for (u128 id = 10; id < 20; ++id) many.push_back(store.slot_for(id));
  for (size_t n : {size_t{10}, size_t{4}, size_t{5}, size_t{0}, size_t{10}}) {
    const std::vector<Slot> want(many.begin(), many.begin() + n);
    store.set_list(o, 0, want);
    EXPECT_EQ(list(o, 0), want) << n;
  }
}

TEST_F(NodeStoreTest, CommitFailsWhenAnotherWriterCameFirst) {
  const Slot o = add(1), x = add(2), y = add(3);
  auto g = store.guard();
  std::vector<Slot> out;
  for (uint64_t layer : {0u, 1u}) {
    store.allocate_layers(o, 2);
    const uint32_t v = *store.read_list(o, layer, out);
    const Slot xs[1] = {x}, ys[1] = {y};
    ASSERT_TRUE(store.commit_list(o, layer, v, xs));
    EXPECT_FALSE(store.commit_list(o, layer, v, ys)) << layer;
    store.read_list(o, layer, out);
    EXPECT_EQ(out, std::vector<Slot>{x}) << layer;
  }
}

// A layer-0 list's note is read back with the list it was committed with; every other write of
// the list clears it. The vector epoch moves when a slot that lists may name gets a vector
// again, and only then.
TEST_F(NodeStoreTest, ListNotesGoWithTheirListAndVectorsGivenAgainRaiseTheVectorEpoch) {
  const Slot o = add(1, 2), x = add(2), y = add(3);
  EXPECT_EQ(store.vector_epoch(), 0u);  // new nodes in fresh slots
  auto g = store.guard();
  std::vector<Slot> out;
  uint64_t note = 99;
  auto commit = [&](uint64_t layer, std::vector<Slot> list, uint64_t with) {
    const uint32_t v = *store.read_list(o, layer, out);
    return store.commit_list(o, layer, v, list, with);
  };
  ASSERT_TRUE(commit(0, {x}, 7));
  store.read_list(o, 0, out, &note);
  EXPECT_EQ(note, 7u);
  ASSERT_TRUE(commit(1, {x}, 7));
  store.read_list(o, 1, out, &note);
  EXPECT_EQ(note, 0u) << "upper layers keep no note";
  const uint32_t stale = *store.read_list(o, 0, out);
  ASSERT_TRUE(commit(0, {x, y}, 8));
  EXPECT_FALSE(store.commit_list(o, 0, stale, std::vector<Slot>{y}, 9));
  store.read_list(o, 0, out, &note);
  EXPECT_EQ(out, (std::vector<Slot>{x, y}));
  EXPECT_EQ(note, 8u);
  const std::function<void()> clearing[] = {
      [&] { ASSERT_TRUE(commit(0, {y}, 0)); },
      [&] { store.set_list(o, 0, std::vector<Slot>{x}); },
      [&] { store.allocate_layers(o, 2); },
  };
  for (size_t i = 0; i < std::size(clearing); ++i) {
    ASSERT_TRUE(commit(0, {x}, 5));
    clearing[i]();
    store.read_list(o, 0, out, &note);
    EXPECT_EQ(note, 0u) << i;
  }

  HnswNode moved = node(2, {9, 9});
  ASSERT_TRUE(store.update_live(2, moved));
  EXPECT_EQ(store.vector_epoch(), 1u);
  ASSERT_TRUE(store.put(node(3, {8, 8}), 1)->was_live);
  EXPECT_EQ(store.vector_epoch(), 2u);
  ASSERT_TRUE(store.remove(3));
  EXPECT_EQ(store.vector_epoch(), 2u);
  ASSERT_EQ(store.put(node(3, {7, 7}), 1)->slot, y);  // revived: lists may still name it
  EXPECT_EQ(store.vector_epoch(), 3u);
  add(4);
  EXPECT_EQ(store.vector_epoch(), 3u);
}

TEST_F(NodeStoreTest, RemovedSlotsAreReusedOnlyWhenNoListNamesThem) {
  const Slot o = add(1), x = add(2), y = add(3);
  store.set_list(o, 0, std::vector<Slot>{x});
  ASSERT_TRUE(store.remove(2));
  ASSERT_TRUE(store.remove(3));
  EXPECT_EQ(store.tombstone_count(), 2u);
  EXPECT_EQ(store.live_count(), 1u);
  // x is still named by o's list; y is not.
  EXPECT_EQ(store.free_unreachable({x, y, o}), 1u);
  EXPECT_EQ(store.tombstone_count(), 1u);
  EXPECT_EQ(store.slot_of(3), std::nullopt);
  EXPECT_EQ(store.slot_of(2), x);
  EXPECT_EQ(add(50), y);  // the freed slot serves the next new id
  EXPECT_EQ(store.slot_end(), 3u);

  store.set_list(o, 0, {});
  EXPECT_EQ(store.free_unreachable({x}), 1u);
  EXPECT_EQ(add(51), x);
  EXPECT_EQ(store.id_at(x), 51u);
  EXPECT_EQ(store.node(51)->vector, VectorRepresentations::full({51, 1}));
}

// A writer that selected a node before its removal may link it after orphan repair freed the
// slot, within the grace period. The slot then stays off the free list while a list names it,
// has no lists of its own to link into, and is reused once a later repair finds it unnamed.
TEST_F(NodeStoreTest, AFreedSlotNamedDuringItsGracePeriodIsReusedOnceUnnamed) {
  const Slot o = add(1), x = add(2);
  ASSERT_TRUE(store.remove(2));
  std::atomic<bool> guarded{false};
  std::thread late_writer([&] {
    auto g = store.guard();  // entered before the free below, which waits for it
    guarded = true;
    while (store.slot_of(2)) std::this_thread::yield();
    store.set_list(o, 0, std::vector<Slot>{x});
  });
  while (!guarded) std::this_thread::yield();
  EXPECT_EQ(store.free_unreachable({x}), 1u);
  late_writer.join();
  EXPECT_EQ(store.inbound(x), 1u);
  {
    auto g = store.guard();
    std::vector<Slot> out;
    EXPECT_FALSE(store.read_list(x, 0, out));  // freed: nothing to link into
  }
  EXPECT_EQ(add(3), 2u);  // not x: a list still names it
  store.set_list(o, 0, {});
  EXPECT_EQ(store.free_unreachable({x}), 0u);  // no tombstone left, but the slot goes back
  EXPECT_EQ(add(4), x);
  EXPECT_EQ(store.free_unreachable({x}), 0u);  // live again: untouched
  EXPECT_EQ(store.id_at(x), 4u);
}

TEST_F(NodeStoreTest, ARemovedIdInsertedAgainRevivesItsSlot) {
  const Slot o = add(1), x = add(2);
  store.set_list(o, 0, std::vector<Slot>{x});
  const uint64_t epoch = store.epoch();
  ASSERT_TRUE(store.remove(2));
  auto again = store.put(node(2, {5, 5}), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, x);
  EXPECT_FALSE(again->was_live);
  EXPECT_EQ(store.tombstone_count(), 0u);
  EXPECT_EQ(store.epoch(), epoch + 2);
  EXPECT_EQ(store.node(2)->vector, VectorRepresentations::full({5, 5}));
}

// A slot is freed (its record cleared) and taken again over and over while readers read it. A
// reader's function may run on a view torn by that writer (the view is only checked after):
// it must never be shown a walkable node without its record, which every reader dereferences.
TEST(NodeStore, TornReadsNeverShowAWalkableSlotWithoutItsRecord) {
  NodeStore store(4);
  const Slot s = store.put(node(1, {1, 2}), 1)->slot;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> walkable_without_record{0}, walkable_reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        // The slot is reached through the id, as an operation reaches it, and read again and
        // again under a guard that keeps it from being handed out again meanwhile (it may be
        // freed meanwhile).
        auto g = store.guard();
        const auto at = store.slot_of(1);
        if (!at) continue;
        for (int i = 0; i < 64; ++i) {
          const bool walkable = store.read(*at, [&](const SlotView& v) {
            if (v.walkable() && v.record == nullptr) walkable_without_record.fetch_add(1, std::memory_order_relaxed);
            return v.walkable();
          });
          walkable_reads.fetch_add(walkable, std::memory_order_relaxed);
        }
      }
    });
  for (int cycle = 0; cycle < 6000; ++cycle) {
    ASSERT_TRUE(store.remove(1));
    ASSERT_EQ(store.free_unreachable({s}), 1u);
    ASSERT_EQ(store.put(node(1, {1, 2}), 1)->slot, s);
  }
  // On a loaded machine the readers may not have run at all yet: the slot is walkable now, so
  // waiting for one walkable read ends, and the count below no longer depends on scheduling.
  while (walkable_reads.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(walkable_reads.load(), 0u);
  EXPECT_EQ(walkable_without_record.load(), 0u);
}

// Ids that loaded lists name without a node sit in head-only blocks; such a slot still takes a
// node later (its vector in the record, its lists out of line), and nodes added after the load
// get full blocks again.
TEST(NodeStore, LoadedPhantomsAreLeanAndStillTakeNodes) {
  NodeStore store(4);
  const std::vector<float> v(16, 1.0f);
  const Slot a = *store.load(node(1, v));
  const uint64_t full_block = store.block_bytes();
  std::vector<Slot> phantoms;
  for (u128 id = 1000; id < 1600; ++id) phantoms.push_back(store.phantom_slot_for(id));
  EXPECT_EQ(store.phantom_slot_for(1), a);  // a node keeps its slot
  // The first chunk was made for a node: its 255 phantoms pay full blocks, the 345 after it
  // only a head each.
  EXPECT_EQ(store.block_bytes(), 256 * full_block + 345 * 64);
  const std::vector<Slot> l0(phantoms.begin(), phantoms.begin() + 300);
  const std::vector<Slot> l1 = {phantoms[599]};
  store.load_lists(a, std::vector<std::span<const Slot>>{l0, l1});
  store.end_load();
  store.count_inbound();
  EXPECT_EQ(store.inbound(phantoms[0]), 1u);
  EXPECT_EQ(store.inbound(phantoms[599]), 1u);
  EXPECT_EQ(store.inbound(a), 0u);
  EXPECT_EQ(*store.num_layers(a), 2u);
  EXPECT_EQ(store.slot_end(), 768u);  // the rest of the lean chunk is skipped

  // A lean slot takes a node: the vector goes to the record, a non-empty list out of line.
  const Slot lean = phantoms[500];
  auto put = store.put(node(1500, v), 1);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->slot, lean);
  store.set_list(lean, 0, std::vector<Slot>{a});
  auto g = store.guard();
  std::vector<Slot> out;
  ASSERT_TRUE(store.read_list(lean, 0, out));
  EXPECT_EQ(out, std::vector<Slot>{a});
  EXPECT_FALSE(store.read(lean, [](const SlotView& view) { return view.inline_vector; }));
  EXPECT_EQ(store.node(1500)->vector, VectorRepresentations::full(v));
  // A new node after the load lands in a fresh full chunk.
  const Slot fresh = store.put(node(9, v), 1)->slot;
  EXPECT_EQ(fresh, 768u);
  EXPECT_TRUE(store.read(fresh, [](const SlotView& view) { return view.inline_vector; }));
}

// The reader's bulk load must leave the store as one load() per node would: the same slots,
// chunks of the same kinds (block bytes), floats in the blocks of the nodes that fit them,
// vectors of another length or form in the record, norms from the floats, bitsets and offsets.
TEST(NodeStore, LoadBulkEqualsOneLoadPerNode) {
  constexpr u128 kFitting = 600, kOthers = 300;  // slots 0..599 fit; 768 on is a lean chunk
  auto floats_of = [](u128 id) { return std::vector<float>{float(id), 2.0f, 3.0f}; };
  auto other_of = [](u128 id) {
    return id % 2 ? VectorRepresentations::full({float(id), 1.0f}) : VectorRepresentations::binary({uint64_t(id)});
  };
  std::vector<HnswNode> one_by_one;
  std::vector<NodeStore::BulkNode> bulk;
  std::vector<std::vector<float>> bytes;  // the floats the bulk nodes point into
  std::vector<Bytes> bitsets;             // and their bitsets' byte forms
  bytes.reserve(kFitting + kOthers);
  bitsets.reserve(kFitting + kOthers);
  NodeStore one(4), many(4);
  for (u128 id = 1; id <= kFitting + kOthers; ++id) {
    const bool fits = id <= kFitting;
    HnswNode n = fits ? node(id, floats_of(id)) : node(id, {});
    if (!fits) n.vector = other_of(id);
    const CachedNorms norms = cached_norms_for_metric(n.vector, DistanceMetric::Euclidean);
    n.inv_norm = norms.inv_norm;
    n.norm_sq = norms.norm_sq;
    n.bitset = FilterBitset{{uint64_t(id), 1}};
    n.storage_offset = uint64_t(id) * 10;
    NodeStore::BulkNode b;
    b.id = id;
    bitsets.push_back(n.bitset.to_bytes());
    b.bitset = bitsets.back();
    b.storage_offset = n.storage_offset;
    const auto* full = n.vector.get_if<vec::Full>();
    if (full) {
      bytes.push_back(full->values);
      b.floats = reinterpret_cast<const uint8_t*>(bytes.back().data());
      b.float_count = full->values.size();
      b.norms = true;
    } else {
      b.vector = n.vector;
    }
    EXPECT_EQ(many.fits_floats(full ? full->values.size() : 0), fits);
    one_by_one.push_back(std::move(n));
    bulk.push_back(std::move(b));
  }
  for (HnswNode& n : one_by_one) ASSERT_TRUE(one.load(std::move(n)));
  many.load_bulk(bulk);

  EXPECT_EQ(many.slot_end(), one.slot_end());
  EXPECT_EQ(many.live_count(), one.live_count());
  EXPECT_EQ(many.block_bytes(), one.block_bytes());
  auto g = many.guard();
  for (u128 id : {u128{1}, u128{256}, u128{257}, u128{600}, u128{601}, u128{602}, u128{768}, u128{769}, u128{900}}) {
    SCOPED_TRACE(static_cast<uint64_t>(id));
    ASSERT_EQ(many.slot_of(id), one.slot_of(id));
    EXPECT_EQ(many.slot_of(id), std::optional<Slot>(static_cast<Slot>(id - 1)));
    auto a = one.node(id), b = many.node(id);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->vector, a->vector);
    EXPECT_EQ(b->bitset, a->bitset);
    EXPECT_EQ(b->storage_offset, a->storage_offset);
    EXPECT_EQ(b->inv_norm, a->inv_norm);
    EXPECT_EQ(b->norm_sq, a->norm_sq);
    EXPECT_EQ(b->flags, 0u);
    const Slot s = *many.slot_of(id);
    EXPECT_EQ(many.read(s, [](const SlotView& v) { return v.inline_vector; }), id <= kFitting);
  }
}

// The grace period that reuse rests on: synchronize() returns only once every guard entered
// before it has been left, and a guard entered after it began does not hold it up.
TEST(Reclaimer, SynchronizeWaitsForEveryEarlierGuard) {
  Reclaimer r;
  EXPECT_FALSE(Reclaimer::in_guard());
  std::optional<Reclaimer::Guard> early(r.enter());
  EXPECT_TRUE(Reclaimer::in_guard());
  std::atomic<bool> returned{false};
  std::thread t([&] {
    r.synchronize();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  Reclaimer::Guard late = r.enter();
  early.reset();
  t.join();
  EXPECT_TRUE(returned.load());
}

// A record keeps one bitset word in itself and longer bitsets and vectors of other forms behind
// pointers: every shape comes back as it went in, also through a storage-offset change (which
// copies the record) and in the byte form the index file writes.
TEST(NodeStore, RecordsKeepEveryBitsetAndVectorShape) {
  NodeStore store(4);
  ASSERT_TRUE(store.put(node(99, {1, 2}), 1));  // fixes the blocks' dimension at 2
  const std::vector<FilterBitset> bitsets = {FilterBitset{}, FilterBitset{{0x8000000000000001ULL}},
                                             FilterBitset{{1, 0, ~uint64_t{0}}}};
  const std::vector<VectorRepresentations> vectors = {VectorRepresentations::full({3, 4}),
                                                      VectorRepresentations::sq8({1, 2, 3}, 0.5f),
                                                      VectorRepresentations::none()};
  u128 id = 1;
  for (const FilterBitset& bits : bitsets)
    for (const VectorRepresentations& v : vectors) {
      HnswNode n;
      n.id = id;
      n.vector = v;
      n.bitset = bits;
      n.storage_offset = 1000 + uint64_t(id);
      n.norm_sq = float(id) / 4;
      ASSERT_TRUE(store.put(n, 1));
      ASSERT_TRUE(store.set_storage_offset(id, 7 * uint64_t(id)));
      auto g = store.guard();
      const auto back = store.node(id);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->vector, v) << u128_to_string(id);
      EXPECT_EQ(back->bitset, bits) << u128_to_string(id);
      EXPECT_EQ(back->storage_offset, 7 * uint64_t(id));
      EXPECT_EQ(back->norm_sq, float(id) / 4);
      store.read(*store.live_slot(id), [&](const SlotView& view) {
        Bytes written;
        view.record->append_bitset_bytes(written);
        EXPECT_EQ(written, bits.to_bytes()) << u128_to_string(id);
        return 0;
      });
      ++id;
    }
}

// The id map against a reference map through growth, tombstones and reinsertion: ids that share
// their low or high halves, and slots handed out again after an erase.
TEST(SlotIdMap, AgreesWithAReferenceMapThroughGrowthAndErasure) {
  SlotIdMap map(KeyedU128Hash{});
  std::vector<u128> id_of_slot;  // what the slot heads would hold
  auto id_at = [&](uint32_t s) { return id_of_slot.at(s); };
  std::unordered_map<uint64_t, uint32_t> want;  // key: the id's index below
  auto id_for = [](uint64_t k) { return k % 2 ? u128{k} : u128{k} << 64; };
  std::mt19937_64 gen(7);
  std::vector<uint32_t> free_slots;
  for (int step = 0; step < 60000; ++step) {
    const uint64_t k = gen() % 5000;
    const u128 id = id_for(k);
    if (auto it = want.find(k); it != want.end() && gen() % 3 == 0) {
      ASSERT_TRUE(map.erase(id, id_at));
      free_slots.push_back(it->second);
      want.erase(it);
    } else if (it == want.end()) {
      uint32_t s;
      if (!free_slots.empty() && gen() % 2) {
        s = free_slots.back();
        free_slots.pop_back();
        id_of_slot[s] = id;
      } else {
        s = uint32_t(id_of_slot.size());
        id_of_slot.push_back(id);
      }
      ASSERT_TRUE(map.insert_or_assign(id, s, id_at));
      want[k] = s;
    }
  }
  for (uint64_t k = 0; k < 5000; ++k) {
    auto it = want.find(k);
    EXPECT_EQ(map.find(id_for(k), id_at), it == want.end() ? std::nullopt : std::optional<uint32_t>(it->second));
  }
  EXPECT_FALSE(map.erase(id_for(5001), id_at));
  // The tables stay within a small multiple of the live entries despite the churn.
  EXPECT_LT(map.table_bytes(), 8 * 4 * want.size() + 8 * 16 * SlotIdMap::kShards);
}

// Readers look ids up while the one writer grows every table and erases and inserts others:
// an id that stays mapped is always found, at its slot.
TEST(SlotIdMap, ReadersFindStableIdsWhileTheWriterGrowsTheTables) {
  SlotIdMap map(KeyedU128Hash::random());
  constexpr uint32_t kStable = 512, kChurn = 40000;
  std::vector<u128> id_of_slot(kStable + kChurn);
  for (uint32_t s = 0; s < id_of_slot.size(); ++s) id_of_slot[s] = (u128{s} << 64) | (s * 2654435761u);
  auto id_at = [&](uint32_t s) { return id_of_slot[s]; };
  for (uint32_t s = 0; s < kStable; ++s) map.insert_or_assign(id_of_slot[s], s, id_at);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed))
        for (uint32_t s = 0; s < kStable; ++s)
          if (map.find(id_of_slot[s], id_at) != s) misses.fetch_add(1);
    });
  for (uint32_t s = kStable; s < kStable + kChurn; ++s) {
    map.insert_or_assign(id_of_slot[s], s, id_at);
    if (s % 3 == 0 && s - 7 >= kStable) map.erase(id_of_slot[s - 7], id_at);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0u);
}

// Insertions of distinct ids may run at once (the bulk load fills the map from the pool):
// four writers, each growing the tables it lands in (and once with the tables sized first by
// reserve), lose no id and map each to its slot.
TEST(SlotIdMap, WritersOfDistinctIdsRunAtOnce) {
  constexpr uint32_t kIds = 60000, kWriters = 4;
  std::vector<u128> id_of_slot(kIds);
  for (uint32_t s = 0; s < kIds; ++s) id_of_slot[s] = (u128{s % 7} << 64) | (s * 2654435761u + 1);
  auto id_at = [&](uint32_t s) { return id_of_slot[s]; };
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved);
    SlotIdMap map(KeyedU128Hash::random());
    if (reserved) map.reserve(kIds, id_at);
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (uint32_t s = w; s < kIds; s += kWriters) EXPECT_TRUE(map.insert_or_assign(id_of_slot[s], s, id_at));
      });
    for (auto& t : writers) t.join();
    uint32_t wrong = 0;
    for (uint32_t s = 0; s < kIds; ++s) wrong += map.find(id_of_slot[s], id_at) != s;
    EXPECT_EQ(wrong, 0u);
    EXPECT_LT(map.table_bytes(), 8 * 4 * uint64_t{kIds} + 8 * 64 * SlotIdMap::kShards);
  }
}

// How nodes are kept in memory must not change what the index answers or the bytes it saves:
// a fixed graph (fixed levels, one thread) with bitsets of several lengths and stored offsets,
// whose answers and saved file are pinned by their hashes. The answers' scores are those of the
// kernels' lane family, which round differently; the graph, and so the file, is the same here.
TEST(NodeStore, LayoutLeavesAnswersAndSavedBytesAsTheyWere) {
  auto ix = index_testing::small_graph_index();
  std::mt19937 gen(11);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  for (uint64_t i = 0; i < 400; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = unit(gen);
    FilterBitset bits = i % 3 == 0 ? FilterBitset{} : i % 3 == 1 ? FilterBitset{{i}} : FilterBitset{{i, ~i}};
    ASSERT_TRUE(ix->add_with_level((u128{i} << 64) | (i * 31 + 1), bits, VectorRepresentations::full(v), 10 * i,
                                   i % 16 == 0 ? 1 + i % 3 : 0));
  }
  Hasher128 answers;
  for (int q = 0; q < 50; ++q) {
    std::vector<float> v(8);
    for (float& x : v) x = unit(gen);
    for (const Scored& s : ix->search_nearest(v, ALL_BITSET, 10, nullptr)) {
      Bytes b;
      put_fixed64(b, uint64_t(s.id));
      put_fixed64(b, uint64_t(s.id >> 64));
      put_fixed32(b, std::bit_cast<uint32_t>(s.score));
      answers.update(b);
    }
  }
  auto file = serialize_to_bytes(*ix, 0x0102030405060708ULL);
  ASSERT_TRUE(file);
  const u128 a = answers.digest(), f = hash128(*file);
  EXPECT_EQ(fmt::format("{:016x}{:016x}", u128_hi(a), u128_lo(a)),
            kernels().lanes == 16 ? "a9d47803ac9b33a7299370f778bd3ee0" : "fc74fa434ed72dbdfd19336842503c83");
  EXPECT_EQ(fmt::format("{:016x}{:016x}", u128_hi(f), u128_lo(f)), "502a7ff50f42779161e2ab2369ec5b64");
}

// ---- renumbering ----

// A graph with every kind of slot a renumbering moves: live nodes on several layers, bitsets of
// several lengths, a flagged node, tombstones, slots freed by repair (on the free list), a
// phantom id and a layer-0 list longer than the block's room.
std::unique_ptr<CPIndex> awkward_graph(uint32_t seed) {
  auto ix = index_testing::small_graph_index();
  std::mt19937 gen(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  for (uint64_t i = 0; i < 600; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = unit(gen);
    FilterBitset bits = i % 3 == 0 ? FilterBitset{} : i % 3 == 1 ? FilterBitset{{i}} : FilterBitset{{i, ~i}};
    EXPECT_TRUE(ix->add(i * 7 + 3, bits, VectorRepresentations::full(v), 10 * i));
  }
  for (uint64_t i = 0; i < 600; i += 13) ix->remove_node(i * 7 + 3);
  ix->repair_orphan_links();  // frees the tombstones' slots
  for (uint64_t i = 5; i < 600; i += 17) ix->remove_node(i * 7 + 3);  // tombstones that stay
  ix->set_node_flags(4 * 7 + 3, HnswNode::kDeletedFlag);
  std::vector<u128> long_list{999999};  // an id without a node
  for (uint64_t i = 1; i <= 12; ++i) long_list.push_back(i * 7 + 3);
  ix->set_layer_neighbors(2 * 7 + 3, 0, NeighborList(std::span<const u128>(long_list)));
  return ix;
}

// Everything an index answers: search results (ids, order, score bits) at two breadths with
// and without a filter, the saved bytes, and per id its node, lists and inbound count.
std::vector<std::string> observe(CPIndex& ix, uint32_t seed) {
  std::vector<std::string> out;
  std::mt19937 gen(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  for (uint64_t ef : {10, 60}) {
    ix.set_ef_search(ef);
    for (int q = 0; q < 40; ++q) {
      std::vector<float> v(8);
      for (float& x : v) x = unit(gen);
      std::string line;
      for (const FilterBitset& f : {ALL_BITSET, FilterBitset{{0x5555}}})
        for (const Scored& s : ix.search_nearest(v, f, 10, nullptr))
          line += fmt::format("{:x}:{:08x} ", uint64_t(s.id), std::bit_cast<uint32_t>(s.score));
      out.push_back(std::move(line));
    }
  }
  auto file = serialize_to_bytes(ix, 42);
  EXPECT_TRUE(file);
  const u128 h = hash128(*file);
  out.push_back(fmt::format("file {:016x}{:016x} entry {:x}", u128_hi(h), u128_lo(h),
                            uint64_t(ix.entry_point().value_or(0))));
  for (uint64_t id = 3; id < 700 * 7; id += 7) {
    std::string line = fmt::format("{:x}: in {} layers {}", id, ix.inbound_count(id), ix.node_layers(id));
    for (uint64_t l = 0; l < ix.node_layers(id); ++l) {
      line += " |";
      for (u128 x : ix.layer_neighbors(id, l)) line += fmt::format(" {:x}", uint64_t(x));
    }
    if (auto n = ix.node(id))
      line += fmt::format(" off {} flags {} bits {} norm {}", n->storage_offset, n->flags, n->bitset.words.size(),
                          n->norm_sq);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> violations(const CPIndex& ix) {
  std::vector<std::string> v = validate_index(ix);
  std::sort(v.begin(), v.end());
  return v;
}

// A renumbering moves every slot and changes nothing an index answers or saves, then and after
// further insertions (which reuse the freed slots): an index renumbered and its twin left as
// built stay equal through the same operations.
TEST(NodeStore, RenumberingChangesNoAnswerNorSavedByte) {
  auto ix = awkward_graph(5), twin = awkward_graph(5);
  const std::vector<std::string> before = observe(*ix, 9);
  ASSERT_EQ(before, observe(*twin, 9));  // a one-thread build is deterministic

  ASSERT_TRUE(ix->renumber_breadth_first());
  EXPECT_EQ(observe(*ix, 9), before);
  // The slots are in the file's order now: breadth first from the entry node.
  const std::vector<Slot> order = ix->serialization_slots();
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], Slot(i)) << i;
  EXPECT_EQ(violations(*ix), violations(*twin));  // the tombstones that lists still name

  std::mt19937 gen(77);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  for (uint64_t i = 600; i < 700; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = unit(gen);
    for (CPIndex* x : {ix.get(), twin.get()})
      ASSERT_TRUE(x->add(i * 7 + 3, FilterBitset{{i}}, VectorRepresentations::full(v), i));
  }
  EXPECT_EQ(ix->node_store().slot_end(), twin->node_store().slot_end());  // freed slots were reused alike
  EXPECT_EQ(observe(*ix, 10), observe(*twin, 10));
  for (CPIndex* x : {ix.get(), twin.get()}) {
    for (uint64_t i = 1; i < 700; i += 11) x->remove_node(i * 7 + 3);
    x->repair_orphan_links();
  }
  EXPECT_EQ(violations(*ix), violations(*twin));
}

// A wide level's lists are read on the pool: the renumbering must still follow the order of a
// walk that reads one list after the other (the saved file's). Tombstones are in the order but
// not expanded.
TEST(NodeStore, RenumberingAWideGraphFollowsTheFilesOrder) {
  auto ix = index_testing::small_graph_index();
  std::mt19937 gen(21);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  constexpr uint64_t kNodes = 6000;
  for (uint64_t i = 1; i <= kNodes; ++i) {
    std::vector<float> v(4);
    for (float& x : v) x = unit(gen);
    ASSERT_TRUE(ix->add(i, ALL_BITSET, VectorRepresentations::full(v), i));
  }
  for (uint64_t i = 1; i <= kNodes; i += 29) ix->remove_node(i);
  const std::vector<u128> ids = ix->serialization_order();

  // The walk, level by level over ids, for the width of its widest level.
  size_t widest = 0;
  std::unordered_map<u128, bool> seen{{*ix->entry_point(), true}};
  for (std::vector<u128> level{*ix->entry_point()}, next; !level.empty(); level.swap(next), next.clear()) {
    widest = std::max(widest, level.size());
    for (u128 id : level) {
      if (!ix->contains_node(id)) continue;
      for (uint64_t l = ix->node_layers(id); l-- > 0;)
        for (u128 x : ix->layer_neighbors(id, l))
          if (seen.emplace(x, true).second) next.push_back(x);
    }
  }
  ASSERT_GT(widest, 1024u);  // a level read on the pool, in several pieces

  ASSERT_TRUE(ix->renumber_breadth_first());
  EXPECT_EQ(ix->serialization_order(), ids);
  const std::vector<Slot> order = ix->serialization_slots();
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], Slot(i)) << i;
}

// An index file's lean chunks (here the head-only one that the loader makes for an id lists
// name without a node, past a first chunk full of nodes) keep their layout: the renumbering
// declines and changes nothing.
TEST(NodeStore, RenumberingLeavesLeanChunksAsTheyAre) {
  HnswConfig c;
  c.flat_threshold = std::nullopt;
  c.metric = DistanceMetric::Euclidean;
  auto built = CPIndex::init(c, IndexBackend::in_memory()).value();
  const uint64_t first_chunk = uint64_t{1} << NodeStore::kFirstChunkShift;
  for (uint64_t i = 0; i < first_chunk; ++i)
    ASSERT_TRUE(built->add(i + 1, ALL_BITSET,
                           VectorRepresentations::full({float(i % 17), float(i / 17), 0, 0, 0, 0, 0, 1}), i));
  built->set_layer_neighbors(1, 0, NeighborList({2, 3, 999999}));
  auto file = serialize_to_bytes(*built, 42);
  ASSERT_TRUE(file);
  auto loaded = deserialize_from_bytes(*file);
  ASSERT_TRUE(loaded);
  const std::vector<std::string> before = observe(**loaded, 3);
  EXPECT_FALSE((*loaded)->renumber_breadth_first());
  EXPECT_EQ(observe(**loaded, 3), before);
  // The index built in memory has full blocks only, its phantom's too.
  EXPECT_TRUE(built->renumber_breadth_first());
  EXPECT_EQ(observe(*built, 3), before);
}

}  // namespace
}  // namespace quelm::node_store_test
