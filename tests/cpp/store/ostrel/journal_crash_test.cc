// Crash test: a child process appends batches of 1 to 10 items to a journal with a data sync
// after each and reports every acknowledged batch; it is killed with SIGKILL, at a random
// moment or while a batch is half written. The parent then checks that the batch reader
// yields every acknowledged batch, whole and in order, and no partial one; that the file ends
// after the last complete batch; and that the journal takes appends again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "journal_test_util.h"
#include "testing/crash_child.h"
#include "store/ostrel/journal/journal.h"

namespace quelm::ostrel::journal::journal_crash_test {
namespace {

using namespace testing;  // NOLINT
using ::quelm::testing::TempDir;

struct ExpectedItem {
  std::string key;
  std::string value;
};

// The content of batch `g` (its sequence number), the same in child and parent.
std::vector<ExpectedItem> batch_content(uint64_t g) {
  std::vector<ExpectedItem> items;
  const size_t n = 1 + (g * 7) % 10;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = (g * 31 + i * 977) % 3000;  // some over the compression threshold
    items.push_back({"k" + std::to_string(g) + "-" + std::to_string(i), std::string(len, char('a' + (g + i) % 26))});
  }
  return items;
}

using quelm::testing::FailingFileOps;
using quelm::testing::read_msg;
using quelm::testing::write_msg;
using quelm::testing::KilledChild;
using quelm::testing::kill_writer_child;
using quelm::testing::spawn_writer_child;
using quelm::testing::WriterChild;

KeyspaceStatus append_batch(Writer& w, uint64_t g) {
  const std::vector<ExpectedItem> content = batch_content(g);
  std::vector<BatchItem> items;
  for (size_t i = 0; i < content.size(); ++i) {
    items.push_back({i % 3, as_bytes(content[i].key), as_bytes(content[i].value), store::ValueType::Value});
  }
  auto n = w.write_batch(items, g);
  if (!n) return ostrel::fail(n.error());
  return w.persist(PersistMode::SyncData);
}

// Runs in the child: appends until killed, reporting each acknowledged batch.
[[noreturn]] void child_main(const std::string& path, int out_fd, int64_t pause_at_half) {
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;  // it writes until it is killed
  auto writer = Writer::create_new(path, ops);
  if (!writer) _exit(2);
  writer->set_compression(store::CompressionType::Lz4, 1024);
  int64_t halves = 0;
  ops->tear_writes([&] {
    write_msg(out_fd, 'H', uint64_t(halves));
    if (halves++ == pause_at_half) ::pause();  // wait for the kill
  });
  for (uint64_t g = 0;; ++g) {
    if (!append_batch(*writer, g)) _exit(4);
    write_msg(out_fd, 'A', g + 1);
  }
}

uint64_t encoded_size(uint64_t g) {
  uint64_t n = kStartSize + kEndSize;
  for (const ExpectedItem& item : batch_content(g)) {
    Bytes marker;
    EXPECT_TRUE(serialize_marker_item(marker, 0, as_bytes(item.key), as_bytes(item.value), store::ValueType::Value,
                                      item.value.size() >= 1024));
    n += marker.size();
  }
  return n;
}

void expect_batches(const std::vector<ReadBatch>& batches) {
  for (uint64_t g = 0; g < batches.size(); ++g) {
    const std::vector<ExpectedItem> content = batch_content(g);
    ASSERT_EQ(batches[g].seqno, g);
    ASSERT_EQ(batches[g].items.size(), content.size()) << g;
    for (size_t i = 0; i < content.size(); ++i) {
      EXPECT_EQ(str(batches[g].items[i].key), content[i].key);
      EXPECT_EQ(str(batches[g].items[i].value), content[i].value);
      EXPECT_EQ(batches[g].items[i].keyspace_id, i % 3);
    }
  }
}

TEST(JournalCrashTest, AcknowledgedBatchesSurviveSigkill) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string path = dir.file("0.jnl");
    const bool mid_write = round % 2 == 1;
    const uint64_t kill_after = 3 + rng() % 40;
    const uint32_t delay_us = rng() % 3000;
    const WriterChild child = spawn_writer_child(
        [&](int out_fd) { child_main(path, out_fd, mid_write ? int64_t(kill_after) : -1); });
    ASSERT_GE(child.pid, 0);
    const KilledChild ended = kill_writer_child(child, mid_write, kill_after, delay_us);
    ASSERT_TRUE(ended.killed_by_sigkill()) << "child ended with status " << ended.status;
    const uint64_t acked = ended.acked;
    ASSERT_GT(acked, 0u);

    const ReadAll got = read_all(path, JournalMode::Active);
    ASSERT_FALSE(got.error) << got.error->debug();
    ASSERT_GE(got.batches.size(), acked);
    ASSERT_LE(got.batches.size(), acked + 1);  // the batch being acknowledged may be whole
    if (mid_write) {
      EXPECT_EQ(got.batches.size(), acked) << "a half-written batch must not be read";
    }
    expect_batches(got.batches);
    uint64_t end = 0;
    for (uint64_t g = 0; g < got.batches.size(); ++g) end += encoded_size(g);
    EXPECT_EQ(file_size(path), end);

    // Reading again changes nothing; the journal takes appends where the last batch ended.
    EXPECT_EQ(read_all(path, JournalMode::Active).batches.size(), got.batches.size());
    EXPECT_EQ(file_size(path), end);
    auto writer = Writer::open_append(path, FileOps::system());
    ASSERT_TRUE(writer);
    writer->set_compression(store::CompressionType::Lz4, 1024);
    ASSERT_TRUE(append_batch(*writer, got.batches.size()));
    const ReadAll after = read_all(path, JournalMode::Active);
    ASSERT_FALSE(after.error);
    ASSERT_EQ(after.batches.size(), got.batches.size() + 1);
    expect_batches(after.batches);
  }
}

// A power cut may lose any page of the batch that was written but not yet synced, while a
// later page of it (its End) reaches the disk; a page it shares with synced batches keeps
// their bytes. Whatever page is lost, the acknowledged batches read back whole, the torn
// batch is cut off, and the journal takes appends again.
TEST(JournalCrashTest, PowerCutLosingAPageInsideTheUnsyncedLastBatch) {
  constexpr size_t kPage = 4096;
  constexpr uint64_t kAcked = 5;
  TempDir dir;
  const std::string written = dir.file("written.jnl");
  uint64_t acked_end = 0;
  uint64_t end = 0;
  {
    auto writer = Writer::create_new(written, FileOps::system());
    ASSERT_TRUE(writer);
    writer->set_compression(store::CompressionType::Lz4, 1024);
    for (uint64_t g = 0; g < kAcked; ++g) ASSERT_TRUE(append_batch(*writer, g));
    acked_end = writer->position();
    // The last batch: three plain values, several pages long, handed to the system unsynced.
    writer->set_compression(store::CompressionType::None, 0);
    std::mt19937 rng(7);
    std::vector<std::string> values(3);
    std::vector<BatchItem> items;
    for (size_t i = 0; i < values.size(); ++i) {
      for (int j = 0; j < 6000; ++j) values[i].push_back(char('a' + rng() % 26));
      items.push_back({1, as_bytes("big"), as_bytes(values[i]), store::ValueType::Value});
    }
    ASSERT_TRUE(writer->write_batch(items, kAcked));
    ASSERT_TRUE(writer->persist(PersistMode::Buffer));
    end = writer->position();
  }
  ASSERT_EQ(acked_end, [] {
    uint64_t n = 0;
    for (uint64_t g = 0; g < kAcked; ++g) n += encoded_size(g);
    return n;
  }());
  const Bytes head = read_head(written, size_t(end));
  const std::string path = dir.file("0.jnl");
  int pages = 0;
  for (size_t page = acked_end / kPage * kPage; page + kPage <= end - kEndSize; page += kPage, ++pages) {
    SCOPED_TRACE("lost page at " + std::to_string(page));
    Bytes bytes = head;
    std::fill(bytes.begin() + long(std::max<uint64_t>(page, acked_end)), bytes.begin() + long(page + kPage), 0);
    bytes.resize(bytes.size() + 2 * kPage);  // the rest of the preallocated file
    ::quelm::testing::write_file(path, bytes);

    const ReadAll got = read_all(path, JournalMode::Active);
    ASSERT_FALSE(got.error) << got.error->debug();
    ASSERT_EQ(got.batches.size(), kAcked);
    expect_batches(got.batches);
    EXPECT_EQ(file_size(path), acked_end);

    auto writer = Writer::open_append(path, FileOps::system());
    ASSERT_TRUE(writer);
    writer->set_compression(store::CompressionType::Lz4, 1024);
    ASSERT_TRUE(append_batch(*writer, kAcked));
    const ReadAll after = read_all(path, JournalMode::Active);
    ASSERT_FALSE(after.error) << after.error->debug();
    ASSERT_EQ(after.batches.size(), kAcked + 1);
    expect_batches(after.batches);
  }
  EXPECT_GE(pages, 4);
}

}  // namespace
}  // namespace quelm::ostrel::journal::journal_crash_test
