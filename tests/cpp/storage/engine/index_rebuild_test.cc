// The vector-index rebuild from segment 0, over segment files written by the store's own append,
// and the segment set's vstore0.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "index/index_port.h"
#include "model/vector_store_format.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/index_rebuild.h"
#include "storage/engine/partition_reads.h"
#include "storage/engine/vstore_segments.h"
#include "storage/vstore/node_record.h"
#include "testing/failing_backend.h"
#include "testing/temp_dir.h"

namespace quelm::index_rebuild_test {
namespace {

using VR = VectorRepresentations;
using storage::IndexRebuildReport;

std::string id_key(u128 id) {
  const auto b = u128_to_le_bytes(id);
  return std::string(b.begin(), b.end());
}

// Segment 0 of a database on disk, opened small so that appends grow it, and the default
// partition the nodes' metadata goes to.
class Store {
 public:
  Store() {
    auto f = File::open_with_mode(dir_ / "vstore_L0.quelm", 4096, false, *FileOps::system());
    if (!f) std::abort();
    std::vector<std::unique_ptr<File>> files;
    files.push_back(std::move(*f));
    segments_ = std::make_unique<VstoreSegments>(std::move(files));
  }

  // Appends the node's record as an insert does and stores its metadata; the record offset.
  uint64_t put(u128 id, VR vector, std::vector<uint64_t> bitset = {1}) {
    UnifiedNode n(id);
    n.vector = std::move(vector);
    n.bitset.words = std::move(bitset);
    auto seg = segments_->vstore0();
    const uint64_t offset = *write_node_to_vstore(**seg, n);
    if (!backend_.put(BackendPartition::Default, id_key(id), "metadata")) std::abort();
    return offset;
  }
  // What a delete leaves: the record marked dead and, unless told otherwise, no metadata.
  void mark_dead(uint64_t offset) {
    auto seg = segments_->vstore0();
    DiskNodeHeader h = *(*seg)->read_header(offset);
    h.flags |= kNodeFlagDeleted;
    if (!(*seg)->write_header(offset, h)) std::abort();
  }
  void drop_metadata(u128 id) {
    if (!backend_.del(BackendPartition::Default, id_key(id))) std::abort();
  }

  Result<RebuildScan> scan() {
    auto seg = QUELM_TRY(segments_->vstore0());
    return scan_vstore_for_rebuild(*seg, backend_);
  }
  Result<IndexRebuildReport> rebuild(IndexPort& index) {
    auto seg = QUELM_TRY(segments_->vstore0());
    return rebuild_hnsw_from_vstore_with_segment(index, *seg, backend_, "data/vector_index.bin");
  }
  File& segment() { return **segments_->vstore0(); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<VstoreSegments> segments_;
  InMemoryBackend backend_;
};

// The counts of a report, without its duration.
struct Counts {
  uint64_t scanned, indexed, tombstones, superseded, unstored;
  bool operator==(const Counts&) const = default;
};
Counts counts_of(const IndexRebuildReport& r) {
  return {r.scanned_nodes, r.indexed_vectors, r.skipped_tombstones, r.skipped_superseded, r.skipped_unstored};
}

std::vector<Scored> nearest(const IndexPort& index, std::vector<float> query, uint64_t k,
                            const FilterBitset& mask = FilterBitset::all_set()) {
  return index.search_nearest(query, {}, {}, mask, k, nullptr).value();
}

TEST(IndexRebuild, EmptyStoreGivesAnEmptyReportAndIndex) {
  Store store;
  ASSERT_EQ(store.segment().cursor(), 64u);
  auto index = new_in_memory_port();
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(counts_of(*report), (Counts{0, 0, 0, 0, 0}));
  EXPECT_EQ(report->index_path, "data/vector_index.bin");
  EXPECT_TRUE(report->success);
  EXPECT_EQ(index->node_count(), 0u);
}

TEST(IndexRebuild, EveryVectorKindIsAddedAsTheRecordHoldsIt) {
  struct Case {
    const char* name;
    VR written;
    VR indexed;  // None: added without a vector
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto mapped = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, -1.0f, 2.0f});
  const MappedRange range{mapped, reinterpret_cast<const uint8_t*>(mapped->data()), 12};
  const std::vector<Case> cases = {
      {"full", VR::full({1.0f, 2.0f, 3.0f}), VR::full({1.0f, 2.0f, 3.0f})},
      {"mapped floats", VR::mmap_full(range), VR::full({0.5f, -1.0f, 2.0f})},
      {"binary words", VR::binary({0xF0F0F0F0F0F0F0F0ULL, 3}), VR::binary({0xF0F0F0F0F0F0F0F0ULL, 3})},
      {"packed bytes", VR::turbo({1, 2, 3, 4, 5}), VR::turbo({1, 2, 3, 4, 5})},
      {"sq8", VR::sq8({10, -20, 30}, 2.0f), VR::sq8({10, -20, 30}, 2.0f)},
      {"none", VR::none(), VR::none()},
      {"sq8 with a non-finite scale", VR::sq8({1, 2}, nan), VR::none()},
      {"empty floats", VR::full({}), VR::none()},
      {"mapped floats without a range", VR::mmap_full(), VR::none()},
  };
  Store store;
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < cases.size(); ++i) offsets.push_back(store.put(u128(100 + i), cases[i].written));

  auto index = new_in_memory_port();
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(counts_of(*report), (Counts{9, 5, 0, 0, 0}));
  EXPECT_EQ(index->node_count(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const u128 id = 100 + i;
    EXPECT_EQ(index->stored_vector(id), cases[i].indexed);
    EXPECT_EQ(index->storage_offset_of(id), offsets[i]);
  }
}

TEST(IndexRebuild, FilterBitsComeFromBothHeaderWords) {
  Store store;
  store.put(1, VR::full({1.0f, 0.0f}), {0b01});
  store.put(2, VR::full({0.9f, 0.1f}), {0b01, 0b10});
  store.put(3, VR::full({0.8f, 0.2f}), {0b11, 0, 0b100});  // a third word is not stored
  auto index = new_in_memory_port();
  ASSERT_TRUE(store.rebuild(*index).has_value());
  auto ids = [&](FilterBitset mask) {
    std::set<u128> out;
    for (const Scored& s : nearest(*index, {1.0f, 0.0f}, 10, mask)) out.insert(s.id);
    return out;
  };
  EXPECT_EQ(ids(FilterBitset{{0b01}}), (std::set<u128>{1, 2, 3}));
  EXPECT_EQ(ids(FilterBitset{{0, 0b10}}), (std::set<u128>{2}));
  EXPECT_EQ(ids(FilterBitset{{0b10}}), (std::set<u128>{3}));
  EXPECT_TRUE(ids(FilterBitset{{0, 0, 0b100}}).empty());
}

// A replaced node's older record stays live in the segment, and a deleted node's older records
// too: only each id's newest record counts, and only while the node is stored.
TEST(IndexRebuild, ReplacedAndDeletedNodesComeBackAsTheirNewestLiveRecordSays) {
  const std::vector<float> old_a = {1, 0, 0, 0}, new_a = {0, 1, 0, 0};
  const std::vector<float> b = {0, 0, 1, 0}, c_old = {0, 0, 0, 1}, c_new = {0, 0, 1, 1}, d = {1, 0, 1, 0};
  const std::vector<float> e = {0.5f, 0.5f, 0.5f, 0.5f};
  Store store;
  store.put(0xA, VR::full(old_a));
  const uint64_t b_at = store.put(0xB, VR::full(b));
  const uint64_t c_old_at = store.put(0xC, VR::full(c_old));
  store.put(0xD, VR::full(d));
  const uint64_t a_new_at = store.put(0xA, VR::full(new_a));  // replaced
  store.put(0xE, VR::full(e));
  // Deleted: the record marked dead and the metadata gone.
  store.mark_dead(b_at);
  store.drop_metadata(0xB);
  // A failed replace: its new record marked dead, the metadata of the version before it left.
  // The older record is the node again.
  store.mark_dead(store.put(0xC, VR::full(c_new)));
  // The metadata gone but the record never marked: the node is not stored.
  store.drop_metadata(0xD);

  auto index = new_in_memory_port();
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Records: A twice, B, C twice, D, E. Dead: B and C's newest. Superseded: A's first.
  // Unstored: D.
  EXPECT_EQ(counts_of(*report), (Counts{7, 3, 2, 1, 1}));
  EXPECT_EQ(index->node_count(), 3u);
  EXPECT_EQ(index->stored_vector(0xA), VR::full(new_a));
  EXPECT_EQ(index->storage_offset_of(0xA), a_new_at);
  EXPECT_EQ(index->stored_vector(0xC), VR::full(c_old));
  EXPECT_EQ(index->storage_offset_of(0xC), c_old_at);
  for (u128 gone : {0xB, 0xD}) EXPECT_FALSE(index->contains_node(gone));

  const auto best = nearest(*index, new_a, 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].id, u128(0xA));
  EXPECT_NEAR(best[0].score, 1.0f, 1e-5f);
  for (const auto& q : {old_a, b, c_new, d}) {
    for (const Scored& s : nearest(*index, q, 10)) {
      EXPECT_TRUE(s.id == 0xA || s.id == 0xC || s.id == 0xE);
      if (s.id == 0xA) {
        EXPECT_LT(s.score, 0.9f);  // never scored as the old vector
      }
    }
  }
}

// The nodes are looked up in key order, several reads of kKeysPerSortedRead keys side by side,
// while the records come in segment order: each record must still be kept or left out by its own
// node's presence, and the kept ones stay in segment order.
TEST(IndexRebuild, RecordsAcrossManyReadsAreKeptByTheirOwnNodesPresence) {
  constexpr uint64_t kNodes = 2 * kKeysPerSortedRead + 300;
  Store store;
  std::mt19937_64 rng(11);  // ids whose keys sort in no relation to the records' order
  std::vector<std::pair<u128, uint64_t>> want;  // id and record offset, in segment order
  uint64_t unstored = 0;
  for (uint64_t i = 0; i < kNodes; ++i) {
    const u128 id = (u128(rng()) << 64) | rng();
    const uint64_t at = store.put(id, VR::full({1.0f, float(i % 5)}));
    if (i % 7 == 3) {
      store.drop_metadata(id);
      ++unstored;
    } else {
      want.emplace_back(id, at);
    }
  }
  const Result<RebuildScan> scan = store.scan();
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  EXPECT_EQ(scan->counts.skipped_unstored, unstored);
  ASSERT_EQ(scan->entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(scan->entries[i].id, want[i].first) << i;
    ASSERT_EQ(scan->entries[i].position, make_index_offset(want[i].second, 0)) << i;
  }
}

// The sorted read answers every key by its own index (absent keys and a key asked twice
// included), and fails as a read of the keys in key order meets the damage first, whatever the
// order they were asked in.
TEST(PartitionReads, EachKeyIsAnsweredByItsIndexAndTheFirstDamageInKeyOrderIsReported) {
  constexpr size_t kKeys = 2 * kKeysPerSortedRead + 500;
  auto key = [](size_t i) { return fmt::format("k{:06}", (i * 7919) % kKeys); };  // asked out of key order
  // A read that asks a damaged key fails, naming the first such key it asks.
  testing::FailingBackend backend;
  std::set<std::string> damaged;
  backend.fault = [&](testing::FailingBackend::Call call, BackendPartition, std::string_view k) -> std::optional<Error> {
    if (call != testing::FailingBackend::Call::GetMany || !damaged.contains(std::string(k))) return std::nullopt;
    return Error::backend("damaged block under " + std::string(k));
  };
  for (size_t i = 0; i < kKeys; ++i) {
    if (i % 5 == 0) continue;
    ASSERT_TRUE(backend.put(BackendPartition::Default, key(i), "v" + key(i)));
  }
  std::vector<std::string> keys;
  for (size_t i = 0; i < kKeys; ++i) keys.push_back(key(i));
  keys.push_back(key(1));  // asked twice
  keys.push_back("absent");
  std::vector<std::string> got(keys.size(), "-");
  std::mutex mu;
  ASSERT_TRUE(read_keys_sorted(backend, BackendPartition::Default, keys, [&](size_t i, std::string&& v) {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[i], "-") << "answered twice: " << i;
    got[i] = std::move(v);
  }));
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool present = i < kKeys ? i % 5 != 0 : i == kKeys;
    EXPECT_EQ(got[i], present ? "v" + keys[i] : "-") << i;
  }
  struct Case {
    std::set<std::string> damaged;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {{"k000002"}, "k000002"},
      // k007919 is asked second, k000773 last: the read in key order meets k000773 first, in an
      // earlier slice.
      {{key(1), key(kKeys - 1)}, "k000773"},
      // Both in the last slice: it asks them in key order.
      {{"k008600", "k008300"}, "k008300"},
  };
  for (const Case& c : cases) {
    damaged = c.damaged;
    const Status s = read_keys_sorted(backend, BackendPartition::Default, keys, [](size_t, std::string&&) {});
    ASSERT_FALSE(s) << c.reported;
    EXPECT_NE(s.error().message().find("under " + c.reported), std::string::npos) << s.error().message();
  }
}

// The adds run on several workers at once; the graph they build must still reach every node,
// as the graph one worker builds does, and hold no violation (a self-loop among them).
TEST(IndexRebuild, ParallelAddsBuildAGraphThatFindsEveryNode) {
  constexpr int kNodes = 600, kDims = 12;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors(kNodes, std::vector<float>(kDims));
  Store store;
  for (int i = 0; i < kNodes; ++i) {
    for (float& x : vectors[i]) x = normal(rng);
    store.put(u128(i + 1), VR::full(vectors[i]));
  }
  auto index = new_in_memory_port();
  index->set_flat_threshold(std::nullopt);  // searched through the graph, not scanned
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(counts_of(*report), (Counts{kNodes, kNodes, 0, 0, 0}));
  EXPECT_EQ(index->node_count(), uint64_t(kNodes));
  EXPECT_EQ(index->validate_index(), std::vector<std::string>{});
  int found = 0;
  for (int i = 0; i < kNodes; ++i) {
    const auto best = nearest(*index, vectors[i], 1);
    found += !best.empty() && best[0].id == u128(i + 1);
  }
  EXPECT_EQ(found, kNodes);
}

// A record whose vector the index refuses (no direction under cosine, a non-finite
// component) is left out with a warning; the others are added and the rebuild succeeds, so
// one such record cannot fail every open.
TEST(IndexRebuild, RecordsTheIndexRefusesAreLeftOutWithAWarning) {
  Store store;
  store.put(1, VR::full({1.0f, 0.0f}));
  const uint64_t zero = store.put(7, VR::full({0.0f, 0.0f}));
  store.put(8, VR::full({std::numeric_limits<float>::infinity(), 1.0f}));
  store.put(9, VR::full({0.0f, 1.0f}));
  ScopedLogCapture capture;
  auto index = new_in_memory_port();
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->skipped_refused, 2u);
  EXPECT_EQ(report->indexed_vectors, 2u);
  EXPECT_EQ(index->node_count(), 2u);
  EXPECT_FALSE(index->contains_node(7));
  EXPECT_FALSE(index->contains_node(8));
  const auto warnings = capture.find("index rebuild: leaving out a record the index refuses");
  ASSERT_EQ(warnings.size(), 2u);
  for (const LogEvent& w : warnings) {
    if (*w.field("id") != "7") continue;
    EXPECT_EQ(*w.field("offset"), std::to_string(zero));
    EXPECT_NE(w.field("reason")->find("zero-norm vector"), std::string::npos) << *w.field("reason");
  }
}

// The damaged header still names its node: node 2 is indexed without a vector (its reads
// report corrupt storage) rather than left out, and the walk finds node 3 after it.
TEST(IndexRebuild, AnUnreadableHeaderIsSteppedOverAndTheWalkGoesOn) {
  Store store;
  store.put(1, VR::full({1.0f, 0.0f}));
  const uint64_t bad = store.put(2, VR::none());  // a 64-byte record
  store.put(3, VR::full({0.0f, 1.0f}));
  DiskNodeHeader h = *store.segment().read_header(bad);
  h.vector_offset = bad + 66;  // not a multiple of 4: the header does not read
  ASSERT_TRUE(store.segment().write_header(bad, h).has_value());

  auto index = new_in_memory_port();
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(counts_of(*report), (Counts{3, 2, 0, 0, 0}));
  EXPECT_EQ(report->skipped_damaged, 1u);
  EXPECT_TRUE(index->contains_node(1));
  EXPECT_EQ(index->stored_vector(2), VR::none());
  EXPECT_TRUE(index->contains_node(3));
}

// Every damaged byte of a small store, and every cursor, gives a rebuild that ends; the index
// only ever holds stored nodes at offsets where their records start.
TEST(IndexRebuild, DamagedStoresNeverIndexWhatWasNotStored) {
  Store store;
  std::set<u128> ids;
  std::set<uint64_t> offsets;
  const std::vector<VR> vectors = {VR::full({1.0f, 2.0f}), VR::sq8({5, 6, 7}, 1.0f), VR::binary({9}),
                                   VR::turbo({1, 2}), VR::none(), VR::full({3.0f, 4.0f})};
  for (size_t i = 0; i < vectors.size(); ++i) {
    const u128 id = 0x51D000 + i;
    ids.insert(id);
    offsets.insert(store.put(id, vectors[i]));
  }
  File& seg = store.segment();
  const uint64_t end = seg.cursor();
  auto check = [&](const std::string& what) {
    auto index = new_in_memory_port();
    auto report = store.rebuild(*index);
    if (!report) return;  // a vector that the index refuses
    for (u128 id : index->all_node_ids()) {
      EXPECT_TRUE(ids.contains(id)) << what;
      EXPECT_TRUE(offsets.contains(*index->storage_offset_of(id))) << what;
    }
  };
  std::span<uint8_t> bytes = *seg.as_mut_slice();
  for (uint64_t at = 64; at < end; ++at) {
    bytes[at] ^= 0xA5;
    check("byte " + std::to_string(at));
    bytes[at] ^= 0xA5;
  }
  for (uint64_t cursor = 64; cursor <= end; cursor += 64) {
    seg.set_cursor(cursor);
    check("cursor " + std::to_string(cursor));
  }
  seg.set_cursor(end);
  auto index = new_in_memory_port();
  ASSERT_TRUE(store.rebuild(*index).has_value());
  EXPECT_EQ(index->node_count(), ids.size());
}

// A record whose checksum fails is counted and warned about, and still stands for its id: the
// node is indexed without a vector (a read of it reports corrupt storage) rather than with the
// older version's vector, and the records after it are found.
TEST(IndexRebuild, DamagedNewestRecordGivesNoVectorAndNeverTheOlderOne) {
  Store store;
  store.put(0xA, VR::full({1.0f, 0.0f}));
  store.put(0xB, VR::full({0.0f, 1.0f}));
  const uint64_t newest_a = store.put(0xA, VR::full({0.6f, 0.8f}));
  store.put(0xC, VR::full({0.7f, 0.7f}));
  (*store.segment().as_mut_slice())[newest_a + 64 + 2] ^= 0x10;

  ScopedLogCapture capture;
  auto index = new_in_memory_port();
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->skipped_damaged, 1u);
  EXPECT_EQ(counts_of(*report), (Counts{4, 2, 0, 1, 0}));
  EXPECT_EQ(index->stored_vector(0xA), VR::none());
  EXPECT_EQ(index->storage_offset_of(0xA), newest_a);
  EXPECT_EQ(index->stored_vector(0xC), VR::full({0.7f, 0.7f}));
  const auto warned = capture.find("index rebuild: a damaged vector-store record; its node gets no vector unless a "
                                   "later record replaces it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("id"), u128_to_string(0xA));
  EXPECT_EQ(*warned[0].field("offset"), std::to_string(newest_a));
}

// A damaged record and one the index refuses in one store: one report counts each on its own
// (the damaged node is still added, without a vector; the refused one is left out), and the
// vectors counted are exactly those the index took.
TEST(IndexRebuild, DamagedAndRefusedRecordsAreCountedApartInOneReport) {
  Store store;
  store.put(1, VR::full({1.0f, 0.0f}));
  store.put(2, VR::full({0.0f, 0.0f}));  // no direction under cosine: refused
  const uint64_t damaged = store.put(3, VR::full({0.0f, 1.0f}));
  store.put(4, VR::full({0.6f, 0.8f}));
  (*store.segment().as_mut_slice())[damaged + 64 + 1] ^= 0x04;

  auto index = new_in_memory_port();
  auto report = store.rebuild(*index);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->skipped_damaged, 1u);
  EXPECT_EQ(report->skipped_refused, 1u);
  EXPECT_EQ(counts_of(*report), (Counts{4, 2, 0, 0, 0}));
  EXPECT_FALSE(index->contains_node(2));
  ASSERT_TRUE(index->contains_node(3));
  EXPECT_EQ(index->stored_vector(3), VR::none());
  EXPECT_EQ(index->stored_vector(4), VR::full({0.6f, 0.8f}));
}

// Damage beside a dead record. A verified dead record never hides an older live one, but a
// damaged record's dead mark is damaged with it: whatever it says, the record may have been its
// id's newest live version, so the node gets no vector (at the damaged record's offset) unless
// a later verified live record replaces it. Never the older vector.
TEST(IndexRebuild, DamagedRecordsAreReadAsLiveBesideDeadOnes) {
  const std::vector<float> older = {1, 0}, newer = {0, 1}, latest = {0.6f, 0.8f};
  enum Step { kLive, kDead, kDamagedLive, kDamagedDead };
  struct Case {
    const char* what;
    std::vector<std::pair<Step, std::vector<float>>> records;  // of one id, oldest first
    int indexed_at;  // which record the node is indexed at; its vector is none if damaged
  };
  const std::vector<Case> cases = {
      {"failed replace, then its dead record damaged", {{kLive, older}, {kDamagedDead, newer}}, 1},
      {"a replace damaged", {{kLive, older}, {kDamagedLive, newer}}, 1},
      {"a damaged replace, then a failed one", {{kLive, older}, {kDamagedLive, newer}, {kDead, latest}}, 1},
      {"a damaged dead record, then a good replace", {{kLive, older}, {kDamagedDead, newer}, {kLive, latest}}, 2},
      {"a damaged first record, then a failed replace", {{kDamagedLive, older}, {kDead, newer}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store store;
    const u128 id = hash128(as_bytes(std::string(c.what)));
    store.put(0x51, VR::full({0.7f, 0.7f}));
    std::vector<uint64_t> at;
    for (const auto& [step, v] : c.records) {
      at.push_back(store.put(id, VR::full(v)));
      if (step == kDead || step == kDamagedDead) store.mark_dead(at.back());
      if (step == kDamagedLive || step == kDamagedDead) (*store.segment().as_mut_slice())[at.back() + 64 + 1] ^= 0x08;
    }
    auto index = new_in_memory_port();
    auto report = store.rebuild(*index);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_TRUE(index->contains_node(id));
    EXPECT_EQ(index->storage_offset_of(id), at[size_t(c.indexed_at)]);
    const Step chosen = c.records[size_t(c.indexed_at)].first;
    const VR want = chosen == kLive ? VR::full(c.records[size_t(c.indexed_at)].second) : VR::none();
    EXPECT_EQ(index->stored_vector(id), want);
    EXPECT_EQ(index->stored_vector(0x51), VR::full({0.7f, 0.7f}));
  }
}

// One to three flipped bits at random places, many times over, in a store where nodes were
// replaced: whatever the rebuild indexes carries its id's newest vector or none, never a
// changed vector and never an older one; every node whose newest record was not touched is
// indexed with its vector.
TEST(IndexRebuild, FlippedBitsNeverIndexAWrongVector) {
  std::mt19937 rng(99);
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Store store;
    std::map<u128, std::pair<uint64_t, VR>> newest;  // id -> (offset, vector)
    std::vector<u128> ids;  // node ids are hashes
    for (int i = 0; i < 12; ++i) ids.push_back(hash128(as_bytes(std::to_string(run * 100 + i))));
    for (int i = 0; i < 24; ++i) {
      const u128 id = ids[rng() % ids.size()];
      std::vector<float> v(1 + rng() % 20);
      for (float& x : v) x = float(rng() % 1000) / 100.0f + 0.5f;
      const uint64_t at = store.put(id, VR::full(v));
      newest[id] = {at, VR::full(v)};
    }
    File& seg = store.segment();
    std::span<uint8_t> bytes = *seg.as_mut_slice();
    std::set<uint64_t> flipped;
    for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
      const uint64_t at = 64 + rng() % (seg.cursor() - 64);
      bytes[at] ^= uint8_t(1u << (rng() % 8));
      flipped.insert(at);
    }
    auto index = new_in_memory_port();
    auto report = store.rebuild(*index);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    for (const auto& [id, last] : newest) {
      const auto& [at, vector] = last;
      const auto f = flipped.lower_bound(at);
      const bool touched = f != flipped.end() && *f < at + 64 + vector.get_if<vec::Full>()->values.size() * 4;
      if (!index->contains_node(id)) {
        EXPECT_TRUE(touched) << "an untouched node is missing";
        continue;
      }
      const VR got = index->stored_vector(id).value_or(VR::none());
      EXPECT_TRUE(got == vector || got.is_none()) << "a wrong vector for " << u128_to_string(id) << ", newest at " << at
                                                  << ", flipped " << ::testing::PrintToString(flipped);
      if (!touched) {
        EXPECT_EQ(got, vector);
      }
    }
  }
}

TEST(IndexRebuild, StoreReadAccessRefusesPositionsOffTheRecordGrid) {
  Store store;
  store.put(1, VR::full({1.0f}));
  const VectorStoreRef& ref = store.segment();
  EXPECT_FALSE(ref.read_header(32).has_value());
  EXPECT_FALSE(ref.read_header(store.segment().capacity()).has_value());
  // The file header reads as a record header: its bytes 32..39 are zero, a valid vector offset.
  const std::optional<DiskNodeHeader> head = ref.read_header(0);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->vector_offset, 0u);
  EXPECT_EQ(ref.mmap_bytes().size(), store.segment().capacity());
}

TEST(VstoreSegments, SegmentZeroOrTheCorruptStorageRefusal) {
  VstoreSegments none({});
  auto refused = none.vstore0();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Generic error: corrupt storage: vector_store has no segment 0");
  EXPECT_FALSE(none.vstore0_shared().has_value());

  std::vector<std::unique_ptr<File>> files;
  files.push_back(File::create_in_memory(4096));
  files.push_back(File::create_in_memory(4096));
  const File* first = files[0].get();
  VstoreSegments two(std::move(files));
  {
    auto seg = two.vstore0();
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(&seg->file(), first);
  }  // the write lock goes with the guard: readers get in afterwards
  auto shared = two.vstore0_shared();
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(&shared->file(), first);
}

}  // namespace
}  // namespace quelm::index_rebuild_test
