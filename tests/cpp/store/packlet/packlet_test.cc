/*
 * Checks the byte layout that Writer gives a container and how Reader treats intact, unusual and
 * damaged ones. A container holds the section bytes back to back, then a table of contents, then a
 * 38-byte trailer that locates the table and carries its checksum. Tests build a file with
 * write_container or Writer, or with forged_container when the table has to lie, then open it by
 * path and compare entries, errors and captured log lines. Damage goes into copies of good bytes
 * at offsets worked out by hand, so a layout change means recomputing them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/log.h"
#include "store/common/checksummed_writer.h"
#include "store/common/hash.h"
#include "store/packlet/reader.h"
#include "store/packlet/writer.h"
#include "testing/temp_dir.h"

namespace quelm::store::packlet::packlet_test {
namespace {

using quelm::testing::read_file;
using quelm::testing::TempDir;
using quelm::testing::write_file;

struct Section {
  std::string name;
  std::string bytes;
};

// Writes a container with the given sections through the production write path.
void write_container(const std::string& path, const std::vector<Section>& sections) {
  FileWriter file(*File::create_new(path, *FileOps::system()));
  ChecksummedWriter sum(file);
  Writer w(sum);
  for (const Section& s : sections) {
    // A failed ASSERT returns from this helper only, so the calling test goes on with whatever was
    // written. The macro also requires that the function return void.
    ASSERT_TRUE(w.start(s.name));
    ASSERT_TRUE(w.write(as_bytes(s.bytes)));
  }
  // into_inner closes the last section and puts the table and trailer behind it, so the sync must
  // follow this call to cover them.
  ASSERT_TRUE(w.into_inner());
  ASSERT_TRUE(file.sync_all());
}

// Turns success into the string "ok", so a case table can expect success and failure through one
// string comparison.
std::string debug_of(const StoreResult<Reader>& r) { return r ? "ok" : r.error().debug(); }

TEST(PackletTest, EmptyContainerIs46Bytes) {
  TempDir dir;
  write_container(dir.file("empty"), {});
  const Bytes file = read_file(dir.file("empty"));
  // The table takes 8 bytes (magic and a zero count). The trailer adds 38: 4 magic, 1 version, 1
  // checksum type, 16 checksum, 8 toc_pos and 8 toc_len.
  ASSERT_EQ(file.size(), 46u);
  EXPECT_EQ(std::memcmp(file.data(), "TOC!\0\0\0\0", 8), 0);
  EXPECT_EQ(std::memcmp(file.data() + 8, "PKL!\x01\x00", 6), 0);
  EXPECT_EQ(Checksum::from_le_bytes(file.data() + 14), Checksum(hash128(ByteView(file).first(8))));
  EXPECT_EQ(decode_fixed64(file.data() + 30), 0u);  // toc_pos
  EXPECT_EQ(decode_fixed64(file.data() + 38), 8u);  // toc_len

  auto r = Reader::open(dir.file("empty"), *FileOps::system());
  ASSERT_TRUE(r) << debug_of(r);
  EXPECT_TRUE(r->toc().entries.empty());
}

TEST(PackletTest, TrailerPositionAndLengthOfATableWithEntries) {
  // With no sections the table of contents is 8 bytes at offset 0, which a writer could get
  // right by accident; entries make both fields depend on what was written.
  TempDir dir;
  write_container(dir.file("c"), {{"data", "0123456789"}, {"meta", "abc"}});
  const Bytes file = read_file(dir.file("c"));
  // An entry costs 18 fixed bytes (8 position, 8 length, 2 name length) plus its name, so toc_len
  // is 8 + 2 * 22 = 52 and the file has 13 + 52 + 38 = 103 bytes.
  const size_t toc_len = 8 + 2 * (18 + 4);  // "TOC!", count, two entries with 4-byte names
  ASSERT_EQ(file.size(), 13 + toc_len + 38);
  const uint8_t* trailer = file.data() + file.size() - 38;
  EXPECT_EQ(decode_fixed64(trailer + 22), 13u);       // toc_pos: right after the sections
  EXPECT_EQ(decode_fixed64(trailer + 30), toc_len);   // toc_len: up to the trailer
  EXPECT_EQ(std::memcmp(file.data() + 13, "TOC!\x02\0\0\0", 8), 0);
  EXPECT_EQ(Checksum::from_le_bytes(trailer + 6), Checksum(hash128(ByteView(file).subspan(13, toc_len))));
}

TEST(PackletTest, SectionsRoundTripWithBoundedReaders) {
  TempDir dir;
  const std::string path = dir.file("c");
  write_container(path, {{"a", "xyz"}, {"b", ""}, {"c", "hello"}, {"a", "dup"}});
  auto r = Reader::open(path, *FileOps::system());
  ASSERT_TRUE(r) << debug_of(r);
  // Positions are the running sum of the lengths. "b" is empty yet keeps its entry and shares
  // position 3 with "c"; the sum ends at 11, where the table starts.
  const std::vector<TocEntry> expected = {{"a", 0, 3}, {"b", 3, 0}, {"c", 3, 5}, {"a", 8, 3}};
  EXPECT_EQ(r->toc().entries, expected);
  EXPECT_EQ(decode_fixed64(read_file(path).data() + read_file(path).size() - 16), 11u);  // toc_pos

  // Duplicate names: the first one wins.
  const TocEntry* a = r->toc().section("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->pos, 0u);
  EXPECT_EQ(r->toc().section("missing"), nullptr);

  // A section reader never reads into the next section.
  auto reader = r->toc().section("c")->buf_reader(path, *FileOps::system());
  ASSERT_TRUE(reader);
  uint8_t buf[16];
  auto n = reader->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  EXPECT_EQ(*reader->read(buf, sizeof buf), 0u);
}

TEST(PackletTest, EmptyFirstSectionAndUnnamedTrailingBytes) {
  TempDir dir;
  const std::string path = dir.file("c");
  {
    FileWriter file(*File::create_new(path, *FileOps::system()));
    Writer w(file);
    // Being empty is not enough to lose the entry: "b" in the round-trip test is empty at offset 3
    // and is still listed.
    ASSERT_TRUE(w.start("never written"));  // closed at offset 0: no entry
    ASSERT_TRUE(w.start("a"));
    ASSERT_TRUE(w.write(as_bytes("12")));
    // Closing "a" by hand at offset 2 leaves no current name, so the next three bytes become a
    // section of their own, which into_inner closes.
    ASSERT_TRUE(w.append_toc_entry());
    ASSERT_TRUE(w.write(as_bytes("345")));  // no start: a section with an empty name
    ASSERT_TRUE(w.into_inner());
  }
  auto r = Reader::open(path, *FileOps::system());
  ASSERT_TRUE(r) << debug_of(r);
  const std::vector<TocEntry> expected = {{"a", 0, 2}, {"", 2, 3}};
  EXPECT_EQ(r->toc().entries, expected);
}

TEST(PackletTest, SectionNameLengthLimit) {
  TempDir dir;
  // An entry stores its name length in 16 bits, so 65535 is the longest that fits; 65536 would
  // wrap to 0.
  const std::string longest(65535, 'n');
  write_container(dir.file("ok"), {{longest, "v"}});
  auto r = Reader::open(dir.file("ok"), *FileOps::system());
  ASSERT_TRUE(r) << debug_of(r);
  EXPECT_EQ(r->toc().entries.at(0).name, longest);

  FileWriter file(*File::create_new(dir.file("bad"), *FileOps::system()));
  Writer w(file);
  // Neither start nor write rejects the long name. The error appears only when into_inner finishes
  // the container, so its result has to be checked.
  ASSERT_TRUE(w.start(std::string(65536, 'n')));
  ASSERT_TRUE(w.write(as_bytes("v")));
  auto done = w.into_inner();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().description, "section name should not be longer than 65535");
}

// A hand-built container whose table of contents says what the test wants, with a valid
// checksum, so that only the lie about the sections is wrong.
Bytes forged_container(const std::string& body, const std::vector<TocEntry>& entries, uint32_t count) {
  Bytes file(body.begin(), body.end());
  Bytes toc = {'T', 'O', 'C', '!'};
  // The count is written as given, not taken from entries.size(), so a caller can make the two
  // disagree.
  put_fixed32(toc, count);
  for (const TocEntry& e : entries) {
    put_fixed64(toc, e.pos);
    put_fixed64(toc, e.len);
    put_fixed16(toc, uint16_t(e.name.size()));
    toc.insert(toc.end(), e.name.begin(), e.name.end());
  }
  // Must be taken before the table is appended, while the size still equals the length of the
  // body.
  const uint64_t toc_pos = file.size();
  file.insert(file.end(), toc.begin(), toc.end());
  Bytes trailer = {'P', 'K', 'L', '!', 1, 0};
  const auto sum = Checksum(hash128(toc)).to_le_bytes();
  trailer.insert(trailer.end(), sum.begin(), sum.end());
  put_fixed64(trailer, toc_pos);
  put_fixed64(trailer, toc.size());
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

TEST(PackletTest, DamagedFilesGiveTheirErrors) {
  TempDir dir;
  const std::string good_path = dir.file("good");
  write_container(good_path, {{"data", "0123456789"}, {"meta", "abc"}});
  const Bytes good = read_file(good_path);
  // The good file has 103 bytes, so t is 65. From toc, the count is at +4, and the first entry has
  // its position at +8, length at +16, name length at +24 and name at +26.
  const size_t t = good.size() - 38;  // trailer offset
  const size_t toc = 13;              // sections take 13 bytes

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string expected;          // store error debug form, or a prefix for Io errors
    const char* detail = nullptr;  // the diagnostic naming an unusable container
  };
  // The expected errors show the order of the checks. Too large a count runs out of bytes while
  // entries are parsed and gives an Io error, whereas a changed position, length or name still
  // parses and is caught by the checksum afterwards. Section bytes are not verified on opening.
  const std::vector<Case> cases = {
      {"shorter than a trailer", [](Bytes& f) { f.resize(37); }, "Io("},
      {"trailer magic", [&](Bytes& f) { f[t] = 'X'; }, "Unrecoverable", "Invalid trailer header"},
      {"trailer version", [&](Bytes& f) { f[t + 4] = 2; }, "Unrecoverable", "Invalid version"},
      {"checksum type", [&](Bytes& f) { f[t + 5] = 1; }, "Unrecoverable", "Invalid checksum type"},
      {"toc magic", [&](Bytes& f) { f[toc] = 'X'; }, "Unrecoverable", "Invalid version"},
      {"toc_pos past the end", [&](Bytes& f) { encode_fixed64(f.data() + t + 22, 1 << 20); }, "Io("},
      {"entry count beyond the file", [&](Bytes& f) { encode_fixed32(f.data() + toc + 4, 0xFFFFFFFF); },
       "Io(Os { code: 0, kind: UnexpectedEof"},
      {"entry count one too many", [&](Bytes& f) { f[toc + 4] = 3; }, "Io(Os { code: 0, kind: UnexpectedEof"},
      {"entry position", [&](Bytes& f) { f[toc + 8] ^= 1; }, "ChecksumMismatch"},
      {"entry length", [&](Bytes& f) { f[toc + 16] ^= 1; }, "ChecksumMismatch"},
      {"entry name", [&](Bytes& f) { f[toc + 26] ^= 1; }, "ChecksumMismatch"},
      {"section byte (not covered)", [](Bytes& f) { f[3] ^= 0xFF; }, "ok"},
  };
  for (const Case& c : cases) {
    Bytes damaged = good;
    c.damage(damaged);
    const std::string path = dir.file("damaged");
    write_file(path, damaged);
    // Declared inside the loop so that the count of exactly one message below belongs to this case
    // alone.
    ScopedLogCapture capture;
    const std::string got = debug_of(Reader::open(path, *FileOps::system()));
    // Only the first expected.size() characters are compared, so "ChecksumMismatch" matches
    // without the values that follow it.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
    if (c.detail) {
      EXPECT_EQ(capture.find(c.detail).size(), 1u) << c.what;
    }
  }
}

TEST(PackletTest, ChecksumMismatchCarriesComputedAndStoredValues) {
  TempDir dir;
  const std::string path = dir.file("c");
  write_container(path, {{"a", "xyz"}});
  Bytes f = read_file(path);
  // Offset 11 is 3 section bytes plus 8 for magic and count. The position changes from 0 to 1,
  // which still parses, so it is left to the checksum to notice.
  f[3 + 8] ^= 0x01;  // first byte of the entry's position
  write_file(path, f);
  // Hashes the damaged table, 68 - 38 - 3 = 27 bytes, because the error's got value is computed
  // from what is in the file, while expected comes from the trailer.
  const Checksum computed(hash128(ByteView(f).subspan(3, f.size() - 38 - 3)));
  const Checksum stored = Checksum::from_le_bytes(f.data() + f.size() - 38 + 6);

  // The values stay, and a diagnostic names the failure.
  ScopedLogCapture capture;
  auto r = Reader::open(path, *FileOps::system());
  ASSERT_FALSE(r);
  const auto* m = r.error().get_if<store::err::ChecksumMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->got, computed);
  EXPECT_EQ(m->expected, stored);
  EXPECT_EQ(r.error().debug(), store::Error::checksum_mismatch(computed, stored).debug());
  EXPECT_EQ(capture.find("Archive ToC checksum mismatch").size(), 1u);
}

TEST(PackletTest, AnUnusableContainerIsUnrecoverableWithOneStoreDiagnostic) {
  TempDir dir;
  write_container(dir.file("c"), {{"a", "xyz"}});
  const Bytes good = read_file(dir.file("c"));
  const size_t t = good.size() - 38;
  struct Case {
    size_t at;
    uint8_t value;
    const char* diagnostic;
  };
  // A wrong table magic gives the same text as a wrong trailer version, so that message alone does
  // not tell which of the two bytes is bad.
  const Case cases[] = {
      {t, 'Q', "Invalid archive header"},
      {t + 4, 2, "Invalid archive version"},
      {t + 5, 1, "Invalid archive checksum type"},
      {3, 'X', "Invalid archive version"},  // the "TOC!" magic after the 3-byte section
  };
  for (const Case& c : cases) {
    Bytes f = good;
    f[c.at] = c.value;
    write_file(dir.file("c"), f);
    ScopedLogCapture capture;
    auto r = Reader::open(dir.file("c"), *FileOps::system());
    ASSERT_FALSE(r) << c.diagnostic;
    // The caller sees the file and the cause, not only the log.
    EXPECT_EQ(r.error().debug(), "Unrecoverable(\"" + dir.file("c") + ": " + c.diagnostic + "\")");
    EXPECT_EQ(capture.find(c.diagnostic).size(), 1u) << c.diagnostic;
  }
}

TEST(PackletTest, SectionBoundsBeyondTheFileAreRefusedByTheSectionReader) {
  TempDir dir;
  const std::string path = dir.file("forged");
  // The forged file has 115 bytes. "long" would end at 1002 and "far" starts at 2^40, while the
  // table itself parses and matches its checksum.
  write_file(path, forged_container("abcdef", {{"ok", 0, 6}, {"long", 2, 1000}, {"far", 1ULL << 40, 1}}, 3));
  auto r = Reader::open(path, *FileOps::system());
  ASSERT_TRUE(r) << debug_of(r);  // bounds are not checked when opening
  EXPECT_TRUE(r->toc().section("ok")->buf_reader(path, *FileOps::system()));
  for (const char* name : {"long", "far"}) {
    auto reader = r->toc().section(name)->buf_reader(path, *FileOps::system());
    ASSERT_FALSE(reader) << name;
    EXPECT_EQ(reader.error().kind, "UnexpectedEof") << name;
  }
}

TEST(PackletTest, RandomlyDamagedContainersOpenOrFailCleanly) {
  TempDir dir;
  const std::string good_path = dir.file("good");
  write_container(good_path, {{"data", std::string(300, 'd')}, {"index", "iii"}, {"meta", "m"}});
  const Bytes good = read_file(good_path);
  // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    Bytes bad = good;
    switch (round % 3) {
      case 0:  // flip a few bytes anywhere
        // The mask lies between 1 and 255, never 0, so a single XOR always changes the byte it
        // hits.
        for (int i = 0; i < 3; ++i) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
        break;
      case 1:  // cut the file short
        // The new size lies between 0 and size - 1, so at least one byte goes and the file may
        // become empty.
        bad.resize(rng() % bad.size());
        break;
      default:  // damage only the table of contents and trailer
        // The sections take 300 + 3 + 1 = 304 bytes, so the index runs from 304 to the last byte
        // of the file.
        for (int i = 0; i < 2; ++i) bad[300 + 3 + 1 + rng() % (bad.size() - 304)] ^= uint8_t(1 + rng() % 255);
        break;
    }
    const std::string path = dir.file("damaged");
    write_file(path, bad);
    auto r = Reader::open(path, *FileOps::system());
    if (r) {
      ++opened;
      for (const TocEntry& e : r->toc().entries) {
        auto reader = e.buf_reader(path, *FileOps::system());
        // Refused bounds are an acceptable outcome. This check must precede the buffer, since a
        // damaged length could otherwise request a huge allocation; once a reader is granted, the
        // full length has to be readable.
        if (!reader) continue;
        std::vector<uint8_t> buf(e.len);
        EXPECT_TRUE(reader->read_exact(buf.data(), buf.size())) << e.debug();
      }
    }
  }
  EXPECT_GT(opened, 0);  // flips inside the sections leave the container readable
}

}  // namespace
}  // namespace quelm::store::packlet::packlet_test
