/*
 * Drives MultiWriter in temporary directories and compares the files left on disk with the handles
 * and BlobFile objects it returns. A test creates the writer, writes key, sequence number and
 * value, then consumes the writer with finish(), which yields the completed files; only after that
 * are the bytes read back. Records are picked apart by record_at(), which decodes the layout on
 * its own instead of going through the store's reader. The later tests cover the life of a file:
 * rotation at the target size, relocation of stored bytes, deletion with the last handle, and
 * cleanup after injected I/O errors.
 */
#include "store/table/blob_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "store/common/hash.h"
#include "testing/failing_file_ops.h"
#include "store/table/file_inspect.h"
#include "store/common/encode.h"
#include "store/common/compression.h"

namespace quelm::store::blob::blob_writer_test {
namespace {

using testing::as_map;
using testing::InspectedFile;
using testing::le64;
using testing::TempDir;

// Returns a set because the order of a directory listing is not specified, so tests can compare it
// with the expected names directly.
std::set<std::string> files_in(const TempDir& dir) {
  const auto names = testing::list_dir(dir.path());
  return std::set<std::string>(names.begin(), names.end());
}

// The counter supplies the file ids, and a file is named by its id in decimal: a counter starting
// at 3 makes the first file "3". The literal 5 is the tree id, which the tests meet again in
// tree_id() and in descriptor table keys.
MultiWriter make(const TempDir& dir, SequenceNumberCounter counter, std::shared_ptr<DescriptorTable> table = nullptr) {
  auto w =
      MultiWriter::create(std::move(counter), dir.path().string(), 5, std::move(table), FileOps::system());
  EXPECT_TRUE(w) << (w ? "" : w.error().debug());
  return std::move(*w);
}

// One record as it lies in the file.
struct Record {
  Checksum checksum;
  uint64_t seqno;
  uint16_t key_len;
  uint32_t uncompressed_len;
  uint32_t stored_len;
  Bytes key;
  Bytes stored;
};

// The offset must be the start of a record that lies wholly inside the file. The fixed head takes
// 38 bytes: magic at 0, 16-byte checksum at 4, sequence number at 20, key length at 28,
// uncompressed length at 30 and stored length at 34. The key follows, then the stored value.
Record record_at(const Bytes& file, uint64_t offset) {
  const uint8_t* p = file.data() + offset;
  EXPECT_EQ(std::memcmp(p, "BLOB", 4), 0);
  Record r{Checksum::from_le_bytes(p + 4), decode_fixed64(p + 20), decode_fixed16(p + 28), decode_fixed32(p + 30),
           decode_fixed32(p + 34), {}, {}};
  r.key.assign(p + 38, p + 38 + r.key_len);
  r.stored.assign(p + 38 + r.key_len, p + 38 + r.key_len + r.stored_len);
  return r;
}

TEST(BlobWriterTest, GoldenRecordAndMetaSection) {
  TempDir dir;
  MultiWriter w = make(dir, SequenceNumberCounter(3));
  auto handle = w.write(as_bytes("abc"), 0x0102030405060708, as_bytes("hello"));
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, (ValueHandle{3, 0, 5}));
  auto files = std::move(w).finish();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);

  const InspectedFile f(dir.file("3"));
  EXPECT_EQ(f.section_names(), (std::vector<std::string>{"data", "meta"}));
  EXPECT_EQ(f.entry("data").pos, 0u);
  // 38 bytes of head, 3 of key and 5 of value make 46.
  ASSERT_EQ(f.entry("data").len, 46u);
  const ByteView rec = f.section("data");
  const Bytes expected_head = {'B', 'L', 'O', 'B'};
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), expected_head);
  // The record checksum covers the key directly followed by the stored value, with no separator
  // and without the sequence number or the lengths.
  EXPECT_EQ(Checksum::from_le_bytes(rec.data() + 4), Checksum(hash128(as_bytes("abchello"))));
  // Integers are little-endian: 8 bytes of sequence number, 2 of key length, then 4 each for the
  // uncompressed and the stored length, which are equal here because nothing is compressed.
  EXPECT_EQ(Bytes(rec.begin() + 20, rec.end()),
            (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 5, 0, 0, 0, 5, 0, 0, 0, 'a', 'b', 'c', 'h', 'e', 'l', 'l', 'o'}));

  const ByteView meta = f.section("meta");
  EXPECT_EQ(Bytes(meta.begin(), meta.begin() + 4), (Bytes{'M', 'E', 'T', 'A'}));
  // The meta section opens with its own 4-byte magic, so the block header starts 4 bytes after the
  // section does.
  const Block block = f.block_at(f.entry("meta").pos + 4, CompressionType::None);
  EXPECT_EQ(block.header.block_type, BlockType::Meta);
  EXPECT_EQ(meta.size(), 4 + Header::kSize + block.header.data_length);
  const auto props = f.meta_at(f.entry("meta").pos + 4);
  // The names are taken from the list as stored, not from the map built below, so this also pins
  // their sorted order, with "key#max" before "key#min".
  std::vector<std::string> names;
  for (const auto& [k, v] : props) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"blob_file_version", "checksum_type", "compression", "crate_version",
                                             "created_at", "file_size", "id", "item_count", "key#max", "key#min",
                                             "uncompressed_size"}));
  const auto m = as_map(props);
  EXPECT_EQ(m.at("blob_file_version"), Bytes{3});
  EXPECT_EQ(m.at("checksum_type"), Bytes{0});
  EXPECT_EQ(m.at("compression"), Bytes{0});
  EXPECT_EQ(m.at("crate_version"), (Bytes{'3', '.', '1', '.', '1', '0'}));
  // Only the width is checked, as the value changes from run to run.
  EXPECT_EQ(m.at("created_at").size(), 16u);
  // This property counts stored value bytes alone, so it is 5 although the data section has 46
  // bytes.
  EXPECT_EQ(le64(m.at("file_size")), 5u);
  EXPECT_EQ(le64(m.at("id")), 3u);
  EXPECT_EQ(le64(m.at("item_count")), 1u);
  EXPECT_EQ(m.at("key#max"), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(m.at("key#min"), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(le64(m.at("uncompressed_size")), 5u);

  const BlobFile& file = (*files)[0];
  // Unlike the record checksum, this one covers the whole file, including the meta section and
  // whatever follows it.
  EXPECT_EQ(file.checksum(), Checksum(hash128(f.bytes())));
  EXPECT_EQ(file.id(), 3u);
  EXPECT_EQ(file.tree_id(), 5u);
  EXPECT_EQ(file.metadata().item_count, 1u);
  EXPECT_EQ(file.metadata().key_min.str(), "abc");
}

// Pins the varint encoding and its field order, which differs from the order in the struct: offset
// 300 (AC 02), file id 3 (03), on-disk size 200 (C8 01), then value size 1000 (E8 07).
TEST(BlobWriterTest, IndirectionEncoding) {
  const BlobIndirection v{ValueHandle{3, 300, 200}, 1000};
  const Bytes bytes = store::encode_into_vec(v);
  EXPECT_EQ(bytes, (Bytes{0xAC, 0x02, 0x03, 0xC8, 0x01, 0xE8, 0x07}));
  Bytes trailing = bytes;
  // The decoder must stop after its last field and leave further bytes alone.
  trailing.push_back(0xFF);
  EXPECT_EQ(*decode_blob_indirection(trailing), v);
  // Dropping the seventh byte leaves E8 last, whose high bit promises another byte, so the decoder
  // runs out of input in the middle of a varint.
  auto cut = decode_blob_indirection(ByteView(bytes).first(6));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().debug().find("could not read byte"), std::string::npos) << cut.error().debug();
  EXPECT_NE(cut.error().debug().find("UnexpectedEof"), std::string::npos) << cut.error().debug();
  const BlobIndirection max{ValueHandle{~0ULL, ~0ULL, ~0U}, ~0U};
  EXPECT_EQ(*decode_blob_indirection(store::encode_into_vec(max)), max);
}

// create() opens the first file at once, before any write, so finish() has to remove it when no
// record came.
TEST(BlobWriterTest, EmptyMultiWriterLeavesNoFile) {
  TempDir dir;
  MultiWriter w = make(dir, SequenceNumberCounter(0));
  EXPECT_EQ(files_in(dir), std::set<std::string>{"0"});
  auto files = std::move(w).finish();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  EXPECT_TRUE(files_in(dir).empty());
}

// The target is compared with the end of the record just written, and reaching it exactly is
// enough. With target 98 the second record ends at 98 and closes the file; with 99 a third is
// needed, which ends at 147.
TEST(BlobWriterTest, ARecordReachingTheTargetIsTheLastOfItsFile) {
  struct Case {
    uint64_t target;
    size_t records;
    std::vector<size_t> per_file;
  };
  // Each record of key "k" and a 10-byte value takes 38 + 1 + 10 = 49 bytes.
  const Case cases[] = {{1, 3, {1, 1, 1}}, {98, 5, {2, 2, 1}}, {99, 5, {3, 2}}, {1000, 4, {4}}};
  for (const Case& c : cases) {
    TempDir dir;
    MultiWriter w = make(dir, SequenceNumberCounter(0));
    w.set_target_size(c.target);
    std::vector<ValueHandle> handles;
    for (size_t i = 0; i < c.records; ++i) {
      // All records share one key, so the sequence numbers fall from 100, newest version first.
      handles.push_back(*w.write(as_bytes("k"), 100 - i, as_bytes("0123456789")));
      // A record that brings its file to the target starts the next file, empty for now.
      const bool rotated = handles.back().offset + 49 >= c.target;
      EXPECT_EQ(std::filesystem::exists(dir.file(std::to_string(handles.back().blob_file_id + 1))), rotated);
    }
    auto files = std::move(w).finish();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), c.per_file.size()) << c.target;
    size_t next = 0;
    for (size_t i = 0; i < files->size(); ++i) {
      EXPECT_EQ((*files)[i].id(), i);
      EXPECT_EQ((*files)[i].metadata().item_count, c.per_file[i]);
      for (size_t r = 0; r < c.per_file[i]; ++r, ++next) {
        // Offsets restart at 0 in each file, so the r-th record of a file starts at 49 * r.
        EXPECT_EQ(handles[next], (ValueHandle{i, 49 * r, 10}));
      }
    }
    std::set<std::string> expected;
    for (size_t i = 0; i < files->size(); ++i) expected.insert(std::to_string(i));
    EXPECT_EQ(files_in(dir), expected) << "the last, empty file is deleted";
  }
}

// Writes one compressed record, then moves it to a second writer without decompressing it, as
// relocation does. The copy must match byte for byte and still decompress to the original value.
TEST(BlobWriterTest, Lz4RecordsAndPassthroughCopiesStoredBytesUnchanged) {
  TempDir dir;
  const std::string value(5000, 'z');
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() / "a"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() / "b"));
  auto source = MultiWriter::create(SequenceNumberCounter(0), dir.file("a"), 1, nullptr, FileOps::system());
  ASSERT_TRUE(source);
  source->set_compression(CompressionType::Lz4);
  const ValueHandle h = *source->write(as_bytes("key"), 9, as_bytes(value));
  EXPECT_LT(h.on_disk_size, value.size());
  auto sources = std::move(*source).finish();
  ASSERT_TRUE(sources);
  EXPECT_EQ((*sources)[0].metadata().stored_value_bytes, h.on_disk_size);
  // file_size() is the size of the whole file on disk, whereas stored_value_bytes above counts the
  // compressed value only.
  EXPECT_EQ((*sources)[0].file_size(), std::filesystem::file_size((*sources)[0].path()));
  EXPECT_EQ((*sources)[0].metadata().uncompressed_size, value.size());
  const Bytes a = testing::read_file(dir.file("a/0"));
  const Record original = record_at(a, 0);
  EXPECT_EQ(original.uncompressed_len, value.size());
  EXPECT_EQ(original.stored_len, h.on_disk_size);
  EXPECT_EQ((*lz4_decompress(original.stored, original.uncompressed_len)).str(), value);

  // Relocation: the stored bytes are handed to an LZ4 writer in passthrough mode.
  auto target = MultiWriter::create(SequenceNumberCounter(0), dir.file("b"), 1, nullptr, FileOps::system());
  ASSERT_TRUE(target);
  target->set_compression(CompressionType::Lz4);
  target->set_passthrough(true);
  // The uncompressed length has to be passed along, since the writer sees only compressed bytes
  // and records that length in the head for later readers.
  auto stored = target->current().write_raw(original.key, original.seqno, original.stored, original.uncompressed_len);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, original.stored_len);
  ASSERT_TRUE(std::move(*target).finish());
  const Bytes b = testing::read_file(dir.file("b/0"));
  // The comparison ends with the record because the meta section behind it holds a creation time,
  // which may differ between the two files.
  const size_t record_len = 38 + 3 + original.stored_len;
  EXPECT_EQ(Bytes(a.begin(), a.begin() + record_len), Bytes(b.begin(), b.begin() + record_len));
  const Record copy = record_at(b, 0);
  EXPECT_EQ((*lz4_decompress(copy.stored, copy.uncompressed_len)).str(), value);
}

// 65535 is the largest length the 2-byte key length field can hold. The first record then takes 38
// + 65535 + 1 = 65574 bytes, and the second 38 + 1 + 3 = 42 more, which gives the offsets used
// below.
TEST(BlobWriterTest, LongestKeyAndRepeatedKeys) {
  TempDir dir;
  MultiWriter w = make(dir, SequenceNumberCounter(0));
  const std::string long_key(65535, 'k');
  ASSERT_TRUE(w.write(as_bytes(long_key), 2, as_bytes("x")));
  ASSERT_TRUE(w.write(as_bytes("m"), 5, as_bytes("one")));
  ASSERT_TRUE(w.write(as_bytes("m"), 4, as_bytes("two")));
  auto files = std::move(w).finish();
  ASSERT_TRUE(files);
  const Bytes f = testing::read_file(dir.file("0"));
  const Record first = record_at(f, 0);
  EXPECT_EQ(first.key_len, 65535);
  const Record a = record_at(f, 38 + 65535 + 1);
  const Record b = record_at(f, 38 + 65535 + 1 + 38 + 1 + 3);
  EXPECT_EQ(a.seqno, 5u);
  EXPECT_EQ(b.seqno, 4u);
  EXPECT_EQ(a.checksum, Checksum(hash128(as_bytes("mone"))));
  EXPECT_EQ(b.checksum, Checksum(hash128(as_bytes("mtwo"))));
  EXPECT_EQ((*files)[0].metadata().key_min.str(), long_key);
  EXPECT_EQ((*files)[0].metadata().key_max.str(), "m");
}

TEST(BlobWriterTest, DeletedFileGoesWithItsLastHandleAndItsDescriptor) {
  TempDir dir;
  auto table = std::make_shared<DescriptorTable>(10);
  MultiWriter w = make(dir, SequenceNumberCounter(4), table);
  ASSERT_TRUE(w.write(as_bytes("a"), 1, as_bytes("v")));
  auto files = std::move(w).finish();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // finish() has already registered an open descriptor under the tree id 5 and the file id 4.
  EXPECT_NE(table->lookup_file(GlobalTableId{5, 4}, kDescriptorKindBlob), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<DescriptorTable>>((*files)[0].accessor()));

  BlobFile copy = (*files)[0];
  copy.mark_as_deleted();
  files->clear();
  EXPECT_TRUE(std::filesystem::exists(dir.file("4"))) << "a holder is left";
  {
    // The handle is moved out because `copy` itself lives to the end of the test and would
    // otherwise keep the file alive. The file goes when `last` leaves this block.
    const BlobFile last = std::move(copy);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("4")));
  EXPECT_EQ(table->lookup_file(GlobalTableId{5, 4}, kDescriptorKindBlob), nullptr);

  // Not marked: the file stays.
  MultiWriter w2 = make(dir, SequenceNumberCounter(8), nullptr);
  ASSERT_TRUE(w2.write(as_bytes("a"), 1, as_bytes("v")));
  { auto kept = std::move(w2).finish(); ASSERT_TRUE(kept); }
  EXPECT_TRUE(std::filesystem::exists(dir.file("8")));
}

// Makes one operation of each kind fail with ENOSPC, at a later occurrence on each round, until a
// run gets through without meeting the failure. After each run the directory must hold exactly the
// files reported as finished.
TEST(BlobWriterTest, AFailureLeavesOnlyTheFilesItReportsFinished) {
  using quelm::testing::FileOp;
  const quelm::testing::FileOpSet steps[] = {FileOp::Open, quelm::testing::kAnyWrite, quelm::testing::kFileSync,
                                             FileOp::DirSync};
  for (const quelm::testing::FileOpSet step : steps) {
    for (int n = 0;; ++n) {
      TempDir dir;
      auto fp = std::make_shared<quelm::testing::FailingFileOps>();
      fp->fail(step, ENOSPC, n);
      std::vector<BlobFile> finished;
      StoreStatus outcome;
      auto w = MultiWriter::create(SequenceNumberCounter(0), dir.path().string(), 1, nullptr, fp);
      if (w) {
        // A record takes 38 + 6 + 40 = 84 bytes, so the fourth one ends at 336 and passes 300.
        // Twelve records fill three files, and failures can therefore hit rotation as well as
        // finish().
        w->set_target_size(300);
        for (size_t i = 0; i < 12 && outcome; ++i) {
          auto h = w->write(as_bytes("key" + std::to_string(100 + i)), 1, as_bytes(std::string(40, 'v')));
          if (!h) outcome = store::fail(h.error());
        }
        if (outcome) {
          auto r = std::move(*w).finish();
          if (r) finished = *r;
          else outcome = store::fail(r.error());
        }
        // The finished files must be fetched before the writer is dropped on the next line, and
        // the directory may be inspected only after that, because dropping the writer removes its
        // incomplete file.
        if (!outcome) finished = w->finished();
        w = store::fail(Error::unrecoverable());  // drops the writer
      } else {
        outcome = store::fail(w.error());
      }
      std::set<std::string> expected;
      for (const auto& f : finished) {
        expected.insert(std::to_string(f.id()));
        EXPECT_EQ(f.checksum(), Checksum(hash128(testing::read_file(dir.file(std::to_string(f.id()))))));
      }
      EXPECT_EQ(files_in(dir), expected) << "step " << step << " #" << n;
      if (outcome) {
        // A run without failure must yield all three files; otherwise the rounds before it would
        // not have covered rotation.
        EXPECT_GT(finished.size(), 2u);
        break;
      }
      EXPECT_NE(outcome.error().debug().find(std::strerror(ENOSPC)), std::string::npos) << outcome.error().debug();
    }
  }
}

}  // namespace
}  // namespace quelm::store::blob::blob_writer_test
