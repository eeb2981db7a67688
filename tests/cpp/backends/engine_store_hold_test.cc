// The keyspace store behind the write-ahead log in every sync mode the engine runs in: nothing of
// a write reaches the store's journal file before its log records are durable, whatever
// QUELMDB_FLUSH_THRESHOLD (Config::flush_threshold), the sync mode or the shard count. Before,
// the store was held only under the default threshold of 1: with a threshold of 64 a write's
// journal bytes went to the file at once while its log records waited in the log's buffer, so a
// crash left the store ahead of the log (a folder that opened two ways, or was refused as
// damaged).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backends/ostrel_backend.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/engine_test_util.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::engine_store_hold_test {
namespace {

using namespace quelm::testing;

EngineOpenOptions store_options(std::shared_ptr<FileOps> ops) {
  EngineOpenOptions options;
  options.registry = BackendRegistry::default_registry(&ostrel_factory);
  options.file_ops = std::move(ops);
  return options;
}

std::string tag_of(u128 id) { return fmt::format("held-tag-{:06}", uint64_t(id)); }

// A node whose stored fields carry a text that names it, which the journal holds as written.
UnifiedNode tagged_node(u128 id, size_t extra = 0) {
  UnifiedNode n = vector_node(id);
  n.set_field("tag", FieldValue::string(tag_of(id)));
  if (extra != 0) n.set_field("pad", FieldValue::string(std::string(extra, char('a' + id % 26))));
  return n;
}

// The bytes of every journal file of the store, as a crash of the process would leave them.
std::string journal_bytes(const fs::path& db) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(db)) {
    if (!e.is_regular_file() || e.path().extension() != ".jnl") continue;
    const std::vector<uint8_t> bytes = read_file(e.path());
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

// The nodes of [first, last] whose write is in no journal file.
std::vector<u128> held_nodes(const fs::path& db, u128 first, u128 last) {
  const std::string journals = journal_bytes(db);
  std::vector<u128> held;
  for (u128 id = first; id <= last; ++id) {
    if (journals.find(tag_of(id)) == std::string::npos) held.push_back(id);
  }
  return held;
}

bool is_log(std::string_view path) { return path.find(".wal") != std::string_view::npos; }
bool is_journal(std::string_view path) { return path.ends_with(".jnl"); }

// Why a write to a journal file in `calls` (from `from` on) came while a log file held bytes
// written since its last sync, or none.
std::optional<std::string> journal_write_ahead_of_log(const std::vector<FailingFileOps::Call>& calls, size_t from) {
  std::map<std::string, size_t> unsynced;  // log file -> the call that wrote it since its last sync
  for (size_t i = from; i < calls.size(); ++i) {
    const FailingFileOps::Call& c = calls[i];
    const bool write = c.op == FileOp::Write || c.op == FileOp::Pwrite;
    if (is_log(c.path) && write) unsynced.emplace(c.path, i);
    if (is_log(c.path) && (c.op == FileOp::Fdatasync || c.op == FileOp::Fsync)) unsynced.erase(c.path);
    if (is_journal(c.path) && write && !unsynced.empty()) {
      return fmt::format("call {} writes {} while {} holds bytes call {} wrote and no sync covered", i, c.path,
                         unsynced.begin()->first, unsynced.begin()->second);
    }
  }
  return std::nullopt;
}

// Drops the hook of `ops` when it goes, before the engine and what the hook reads do.
struct HookReset {
  FailingFileOps& ops;
  ~HookReset() { ops.before_calls(FileOp::Write, "", nullptr); }
};

struct Mode {
  const char* what;
  uint8_t sync_mode;
  std::optional<uint32_t> threshold;
  uint64_t shards;
  // After 200 puts, a flush and 40 more: how many of the 40 the journal files lack (held in
  // memory behind the log).
  size_t held_after_40;
};

// Under each mode: 200 puts, a flush, 40 puts. No write of the store reaches its journal file
// while a log file holds bytes no sync covered, nor while the log holds a record that is not
// durable (the engine's single writer, so every journal write follows from records appended
// before it). Where the mode does not make the writer wait for a sync (a threshold of 64 not
// reached since the flush, sync mode 2), the 40 writes are in no journal file; with a threshold
// of 8 the writer waits at every eighth record and lets them out. A flush then writes them all,
// the log synced first. Sync mode 0 syncs every append before the store takes the write: it is
// behind the log by construction, without a hold.
TEST(EngineStoreHold, NoWriteOfTheStoreReachesItsJournalBeforeItsLogRecordsAreDurable) {
  const std::vector<Mode> modes = {
      {"the default (sync mode 1, threshold 1)", 1, std::nullopt, 4, 0},
      {"a threshold of 64, four shards", 1, 64, 4, 40},
      {"a threshold of 8, one shard", 1, 8, 1, 0},
      {"sync mode 2", 2, std::nullopt, 4, 40},
      {"sync mode 0", 0, std::nullopt, 4, 0},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.what);
    TempDir dir;
    const fs::path db = dir / "db";
    auto ops = std::make_shared<FailingFileOps>();
    Config config = test_config();
    config.wal_sync_mode = m.sync_mode;
    config.flush_threshold = m.threshold;
    config.wal_shards = m.shards;
    auto engine = open_engine(db, config, store_options(ops));
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    ShardedWal& wal = *EngineInternals::wal(**engine);
    EXPECT_EQ(wal.defers_sync(), m.sync_mode != 0);
    size_t journal_writes = 0;
    std::vector<std::string> early;  // journal writes made while the log held records not durable
    const HookReset reset{*ops};
    ops->before_calls({FileOp::Write, FileOp::Pwrite}, ".jnl", [&] {
      ++journal_writes;
      if (!wal.appended_durable()) early.push_back(fmt::format("a journal write at sequence {}", wal.sequence()));
    });
    const size_t from = ops->calls().size();
    for (u128 id = 1; id <= 200; ++id) ASSERT_TRUE((*engine)->insert(tagged_node(id))) << uint64_t(id);
    ASSERT_TRUE((*engine)->flush());
    EXPECT_TRUE(held_nodes(db, 1, 200).empty());
    for (u128 id = 201; id <= 240; ++id) ASSERT_TRUE((*engine)->insert(tagged_node(id))) << uint64_t(id);
    EXPECT_EQ(held_nodes(db, 201, 240).size(), m.held_after_40);
    if (m.held_after_40 != 0) {
      // Their log records are in the log's files (a killed process keeps them), not yet synced.
      EXPECT_FALSE(wal.appended_durable());
    }
    ASSERT_TRUE((*engine)->flush());
    EXPECT_TRUE(held_nodes(db, 201, 240).empty());
    EXPECT_GT(journal_writes, 0u);
    EXPECT_EQ(early, std::vector<std::string>{});
    EXPECT_EQ(journal_write_ahead_of_log(ops->calls(), from), std::nullopt);
  }
}

// A writer that never waits for the log's sync (sync mode 2, or a threshold not reached) leaves
// the store's bytes held in memory; once they pass the journal's bound (1 MiB), the store's next
// write makes the log durable and writes them out, rather than hold more. No flush here.
TEST(EngineStoreHold, HeldBytesPastTheirBoundGoOutBehindALogSync) {
  for (const auto& [mode, threshold] :
       {std::pair<uint8_t, std::optional<uint32_t>>{2, std::nullopt}, {1, 100'000}}) {
    SCOPED_TRACE(fmt::format("sync mode {}, threshold {}", mode, threshold.value_or(1)));
    TempDir dir;
    const fs::path db = dir / "db";
    auto ops = std::make_shared<FailingFileOps>();
    Config config = test_config();
    config.wal_sync_mode = mode;
    config.flush_threshold = threshold;
    auto engine = open_engine(db, config, store_options(ops));
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    ShardedWal& wal = *EngineInternals::wal(**engine);
    std::vector<std::string> early;
    const HookReset reset{*ops};
    ops->before_calls({FileOp::Write, FileOp::Pwrite}, ".jnl", [&] {
      if (!wal.appended_durable()) early.push_back(fmt::format("a journal write at sequence {}", wal.sequence()));
    });
    const size_t from = ops->calls().size();
    const size_t log_syncs = ops->count(FileOp::Fdatasync);
    // About 1.8 MiB of fields, each value below the journal's compression threshold (4 KiB), so
    // that its tag is in the file as written.
    for (u128 id = 1; id <= 600; ++id) ASSERT_TRUE((*engine)->insert(tagged_node(id, 3000))) << uint64_t(id);
    const std::vector<u128> held = held_nodes(db, 1, 600);
    EXPECT_LT(held.size(), 600u);   // the early ones went out
    EXPECT_FALSE(held.empty());     // the newest wait
    EXPECT_GT(ops->count(FileOp::Fdatasync), log_syncs);
    EXPECT_EQ(early, std::vector<std::string>{});
    EXPECT_EQ(journal_write_ahead_of_log(ops->calls(), from), std::nullopt);
  }
}

// The syncs of log shards among `calls`, from `from` on.
size_t log_syncs(const std::vector<FailingFileOps::Call>& calls, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < calls.size(); ++i) {
    n += is_log(calls[i].path) && (calls[i].op == FileOp::Fdatasync || calls[i].op == FileOp::Fsync);
  }
  return n;
}

// A threshold N counts per shard, as each shard's own writer counted it when the shards synced
// themselves: the log is synced once N records per shard are unsynced (the window, N times the
// shard count), every shard in one group sync, so a shard is synced once per N of its records.
// The writer that finds the window full waits only until fewer than a window of its records
// stay unsynced: writers that come while a sync runs wait for it rather than each lead one of
// their own, so four writers sync the log no more often than one. Before, the threshold counted
// the whole log, four times the syncs. Then a flush writes what the store held, behind a sync.
TEST(EngineStoreHold, UnderAThresholdTheLogSyncsEachShardOncePerThresholdOfItsRecords) {
  struct Setting {
    uint32_t threshold;
    uint64_t shards;
    size_t writers;
  };
  for (const Setting& s : {Setting{8, 4, 1}, Setting{8, 4, 4}, Setting{64, 4, 1}, Setting{64, 4, 4},
                           Setting{8, 1, 1}}) {
    SCOPED_TRACE(fmt::format("threshold {}, {} shards, {} writers", s.threshold, s.shards, s.writers));
    TempDir dir;
    const fs::path db = dir / "db";
    auto ops = std::make_shared<FailingFileOps>();
    Config config = test_config();
    config.flush_threshold = s.threshold;
    config.wal_shards = s.shards;
    auto engine = open_engine(db, config, store_options(ops));
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    ShardedWal& wal = *EngineInternals::wal(**engine);
    const uint64_t window = uint64_t(s.threshold) * s.shards;
    ASSERT_EQ(wal.sync_window(), window);
    // Three windows and a half: three group syncs, half a window left unsynced.
    const uint64_t puts = 3 * window + window / 2;
    const size_t from = ops->calls().size();
    std::vector<std::thread> writers;
    std::atomic<bool> failed{false};
    for (size_t w = 0; w < s.writers; ++w) {
      writers.emplace_back([&, w] {
        for (u128 id = 1 + w; id <= puts; id += s.writers) {
          if (!(*engine)->insert(tagged_node(id))) failed = true;
        }
      });
    }
    for (std::thread& t : writers) t.join();
    ASSERT_FALSE(failed);
    // A group leader's records end a window past the last sync's: at most three groups.
    const size_t syncs = log_syncs(ops->calls(), from);
    if (s.writers == 1) {
      EXPECT_EQ(syncs, 3 * s.shards);
    } else {
      EXPECT_LE(syncs, 3 * s.shards);
    }
    EXPECT_FALSE(wal.appended_durable());  // the last half window
    EXPECT_GE(held_nodes(db, 1, puts).size(), s.writers == 1 ? window / 2 : 1);
    ASSERT_TRUE((*engine)->flush());
    EXPECT_TRUE(held_nodes(db, 1, puts).empty());
    // One writer's journal writes all follow from records it appended before them (with several,
    // another writer's records may be written out, not yet synced, beside a write the sync let go).
    if (s.writers == 1) {
      EXPECT_EQ(journal_write_ahead_of_log(ops->calls(), from), std::nullopt);
    }
  }
}

// Under a threshold, a writer that comes while another's group sync runs finds a window
// unsynced and waits for that sync, which covers the records it must see durable but not its
// own: it lets none of its store bytes out (they follow from its own record, not durable yet),
// while the leader lets out what its sync covers. A threshold of 2 over four shards, a window of
// 8: seven puts, then the eighth leads a sync, and at its first shard sync a second writer puts.
TEST(EngineStoreHold, AWriterWaitingForAnothersSyncLetsOutNoWriteThatSyncDoesNotCover) {
  TempDir dir;
  const fs::path db = dir / "db";
  auto ops = std::make_shared<FailingFileOps>();
  Config config = test_config();
  config.flush_threshold = 2;
  config.wal_shards = 4;
  auto engine = open_engine(db, config, store_options(ops));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ShardedWal& wal = *EngineInternals::wal(**engine);
  ASSERT_EQ(wal.sync_window(), 8u);
  for (u128 id = 1; id <= 7; ++id) ASSERT_TRUE((*engine)->insert(tagged_node(id))) << uint64_t(id);
  std::thread second;
  std::atomic<bool> second_put{false};
  std::atomic<bool> started{false};
  {
    const HookReset reset{*ops};
    ops->before_calls(FileOp::Fdatasync, ".wal", [&] {
      if (started.exchange(true)) return;
      const uint64_t leader = wal.sequence();
      second = std::thread([&] { second_put = (*engine)->insert(tagged_node(100)).has_value(); });
      // Its record appended (its store bytes held) while this sync is under way.
      while (wal.sequence() == leader) std::this_thread::yield();
    });
    ASSERT_TRUE((*engine)->insert(tagged_node(8)));
  }
  ASSERT_TRUE(started);
  second.join();
  ASSERT_TRUE(second_put);
  EXPECT_TRUE(held_nodes(db, 1, 8).empty());
  EXPECT_EQ(held_nodes(db, 100, 100), std::vector<u128>{100});
  EXPECT_FALSE(wal.appended_durable());
  ASSERT_TRUE((*engine)->flush());
  EXPECT_TRUE(held_nodes(db, 100, 100).empty());
}

// The keyspace store with 64 KiB memtables, which seal (and sync the journal) every few puts.
Result<std::shared_ptr<StorageBackend>> small_memtable_store(const fs::path& dir, const Config& engine,
                                                             const std::shared_ptr<FileOps>& ops) {
  ostrel::Config config = QUELM_TRY(OstrelBackend::store_config(dir, ops));
  config.read_only = engine.read_only;
  config.max_memtable_size = 64 * 1024;
  return std::shared_ptr<StorageBackend>(QUELM_TRY(OstrelBackend::open_before_writing(std::move(config))));
}

EngineOpenOptions small_memtable_options(std::shared_ptr<FileOps> ops) {
  EngineOpenOptions options;
  options.registry = BackendRegistry::default_registry(&small_memtable_store);
  options.file_ops = std::move(ops);
  return options;
}

// What the engine at `db` serves of nodes 1 to `written`: the count when it serves exactly the
// first ones, each whole (its tag, its number and its vector those of its one write); else why
// not.
Result<uint64_t> served_prefix(const fs::path& db, const Config& config, uint64_t written) {
  auto engine = open_engine(db, config, small_memtable_options(FileOps::system()));
  if (!engine) return fail(engine.error());
  uint64_t served = 0;
  for (uint64_t id = 1; id <= written; ++id) {
    const std::optional<UnifiedNode> got = QUELM_TRY((*engine)->get(id));
    if (!got) continue;
    if (id != served + 1) {
      return fail(Error::io_other(fmt::format("node {} is served, node {} is not", id, served + 1)));
    }
    const UnifiedNode want = tagged_node(id, 3000);
    const FieldValue* n = got->get_field("n");
    const FieldValue* tag = got->get_field("tag");
    if (n == nullptr || *n != *want.get_field("n") || tag == nullptr || *tag != *want.get_field("tag") ||
        got->vector.to_f32() != want.vector.to_f32()) {
      return fail(Error::io_other(fmt::format("node {} is not its write whole", id)));
    }
    served = id;
  }
  return served;
}

// A power cut under a threshold above 1, after 200 puts, a flush and 40 more, each put's fields
// 3 KB, over a store whose 64 KiB memtables seal every 20 puts or so. Each seal syncs the
// store's journal: before, it made the store's part of writes durable whose log records still
// waited in the log's buffer, so the cut left the store ahead of the log, and the open was
// refused as damage (the store holding nodes no segment held) where the segment's pages after
// its last sync were lost. Now a seal makes the log durable first: every open of what the cut
// left, the mapped pages as at the cut or as of their last sync, the index file kept or removed,
// serves a prefix of the puts, each whole, at least the 200 the flush made durable.
TEST(EngineStoreHold, APowerCutUnderAThresholdLeavesAPrefixOfThePuts) {
  struct Setting {
    const char* what;
    uint32_t threshold;
    uint64_t shards;
  };
  for (const Setting& s : {Setting{"a threshold of 64, four shards", 64, 4}, Setting{"a threshold of 8, one shard", 8, 1}}) {
    SCOPED_TRACE(s.what);
    TempDir dir;
    const fs::path top = dir / "top";
    const fs::path db = top / "db";
    fs::create_directories(top);
    fs::create_directories(dir / "stash");
    Config config = test_config();
    config.flush_threshold = s.threshold;
    config.wal_shards = s.shards;
    auto ops = std::make_shared<PowerCutFileOps>(
        top, dir / "stash", [](std::string_view name) { return name.starts_with("vstore_"); });
    {
      auto engine = open_engine(db, config, small_memtable_options(ops));
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      for (u128 id = 1; id <= 200; ++id) ASSERT_TRUE((*engine)->insert(tagged_node(id, 3000))) << uint64_t(id);
      ASSERT_TRUE((*engine)->flush());
      for (u128 id = 201; id <= 240; ++id) ASSERT_TRUE((*engine)->insert(tagged_node(id, 3000))) << uint64_t(id);
      ops->cut_now();
    }
    for (const auto mapped : {PowerCutFileOps::MappedBytes::AsAtCut, PowerCutFileOps::MappedBytes::AsAtLastSync}) {
      const bool at_cut = mapped == PowerCutFileOps::MappedBytes::AsAtCut;
      ops->restore(mapped);
      for (const bool index_kept : {true, false}) {
        SCOPED_TRACE(fmt::format("mapped pages {}, the index file {}", at_cut ? "as at the cut" : "as of their last sync",
                                 index_kept ? "kept" : "removed"));
        const fs::path copy = dir / fmt::format("{}-{}", at_cut ? "cut" : "synced", index_kept ? "kept" : "removed");
        copy_folder_sparse(db, copy);
        if (!index_kept) {
          fs::remove(copy / "data" / kIndexFileName);
          fs::remove(copy / "data" / (std::string(kIndexFileName) + ".sum"));
        }
        Result<uint64_t> served = served_prefix(copy, config, 240);
        ASSERT_TRUE(served) << served.error().message();
        EXPECT_GE(*served, 200u);
        // Opened again, the recovery and its close behind it, the same.
        Result<uint64_t> again = served_prefix(copy, config, 240);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*again, *served);
      }
    }
  }
}

}  // namespace
}  // namespace quelm::engine_store_hold_test
