// The index file: golden bytes, the reader's checks in order with their texts, round trips,
// older versions, and damaged files (every truncation and byte change: an error or a sound index).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <fmt/format.h>

#include "base/hash.h"
#include "base/id128.h"
#include "base/log.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_validate.h"
#include "index_test_util.h"

namespace quelm::index_file_test {
namespace {

using VR = VectorRepresentations;
constexpr uint64_t kClock = 0x0102030405060708ULL;

Bytes save(const CPIndex& ix) {
  auto b = serialize_to_bytes(ix, kClock);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : Bytes{};
}

void put_u64(Bytes& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void put_u32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void put_id(Bytes& b, u128 v) {
  put_u64(b, static_cast<uint64_t>(v));
  put_u64(b, static_cast<uint64_t>(v >> 64));
}
void put_f64(Bytes& b, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  put_u64(b, v);
}
void set_u64(Bytes& b, size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i)); }

// The fixed header of a file of `version` (the config part from version 2 on).
Bytes header(uint16_t version) {
  Bytes b = {'Q', 'N', 'D', 'X', static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), 0, 0};
  put_u64(b, kClock);
  put_u64(b, 0);  // max_layer
  if (version >= 2) {
    for (uint64_t v : {32, 64, 100, 100}) put_u64(b, v);
    put_f64(b, CPIndex::kDefaultMl);
  }
  return b;
}

// A version-8 head (with a flat threshold, no entry point) ready for `nodes` records.
Bytes head_v8(uint64_t nodes) {
  Bytes b = header(8);
  b.insert(b.end(), {0, 1});
  put_u64(b, 10000);
  b.insert(b.end(), {0, 0});
  put_id(b, 0);
  put_u64(b, nodes);
  return b;
}

// The flush stamp that closes a file of version 9.
Bytes stamp_trailer(uint64_t stamp) {
  Bytes b = {'Q', 'S', 'T', 'P'};
  put_u64(b, stamp);
  return b;
}

// A node record without a vector and with the given lists.
void put_plain_node(Bytes& b, u128 id, const std::vector<std::vector<u128>>& layers) {
  put_id(b, id);
  put_u32(b, 0);  // empty bitset
  put_u64(b, 7);  // storage_offset
  b.push_back(0);
  put_u64(b, 0);
  put_u64(b, layers.size());
  for (const auto& l : layers) {
    put_u64(b, l.size());
    for (u128 x : l) put_id(b, x);
  }
}

// As put_plain_node, with a one-word bitset and three floats after their fill: the record every
// node of a built index has, whose damage must read as that of any other.
void put_float_node(Bytes& b, u128 id, const std::vector<std::vector<u128>>& layers) {
  put_id(b, id);
  put_u32(b, 1);
  put_u64(b, 0x5);
  put_u64(b, 7);
  b.push_back(1);
  put_u64(b, 3);
  b.resize((b.size() + 3) / 4 * 4, 0);
  for (float f : {0.5f, -1.0f, 2.0f}) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(b, bits);
  }
  put_u64(b, layers.size());
  for (const auto& l : layers) {
    put_u64(b, l.size());
    for (u128 x : l) put_id(b, x);
  }
}

std::string read_error(const Bytes& b) {
  auto r = deserialize_from_bytes(b);
  return r ? std::string("<loaded>") : r.error().message();
}

std::string io_kind(const Bytes& b) {
  auto r = deserialize_from_bytes(b);
  if (r) return "<loaded>";
  const auto* io = r.error().get_if<err::Io>();
  return io ? io->error.kind : "<not io>";
}

std::unique_ptr<CPIndex> load(const Bytes& b) {
  auto r = deserialize_from_bytes(b);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// A small graph with every vector form, bitsets and an entry point.
std::unique_ptr<CPIndex> sample_index() {
  HnswConfig c;
  c.metric = DistanceMetric::Euclidean;
  c.m = 4;
  c.m_max0 = 8;
  c.flat_threshold = 3;
  auto ix = CPIndex::init(c, IndexBackend::in_memory()).value();
  for (uint64_t i = 0; i < 8; ++i) {
    std::vector<float> v = {float(i), float(i % 3), 1.0f, -float(i) / 2};
    EXPECT_TRUE(ix->add_with_level((u128{i + 1} << 70) | (i + 1), FilterBitset{{i, 0x55}}, VR::full(v), 100 * i, i % 3));
  }
  // Nodes of the other vector forms, registered without links and then given their vector.
  auto other = [&](u128 id, FilterBitset bits, VR v, uint64_t offset) {
    VR none = VR::none();
    EXPECT_TRUE(ix->validate_node(id, bits, none, offset));
    EXPECT_TRUE(ix->validate_node(id, bits, v, offset));
  };
  other(1001, FilterBitset{}, VR::binary({1, 2, 3}), 5);
  other(1002, FilterBitset{{9}}, VR::turbo({1, 2, 3, 4, 5}), 6);
  other(1003, FilterBitset{}, VR::sq8({-1, 2, -3}, 0.5f), 7);
  other(1004, FilterBitset{}, VR::none(), 8);
  return ix;
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(IndexFile, NewIndexGoldenBytes) {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  Bytes want = head_v8(0);
  want[4] = 9;
  want.push_back(0);  // ivf_present
  const Bytes stamp = stamp_trailer(0);
  want.insert(want.end(), stamp.begin(), stamp.end());
  const Bytes got = save(*ix);
  ASSERT_EQ(got.size(), 113u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0x51, 0x4E, 0x44, 0x58, 0x09, 0, 0, 0}));
  EXPECT_EQ(got[8], 0x08);  // saved_at_ms, least significant byte first

  ix->set_flat_threshold(std::nullopt);
  Bytes no_ft = save(*ix);
  ASSERT_EQ(no_ft.size(), 105u);
  EXPECT_EQ(no_ft[65], 0);  // flat_threshold_exists
  EXPECT_EQ(Bytes(no_ft.begin() + 66, no_ft.end()), Bytes(got.begin() + 74, got.end()));
}

// The flush stamp closes every file of version 9, 0 included, and reads back; a version-9 file
// without it, or with other bytes there, is refused. A version-8 file may carry it; one that
// does not reads as the older release's (file_stamp_absent), whatever follows the trailer.
TEST(IndexFile, FlushStampClosesTheFileAndReadsBack) {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  const Bytes zero = save(*ix);
  ix->set_file_stamp(0x0102030405060708);
  const Bytes stamped = save(*ix);
  ASSERT_EQ(stamped.size(), zero.size());
  const size_t trailer_at = stamped.size() - kIndexFileStampBytes;
  EXPECT_EQ(Bytes(stamped.begin(), stamped.begin() + trailer_at), Bytes(zero.begin(), zero.begin() + trailer_at));
  EXPECT_EQ(Bytes(stamped.begin() + trailer_at, stamped.end()),
            (Bytes{'Q', 'S', 'T', 'P', 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(load(stamped)->file_stamp(), 0x0102030405060708u);
  EXPECT_FALSE(load(stamped)->file_stamp_absent());
  EXPECT_EQ(load(zero)->file_stamp(), 0u);
  EXPECT_FALSE(load(zero)->file_stamp_absent());

  const Bytes unstamped(stamped.begin(), stamped.begin() + trailer_at);
  Bytes other_tag = stamped;
  other_tag[trailer_at] = 'X';
  Bytes longer = stamped;
  longer.push_back(0);
  EXPECT_NE(read_error(unstamped).find("the flush stamp is missing: 0 bytes follow the IVF trailer"),
            std::string::npos)
      << read_error(unstamped);
  EXPECT_NE(read_error(other_tag).find("the flush stamp's tag is damaged"), std::string::npos);
  EXPECT_NE(read_error(longer).find("the flush stamp is missing: 13 bytes follow"), std::string::npos);

  auto as_v8 = [](Bytes b) {
    b[4] = 8;
    return b;
  };
  EXPECT_EQ(load(as_v8(stamped))->file_stamp(), 0x0102030405060708u);
  EXPECT_FALSE(load(as_v8(stamped))->file_stamp_absent());
  for (const Bytes& b : {unstamped, other_tag, longer}) {
    auto read = load(as_v8(b));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file_stamp(), 0u);
    EXPECT_TRUE(read->file_stamp_absent());
  }
}

TEST(IndexFile, FloatsAreAlignedByFillFromTheFileOffset) {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  ASSERT_TRUE(ix->add_with_level(42, FilterBitset{}, VR::full({1.5f, -2.0f}), 9, 0));
  const Bytes b = save(*ix);
  // The record starts at 100 with an empty bitset: vec_len ends at 137, 3 fill bytes, floats at 140.
  EXPECT_EQ(b[100 + 16 + 4 + 8], 1);  // vec_type
  EXPECT_EQ(b[137], 0);
  EXPECT_EQ(b[138], 0);
  EXPECT_EQ(b[139], 0);
  float f[2];
  std::memcpy(f, &b[140], 8);
  EXPECT_EQ(f[0], 1.5f);
  EXPECT_EQ(f[1], -2.0f);
  // layer_count 1, one empty list, ivf_present 0, the stamp.
  EXPECT_EQ(b.size(), 140u + 8 + 8 + 8 + 1 + kIndexFileStampBytes);
}

TEST(IndexFile, MappedVectorWithoutItsRangeEndsTheWrite) {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  VR none = VR::none();
  ASSERT_TRUE(ix->validate_node(3, FilterBitset{}, none, 0));
  VR mapped = VR::mmap_full();
  ASSERT_TRUE(ix->validate_node(3, FilterBitset{}, mapped, 0));
  auto r = serialize_to_bytes(*ix, kClock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IO error: MmapFull invalid len in serialize");
}

TEST(IndexFile, RoundTripKeepsEveryField) {
  auto ix = sample_index();
  const Bytes b = save(*ix);
  auto back = load(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config().m, 4u);
  EXPECT_EQ(back->config().m_max0, 8u);
  EXPECT_EQ(back->config().metric, DistanceMetric::Euclidean);
  EXPECT_EQ(back->config().flat_threshold, std::optional<uint64_t>(3));
  EXPECT_EQ(back->entry_point(), ix->entry_point());
  EXPECT_EQ(back->max_layer(), ix->max_layer());
  EXPECT_EQ(back->node_count(), ix->node_count());
  EXPECT_EQ(back->total_nodes(), ix->node_count());
  for (u128 id : ix->all_node_ids()) {
    auto a = ix->node(id);
    auto z = back->node(id);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->vector, a->vector);
    EXPECT_EQ(z->bitset, a->bitset);
    EXPECT_EQ(z->storage_offset, a->storage_offset);
    EXPECT_EQ(z->inv_norm, a->inv_norm);
    EXPECT_EQ(z->norm_sq, a->norm_sq);
    ASSERT_EQ(back->node_layers(id), ix->node_layers(id));
    for (uint64_t l = 0; l < ix->node_layers(id); ++l) EXPECT_EQ(back->layer_neighbors(id, l), ix->layer_neighbors(id, l));
  }
  EXPECT_TRUE(validate_index(*back).empty());
  EXPECT_EQ(save(*back), b);  // same index, same clock: same bytes
}

// Thousands of nodes, so that the writer encodes several batches: linked float nodes first (in
// breadth-first order), then unlinked nodes of every vector form by ascending id, whose odd
// lengths move the offset at which a batch starts off a multiple of four, and two float
// dimensions (one kept in the node's block, one in its record).
std::unique_ptr<CPIndex> many_batches_index() {
  constexpr uint64_t kLinked = 1500, kLoose = 1700;
  HnswConfig c;
  c.metric = DistanceMetric::Cosine;
  c.m = 4;
  c.m_max0 = 8;
  auto ix = CPIndex::init(c, IndexBackend::in_memory()).value();
  auto id_of = [](uint64_t i) { return (u128{i % 5} << 80) | (i * 7919 % 100003 + 1); };
  auto put = [&](u128 id, FilterBitset bits, VR v, uint64_t offset) {
    VR none = VR::none();
    EXPECT_TRUE(ix->validate_node(id, bits, none, offset));
    EXPECT_TRUE(ix->validate_node(id, bits, v, offset));
  };
  for (uint64_t i = 0; i < kLinked + kLoose; ++i) {
    FilterBitset bits;
    for (uint64_t w = 0; w < i % 3; ++w) bits.words.push_back(i * 0x9E3779B97F4A7C15ULL + w);
    const float f = float(i);
    VR v = VR::full({f, 1.0f - f, f / 3, 2.0f});
    if (i >= kLinked) {
      switch (i % 6) {
        case 0: v = VR::turbo(std::vector<uint8_t>(1 + i % 5, uint8_t(i))); break;
        case 1: v = VR::sq8(std::vector<int8_t>(1 + i % 3, int8_t(i % 100)), 0.25f * f); break;
        case 2: v = VR::binary({i, ~i}); break;
        case 3: v = VR::none(); break;
        case 4: v = VR::full({f, -f, 0.5f}); break;  // not the blocks' dimension
        default: break;
      }
    }
    put(id_of(i), std::move(bits), std::move(v), 3 * i);
  }
  for (uint64_t i = 0; i < kLinked; ++i) {
    const uint64_t layers = i % 9 == 0 ? 2 : 1;
    ix->allocate_layers(id_of(i), layers);
    for (uint64_t l = 0; l < layers; ++l) {
      NeighborList list;
      for (uint64_t k = 1; k <= (l ? 2 : 1 + i % 8); ++k) list.push_back(id_of((i + 37 * k * (l ? 9 : 1)) % kLinked));
      ix->set_layer_neighbors(id_of(i), l, list);
    }
  }
  ix->set_entry_point(id_of(0));
  ix->set_max_layer(1);
  return ix;
}

TEST(IndexFile, BatchedWriterKeepsTheBytes) {
  auto ix = many_batches_index();
  const Bytes b = save(*ix);
  // The digest of the file as the one-node-at-a-time writer wrote it, before batches (at
  // version 8, without the stamp it now closes with).
  Bytes v8(b.begin(), b.end() - kIndexFileStampBytes);
  v8[4] = 8;
  EXPECT_EQ(Bytes(b.end() - kIndexFileStampBytes, b.end()), stamp_trailer(0));
  const u128 sum = hash128(v8);
  EXPECT_EQ(fmt::format("{:016x}{:016x}", u128_hi(sum), u128_lo(sum)), "7384f335af8993921fac60d1e1dc5732") << b.size();
  auto back = load(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node_count(), ix->node_count());
  EXPECT_TRUE(validate_index(*back).empty());
  EXPECT_EQ(save(*back), b);
}

// ---------------------------------------------------------------------------------------------
// Reading: the checks in order

TEST(IndexFile, ReaderChecksAndTexts) {
  Bytes v1 = header(1);
  EXPECT_EQ(read_error(Bytes(v1.begin(), v1.end() - 1)), "IO error: Index file too small");
  EXPECT_EQ(io_kind(Bytes(23)), "InvalidData");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
    const char* kind;
  };
  Bytes v2 = header(2);
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes big_nodes = head_v8(3);
  big_nodes.resize(big_nodes.size() + 100);
  using PutNode = void (*)(Bytes&, u128, const std::vector<std::vector<u128>>&);
  auto list_damage = [](PutNode put) {
    Bytes layers = head_v8(1);
    put(layers, 5, {});
    set_u64(layers, layers.size() - 8, 3);  // layer_count 3 with 0 bytes after it
    Bytes nb = head_v8(1);
    put(nb, 5, {{}});
    set_u64(nb, nb.size() - 8, uint64_t{1} << 60);
    nb.resize(nb.size() + 40);
    Bytes ids = head_v8(1);
    put(ids, 5, {{6}});
    ids.resize(ids.size() - 1);
    Bytes count = head_v8(1);  // a second layer whose count is cut
    put(count, 5, {{6}, {}});
    count.resize(count.size() - 3);
    return std::array<Bytes, 4>{layers, nb, ids, count};
  };
  const auto [layers, nb, ids, count] = list_damage(put_plain_node);
  const auto [f_layers, f_nb, f_ids, f_count] = list_damage(put_float_node);
  Bytes f_cut = head_v8(1);  // floats cut, after a one-word bitset
  put_float_node(f_cut, 5, {});
  f_cut.resize(f_cut.size() - 12);
  auto typed = [](uint8_t type, uint64_t len) {
    Bytes b = head_v8(1);
    put_id(b, 5);
    put_u32(b, 0);
    put_u64(b, 0);
    b.push_back(type);
    put_u64(b, len);
    b.resize(b.size() + 64);
    return b;
  };
  const std::vector<Case> cases = {
      {"v1 without entry point", v1, "Truncated ep_exists", "UnexpectedEof"},
      {"v2 cut in m", cut(v2, 31), "Truncated config.m", "UnexpectedEof"},
      {"v2 cut in m_max0", cut(v2, 39), "Truncated config.m_max0", "UnexpectedEof"},
      {"v2 cut in ml", cut(v2, 60), "Truncated config.ml", "UnexpectedEof"},
      {"v8 cut in flat threshold", cut(head_v8(0), 70), "Truncated flat_threshold", "UnexpectedEof"},
      {"cut in ep_id", cut(head_v8(0), 80), "Truncated ep_id", "UnexpectedEof"},
      {"cut in node_count", cut(head_v8(0), 95), "Truncated node_count", "UnexpectedEof"},
      {"implausible nodes", big_nodes, "node_count (3) exceeds plausible limit for 100 remaining bytes", "InvalidData"},
      {"layer count", layers, "layer_count (3) exceeds remaining data", "InvalidData"},
      {"neighbor overflow", nb, "neighbor_count overflow", "InvalidData"},
      {"neighbor ids", ids, "Truncated neighbor ids", "UnexpectedEof"},
      {"neighbor count", count, "Truncated neighbor_count", "UnexpectedEof"},
      {"layer count, float node", f_layers, "layer_count (3) exceeds remaining data", "InvalidData"},
      {"neighbor overflow, float node", f_nb, "neighbor_count overflow", "InvalidData"},
      {"neighbor ids, float node", f_ids, "Truncated neighbor ids", "UnexpectedEof"},
      {"neighbor count, float node", f_count, "Truncated neighbor_count", "UnexpectedEof"},
      {"floats cut, one-word bitset", f_cut, "Truncated f32 vec", "UnexpectedEof"},
      {"f32 overflow", typed(1, uint64_t{1} << 62), "vec_len overflow (f32)", "InvalidData"},
      {"binary overflow", typed(2, uint64_t{1} << 61), "vec_len overflow (binary)", "InvalidData"},
      {"f32 cut", typed(1, 100), "Truncated f32 vec", "UnexpectedEof"},
      {"binary cut", typed(2, 100), "Truncated binary vec", "UnexpectedEof"},
      {"turbo cut", typed(3, 1000), "Truncated turbo vec", "UnexpectedEof"},
      {"sq8 cut", typed(4, 1000), "Truncated sq8 vec", "UnexpectedEof"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.bytes), "IO error: " + c.text) << c.name;
    EXPECT_EQ(io_kind(c.bytes), c.kind) << c.name;
  }
  // node_count 3 with 135 remaining bytes passes the plausibility test and fails later.
  Bytes ok_nodes = head_v8(3);
  ok_nodes.resize(ok_nodes.size() + 135);
  // The smallest records: 3 × 45 bytes of zeros are three records of node 0, loaded as one.
  auto three = load(ok_nodes);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->node_count(), 1u);
}

TEST(IndexFile, ReaderRejectsMagicAndNewerVersions) {
  Bytes bad = head_v8(0);
  bad[0] = 'X';
  const std::string m = read_error(bad);
  EXPECT_NE(m.find("Incompatible binary format"), std::string::npos) << m;
  EXPECT_NE(m.find("Hint: Index format mismatch: expected magic [81, 78, 68, 88], found [88, 78, 68, 88]"),
            std::string::npos)
      << m;
  EXPECT_EQ(io_kind(bad), "InvalidData");

  Bytes v10 = head_v8(0);
  v10[4] = 10;
  v10[6] = 0xAB;  // bytes 6 and 7 are not part of the version
  v10[7] = 0xCD;
  const std::string n = read_error(v10);
  EXPECT_NE(n.find("Hint: Index format mismatch: file version 10 is newer than this software (max 9)"),
            std::string::npos)
      << n;
  Bytes v8 = head_v8(0);
  v8[6] = 0xAB;
  EXPECT_TRUE(deserialize_from_bytes(v8));
}

// ---------------------------------------------------------------------------------------------
// Reading: versions and loose ends

TEST(IndexFile, OlderVersionsAndOptionalBytes) {
  {  // version 2 has no metric byte: what follows ml is ep_exists.
    Bytes b = header(2);
    b.push_back(1);
    put_id(b, 77);
    put_u64(b, 0);
    auto ix = load(b);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->config().metric, DistanceMetric::Cosine);
    EXPECT_EQ(ix->entry_point(), std::optional<u128>(77));
  }
  struct FlatCase {
    uint16_t version;
    Bytes flat;  // the bytes between the metric and ep_exists
    std::optional<uint64_t> want;
  };
  Bytes with_ft = {1};
  put_u64(with_ft, 12);
  for (const auto& c : std::vector<FlatCase>{{6, {}, 10000}, {7, {0}, std::nullopt}, {7, {2}, std::nullopt},
                                             {7, with_ft, 12}}) {
    Bytes b = header(c.version);
    b.push_back(1);  // Euclidean
    b.insert(b.end(), c.flat.begin(), c.flat.end());
    b.push_back(0);
    put_id(b, 0);
    put_u64(b, 0);
    auto ix = load(b);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->config().flat_threshold, c.want) << c.version;
    EXPECT_EQ(ix->config().metric, DistanceMetric::Euclidean);
    EXPECT_FALSE(ix->entry_point());
  }
}

TEST(IndexFile, F32FillOnlyFromVersionFour) {
  for (uint16_t version : {3, 4}) {
    Bytes b = header(version);
    b.push_back(1);
    b.push_back(0);
    put_id(b, 0);
    put_u64(b, 1);  // the record starts at 90
    put_id(b, 5);
    put_u32(b, 0);
    put_u64(b, 0);
    b.push_back(1);
    put_u64(b, 1);  // vec_len ends at 127
    if (version == 4) b.push_back(0xEE);  // fill, not examined
    put_u32(b, 0x3F800000);  // 1.0f
    put_u64(b, 0);
    auto ix = load(b);
    ASSERT_TRUE(ix) << version;
    EXPECT_EQ(ix->stored_vector(5), std::optional<VR>(VR::full({1.0f}))) << version;
  }
}

TEST(IndexFile, UnknownVectorTypeRepeatedIdsAndTrailer) {
  Bytes b = head_v8(3);
  put_id(b, 5);  // vec_type 7, vec_len 5: no vector, layer_count right after
  put_u32(b, 0);
  put_u64(b, 1);
  b.push_back(7);
  put_u64(b, 5);
  put_u64(b, 1);
  put_u64(b, 1);
  put_id(b, 6);
  put_plain_node(b, 6, {{5}});
  put_plain_node(b, 5, {{6}, {}});  // replaces the first record of 5
  auto ix = load(b);  // ends after the last node: no trailer, no error
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->node_count(), 2u);
  EXPECT_EQ(ix->total_nodes(), 2u);
  EXPECT_EQ(ix->node_layers(5), 2u);
  // Only the last record's lists count: 6 is named once, by it (and 5 once, by 6).
  EXPECT_EQ(ix->inbound_count(6), 1u);
  EXPECT_EQ(ix->inbound_count(5), 1u);
  EXPECT_EQ(ix->storage_offset_of(5), std::optional<uint64_t>(7));
  EXPECT_EQ(ix->stored_vector(5), std::optional<VR>(VR::none()));

  Bytes bad_ivf = b;
  bad_ivf.push_back(1);
  put_u64(bad_ivf, 3);
  bad_ivf.insert(bad_ivf.end(), {0xFF, 0xFF, 0xFF});
  bad_ivf.insert(bad_ivf.end(), {9, 9});  // after the trailer: ignored
  {
    ScopedLogCapture capture;
    ASSERT_TRUE(load(bad_ivf));
    EXPECT_EQ(capture.find("Failed to deserialize IVF index data, will rebuild on first search").size(), 1u);
  }
  Bytes cut_ivf = b;
  cut_ivf.push_back(1);
  put_u64(cut_ivf, 30);
  EXPECT_EQ(read_error(cut_ivf), "IO error: Truncated ivf_data");
  cut_ivf.resize(b.size() + 4);
  EXPECT_EQ(read_error(cut_ivf), "IO error: Truncated ivf_len");
}

// Nodes whose floats fit a block are put in before the others; a node stored twice still keeps
// its last record, whichever kind came first.
TEST(IndexFile, RepeatedIdKeepsItsLastRecordAcrossVectorKinds) {
  auto put_float_node = [](Bytes& b, u128 id, uint64_t offset) {
    put_id(b, id);
    put_u32(b, 0);
    put_u64(b, offset);
    b.push_back(1);
    put_u64(b, 2);
    while (b.size() % 4) b.push_back(0);
    put_u32(b, 0x3f800000);
    put_u32(b, 0x40000000);
    put_u64(b, 1);
    put_u64(b, 0);
  };
  for (bool floats_last : {false, true}) {
    Bytes b = head_v8(3);
    put_float_node(b, 9, 1);  // sets the blocks' dimension
    if (floats_last) {
      put_plain_node(b, 5, {{9}});  // storage offset 7
      put_float_node(b, 5, 3);
    } else {
      put_float_node(b, 5, 3);
      put_plain_node(b, 5, {{9}});
    }
    auto ix = load(b);
    ASSERT_TRUE(ix) << floats_last;
    EXPECT_EQ(ix->node_count(), 2u);
    EXPECT_EQ(ix->storage_offset_of(5), std::optional<uint64_t>(floats_last ? 3 : 7)) << floats_last;
    EXPECT_EQ(ix->stored_vector(5), std::optional<VR>(floats_last ? VR::full({1.0f, 2.0f}) : VR::none()))
        << floats_last;
    EXPECT_EQ(ix->inbound_count(9), floats_last ? 0u : 1u) << floats_last;
  }
}

TEST(IndexFile, StoredIvfComesBack) {
  auto ix = sample_index();
  const std::vector<float> q = {1, 1, 1, 0};
  (void)ix->search_ivf(q, FilterBitset::all_set(), 3);
  ASSERT_TRUE(ix->ivf_bytes());
  const Bytes b = save(*ix);
  auto back = load(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ivf_bytes(), ix->ivf_bytes());
  EXPECT_EQ(save(*back), b);
}

// A file names an id for 16 bytes, a layer for 8 and a node without a vector for 45: a load
// (and a save of what it loaded) must not pay a block with room for floats per such node, a
// node-store block per id without a node, nor a list object or a copy of every list per layer.
TEST(IndexFile, LoadCostsASmallMultipleOfTheFile) {
  constexpr uint64_t kAbsent = 200000, kLayers = 300000, kBare = 40000;
  constexpr uint64_t kDim = 1024;  // a full block is then 4,416 bytes
  constexpr u128 kBareIds = 10'000'000;
  // A node with a vector of kDim ones and one list.
  auto put_full_node = [&](Bytes& b, u128 id, u128 first_absent, uint64_t absent) {
    put_id(b, id);
    put_u32(b, 0);
    put_u64(b, 7);
    b.push_back(1);
    put_u64(b, kDim);
    while (b.size() % 4) b.push_back(0);
    for (uint64_t i = 0; i < kDim; ++i) put_u32(b, 0x3f800000);
    put_u64(b, 1);
    put_u64(b, absent);
    for (uint64_t i = 0; i < absent; ++i) put_id(b, first_absent + i);
  };
  Bytes b = head_v8(2 + kBare);
  put_full_node(b, 1, 1000, kAbsent);
  put_id(b, 2);
  put_u32(b, 0);
  put_u64(b, 7);
  b.push_back(0);
  put_u64(b, 0);
  put_u64(b, kLayers);
  for (uint64_t i = 0; i < kLayers; ++i) put_u64(b, 0);
  // Nodes without a vector, and at the records where a chunk of blocks would begin if slots
  // followed the file (256, 768, 1792, ...), a node with floats.
  for (uint64_t i = 0, next_chunk = 256; i < kBare; ++i) {
    if (i + 2 == next_chunk) {
      put_full_node(b, kBareIds + i, 0, 0);
      next_chunk = 2 * next_chunk + 256;
    } else {
      put_plain_node(b, kBareIds + i, {});
    }
  }
  b.push_back(0);  // no IVF trailer

  auto ix = load(b);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->node_count(), 2 + kBare);
  EXPECT_EQ(ix->node_layers(2), kLayers);
  EXPECT_EQ(ix->inbound_count(1000 + kAbsent - 1), 1u);
  EXPECT_LE(ix->node_store().block_bytes(), 6 * b.size());
  // Byte for byte, at version 9 and with its stamp (a mismatch would print megabytes).
  Bytes v9 = b;
  v9[4] = 9;
  const Bytes stamp = stamp_trailer(0);
  v9.insert(v9.end(), stamp.begin(), stamp.end());
  EXPECT_TRUE(save(*ix) == v9);
}

// Nodes whose floats fit a block take the first slots, and validate_index reports by slot: the
// texts the reader finds must come in that order, not in the file's.
TEST(IndexValidation, ReaderFindsTheTextsInSlotOrder) {
  Bytes b = head_v8(4);
  put_plain_node(b, 7, {{41}});  // no vector: slot 2
  put_plain_node(b, 8, {});      // no layers: slot 3
  for (u128 id : {u128{9}, u128{10}}) {  // floats that fit: slots 0 and 1
    put_id(b, id);
    put_u32(b, 0);
    put_u64(b, 7);
    b.push_back(1);
    put_u64(b, 2);
    while (b.size() % 4) b.push_back(0);
    put_u32(b, 0x3f800000);
    put_u32(b, 0x40000000);
    put_u64(b, 2);
    put_u64(b, id == 9 ? 2 : 1);
    put_id(b, 42);
    if (id == 9) put_id(b, 9);
    put_u64(b, 0);
  }
  b.push_back(0);
  std::vector<std::string> found;
  auto loaded = deserialize_from_bytes(b, &found);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(found, (std::vector<std::string>{
                       "Node 9 references non-existent neighbor 42 at layer 0",
                       "Node 9 has a self-loop at layer 0",
                       "Node 10 references non-existent neighbor 42 at layer 0",
                       "Node 7 references non-existent neighbor 41 at layer 0",
                       "Node 8 has empty neighbors array (expected \u2265" "1 layer)",
                   }));
  EXPECT_EQ(found, validate_index(**loaded));
}

// A load places nodes in slots of its own (nodes whose floats fit a block first, in file
// order): the loaded index must answer every search as the saved one did, ids, order and
// scores, with and without a filter, and a second round trip too.
TEST(IndexFile, LoadedIndexAnswersAsTheSavedOne) {
  auto ix = index_testing::small_graph_index();
  std::mt19937 gen(5);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  auto vec = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = unit(gen);
    return v;
  };
  for (uint64_t i = 0; i < 600; ++i) {
    // Every ninth node's vector is shorter: it lives in its record, not in a block.
    std::vector<float> v = vec();
    if (i % 9 == 4) v.resize(5);
    ASSERT_TRUE(ix->add_with_level((u128{i * 7919} << 64) | (i + 1), i % 2 ? FilterBitset{{1}} : FilterBitset{{2}},
                                   VectorRepresentations::full(v), i, i % 16 == 0 ? 1 + i % 3 : 0));
  }
  auto once = load(save(*ix));
  ASSERT_TRUE(once);
  auto twice = load(save(*once));
  ASSERT_TRUE(twice);
  for (int q = 0; q < 40; ++q) {
    const std::vector<float> v = vec();
    for (const FilterBitset& f : {FilterBitset::all_set(), FilterBitset{{1}}}) {
      const auto want = ix->search_nearest(v, f, 10, nullptr);
      ASSERT_GE(want.size(), 5u);
      for (const CPIndex* got : {once.get(), twice.get()}) {
        const auto have = got->search_nearest(v, f, 10, nullptr);
        ASSERT_EQ(have.size(), want.size()) << q;
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(have[i].id, want[i].id) << q << " " << i;
          EXPECT_EQ(have[i].score, want[i].score) << q << " " << i;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Damage: every truncation and one-byte change of a real file

void expect_survives(const Bytes& damaged, bool must_be_sound) {
  std::vector<std::string> found;  // by the reader, as it reads
  auto r = deserialize_from_bytes(damaged, &found);
  if (!r) return;
  const auto violations = validate_index(**r);
  EXPECT_EQ(found, violations);
  if (must_be_sound) {
    EXPECT_TRUE(violations.empty()) << violations.front();
  }
  (void)(*r)->serialization_order();
  (void)serialize_to_bytes(**r, kClock);
}

TEST(IndexFile, DamagedFilesGiveErrorsNeverCrashes) {
  auto ix = sample_index();
  (void)ix->search_ivf(std::vector<float>{1, 1, 1, 0}, FilterBitset::all_set(), 3);
  const Bytes good = save(*ix);
  ScopedLogCapture quiet;
  for (size_t n = 0; n < good.size(); ++n) expect_survives(Bytes(good.begin(), good.begin() + n), true);
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      Bytes d = good;
      d[i] ^= x;
      // A changed id or list entry can name a node that does not exist: the loader reports
      // that as validation warnings, so only a crash or a bad read would fail here.
      expect_survives(d, false);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Validation

TEST(IndexValidation, TextsOnDamagedIndexes) {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  EXPECT_TRUE(validate_index(*ix).empty());
  Bytes b = head_v8(3);
  put_plain_node(b, 7, {{}, {}, {7}});     // self-loop at layer 2
  put_plain_node(b, 8, {});                // no layers
  put_plain_node(b, 9, {{40, 40, 7}});     // a missing neighbour named twice
  b.push_back(0);
  set_u64(b, 76, 0);
  b[75] = 1;  // entry point 99, not a node
  b[76] = 99;
  auto loaded = load(b);
  ASSERT_TRUE(loaded);
  auto v = validate_index(*loaded);
  std::sort(v.begin(), v.end() - 1);  // nodes are visited in map order; the entry point comes last
  EXPECT_EQ(v, (std::vector<std::string>{
                   "Node 7 has a self-loop at layer 2",
                   "Node 8 has empty neighbors array (expected \u2265" "1 layer)",
                   "Node 9 references non-existent neighbor 40 at layer 0",
                   "Node 9 references non-existent neighbor 40 at layer 0",
                   "Entry point 99 does not exist in the node map",
               }));

  // The reader finds the same texts as it reads, in the same order.
  std::vector<std::string> found;
  ASSERT_TRUE(deserialize_from_bytes(b, &found));
  EXPECT_EQ(found, validate_index(*loaded));

  // The all-ones id is a node id like any other: present when stored, missing when not.
  const u128 ones = ~u128{0};
  Bytes c = head_v8(2);
  put_plain_node(c, ones, {{3}});
  put_plain_node(c, 3, {{ones, 4}});
  c.push_back(0);
  auto with_ones = load(c);
  ASSERT_TRUE(with_ones);
  EXPECT_EQ(validate_index(*with_ones),
            (std::vector<std::string>{"Node 3 references non-existent neighbor 4 at layer 0"}));
  Bytes d = head_v8(1);
  put_plain_node(d, 3, {{ones}});
  d.push_back(0);
  auto without_ones = load(d);
  ASSERT_TRUE(without_ones);
  EXPECT_EQ(validate_index(*without_ones),
            (std::vector<std::string>{fmt::format("Node 3 references non-existent neighbor {} at layer 0",
                                                  u128_to_string(ones))}));
}

}  // namespace
}  // namespace quelm::index_file_test
