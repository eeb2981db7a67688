// Bulk ingestion: the ingested run lands above every older write at one sequence number S
// (seen at S + 1, not at S), the level-1 policies, separation in a blob tree, refused keys,
// empty ingestions, and the files of failed or abandoned ones.
#include "store/lsm/ingestion.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "store/lsm/tree_fixture.h"
#include "store/table/value_handle.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::store::ingestion_test {
namespace {

using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;
using quelm::testing::TempDir;
using testing::files_in;
using testing::flush;
using testing::open_plain;
using testing::tree_config;

// Gives nullopt both for an absent key and for a failed read, but a failed read also fails the
// test. A snapshot sees the sequence numbers below it, so a write at s needs at least s + 1.
std::optional<std::string> read(const AnyTree& t, std::string_view key, SeqNo snapshot) {
  auto got = t.get(as_bytes(key), snapshot);
  EXPECT_TRUE(got) << got.error().debug();
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->str());
}

// Pairs must be in strictly ascending key order. A failed ASSERT returns from this helper only,
// and the calling test goes on.
void ingest(const AnyTree& tree, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto ing = AnyIngestion::create(tree);
  ASSERT_TRUE(ing) << ing.error().debug();
  for (const auto& [k, v] : pairs) ASSERT_TRUE(ing->write(Slice(k), Slice(v)));
  auto done = std::move(*ing).finish();
  ASSERT_TRUE(done) << done.error().debug();
}

TEST(IngestionTest, TheIngestedRunIsSeenFromItsSequenceNumberOn) {
  TempDir dir;
  const AnyTree tree(open_plain(tree_config(dir.file("tree"))));
  const lsm::Config& c = tree.tree().config();
  // Mimics a normal write: draw a number, apply the entry, and only then raise the visible number
  // past it. With fetch_max the visible number cannot move backwards.
  auto write = [&](std::string_view k, std::string_view v) {
    const SeqNo s = *c.seqno.next();
    ASSERT_TRUE(tree.insert(Slice(k), Slice(v), s));
    c.visible_seqno.fetch_max(s + 1);
  };
  // Puts an older version in each place the ingestion must cover: a level-0 table, a sealed
  // memtable and the active memtable.
  write("a", "table");
  write("b", "table");
  flush(tree.tree());
  write("b", "sealed");
  ASSERT_TRUE(tree.tree().rotate_memtable());
  write("c", "active");
  const SeqNo before = c.seqno.get();

  ingest(tree, {{"a", "ingested"}, {"c", "ingested"}, {"d", "ingested"}});
  const SuperVersion sv = tree.tree().newest_super_version();
  const SeqNo s = sv.seqno;
  EXPECT_GT(s, before);  // above every earlier write, and above the flush's install
  EXPECT_EQ(c.visible_seqno.get(), s + 1);
  // Both memtables were flushed before the install; otherwise their older entries would sit above
  // the ingested run. The three runs are the first flush, the flush of the memtables, and the
  // ingested run in front.
  EXPECT_TRUE(sv.active_memtable->is_empty());
  EXPECT_TRUE(sv.sealed_memtables->empty());
  ASSERT_EQ(tree.l0_run_count(), 3u);
  const TablePtr ingested = sv.version.level(0).runs().front()->tables().front();
  // The entries get their number from the table as a whole, because S is drawn only after the
  // table's contents have been written.
  EXPECT_EQ(ingested->global_seqno(), s);
  EXPECT_EQ(ingested->highest_seqno(), s);

  for (const char* k : {"a", "c", "d"}) {
    EXPECT_EQ(read(tree, k, s + 1), "ingested") << k;
    EXPECT_EQ(read(tree, k, UINT64_MAX), "ingested") << k;
  }
  // One number lower, the ingestion is wholly invisible: "a" and "c" show their older values and
  // "d" does not exist yet.
  EXPECT_EQ(read(tree, "a", s), "table");
  EXPECT_EQ(read(tree, "c", s), "active");
  EXPECT_EQ(read(tree, "d", s), std::nullopt);
  EXPECT_EQ(read(tree, "b", UINT64_MAX), "sealed");
  auto range = tree.range(Bound::unbounded(), Bound::unbounded(), s);
  ASSERT_TRUE(range);
  std::vector<std::string> at_s;
  while (auto g = range->next()) at_s.emplace_back(std::move(*g).into_inner()->value.str());
  // The values come in key order a, b, c; "d" is missing because it exists only in the ingested
  // run.
  EXPECT_EQ(at_s, (std::vector<std::string>{"table", "sealed", "active"}));

  // The version file records S: a reopened tree reads the same.
  const Tree reopened = open_plain(tree_config(c.path));
  EXPECT_EQ(reopened.current_version().level(0).runs().front()->tables().front()->global_seqno(), s);
}

// A writer holding the gate has drawn its number and is still applying its batch: the
// ingestion must neither draw S nor raise the visible number until the gate is free, or a
// read at the visible number would see part of that batch.
TEST(IngestionTest, TheInstallWaitsForAWriteInsideTheGate) {
  TempDir dir;
  const AnyTree tree(open_plain(tree_config(dir.file("tree"))));
  const lsm::Config& c = tree.tree().config();
  auto ing = AnyIngestion::create(tree);
  ASSERT_TRUE(ing);
  ASSERT_TRUE(ing->write(Slice("k"), Slice("ingested")));

  // Taken before the thread starts, so finish() cannot get through the gate first.
  std::unique_lock gate = c.seqno_gate->enter();
  const SeqNo writer = *c.seqno.next();
  std::atomic<bool> finished{false};
  std::thread install([&] {
    EXPECT_TRUE(std::move(*ing).finish());
    finished = true;
  });
  // Gives the other thread time to reach the gate, so that the checks below look at an install
  // that is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(c.seqno.get(), writer + 1);  // S not drawn yet
  EXPECT_EQ(c.visible_seqno.get(), 0u);
  ASSERT_TRUE(tree.insert(Slice("w"), Slice("batch"), writer));
  // The batch is applied and made visible before the gate opens, which is the order the install
  // relies on when it raises the visible number past both.
  c.visible_seqno.fetch_max(writer + 1);
  gate.unlock();
  // The thread uses `ing` and `finished` by reference, so it must end before the tree is inspected
  // and these locals go away.
  install.join();

  const SeqNo s = tree.tree().newest_super_version().seqno;
  EXPECT_GT(s, writer);
  EXPECT_EQ(c.visible_seqno.get(), s + 1);
  EXPECT_EQ(read(tree, "w", s + 1), "batch");
  EXPECT_EQ(read(tree, "k", s + 1), "ingested");
}

TEST(IngestionTest, AnEmptyIngestionChangesNothingAndLeavesNoFile) {
  for (const bool blob : {false, true}) {
    TempDir dir;
    lsm::Config config = tree_config(dir.file("tree"));
    if (blob) config.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, 64, 0.5f, 0.5f, CompressionType::None};
    auto tree = lsm::open_tree(std::move(config));
    ASSERT_TRUE(tree);
    // Leaves one entry in the active memtable, which would show a needless flush.
    ASSERT_TRUE(tree->insert(Slice("a"), Slice("1"), *tree->tree().config().seqno.next()));
    const SeqNo seqno = tree->tree().config().seqno.get();
    auto ing = AnyIngestion::create(*tree);
    ASSERT_TRUE(ing);
    // create() already opens a table file, so finish() has something to remove even when no key
    // was written.
    EXPECT_EQ(files_in(tree->tree(), "tables").size(), 1u);
    ASSERT_TRUE(std::move(*ing).finish());
    // No number was drawn, the memtable still holds its entry and the version is still the first
    // one, so finish() returned before both flush and install.
    EXPECT_EQ(tree->tree().config().seqno.get(), seqno) << blob;
    EXPECT_EQ(tree->tree().active_memtable()->len(), 1u);
    EXPECT_EQ(tree->tree().current_version().id(), 0u);
    EXPECT_TRUE(files_in(tree->tree(), "tables").empty());
    EXPECT_TRUE(files_in(tree->tree(), "blobs").empty());
  }
}

TEST(IngestionTest, KeysOutOfOrderOrLengthAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const AnyTree tree(open_plain(tree_config(dir.file("tree"))));
  auto ing = AnyIngestion::create(tree);
  ASSERT_TRUE(ing);
  ASSERT_TRUE(ing->write(Slice("m"), Slice("1")));
  // Starts with 'z' and so sorts after "m": only its length can be the reason for refusal.
  const std::string too_long(kMaxUserKeyLen + 1, 'z');
  struct Case {
    std::string key;
    std::string message;
  };
  // The empty key also sorts before "m", yet it is reported as empty, so that check comes before
  // the order check. Repeating "m" is refused like a smaller key, since the order is strict.
  for (const Case& c : std::vector<Case>{{"", "key may not be empty"},
                                         {too_long, "keys can be 65535 bytes in length"},
                                         {"m", "ingested keys must be strictly ascending"},
                                         {"a", "ingested keys must be strictly ascending"}}) {
    auto refused = ing->write(Slice(c.key), Slice("bad"));
    ASSERT_FALSE(refused) << c.key.size();
    EXPECT_EQ(refused.error().debug(), Error(invalid_input(c.message)).debug());
  }
  // Succeeds only if the refused keys left the last accepted key at "m". Had the long 'z' key been
  // remembered, "n" would now be out of order.
  ASSERT_TRUE(ing->write(Slice("n"), Slice("2")));
  ASSERT_TRUE(std::move(*ing).finish());
  auto range = tree.range(Bound::unbounded(), Bound::unbounded(), UINT64_MAX);
  std::vector<std::string> keys;
  while (auto g = range->next()) keys.emplace_back(std::move(*g).into_inner()->key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"m", "n"}));
}

TEST(IngestionTest, TablesTakeTheLevel1Policies) {
  struct Case {
    std::string name;
    lsm::CompressionPolicy compression;
    lsm::FilterPolicy filter;
    bool expect_hits;
    CompressionType want_compression;
    bool want_filter;
  };
  using FE = lsm::FilterPolicyEntry;
  // Policy entries are indexed by level, and a list too short for level 1 uses its last entry, as
  // in the first case. In the other lists the entry for level 1 differs from its neighbours, so
  // taking the wrong one shows. Expecting point reads to hit drops the filter although the policy
  // asks for one.
  const std::vector<Case> cases = {
      {"one entry", lsm::CompressionPolicy(CompressionType::Lz4), lsm::FilterPolicy(FE::bits_per_key(10)), false,
       CompressionType::Lz4, true},
      {"second entry", lsm::CompressionPolicy(CompressionType::None, CompressionType::Lz4, CompressionType::None),
       lsm::FilterPolicy(FE::none(), FE::bits_per_key(10)), false, CompressionType::Lz4, true},
      {"no filter at level 1", lsm::CompressionPolicy(CompressionType::Lz4, CompressionType::None),
       lsm::FilterPolicy(FE::bits_per_key(10), FE::none()), false, CompressionType::None, false},
      {"point reads expected to hit", lsm::CompressionPolicy(CompressionType::None),
       lsm::FilterPolicy(FE::bits_per_key(10)), true, CompressionType::None, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    lsm::Config config = tree_config(dir.file("tree"));
    config.data_block_compression_policy = c.compression;
    config.filter_policy = c.filter;
    config.expect_point_read_hits = c.expect_hits;
    const AnyTree tree(open_plain(std::move(config)));
    ingest(tree, {{"a", std::string(500, 'a')}, {"b", std::string(500, 'b')}});
    // The table lies in level 0 although it was built with the settings of level 1.
    const table::Table& t = *open_table_of(*tree.tree().current_version().level(0).runs()[0]->tables()[0]);
    EXPECT_EQ(t.metadata().data_compression, c.want_compression) << c.name;
    EXPECT_EQ(t.regions().filter.has_value(), c.want_filter) << c.name;
    EXPECT_FALSE(t.has_pinned_filter()) << c.name;
  }
}

TEST(IngestionTest, ABlobIngestionSeparatesValuesFromTheThresholdOn) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("blob"));
  // The separation threshold is 4096 bytes and is inclusive: the 4095-byte value below stays
  // inline, the 4096-byte one goes to a blob file.
  config.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, 4096, 0.5f, 0.5f, CompressionType::Lz4};
  auto tree = lsm::open_tree(std::move(config));
  ASSERT_TRUE(tree) << tree.error().debug();
  ASSERT_TRUE(tree->insert(Slice("a-big"), Slice(std::string(9000, 'm')), 0));
  ingest(*tree, {{"a", std::string(4095, 'a')}, {"b", std::string(4096, 'b')}});

  const Version v = tree->tree().current_version();
  ASSERT_EQ(v.level(0).run_count(), 2u);
  std::vector<std::string> kinds;
  for (const RunPtr& run : v.level(0).runs()) {
    // Iterates over the table itself, since a read through the tree follows the indirection and
    // would hide how the value is stored.
    table::Iter it = open_table_of(*run->tables()[0])->range(Bound::unbounded(), Bound::unbounded());
    while (auto e = *it.next()) {
      std::string kind(value_type_letters(e->key.value_type));
      if (e->key.value_type == ValueType::Indirection) {
        // The indirection records the size of the original value, not its compressed size.
        kind += fmt::format(" {}", blob::decode_blob_indirection(e->value.view())->size);
      }
      kinds.push_back(fmt::format("{}:{}", e->key.user_key.str(), kind));
    }
  }
  // The ingested run first; the memtable's large value stayed inline through the flush.
  EXPECT_EQ(kinds, (std::vector<std::string>{"a:V", "b:Vb 4096", "a-big:V"}));
  EXPECT_EQ(v.blob_files()->size(), 1u);
  // Through the tree, separated and inline values read back alike.
  EXPECT_EQ(read(*tree, "b", UINT64_MAX), std::string(4096, 'b'));
  EXPECT_EQ(read(*tree, "a", UINT64_MAX), std::string(4095, 'a'));
}

TEST(IngestionTest, AFailedOrAbandonedIngestionLeavesNoFileTheVersionDoesNotList) {
  for (const bool blob : {false, true}) {
    TempDir dir;
    lsm::Config config = tree_config(dir.file("tree"));
    // Small targets make one ingestion finish many files. The 100 values come to 50 × 300 + 50 ×
    // 30 = 16,500 bytes, against 2048 bytes a table or 4096 a blob file.
    config.table_target_size = 2048;
    config.data_block_size_policy = lsm::BlockSizePolicy::all(512);
    config.data_block_compression_policy = lsm::CompressionPolicy(CompressionType::None);
    // With a threshold of 200, the 300-byte values are separated and the 30-byte ones stay inline,
    // so both kinds of file are written.
    if (blob) config.kv_separation_opts = lsm::KvSeparationOptions{4096, 200, 0.5f, 0.5f, CompressionType::None};
    auto ops = std::make_shared<FailingFileOps>();
    config.file_ops = ops;
    auto tree = lsm::open_tree(std::move(config));
    ASSERT_TRUE(tree);
    // Gives the version files of its own, so the comparisons below also catch a cleanup that
    // deletes too much.
    ingest(*tree, {{"before", "x"}});
    const std::set<std::string> tables_before = files_in(tree->tree(), "tables");
    const std::set<std::string> blobs_before = files_in(tree->tree(), "blobs");

    auto fill = [](AnyIngestion& ing) {
      for (int i = 0; i < 100; ++i) {
        // The zero padding keeps the keys ascending as strings; without it "k10" would sort before
        // "k9" and be refused.
        ASSERT_TRUE(ing.write(Slice(fmt::format("k{:03}", i)), Slice(std::string(i % 2 ? 300 : 30, 'v'))));
      }
    };
    {  // Abandoned after several tables and blob files were finished.
      auto ing = AnyIngestion::create(*tree);
      ASSERT_TRUE(ing);
      fill(*ing);
      // Proves that files really were on disk before the abandonment; without this the comparison
      // after the block could pass trivially.
      EXPECT_GT(files_in(tree->tree(), "tables").size() + files_in(tree->tree(), "blobs").size(),
                tables_before.size() + blobs_before.size() + 3);
    }
    // `ing` was destroyed at the end of the block without finish(), and its destruction removed
    // the files it had completed.
    EXPECT_EQ(files_in(tree->tree(), "tables"), tables_before) << blob;
    EXPECT_EQ(files_in(tree->tree(), "blobs"), blobs_before) << blob;

    // Failed while finishing its last table (the flush before it has nothing to sync).
    auto ing = AnyIngestion::create(*tree);
    ASSERT_TRUE(ing);
    fill(*ing);
    // Armed only after fill(), so the tables and blob files completed there were synced normally
    // and the error falls inside finish().
    ops->fail({FileOp::Fsync, FileOp::Fdatasync}, EIO, blob ? 1 : 0);
    ASSERT_FALSE(std::move(*ing).finish());
    // The files completed before the error must go too, not just the one whose sync failed.
    EXPECT_EQ(files_in(tree->tree(), "tables"), tables_before) << blob;
    EXPECT_EQ(files_in(tree->tree(), "blobs"), blobs_before) << blob;
    // Nothing of the failed run can be read, while the earlier ingestion is untouched.
    EXPECT_EQ(read(*tree, "k001", UINT64_MAX), std::nullopt);
    EXPECT_EQ(read(*tree, "before", UINT64_MAX), "x");
  }
}

}  // namespace
}  // namespace quelm::store::ingestion_test
