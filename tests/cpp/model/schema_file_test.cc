/*
 * Checks the 72-byte schema file that marks a database folder with its storage version, and the
 * 16-byte header of the vector store. The writable open creates the schema file when it is
 * missing, the read-only check refuses to, and both apply the same validation to a file that
 * exists. Writing goes through a temporary file, a sync, a rename and a folder sync, and injected
 * failures at these steps show what is left on disk. Raw bytes are read and written here without
 * the code under test, so the layout is checked independently.
 */
#include "model/schema_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/codec.h"
#include "model/vector_store_format.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::schema_file_test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder, which starts without a schema file.
class SchemaFileTest : public ::testing::Test {
 protected:
  fs::path schema_path() const { return dir_ / kSchemaFileName; }

  // Puts down arbitrary bytes, including ones StorageHeader would not write. The stream closes on
  // return, so the content is in the file before the next open.
  void write_raw(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(schema_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // A missing file also reads as an empty vector, so absence has to be checked with exists().
  std::vector<uint8_t> read_raw() const {
    std::ifstream in(schema_path(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Lays out the magic at 0, then the version at 8, the reserved word at 12 and the minimum
  // version at 16 as little-endian 32-bit numbers, with zeros after them. The size must be at
  // least 20, because the fields are written without a bounds check.
  static std::vector<uint8_t> file_bytes(uint32_t version, uint32_t reserved, uint32_t min_version, size_t size = 72) {
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data(), "QMDBv001", 8);
    encode_fixed32(b.data() + 8, version);
    encode_fixed32(b.data() + 12, reserved);
    encode_fixed32(b.data() + 16, min_version);
    return b;
  }

  // Must stay above dir_, which is bound to this object's path: members are initialised in the
  // order they are declared.
  testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(SchemaFileTest, WritableOpenCreatesTheExact72Bytes) {
  auto h = load_or_create_schema(dir_, *FileOps::system());
  ASSERT_TRUE(h) << h.error().message();
  // The fields are version, reserved word and minimum version.
  EXPECT_EQ(*h, (StorageHeader{2, 0, 1}));
  std::vector<uint8_t> want = {'Q', 'M', 'D', 'B', 'v', '0', '0', '1', 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  // The fields end at byte 20; the other 52 bytes are zero.
  want.resize(72, 0);
  EXPECT_EQ(read_raw(), want);
  // The temporary name must be gone once the rename has put the file in place.
  EXPECT_FALSE(fs::exists(dir_ / ".quelm.schema.tmp"));
  // A second open reads it back and writes nothing.
  EXPECT_EQ(load_or_create_schema(dir_, *FileOps::system()), *h);
  EXPECT_EQ(check_schema_compatibility(dir_, *FileOps::system()), *h);
}

TEST_F(SchemaFileTest, ReadOnlyOpenRequiresTheFile) {
  auto r = check_schema_compatibility(dir_, *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Schema);
  EXPECT_EQ(r.error().message(), "Schema error: no schema file found; database may be uninitialised or corrupt");
  // The refusal must leave no file behind, or the next check would accept the folder as
  // initialised.
  EXPECT_FALSE(fs::exists(schema_path()));
}

TEST_F(SchemaFileTest, ChecksInOrderSizeMagicTooOldTooNew) {
  std::vector<uint8_t> bad_magic = file_bytes(2, 0, 1);
  // Changes the last magic byte from 49 to 50, the one difference between the two lists in the
  // message.
  bad_magic[7] = '2';
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: accepted
  };
  // Several cases break two rules at once to fix which error wins: a 3-byte file with wrong
  // letters is reported as truncated, and version 3 with minimum 4 as too old although it is also
  // above the supported 2. The minimum comes from the file itself, so version 0 with minimum 0
  // passes, and bytes beyond 72 are accepted.
  const std::vector<Case> cases = {
      {"71 bytes", file_bytes(2, 0, 1, 71),
       "Schema error: Invalid storage header: schema file truncated: read 71 bytes, expected 72"},
      {"short and wrong magic", {'x', 'y', 'z'},
       "Schema error: Invalid storage header: schema file truncated: read 3 bytes, expected 72"},
      {"empty", {}, "Schema error: Invalid storage header: schema file truncated: read 0 bytes, expected 72"},
      {"magic", bad_magic,
       "Schema error: Invalid storage header: bad magic bytes: [81, 77, 68, 66, 118, 48, 48, 50], expected [81, 77, "
       "68, 66, 118, 48, 48, 49]"},
      {"magic beats version", [&] { auto b = bad_magic; encode_fixed32(b.data() + 8, 9); return b; }(),
       "Schema error: Invalid storage header: bad magic bytes: [81, 77, 68, 66, 118, 48, 48, 50], expected [81, 77, "
       "68, 66, 118, 48, 48, 49]"},
      {"too old", file_bytes(1, 0, 2), "Schema error: Storage schema version 1 is too old. Minimum required: 2"},
      {"too old beats too new", file_bytes(3, 0, 4),
       "Schema error: Storage schema version 3 is too old. Minimum required: 4"},
      {"too new", file_bytes(3, 0, 1), "Schema error: Storage schema version 3 is too new. Maximum supported: 2"},
      {"zero versions", file_bytes(0, 0, 0), ""},
      {"longer file", file_bytes(2, 0, 1, 100), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    write_raw(tc.bytes);
    // The writable open runs first, so the read-only check would also see any change it made to
    // the file.
    for (bool writable : {true, false}) {
      auto r = writable ? load_or_create_schema(dir_, *FileOps::system())
                        : check_schema_compatibility(dir_, *FileOps::system());
      if (tc.error.empty()) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::Schema);
        EXPECT_EQ(r.error().message(), tc.error);
      }
    }
    EXPECT_EQ(read_raw(), tc.bytes);  // a failed check never rewrites the file
  }
}

TEST_F(SchemaFileTest, ReservedWordIsKeptAndZeroFillIgnored) {
  auto bytes = file_bytes(2, 0xDEADBEEF, 1);
  // Byte 40 lies in the fill after the last field, so a nonzero value there must neither fail the
  // check nor alter the header.
  bytes[40] = 0xFF;
  write_raw(bytes);
  EXPECT_EQ(load_or_create_schema(dir_, *FileOps::system()), (StorageHeader{2, 0xDEADBEEF, 1}));
}

TEST_F(SchemaFileTest, UnreadableFileIsAnError) {
  fs::create_directory(schema_path());  // inspectable, opens, but cannot be read
  auto r = StorageHeader::read_from(schema_path(), *FileOps::system());
  ASSERT_FALSE(r);
  // read_from returns a narrower error whose own text starts at "Invalid storage header";
  // converting it to Error adds the "Schema error: " prefix.
  EXPECT_EQ(Error(r.error()).message(),
            "Schema error: Invalid storage header: cannot read schema file: Is a directory (os error 21)");
  auto missing = StorageHeader::read_from(dir_ / "missing", *FileOps::system());
  // The outer result says whether reading worked and the inner optional whether there was a file,
  // so a missing file is a success without a header.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A schema file that is there but cannot be opened is an error, never "no file": a writable
// open would otherwise write a fresh header over it.
TEST_F(SchemaFileTest, AFileThatCannotBeOpenedIsNotTakenForAMissingOne) {
  ASSERT_TRUE((StorageHeader{1, 0, 1}).write_to(schema_path(), *FileOps::system()));
  for (const auto& [err, text] : {std::pair<int, std::string>{EACCES, "Permission denied (os error 13)"},
                                  std::pair<int, std::string>{EIO, "Input/output error (os error 5)"}}) {
    // A new layer for each case keeps one injected failure from carrying over into the next.
    testing::FailingFileOps ops;
    ops.fail(testing::FileOp::Open, err);
    auto r = StorageHeader::read_from(schema_path(), ops);
    ASSERT_FALSE(r) << err;
    EXPECT_EQ(Error(r.error()).message(), "Schema error: Invalid storage header: cannot open schema file: " + text);
  }
}

TEST_F(SchemaFileTest, FailedWriteLeavesTheOldFileIntact) {
  // The reserved word 77 is the only difference from the header written below, so it tells the old
  // file from the new one.
  const StorageHeader old_header{2, 77, 1};
  ASSERT_TRUE(old_header.write_to(schema_path(), *FileOps::system()));
  const auto old_bytes = read_raw();
  struct Case {
    testing::FileOpSet call;
    std::string error;
  };
  // One case for each step up to and including the rename. Until the rename succeeds the schema
  // file itself is untouched, so all of them must leave the old bytes in place and clear away the
  // temporary file.
  const std::vector<Case> cases = {
      {testing::FileOp::Open, "Invalid storage header: cannot create schema file: No space left on device (os error 28)"},
      {testing::kAnyWrite, "Invalid storage header: cannot write schema file: No space left on device (os error 28)"},
      {testing::kFileSync, "Invalid storage header: cannot sync schema file: No space left on device (os error 28)"},
      {testing::FileOp::Rename,
       "Invalid storage header: cannot replace schema file: No space left on device (os error 28)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    testing::FailingFileOps ops;
    ops.fail(tc.call, ENOSPC);
    auto r = StorageHeader{2, 0, 1}.write_to(schema_path(), ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_EQ(read_raw(), old_bytes);
    EXPECT_FALSE(fs::exists(dir_ / ".quelm.schema.tmp"));
    EXPECT_EQ(StorageHeader::read_from(schema_path(), *FileOps::system()).value(), old_header);
  }
  // A failure after the rename reports the error, but the new file is complete.
  testing::FailingFileOps ops;
  // The rename has already happened when the folder sync fails, so an error from write_to does not
  // prove that the old header is still there.
  ops.fail(testing::FileOp::DirSync, EIO);
  auto r = StorageHeader{2, 0, 1}.write_to(schema_path(), ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid storage header: cannot sync schema file directory: Input/output error (os error 5)");
  EXPECT_EQ(StorageHeader::read_from(schema_path(), *FileOps::system()).value(), (StorageHeader{2, 0, 1}));
}

// An injected sync failure shows that a failing sync is reported, not that the sync is made:
// the calls the layer records show the temporary file synced before the rename, and the
// folder after it.
TEST_F(SchemaFileTest, TemporaryFileIsSyncedBeforeTheRenameAndTheFolderAfter) {
  using testing::FileOp;
  testing::FailingFileOps ops;
  // No failure is set, so the calls succeed and are only recorded.
  ASSERT_TRUE(StorageHeader{}.write_to(schema_path(), ops));
  std::vector<FileOp> durable;
  // Keeps the calls that bear on durability and drops others, such as opens, so the expected list
  // does not depend on them.
  for (FileOp op : ops.ops()) {
    if (testing::kAnyWrite.contains(op) || testing::kFileSync.contains(op) || op == FileOp::Rename ||
        op == FileOp::DirSync) {
      durable.push_back(op);
    }
  }
  // The exact match also fixes the number of calls: one write, one file sync, one rename, one
  // folder sync.
  EXPECT_EQ(durable, (std::vector<FileOp>{FileOp::Pwrite, FileOp::Fsync, FileOp::Rename, FileOp::DirSync}));
  // Shows that a default header is version 2, reserved 0, minimum 1.
  EXPECT_EQ(read_raw(), file_bytes(2, 0, 1));
}

TEST_F(SchemaFileTest, CreateFailureInAMissingDirectory) {
  // The missing folder first looks like a missing schema file, so the failure comes from the
  // attempt to create one; parent folders are not made.
  auto r = load_or_create_schema(dir_ / "nope", *FileOps::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Schema error: Invalid storage header: cannot create schema file: No such file or directory (os error 2)");
}

TEST(BinaryHeader, LayoutAndClock) {
  // The bytes within each number differ, so a wrong byte order shows: 0x0102 must come out as 2,
  // 1. The layout is four magic bytes, two for the version, two for the flags and eight for the
  // time.
  const Header h{Header::magic_of("QFLE"), 2, 0x0102, 0x1122334455667788ULL};
  const auto bytes = h.encode();
  const std::array<uint8_t, 16> want = {'Q', 'F', 'L', 'E', 2, 0, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(Header::decode(bytes.data()), h);
  // Read as a little-endian number, the letters Q, F, L, E are 0x51, 0x46, 0x4C, 0x45, which gives
  // this value.
  EXPECT_EQ(kVectorStoreMagic, 0x454C4651u);

  const auto now_ms = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
  const uint64_t before = now_ms();
  // create() takes the time from the clock, so created_ms is checked against readings made before
  // and after.
  const Header fresh = Header::create(kVectorStoreMagic, kVectorStoreVersion, 0);
  const uint64_t after = now_ms();
  EXPECT_GE(fresh.created_ms, before);
  EXPECT_LE(fresh.created_ms, after);
  EXPECT_EQ(fresh.version, 4);
  EXPECT_EQ(fresh.flags, 0);
}

}  // namespace
}  // namespace quelm::schema_file_test
