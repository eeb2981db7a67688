// Power cuts through the handle on the keyspace store (testing/power_cut_runs.h): a writer's
// puts, batch puts, deletes, flushes (with their log rotations), log and layout compactions,
// closes and reopens are cut at their syncs (every one of a short script, a fixed sample of the
// longer ones) and at a sample of their other calls; the folder is rewritten to what strict
// POSIX keeps, and every reopen must serve what was acknowledged, each record whole, no deleted
// record back.
//
// The long run over every cut is tests/stress/power_cut_stress.cc; QUELM_POWER_CUTS=N takes N
// cuts of each kind a script here instead of the sample.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "model/vector_store_format.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/file.h"
#include "storage/wal/sharded_wal.h"
#include "testing/power_cut_file_ops.h"
#include "testing/power_cut_runs.h"
#include "testing/temp_dir.h"

namespace quelm::testing::power_cut_test {
namespace {

size_t cuts_wanted(size_t ci) {
  const char* env = std::getenv("QUELM_POWER_CUTS");
  return env ? size_t(std::strtoull(env, nullptr, 10)) : ci;
}

// `n` cut positions in [0, total], drawn with a fixed seed, the last one (past the script's
// end: the power goes once everything was acknowledged) always among them.
std::vector<size_t> sample(size_t total, size_t n, uint32_t seed) {
  if (n == 0) return {};
  std::vector<size_t> all(total + 1);
  for (size_t i = 0; i <= total; ++i) all[i] = i;
  if (n >= all.size()) return all;
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end() - 1, rng);
  std::vector<size_t> picked(all.begin(), all.begin() + long(n) - 1);
  picked.push_back(total);
  std::sort(picked.begin(), picked.end());
  return picked;
}

// Cuts the script at a sample of its syncs and of its calls, and at the syncs `also` names.
void run_cuts(const PowerCutScript& script, size_t sync_cuts, size_t call_cuts, uint32_t seed,
              std::vector<size_t> also = {}) {
  PowerCutRun run(script);
  const PowerCutRun::Totals totals = run.count_calls();
  ASSERT_TRUE(totals.problems.empty()) << totals.problems.front();
  size_t reopens = 0, short_prefixes = 0;
  const auto check = [&](PowerCutRun::Count count, const std::vector<size_t>& positions) {
    for (size_t cut : positions) {
      const PowerCutOutcome out = run.cut_at(cut, count);
      reopens += out.reopens;
      short_prefixes += out.short_prefixes;
      for (const std::string& p : out.problems) {
        ADD_FAILURE() << script.name << ": cut at " << (count == PowerCutRun::Count::Syncs ? "sync " : "call ") << cut
                      << " (" << out.cut_call << "): " << p;
      }
    }
  };
  std::vector<size_t> syncs = sample(totals.syncs, cuts_wanted(sync_cuts), seed);
  syncs.insert(syncs.end(), also.begin(), also.end());
  check(PowerCutRun::Count::Syncs, syncs);
  check(PowerCutRun::Count::EveryCall, sample(totals.calls, cuts_wanted(call_cuts), seed + 1));
  std::cout << script.name << ": " << totals.calls << " calls, " << totals.syncs << " syncs; " << reopens
            << " reopens, " << short_prefixes << " of them short of the acknowledged writes\n";
}

// The records the tests below start from, written with the real files: k0 put at step 1 and
// k1 at step 2, flushed, then with `k0_again` k0 put at step 3 and flushed (segment 0 holds
// k0's two records, the index saved with the second).
void write_first_records(const PowerCutScript& script, const std::filesystem::path& db, bool k0_again) {
  Result<Embedded> h =
      Embedded::open_with_config(power_cut_config(db), power_cut_options(script, std::make_shared<UnsyncedFileOps>()));
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(h->put(power_cut_input(script, 0, 1)));
  ASSERT_TRUE(h->put(power_cut_input(script, 1, 2)));
  ASSERT_TRUE(h->flush());
  if (k0_again) {
    ASSERT_TRUE(h->put(power_cut_input(script, 0, 3)));
    ASSERT_TRUE(h->flush());
  }
  h->close();
}

// Opens the database under `top` through a power-cut layer (its stash the new folder `stash`),
// runs `run`, which must cut, closes, and rewrites the folder to what the cut left, the mapped
// pages as `mapped` says. `config` changes the open's configuration (a flush threshold, a sync
// mode).
void cut_and_restore(const PowerCutScript& script, const std::filesystem::path& top, const std::filesystem::path& stash,
                     const std::function<void(Embedded&, PowerCutFileOps&)>& run,
                     PowerCutFileOps::MappedBytes mapped = PowerCutFileOps::MappedBytes::AsAtCut,
                     const std::function<void(Config&)>& config = {}) {
  std::filesystem::create_directory(stash);
  auto ops = std::make_shared<PowerCutFileOps>(top, stash, &is_mapped_segment);
  Config c = power_cut_config(top / script.db_path);
  if (config) config(c);
  Result<Embedded> h = Embedded::open_with_config(c, power_cut_options(script, ops));
  ASSERT_TRUE(h) << h.error().message();
  run(*h, *ops);
  h->close();
  ASSERT_TRUE(ops->cut());
  ops->restore(mapped);
}

// The key stored as its write of `step`, whole: fields and vector of that write, found by a
// dense search by its vector.
void expect_whole(const PowerCutScript& script, const Embedded& h, uint32_t key, uint64_t step,
                  const std::string& when) {
  const MemoryInput want = power_cut_input(script, key, step);
  const auto got = h.get(want.namespace_, want.key);
  ASSERT_TRUE(got) << when << ": " << got.error().message();
  ASSERT_TRUE(*got) << when << ": the store holds " << want.key << ", the read finds no record";
  EXPECT_EQ((*got)->metadata.at("step"), Value::integer(int64_t(step))) << when;
  EXPECT_EQ((*got)->payload, want.payload) << when;
  EXPECT_EQ((*got)->vector, want.vector) << when << ": the record's fields are of one write, its vector of another";
  const auto hits =
      h.vector_memory_search(want.namespace_, *want.vector, {}, 1, DistanceMetric::Euclidean, std::nullopt);
  ASSERT_TRUE(hits) << when << ": " << hits.error().message();
  ASSERT_EQ(hits->size(), 1u) << when << ": a dense search by its vector finds nothing";
  EXPECT_EQ(hits->front().record.key, want.key) << when << ": a dense search by its vector finds another key";
  EXPECT_EQ(hits->front().record.vector, want.vector) << when;
}

// Removes the index file and its sum: a folder that never saved one, or one a layout compaction
// cut before its rename left without it, has neither, and the open rebuilds the index from the
// segments.
void remove_index_file(const std::filesystem::path& db) {
  const std::filesystem::path index_file = db / kDataDirName / kIndexFileName;
  std::filesystem::remove(index_file);
  std::filesystem::remove(index_file.string() + ".sum");
}

// Deletes a cut took after marking their records dead through the mapping: under the defaults
// (no `threshold`) the first of `keys` cut at its log's sync; under a threshold all of `keys`
// deleted in turn, acknowledged with their log records unsynced, and the cut after them.
struct LostDeletes {
  const char* what;
  std::optional<uint32_t> threshold;
  std::vector<uint32_t> keys;
};

// Puts the folder kept under `kept` back under `top`, makes the deletes of `c` and cuts, the
// mapped pages as at the cut (the dead marks kept), removes the index file, and opens what the
// cut left three times, the third with the index file removed again: `check` after each open.
void reopen_after_lost_deletes(const PowerCutScript& script, const std::filesystem::path& top,
                               const std::filesystem::path& kept, const std::filesystem::path& stash,
                               const LostDeletes& c,
                               const std::function<void(const Embedded&, const std::string&)>& check) {
  const std::filesystem::path db = top / script.db_path;
  std::filesystem::remove_all(top);
  copy_folder_sparse(kept, top);  // the segments are large sparse files
  cut_and_restore(
      script, top, stash,
      [&](Embedded& h, PowerCutFileOps& ops) {
        if (!c.threshold) {
          const uint32_t key = c.keys.front();
          ops.before_calls(FileOpSet{FileOp::Fsync, FileOp::Fdatasync}, ".wal", [&] { ops.cut_now(); });
          EXPECT_FALSE(h.delete_(power_cut_namespace(script, key), power_cut_key(script, key))) << c.what;
          return;
        }
        for (const uint32_t key : c.keys) {
          const auto gone = h.delete_(power_cut_namespace(script, key), power_cut_key(script, key));
          EXPECT_TRUE(gone && *gone) << c.what << ": k" << key;
        }
        ops.cut_now();
      },
      PowerCutFileOps::MappedBytes::AsAtCut, [&](Config& config) { config.flush_threshold = c.threshold; });
  remove_index_file(db);
  const auto real = std::make_shared<UnsyncedFileOps>();
  for (const char* when : {"the open", "a reopen", "a reopen with the index file removed"}) {
    if (std::string_view(when) == "a reopen with the index file removed") remove_index_file(db);
    const std::string at = fmt::format("{}: {}", c.what, when);
    Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
    ASSERT_TRUE(h) << at << ": " << h.error().message();
    check(*h, at);
    h->close();
  }
}

TEST(PowerCutTest, EverySyncOfWritesAFlushWithItsRotationAndAClose) {
  run_cuts(power_cut_scripts::short_run(), SIZE_MAX, 0, 3);
}

TEST(PowerCutTest, WritesFlushesCompactionsAndACloseDefaultMemtables) { run_cuts(power_cut_scripts::mixed(), 6, 3, 7); }

TEST(PowerCutTest, WritesAndDeletesThatSealSmallMemtables) { run_cuts(power_cut_scripts::churn(), 6, 3, 11); }

// The last cut (after the close) finds the database only if the open synced the folders it made
// into their parents. Syncs 31 to 36 fall between the first puts' records in the new segment
// (written through its mapping) and the segment's first sync at the close: its stored cursor
// reaches the disk through the mapping at any time, so its new length must be durable first.
TEST(PowerCutTest, ANewDatabaseInNewFolders) { run_cuts(power_cut_scripts::fresh(), 4, 2, 13, {33, 36}); }

// Puts after a flush fill several pages of segment 0 past its last sync; a cut in the middle
// of a writeback keeps any mix of them, the header's page (the stored cursor) new beside
// records' pages as of the sync, or the reverse. The log holds every acknowledged write: no
// mix may refuse the folder.
TEST(PowerCutTest, PagesOfTheVectorStoreKeptInAnyMix) { run_cuts(power_cut_scripts::pages_after_a_flush(), 8, 2, 17); }

// The script under the engine's `settings`, named by them.
PowerCutScript under(PowerCutScript script, const PowerCutSettings& settings) {
  script.settings = settings;
  script.name += " (" + settings.describe() + ")";
  return script;
}

// Under a group-commit threshold a write returns before its log records are synced, the one that
// brings the unsynced records to the threshold waiting for their sync: a cut takes the writes
// after the log's last sync, and the reopen must serve a prefix of the writes holding every one
// that sync covered (the layer sees which), each record whole, no deleted one back. No more than
// seven writes may be past the sync when one returns. On one log shard.
TEST(PowerCutTest, AThresholdOf8OnOneShardLosesOnlyTheWritesAfterTheLogsLastSync) {
  run_cuts(under(power_cut_scripts::between_syncs(), {.flush_threshold = 8, .wal_shards = 1}), 8, 3, 19);
}

// The same at 64 records, on four shards: most writes of a short session return unsynced.
TEST(PowerCutTest, AThresholdOf64LosesOnlyTheWritesAfterTheLogsLastSync) {
  run_cuts(under(power_cut_scripts::between_syncs(), {.flush_threshold = 64}), 8, 3, 24);
}

// Sync mode 2: no write waits for a sync; a flush, a close and the keyspace store's need to
// write sync the log. A cut between leaves a prefix of the writes.
TEST(PowerCutTest, SyncMode2LosesOnlyTheWritesAfterTheLogsLastSync) {
  run_cuts(under(power_cut_scripts::between_syncs(), {.wal_sync_mode = 2}), 8, 3, 37);
}

// The index file removed after every cut, as a folder that never saved one, or one a layout
// compaction cut before its rename left without it, has none: the open rebuilds the index from
// segment 0's records and must still serve each record whole. Before records named their writes,
// the cuts at the log's syncs of deletes (syncs 41, 44 and 117 then) served a record of two
// writes, a stored write's fields beside an earlier write's vector, the newest record passed over
// for a dead mark no durable delete made; the syncs around them are cut here besides the sample.
TEST(PowerCutTest, TheIndexFileRemovedAfterTheCut) {
  run_cuts(under(power_cut_scripts::between_syncs(), {.drop_index_every = 1}), 8, 3, 31,
           {38, 39, 40, 41, 42, 43, 44, 114, 115, 116, 117});
}

// The same at a threshold of 8, where the writes after the log's last sync are lost too. Before,
// segment 0 was synced (its synced cursor stored) as it grew for the first put after the reopen,
// ahead of the log's sync (syncs 99 and 100 then, the log's at 101 to 104): the open served the
// stored write's fields beside that lost put's vector, and after the log's syncs an earlier
// write's vector as above. The syncs around them are cut besides the sample.
TEST(PowerCutTest, TheIndexFileRemovedAfterTheCutAtAThresholdOf8) {
  run_cuts(under(power_cut_scripts::between_syncs(), {.flush_threshold = 8, .drop_index_every = 1}), 8, 3, 37,
           {95, 96, 97, 98, 99, 100, 101, 102, 103, 104});
}

// A delete marks the node's record in segment 0 dead (through the mapping) before its log
// record is synced, and the keyspace store waits for the log. A cut at that sync loses the
// record and the store's removal, while the kernel may have written the marked page back: the
// node is still stored, its record dead. The open must settle that (the delete was never
// acknowledged, so the node may stay or go, whole): left as it is, the record reads as absent
// until a layout compaction, which copies each stored node's newest live record, takes the
// node's older record instead, and serves the newer write's fields with the older one's
// vector (and an index rebuild would do the same).
TEST(PowerCutTest, ADeleteCutAtItsLogSyncLeavesNoRecordOfTwoWrites) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  const std::filesystem::path db = top / script.db_path;
  std::filesystem::create_directory(top);
  const auto real = std::make_shared<UnsyncedFileOps>();
  write_first_records(script, db, true);
  // Every page written through the mapping reaches the disk, the dead mark among them.
  cut_and_restore(script, top, dir / "stash", [&](Embedded& h, PowerCutFileOps& ops) {
    ops.before_calls(FileOpSet{FileOp::Fsync, FileOp::Fdatasync}, ".wal", [&] { ops.cut_now(); });
    EXPECT_FALSE(h.delete_(power_cut_namespace(script, 0), power_cut_key(script, 0)));
  });
  const auto check = [&](const Embedded& h, const std::string& when) {
    const auto got = h.get(power_cut_namespace(script, 0), power_cut_key(script, 0));
    ASSERT_TRUE(got) << when << ": " << got.error().message();
    if (!*got) return;  // the delete, finished
    const MemoryInput want = power_cut_input(script, 0, 3);
    EXPECT_EQ((*got)->metadata.at("step"), Value::integer(3)) << when;
    EXPECT_EQ((*got)->payload, want.payload) << when;
    EXPECT_EQ((*got)->vector, want.vector) << when << ": the record's fields are of step 3, its vector of another write";
  };
  Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
  ASSERT_TRUE(h) << h.error().message();
  check(*h, "after the cut");
  ASSERT_TRUE(h->compact_layout());
  check(*h, "after a layout compaction");
  h->close();
  Result<Embedded> again = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
  ASSERT_TRUE(again) << again.error().message();
  check(*again, "after a reopen");
  again->close();
}

// The step of `key`'s write that the open serves, checked whole: its fields, payload and vector
// of that one write, and a dense search by that vector finding it. Nothing when the key is
// absent.
std::optional<uint64_t> served_step(const PowerCutScript& script, const Embedded& h, uint32_t key,
                                    const std::string& when) {
  const std::string ns = power_cut_namespace(script, key);
  const auto got = h.get(ns, power_cut_key(script, key));
  EXPECT_TRUE(got) << when << ": " << got.error().message();
  if (!got || !*got) return std::nullopt;
  const int64_t* step = nullptr;
  if (auto it = (*got)->metadata.find("step"); it != (*got)->metadata.end()) {
    step = it->second.get_if<ValueKind::Int>();
  }
  EXPECT_TRUE(step != nullptr) << when << ": " << power_cut_name(script, key) << " has no step field";
  if (step == nullptr) return std::nullopt;
  const uint64_t s = uint64_t(*step);
  const MemoryInput want = power_cut_input(script, key, s);
  EXPECT_EQ((*got)->payload, want.payload) << when << ": " << power_cut_name(script, key);
  EXPECT_EQ((*got)->vector, want.vector)
      << when << ": " << power_cut_name(script, key) << " is served with the fields of step " << s
      << " and the vector of another write";
  const auto hits = h.vector_memory_search(ns, *want.vector, {}, 1, DistanceMetric::Euclidean, std::nullopt);
  EXPECT_TRUE(hits && hits->size() == 1 && hits->front().record.key == want.key)
      << when << ": a dense search by the vector of " << power_cut_name(script, key) << "'s step " << s
      << " does not find it first";
  return s;
}

// Whether the steps served per key (`served`, by key) are those of a prefix of `written` (each
// write's key and step, in the order they were acknowledged): every key at its last write up to
// the newest write served.
std::string prefix_problem(const std::map<uint32_t, uint64_t>& served,
                           const std::vector<std::pair<uint32_t, uint64_t>>& written) {
  uint64_t newest = 0;
  for (const auto& [key, step] : served) newest = std::max(newest, step);
  std::map<uint32_t, uint64_t> prefix;
  for (const auto& [key, step] : written) {
    if (step <= newest) prefix[key] = step;
  }
  if (prefix == served) return {};
  std::string text = fmt::format("not a prefix of the writes (the newest served is step {}):", newest);
  for (const auto& [key, step] : prefix) {
    const auto it = served.find(key);
    text += fmt::format(" key {} served {}, its last write up to then {};", key,
                        it == served.end() ? std::string("nothing") : std::to_string(it->second), step);
  }
  return text;
}

// Each file under `folder` by its path, with its length and its time of last change.
std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> folder_files(
    const std::filesystem::path& folder) {
  std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().string()] = {e.file_size(), e.last_write_time()};
  }
  return files;
}

// The delete above, cut at its log sync with its dead mark kept, in a folder whose index file is
// then lost: the open rebuilds the index from segment 0, which takes each node's newest live
// record. k1's only record is the one the mark hides: the store still holds k1, so the write it
// keeps was made durable in that record, and the delete never was. The open places the record
// and takes the mark back, as it does where the index file places the record; so does every
// later open, with the index the first one saved or rebuilt once more. A delete that was
// acknowledged stays, its log record replayed or its removal flushed into the store. Before,
// without the index file, k1 opened absent.
TEST(PowerCutTest, ADeleteCutAtItsLogSyncWithTheIndexFileLost) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  const std::filesystem::path db = top / script.db_path;
  std::filesystem::create_directory(top);
  const auto real = std::make_shared<UnsyncedFileOps>();
  write_first_records(script, db, false);  // k0 of step 1, k1 of step 2: one record each
  TempDir copy;
  copy_folder_sparse(top, copy / "top");  // the segments are large sparse files
  enum class Delete : uint8_t { CutAtItsLogSync, Acknowledged, Flushed };
  struct Case {
    const char* what;
    Delete del;
    bool index_kept;
  };
  const Case cases[] = {
      {"a delete cut at its log sync, the index file removed", Delete::CutAtItsLogSync, false},
      {"a delete cut at its log sync, the index file kept", Delete::CutAtItsLogSync, true},
      {"an acknowledged delete, the index file removed", Delete::Acknowledged, false},
      {"an acknowledged delete flushed, the index file removed", Delete::Flushed, false},
  };
  int stashes = 0;
  for (const Case& c : cases) {
    std::filesystem::remove_all(top);
    copy_folder_sparse(copy / "top", top);
    // Every page written through the mapping reaches the disk, the dead mark among them.
    cut_and_restore(script, top, dir / ("stash" + std::to_string(++stashes)), [&](Embedded& h, PowerCutFileOps& ops) {
      if (c.del == Delete::CutAtItsLogSync) {
        ops.before_calls(FileOpSet{FileOp::Fsync, FileOp::Fdatasync}, ".wal", [&] { ops.cut_now(); });
        EXPECT_FALSE(h.delete_(power_cut_namespace(script, 1), power_cut_key(script, 1))) << c.what;
        return;
      }
      const auto gone = h.delete_(power_cut_namespace(script, 1), power_cut_key(script, 1));
      EXPECT_TRUE(gone && *gone) << c.what;
      if (c.del == Delete::Flushed) {
        EXPECT_TRUE(h.flush()) << c.what;
      }
      ops.cut_now();
    });
    if (!c.index_kept) remove_index_file(db);
    {
      // A read-only open writes nothing, so it cannot take a mark back: the key reads as absent
      // until a writable open does, never as another write. One that finds the delete in the
      // log to replay is refused, as after any crash that left writes there.
      const auto files = folder_files(db);
      Config read_only = power_cut_config(db);
      read_only.read_only = true;
      Result<Embedded> h = Embedded::open_with_config(read_only, power_cut_options(script, real));
      if (c.del == Delete::Acknowledged) {
        ASSERT_FALSE(h) << c.what << ": read-only";
        EXPECT_NE(h.error().message().find("open it once writable"), std::string::npos) << h.error().message();
      } else {
        ASSERT_TRUE(h) << c.what << ": read-only: " << h.error().message();
        expect_whole(script, *h, 0, 1, fmt::format("{}: read-only", c.what));
        const auto got = h->get(power_cut_namespace(script, 1), power_cut_key(script, 1));
        ASSERT_TRUE(got) << c.what << ": read-only: " << got.error().message();
        EXPECT_FALSE(*got) << c.what << ": read-only";
        h->close();
      }
      EXPECT_EQ(folder_files(db), files) << c.what << ": the read-only open changed a file";
    }
    for (const char* when : {"the open", "a reopen", "a reopen with the index file removed"}) {
      if (std::string_view(when) == "a reopen with the index file removed") remove_index_file(db);
      const std::string at = fmt::format("{}: {}", c.what, when);
      Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
      ASSERT_TRUE(h) << at << ": " << h.error().message();
      expect_whole(script, *h, 0, 1, at);
      if (c.del == Delete::CutAtItsLogSync) {
        expect_whole(script, *h, 1, 2, at);
      } else {
        const auto got = h->get(power_cut_namespace(script, 1), power_cut_key(script, 1));
        ASSERT_TRUE(got) << at << ": " << got.error().message();
        EXPECT_FALSE(*got) << at << ": the acknowledged delete came undone";
      }
      h->close();
    }
  }
}

// A put cut at its log's sync whose record and segment header (with the cursor that counts it)
// reached the disk through the mapping: the record lies whole past the synced cursor, while
// the log and the store lost the write. A layout compaction removes the index file before it
// renames its new segment over the old one and saves a new one after: a cut before the rename
// is durable, or before the new index file is, leaves no index, and an open rebuilds it from
// the segment's newest live record of each node, later or right after the lost put. That record
// must not be the lost put's, beside the fields of the write the store still holds.
TEST(PowerCutTest, APutCutAtItsLogSyncLeavesNoRecordAnIndexRebuildTakes) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  const std::filesystem::path db = top / script.db_path;
  std::filesystem::create_directory(top);
  const auto real = std::make_shared<UnsyncedFileOps>();
  write_first_records(script, db, false);
  const auto cut_once = [&](const std::string& stash, const std::function<void(Embedded&, PowerCutFileOps&)>& run,
                            PowerCutFileOps::MappedBytes mapped = PowerCutFileOps::MappedBytes::AsAtCut) {
    cut_and_restore(script, top, dir / stash, run, mapped);
  };
  // The put of step 3, lost but for its record and the cursor.
  const auto lost_put = [&](const std::string& stash) {
    cut_once(stash, [&](Embedded& h, PowerCutFileOps& ops) {
      ops.before_calls(FileOpSet{FileOp::Fsync, FileOp::Fdatasync}, ".wal", [&] { ops.cut_now(); });
      EXPECT_FALSE(h.put(power_cut_input(script, 0, 3)));
    });
  };
  // A layout compaction cut at its `nth` folder sync: the flush's index save, the index file's
  // removal, the rename, the new index file's save.
  const auto cut_compaction = [&](const std::string& stash, int nth) {
    cut_once(stash, [&](Embedded& h, PowerCutFileOps& ops) {
      int data_syncs = 0;
      ops.before_calls(FileOp::DirSync, "/data", [&] {
        if (++data_syncs == nth) ops.cut_now();
      });
      (void)h.compact_layout();
    });
  };
  const auto check = [&](const std::string& when) {
    Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
    ASSERT_TRUE(h) << h.error().message();
    const auto got = h->get(power_cut_namespace(script, 0), power_cut_key(script, 0));
    ASSERT_TRUE(got && *got) << when << ": k0 is gone";
    EXPECT_EQ((*got)->metadata.at("step"), Value::integer(1)) << when;
    EXPECT_EQ((*got)->vector, power_cut_input(script, 0, 1).vector)
        << when << ": the record's fields are of step 1, its vector of the lost put of step 3";
    h->close();
  };
  TempDir copy;
  copy_folder_sparse(top, copy / "top");  // the segments are large sparse files
  // The lost put, then a recovery whose layout compaction is cut after its rename: the next
  // open rebuilds the index from the old segment.
  lost_put("stash1");
  cut_compaction("stash2", 3);
  check("a rebuild after the compaction");
  // A layout compaction cut before its new index is saved, then the lost put: the open after it
  // rebuilds the index from a segment that holds the lost put's record.
  std::filesystem::remove_all(top);
  copy_folder_sparse(copy / "top", top);
  cut_compaction("stash3", 4);
  lost_put("stash4");
  check("a rebuild at the open after the lost put");
  // The lost put with an unfinished append's bytes after it (a vector written, its header not),
  // which the recovering open sets aside and syncs. Had that sync moved the synced cursor past
  // the lost put's record, a cut before the open's next flush, keeping none of the mapped pages
  // it wrote since (the record's dead mark among them), would leave the record live below it,
  // where no later open looks for records of lost writes: the rebuild after a compaction cut
  // after its rename would take it.
  std::filesystem::remove_all(top);
  copy_folder_sparse(copy / "top", top);
  lost_put("stash5");
  {
    std::fstream segment(db / "data" / "vstore_L0.quelm", std::ios::in | std::ios::out | std::ios::binary);
    uint8_t cursor_bytes[8];
    segment.seekg(kVstoreCursorOffset);
    segment.read(reinterpret_cast<char*>(cursor_bytes), 8);
    const std::string vector_bytes(40, '\x5a');
    segment.seekp(std::streamoff(decode_fixed64(cursor_bytes) + DiskNodeHeader::kSize));
    segment.write(vector_bytes.data(), std::streamsize(vector_bytes.size()));
    ASSERT_TRUE(segment.good());
  }
  cut_once("stash6", [&](Embedded&, PowerCutFileOps& ops) { ops.cut_now(); }, PowerCutFileOps::MappedBytes::AsAtLastSync);
  ASSERT_TRUE(std::filesystem::exists(db / "data" / "vstore_L0.quelm.corrupt")) << "no crash tail was set aside";
  cut_compaction("stash7", 3);
  check("a rebuild after a cut of the recovery that set a crash tail aside");
}

// A layout compaction cut after the index file's removal and before its rename is durable
// leaves the old segment 0 (k0's two records, the older one live) and no index file: the open
// rebuilds the index from the segment's newest live record of each node. A delete cut at its
// log sync after that open, its dead mark kept, must not leave the next open to rebuild again
// past the marked record: k0 would be served with step 3's fields and step 1's vector, and k1,
// whose only record it is, with no index entry. The rebuilt index has to be saved first, for
// the next open to find the record the mark hides and take the mark back.
TEST(PowerCutTest, ADeleteCutAtItsLogSyncAfterAnOpenThatRebuiltTheIndex) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  const std::filesystem::path db = top / script.db_path;
  const std::filesystem::path index_file = db / kDataDirName / kIndexFileName;
  std::filesystem::create_directory(top);
  const auto real = std::make_shared<UnsyncedFileOps>();
  write_first_records(script, db, true);
  int stashes = 0;
  // Every page written through the mapping reaches the disk, a dead mark among them.
  const auto cut_once = [&](const std::function<void(Embedded&, PowerCutFileOps&)>& run) {
    cut_and_restore(script, top, dir / ("stash" + std::to_string(++stashes)), run);
  };
  // Folder syncs of the compaction: the flush's index save, the index file's removal, the
  // rename, the new index file's save. Cut at the rename's.
  cut_once([&](Embedded& h, PowerCutFileOps& ops) {
    int data_syncs = 0;
    ops.before_calls(FileOp::DirSync, "/data", [&] {
      if (++data_syncs == 3) ops.cut_now();
    });
    (void)h.compact_layout();
  });
  ASSERT_FALSE(std::filesystem::exists(index_file)) << "the compaction's cut left the index file";
  TempDir copy;
  copy_folder_sparse(top, copy / "top");  // the segments are large sparse files
  const auto back_to_the_compaction_cut = [&] {
    std::filesystem::remove_all(top);
    copy_folder_sparse(copy / "top", top);
  };
  const auto check_whole = [&](const Embedded& h, uint32_t key, uint64_t step, const std::string& when) {
    expect_whole(script, h, key, step, when);
  };
  // The delete of k0 (two records) and of k1 (one), after the open that rebuilt the index.
  struct Case {
    uint32_t key;
    uint64_t step;  // of the key's last write
  };
  for (const Case c : {Case{0, 3}, Case{1, 2}}) {
    const std::string when = power_cut_name(script, c.key);
    back_to_the_compaction_cut();
    cut_once([&](Embedded& h, PowerCutFileOps& ops) {
      ops.before_calls(FileOpSet{FileOp::Fsync, FileOp::Fdatasync}, ".wal", [&] { ops.cut_now(); });
      EXPECT_FALSE(h.delete_(power_cut_namespace(script, c.key), power_cut_key(script, c.key))) << when;
    });
    Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
    ASSERT_TRUE(h) << when << ": " << h.error().message();
    // The store lost the removal: the key is stored, and must read as its last write.
    check_whole(*h, c.key, c.step, when);
    h->close();
  }
  // The rebuilding open cut at each of its syncs, the saving of the index among them: every
  // reopen serves both writes whole.
  const FileOpSet syncs{FileOp::Fsync, FileOp::Fdatasync, FileOp::DirSync};
  size_t open_syncs = 0;
  {
    back_to_the_compaction_cut();
    std::filesystem::create_directory(dir / "open0");
    auto ops = std::make_shared<PowerCutFileOps>(top, dir / "open0", &is_mapped_segment);
    ops->record_calls(true);
    Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, ops));
    ASSERT_TRUE(h) << h.error().message();
    for (const PowerCutFileOps::Call& call : ops->calls()) open_syncs += syncs.contains(call.op) ? 1 : 0;
    ops->record_calls(false);
    h->close();
  }
  for (size_t nth = 1; nth <= open_syncs; ++nth) {
    back_to_the_compaction_cut();
    const std::filesystem::path stash = dir / ("open" + std::to_string(nth));
    std::filesystem::create_directory(stash);
    auto ops = std::make_shared<PowerCutFileOps>(top, stash, &is_mapped_segment);
    ops->cut_at(nth, syncs);
    {
      Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, ops));
      if (h) h->close();
    }
    ASSERT_TRUE(ops->cut() && ops->cut_call()) << "the open made fewer syncs than before";
    for (const auto bytes : {PowerCutFileOps::MappedBytes::AsAtCut, PowerCutFileOps::MappedBytes::AsAtLastSync}) {
      if (bytes == PowerCutFileOps::MappedBytes::AsAtLastSync && !ops->mapped_bytes_differ()) break;
      ops->restore(bytes);
      const std::string when = fmt::format("the open cut at its sync {} ({} {})", nth,
                                           file_op_name(ops->cut_call()->op), ops->cut_call()->path);
      Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
      ASSERT_TRUE(h) << when << ": " << h.error().message();
      check_whole(*h, 0, 3, when);
      check_whole(*h, 1, 2, when);
      h->close();
    }
  }
  std::cout << "the rebuilding open: " << open_syncs << " syncs, each cut\n";
}


// Under a flush threshold a put is acknowledged once its log records are handed to the system;
// the log is synced by the write that brings the unsynced records to the threshold. Segment 0,
// shrunk by a layout compaction, grows for a put, and a growth syncs the segment before it
// lengthens it. That sync must not store a synced cursor over the records of the puts since the
// log's last sync: a cut right after it leaves them below the cursor with their log records
// lost (and the keyspace store, which waits for the log, holding the writes before them). Here
// a flush comes right before those puts, so that the replay writes none of their keys again: an
// open without the index file would rebuild key 3 at its lost put's record, beside the fields
// of its write before. With the index file kept, the index places the flush's records. Either
// way: a prefix of the puts, each record whole.
TEST(PowerCutTest, SegmentGrowthUnderAThresholdVouchesForNoRecordOfAnUnsyncedPut) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  const std::filesystem::path db = top / script.db_path;
  const std::filesystem::path index_file = db / kDataDirName / kIndexFileName;
  const std::filesystem::path segment0 = db / kDataDirName / "vstore_L0.quelm";
  std::filesystem::create_directory(top);
  const auto real = std::make_shared<UnsyncedFileOps>();
  constexpr uint32_t kKeys = 4;
  constexpr uint64_t kRecord = 128;  // a header and 8 floats, on the 64-byte grid
  std::vector<std::pair<uint32_t, uint64_t>> written;
  {
    // Four keys, and segment 0 compacted to one page: a few puts later it grows.
    Result<Embedded> h = Embedded::open_with_config(power_cut_config(db),
                                                    power_cut_options(script, std::make_shared<UnsyncedFileOps>()));
    ASSERT_TRUE(h) << h.error().message();
    for (uint32_t k = 0; k < kKeys; ++k) {
      ASSERT_TRUE(h->put(power_cut_input(script, k, k + 1)));
      written.emplace_back(k, k + 1);
    }
    ASSERT_TRUE(h->compact_layout());
    h->close();
  }
  const uint64_t capacity = std::filesystem::file_size(segment0);
  ASSERT_LE(capacity, 8192u);
  // The records that fit after the four: all but two of them go before the flush.
  const uint64_t room = (capacity - kVstoreHeaderSize) / kRecord - kKeys;
  TempDir copy;
  copy_folder_sparse(top, copy / "top");
  const std::vector<std::pair<uint32_t, uint64_t>> setup = written;
  for (const bool index_kept : {false, true}) {
    const std::string what = index_kept ? "the index file kept" : "the index file removed";
    std::filesystem::remove_all(top);
    copy_folder_sparse(copy / "top", top);
    written = setup;
    bool grew = false;
    cut_and_restore(
        script, top, dir / ("stash-" + std::to_string(index_kept)),
        [&](Embedded& h, PowerCutFileOps& ops) {
          uint64_t step = kKeys;
          const auto put = [&](uint32_t key) {
            ++step;
            if (!h.put(power_cut_input(script, key, step))) return false;
            written.emplace_back(key, step);
            return true;
          };
          for (uint64_t i = 0; i + 2 < room; ++i) ASSERT_TRUE(put(uint32_t(i % 3)));
          ASSERT_TRUE(h.flush());
          ops.before_calls(FileOp::Ftruncate, "vstore_L0.quelm", [&] {
            grew = true;
            ops.cut_now();
          });
          // Two puts that fit, neither synced in the log, then one that grows segment 0.
          ASSERT_TRUE(put(3));
          ASSERT_TRUE(put(0));
          EXPECT_FALSE(put(1));
        },
        PowerCutFileOps::MappedBytes::AsAtCut, [](Config& c) { c.flush_threshold = 8; });
    ASSERT_TRUE(grew) << what << ": segment 0 never grew";
    if (!index_kept) {
      remove_index_file(db);
    }
    for (const char* when : {"the open", "a reopen"}) {
      const std::string at = fmt::format("{}: {}", what, when);
      Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
      ASSERT_TRUE(h) << at << ": " << h.error().message();
      std::map<uint32_t, uint64_t> served;
      for (uint32_t k = 0; k < kKeys; ++k) {
        const std::optional<uint64_t> step = served_step(script, *h, k, at);
        if (step) served[k] = *step;
      }
      EXPECT_EQ(prefix_problem(served, written), "") << at;
      h->close();
    }
  }
}

// A delete marks the node's record dead through the mapping before its log record is durable:
// under the defaults that is a delete still in flight at its log's sync, under a flush threshold
// an acknowledged delete the log has not synced yet. A cut can keep the mark and lose the log
// record and the store's removal. k0 was written twice (two records, both flushed, the newer
// one marked): with the index file lost, a rebuild that passes over dead records takes the
// older one, and serves k0 with the newer write's fields and the older one's vector. Each
// record names its write, and so does the stored node: the open places k0 at the record of the
// write the store holds and takes the mark back.
TEST(PowerCutTest, ALostDeleteOfANodeWrittenTwiceWithTheIndexFileLost) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  std::filesystem::create_directory(top);
  write_first_records(script, top / script.db_path, true);  // k0 of steps 1 and 3, k1 of step 2
  TempDir copy;
  copy_folder_sparse(top, copy / "top");
  const LostDeletes cases[] = {{"the delete cut at its log sync", std::nullopt, {0}},
                               {"an acknowledged delete the log had not synced (threshold 8)", 8, {0}}};
  int stashes = 0;
  for (const LostDeletes& c : cases) {
    reopen_after_lost_deletes(script, top, copy / "top", dir / ("stash" + std::to_string(++stashes)), c,
                              [&](const Embedded& h, const std::string& at) {
                                expect_whole(script, h, 0, 3, at);
                                expect_whole(script, h, 1, 2, at);
                              });
  }
}

// Two acknowledged deletes the log had not synced (threshold 8), of k1 and then of k0, whose
// marks the cut kept while it took their log records and the store's removals: a prefix of the
// writes keeps k0 if it keeps k1. k0 was deleted (durably) and written again before, so every
// record of it below the synced cursor ends up dead: its first write's by the durable delete,
// its second's by the lost one. With the index file lost, the rebuild (which takes live records)
// places neither of the two; the open placed again only a node with one record under a mark, so
// k1 came back while k0, whose stored node names the write of its second record, read as absent:
// the later delete done, the earlier lost (power_cut_stress --churn-rounds, seed 11000). The name
// says which record the store's fields are of. The same with the delete of k0 alone cut at its
// log's sync, under the defaults, where k0 read as absent too.
TEST(PowerCutTest, ALostDeleteOfANodeDeletedAndWrittenAgainWithTheIndexFileLost) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  const std::filesystem::path db = top / script.db_path;
  std::filesystem::create_directory(top);
  const auto real = std::make_shared<UnsyncedFileOps>();
  write_first_records(script, db, false);  // k0 of step 1, k1 of step 2
  {
    Result<Embedded> h = Embedded::open_with_config(power_cut_config(db), power_cut_options(script, real));
    ASSERT_TRUE(h) << h.error().message();
    const auto gone = h->delete_(power_cut_namespace(script, 0), power_cut_key(script, 0));
    ASSERT_TRUE(gone && *gone);
    ASSERT_TRUE(h->flush());
    ASSERT_TRUE(h->put(power_cut_input(script, 0, 3)));
    ASSERT_TRUE(h->flush());
    h->close();
  }
  TempDir copy;
  copy_folder_sparse(top, copy / "top");
  const LostDeletes cases[] = {
      {"the delete of k0 cut at its log sync", std::nullopt, {0}},
      {"acknowledged deletes of k1 and k0 the log had not synced (threshold 8)", 8, {1, 0}}};
  int stashes = 0;
  for (const LostDeletes& c : cases) {
    reopen_after_lost_deletes(
        script, top, copy / "top", dir / ("stash" + std::to_string(++stashes)), c,
        [&](const Embedded& h, const std::string& at) {
          const std::optional<uint64_t> k0 = served_step(script, h, 0, at);
          const std::optional<uint64_t> k1 = served_step(script, h, 1, at);
          if (c.threshold) {
            EXPECT_TRUE(k0 || !k1) << at << ": k1 served, k0 absent: the later delete done, the earlier lost";
          }
          // Neither delete was made durable: the marks are taken back.
          EXPECT_EQ(k0, std::optional<uint64_t>(3)) << at;
          EXPECT_EQ(k1, std::optional<uint64_t>(2)) << at;
        });
  }
}

// A batch acknowledged under a threshold of 8 before the log synced it, then a group sync that
// made the shard holding the batch's begin and commit durable and was cut before the shards
// holding its records were synced. The open cuts the log back to the lowest missing position,
// setting the durable commit aside with the rest of the crash's tail (it is no damage: the
// records below it never were durable), so the batch is lost whole, as the setting lets an
// unsynced write go, and its positions are handed out again: the next put, of the batch's second
// key, takes the position its lost record had, beside that record in segment 0 (power_cut_stress,
// seed 11000, rounds 111 and 112, whose lost batch was read as a synced write lost). Each open,
// with the index file and without, serves the keys as before the batch, then the new put whole.
TEST(PowerCutTest, ABatchWhoseCommitAloneASyncCoveredIsLostWhole) {
  PowerCutScript script = power_cut_scripts::short_run();
  TempDir dir;
  const std::filesystem::path top = dir / "top";
  const std::filesystem::path db = top / script.db_path;
  const std::filesystem::path data = db / kDataDirName;
  const std::filesystem::path index_file = data / kIndexFileName;
  std::filesystem::create_directory(top);
  const auto real = std::make_shared<UnsyncedFileOps>();
  write_first_records(script, db, false);  // k0 of step 1, k1 of step 2
  const auto config = [&](const std::filesystem::path& at) {
    Config c = power_cut_config(at);
    c.flush_threshold = 8;
    c.wal_shards = 4;
    return c;
  };
  const auto log_end = [](const Embedded& h) {
    const Result<std::shared_ptr<StorageEngine>> engine = h.engine_handle();
    return engine ? (*engine)->log_end_position().value_or(0) : 0;
  };
  const auto shard_lengths = [&] {
    std::vector<uint64_t> out;
    for (uint64_t s = 0; s < 4; ++s) out.push_back(std::filesystem::file_size(wal_shard_path(data / kWalBaseName, s, 4)));
    return out;
  };
  std::filesystem::create_directory(dir / "stash");
  auto ops = std::make_shared<PowerCutFileOps>(top, dir / "stash", &is_mapped_segment);
  uint64_t batch_end = 0;
  std::string txn_shard;  // the file of the shard holding the batch's begin and commit
  std::optional<PowerCutFileOps::FileLength> txn_length;
  {
    Result<Embedded> h = Embedded::open_with_config(config(db), power_cut_options(script, ops));
    ASSERT_TRUE(h) << h.error().message();
    const std::vector<uint64_t> before = shard_lengths();
    std::vector<MemoryInput> batch;
    for (const uint32_t key : {2u, 0u, 1u}) batch.push_back(power_cut_input(script, key, 10));
    ASSERT_TRUE(h->put_batch(std::move(batch)));
    batch_end = log_end(*h);
    // Begin and commit are a shard's turn apart, in one shard; the three records in the others.
    const std::vector<uint64_t> after = shard_lengths();
    size_t least = 0;
    for (size_t s = 1; s < after.size(); ++s) {
      if (after[s] - before[s] < after[least] - before[least]) least = s;
    }
    const std::filesystem::path path = wal_shard_path(data / kWalBaseName, least, 4);
    txn_shard = path.filename().string();
    txn_length = ops->length_now(path);
    ASSERT_TRUE(txn_length);
    ASSERT_FALSE(ops->durable_through(*txn_length)) << "the batch returned with its records synced";
    // The next group sync: the commit's shard synced, the power gone at the first sync of
    // another (that shard's sync waited for, as the syncs run side by side).
    ops->before_calls(FileOpSet{FileOp::Fsync, FileOp::Fdatasync}, ".wal", [&](const PowerCutFileOps::Call& call) {
      if (ops->cut() || call.path.ends_with(txn_shard)) return;
      for (int i = 0; i < 2'000'000 && !ops->durable_through(*txn_length); ++i) std::this_thread::yield();
      ops->cut_now();
    });
    EXPECT_FALSE(h->flush());
    h->close();
  }
  ASSERT_TRUE(ops->cut());
  ASSERT_TRUE(ops->durable_through(*txn_length)) << "the cut came before the sync of " << txn_shard;
  ops->restore(PowerCutFileOps::MappedBytes::AsAtCut);
  for (const char* when : {"the open", "a reopen", "a reopen with the index file removed"}) {
    if (std::string_view(when) == "a reopen with the index file removed") remove_index_file(db);
    Result<Embedded> h = Embedded::open_with_config(config(db), power_cut_options(script, real));
    ASSERT_TRUE(h) << when << ": " << h.error().message();
    if (std::string_view(when) == "the open") {
      EXPECT_TRUE(std::filesystem::exists(data / (txn_shard + ".corrupt")))
          << "the commit above the lowest missing position was not set aside";
      // The begin kept, its records lost: the open's abort of it takes the first record's
      // position, and the put after it the second's, that of k0's lost record.
      EXPECT_EQ(log_end(*h), batch_end - 3) << "the open does not hand out the batch's positions again";
      EXPECT_EQ(served_step(script, *h, 2, when), std::nullopt) << "part of a batch the log lost";
      EXPECT_EQ(served_step(script, *h, 0, when), std::optional<uint64_t>(1)) << "part of a batch the log lost";
      EXPECT_EQ(served_step(script, *h, 1, when), std::optional<uint64_t>(2)) << "part of a batch the log lost";
      ASSERT_TRUE(h->put(power_cut_input(script, 0, 11)));
      h->close();
      continue;
    }
    EXPECT_EQ(served_step(script, *h, 0, when), std::optional<uint64_t>(11)) << when;
    EXPECT_EQ(served_step(script, *h, 1, when), std::optional<uint64_t>(2)) << when;
    EXPECT_EQ(served_step(script, *h, 2, when), std::nullopt) << when;
    h->close();
  }
}

// Under a flush threshold N a put is acknowledged with its log records handed to the system,
// and the log is synced once N records per shard are unsynced (the window: N times the shard
// count), its writer waiting until fewer than a window of its records stay unsynced; in sync mode
// 2 only when something else asks (a flush here). A power cut may so take the newest
// acknowledged puts: under a threshold fewer than a window of them, in sync mode 2 those since
// the flush. Twenty puts, a flush, then a window and a half of puts, cut after the last one
// and, under a threshold, at the second shard sync of the first group sync after the flush (the
// put waiting for it fails, the log and the store behind it refuse the rest). Every open of what
// the cut left, the mapped pages as at the cut and as of their last sync, serves a prefix of the
// puts, each record whole (its payload, its field and its vector of one put), within the bound,
// and is never refused; so does the reopen after it.
TEST(PowerCutTest, UnderAThresholdAPowerCutTakesFewerThanAWindowOfTheNewestPuts) {
  constexpr uint32_t kKeys = 40;
  constexpr uint64_t kShards = 4;
  constexpr uint64_t kBeforeFlush = 20;
  PowerCutScript script = power_cut_scripts::short_run();
  script.payload_bytes = 64;
  script.per_namespace = kKeys;
  struct Setting {
    const char* what;
    uint8_t sync_mode;
    std::optional<uint32_t> threshold;
  };
  const Setting settings[] = {
      {"threshold 8", 1, 8}, {"threshold 64", 1, 64}, {"sync mode 2", 2, std::nullopt}};
  const auto configure = [&](const Setting& setting, Config& c) {
    c.wal_sync_mode = setting.sync_mode;
    c.flush_threshold = setting.threshold;
    c.wal_shards = kShards;
  };
  int runs = 0;
  for (const Setting& setting : settings) {
    const uint64_t window = setting.threshold ? *setting.threshold * kShards : 0;
    const uint64_t after_flush = window != 0 ? window + window / 2 + 3 : 100;
    for (const bool at_the_end : {true, false}) {
      if (!at_the_end && window == 0) continue;
      const std::string what = fmt::format("{}, cut {}", setting.what, at_the_end ? "after the puts" : "at a group sync");
      SCOPED_TRACE(what);
      TempDir dir;
      const std::filesystem::path top = dir / "top";
      const std::filesystem::path db = top / script.db_path;
      std::filesystem::create_directory(top);
      {
        Config c = power_cut_config(db);
        configure(setting, c);
        Result<Embedded> h = Embedded::open_with_config(c, power_cut_options(script, std::make_shared<UnsyncedFileOps>()));
        ASSERT_TRUE(h) << h.error().message();
        h->close();
      }
      std::filesystem::create_directory(dir / "stash");
      auto ops = std::make_shared<PowerCutFileOps>(top, dir / "stash", &is_mapped_segment);
      std::vector<std::pair<uint32_t, uint64_t>> written;  // each put tried, in order
      uint64_t acknowledged = 0;
      {
        Config c = power_cut_config(db);
        configure(setting, c);
        Result<Embedded> h = Embedded::open_with_config(c, power_cut_options(script, ops));
        ASSERT_TRUE(h) << h.error().message();
        const auto put = [&] {
          const uint64_t step = written.size() + 1;
          const uint32_t key = uint32_t(step % kKeys);
          written.emplace_back(key, step);
          if (!h->put(power_cut_input(script, key, step))) return false;
          acknowledged = step;
          return true;
        };
        for (uint64_t i = 0; i < kBeforeFlush; ++i) ASSERT_TRUE(put());
        ASSERT_TRUE(h->flush());
        size_t log_syncs = 0;
        if (!at_the_end) {
          ops->before_calls(FileOpSet{FileOp::Fsync, FileOp::Fdatasync}, ".wal", [&] {
            if (++log_syncs == 2) ops->cut_now();
          });
        }
        for (uint64_t i = 0; i < after_flush && put(); ++i) {
        }
        if (at_the_end) {
          EXPECT_EQ(acknowledged, kBeforeFlush + after_flush);
          ops->cut_now();
        } else {
          EXPECT_EQ(acknowledged, kBeforeFlush + window - 1) << "the put of the window's last record waits for the sync";
        }
        h->close();
      }
      ASSERT_TRUE(ops->cut());
      const uint64_t bound = std::max(kBeforeFlush, acknowledged - std::min(acknowledged, window != 0 ? window - 1 : acknowledged));
      for (const auto mapped : {PowerCutFileOps::MappedBytes::AsAtCut, PowerCutFileOps::MappedBytes::AsAtLastSync}) {
        ops->restore(mapped);
        const std::filesystem::path copy = dir / fmt::format("copy{}", ++runs);
        copy_folder_sparse(top, copy);
        for (const char* when : {"the open", "a reopen"}) {
          const std::string at = fmt::format("{}: mapped pages {}: {}", what,
                                             mapped == PowerCutFileOps::MappedBytes::AsAtCut ? "as at the cut" : "as of their last sync", when);
          Config c = power_cut_config(copy / script.db_path);
          configure(setting, c);
          Result<Embedded> h = Embedded::open_with_config(c, power_cut_options(script, std::make_shared<UnsyncedFileOps>()));
          ASSERT_TRUE(h) << at << ": " << h.error().message();
          std::map<uint32_t, uint64_t> served;
          uint64_t newest = 0;
          for (uint32_t k = 0; k < kKeys; ++k) {
            const auto got = h->get(power_cut_namespace(script, k), power_cut_key(script, k));
            ASSERT_TRUE(got) << at << ": " << got.error().message();
            if (!*got) continue;
            const auto step = (*got)->metadata.at("step").get_if<ValueKind::Int>();
            ASSERT_TRUE(step != nullptr) << at;
            const MemoryInput want = power_cut_input(script, k, uint64_t(*step));
            EXPECT_EQ((*got)->payload, want.payload) << at << ": " << power_cut_name(script, k);
            EXPECT_EQ((*got)->vector, want.vector)
                << at << ": " << power_cut_name(script, k) << " is served with the fields of one put, the vector of another";
            served[k] = uint64_t(*step);
            newest = std::max(newest, uint64_t(*step));
          }
          EXPECT_EQ(prefix_problem(served, written), "") << at;
          EXPECT_GE(newest, bound) << at << ": " << acknowledged << " puts acknowledged, a window of " << window;
          h->close();
        }
      }
    }
  }
}

// A flush's rotation of the log cut at each of its file calls, and once after the writes that
// follow it. The rotation syncs every shard, writes its intent (synced, its name synced into the
// folder), renames a fresh file over each shard, syncs the folder, removes the intent and syncs
// the folder again. Under sync mode 1 with a threshold of 2 every call from the intent's first on
// is cut (a cut at one of the shard syncs before it leaves what a cut there leaves: the flush
// synced the shards already); under sync modes 0 and 2, each folder sync, rename and removal.
// After a cut the folder holds its entries as of its last sync: a replace not synced yet comes
// back as the old file, as the layer restores it, or, where the file system takes it back as a
// new name lost, as no file at all (a folder found so was refused at every open, "WAL shard 0 ...
// is missing"); each shard the restore took back so is also tried missing. Every write the log's
// syncs covered must be served whole by a writable open, and the writes a cut took must be the
// last ones; a read-only open must serve the same or ask for a writable open first.
TEST(PowerCutTest, ALogRotationCutAtEachCallOpensWithEverySyncedWrite) {
  PowerCutScript script = power_cut_scripts::short_run();
  // A window's worth (the threshold of 2 times the four shards): the last write of each round
  // syncs the log.
  constexpr uint32_t kKeys = 8;
  // Round 0 before the cut's session, 1 before the flush, 2 after it: each write's vector its
  // own among the ones a key may hold.
  const auto step_of = [](uint32_t round, uint32_t key) { return uint64_t(round * kKeys + key + 1); };
  // The rotation's calls where what a cut leaves changes: a folder sync, or a name made or
  // removed. A cut at any other leaves what a cut at the next of these leaves (its file syncs are
  // of files whose names are not in the folder yet).
  const FileOpSet changes{FileOp::DirSync, FileOp::Rename, FileOp::Unlink};
  struct Setting {
    const char* what;
    uint8_t sync_mode;
    std::optional<uint32_t> threshold;
    bool writes_synced;  // whether the writes after the rotation are synced once they return
    FileOpSet cut;       // the calls cut
  };
  const Setting settings[] = {
      {"sync mode 1, threshold 2", 1, 2, true, kEveryCallButTheLock},
      {"sync mode 0", 0, std::nullopt, true, changes},
      {"sync mode 2", 2, std::nullopt, false, changes},
  };
  const auto real = std::make_shared<UnsyncedFileOps>();
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.what);
    TempDir dir;
    const std::filesystem::path top = dir / "top";
    const std::filesystem::path db = top / script.db_path;
    const std::filesystem::path data = db / kDataDirName;
    std::filesystem::create_directory(top);
    Config config = power_cut_config(db);
    config.wal_sync_mode = setting.sync_mode;
    config.flush_threshold = setting.threshold;
    config.wal_shards = 4;
    // Round 0 of every key, closed with the real files: a log rotated at its close.
    {
      Result<Embedded> h = Embedded::open_with_config(config, power_cut_options(script, real));
      ASSERT_TRUE(h) << h.error().message();
      for (uint32_t k = 0; k < kKeys; ++k) ASSERT_TRUE(h->put(power_cut_input(script, k, step_of(0, k))));
      h->close();
    }
    TempDir copy;
    copy_folder_sparse(top, copy / "top");  // the segments are large sparse files
    // Every key written again (round 1), then the flush, its rotation cut at its `nth` call from
    // the intent's first one; with `nth` past the flush's end, every key written again (round 2)
    // and the power cut after them. Returns whether the cut failed the flush.
    const auto cut_at = [&](size_t nth, const std::filesystem::path& stash) {
      std::filesystem::remove_all(top);
      copy_folder_sparse(copy / "top", top);
      std::filesystem::create_directory(stash);
      auto ops = std::make_shared<PowerCutFileOps>(top, stash, &is_mapped_segment);
      bool flushed = false;
      uint32_t last_round = 1;  // the last round of writes made
      {
        Result<Embedded> h = Embedded::open_with_config(config, power_cut_options(script, ops));
        EXPECT_TRUE(h) << h.error().message();
        if (!h) return false;
        for (uint32_t k = 0; k < kKeys; ++k) EXPECT_TRUE(h->put(power_cut_input(script, k, step_of(1, k))));
        bool armed = false;
        ops->before_calls(FileOpSet{FileOp::Open}, "quelm.wal.rotating.tmp", [&] {
          if (!std::exchange(armed, true)) ops->cut_at(nth, setting.cut);
        });
        flushed = bool(h->flush());
        EXPECT_TRUE(armed) << "the flush did not rotate the log";
        EXPECT_TRUE(flushed || ops->cut()) << "the flush failed without a cut";
        // A cut past the flush's end on a call of the engine's own threads leaves round 1 last.
        if (flushed && !ops->cut()) {
          ops->cut_at(SIZE_MAX);
          for (uint32_t k = 0; k < kKeys; ++k) EXPECT_TRUE(h->put(power_cut_input(script, k, step_of(2, k))));
          last_round = 2;
        }
        ops->cut_now();
        h->close();
      }
      const std::optional<PowerCutFileOps::Call> cut_call = ops->cut_call();
      const std::string when =
          !flushed && cut_call ? fmt::format("the rotation cut at its call {} ({} {})", nth,
                                             file_op_name(cut_call->op), cut_call->path)
                               : fmt::format("a cut after the writes of round {}", last_round);
      // The shards whose replace the restore takes back: in the folder's entries at the cut and in
      // those of its last sync, each a different file.
      std::set<std::string> made, taken_back;
      for (const std::string& entry : ops->undone_entries()) {
        const std::string name = std::filesystem::path(entry.substr(1)).filename().string();
        if (!name.starts_with("quelm.shard") || !name.ends_with(".wal")) continue;
        (entry[0] == '+' ? taken_back : made).insert(name);
      }
      std::vector<std::string> replaced;
      std::set_intersection(made.begin(), made.end(), taken_back.begin(), taken_back.end(),
                            std::back_inserter(replaced));
      for (const bool replaces_lost : {false, true}) {
        if (replaces_lost && replaced.empty()) break;
        ops->restore(PowerCutFileOps::MappedBytes::AsAtCut);
        if (replaces_lost) {
          for (const std::string& name : replaced) std::filesystem::remove(data / name);
        }
        const std::string at =
            replaces_lost ? fmt::format("{}, {} lost", when, fmt::join(replaced, " and ")) : when;
        const auto check = [&](const Embedded& h, const std::string& how) {
          // Writes the log had not synced may be lost, from the first lost one on: a prefix.
          uint32_t round = last_round;
          for (uint32_t k = 0; k < kKeys; ++k) {
            if (round == 2 && !setting.writes_synced) {
              const auto got = h.get(power_cut_namespace(script, k), power_cut_key(script, k));
              ASSERT_TRUE(got && *got) << at << ", " << how;
              const int64_t* step = (*got)->metadata.at("step").get_if<ValueKind::Int>();
              if (step && uint64_t(*step) == step_of(1, k)) round = 1;
            }
            expect_whole(script, h, k, step_of(round, k), at + ", " + how);
          }
        };
        {
          Config read_only = config;
          read_only.read_only = true;
          Result<Embedded> h = Embedded::open_with_config(read_only, power_cut_options(script, real));
          if (h) {
            check(*h, "read-only");
            h->close();
          } else {
            EXPECT_NE(h.error().message().find("open it once writable"), std::string::npos)
                << at << ", read-only: " << h.error().message();
          }
        }
        [&] {
          Result<Embedded> h = Embedded::open_with_config(config, power_cut_options(script, real));
          ASSERT_TRUE(h) << at << ": " << h.error().message();
          check(*h, "writable");
          h->close();
        }();
      }
      return !flushed;
    };
    size_t nth = 0;
    while (cut_at(nth, dir / fmt::format("stash{}", nth))) ++nth;
    // At least its folder syncs, renames and removal: the intent's two, one for each shard, three
    // more.
    EXPECT_GE(nth, 9u) << "the rotation made fewer calls than its steps take";
    std::cout << setting.what << ": the rotation and the calls after it in the flush: " << nth << " cut\n";
  }
}

}  // namespace
}  // namespace quelm::testing::power_cut_test
