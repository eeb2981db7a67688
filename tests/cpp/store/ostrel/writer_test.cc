// The journal writer: the exact bytes of a batch, the compression rule, refusals before any
// byte is written, preallocation, and what each persist level asks of the file system
// (through the counting seam), with its failures.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "base/alloc.h"
#include "base/file_io.h"
#include "journal_test_util.h"
#include "store/ostrel/journal/writer.h"

namespace quelm::ostrel::journal::writer_test {
namespace {

using namespace testing;  // NOLINT
using ::quelm::testing::TempDir;

// The file's length without the zeros it was extended with ahead of use.
uint64_t end_of_used_bytes(const std::string& path) {
  FileOps& ops = *FileOps::system();
  const ScopedFd fd = open_fd(path, O_RDONLY, 0, ops).value();
  return end_of_nonzero_bytes(fd.get(), 0, file_size(path), path, ops).value();
}

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(JournalWriterTest, WriteRawAppendsTheGoldenBytes) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Writer w = *Writer::create_new(path, FileOps::system());
  EXPECT_EQ(file_size(path), kPreallocatedSize);
  ASSERT_EQ(*w.write_raw(7, as_bytes("abc"), as_bytes("hello"), ValueType::Value, 42), 55u);
  ASSERT_TRUE(w.persist(PersistMode::SyncAll));
  const Bytes item = hex(
      "02 00 00 0700000000000000 0300 05000000 05000000 616263 68656c6c6f");
  const uint64_t sum = store::hash64(item);
  Bytes expected = hex("01 01000000 2a00000000000000");
  expected.insert(expected.end(), item.begin(), item.end());
  expected.push_back(3);
  for (int i = 0; i < 8; ++i) expected.push_back(uint8_t(sum >> (8 * i)));
  for (uint8_t b : {0x4F, 0x53, 0x56, 0x03}) expected.push_back(b);
  ASSERT_EQ(expected.size(), 55u);
  const Bytes head = read_head(path, 56);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 55), expected);
  EXPECT_EQ(head[55], 0);
  EXPECT_EQ(file_size(path), kPreallocatedSize);
}

TEST(JournalWriterTest, CompressionFollowsTypeAndThreshold) {
  struct Case {
    store::CompressionType type;
    size_t threshold;
    size_t value_length;
    bool compressed;
  };
  const Case cases[] = {
      {store::CompressionType::Lz4, 4096, 4095, false}, {store::CompressionType::Lz4, 4096, 4096, true},
      {store::CompressionType::Lz4, 0, 100000, false},  {store::CompressionType::None, 1, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_length);
    TempDir dir;
    const std::string path = dir.file("0.jnl");
    Writer w = *Writer::create_new(path, FileOps::system());
    w.set_compression(c.type, c.threshold);
    const std::string value(c.value_length, 'z');
    const size_t n = *w.write_raw(1, as_bytes("k"), as_bytes(value), ValueType::Value, 1);
    ASSERT_TRUE(w.persist(PersistMode::Buffer));
    EXPECT_EQ(read_head(path, 16)[13 + 2], c.compressed ? 1 : 0);
    EXPECT_EQ(n < c.value_length, c.compressed);
    const ReadAll got = read_all(path, JournalMode::Active);
    ASSERT_EQ(got.batches.size(), 1u);
    EXPECT_EQ(str(got.batches[0].items[0].value), value);
  }
}

TEST(JournalWriterTest, MultiItemBatchReadsBackWhole) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Writer w = *Writer::create_new(path, FileOps::system());
  w.set_compression(store::CompressionType::Lz4, 64);
  const std::string big(20000, 'q');  // larger than the write buffer
  const BatchItem items[] = {{1, as_bytes("a"), as_bytes("x"), ValueType::Value},
                             {2, as_bytes("b"), as_bytes(big), ValueType::Value},
                             {3, as_bytes("c"), {}, ValueType::Tombstone}};
  const size_t n = *w.write_batch(items, 9);
  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  EXPECT_EQ(w.position(), n);
  const ReadAll got = read_all(path, JournalMode::Active);
  ASSERT_EQ(got.batches.size(), 1u);
  ASSERT_EQ(got.batches[0].items.size(), 3u);
  EXPECT_EQ(got.batches[0].seqno, 9u);
  EXPECT_EQ(str(got.batches[0].items[1].value), big);
  EXPECT_EQ(got.batches[0].items[2].value_type, ValueType::Tombstone);
  EXPECT_EQ(file_size(path), n);  // the reader cut the preallocated space
}

// A value type the reader does not accept would stop every later recovery at that batch, so
// it is refused like a bad key: before a byte of the batch is written.
TEST(JournalWriterTest, RefusesBadKeysAndValueTypesBeforeWritingAnything) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Writer w = *Writer::create_new(path, FileOps::system());
  const std::string too_long(65536, 'k');
  const std::string longest(65535, 'k');
  const BatchItem ok{1, as_bytes("ok"), as_bytes("v"), ValueType::Value};
  struct Case {
    std::string name;
    BatchItem bad;
  };
  const std::vector<Case> cases = {
      {"empty key", {1, {}, as_bytes("v"), ValueType::Value}},
      {"key of 65,536 bytes", {1, as_bytes(too_long), as_bytes("v"), ValueType::Value}},
      {"value type 3", {1, as_bytes("k"), as_bytes("v"), ValueType(3)}},
      {"value type 5", {1, as_bytes("k"), as_bytes("v"), ValueType(5)}},
      {"value type 200", {1, as_bytes("k"), as_bytes("v"), ValueType(200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchItem items[] = {ok, c.bad};
    auto r = w.write_batch(items, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<IoError>()->kind, "InvalidInput");
    EXPECT_EQ(w.position(), 0u);
    EXPECT_FALSE(w.buffer_dirty());
  }
  EXPECT_TRUE(w.write_raw(1, as_bytes(longest), as_bytes("v"), ValueType::Value, 1));
  EXPECT_TRUE(w.write_raw(1, as_bytes("k"), as_bytes("v"), ValueType::Indirection, 2));
}

// Memory sized by the caller's batch may be refused. The markers' memory refused fails the
// batch with the resource error before anything is written, and the journal takes the next
// batch; an LZ4 block whose buffer is refused only costs the compression: the value is
// journaled as it is and reads back whole.
TEST(JournalWriterTest, RefusedMemoryFailsTheBatchCleanlyOrCostsOnlyTheCompression) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Writer w = *Writer::create_new(path, FileOps::system());
  w.set_compression(store::CompressionType::Lz4, 64);
  const std::string key(40000, 'k');
  const BatchItem two_long_keys[] = {{1, as_bytes(key), as_bytes("v"), ValueType::Value},
                                     {1, as_bytes(key), as_bytes("w"), ValueType::Value}};
  const std::string value(3 << 20, 'z');  // compresses to far less
  {
    ScopedAllocationLimit limit(64 << 10);
    auto refused = w.write_batch(two_long_keys, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().get_if<IoError>()->kind, "OutOfMemory");
    EXPECT_EQ(refused.error().get_if<IoError>()->code, ENOMEM);
    EXPECT_EQ(w.position(), 0u);
    EXPECT_FALSE(w.buffer_dirty());

    const size_t n = *w.write_raw(1, as_bytes("big"), as_bytes(value), ValueType::Value, 2);
    EXPECT_EQ(n, kStartSize + kItemHeaderSize + 3 + value.size() + kEndSize);  // stored plain
  }
  ASSERT_TRUE(w.persist(PersistMode::SyncAll));
  EXPECT_EQ(read_head(path, 16)[kStartSize + 2], 0);  // compression byte
  const ReadAll got = read_all(path, JournalMode::Active);
  ASSERT_FALSE(got.error) << got.error->debug();
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].seqno, 2u);
  EXPECT_TRUE(str(got.batches[0].items[0].value) == value);
}

TEST(JournalWriterTest, PersistLevelsReachTheFileSystemAsAsked) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  Writer w = *Writer::create_new(dir.file("0.jnl"), ops);
  EXPECT_EQ(ops->count(FileOp::Ftruncate), 1u);  // the preallocation
  EXPECT_EQ(ops->count(FileOp::Fsync), 1u);
  ops->clear_calls();

  ASSERT_TRUE(w.persist(PersistMode::Buffer));  // nothing written: no write, no sync
  EXPECT_EQ(ops->count({FileOp::Pwrite, FileOp::Fdatasync, FileOp::Fsync}), 0u);
  ASSERT_TRUE(w.persist(PersistMode::SyncAll));  // a full sync even with nothing to write
  EXPECT_EQ(ops->count(FileOp::Pwrite), 0u);
  EXPECT_EQ(ops->count(FileOp::Fsync), 1u);

  ASSERT_TRUE(w.write_raw(1, as_bytes("k"), as_bytes("v"), ValueType::Value, 1));
  EXPECT_EQ(ops->count(FileOp::Pwrite), 0u);  // buffered
  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  EXPECT_EQ(ops->count(FileOp::Pwrite), 1u);
  EXPECT_EQ(ops->count(FileOp::Fdatasync), 1u);
  EXPECT_EQ(ops->count(FileOp::Fsync), 1u);

  // A sync already made at the level asked, or above, with nothing appended since, is not
  // made again; a higher level, or one byte more, is.
  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), 1u);
  ASSERT_TRUE(w.persist(PersistMode::SyncAll));
  EXPECT_EQ(ops->count(FileOp::Fsync), 2u);
  ASSERT_TRUE(w.persist(PersistMode::SyncAll));
  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  EXPECT_EQ(ops->count({FileOp::Fdatasync, FileOp::Fsync}), 3u);
  ASSERT_TRUE(w.write_raw(1, as_bytes("k"), as_bytes("w"), ValueType::Value, 2));
  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), 2u);
  ASSERT_TRUE(w.persist(PersistMode::SyncAll));
  EXPECT_EQ(ops->count(FileOp::Fsync), 3u);
}

TEST(JournalWriterTest, FailedPersistKeepsTheBatchForTheNextAttempt) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  auto ops = std::make_shared<FailingFileOps>();
  Writer w = *Writer::create_new(path, ops);
  ASSERT_TRUE(w.write_raw(1, as_bytes("k"), as_bytes("v"), ValueType::Value, 1));

  ops->fail(FileOp::Pwrite, ENOSPC, 0, FailingFileOps::kAlways);
  auto r = w.persist(PersistMode::SyncData);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<IoError>()->code, ENOSPC);
  EXPECT_TRUE(w.buffer_dirty());
  EXPECT_EQ(ops->count(FileOp::Fdatasync), 0u);

  ops->heal();
  ops->fail(FileOp::Fdatasync, EIO, 0, FailingFileOps::kAlways);
  r = w.persist(PersistMode::SyncData);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<IoError>()->code, EIO);

  ops->heal();
  const size_t syncs = ops->count(FileOp::Fdatasync);
  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  EXPECT_EQ(ops->count(FileOp::Fdatasync), syncs + 1) << "a failed sync is made again, nothing new appended";
  EXPECT_EQ(read_all(path, JournalMode::Active).batches.size(), 1u);
}

// Behind a gate the bytes stay in memory, large values and buffer overflows included, while
// the log is not durable: a Buffer persist writes nothing, write_out_through writes exactly the
// bytes before its mark (a mark of a file gone on from writes nothing), and a sync makes the
// log durable first, then writes and syncs everything. With the log durable, a Buffer persist
// writes as without a gate.
TEST(JournalWriterTest, AGateHoldsTheBytesUntilTheLogIsDurable) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Writer w = *Writer::create_new(path, FileOps::system());
  bool durable = false;
  int made_durable = 0;
  auto gate = std::make_shared<WriteOutGate>();
  gate->log_durable = [&] { return durable; };
  gate->make_log_durable = [&]() -> std::optional<std::string> {
    ++made_durable;
    durable = true;
    return std::nullopt;
  };
  w.set_gate(gate);
  const auto on_disk = [&] { return end_of_used_bytes(path); };

  EXPECT_FALSE(w.held_mark());
  ASSERT_TRUE(w.write_raw(1, as_bytes("a"), as_bytes("first"), ValueType::Value, 1));
  const std::optional<JournalMark> first = w.held_mark();
  ASSERT_TRUE(first);
  ASSERT_TRUE(w.write_raw(1, as_bytes("b"), as_bytes(std::string(3 * kWriteBufferSize, 'x')), ValueType::Value, 2));
  ASSERT_TRUE(w.persist(PersistMode::Buffer));
  EXPECT_EQ(on_disk(), 0u) << "held bytes reached the file";

  ASSERT_TRUE(w.write_out_through(*first));
  EXPECT_EQ(on_disk(), first->position) << "exactly the bytes before the mark";
  EXPECT_EQ(made_durable, 0);

  ASSERT_TRUE(w.persist(PersistMode::SyncData));
  EXPECT_EQ(made_durable, 1) << "a sync makes the log durable first";
  EXPECT_EQ(on_disk(), w.position());
  EXPECT_FALSE(w.held_mark());

  durable = true;
  ASSERT_TRUE(w.write_raw(1, as_bytes("c"), as_bytes("third"), ValueType::Value, 3));
  ASSERT_TRUE(w.persist(PersistMode::Buffer));
  EXPECT_EQ(on_disk(), w.position()) << "a durable log lets the bytes go";

  durable = false;
  ASSERT_TRUE(w.write_raw(1, as_bytes("d"), as_bytes("fourth"), ValueType::Value, 4));
  const JournalMark old_file = *w.held_mark();
  w.replace_file(*Writer::create_new(dir.file("1.jnl"), FileOps::system()));
  ASSERT_TRUE(w.write_raw(1, as_bytes("e"), as_bytes("fifth"), ValueType::Value, 5));
  ASSERT_TRUE(w.write_out_through(old_file));
  EXPECT_EQ(end_of_used_bytes(dir.file("1.jnl")), 0u) << "a mark of another file wrote into this one";
}

// Behind a gate whose log never becomes durable by itself (its writers wait for no sync), the
// held bytes are bounded: a batch that finds kHeldBytesBound bytes or more held makes the log
// durable first, then writes them out, then appends itself (held again). When the log cannot be
// made durable the batch is refused before any of it is appended, and the held bytes stay held.
TEST(JournalWriterTest, ABatchPastTheHeldBoundMakesTheLogDurableAndWritesTheHeldBytesOut) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Writer w = *Writer::create_new(path, FileOps::system());
  int made_durable = 0;
  std::optional<std::string> refusal;
  auto gate = std::make_shared<WriteOutGate>();
  gate->log_durable = [] { return false; };  // every append leaves a record unsynced
  gate->make_log_durable = [&]() -> std::optional<std::string> {
    if (refusal) return refusal;
    ++made_durable;
    return std::nullopt;
  };
  w.set_gate(gate);
  const std::string value(1000, 'v');  // below the compression threshold: stored as it is
  uint64_t seqno = 0;
  while (w.position() < kHeldBytesBound) {
    ASSERT_TRUE(w.write_raw(1, as_bytes("k"), as_bytes(value), ValueType::Value, ++seqno));
  }
  EXPECT_EQ(made_durable, 0);
  EXPECT_EQ(end_of_used_bytes(w.path()), 0u) << "held bytes reached the file below the bound";
  const uint64_t held = w.position();

  refusal = "the disk is gone";
  auto refused = w.write_raw(1, as_bytes("k"), as_bytes(value), ValueType::Value, ++seqno);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug().find("the disk is gone"), std::string::npos) << refused.error().debug();
  EXPECT_EQ(w.position(), held) << "a refused batch appended bytes";
  EXPECT_EQ(end_of_used_bytes(w.path()), 0u);

  refusal.reset();
  ASSERT_TRUE(w.write_raw(1, as_bytes("k"), as_bytes(value), ValueType::Value, seqno));
  EXPECT_EQ(made_durable, 1);
  EXPECT_EQ(end_of_used_bytes(w.path()), held) << "the held bytes, and not the batch after them";
  EXPECT_GT(w.position(), held);
}

TEST(JournalWriterTest, CreateFailuresAreIo) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  ASSERT_TRUE(Writer::create_new(path, FileOps::system()));
  auto again = Writer::create_new(path, FileOps::system());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().get_if<IoError>()->code, EEXIST);

  auto ops = std::make_shared<FailingFileOps>();
  ops->fail(FileOp::Ftruncate, EIO);
  EXPECT_FALSE(Writer::create_new(dir.file("1.jnl"), ops));
  ops->fail(FileOp::Fsync, EIO);
  EXPECT_FALSE(Writer::create_new(dir.file("2.jnl"), ops));
}

TEST(JournalWriterTest, AppendsContinueAfterRecoveryCutTheTail) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  {
    Writer w = *Writer::create_new(path, FileOps::system());
    ASSERT_TRUE(w.write_raw(1, as_bytes("a"), as_bytes("1"), ValueType::Value, 1));
    ASSERT_TRUE(w.persist(PersistMode::SyncAll));
  }
  ASSERT_EQ(read_all(path, JournalMode::Active).batches.size(), 1u);
  Writer w = *Writer::open_append(path, FileOps::system());
  ASSERT_TRUE(w.write_raw(1, as_bytes("b"), as_bytes("2"), ValueType::Value, 2));
  ASSERT_TRUE(w.persist(PersistMode::SyncAll));
  const ReadAll got = read_all(path, JournalMode::Active);
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(str(got.batches[1].items[0].key), "b");
}

}  // namespace
}  // namespace quelm::ostrel::journal::writer_test
