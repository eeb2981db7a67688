/*
 * Checks that blob files written by MultiWriter can be recovered from a folder, scanned record by
 * record and merged across files. write_blobs creates the files and remembers the records, and
 * listing turns the files into the id and checksum pairs that recover_blob_files matches against
 * the folder. Recovery tests then alter names, folder contents or bytes between writing and
 * recovering, and compare the result or the exact error text. Scanner walks one file in storage
 * order, and MergeScanner combines several scanners into one ordered stream.
 */
#include "store/table/blob_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "store/common/compression.h"
#include "store/common/hash.h"
#include "store/table/blob_writer.h"
#include "store/table/file_inspect.h"

namespace quelm::store::blob::blob_reader_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Records stay in write order across the files, so a scan of the files in sequence can be compared
// index by index.
struct Written {
  std::vector<BlobFile> files;
  std::vector<std::tuple<std::string, SeqNo, std::string>> records;  // key, seqno, value
};

// Blob files of `n` records in `folder`, several when the target is small.
Written write_blobs(const std::string& folder, size_t n, CompressionType c, uint64_t target, uint64_t first_id = 0) {
  Written w;
  auto mw = MultiWriter::create(SequenceNumberCounter(first_id), folder, 1, nullptr, FileOps::system());
  // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
  // returns a value.
  EXPECT_TRUE(mw);
  mw->set_target_size(target);
  mw->set_compression(c);
  for (size_t i = 0; i < n; ++i) {
    // Neighbouring records share a key: i = 4 and i = 5 both give key0002, with seqnos 100 and 99.
    // Keys therefore ascend, and seqnos descend within a key.
    const std::string key = fmt::format("key{:04}", i / 2);
    const SeqNo seqno = 100 - i % 2;
    const std::string value(30 + i % 50, char('a' + i % 26));
    EXPECT_TRUE(mw->write(as_bytes(key), seqno, as_bytes(value)));
    w.records.emplace_back(key, seqno, value);
  }
  w.files = *std::move(*mw).finish();
  return w;
}

std::vector<ListedBlobFile> listing(const std::vector<BlobFile>& files) {
  std::vector<ListedBlobFile> out;
  for (const auto& f : files) out.push_back({f.id(), f.checksum()});
  return out;
}

// LZ4 decompression needs the original length, which the scanned entry carries next to the stored
// bytes.
std::string plain(const ScanEntry& e, CompressionType c) {
  if (c == CompressionType::None) return std::string(e.value.str());
  return std::string((*lz4_decompress(e.value.view(), e.uncompressed_len)).str());
}

TEST(BlobRecoveryTest, RecoversListedFilesAndReportsOrphans) {
  for (const CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    TempDir dir;
    // The 40 values of 30 to 69 bytes against a target of 600 must give several files, so that the
    // scan below crosses file boundaries.
    const Written w = write_blobs(dir.path().string(), 40, c, 600);
    ASSERT_GE(w.files.size(), 3u);
    testing::write_file(dir / "99", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'});  // never opened
    // Names like these do not parse as ids, which is otherwise an error, so recovery has to skip
    // such macOS metadata files. They are not reported as orphans either.
    testing::write_file(dir / ".DS_Store", Bytes{1});
    testing::write_file(dir / "._0", Bytes{1});
    auto table = std::make_shared<DescriptorTable>(8);
    auto r = recover_blob_files(dir.path().string(), listing(w.files), 1, table, FileOps::system());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->orphans, std::vector<std::string>{dir.file("99")});
    ASSERT_EQ(r->files.size(), w.files.size());
    for (const BlobFile& got : r->files) {
      // Pairs files by id, so the test does not depend on the order in which recovery returns
      // them.
      const auto& want = *std::find_if(w.files.begin(), w.files.end(), [&](const BlobFile& f) { return f.id() == got.id(); });
      EXPECT_EQ(got.checksum(), want.checksum());
      EXPECT_EQ(got.metadata().item_count, want.metadata().item_count);
      EXPECT_EQ(got.metadata().stored_value_bytes, want.metadata().stored_value_bytes);
      EXPECT_EQ(got.file_size(), want.file_size());
      EXPECT_EQ(got.file_size(), std::filesystem::file_size(got.path()));
      EXPECT_EQ(got.metadata().uncompressed_size, want.metadata().uncompressed_size);
      EXPECT_EQ(got.metadata().compression, c);
      EXPECT_EQ(got.metadata().key_min, want.metadata().key_min);
      EXPECT_EQ(got.metadata().key_max, want.metadata().key_max);
      EXPECT_TRUE(std::holds_alternative<std::shared_ptr<DescriptorTable>>(got.accessor()));
    }

    // Every record once, in order, across the files; then nothing, and nothing again.
    std::vector<Scanner> scanners;
    size_t next = 0;
    for (const BlobFile& f : w.files) {
      auto s = Scanner::open(f);
      ASSERT_TRUE(s);
      // Offsets restart at 0 in each file, while next keeps counting through the records of all
      // files.
      uint64_t offset = 0;
      while (true) {
        auto e = s->next();
        ASSERT_TRUE(e) << e.error().debug();
        // The end of a file is a success that holds no entry, so it is tested separately from
        // failure.
        if (!*e) break;
        const auto& [key, seqno, value] = w.records[next++];
        EXPECT_EQ((*e)->key.str(), key);
        EXPECT_EQ((*e)->seqno, seqno);
        EXPECT_EQ((*e)->offset, offset);
        EXPECT_EQ((*e)->uncompressed_len, value.size());
        EXPECT_EQ(plain(**e, c), value);
        // Advances by the stored size, which under LZ4 differs from uncompressed_len.
        // Uncompressed, the first record has a 7-byte key and a 30-byte value, so the second
        // starts at kRecordHeaderSize + 37.
        offset += kRecordHeaderSize + key.size() + (*e)->value.size();
      }
      auto after = s->next();
      ASSERT_TRUE(after);
      EXPECT_FALSE(*after);
    }
    EXPECT_EQ(next, w.records.size());
  }
}

TEST(BlobRecoveryTest, FileNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Leading zeros and a plus sign still give 7. The long number is 2^64, one more than a 64-bit id
  // can hold, and "1 " fails on its trailing space.
  const Case cases[] = {{"7", true},  {"007", true}, {"+7", true},  {"-7", false},
                        {"7a", false}, {"+", false},  {"18446744073709551616", false}, {"1 ", false}};
  for (const Case& c : cases) {
    TempDir dir;
    const Written w = write_blobs(dir.path().string(), 2, CompressionType::None, 1 << 20, 7);
    // The file was created with id 7 and its content stays the same, so the name alone decides the
    // outcome.
    fs::rename(dir / "7", dir / c.name);
    ScopedLogCapture logs;
    auto r = recover_blob_files(dir.path().string(), listing(w.files), 1, nullptr, FileOps::system());
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (c.ok) {
      ASSERT_EQ(r->files.size(), 1u);
      EXPECT_EQ(r->files[0].id(), 7u);
    } else {
      // The name appears in escaped quotes because the debug form quotes the whole message. Only
      // the start is compared, leaving the reason after the colon open.
      const std::string named = "Unrecoverable(\"invalid table file name \\\"" + c.name + "\\\": ";
      EXPECT_TRUE(r.error().debug().starts_with(named)) << r.error().debug();
      EXPECT_FALSE(logs.events().empty());
    }
  }
}

TEST(BlobRecoveryTest, CompletenessAndFolderContents) {
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> arrange;
    bool list_file;
    bool ok;
    std::string says;  // the refusal's text, naming the file or folder; <dir>: the blob folder
  };
  // "000" parses to id 0 just like "0", which makes the duplicate. A symlink is refused even
  // though its target is a regular file, and a sub-folder is refused whether or not any file is
  // listed.
  const Case cases[] = {
      {"listed file missing", [](const TempDir& d) { fs::remove(d / "0"); }, true, false,
       "blob file #0 (<dir>/0) is missing"},
      {"one id twice", [](const TempDir& d) { fs::copy_file(d / "0", d / "000"); }, true, false,
       "two files in <dir> hold blob file #0"},
      {"sub-folder", [](const TempDir& d) { fs::create_directory(d / "8"); }, true, false,
       "blob folder entry <dir>/8 is not a regular file"},
      {"unlisted sub-folder", [](const TempDir& d) { fs::create_directory(d / "8"); }, false, false,
       "blob folder entry <dir>/8 is not a regular file"},
      {"symlink", [](const TempDir& d) { fs::create_symlink(d / "0", d / "9"); }, true, false,
       "blob folder entry <dir>/9 is not a regular file"},
      {"folder missing with files listed", [](const TempDir& d) { fs::remove_all(d / ""); }, true, false,
       "blob folder <dir> is missing"},
      {"folder missing, nothing listed", [](const TempDir& d) { fs::remove_all(d / ""); }, false, true, ""},
      {"nothing listed: every file is an orphan", [](const TempDir&) {}, false, true, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Written w = write_blobs(dir.path().string(), 2, CompressionType::None, 1 << 20);
    c.arrange(dir);
    auto r = recover_blob_files(dir.path().string(), c.list_file ? listing(w.files) : std::vector<ListedBlobFile>{},
                                1, nullptr, FileOps::system());
    ASSERT_EQ(bool(r), c.ok) << c.what;
    if (!c.ok) {
      std::string says = c.says;
      // Puts the temporary folder's real path in place of each 5-character "<dir>", since that
      // path is known only at run time.
      for (size_t at; (at = says.find("<dir>")) != std::string::npos;) says.replace(at, 5, dir.path().string());
      EXPECT_EQ(r.error().debug(), Error::unrecoverable(says).debug()) << c.what;
    } else if (fs::exists(dir.path())) {
      // The cases that succeed list nothing, so file 0, where the folder still exists, can only be
      // an orphan.
      EXPECT_EQ(r->orphans, std::vector<std::string>{dir.file("0")});
    } else {
      EXPECT_TRUE(r->files.empty() && r->orphans.empty());
    }
  }
}

TEST(BlobRecoveryTest, DamagedMetaAndRecords) {
  TempDir dir;
  const Written w = write_blobs(dir.path().string(), 3, CompressionType::None, 1 << 20);
  const testing::InspectedFile f(dir.file("0"));
  // Kept as the undamaged baseline; each variant below starts from a copy of it, so the damage
  // does not add up.
  Bytes bytes = f.bytes();

  Bytes bad_magic = bytes;
  // The first byte of the meta section belongs to its magic, so recovery fails while reading the
  // metadata, before any record is scanned.
  bad_magic[f.entry("meta").pos] = 'X';
  testing::write_file(dir / "0", bad_magic);
  auto r = recover_blob_files(dir.path().string(), listing(w.files), 1, nullptr, FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), Error::unrecoverable(dir.file("0") + " is damaged: InvalidHeader(\"BlobFileMeta\")").debug());

  Bytes flipped_value = bytes;
  // Skips the record header and the 7 bytes of "key0000", then hits the third byte of the value.
  // The header still parses, so opening succeeds and the error comes from next.
  flipped_value[kRecordHeaderSize + 7 + 2] ^= 0x04;  // inside the first record's value
  testing::write_file(dir / "0", flipped_value);
  ScopedLogCapture logs;
  auto s = Scanner::open(dir.file("0"), 0, *FileOps::system());
  ASSERT_TRUE(s);
  auto e = s->next();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().position(), 4u) << e.error().debug();  // ChecksumMismatch
  const auto events = logs.events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().message.starts_with("Checksum mismatch for blob>0@0, got=")) << events.back().message;

  Bytes bad_record = bytes;
  // A record begins with its magic, so this fails as an invalid header and not as a checksum
  // mismatch.
  bad_record[0] = 'b';
  testing::write_file(dir / "0", bad_record);
  auto s2 = Scanner::open(dir.file("0"), 0, *FileOps::system());
  EXPECT_EQ(s2->next().error().debug(), "InvalidHeader(\"Blob\")");
}

TEST(BlobMergeScannerTest, KeysAscendingThenSeqnosDescending) {
  TempDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  auto write = [&](const std::string& folder, uint64_t id,
                   std::vector<std::pair<std::string, SeqNo>> records) {
    auto mw = MultiWriter::create(SequenceNumberCounter(id), dir.file(folder), 1, nullptr, FileOps::system());
    for (const auto& [k, s] : records) EXPECT_TRUE(mw->write(as_bytes(k), s, as_bytes("v")));
    // Takes the first file only, which relies on these few tiny records fitting into one.
    return (*std::move(*mw).finish())[0];
  };
  // Key "k" is in both files, with the higher seqno in the second, so comparing keys alone would
  // not settle the order.
  const BlobFile a = write("a", 1, {{"a", 3}, {"k", 5}, {"z", 1}});
  const BlobFile b = write("b", 2, {{"k", 9}, {"m", 2}});
  std::vector<Scanner> scanners;
  scanners.push_back(*Scanner::open(a));
  scanners.push_back(*Scanner::open(b));
  MergeScanner merged(std::move(scanners));
  std::vector<std::tuple<std::string, SeqNo, uint64_t>> got;
  while (true) {
    auto e = merged.next();
    ASSERT_TRUE(e);
    if (!*e) break;
    // The second half of the pair is the id of the blob file that held the record. "k" with seqno
    // 9 must come from file 2 before "k" with seqno 5 from file 1.
    got.emplace_back(std::string((*e)->first.key.str()), (*e)->first.seqno, (*e)->second);
  }
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, SeqNo, uint64_t>>{
                     {"a", 3, 1}, {"k", 9, 2}, {"k", 5, 1}, {"m", 2, 2}, {"z", 1, 1}}));
}

}  // namespace
}  // namespace quelm::store::blob::blob_reader_test
