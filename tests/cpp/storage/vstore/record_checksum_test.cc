// Record checksums: what the append stores, how header rewrites keep it current without hiding
// damage, the corrupt-storage error of a checked read, and the record scan over damaged
// segments, which never hands out a damaged record as whole and never loses an undamaged one.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/crc32c.h"
#include "storage/vstore/node_record.h"
#include "testing/temp_dir.h"
#include "vstore_test_util.h"

namespace quelm::record_checksum_test {
namespace {

using testing::float_node;
using testing::TempDir;

// The checksum as the format page defines it, computed here from the bytes alone.
uint32_t crc_of_record(const uint8_t* base, uint64_t offset, uint64_t vector_bytes) {
  std::vector<uint8_t> bytes(base + offset, base + offset + 64 + vector_bytes);
  std::fill(bytes.begin() + 48, bytes.begin() + 52, 0);
  const uint32_t crc = crc32c::value(bytes);
  return crc == 0 ? 1 : crc;
}

uint32_t stored_checksum(const File& f, uint64_t offset) {
  return decode_fixed32(f.mmap_bytes().data() + offset + 48);
}

TEST(RecordChecksum, AppendStoresTheCrcOfHeaderAndVectorBytes) {
  auto file = File::create_in_memory(8192);
  const VectorRepresentations vectors[] = {VectorRepresentations::full({1.0f, -2.0f, 3.5f}),
                                           VectorRepresentations::sq8({1, -1, 2, -2, 127}, 0.5f),
                                           VectorRepresentations::binary({7, 8}), VectorRepresentations::none()};
  for (const VectorRepresentations& v : vectors) {
    UnifiedNode n(99);
    n.vector = v;
    const uint64_t r = *write_node_to_vstore(*file, n);
    const DiskNodeHeader h = *file->read_header(r);
    ASSERT_NE(h.checksum, 0u);
    EXPECT_EQ(h.checksum, crc_of_record(file->mmap_bytes().data(), r, h.stored_vector_bytes()));
    EXPECT_TRUE(read_record(*file, r)->verifies());
  }
}

// Delete, eviction and compaction rewrite a header in place: the checksum follows the new
// bytes. A record that was damaged before the rewrite stays damaged, and one written without a
// checksum gets one.
TEST(RecordChecksum, HeaderRewritesKeepItCurrentButNeverHideDamage) {
  auto file = File::create_in_memory(8192);
  const uint64_t a = *write_node_to_vstore(*file, float_node(1, {1.0f, 2.0f}));
  const uint64_t b = *write_node_to_vstore(*file, float_node(2, {3.0f, 4.0f}));
  uint8_t* bytes = (*file->as_mut_slice()).data();

  DiskNodeHeader h = *file->read_header(a);
  h.flags |= kNodeFlagDeleted;
  h.hot = 1;
  ASSERT_TRUE(file->write_header(a, h));
  EXPECT_TRUE(read_record(*file, a)->verifies());
  EXPECT_TRUE(file->read_header(a)->is_deleted());

  bytes[b + 64] ^= 0x01;  // a vector bit of b
  const uint32_t damaged = stored_checksum(*file, b);
  DiskNodeHeader hb = *file->read_header(b);
  hb.hot = 1;
  ASSERT_TRUE(file->write_header(b, hb));
  EXPECT_EQ(stored_checksum(*file, b), damaged);
  EXPECT_FALSE(read_record(*file, b)->verifies());

  encode_fixed32(bytes + a + 48, 0);  // as written before checksums
  EXPECT_TRUE(read_record(*file, a)->verifies());
  h = *file->read_header(a);
  ASSERT_TRUE(file->write_header(a, h));
  EXPECT_EQ(stored_checksum(*file, a), crc_of_record(bytes, a, 8));
}

TEST(RecordChecksum, CheckedReadReportsCorruptStorageForTheNode) {
  auto file = File::create_in_memory(8192);
  const uint64_t r = *write_node_to_vstore(*file, float_node(5, {1.0f, 2.0f, 3.0f}));
  uint8_t* bytes = (*file->as_mut_slice()).data();
  auto message = [&](uint64_t index_offset, u128 id) {
    auto rec = read_checked_record(*file, index_offset, id);
    if (rec) return std::string("ok");
    EXPECT_EQ(rec.error().code(), ErrorCode::Wal) << "the kind of the open's refusals of damage";
    return rec.error().message();
  };
  // The segment's damage, as the open's refusals name it (a heap segment has no file).
  const auto corrupt = [](const std::string& what) {
    return segment_damaged("(in memory)", "the record of node " + what).message();
  };
  EXPECT_EQ(message(r | 2, 5), "ok");  // the segment number rides in the low bits
  EXPECT_EQ(message(r | 2, 6), corrupt("6 at offset 64 of segment 2 belongs to node 5"));
  EXPECT_EQ(message(128 | 2, 5), corrupt("5 at offset 128 of segment 2 does not read as a record"));
  // A damaged id is damage, not another node's record: the checksum covers it.
  bytes[r + 1] ^= 0x10;
  EXPECT_EQ(message(r, 5), corrupt(fmt::format("5 at offset 64 of segment 0 fails its checksum (stored {:#010x}, "
                                               "computed {:#010x})",
                                               stored_checksum(*file, r), crc_of_record(bytes, r, 12))));
  bytes[r + 1] ^= 0x10;
  bytes[r + 64 + 5] ^= 0x20;
  EXPECT_EQ(message(r, 5), corrupt(fmt::format("5 at offset 64 of segment 0 fails its checksum (stored {:#010x}, "
                                               "computed {:#010x})",
                                               stored_checksum(*file, r), crc_of_record(bytes, r, 12))));
}

// A segment of records of several sizes and kinds, each remembered with its bytes.
struct Written {
  u128 id;
  uint64_t offset;
  std::vector<uint8_t> bytes;  // header and vector, as written
};

std::vector<Written> write_mixed(File& file, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Written> out;
  for (int i = 0; i < count; ++i) {
    UnifiedNode n(u128(1000 + i));
    switch (rng() % 4) {
      case 0: n.vector = VectorRepresentations::full(std::vector<float>(1 + rng() % 40, float(i) + 0.25f)); break;
      case 1: n.vector = VectorRepresentations::sq8(std::vector<int8_t>(1 + rng() % 90, int8_t(i)), 1.5f); break;
      case 2: n.vector = VectorRepresentations::binary(std::vector<uint64_t>(1 + rng() % 9, uint64_t(i) * 77)); break;
      default: break;  // no vector
    }
    const uint64_t r = *write_node_to_vstore(file, n);
    const auto rec = *read_record(file, r);
    std::vector<uint8_t> bytes(rec.head.begin(), rec.head.end());
    bytes.insert(bytes.end(), rec.vector.begin(), rec.vector.end());
    out.push_back({n.id, r, std::move(bytes)});
  }
  return out;
}

// One to three flipped bits at random offsets among the records, many times over: every record
// the scan hands out as verified is exactly a record as written, every record whose bytes were
// not touched is handed out as verified, and every touched one lies in a damaged stretch.
// Nothing vanishes silently and nothing wrong is served.
TEST(RecordScan, FlippedBitsAreFoundAndStepOverNeverHidingAnUntouchedRecord) {
  std::mt19937 rng(20240611);
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto file = File::create_in_memory(64 << 10);
    const std::vector<Written> written = write_mixed(*file, 30, uint32_t(run));
    uint8_t* bytes = (*file->as_mut_slice()).data();
    const uint64_t cursor = file->cursor();
    std::set<uint64_t> flipped;
    for (int k = 0, flips = 1 + int(rng() % 3); k < flips; ++k) {
      const uint64_t at = 64 + rng() % (cursor - 64);
      bytes[at] ^= uint8_t(1u << (rng() % 8));
      flipped.insert(at);
    }
    std::map<uint64_t, bool> seen;  // offset -> verified
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    scan_records(
        *file,
        [&](const StoredRecord& r, bool verified) {
          EXPECT_TRUE(seen.emplace(r.offset, verified).second);
          if (!verified) return;
          auto it = std::find_if(written.begin(), written.end(), [&](const Written& w) { return w.offset == r.offset; });
          ASSERT_NE(it, written.end()) << r.offset;
          std::vector<uint8_t> got(r.head.begin(), r.head.end());
          got.insert(got.end(), r.vector.begin(), r.vector.end());
          EXPECT_EQ(got, it->bytes) << "a verified record differs from what was written at " << r.offset;
        },
        [&](uint64_t offset, uint64_t n) { skipped.emplace_back(offset, n); });
    for (const Written& w : written) {
      const auto first = flipped.lower_bound(w.offset);
      const bool touched = first != flipped.end() && *first < w.offset + w.bytes.size();
      const auto it = seen.find(w.offset);
      if (!touched) {
        ASSERT_NE(it, seen.end()) << "an untouched record was not found at " << w.offset;
        EXPECT_TRUE(it->second) << w.offset;
        continue;
      }
      const bool in_stretch = std::any_of(skipped.begin(), skipped.end(), [&](const auto& s) {
        return s.first <= w.offset && w.offset < s.first + s.second;
      });
      EXPECT_TRUE(in_stretch) << "a damaged record at " << w.offset;
      if (it != seen.end()) {
        EXPECT_FALSE(it->second) << w.offset;
      }
    }
  }
}

// A segment written before checksums (every checksum 0): records read as before, and damage
// that breaks a record's framing is stepped over to the next record that frames.
TEST(RecordScan, SegmentsWithoutChecksumsStillWalk) {
  auto file = File::create_in_memory(16 << 10);
  const std::vector<Written> written = write_mixed(*file, 10, 7);
  uint8_t* bytes = (*file->as_mut_slice()).data();
  for (const Written& w : written) encode_fixed32(bytes + w.offset + 48, 0);
  bytes[written[4].offset + 32] ^= 0x40;  // record 4 no longer names its own vector
  std::vector<uint64_t> found;
  uint64_t damage = 0;
  scan_records(
      *file, [&](const StoredRecord& r, bool verified) {
        EXPECT_TRUE(verified);
        found.push_back(r.offset);
      },
      [&](uint64_t offset, uint64_t) { damage = offset; });
  EXPECT_EQ(damage, written[4].offset);
  ASSERT_EQ(found.size(), 9u);
  EXPECT_EQ(found[4], written[5].offset);
}

}  // namespace
}  // namespace quelm::record_checksum_test
