// The engine's point reads: what get and get_many return for each kind of stored record, the
// node cache in front of them, the segment an index offset names, the co-access statistics and
// prefetch they feed, and the warm-up reads of the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "engine_test_util.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "testing/engine_internals.h"
#include "testing/failing_backend.h"

namespace quelm::engine_read_test {
namespace {

using testing::ReadFixture;
using testing::vector_node;

std::vector<u128> ids_of(const std::vector<UnifiedNode>& nodes) {
  std::vector<u128> out;
  for (const UnifiedNode& n : nodes) out.push_back(n.id);
  return out;
}

class EngineRead : public ReadFixture {};

// How each kind of record reads back through get and get_many.
TEST_F(EngineRead, RecordsReadBackByKind) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const VectorRepresentations floats = vector_node(100).vector;
  const VectorRepresentations codes = VectorRepresentations::sq8({1, -2, 3, -4, 5, -6, 7, -8}, 0.5f);
  auto with = [](u128 id, VectorRepresentations v, std::vector<uint64_t> bits = {1}) {
    UnifiedNode n = vector_node(id);
    n.vector = std::move(v);
    n.bitset.words = std::move(bits);
    return n;
  };
  struct Case {
    const char* name;
    UnifiedNode node;
    std::optional<VectorRepresentations> indexed;  // the index's copy, when not the node's own
    uint32_t segment;
    std::optional<VectorRepresentations> read;  // none: absent
    std::vector<uint64_t> bitset;
  };
  const Case cases[] = {
      {"floats", with(1, floats), {}, 0, floats, {1}},
      {"in segment 1", with(2, floats), {}, 1, floats, {1}},
      {"in segment 3", with(3, floats), {}, 3, floats, {1}},
      {"Sq8 codes", with(4, codes), floats, 0, codes, {1}},
      {"no vector, the index holds codes: rescued", with(5, VectorRepresentations::none()), codes, 0, codes, {1}},
      {"no vector, the index holds floats: None", with(6, VectorRepresentations::none()), floats, 0,
       VectorRepresentations::none(), {1}},
      {"an Sq8 scale of NaN: absent", with(7, VectorRepresentations::sq8({1, 2}, nan)), floats, 0, std::nullopt, {}},
      {"an infinite Sq8 scale: absent", with(8, VectorRepresentations::sq8({1, 2}, INFINITY)), floats, 0, std::nullopt,
       {}},
      {"kind 1 of length 0: an empty Full", with(9, VectorRepresentations::full({})), floats, 0,
       VectorRepresentations::full({}), {1}},
      {"three bitset words: two", with(10, floats, {5, 6, 7}), {}, 0, floats, {5, 6}},
      {"an empty bitset: the word 0", with(11, floats, {}), {}, 0, floats, {0}},
      {"a second word of 0: one word", with(12, floats, {9, 0}), {}, 0, floats, {9}},
      {"Binary words", with(13, VectorRepresentations::binary({0xF0F0, 3})), floats, 2,
       VectorRepresentations::binary({0xF0F0, 3}), {1}},
      {"Turbo codes", with(14, VectorRepresentations::turbo({0x12, 0x34})), floats, 0,
       VectorRepresentations::turbo({0x12, 0x34}), {1}},
  };
  for (const Case& c : cases) store(c.node, c.segment, c.indexed);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = engine->get(c.node.id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto many = engine->get_many(std::vector<u128>{c.node.id});
    ASSERT_TRUE(many.has_value()) << many.error().message();
    ASSERT_EQ(got->has_value(), c.read.has_value());
    ASSERT_EQ(many->size(), c.read ? 1u : 0u);
    if (!c.read) continue;
    for (const UnifiedNode* n : {&**got, &many->front()}) {
      EXPECT_EQ(n->id, c.node.id);
      EXPECT_EQ(n->vector, *c.read);
      EXPECT_EQ(n->bitset.words, c.bitset);
      EXPECT_EQ(n->fields, c.node.fields);
      EXPECT_EQ(n->confidence_score, c.node.confidence_score);
      EXPECT_EQ(n->hits, 0u);
      EXPECT_EQ(n->last_accessed, clock.load());
    }
    // get keeps the record's kind code in the flags; get_many clears it and the deleted bit.
    EXPECT_EQ((*got)->flags & ~kVectorKindMask, many->front().flags);
  }
}

TEST_F(EngineRead, WhatMakesNoNode) {
  // Metadata alone, without an index entry.
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(BackendPartition::Default, node_key(1),
                                                             testing::metadata_value(vector_node(1))));
  // A record marked deleted.
  UnifiedNode dead = vector_node(2);
  dead.flags |= UnifiedNode::kFlagDeleted;
  store(dead);
  // Indexed and recorded, without metadata.
  store(vector_node(3));
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).del(BackendPartition::Default, node_key(3)));
  // Metadata that does not decode: get fails, get_many skips it.
  store(vector_node(4));
  ASSERT_TRUE(
      testing::EngineInternals::backend(*engine).put(BackendPartition::Default, node_key(4), "\xff\xff"));
  store(vector_node(5));

  for (u128 id : {1, 2, 3}) {
    auto got = engine->get(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value()) << u128_to_string(id);
  }
  auto corrupt = engine->get(4);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().is<err::Serialization>());
  auto many = engine->get_many(std::vector<u128>{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(ids_of(*many), (std::vector<u128>{5}));
  auto none = engine->get_many(std::vector<u128>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(EngineRead, TheNodeCacheAnswersFirst) {
  store(vector_node(1));
  store(vector_node(2));
  UnifiedNode a = vector_node(1);
  a.hits = 10;
  cache(a);
  // A deleted node in the cache reads as absent although its record and metadata are there.
  UnifiedNode gone = vector_node(2);
  gone.flags |= UnifiedNode::kFlagDeleted;
  cache(gone);

  clock = 5000;
  ASSERT_TRUE(engine->get(1).has_value());
  clock = 6000;
  auto second = engine->get(1);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->hits, 12u);
  EXPECT_EQ(cached(1)->hits, 12u);
  EXPECT_EQ(cached(1)->last_accessed, 6000u);
  EXPECT_EQ(engine->last_access_ms(), 6000u);

  auto deleted = engine->get(2);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->has_value());

  store(vector_node(3));
  auto many = engine->get_many(std::vector<u128>{1, 3, 2, 1});
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(ids_of(*many), (std::vector<u128>{1, 1, 3}));  // cached first, in argument order
  EXPECT_EQ(cached(1)->hits, 14u);
  EXPECT_FALSE(cached(3).has_value());  // a store read does not cache the node

  // Every requested id counts as an access, cached or not.
  EXPECT_EQ(testing::EngineInternals::quantization_governor(*engine).entry(1)->access_count, 4u);
  EXPECT_EQ(testing::EngineInternals::quantization_governor(*engine).entry(3)->access_count, 1u);
}

TEST_F(EngineRead, GetManyGivesARepeatedIdTwiceCachedFirst) {
  store(vector_node(1));
  store(vector_node(2));
  cache(vector_node(1));
  auto many = engine->get_many(std::vector<u128>{1, 2, 1});
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(ids_of(*many), (std::vector<u128>{1, 1, 2}));
  // An uncached id asked twice is read twice.
  auto twice = engine->get_many(std::vector<u128>{2, 2});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(ids_of(*twice), (std::vector<u128>{2, 2}));
}

// A node written to the store, the index and the backend (as an insert does before its queue
// is drained) is read back at once.
TEST_F(EngineRead, ANodeIsReadBackBeforeAnyQueueDrain) {
  const UnifiedNode n = vector_node(77);
  store(n);
  ASSERT_EQ(testing::EngineInternals::pending_index_ops(*engine).size(), 0u);
  auto got = engine->get(77);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->vector, n.vector);
}

TEST_F(EngineRead, AnOffsetBeyondTheSegmentsIsCorruptStorage) {
  store(vector_node(1));
  store(vector_node(2));
  // Segment 9 of the four.
  ASSERT_TRUE(engine->index()->set_storage_offset(2, make_index_offset(64, 9)));
  const std::string text = Error::generic("corrupt storage: segment 9 out of range for node 2").message();

  auto got = engine->get(2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), text);
  auto many = engine->get_many(std::vector<u128>{1, 2});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), text);
  auto scan = engine->scan_nodes();
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message(), text);
  auto reader = engine->vstore_segment_reader(4, 2);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(),
            Error::generic("corrupt storage: segment 4 out of range for node 2").message());
}

// A record damaged in place (here one byte of its vector) fails its checksum on every read
// that hands it out, instead of coming back with the damage; the other records still read.
TEST_F(EngineRead, ARecordThatFailsItsChecksumIsCorruptStorage) {
  store(vector_node(1));
  const uint64_t offset = store(vector_node(2));
  {
    SegmentWriteGuard seg = testing::EngineInternals::segments(*engine).write(0);
    std::span<uint8_t> bytes = *seg->as_mut_slice();
    bytes[record_offset_of(offset) + DiskNodeHeader::kSize + 1] ^= 0xFF;
  }
  const std::string path = testing::EngineInternals::segments(*engine).read(0)->path().string();
  const std::string prefix = "WAL error: vector-store segment " + path + " is damaged: the record of node 2 at offset " +
                             std::to_string(record_offset_of(offset)) + " of segment 0 fails its checksum";

  ASSERT_TRUE(engine->get(1).has_value() && engine->get(1)->has_value());
  auto got = engine->get(2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix);
  auto many = engine->get_many(std::vector<u128>{1, 2});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message().substr(0, prefix.size()), prefix);
  auto scan = engine->scan_nodes();
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message().substr(0, prefix.size()), prefix);
}

TEST_F(EngineRead, NodesReadTogetherArePrefetched) {
  for (u128 id : {1, 2, 3, 4, 5}) store(vector_node(id));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine->get_many(std::vector<u128>{1, 2, 3}).has_value());
    ASSERT_TRUE(engine->get_many(std::vector<u128>{2, 5}).has_value());  // 2's companion, not 1's
  }
  ASSERT_TRUE(engine->get_many(std::vector<u128>{1, 4}).has_value());  // once: below the threshold
  CacheWarmer& warmer = testing::EngineInternals::cache(*engine).warmer;
  EXPECT_EQ(warmer.pair_count(1, 2), 3u);
  EXPECT_EQ(warmer.pair_count(2, 1), std::nullopt);

  auto got = engine->get(1);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(cached(2).has_value());
  EXPECT_TRUE(cached(3).has_value());
  EXPECT_FALSE(cached(4).has_value());
  EXPECT_FALSE(cached(1).has_value());
  // The nested read of 2 did not prefetch 2's own companion.
  EXPECT_FALSE(cached(5).has_value());
  EXPECT_EQ(warmer.prefetched(), 2u);
  // Companions already cached are not read again, and a cache hit prefetches nothing.
  ASSERT_TRUE(engine->get(1).has_value());
  ASSERT_TRUE(engine->get(2).has_value());
  EXPECT_EQ(warmer.prefetched(), 2u);
  EXPECT_FALSE(cached(5).has_value());
}

// A stand-in for a layout compaction: under segment 0's exclusive lock it rewrites the records
// of `ids` from the segment's start in a rotated order, so every record lands where another
// node's record was, and points the index at the new offsets before it lets readers in.
void move_records(StorageEngine& e, std::vector<u128>& ids, const std::vector<UnifiedNode>& nodes) {
  std::rotate(ids.begin(), ids.begin() + 1, ids.end());
  SegmentWriteGuard seg = testing::EngineInternals::segments(e).write(0);
  seg->set_cursor(kFirstRecordOffset);
  for (u128 id : ids) {
    auto r = write_node_to_vstore(*seg, nodes[size_t(id)]);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(e.index()->set_storage_offset(id, make_index_offset(*r, 0)));
  }
}

// Readers racing records that move never see another node's data, and always find the node.
TEST_F(EngineRead, ReadersRacingMovedRecordsGetOnlyTheirOwnNode) {
  constexpr size_t kNodes = 64;
  std::vector<UnifiedNode> nodes;
  std::vector<u128> order;
  for (u128 id = 0; id < kNodes; ++id) {
    UnifiedNode n = vector_node(id);
    std::vector<float> v = *n.vector.to_f32();
    v[0] = 1.0f + float(id);  // each node's vector names its id
    n.vector = VectorRepresentations::full(std::move(v));
    store(n);
    nodes.push_back(std::move(n));
    order.push_back(id);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0}, missing{0}, reads{0};
  auto check = [&](const UnifiedNode& n) {
    if (n.id >= kNodes || n.vector != nodes[size_t(n.id)].vector) wrong.fetch_add(1);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      uint64_t i = uint64_t(t) * 7;
      while (!stop.load()) {
        const u128 id = u128(i++ % kNodes);
        if (t == 0) {
          auto got = engine->get(id);
          if (!got || !*got) missing.fetch_add(1); else check(**got);
        } else if (t == 1) {
          auto many = engine->get_many(std::vector<u128>{id, u128((i * 5) % kNodes)});
          if (!many || many->size() != 2) missing.fetch_add(1); else for (const auto& n : *many) check(n);
        } else {
          auto all = engine->scan_nodes();
          if (!all || all->size() != kNodes) missing.fetch_add(1); else for (const auto& n : *all) check(n);
        }
        reads.fetch_add(1);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  uint64_t moves = 0;
  while (std::chrono::steady_clock::now() < until) {
    move_records(*engine, order, nodes);
    ++moves;
    std::this_thread::yield();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(missing.load(), 0u);
  EXPECT_GT(moves, 10u);
  EXPECT_GT(reads.load(), 10u);
}

// Backend failures reach the caller whole; nothing is cached by a failed read.
TEST(EngineReadFailures, BackendFailuresAndAShortKeyFailTheRead) {
  using Call = testing::FailingBackend::Call;
  static std::shared_ptr<testing::FailingBackend> backend;
  backend = std::make_shared<testing::FailingBackend>();
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, [](const std::filesystem::path&, const Config&, const std::shared_ptr<FileOps>&) {
    return Result<std::shared_ptr<StorageBackend>>(backend);
  });
  testing::TempDir dir;
  auto engine = testing::open_engine(dir / "db", testing::test_config(), std::move(o));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  testing::store_node(**engine, vector_node(1));
  testing::store_node(**engine, vector_node(2));

  backend->extra_get_many_pair = KeyValue{"abc", ""};
  auto many = (*engine)->get_many(std::vector<u128>{1, 2});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), Error::backend("corrupt backend: key length 3 != 16").message());
  backend->extra_get_many_pair.reset();

  backend->fail(Call::Get, Error::backend("get refused"));
  backend->fail(Call::GetMany, Error::backend("get_many refused"));
  backend->fail(Call::Scan, Error::backend("scan refused"));
  backend->fail(Call::ScanPrefix, Error::backend("scan refused"));  // the node scan streams
  ScopedLogCapture capture;
  auto one = (*engine)->get(1);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), Error::backend("get refused").message());
  ASSERT_FALSE((*engine)->get_many(std::vector<u128>{1, 2}).has_value());
  // Each failed read is also an error event carrying the error's text.
  const auto got_events = capture.find("get");
  ASSERT_EQ(got_events.size(), 1u);
  EXPECT_EQ(got_events[0].level, LogLevel::Error);
  EXPECT_EQ(*got_events[0].field("error"), one.error().message());
  EXPECT_EQ(*got_events[0].field("id"), "1");
  const auto many_events = capture.find("get_many");
  ASSERT_EQ(many_events.size(), 1u);
  EXPECT_EQ(*many_events[0].field("ids"), "1,2");
  EXPECT_EQ(*many_events[0].field("error"), Error::backend("get_many refused").message());
  auto scan = (*engine)->scan_nodes();
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message(), Error::backend("scan refused").message());
  backend->clear_failures();

  EXPECT_EQ(testing::EngineInternals::cache(**engine).nodes.value.size(), 0u);
  auto again = (*engine)->get_many(std::vector<u128>{1, 2});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 2u);
  engine->reset();
  backend.reset();
}

// The open reads the index's entry point and its top-layer neighbours once each; a read that
// fails leaves the open successful.
TEST(EngineWarmUp, TheOpenReadsTheEntryPointAndItsTopLayerNeighboursOnce) {
  testing::TempDir dir;
  const std::filesystem::path db = dir / "db";
  EngineOpenOptions o = testing::persistent_options();
  ASSERT_TRUE(testing::open_engine(db, testing::test_config(), o).has_value());
  {
    auto seg0 = File::open_with_mode(db / "data" / "vstore_L0.quelm", 0, false, *FileOps::system());
    ASSERT_TRUE(seg0.has_value());
    for (u128 id = 1; id <= 300; ++id) {
      ASSERT_TRUE(write_node_to_vstore(**seg0, vector_node(id, 16)).has_value());
      ASSERT_TRUE(testing::persistent_backend()->put(BackendPartition::Default, testing::id_key(id),
                                                      testing::metadata_value(vector_node(id, 16))));
    }
    ASSERT_TRUE((*seg0)->flush());  // synced, as the store's writes were made durable
  }
  {
    // The first open rebuilds the index with its nodes waiting for their links (no entry point
    // yet to warm); linked and flushed, the opens below load it whole.
    auto engine = testing::open_engine(db, testing::test_config(), o);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    (*engine)->wait_for_deferred_links();
    ASSERT_TRUE((*engine)->flush().has_value());
  }
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "metadata that does not decode" : "readable");
    if (corrupt) {
      for (u128 id = 1; id <= 300; ++id) {
        ASSERT_TRUE(testing::persistent_backend()->put(BackendPartition::Default, testing::id_key(id), "\xff"));
      }
    }
    auto engine = testing::open_engine(db, testing::test_config(), o);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    const std::vector<u128> warmed = StorageEngine::warm_up_ids(*(*engine)->index());
    ASSERT_FALSE(warmed.empty());
    const QuantizationGovernor& governor = testing::EngineInternals::quantization_governor(*(*engine));
    EXPECT_EQ(governor.size(), warmed.size());
    for (u128 id : warmed) {
      ASSERT_TRUE(governor.entry(id).has_value()) << u128_to_string(id);
      EXPECT_EQ(governor.entry(id)->access_count, 1u) << u128_to_string(id);
    }
    EXPECT_GT((*engine)->last_access_ms(), 0u);
  }
}

}  // namespace
}  // namespace quelm::engine_read_test
