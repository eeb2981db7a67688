#include "storage/vstore/node_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "base/path_guard.h"
#include "testing/temp_dir.h"
#include "vstore_test_util.h"

namespace quelm::node_record_test {
namespace {

using testing::float_node;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_store;

TEST(NodeRecord, EachVectorKindIsLaidOutAsItsCodeSays) {
  struct Case {
    const char* name;
    VectorRepresentations vector;
    VectorKind kind;
    uint32_t len;
    std::vector<uint8_t> bytes;  // the vector bytes at r + 64
  };
  const std::vector<Case> cases = {
      {"full", VectorRepresentations::full({1.0f, -2.0f}), VectorKind::F32, 2,
       {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
      {"binary", VectorRepresentations::binary({0x0102030405060708ULL}), VectorKind::Words, 1,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"turbo", VectorRepresentations::turbo({0xAB, 0xCD, 0xEF}), VectorKind::Bytes, 3, {0xAB, 0xCD, 0xEF}},
      // five codes then the scale right after them
      {"sq8", VectorRepresentations::sq8({1, -1, 2, -2, 127}, 1.0f), VectorKind::Sq8, 5,
       {0x01, 0xFF, 0x02, 0xFE, 0x7F, 0x00, 0x00, 0x80, 0x3F}},
      {"none", VectorRepresentations::none(), VectorKind::None, 0, {}},
      {"mmap without range", VectorRepresentations::mmap_full(), VectorKind::None, 0, {}},
  };
  for (const Case& c : cases) {
    auto file = File::create_in_memory(8192);
    UnifiedNode n(42);
    n.vector = c.vector;
    n.flags = 1 | kVectorKindMask;  // bit 0 and every kind bit set
    n.tier = StorageTier::Hot;
    n.confidence_score = 0.25f;
    n.importance = 0.75f;
    n.bitset.words = {11, 22, 33};
    n.add_edge(7, 1);
    auto r = write_node_to_vstore(*file, n);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, 64u);
    const uint8_t* p = file->mmap_bytes().data();
    const DiskNodeHeader h = DiskNodeHeader::decode(p + 64, 64);
    EXPECT_EQ(h.id, u128(42));
    EXPECT_EQ(h.bitset_word0, 11u);
    EXPECT_EQ(h.bitset_word1, 22u);
    EXPECT_EQ(h.vector_offset, 128u);
    EXPECT_EQ(h.confidence_score, 0.25f);
    EXPECT_EQ(h.importance, 0.75f);
    EXPECT_EQ(h.vector_len, c.len) << c.name;
    // Bit 0 kept, bits 10..13 replaced by the kind code; bit 5 from add_edge.
    EXPECT_EQ(h.flags, 1u | 32u | (uint32_t(c.kind) << 10)) << c.name;
    EXPECT_EQ(h.edge_count, 1u);
    EXPECT_EQ(h.hot, 1u);
    EXPECT_EQ(std::vector<uint8_t>(p + 128, p + 128 + c.bytes.size()), c.bytes) << c.name;
    EXPECT_EQ(file->cursor(), 64 + ((64 + c.bytes.size() + 63) / 64) * 64) << c.name;
    EXPECT_EQ(decode_fixed64(p + 16), file->cursor());
    auto rec = read_record(*file, 64);
    ASSERT_TRUE(rec.has_value());
    if (c.kind != VectorKind::None) {
      EXPECT_EQ(decode_record_vector(*rec), c.vector) << c.name;
    }
  }
}

TEST(NodeRecord, ReadabilityOfAVectorIsDecidedAsItsReadDecidesIt) {
  // Graph reads skip the copy of a vector but must return exactly the nodes a full read
  // returns: the check without the copy agrees with read_header_vector on every kind, on a
  // scale that is not finite and on bytes past the end of the storage.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    VectorRepresentations vector;
    std::optional<uint64_t> bytes_left = std::nullopt;  // the vector moved to this many bytes before the end
    bool readable = true;
  };
  const std::vector<Case> cases = {
      {"full", VectorRepresentations::full({1.0f, -2.0f})},
      {"binary", VectorRepresentations::binary({7})},
      {"turbo", VectorRepresentations::turbo({1, 2, 3})},
      {"sq8", VectorRepresentations::sq8({1, -1}, 0.5f)},
      {"none", VectorRepresentations::none()},
      {"full just inside the end", VectorRepresentations::full({1.0f, 2.0f}), 8},
      {"sq8 NaN scale", VectorRepresentations::sq8({1, -1}, nan), std::nullopt, false},
      {"sq8 infinite scale", VectorRepresentations::sq8({1, -1}, inf), std::nullopt, false},
      {"full past the end", VectorRepresentations::full({1.0f, 2.0f}), 4, false},
      {"sq8 scale past the end", VectorRepresentations::sq8({1, 2, 3, 4}, 1.0f), 6, false},
  };
  for (const Case& c : cases) {
    auto file = File::create_in_memory(8192);
    UnifiedNode n(42);
    n.vector = c.vector;
    ASSERT_TRUE(write_node_to_vstore(*file, n).has_value()) << c.name;
    DiskNodeHeader h = DiskNodeHeader::decode(file->mmap_bytes().data() + 64, 64);
    if (c.bytes_left) h.vector_offset = file->mmap_bytes().size() - *c.bytes_left;
    EXPECT_EQ(header_vector_readable(*file, h), c.readable) << c.name;
    EXPECT_EQ(read_header_vector(*file, h).has_value(), c.readable) << c.name;
  }
}

TEST(NodeRecord, EmptyBitsetAndMappedFloatsAreStoredAsTheyShouldBe) {
  auto file = File::create_in_memory(8192);
  UnifiedNode n(1);
  auto floats = std::make_shared<std::vector<float>>(std::vector<float>{4.0f, 5.0f, 6.0f});
  n.vector = VectorRepresentations::mmap_full(
      MappedRange{floats, reinterpret_cast<const uint8_t*>(floats->data()), 14});  // 3 whole floats
  ASSERT_TRUE(write_node_to_vstore(*file, n).has_value());
  const DiskNodeHeader h = *file->read_header(64);
  EXPECT_EQ(h.bitset_word0, 0u);
  EXPECT_EQ(h.bitset_word1, 0u);
  EXPECT_EQ(h.vector_kind(), VectorKind::F32);
  EXPECT_EQ(h.vector_len, 3u);
  EXPECT_EQ(decode_record_vector(*read_record(*file, 64)), VectorRepresentations::full({4.0f, 5.0f, 6.0f}));
}

TEST(NodeRecord, LimitsRefuseWithTheCursorUnchanged) {
  TempDir dir;
  auto file = std::move(*File::open_with_mode(dir / "s", 4096, false, *FileOps::system()));
  UnifiedNode n(9);
  n.vector = VectorRepresentations::full(std::vector<float>(2000, 1.0f));  // would need growth
  for (int i = 0; i < 65535; ++i) n.edges.push_back(Edge{u128(i), 0, 1.0f, false, 0});
  auto first = write_node_to_vstore(*file, n);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(file->read_header(*first)->edge_count, 65535u);

  const uint64_t cursor = file->cursor();
  const uint64_t capacity = file->capacity();
  n.edges.push_back(Edge{});
  auto refused = write_node_to_vstore(*file, n);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "node 9 has 65536 edges, exceeding the DiskNodeHeader u16 edge_count limit of 65535");
  EXPECT_EQ(file->cursor(), cursor);
  EXPECT_EQ(file->capacity(), capacity);  // checked before any growth
  EXPECT_FALSE(file->read_header(cursor).has_value() && file->read_header(cursor)->id != 0);

  // The element limit (a vector of 2^32 elements is not built here; the check is the same).
  EXPECT_TRUE(check_record_limits(9, UINT32_MAX, 0).has_value());
  auto over = check_record_limits(9, uint64_t{UINT32_MAX} + 1, 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "node 9 vector_len 4294967296 exceeds u32 limit of 4294967295");
}

TEST(NodeRecord, WalkVisitsEveryRecordUpToTheCursor) {
  auto file = File::create_in_memory(4096);
  std::vector<uint64_t> offsets;
  for (int i = 0; i < 50; ++i) {
    UnifiedNode n(u128(i + 1));
    if (i % 3 != 0) n.vector = VectorRepresentations::full(std::vector<float>(size_t(i), float(i)));
    if (i == 7) n.flags |= UnifiedNode::kFlagDeleted;
    offsets.push_back(*write_node_to_vstore(*file, n));
  }
  std::vector<uint64_t> seen;
  size_t deleted = 0;
  for_each_record(*file, [&](const StoredRecord& r) {
    seen.push_back(r.offset);
    deleted += r.header.is_deleted();
    EXPECT_EQ(r.header.id, u128(seen.size()));
  });
  EXPECT_EQ(seen, offsets);
  EXPECT_EQ(deleted, 1u);
}

// Readers take the mapping without a lock while the writer appends and grows the file many
// times; a reader must never touch unmapped memory (AddressSanitizer reports it) and must
// read exactly what was written. Run with the default reservation (growth in place) and with
// a tiny one (every other growth moves the file to a new region).
class RacingGrowth : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override { File::set_reserve_for_testing(GetParam()); }
  void TearDown() override { File::set_reserve_for_testing(0); }
};

INSTANTIATE_TEST_SUITE_P(Reservations, RacingGrowth, ::testing::Values(uint64_t{0}, uint64_t{8192}));

TEST_P(RacingGrowth, ReadersReadValidMemory) {
  TempDir dir;
  auto file = std::move(*File::open_with_mode(dir / "s", 4096, false, *FileOps::system()));
  constexpr int kNodes = 6000;
  constexpr int kDims = 24;
  std::vector<std::atomic<uint64_t>> offsets(kNodes);
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  const std::span<const uint8_t> first_view = file->mmap_bytes();

  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    uint64_t checked = 0;
    while (!done.load(std::memory_order_acquire) || checked < 1000) {
      const int n = published.load(std::memory_order_acquire);
      if (n == 0) continue;
      const int i = int(rng() % unsigned(n));
      const uint64_t r = offsets[size_t(i)].load(std::memory_order_acquire);
      auto h = file->read_header(r);
      ASSERT_TRUE(h.has_value());
      ASSERT_EQ(h->id, u128(i + 1));
      const std::span<const uint8_t> bytes = file->mmap_bytes();
      ASSERT_LE(h->vector_offset + kDims * 4, bytes.size());
      float last;
      std::memcpy(&last, bytes.data() + h->vector_offset + (kDims - 1) * 4, 4);
      ASSERT_EQ(last, float(i));
      // The view taken before any growth is still mapped.
      ASSERT_EQ(first_view[0], 'Q');
      ++checked;
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 3; ++t) readers.emplace_back(reader, t + 1);
  for (int i = 0; i < kNodes; ++i) {
    auto r = write_node_to_vstore(*file, float_node(u128(i + 1), std::vector<float>(kDims, float(i))));
    ASSERT_TRUE(r.has_value());
    offsets[size_t(i)].store(*r, std::memory_order_release);
    published.store(i + 1, std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_GT(file->capacity(), 64u * kNodes);
  // In place, the base never moved; with the tiny reservation the file had to move.
  if (GetParam() == 0) {
    EXPECT_EQ(file->mmap_bytes().data(), first_view.data());
  } else {
    EXPECT_NE(file->mmap_bytes().data(), first_view.data());
  }
}

// Every truncation and every byte flip of the front of a small real segment either opens or
// is refused; an open never changes the file, and walking what it opened stays in bounds.
TEST(NodeRecord, DamagedSegmentsNeverCrashAndAreNeverRewritten) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 2048, 4, 20);
  const auto clean = read_file(path);

  auto check = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    write_file(path, bytes);
    for (bool ro : {true, false}) {
      auto f = File::open_with_mode(path, 0, ro, *FileOps::system());
      if (f) {
        for_each_record(**f, [](const StoredRecord& r) { (void)decode_record_vector(r); });
        auto h = (*f)->read_header((*f)->cursor());
        (void)h;
      }
      const bool initialised = !ro && bytes.size() < 64;
      if (!initialised) {
        ASSERT_EQ(read_file(path), bytes) << what << (ro ? " ro" : " rw");
      }
      write_file(path, bytes);
    }
  };
  for (size_t len = 0; len < clean.size(); len += (len < 130 ? 1 : 61)) {
    check(std::vector<uint8_t>(clean.begin(), clean.begin() + long(len)), "truncated to " + std::to_string(len));
  }
  // The file header and the first record's header byte by byte, then a sample of the rest.
  for (size_t at = 0; at < 600; at += (at < 160 ? 1 : 7)) {
    auto bytes = clean;
    bytes[at] ^= 0xFF;
    check(bytes, "flipped byte " + std::to_string(at));
  }
}

TEST(PathGuard, ParentComponentsAreRefused) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"./db/data", true}, {"/var/lib/db", true}, {"..data/x", true}, {"a/...", true},
      {"..", false},       {"a/../b", false},     {"/a/b/..", false},
  };
  for (const auto& c : cases) {
    auto s = prevent_path_traversal(c.path);
    EXPECT_EQ(s.has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(s.error().message(), std::string("Validation error on path: Path '") + c.path +
                                         "' contains '..' traversal — rejected for security");
    }
  }
}

}  // namespace
}  // namespace quelm::node_record_test
