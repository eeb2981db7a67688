#include "storage/vstore/file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "storage/vstore/node_record.h"
#include "storage/vstore/segments.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"
#include "vstore_test_util.h"

namespace quelm::file_test {
namespace {

using testing::as_older_version;
using testing::float_node;
using testing::put_u64;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_store;

// The first 4096 bytes of a file, as the disk (page cache) has them.
std::vector<uint8_t> read_head(const std::filesystem::path& p) {
  std::vector<uint8_t> bytes(4096);
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

// The synced cursor stored in a segment file's header.
uint64_t synced_cursor_of(const std::filesystem::path& p) {
  return decode_fixed64(read_head(p).data() + kVstoreSyncedCursorOffset);
}

std::unique_ptr<File> open_ok(const std::filesystem::path& p, uint64_t len, bool ro) {
  auto f = File::open_with_mode(p, len, ro, *FileOps::system());
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? std::move(*f) : nullptr;
}

// `len` bytes of zeros but [from, to) of a fresh segment's header.
std::vector<uint8_t> torn_header(size_t len, size_t from, size_t to) {
  TempDir dir;
  open_ok(dir / "fresh", 4096, false).reset();
  const auto fresh = read_file(dir / "fresh");
  std::vector<uint8_t> bytes(len, 0);
  std::copy(fresh.begin() + std::ptrdiff_t(from), fresh.begin() + std::ptrdiff_t(to), bytes.begin() + std::ptrdiff_t(from));
  return bytes;
}

TEST(VstoreFile, EmptyDataDirectoryGetsFourSegmentsAndTheFirstRecordGoesTo64) {
  TempDir dir;
  SegmentRegistry registry;
  const uint64_t before = unix_ms_now();
  auto segments = registry.open_or_create(dir.path(), false, *FileOps::system());
  ASSERT_TRUE(segments.has_value()) << segments.error().message();
  ASSERT_EQ(segments->size(), 4u);
  ASSERT_EQ(registry.size(), 4u);
  EXPECT_EQ(registry.find(4), nullptr);
  for (uint32_t i = 0; i < 4; ++i) {
    const auto path = dir / kSegmentFileNames[i];
    ASSERT_NE(registry.find(i), nullptr);
    EXPECT_EQ(*registry.find(i), (SegmentDescriptor{path, std::nullopt, 0, 0, uint8_t(i), uint8_t(i)}));
    ASSERT_EQ(std::filesystem::file_size(path), 67108864u);
    const auto bytes = read_head(path);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x51, 0x46, 0x4C, 0x45, 0x04, 0x00, 0x00, 0x00}));
    const uint64_t created = decode_fixed64(bytes.data() + 8);
    EXPECT_GE(created, before);
    EXPECT_LE(created, unix_ms_now());
    EXPECT_EQ(decode_fixed64(bytes.data() + 16), 64u);
    EXPECT_EQ(decode_fixed64(bytes.data() + 24), 64u) << "the synced cursor of a header synced before any record";
    EXPECT_TRUE(std::all_of(bytes.begin() + 32, bytes.begin() + 60, [](uint8_t b) { return b == 0; }))
        << "the stamp of a new segment, then zeros";
    EXPECT_EQ(decode_fixed32(bytes.data() + 60), segment_header_checksum(bytes.data())) << "the header checksum";
  }

  File& seg0 = *(*segments)[0];
  auto r = write_node_to_vstore(seg0, float_node(7, {1.0f, 2.0f, 3.0f}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 64u);
  EXPECT_EQ(seg0.cursor(), 192u);
  ASSERT_TRUE(seg0.flush().has_value());
  const auto bytes = read_head(dir / kSegmentFileNames[0]);
  EXPECT_EQ(decode_fixed64(bytes.data() + 16), 192u);
  EXPECT_EQ(decode_fixed64(bytes.data() + 24), 192u) << "the flush stores the cursor it synced";
  EXPECT_EQ(decode_fixed32(bytes.data() + 60), segment_header_checksum(bytes.data())) << "and seals the header";
  const DiskNodeHeader h = DiskNodeHeader::decode(bytes.data() + 64, 64);
  EXPECT_EQ(h.id, u128(7));
  EXPECT_EQ(h.vector_offset, 128u);
  EXPECT_EQ(h.vector_len, 3u);
  EXPECT_EQ(h.vector_kind(), VectorKind::F32);
  float v[3];
  std::memcpy(v, bytes.data() + 128, 12);
  EXPECT_EQ(v[2], 3.0f);

  // Reopened, the cursor and the record are where they were.
  segments->clear();
  auto again = registry.open_or_create(dir.path(), true, *FileOps::system());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0]->cursor(), 192u);
  auto rec = read_record(*(*again)[0], 64);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(decode_record_vector(*rec), VectorRepresentations::full({1.0f, 2.0f, 3.0f}));
}

TEST(VstoreFile, HeaderReadsAndWritesAreCheckedInOrder) {
  TempDir dir;
  auto file = open_ok(dir / "s", 4096, false);
  ASSERT_TRUE(file);
  DiskNodeHeader h;
  h.id = 9;
  h.vector_offset = 4096;

  struct Case {
    uint64_t offset;
    bool read_only;
    const char* expect;  // error message, or "" for success
  };
  const Case cases[] = {
      {96, false, "misaligned"},
      {4096 + 32, false, "misaligned"},  // misaligned before out of bounds
      {4096, false, "out of bounds"},
      {UINT64_MAX & ~uint64_t{63}, false, "out of bounds"},
      {4096 - 64, false, ""},
      {96, true, "misaligned"},
      {4096, true, "out of bounds"},  // bounds before read-only
      {64, true, "Validation error on read_only: File is read-only"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<File> ro;
    File* target = file.get();
    if (c.read_only) {
      ro = open_ok(dir / "s", 0, true);
      target = ro.get();
    }
    auto w = target->write_header(c.offset, h);
    if (*c.expect == 0) {
      EXPECT_TRUE(w.has_value()) << c.offset;
    } else {
      ASSERT_FALSE(w.has_value()) << c.offset;
      EXPECT_NE(w.error().message().find(c.expect), std::string::npos) << w.error().message();
      if (!c.read_only || c.offset % 64 != 0 || c.offset >= 4096) {
        EXPECT_TRUE(w.error().is<err::Io>());
      }
    }
  }
  EXPECT_EQ(file->write_header(96, h).error().get_if<err::Io>()->error.kind, "InvalidInput");
  EXPECT_EQ(file->write_header(4096, h).error().get_if<err::Io>()->error.kind, "UnexpectedEof");

  // Reads: the same bounds, plus a vector offset that is a multiple of 4.
  EXPECT_TRUE(file->read_header(4096 - 64).has_value());
  EXPECT_FALSE(file->read_header(96).has_value());
  EXPECT_FALSE(file->read_header(4096).has_value());
  EXPECT_FALSE(file->read_header(UINT64_MAX & ~uint64_t{63}).has_value());
  h.vector_offset = 130;
  ASSERT_TRUE(file->write_header(128, h).has_value());
  EXPECT_FALSE(file->read_header(128).has_value());
  // Nothing moved the cursor.
  EXPECT_EQ(file->cursor(), 64u);
}

// Header reads need no lock while a writer (holding the segment's exclusive lock) rewrites
// the header: each read sees one whole header, the one before the rewrite or the one after,
// never a mix of the two (ThreadSanitizer reported the byte copies racing before).
TEST(VstoreFile, LockFreeHeaderReadsSeeOneWholeHeaderWhileItIsRewritten) {
  auto file = File::create_in_memory(4096);
  DiskNodeHeader a;
  a.id = 0x1111111111111111;
  a.vector_offset = 128;
  a.vector_len = 4;
  DiskNodeHeader b = a;
  b.id = 0x2222222222222222;
  b.flags = 8;
  b.vector_len = 7;
  ASSERT_TRUE(file->write_header(64, a));
  const DiskNodeHeader written_a = *file->read_header(64);
  ASSERT_TRUE(file->write_header(64, b));
  const DiskNodeHeader written_b = *file->read_header(64);
  const auto same = [](const DiskNodeHeader& x, const DiskNodeHeader& y) {
    uint8_t bx[DiskNodeHeader::kSize] = {}, by[DiskNodeHeader::kSize] = {};
    x.encode(bx);
    y.encode(by);
    return std::memcmp(bx, by, sizeof bx) == 0;
  };
  ASSERT_FALSE(same(written_a, written_b));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::optional<DiskNodeHeader> h = file->read_header(64);
        mixed += !h || !(same(*h, written_a) || same(*h, written_b));
        ++reads;
      }
    });
  }
  for (int i = 0; i < 20000 || reads.load() < 1000; ++i) ASSERT_TRUE(file->write_header(64, i % 2 ? a : b));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0u) << "of " << reads.load() << " reads";
}

TEST(VstoreFile, GrowthKeepsTheLengthPolicyAndRefusesShrinking) {
  TempDir dir;
  auto file = open_ok(dir / "s", 4096, false);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->grow_to(4096).has_value());
  EXPECT_EQ(file->capacity(), 4096u);
  auto smaller = file->grow_to(4095);
  ASSERT_FALSE(smaller.has_value());
  EXPECT_EQ(smaller.error().message(), "Validation error on new_size: grow_to called with new_size 4095 < current size 4096");

  // A record ending exactly at the capacity (64 + 64 + 3968) does not grow the file...
  ASSERT_TRUE(write_node_to_vstore(*file, float_node(1, std::vector<float>(992, 1.0f))).has_value());
  EXPECT_EQ(file->capacity(), 4096u);
  EXPECT_EQ(file->cursor(), 4096u);
  // ...one more byte does: max(2 x 4096, end + 4096) with end 4096 + 64 + 4.
  ASSERT_TRUE(write_node_to_vstore(*file, float_node(2, std::vector<float>(1, 2.0f))).has_value());
  EXPECT_EQ(file->capacity(), 8260u);
  EXPECT_EQ(read_file(dir / "s").size(), 8260u);
  EXPECT_EQ(file->cursor(), 4224u);
  // The next growth doubles: max(2 x 8260, 4224 + 64 + 4400 + 4096).
  ASSERT_TRUE(write_node_to_vstore(*file, float_node(3, std::vector<float>(1100, 3.0f))).has_value());
  EXPECT_EQ(file->capacity(), 16520u);

  // Records written before the growths read back through the current mapping.
  auto rec = read_record(*file, 64);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->header.id, u128(1));
  EXPECT_EQ(rec->next_offset(), 4096u);
}

TEST(VstoreFile, FailedGrowthLeavesTheFileAsItWas) {
  TempDir dir;
  testing::FailingFileOps ops;
  auto opened = File::open_with_mode(dir / "s", 4096, false, ops);
  ASSERT_TRUE(opened.has_value());
  File& file = **opened;
  ASSERT_TRUE(write_node_to_vstore(file, float_node(1, std::vector<float>(900, 1.0f))).has_value());
  const uint64_t cursor = file.cursor();

  ops.fail(testing::FileOp::Ftruncate, ENOSPC);
  auto refused = write_node_to_vstore(file, float_node(2, std::vector<float>(900, 2.0f)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get_if<err::Io>()->error.code, ENOSPC);
  EXPECT_EQ(file.cursor(), cursor);
  EXPECT_EQ(file.capacity(), 4096u);
  EXPECT_EQ(std::filesystem::file_size(dir / "s"), 4096u);

  // The next attempt grows and appends; the first record is intact.
  auto r = write_node_to_vstore(file, float_node(2, std::vector<float>(900, 2.0f)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, cursor);
  EXPECT_EQ(read_record(file, 64)->header.id, u128(1));
}

// A flush syncs only what may not be on disk: after every kind of change, and at the first
// flush after an open (an earlier process may have left its bytes in the page cache) unless
// the open was told they are on disk; a flush that failed is made again. A cursor that moved
// since the synced cursor was stored costs a second sync, for the synced cursor.
TEST(VstoreFile, FlushSyncsOnlyWhatMayNotBeOnDisk) {
  TempDir dir;
  testing::FailingFileOps ops;
  {
    auto created = File::open_with_mode(dir / "s", 4096, false, ops);
    ASSERT_TRUE(created.has_value());
    File& file = **created;
    ASSERT_TRUE(write_node_to_vstore(file, float_node(1, std::vector<float>(8, 1.0f))).has_value());
    ASSERT_TRUE(file.save_cursor());
  }
  const auto syncs = [&] { return ops.count(testing::FileOp::Fdatasync); };
  using Change = std::function<Status(File&)>;
  const std::vector<std::pair<std::string, Change>> changes{
      {"write_header", [](File& f) { return f.write_header(64, read_record(f, 64)->header); }},
      {"save_cursor", [](File& f) { return f.save_cursor(); }},
      {"as_mut_slice", [](File& f) -> Status {
         if (auto span = f.as_mut_slice(); !span) return fail(span.error());
         return ok();
       }},
      {"append", [](File& f) -> Status {
         if (auto at = write_node_to_vstore(f, float_node(2, std::vector<float>(8, 2.0f))); !at) return fail(at.error());
         return ok();
       }},
  };
  for (const bool trusted : {false, true}) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(fmt::format("{}, {}", name, trusted ? "open trusted" : "open not trusted"));
      auto opened = File::open_with_mode(dir / "s", 4096, false, ops);
      ASSERT_TRUE(opened.has_value());
      File& file = **opened;
      if (trusted) file.assume_synced_at_open();
      const auto moved = [&] { return synced_cursor_of(dir / "s") != file.cursor() ? 1 : 0; };
      size_t before = syncs();
      const int moved_at_open = moved();
      ASSERT_TRUE(file.flush());
      EXPECT_EQ(syncs(), before + (trusted ? 0 : 1 + moved_at_open)) << "the bytes found at the open";
      ASSERT_TRUE(file.flush());
      EXPECT_EQ(syncs(), before + (trusted ? 0 : 1 + moved_at_open)) << "nothing changed since";
      ASSERT_TRUE(change(file));
      const int moved_by_change = moved();
      EXPECT_EQ(moved_by_change, name == "append" ? 1 : 0);
      ops.fail(testing::FileOp::Fdatasync, EIO);
      EXPECT_FALSE(file.flush());
      EXPECT_EQ(moved(), moved_by_change) << "no synced cursor is stored before its records are synced";
      before = syncs();
      ASSERT_TRUE(file.flush());
      EXPECT_EQ(syncs(), before + 1 + moved_by_change) << "the failed sync is made again";
      EXPECT_EQ(moved(), 0);
      ASSERT_TRUE(file.flush());
      EXPECT_EQ(syncs(), before + 1 + moved_by_change);
    }
  }
}

TEST(VstoreFile, StoredCursorIsRoundedOrRecoveredFromTheRecords) {
  TempDir dir;
  const auto path = dir / "s";
  const auto offsets = write_store(path, 8192, 3, 10);  // records at 64, 192, 320; end 448
  const auto clean = read_file(path);
  ASSERT_EQ(decode_fixed64(clean.data() + 16), 448u);

  struct Case {
    uint64_t stored;
    uint64_t expect;
  };
  const Case cases[] = {
      {448, 448},     // as written
      {10, 448},      // below the header: recovered from the records, not reset to 64
      {0, 448},
      {192, 448},     // stale (records after it): recovered, never appended over
  };
  for (const Case& c : cases) {
    auto bytes = clean;
    put_u64(bytes, 16, c.stored);
    write_file(path, bytes);
    for (bool ro : {false, true}) {
      auto file = open_ok(path, 0, ro);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->cursor(), c.expect) << c.stored << (ro ? " ro" : " rw");
    }
    EXPECT_EQ(read_file(path), bytes) << "an open changed the file";
  }

  // An empty segment with a damaged cursor opens empty.
  auto empty = clean;
  std::fill(empty.begin() + 64, empty.end(), 0);
  put_u64(empty, 16, 10);
  write_file(path, empty);
  auto file = open_ok(path, 0, false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->cursor(), 64u);
  (void)offsets;
}

TEST(VstoreFile, BadCursorWithDataAfterTheRecordsIsRefusedAndNothingIsOverwritten) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 3, 10);
  auto bytes = read_file(path);
  put_u64(bytes, 16, 5);
  bytes[2000] = 0x7F;  // something that is not a record, after the last record
  write_file(path, bytes);

  auto rw = File::open_with_mode(path, 0, false, *FileOps::system());
  ASSERT_FALSE(rw.has_value());
  EXPECT_EQ(rw.error().code(), ErrorCode::Wal);
  EXPECT_EQ(rw.error().message(), segment_damaged(path, "the stored cursor 5 is followed by records up to 448 and then by "
                                                        "bytes that are not records (file length 8192); refusing to "
                                                        "append over them")
                                      .message());
  EXPECT_EQ(read_file(path), bytes);
  // Read-only opens (nothing can be overwritten) and sees the records.
  auto ro = open_ok(path, 0, true);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->cursor(), 448u);
}

// Damage that the records contradict the cursor with: a writable open refuses the segment
// naming it, the stored cursor and the file's length (and changes no byte); a read-only open
// reads exactly the records that are still whole.
TEST(VstoreFile, CursorThatTheRecordsContradictIsDamage) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 3, 10);  // records at 64, 192, 320; end 448
  const auto clean = read_file(path);

  struct Case {
    const char* name;
    uint64_t cut;                  // file length after the damage
    std::vector<size_t> zeroed;    // record offsets whose 128 bytes are zeroed
    uint64_t stored;               // the stored cursor
    uint64_t ro_cursor;            // where a read-only open stops
    std::string problem;           // what the refusal says
  };
  const std::vector<Case> cases = {
      {"cut on a record boundary", 320, {}, 448, 320, "the stored cursor 448 lies past the end of the file (320 bytes"},
      {"cut inside a header", 352, {}, 448, 320, "the stored cursor 448 lies past the end of the file (352 bytes"},
      {"cut inside a vector", 400, {}, 448, 320, "the stored cursor 448 lies past the end of the file (400 bytes"},
      {"cut to the first record", 64, {}, 448, 64, "the stored cursor 448 lies past the end of the file (64 bytes"},
      {"cursor word far past the end", 8192, {}, 9000, 448, "the stored cursor 9000 lies past the end of the file (8192"},
      {"last record gone", 8192, {320}, 448, 320, "the records end at 320, before the stored cursor 448 (file length 8192)"},
      {"last two records gone", 8192, {192, 320}, 448, 192,
       "the records end at 192, before the stored cursor 448 (file length 8192)"},
      // Writers store only multiples of 64. Rounded up, this one would vouch for the last record
      // (and, with the file cut between it and its round-up, sent the backward step off the grid).
      {"cursor off the 64-byte grid", 8192, {}, 430, 448,
       "the stored cursor 430 is not a multiple of 64 (file length 8192; the records read up to 448)"},
      {"cursor off the grid, file cut before its round-up", 440, {}, 430, 448,
       "the stored cursor 430 is not a multiple of 64 (file length 440; the records read up to 448)"},
  };
  for (const Case& c : cases) {
    auto bytes = clean;
    for (size_t z : c.zeroed) std::fill(bytes.begin() + long(z), bytes.begin() + long(z) + 128, 0);
    put_u64(bytes, 16, c.stored);
    bytes.resize(c.cut);
    write_file(path, bytes);

    auto rw = File::open_with_mode(path, 0, false, *FileOps::system());
    ASSERT_FALSE(rw.has_value()) << c.name;
    const std::string msg = rw.error().message();
    EXPECT_EQ(rw.error().code(), ErrorCode::Wal) << c.name;
    EXPECT_NE(msg.find("vector-store segment " + path.string() + " is damaged: " + c.problem), std::string::npos)
        << c.name << ": " << msg;
    EXPECT_EQ(read_file(path), bytes) << c.name << ": a refused open changed the file";

    ScopedLogCapture capture;
    auto ro = open_ok(path, 0, true);
    ASSERT_TRUE(ro) << c.name;
    EXPECT_EQ(ro->cursor(), c.ro_cursor) << c.name;
    const auto warned = capture.find("damaged vector-store segment opened read-only; reading the records that walk");
    ASSERT_EQ(warned.size(), 1u) << c.name;
    EXPECT_EQ(*warned[0].field("path"), path.string());
    EXPECT_EQ(*warned[0].field("stored_cursor"), std::to_string(c.stored));
    EXPECT_EQ(*warned[0].field("cursor"), std::to_string(c.ro_cursor));
    std::vector<uint64_t> walked;
    for_each_record(*ro, [&](const StoredRecord& r) { walked.push_back(r.offset); });
    EXPECT_EQ(walked.size(), (c.ro_cursor - 64) / 128) << c.name;
  }

  // A vector whose bytes look like a record header that does not end at the cursor: the open
  // does not take it for the last record (which would refuse a sound segment), it walks.
  {
    const auto crafted = dir / "crafted";
    write_store(crafted, 8192, 3, 10);
    auto f = open_ok(crafted, 0, false);
    ASSERT_TRUE(f);
    std::vector<uint8_t> fake(256, 0);
    const uint64_t q = 448 + 64;  // where the vector starts: a header boundary
    encode_fixed64(fake.data(), 7);                                   // id
    encode_fixed64(fake.data() + 32, q + 64);                         // names its own vector
    encode_fixed32(fake.data() + 52, 1);                              // one float
    encode_fixed32(fake.data() + 56, uint32_t(VectorKind::F32) << kVectorKindShift);
    std::vector<float> values(64);
    std::memcpy(values.data(), fake.data(), fake.size());
    ASSERT_TRUE(write_node_to_vstore(*f, float_node(9, values)));
    ASSERT_EQ(f->cursor(), 448u + 64 + 256);
    f.reset();
    auto again = open_ok(crafted, 0, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cursor(), 448u + 64 + 256);
  }

  // A record damaged in place does not contradict the cursor: the later ones still walk, the
  // open succeeds, and the record's checksum reports the damage on reads.
  auto bytes = clean;
  bytes[192 + 33] ^= 0x10;  // record 2's vector offset
  write_file(path, bytes);
  auto rw = open_ok(path, 0, false);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->cursor(), 448u);
}

// A header zeroed or torn in front of records is no unfinished creation, nor is a header byte
// no fresh header holds: each is refused, never initialised over (that would reset the cursor
// and let appends overwrite the records).
TEST(VstoreFile, ZeroedHeaderInFrontOfRecordsIsRefused) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 2, 4);
  const auto whole = read_file(path);
  auto zeroed = whole;
  std::fill(zeroed.begin(), zeroed.begin() + 64, 0);
  auto torn = zeroed;
  std::copy(whole.begin(), whole.begin() + 2, torn.begin());
  auto foreign = torn_header(8192, 0, 2);
  foreign[40] = 1;  // zero in every fresh header, and no record anywhere
  for (const auto& bytes : {zeroed, torn, foreign}) {
    write_file(path, bytes);
    for (bool ro : {false, true}) {
      auto f = File::open_with_mode(path, 0, ro, *FileOps::system());
      ASSERT_FALSE(f.has_value()) << ro;
      EXPECT_TRUE(f.error().is<err::IncompatibleFormat>()) << f.error().message();
    }
    EXPECT_EQ(read_file(path), bytes);
  }
}

// A new segment's header is synced at its creation, before any record can follow it (at a
// power cut a record's pages may reach the disk before the header's); after that a segment
// without a record has nothing to sync, so a flush before its first append syncs nothing.
TEST(VstoreFile, ANewSegmentSyncsItsHeaderAndThenNothingUntilItHoldsARecord) {
  TempDir dir;
  testing::FailingFileOps ops;
  const auto syncs = [&] { return ops.count(testing::FileOp::Fdatasync) + ops.count(testing::FileOp::Fsync); };
  for (const bool preexisting : {false, true}) {
    SCOPED_TRACE(preexisting ? "an all-zero file" : "no file");
    const auto path = dir / (preexisting ? "zeros" : "new");
    if (preexisting) write_file(path, std::vector<uint8_t>(8192, 0));
    const size_t before = syncs();
    auto file = File::open_with_mode(path, 4096, false, ops);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE((*file)->initialised());
    const size_t opened = syncs();
    EXPECT_GT(opened, before) << "the header is synced before a record can follow it";
    ASSERT_TRUE((*file)->flush());
    EXPECT_EQ(syncs(), opened);
    ASSERT_TRUE(write_node_to_vstore(**file, float_node(1, std::vector<float>(8, 1.0f))).has_value());
    ASSERT_TRUE((*file)->save_cursor());
    ASSERT_TRUE((*file)->flush());
    EXPECT_EQ(syncs(), opened + 2) << "the record, then the synced cursor";
  }
  // An existing segment is no new one: its bytes may only be in the page cache.
  auto again = File::open_with_mode(dir / "new", 4096, false, ops);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->initialised());
}

// A crash between an append's vector and its header leaves vector bytes behind the stored
// cursor with no header in front: the append was never acknowledged, and a writable open clears
// the bytes (a copy of them set aside first) so that later appends find clean space. Should a
// record follow them, they are damage in front of records and the segment is refused.
TEST(VstoreFile, AnAppendCutBeforeItsHeaderIsClearedByAWritableOpen) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 3, 10);  // records end at 448, the stored cursor
  auto torn = read_file(path);
  for (size_t i = 512; i < 1000; ++i) torn[i] = uint8_t(i | 1);  // the next record's 122 floats
  write_file(path, torn);

  auto ro = open_ok(path, 0, true);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->cursor(), 448u);
  ro.reset();
  EXPECT_EQ(read_file(path), torn);

  ScopedLogCapture capture;
  auto rw = open_ok(path, 0, false);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->cursor(), 448u);
  rw.reset();
  const auto cleared = read_file(path);
  EXPECT_TRUE(std::all_of(cleared.begin() + 448, cleared.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<uint8_t>(cleared.begin() + 64, cleared.begin() + 448),
            std::vector<uint8_t>(torn.begin() + 64, torn.begin() + 448));
  EXPECT_EQ(std::vector<uint8_t>(cleared.begin(), cleared.begin() + 24),
            std::vector<uint8_t>(torn.begin(), torn.begin() + 24));
  // The sync after the clearing put the records on the disk: the synced cursor is theirs.
  EXPECT_EQ(decode_fixed64(cleared.data() + kVstoreSyncedCursorOffset), 448u);
  const auto warned = capture.find("vector store: clearing the bytes of an unfinished append after the last record");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("offset"), "448");
  EXPECT_EQ(*warned[0].field("bytes"), std::to_string(1000 - 448));
  EXPECT_EQ(*warned[0].field("copy"), path.string() + ".corrupt");
  EXPECT_EQ(read_file(path.string() + ".corrupt"), std::vector<uint8_t>(torn.begin() + 448, torn.begin() + 1000));

  // What would go wrong otherwise: a shorter record appended there would leave the rest of
  // those bytes after it, and no later open could find where the records end.
  {
    auto f = open_ok(path, 0, false);
    ASSERT_TRUE(f);
    ASSERT_EQ(*write_node_to_vstore(*f, float_node(9, {1.0f, 2.0f, 3.0f, 4.0f})), 448u);
  }
  auto reopened = open_ok(path, 0, false);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->cursor(), 576u);
  reopened.reset();

  // The same bytes with a record after them: not an unfinished append.
  auto damaged = torn;
  std::copy(torn.begin() + 64, torn.begin() + 192, damaged.begin() + 1024);  // record 1 again, at 1024
  put_u64(damaged, 1024 + 32, 1024 + 64);                                    // naming its own vector there
  write_file(path, damaged);
  auto refused = File::open_with_mode(path, 0, false, *FileOps::system());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            segment_damaged(path, "bytes that are not records follow the stored cursor 448, and records follow them "
                                  "(file length 8192); refusing to append over them")
                .message());
  EXPECT_EQ(read_file(path), damaged);
}

// A magic that the header's checksum shows damaged (it matches with "QFLE" put back) is damage
// to the segment, refused naming it; without a checksum to tell (a version without it, or a
// file of another kind) the file is of another format. Both modes refuse, and nothing changes.
TEST(VstoreFile, DamagedMagicIsRefusedInBothModesAndTheRecordsSurvive) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 2, 4);
  auto bytes = read_file(path);
  bytes[0] = 'X';
  write_file(path, bytes);
  for (bool ro : {false, true}) {
    auto f = File::open_with_mode(path, 0, ro, *FileOps::system());
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(),
              segment_damaged(path, "its magic reads [88, 70, 76, 69] where the header's checksum says [81, 70, 76, "
                                    "69]: the file header is damaged")
                  .message());
  }
  EXPECT_EQ(read_file(path), bytes);

  as_older_version(bytes);
  write_file(path, bytes);
  for (bool ro : {false, true}) {
    auto f = File::open_with_mode(path, 0, ro, *FileOps::system());
    ASSERT_FALSE(f.has_value());
    const auto* e = f.error().get_if<err::IncompatibleFormat>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hint, path.string() + ": expected magic [81, 70, 76, 69], found [88, 70, 76, 69]");
    EXPECT_EQ(e->expected_version, kVectorStoreVersion);
    EXPECT_EQ(e->found_version, kVectorStoreOlderVersion);
  }
  EXPECT_EQ(read_file(path), bytes);
}

TEST(VstoreFile, OnlyFilesWithoutRecordsAreInitialised) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    uint64_t expect_len;
  };
  const Case cases[] = {
      {"empty", {}, 4096},
      {"short", std::vector<uint8_t>(10, 0xAB), 4096},       // shorter than the header
      {"zeros", std::vector<uint8_t>(8192, 0), 8192},        // an unfinished creation
      // A creation's header is not synced: a crash may leave any part of it, zeros after.
      {"torn magic", torn_header(8192, 0, 2), 8192},
      {"only the creation time", torn_header(8192, 8, 16), 8192},
      {"all but the magic", torn_header(8192, 4, 64), 8192},
  };
  for (const Case& c : cases) {
    const auto path = dir / c.name;
    write_file(path, c.content);
    auto f = open_ok(path, 4096, false);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->cursor(), 64u);
    EXPECT_EQ(f->capacity(), c.expect_len);
    f.reset();
    const auto bytes = read_file(path);
    ASSERT_EQ(bytes.size(), c.expect_len) << c.name;
    EXPECT_EQ(std::memcmp(bytes.data(), "QFLE\x04\x00\x00\x00", 8), 0) << c.name;
    EXPECT_EQ(decode_fixed64(bytes.data() + 16), 64u);
  }
  // Read-only, a short file is refused with its path; a missing one cannot be opened.
  write_file(dir / "ten", std::vector<uint8_t>(10, 0));
  auto ro = File::open_with_mode(dir / "ten", 0, true, *FileOps::system());
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().message(), "Validation error on file_size: File " + (dir / "ten").string() + " too small");
  EXPECT_TRUE(File::open_with_mode(dir / "missing", 0, true, *FileOps::system()).error().is<err::Io>());
}

// An open's check of a segment before it writes anything (File::open_to_check): what a
// writable open would create or initialise reads as an empty segment, what it would clear is
// left where it is with the cursor the writer would settle on, and what it refuses is refused
// with the same error. No byte of any file changes, and no file is made.
TEST(VstoreFile, ACheckForAWriterRefusesWhatTheWriterRefusesAndWritesNothing) {
  TempDir dir;
  const auto unfinished_append = [] {
    TempDir d;
    write_store(d / "s", 8192, 3, 10);  // records end at 448, the stored cursor
    auto bytes = read_file(d / "s");
    for (size_t i = 512; i < 1000; ++i) bytes[i] = uint8_t(i | 1);
    return bytes;
  }();
  auto junk_then_records = unfinished_append;
  std::copy(unfinished_append.begin() + 64, unfinished_append.begin() + 192, junk_then_records.begin() + 1024);
  put_u64(junk_then_records, 1024 + 32, 1024 + 64);
  auto bad_magic = unfinished_append;
  bad_magic[0] = 'X';
  auto cut_in_header = unfinished_append;
  cut_in_header.resize(40);
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> content;  // none: no file
    uint64_t cursor = 0;                          // 0: refused
  };
  const Case cases[] = {
      {"missing", std::nullopt, 64},
      {"shorter than its header", std::vector<uint8_t>(10, 0xAB), 64},
      {"a creation's zeros", std::vector<uint8_t>(8192, 0), 64},
      {"a creation's torn header", torn_header(8192, 4, 64), 64},
      {"an unfinished append after the records", unfinished_append, 448},
      {"bytes that are not records, then records", junk_then_records},
      {"a damaged magic", bad_magic},
      {"cut inside a header that vouches for records", cut_in_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    if (c.content) write_file(path, *c.content);
    const auto names_before = testing::list_dir(dir.path());
    auto checked = File::open_to_check(path, *FileOps::system());
    EXPECT_EQ(testing::list_dir(dir.path()), names_before) << "the check made a file";
    if (c.content) {
      EXPECT_EQ(read_file(path), *c.content) << "the check changed the file";
    }
    if (c.cursor != 0) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message();
      EXPECT_EQ((*checked)->cursor(), c.cursor);
      EXPECT_EQ((*checked)->path(), path);
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    auto writer = File::open_with_mode(path, 0, false, *FileOps::system());
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(checked.error().message(), writer.error().message());
  }
}

// A segment cut inside its header is not a creation cut short once its stored cursor says it
// held records: initialising it would drop them, and the engine would serve the database
// without them.
TEST(VstoreFile, SegmentCutInsideAHeaderThatVouchesForRecordsIsRefused) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 2, 4);
  const auto whole = read_file(path);
  for (size_t keep : {size_t{24}, size_t{27}, size_t{63}}) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
    write_file(path, cut);
    auto f = File::open_with_mode(path, 4096, false, *FileOps::system());
    ASSERT_FALSE(f.has_value()) << keep;
    const uint64_t cursor = decode_fixed64(whole.data() + 16);
    EXPECT_EQ(f.error().code(), ErrorCode::Wal);
    EXPECT_EQ(f.error().message(), segment_damaged(path, "the file was cut to " + std::to_string(keep) +
                                                             " bytes, inside its header, whose stored cursor " +
                                                             std::to_string(cursor) + " says it held records")
                                       .message());
    EXPECT_EQ(read_file(path), cut) << keep;
  }
  // The header of an empty segment vouches for nothing: cut, it is initialised again.
  const auto empty = dir / "empty";
  open_ok(empty, 4096, false).reset();
  const auto fresh = read_file(empty);
  write_file(empty, std::vector<uint8_t>(fresh.begin(), fresh.begin() + 40));
  auto f = open_ok(empty, 4096, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cursor(), 64u);
}

TEST(VstoreFile, VersionsAboveFourAreRefused) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 4096, 1, 2);
  auto bytes = read_file(path);
  ASSERT_EQ(decode_fixed16(bytes.data() + 4), 4) << "a new segment is of version 4";
  for (uint16_t version : {0, 1, 2, 3, 4, 5}) {
    bytes[4] = uint8_t(version);
    seal_segment_header(bytes.data());  // as the version that wrote it left it
    write_file(path, bytes);
    for (bool ro : {false, true}) {
      auto f = File::open_with_mode(path, 0, ro, *FileOps::system());
      if (version <= 4) {
        EXPECT_TRUE(f.has_value()) << version;
      } else {
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().get_if<err::IncompatibleFormat>()->hint,
                  path.string() + ": file version 5 is newer than this software (max 4)");
      }
    }
  }
}

TEST(VstoreFile, ReadOnlyMappingsRefuseChanges) {
  TempDir dir;
  write_store(dir / "s", 4096, 1, 2);
  auto f = open_ok(dir / "s", 0, true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->save_cursor().error().message(), "Validation error on read_only: File is read-only");
  EXPECT_EQ(f->as_mut_slice().error().message(), "Validation error on read_only: File is read-only");
  EXPECT_EQ(f->remap_mut().error().message(), "Validation error on read_only: read-only");
  EXPECT_EQ(f->replace_backing_file(4096).error().message(), "Validation error on read_only: read-only");
  EXPECT_FALSE(f->grow_to(8192).has_value());
  EXPECT_EQ(f->capacity(), 4096u);
  auto w = write_node_to_vstore(*f, float_node(5, {1.0f}));
  EXPECT_EQ(w.error().message(), "Validation error on read_only: File is read-only");
  EXPECT_EQ(f->cursor(), 192u);
}

TEST(VstoreFile, HeapFilesStartWithAHeaderAndGrowByCopying) {
  auto f = File::create_in_memory(10);
  EXPECT_EQ(f->capacity(), 64u);
  EXPECT_EQ(f->cursor(), 64u);
  EXPECT_EQ(f->mode(), FileMode::Heap);
  const auto bytes = f->mmap_bytes();
  EXPECT_EQ(std::memcmp(bytes.data(), "QFLE\x04\x00\x00\x00", 8), 0);
  EXPECT_EQ(decode_fixed64(bytes.data() + 16), 64u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 4, 0u);

  auto r = write_node_to_vstore(*f, float_node(3, {1.0f, 2.0f, 3.0f}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(f->capacity(), 4236u);  // max(2 x 64, 140 + 4096)
  auto rec = read_record(*f, 64);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(decode_record_vector(*rec), VectorRepresentations::full({1.0f, 2.0f, 3.0f}));
  // The bytes taken before the growth stay readable.
  EXPECT_EQ(bytes[0], 'Q');
  EXPECT_TRUE(f->remap_mut().has_value());
  EXPECT_EQ(f->grow_to(1).error().code(), ErrorCode::Validation);

  auto too_big = AlignedBytes::zeroed((uint64_t{1} << 63) - 3);
  EXPECT_EQ(too_big.error().message(),
            "Validation error on alloc: in-memory vstore buffer size 9223372036854775805 overflows layout with align 4");

  // An append whose growth the system refuses (a caller's vector of 4 MiB): the resource error,
  // the cursor where it was and the earlier record intact.
  {
    ScopedAllocationLimit limit(1 << 20);
    auto refused = write_node_to_vstore(*f, float_node(4, std::vector<float>(1 << 20, 0.5f)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::ResourceLimit) << refused.error().message();
  }
  EXPECT_EQ(f->cursor(), 192u);
  EXPECT_EQ(f->capacity(), 4236u);
  auto kept = read_checked_record(*f, 64, 3);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  auto next = write_node_to_vstore(*f, float_node(5, {4.0f}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 192u);
}

TEST(VstoreFile, LegacyStoreIsMigratedOnlyByAWritableOpen) {
  TempDir dir;
  write_store(dir / "vector_store.quelm", 4096, 2, 3);
  const auto legacy = read_file(dir / "vector_store.quelm");
  {
    SegmentRegistry registry;
    auto ro = registry.open_or_create(dir.path(), true, *FileOps::system());
    ASSERT_TRUE(ro.has_value());
    ASSERT_EQ(ro->size(), 1u);
    EXPECT_EQ((*ro)[0]->path(), dir / "vector_store.quelm");
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.find(0)->path, dir / "vstore_L0.quelm");  // registered as tier 0
    EXPECT_EQ((*ro)[0]->cursor(), 320u);
    EXPECT_TRUE(std::filesystem::exists(dir / "vector_store.quelm"));
  }
  ScopedLogCapture capture;
  SegmentRegistry registry;
  auto rw = registry.open_or_create(dir.path(), false, *FileOps::system());
  ASSERT_TRUE(rw.has_value());
  ASSERT_EQ(rw->size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir / "vector_store.quelm"));
  EXPECT_EQ((*rw)[0]->cursor(), 320u);
  EXPECT_EQ(read_file(dir / "vstore_L0.quelm"), legacy);
  bool logged = false;
  for (const auto& e : capture.events()) logged |= e.message == "Migrated legacy vector_store.quelm → vstore_L0.quelm";
  EXPECT_TRUE(logged);

  // Read-only without L0: the segments that exist take the next positions.
  rw->clear();
  std::filesystem::remove(dir / "vstore_L0.quelm");
  std::filesystem::remove(dir / "vstore_L2.quelm");
  SegmentRegistry partial;
  auto ro = partial.open_or_create(dir.path(), true, *FileOps::system());
  ASSERT_TRUE(ro.has_value());
  ASSERT_EQ(ro->size(), 2u);
  EXPECT_EQ((*ro)[1]->path(), dir / "vstore_L3.quelm");
  // The registry keeps the tier numbers: 1 and 3, nothing under 0 and 2.
  EXPECT_EQ(partial.find(0), nullptr);
  EXPECT_EQ(partial.find(1)->path, dir / "vstore_L1.quelm");
  EXPECT_EQ(partial.find(2), nullptr);
  EXPECT_EQ(partial.find(3)->tier, 3);
}

// A segment or legacy file that cannot be inspected fails the open: taken for absent, the
// legacy store would be left aside for a fresh, empty segment 0, and a read-only open would
// skip a segment.
TEST(VstoreFile, ASegmentThatCannotBeInspectedFailsTheOpen) {
  struct Case {
    const char* file;
    bool read_only;
  };
  for (const Case& c : {Case{"vector_store.quelm", false}, Case{"vstore_L2.quelm", true}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_store(dir / "vector_store.quelm", 4096, 2, 3);
    if (c.read_only) write_store(dir / "vstore_L2.quelm", 4096, 1, 3);
    testing::FailingFileOps ops;
    ops.fail_at((dir / c.file).string(), testing::FileOp::Stat, EIO);
    SegmentRegistry registry;
    auto r = registry.open_or_create(dir.path(), c.read_only, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "IO error: " + (dir / c.file).string() + ": Input/output error (os error 5)");
    EXPECT_TRUE(std::filesystem::exists(dir / "vector_store.quelm"));
    EXPECT_FALSE(std::filesystem::exists(dir / "vstore_L0.quelm"));
  }
}

TEST(VstoreFile, ReplacedBackingFileIsMappedAnewAndOldBytesStayReadable) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 4096, 2, 3);
  auto f = open_ok(path, 0, false);
  ASSERT_TRUE(f);
  const auto old = f->mmap_bytes();
  // A rewritten file (one record) renamed over the segment's path.
  write_store(dir / "s.tmp", 4096, 1, 5);
  std::filesystem::rename(dir / "s.tmp", path);
  ASSERT_TRUE(f->replace_backing_file(4096).has_value());
  EXPECT_EQ(f->capacity(), 4096u);
  auto rec = read_record(*f, 64);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->header.vector_len, 5u);
  EXPECT_EQ(DiskNodeHeader::decode(old.data() + 64, 64).vector_len, 3u);  // the old mapping lives on
  EXPECT_EQ(f->replace_backing_file(8192).error().code(), ErrorCode::Validation);
}


// ---- a full disk, and the file's length on the disk ----

// Bytes of the file the disk holds blocks for.
uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return uint64_t(st.st_blocks) * 512;
}

// An append's blocks are allocated through the file layer before a byte goes through the
// mapping, where a write into a hole of a full disk is a bus error: a refused allocation is
// the append's error, with the cursor and the file's bytes as they were, and the next append
// after room is made goes where the refused one would have. A refusal of the allocation
// ahead falls back to what the record needs; a file system without fallocate gets zeros.
TEST(VstoreFile, AFullDiskRefusesAnAppendBeforeAnythingIsWrittenThroughTheMapping) {
  struct Case {
    const char* name;
    int err;
    size_t times;            // refused fallocate calls
    bool appends;            // the append goes through all the same
    size_t fallocate_calls;  // those reaching the system for the first append
  };
  const Case cases[] = {
      {"no space at all", ENOSPC, testing::FailingFileOps::kAlways, false, 0},
      {"no space ahead, room for the record", ENOSPC, 1, true, 1},
      {"a file system without fallocate", EOPNOTSUPP, testing::FailingFileOps::kAlways, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "s";
    testing::FailingFileOps ops;
    auto opened = File::open_with_mode(path, 1 << 20, false, ops);
    ASSERT_TRUE(opened.has_value());
    File& file = **opened;
    ASSERT_TRUE(write_node_to_vstore(file, float_node(1, std::vector<float>(100, 1.0f))).has_value());
    const uint64_t cursor = file.cursor();
    ASSERT_TRUE(file.flush());
    const auto before = read_file(path);

    // Past what the first append reserved ahead.
    const UnifiedNode big = float_node(2, std::vector<float>(40000, 2.0f));
    ops.clear_calls();
    ops.fail(testing::FileOp::Fallocate, c.err, 0, c.times);
    auto appended = write_node_to_vstore(file, big);
    EXPECT_EQ(ops.count(testing::FileOp::Fallocate), c.fallocate_calls);
    if (!c.appends) {
      ASSERT_FALSE(appended.has_value());
      ASSERT_NE(appended.error().get_if<err::Io>(), nullptr) << appended.error().message();
      EXPECT_EQ(appended.error().get_if<err::Io>()->error.code, ENOSPC);
      EXPECT_NE(appended.error().message().find(path.string() + ": No space left on device"), std::string::npos)
          << appended.error().message();
      EXPECT_EQ(file.cursor(), cursor);
      ASSERT_TRUE(file.flush());
      auto after = read_file(path);
      EXPECT_EQ(after.size(), file.capacity());
      after.resize(before.size());
      EXPECT_EQ(after, before) << "a refused append changed the file";
      ops.heal();
      appended = write_node_to_vstore(file, big);
    }
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    EXPECT_EQ(*appended, cursor);
    if (c.err == EOPNOTSUPP) {
      EXPECT_GT(ops.count(testing::kAnyWrite), 0u) << "the free space is written instead";
      ops.clear_calls();
      ASSERT_TRUE(write_node_to_vstore(file, big).has_value());
      EXPECT_EQ(ops.count(testing::FileOp::Fallocate), 0u) << "a refusal is remembered";
    }
    ASSERT_TRUE(file.save_cursor());
    ASSERT_TRUE(file.flush());
    EXPECT_GE(allocated_bytes(path), file.cursor()) << "every byte up to the cursor has its block";
    auto reopened = open_ok(path, 0, false);
    ASSERT_TRUE(reopened);
    auto rec = read_record(*reopened, cursor);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(decode_record_vector(*rec).to_f32(), big.vector.to_f32());
  }
}

// The allocation runs ahead of the appends: a thousand records of 768 floats make a few
// dozen calls, not one each, and hold at most an eighth more of the disk than they fill
// (64 KiB at least).
TEST(VstoreFile, AppendsAllocateAheadInChunksOfAnEighth) {
  TempDir dir;
  const auto path = dir / "s";
  testing::FailingFileOps ops;
  auto opened = File::open_with_mode(path, kSegmentInitialLen, false, ops);
  ASSERT_TRUE(opened.has_value());
  File& file = **opened;
  ops.clear_calls();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(write_node_to_vstore(file, float_node(u128(i + 1), std::vector<float>(768, float(i)))).has_value());
  }
  const uint64_t cursor = file.cursor();
  EXPECT_EQ(cursor, 64u + 1000 * 3136);
  EXPECT_LE(ops.count(testing::FileOp::Fallocate), 30u);
  EXPECT_GE(ops.count(testing::FileOp::Fallocate), 10u) << "the reservation runs far ahead";
  ASSERT_TRUE(file.save_cursor());
  ASSERT_TRUE(file.flush());
  EXPECT_GE(allocated_bytes(path), cursor);
  EXPECT_LE(allocated_bytes(path), cursor + cursor / 8 + (64 << 10) + 8192);
}

// A file's new length is synced before anything can be written past the old one: at a power
// cut the header's page, cursor included, may reach the disk through the mapping at any
// moment after that, and a cursor past the end of the file is refused as damage. Creation
// and growth alike end with the length change and then a sync; a failed sync fails the
// growth, which leaves the File at its old capacity.
TEST(VstoreFile, ANewLengthIsSyncedBeforeAnythingIsWrittenPastTheOldOne) {
  TempDir dir;
  testing::FailingFileOps ops;
  const auto length_and_syncs = [&] {
    std::vector<testing::FileOp> out;
    for (testing::FileOp op : ops.ops()) {
      if (op == testing::FileOp::Ftruncate || op == testing::FileOp::Fdatasync || op == testing::FileOp::Fsync) {
        out.push_back(op);
      }
    }
    return out;
  };
  const std::vector<testing::FileOp> length_then_sync{testing::FileOp::Ftruncate, testing::FileOp::Fdatasync};

  auto opened = File::open_with_mode(dir / "s", 4096, false, ops);
  ASSERT_TRUE(opened.has_value());
  File& file = **opened;
  EXPECT_EQ(length_and_syncs(), length_then_sync) << "the creation";

  ASSERT_TRUE(write_node_to_vstore(file, float_node(1, std::vector<float>(100, 1.0f))).has_value());
  ops.clear_calls();
  ASSERT_TRUE(file.grow_to(8192));
  auto seen = length_and_syncs();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<testing::FileOp>(seen.end() - 2, seen.end()), length_then_sync) << "a growth";

  ops.fail(testing::FileOp::Fdatasync, EIO, 1);  // the sync after the length change
  EXPECT_FALSE(file.grow_to(16384));
  EXPECT_EQ(file.capacity(), 8192u);
  ASSERT_TRUE(file.grow_to(16384));
  EXPECT_EQ(file.capacity(), 16384u);
}

// A stored cursor past the end of the file, opened writable with the verdict left to the
// caller (what a power cut leaves when the header's page reached the disk and the new length
// did not): the open writes nothing and takes no append until the caller decides. The check
// for a writer reports the same finding and settles nothing. Accepted, the stray bytes after
// the last whole record are set aside and cleared, the cursor stored, and a later plain open
// finds a sound segment.
TEST(VstoreFile, ACursorPastTheEndWaitsForTheCallersVerdict) {
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 3, 10);  // records at 64, 192, 320; stored cursor 448
  auto cut = read_file(path);
  cut.resize(400);  // inside the third record's vector
  as_older_version(cut);  // no synced cursor, no header checksum
  write_file(path, cut);

  auto refused = File::open_with_mode(path, 0, false, *FileOps::system());
  ASSERT_FALSE(refused.has_value());
  const std::string what =
      "the stored cursor 448 lies past the end of the file (400 bytes; the records read up to 320): the file was cut "
      "or its header damaged";
  const std::string damage = segment_damaged(path, what).message();
  EXPECT_EQ(refused.error().message(), damage);
  auto check_refused = File::open_to_check(path, *FileOps::system());
  ASSERT_FALSE(check_refused.has_value());
  EXPECT_EQ(check_refused.error().message(), refused.error().message());

  auto checked = File::open_to_check(path, *FileOps::system(), CutTail::Defer);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  ASSERT_TRUE((*checked)->cut_tail().has_value());
  EXPECT_EQ((*checked)->cursor(), 320u);
  const Status check_settled = (*checked)->accept_cut_tail();
  ASSERT_FALSE(check_settled.has_value()) << "the check settles nothing";
  EXPECT_EQ(check_settled.error().code(), ErrorCode::Validation);
  checked->reset();
  EXPECT_EQ(read_file(path), cut) << "the check changed the file";

  auto deferred = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
  ASSERT_TRUE(deferred.has_value()) << deferred.error().message();
  File& file = **deferred;
  ASSERT_TRUE(file.cut_tail().has_value());
  EXPECT_EQ(file.cut_tail()->stored_cursor, 448u);
  EXPECT_EQ(file.cut_tail()->file_len, 400u);
  EXPECT_EQ(file.cut_tail()->records_end, 320u);
  EXPECT_EQ(what, file.cut_tail()->what);
  auto checked_again = File::open_to_check(path, *FileOps::system(), CutTail::Defer);
  ASSERT_TRUE(checked_again.has_value()) << checked_again.error().message();
  EXPECT_EQ((*checked_again)->cut_tail(), file.cut_tail()) << "the check and the writer find one tail";
  checked_again->reset();
  EXPECT_EQ(file.cursor(), 320u);
  auto append = write_node_to_vstore(file, float_node(9, {1.0f}));
  ASSERT_FALSE(append.has_value());
  EXPECT_EQ(append.error().message(), damage);
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(read_file(path), cut) << "nothing is written before the verdict";

  ScopedLogCapture capture;
  ASSERT_TRUE(file.accept_cut_tail());
  EXPECT_FALSE(file.cut_tail().has_value());
  EXPECT_EQ(capture.find("vector-store segment cut short by a crash: its length did not reach the disk; the log's "
                         "records since the last checkpoint are appended again")
                .size(),
            1u);
  EXPECT_EQ(read_file(path.string() + ".corrupt"), std::vector<uint8_t>(cut.begin() + 320, cut.end()));
  const auto settled = read_file(path);
  EXPECT_EQ(decode_fixed64(settled.data() + 16), 320u);
  EXPECT_TRUE(std::all_of(settled.begin() + 320, settled.end(), [](uint8_t b) { return b == 0; }));
  // A record that ends inside the file's last 63 bytes still grows it: its cursor, a
  // multiple of 64, must not lie past the end.
  ASSERT_EQ(*write_node_to_vstore(file, float_node(9, std::vector<float>(4, 1.0f))), 320u);  // ends at 400
  EXPECT_EQ(file.cursor(), 448u);
  EXPECT_GE(file.capacity(), 448u);
  ASSERT_TRUE(file.flush());
  deferred->reset();

  auto plain = open_ok(path, 0, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cursor(), 448u);
  EXPECT_EQ(read_record(*plain, 320)->header.id, u128(9));
}

// A power cut keeps any mix of the pages written since the last sync, the header's among them.
// Three records synced (the synced cursor 448), three appended after (cursor 832), then the
// tail left as a cut may leave it. An open that replays its log (CutTail::Defer) keeps the
// records that follow the synced cursor whole, sets aside whatever comes after them (copied to
// "<segment>.corrupt", then zeroed) and stores the cursor there, but not the synced cursor: the
// records past it may be of writes its log lost, which the engine's open marks dead, and only a
// flush after those marks moves it. The check for it finds the same cursor and writes nothing. A file whose records do not reach the synced cursor is damaged,
// whatever the caller: refused, no file changed, and the file put back opens.
TEST(VstoreFile, TheTailAfterTheSyncedCursorIsACrashTail) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> cut;
    uint64_t cursor;  // where the whole records end
  };
  const auto zero = [](std::vector<uint8_t>& b, size_t from, size_t to) {
    std::fill(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(to), uint8_t{0});
  };
  const std::vector<Case> cases{
      {"the header's page new, the last two records' pages old", [&](auto& b) { zero(b, 576, 832); }, 576},
      {"a byte of the first record after the sync as it was", [](auto& b) { b[448 + 64 + 5] ^= 0x40; }, 448},
      {"the header's page old, a record after the sync missing, a later one there",
       [&](auto& b) {
         put_u64(b, kVstoreCursorOffset, 448);
         zero(b, 576, 704);
       },
       576},
      {"the header's page old, every record after the sync whole",
       [](auto& b) { put_u64(b, kVstoreCursorOffset, 448); }, 832},
      {"the vector of an append cut before its header", [](auto& b) { b[832 + 64 + 3] = 7; }, 832},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "s";
    write_store(path, 8192, 3, 10);
    {
      auto file = File::open_with_mode(path, 0, false, *FileOps::system());
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE((*file)->flush());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_node_to_vstore(**file, float_node(u128(10 + i), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
      ASSERT_EQ((*file)->cursor(), 832u);
    }
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_EQ(synced_cursor_of(path), 448u);
    c.cut(bytes);
    write_file(path, bytes);

    auto checked = File::open_to_check(path, *FileOps::system(), CutTail::Defer);
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ((*checked)->cursor(), c.cursor);
    EXPECT_FALSE((*checked)->cut_tail().has_value());
    checked->reset();
    EXPECT_EQ(read_file(path), bytes) << "the check changed the file";

    auto opened = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ((*opened)->cursor(), c.cursor);
    opened->reset();
    const std::vector<uint8_t> after = read_file(path);
    EXPECT_EQ(synced_cursor_of(path), 448u) << "the open vouched for the records past the synced cursor";
    EXPECT_TRUE(std::equal(after.begin() + 64, after.begin() + ptrdiff_t(c.cursor), bytes.begin() + 64))
        << "a kept byte changed";
    EXPECT_TRUE(std::all_of(after.begin() + ptrdiff_t(c.cursor), after.end(), [](uint8_t b) { return b == 0; }));
    size_t last = bytes.size();
    while (last > c.cursor && bytes[last - 1] == 0) --last;
    const auto aside = path.string() + ".corrupt";
    if (last == c.cursor) {
      EXPECT_FALSE(std::filesystem::exists(aside));
    } else {
      ASSERT_TRUE(std::filesystem::exists(aside));
      EXPECT_EQ(read_file(aside), std::vector<uint8_t>(bytes.begin() + ptrdiff_t(c.cursor), bytes.begin() + ptrdiff_t(last)));
    }
    // The plain open refuses a stored cursor that its records do not reach: it was settled.
    auto again = open_ok(path, 0, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cursor(), c.cursor);
    EXPECT_EQ(read_record(*again, 64)->header.id, u128(1));
    // A change, then a flush: now the synced cursor moves.
    ASSERT_TRUE(write_node_to_vstore(*again, float_node(u128(20), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
    ASSERT_TRUE(again->flush());
    EXPECT_EQ(synced_cursor_of(path), again->cursor());
  }

  // Damage below the synced cursor: records a sync made durable are gone.
  TempDir dir;
  const auto path = dir / "s";
  write_store(path, 8192, 3, 10);
  {
    auto file = File::open_with_mode(path, 0, false, *FileOps::system());
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->flush());
  }
  const std::vector<uint8_t> good = read_file(path);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the file cut inside the synced records" : "the synced records after the first zeroed");
    std::vector<uint8_t> bad = good;
    if (cut) {
      bad.resize(400);
    } else {
      std::fill(bad.begin() + 192, bad.begin() + 448, uint8_t{0});
    }
    write_file(path, bad);
    const std::string what =
        cut ? "the file ends at 400, before its synced cursor 448 (the records read up to 320): records a sync made "
              "durable are missing; the file was cut or its header damaged"
            : "the records end at 192, before the synced cursor 448 (file length 8192): records a sync made durable "
              "are missing";
    auto checked = File::open_to_check(path, *FileOps::system(), CutTail::Defer);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), segment_damaged(path, what).message());
    auto refused = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::Wal);
    EXPECT_EQ(refused.error().message(), segment_damaged(path, what).message());
    EXPECT_EQ(read_file(path), bad) << "a refused open changed the file";
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".corrupt"));
    write_file(path, good);
    auto put_back = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    ASSERT_TRUE(put_back.has_value()) << put_back.error().message();
    EXPECT_EQ((*put_back)->cursor(), 448u);
  }
}


// ---- the segment header ----

// Three records synced (the synced cursor 448), three appended after (cursor 832): the file as
// a killed writer leaves it.
std::vector<uint8_t> synced_then_appended(const std::filesystem::path& path) {
  write_store(path, 8192, 3, 10);
  auto file = File::open_with_mode(path, 0, false, *FileOps::system());
  EXPECT_TRUE(file.has_value());
  EXPECT_TRUE((*file)->flush());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(write_node_to_vstore(**file, float_node(u128(10 + i), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
  }
  file->reset();
  return read_file(path);
}

// What the refusal of a header that fails its checksum says about `bytes`.
std::string fails_its_checksum(const std::vector<uint8_t>& b) {
  return fmt::format("its header fails its checksum (stored {:#010x}, computed {:#010x}; version {}, flags {}, "
                     "synced cursor {}, stamp {}, file length {}): the file header is damaged",
                     decode_fixed32(b.data() + 60), segment_header_checksum(b.data()), decode_fixed16(b.data() + 4),
                     decode_fixed16(b.data() + 6), decode_fixed64(b.data() + 24), decode_fixed64(b.data() + 32),
                     b.size());
}

// Every header byte but the stored cursor is written by one write call with the checksum over
// them, so a power cut leaves them whole: any of them changed is damage, refused by the check
// for a writer and by the writer's open, before either writes, naming the segment; the file put
// back opens. The synced and stored cursors must lie where a record ends (a header sealed over a
// damaged synced cursor, or one without a checksum, is refused by its records); a stored cursor
// past the whole records is the crash tail's, below them the records recover it.
TEST(VstoreFile, ADamagedHeaderIsRefusedBeforeTheFirstWrite) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::optional<std::string> refusal;  // the refusal's words after the segment, else opens
    uint64_t cursor = 832;                // the cursor of an open that goes on
    bool read_only_reads = false;         // a read-only open warns and reads up to 832
    const char* read_only_warning =
        "damaged vector-store segment header opened read-only; reading the records that walk";
  };
  const auto flip = [](size_t at, uint8_t bit) {
    return [at, bit](std::vector<uint8_t>& b) { b[at] ^= bit; };
  };
  const auto sealed = [](std::function<void(std::vector<uint8_t>&)> edit) {
    return [edit](std::vector<uint8_t>& b) {
      edit(b);
      seal_segment_header(b.data());
    };
  };
  const char* kCursorWarning = "damaged vector-store segment opened read-only; reading the records that walk";
  const std::vector<Case> cases{
      {"a bit of the version (4 becomes 0)", flip(4, 4), "", 832, true},
      {"a bit of the version (4 becomes 6)", flip(4, 2), "", 832, true},
      {"no checksum",
       [](std::vector<uint8_t>& b) { encode_fixed32(b.data() + 60, 0); },
       "its header carries no checksum, which every header of version 4 carries (flags 0, synced cursor 448, stamp "
       "0, file length 8192): the file header is damaged",
       832, true},
      {"a bit of the flags", flip(7, 0x10), "", 832, true},
      {"a bit of the creation time", flip(9, 1), "", 832, true},
      {"bit 6 of the synced cursor (448 becomes 384)", flip(24, 0x40), "", 832, true},
      {"a bit of the stamp", flip(33, 4), "", 832, true},
      {"a bit of the zeros", flip(45, 0x80), "", 832, true},
      {"a bit of the checksum", flip(61, 2), "", 832, true},
      {"a bit of the magic", flip(1, 1),
       "its magic reads [81, 71, 76, 69] where the header's checksum says [81, 70, 76, 69]: the file header is "
       "damaged"},
      {"the synced cursor inside a record, the header sealed over it", sealed(flip(24, 0x40)),
       "the synced cursor 384 lies inside the record at 320, which ends at 448 (file length 8192): no writer stores "
       "a cursor there; the file header is damaged"},
      {"the synced cursor inside a record, no checksum (version 2)",
       [](std::vector<uint8_t>& b) {
         b[4] = 2;
         b[24] ^= 0x40;
         encode_fixed32(b.data() + 60, 0);
       },
       "the synced cursor 384 lies inside the record at 320, which ends at 448 (file length 8192): no writer stores "
       "a cursor there; the file header is damaged"},
      // A read-only open checks no synced cursor: it takes the stored one, and one inside a whole
      // record vouches for none of the records, which it reads past with a warning.
      {"the stored cursor inside a record after the sync", [](auto& b) { put_u64(b, kVstoreCursorOffset, 768); },
       "the stored cursor 768 is not where a record ends (synced cursor 448, the records read up to 832, file "
       "length 8192): no writer stores a cursor there; the file header is damaged",
       832, true, kCursorWarning},
      {"the stored cursor inside a synced record", [](auto& b) { put_u64(b, kVstoreCursorOffset, 256); },
       "the stored cursor 256 is not where a record ends (synced cursor 448, the records read up to 832, file "
       "length 8192): no writer stores a cursor there; the file header is damaged",
       832, true, kCursorWarning},
      {"the stored cursor past the records, zeros after them", [](auto& b) { put_u64(b, kVstoreCursorOffset, 1024); },
       std::nullopt},
      {"the stored cursor where a record ends, whole records after it",
       [](auto& b) { put_u64(b, kVstoreCursorOffset, 576); }, std::nullopt},
      {"the stored cursor where a synced record ends", [](auto& b) { put_u64(b, kVstoreCursorOffset, 192); },
       std::nullopt},
      // What an open of a creation cut short keeps, and the flush after it leaves beside the
      // synced cursor: it vouches for nothing.
      {"a stored cursor word below 64", [](auto& b) { put_u64(b, kVstoreCursorOffset, 0); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "s";
    const std::vector<uint8_t> good = synced_then_appended(path);
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    write_file(path, bad);
    auto checked = File::open_to_check(path, *FileOps::system(), CutTail::Defer);
    auto opened = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    if (!c.refusal) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message();
      EXPECT_EQ((*checked)->cursor(), c.cursor);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ((*opened)->cursor(), c.cursor);
      EXPECT_FALSE(std::filesystem::exists(path.string() + ".corrupt"));
      continue;
    }
    const std::string what = c.refusal->empty() ? fails_its_checksum(bad) : *c.refusal;
    EXPECT_FALSE(checked.has_value()) << "the check took it";
    if (!checked.has_value()) {
      EXPECT_EQ(checked.error().message(), segment_damaged(path, what).message());
    }
    EXPECT_FALSE(opened.has_value()) << "the writable open took it";
    if (!opened.has_value()) {
      EXPECT_EQ(opened.error().code(), ErrorCode::Wal);
      EXPECT_EQ(opened.error().message(), segment_damaged(path, what).message());
    }
    opened = nullptr;
    EXPECT_EQ(read_file(path), bad) << "a refused open changed the file";
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".corrupt"));
    if (c.read_only_reads) {
      ScopedLogCapture capture;
      auto read_only = File::open_with_mode(path, 0, true, *FileOps::system());
      ASSERT_TRUE(read_only.has_value()) << read_only.error().message();
      EXPECT_EQ((*read_only)->cursor(), 832u);
      EXPECT_EQ(capture.find(c.read_only_warning).size(), 1u);
    }
    write_file(path, good);
    auto put_back = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    ASSERT_TRUE(put_back.has_value()) << put_back.error().message();
    EXPECT_EQ((*put_back)->cursor(), 832u);
    EXPECT_EQ(read_record(**put_back, 704)->header.id, u128(12));
  }
}

// A version-2 header sealed by the release that stamped it, whose synced cursor the release
// before stamps then stored without the checksum (bytes 24..31 alone, at its flush; with the
// cursor at 16..23 in a layout compaction's copy): read as that release's, by its rules (the
// synced cursor checked against the records), written_by_older_release; the first flush stores
// it at version 3, sealed. The same bytes in a version-3 header, or with a byte that release
// never writes changed, are damage.
TEST(VstoreFile, AHeaderWhoseSyncedCursorTheOlderReleaseStoredOpensByItsRules) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::optional<std::string> refusal;  // "": fails its checksum
  };
  const auto older = [](uint64_t synced) {
    return [synced](std::vector<uint8_t>& b) {
      b[4] = 2;
      seal_segment_header(b.data());
      put_u64(b, kVstoreSyncedCursorOffset, synced);
    };
  };
  const auto then = [](auto first, std::function<void(std::vector<uint8_t>&)> second) {
    return [first, second](std::vector<uint8_t>& b) {
      first(b);
      second(b);
    };
  };
  const std::vector<Case> cases{
      {"its flush stored the synced cursor at the records' end", older(832), std::nullopt},
      {"its flush stored a synced cursor below records past it", older(576), std::nullopt},
      {"its compaction's copy: the cursor and the synced cursor",
       then(older(832), [](auto& b) { put_u64(b, kVstoreCursorOffset, 832); }), std::nullopt},
      {"the synced cursor inside a record", older(384),
       "the synced cursor 384 lies inside the record at 320, which ends at 448 (file length 8192): no writer stores "
       "a cursor there; the file header is damaged"},
      {"the same bytes in a version-3 header",
       [](auto& b) { put_u64(b, kVstoreSyncedCursorOffset, 832); }, ""},
      {"the flags changed too", then(older(832), [](auto& b) { b[6] ^= 1; }), ""},
      {"the zeros changed too", then(older(832), [](auto& b) { b[45] ^= 0x80; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "s";
    std::vector<uint8_t> bytes = synced_then_appended(path);
    c.edit(bytes);
    write_file(path, bytes);
    if (c.refusal) {
      for (bool ro : {false, true}) {
        auto f = File::open_with_mode(path, 0, ro, *FileOps::system(), CutTail::Defer);
        if (ro) continue;  // a read-only open reads past damage with a warning
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().message(),
                  segment_damaged(path, c.refusal->empty() ? fails_its_checksum(bytes) : *c.refusal).message());
      }
      EXPECT_EQ(read_file(path), bytes) << "a refused open changed the file";
      continue;
    }
    {
      ScopedLogCapture capture;
      auto read_only = File::open_with_mode(path, 0, true, *FileOps::system());
      ASSERT_TRUE(read_only.has_value()) << read_only.error().message();
      EXPECT_TRUE((*read_only)->written_by_older_release());
      EXPECT_FALSE((*read_only)->header_doubted());
      EXPECT_EQ(capture
                    .find("vector-store segment written by an older release: its header's synced cursor was stored "
                          "without the checksum; its flush stamp is not compared with the rest of the folder, its "
                          "synced cursor is checked against the records, and the next flush stores the header at the "
                          "current version")
                    .size(),
                1u);
    }
    auto file = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_TRUE((*file)->written_by_older_release());
    EXPECT_EQ((*file)->cursor(), 832u);
    EXPECT_EQ(read_file(path), bytes) << "the open wrote";
    ASSERT_TRUE((*file)->flush());
    const std::vector<uint8_t> head = read_head(path);
    EXPECT_EQ(decode_fixed16(head.data() + 4), kVectorStoreVersion);
    EXPECT_EQ(decode_fixed64(head.data() + kVstoreSyncedCursorOffset), 832u);
    EXPECT_EQ(decode_fixed32(head.data() + kVstoreHeaderChecksumOffset), segment_header_checksum(head.data()));
    file = nullptr;
    auto again = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE((*again)->written_by_older_release());
  }
}

// The synced cursor a header was sealed with, solved from its checksum once bytes 24..31 were
// rewritten: found below the limit, not above it; a header changed elsewhere, or without a
// checksum, has none.
TEST(VstoreFile, TheSyncedCursorAHeaderWasSealedWithIsSolvedFromItsChecksum) {
  std::vector<uint8_t> head(kVstoreHeaderSize, 0);
  std::memcpy(head.data(), "QFLE", 4);
  head[4] = 2;
  put_u64(head, 8, 0x0000019A2B3C4D5EULL);  // a creation time
  put_u64(head, kVstoreStampOffset, 7);
  const uint64_t big = (uint64_t{1} << 37) + 320;
  for (const uint64_t sealed : {uint64_t{64}, uint64_t{448}, uint64_t{1} << 20, big}) {
    SCOPED_TRACE(sealed);
    std::vector<uint8_t> b = head;
    put_u64(b, kVstoreSyncedCursorOffset, sealed);
    seal_segment_header(b.data());
    put_u64(b, kVstoreCursorOffset, sealed + 4096);
    put_u64(b, kVstoreSyncedCursorOffset, sealed + 4096);
    EXPECT_EQ(sealed_synced_cursor(b.data(), uint64_t{1} << 38), sealed);
    EXPECT_EQ(sealed_synced_cursor(b.data(), sealed), std::nullopt) << "not below the limit";
  }
  std::vector<uint8_t> b = head;
  put_u64(b, kVstoreSyncedCursorOffset, 448);
  seal_segment_header(b.data());
  put_u64(b, kVstoreSyncedCursorOffset, 832);
  for (const size_t at : {size_t{4}, size_t{6}, size_t{9}, size_t{33}, size_t{45}}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> changed = b;
    changed[at] ^= 1;
    EXPECT_EQ(sealed_synced_cursor(changed.data(), uint64_t{1} << 30), std::nullopt);
  }
  encode_fixed32(b.data() + kVstoreHeaderChecksumOffset, 0);
  EXPECT_EQ(sealed_synced_cursor(b.data(), uint64_t{1} << 30), std::nullopt) << "no checksum";
}

// Headers of versions without the checksum (0 at bytes 60..63), with a synced cursor or
// without one (0 at bytes 24..31, as versions before it left), and of older format versions,
// open as they did; the first flush that stores the synced cursor writes the checksum and the
// current version too, and the stamp is carried. A stamp set is stored by the next flush, even with nothing else
// changed, sealed with the rest, and carried by later flushes and opens.
TEST(VstoreFile, OlderHeadersOpenAsBeforeAndTheFirstFlushSealsThem) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  const std::vector<Case> cases{
      {"no synced cursor, no checksum", [](auto& b) { as_older_version(b); }},
      {"a synced cursor, no checksum",
       [](auto& b) {
         b[4] = 2;
         encode_fixed32(b.data() + 60, 0);
       }},
      {"version 1, no checksum",
       [](auto& b) {
         as_older_version(b);
         b[4] = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "s";
    std::vector<uint8_t> bytes = synced_then_appended(path);
    c.edit(bytes);
    write_file(path, bytes);
    auto file = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ((*file)->cursor(), 832u);
    EXPECT_EQ(read_head(path), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4096)) << "the open wrote";
    ASSERT_TRUE((*file)->flush());
    const std::vector<uint8_t> head = read_head(path);
    EXPECT_EQ(decode_fixed64(head.data() + kVstoreSyncedCursorOffset), 832u);
    EXPECT_EQ(decode_fixed32(head.data() + kVstoreHeaderChecksumOffset), segment_header_checksum(head.data()));
    EXPECT_EQ(decode_fixed16(head.data() + 4), kVectorStoreVersion) << "the version is raised";
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 4), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4));
    EXPECT_EQ(std::vector<uint8_t>(head.begin() + 6, head.begin() + 16),
              std::vector<uint8_t>(bytes.begin() + 6, bytes.begin() + 16));
    EXPECT_EQ(decode_fixed64(head.data() + kVstoreCursorOffset), 832u) << "the cursor written with it";
  }

  TempDir dir;
  const auto path = dir / "s";
  synced_then_appended(path);
  auto file = open_ok(path, 0, false);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->flush());
  EXPECT_EQ(file->stored_stamp(), 0u);
  file->set_stamp(0x1234);
  EXPECT_EQ(file->stored_stamp(), 0u) << "stored by the next flush";
  ASSERT_TRUE(file->flush());
  EXPECT_EQ(file->stored_stamp(), 0x1234u);
  std::vector<uint8_t> head = read_head(path);
  EXPECT_EQ(decode_fixed64(head.data() + kVstoreStampOffset), 0x1234u);
  EXPECT_EQ(decode_fixed32(head.data() + kVstoreHeaderChecksumOffset), segment_header_checksum(head.data()));
  ASSERT_TRUE(write_node_to_vstore(*file, float_node(u128(30), {1, 2, 3})));
  ASSERT_TRUE(file->flush());
  file.reset();
  head = read_head(path);
  EXPECT_EQ(decode_fixed64(head.data() + kVstoreSyncedCursorOffset), 960u);
  EXPECT_EQ(decode_fixed64(head.data() + kVstoreStampOffset), 0x1234u) << "carried by a later flush";
  auto again = File::open_with_mode(path, 0, false, *FileOps::system(), CutTail::Defer);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->stored_stamp(), 0x1234u);
}

}  // namespace
}  // namespace quelm::file_test
