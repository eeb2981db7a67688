// Kills and power cuts aimed inside the phases the open after a crash runs side by side
// (storage/engine/engine_open.cc): the keyspace store's recovery beside the data folder's read
// (the index file, the segments' check, without an index file the log's inspection), and the
// records' check (after the index rebuild when the index file is lost) beside the read of the
// derived partitions. Those phases only read. Each case stops both phases of a pair at a file
// of theirs through the file layer's hook, then kills the opening child with SIGKILL, or cuts
// the power there. Every file must be as the crash left it, the next open must serve every
// acknowledged write whole and once, and the open after that must find the clean close.
//
// The crashed folder is made by a writer child killed once its writes are acknowledged: puts
// long enough that 64 KiB memtables seal, journals rotate and tables are written for every
// partition (so that both phases of the second pair read table files), a flush (the index file
// saved, a checkpoint stored), then puts and deletes that lie past the checkpoint in the log
// and in the store's journal.
//
// A moment whose phases never meet (a child without workers runs them one after the other: see
// let_the_pool_go) fails its case rather than pass unaimed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/crash_child.h"
#include "testing/power_cut_file_ops.h"
#include "testing/power_cut_runs.h"
#include "testing/temp_dir.h"

namespace quelm::testing::open_phases_crash_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kKeys = 24;

PowerCutScript phases_script() {
  PowerCutScript s;
  s.name = "side by side";
  s.store = PowerCutStore::SmallMemtablesAndJournals;
  s.payload_bytes = 4000;
  s.per_namespace = kKeys;
  return s;
}

// The writes of the crashed folder, each acknowledged before the next; a put's step is its place
// in the plan.
std::vector<PowerCutOp> crash_plan() {
  std::vector<PowerCutOp> plan;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t k = 0; k < kKeys; ++k) plan.push_back({PowerCutStep::Put, k});
  }
  plan.push_back({PowerCutStep::Flush});
  for (uint32_t k = 0; k < kKeys; k += 2) plan.push_back({PowerCutStep::Put, k});
  for (uint32_t k : {3u, 9u, 16u}) plan.push_back({PowerCutStep::Delete, k});
  return plan;
}

// Per key: the step of its last acknowledged put, none when absent.
using Acked = std::map<uint32_t, std::optional<uint64_t>>;

// The moments aimed at: where each phase of a pair is stopped.
enum class Aim : uint8_t {
  IndexFileBesideJournal,      // the index file's read beside the store's first journal read
  SegmentBesideJournalReplay,  // segment 0's check beside the store's journal replay under way
  LogBesideJournal,            // (no index file) the log's inspection beside the first journal read
  RecordsBesideDerived,        // the records' check beside the derived partitions' read
};

struct Setting {
  const char* what;
  Aim aim;
  bool index_file_lost = false;  // removed after the crash, as a lost derived file
  bool one_thread = false;       // opened in an arena of one thread: side by side off
  uint8_t sync_mode = kSyncGroupCommit;
  bool mapped_index = false;  // a budget under 16 GiB: the index file is mapped
};

Config setting_config(const fs::path& db, const Setting& s) {
  Config c = power_cut_config(db);
  c.wal_sync_mode = s.sync_mode;
  if (s.mapped_index) c.memory_limit = uint64_t{1} << 30;
  return c;
}

// A child forked while this process's worker pool runs would find no worker in its own: the pool
// is let go first (it starts again at its next use), so that every child opens with one.
void let_the_pool_go() {
  tbb::task_scheduler_handle pool{tbb::attach{}};
  (void)tbb::finalize(pool, std::nothrow);
}

// Runs the plan on a new database at `db` in a writer child, killed once every write was
// acknowledged; what it acknowledged.
Acked write_and_kill(const PowerCutScript& script, const Config& config) {
  const std::vector<PowerCutOp> plan = crash_plan();
  let_the_pool_go();
  const WriterChild child = spawn_writer_child([&](int fd) {
    Result<Embedded> h = Embedded::open_with_config(config, power_cut_options(script, FileOps::system()));
    if (!h) _exit(4);
    for (size_t i = 0; i < plan.size(); ++i) {
      const PowerCutOp& op = plan[i];
      bool done = false;
      if (op.step == PowerCutStep::Put) {
        done = bool(h->put(power_cut_input(script, op.key, i)));
      } else if (op.step == PowerCutStep::Delete) {
        done = bool(h->delete_(power_cut_namespace(script, op.key), power_cut_key(script, op.key)));
      } else {
        done = bool(h->flush());
      }
      if (!done) _exit(5);
      write_msg(fd, 'A', i);
    }
    write_msg(fd, 'D', 0);
    for (;;) ::pause();
  });
  Acked acked;
  EXPECT_NE(child.pid, -1);
  if (child.pid < 0) return acked;
  char tag = 0;
  uint64_t value = 0;
  bool done = false;
  while (!done && read_msg(child.read_fd, tag, value)) {
    done = tag == 'D';
    if (tag != 'A') continue;
    const PowerCutOp& op = plan[value];
    if (op.step == PowerCutStep::Put) acked[op.key] = value;
    if (op.step == PowerCutStep::Delete) acked[op.key] = std::nullopt;
  }
  ::kill(child.pid, SIGKILL);
  ::close(child.read_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(done) << "the writer stopped before its last write (status " << status << ")";
  return acked;
}

// A crashed folder per writer's setting (sync mode, mapped index), copied for each case.
struct Crashed {
  fs::path db;
  Acked acked;
};

Crashed crashed_for(std::map<std::pair<uint8_t, bool>, Crashed>& made, const fs::path& dir, const Setting& s) {
  const std::pair<uint8_t, bool> key{s.sync_mode, s.mapped_index};
  if (const auto it = made.find(key); it != made.end()) return it->second;
  const fs::path db = dir / fmt::format("crashed_{}_{}", s.sync_mode, s.mapped_index ? "mapped" : "read") / "db";
  fs::create_directories(db.parent_path());
  Crashed crashed{db, write_and_kill(phases_script(), setting_config(db, s))};
  made.emplace(key, crashed);
  return crashed;
}

// The case's folder `top`/db: the crashed one, without the index file when the case says so.
void copy_crashed(const Crashed& crashed, const fs::path& top, const Setting& s) {
  copy_folder_sparse(crashed.db, top / "db");
  if (!s.index_file_lost) return;
  ASSERT_TRUE(fs::remove(top / "db" / kDataDirName / kIndexFileName)) << "the crash left no index file";
  fs::remove(top / "db" / kDataDirName / (std::string(kIndexFileName) + ".sum"));
}

// The aimed moment, met through the file layer's hook (constructed on the opening thread):
// each phase of the pair is stopped at a file of its own until the other has reached its own;
// then `at_moment` runs once. With `hold`, every call after it waits for ever (the kill comes);
// without, both go on. One phase after the other (`together` false), the first one only marks
// its file and goes on, and the moment comes at the second one's.
class AimedMoment {
 public:
  AimedMoment(Aim aim, bool together, bool hold, std::function<void()> at_moment)
      : aim_(aim), together_(together), hold_(hold), at_moment_(std::move(at_moment)) {}

  void hook(const PowerCutFileOps::Call& call) {
    std::unique_lock lock(mu_);
    if (met_) {
      if (hold_) hold_for_ever(lock);
      return;
    }
    const std::optional<int> phase = phase_of(call);
    if (!phase || missed_) return;
    arrived_[*phase] = true;
    if (arrived_[0] && arrived_[1]) {
      met_ = true;
      lock.unlock();
      at_moment_();
      cv_.notify_all();
      lock.lock();
      if (hold_) hold_for_ever(lock);
      return;
    }
    if (!together_) return;
    // The other phase never came while this one waited: they did not run together (met() stays
    // false, and the case fails).
    if (!cv_.wait_for(lock, 30s, [&] { return met_; })) {
      missed_ = true;
      return;
    }
    if (hold_) hold_for_ever(lock);
  }

  bool met() const {
    std::lock_guard lock(mu_);
    return met_;
  }

 private:
  // 0: the call is the phase's the open's order puts first, 1: the one run beside it's. Side by
  // side, the first runs on a worker and the second on the opening thread (the one whose memory
  // goes before the open returns); one after the other, both on the opening thread.
  std::optional<int> phase_of(const PowerCutFileOps::Call& call) {
    const bool opener = std::this_thread::get_id() == opener_;
    const bool read = call.op == FileOp::Pread || call.op == FileOp::Read;
    const std::string& path = call.path;
    // Nothing but the store's recovery reads a journal before the open's first write.
    const bool journal = read && path.ends_with(".jnl");
    switch (aim_) {
      case Aim::IndexFileBesideJournal:
        if (journal) return 0;
        // Mapped, the file is opened and mapped, not read.
        if ((read || call.op == FileOp::Open) && path.ends_with(kIndexFileName)) return 1;
        return std::nullopt;
      case Aim::SegmentBesideJournalReplay:
        // The first read of a journal is its head's; from the second on its batches are read.
        if (journal && ++journal_reads_ >= 2) return 0;
        if (read && path.ends_with("vstore_L0.quelm")) return 1;
        return std::nullopt;
      case Aim::LogBesideJournal:
        if (journal) return 0;
        if (read && path.ends_with(".wal")) return 1;
        return std::nullopt;
      case Aim::RecordsBesideDerived: {
        // The check of the data folder's existence comes after the store's recovery and before the
        // records' check: from there on the reads of the default partition's tables are the
        // records' check's (side by side, those off the opening thread), and the derived
        // partitions' tables, or side by side any table but the internal metadata's (which the
        // plan reads before the pair) on the opening thread, are read only beside it. The phase
        // beside is stopped at its first table, before it reads the default partition's blocks
        // the records' check would then find read.
        if (call.op == FileOp::Stat && opener && path.ends_with("/" + std::string(kDataDirName))) armed_ = true;
        if (!armed_ || !read || path.find("/keyspaces/") == std::string::npos) return std::nullopt;
        const bool table = path.find("/tables/") != std::string::npos;
        const bool records_check = together_ ? !opener : opener;
        if (records_check && path.find(tables_of(BackendPartition::Default)) != std::string::npos) return 0;
        if (together_ && table && opener && path.find(tables_of(BackendPartition::InternalMetadata)) == std::string::npos) {
          return 1;
        }
        for (const BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                                         BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
          if (path.find(tables_of(p)) != std::string::npos) return 1;
        }
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The folder of a partition's tables: the store numbers its keyspaces from 1 in the order the
  // backend names the partitions (0 is its own).
  static std::string tables_of(BackendPartition p) { return fmt::format("/keyspaces/{}/tables/", size_t(p) + 1); }

  [[noreturn]] void hold_for_ever(std::unique_lock<std::mutex>& lock) {
    for (;;) cv_.wait(lock);
  }

  const Aim aim_;
  const bool together_;
  const bool hold_;
  const std::function<void()> at_moment_;
  const std::thread::id opener_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_[2] = {false, false};
  bool met_ = false;
  bool missed_ = false;
  size_t journal_reads_ = 0;
  bool armed_ = false;
};

// Opens the database at `top`/db through `ops`, in an arena of one thread when the case says so.
Result<Embedded> open_through(const fs::path& top, const Setting& s, const std::shared_ptr<FileOps>& ops) {
  const auto open = [&] {
    return Embedded::open_with_config(setting_config(top / "db", s), power_cut_options(phases_script(), ops));
  };
  if (!s.one_thread) return open();
  tbb::task_arena one(1);
  return one.execute(open);
}

// Each file below `a` has the same bytes below `b`, and no file or folder is in one only.
void expect_same_files(const fs::path& a, const fs::path& b, const std::string& when) {
  std::set<std::string> names_a, names_b;
  for (const auto& e : fs::recursive_directory_iterator(a)) names_a.insert(fs::relative(e.path(), a).string());
  for (const auto& e : fs::recursive_directory_iterator(b)) names_b.insert(fs::relative(e.path(), b).string());
  EXPECT_EQ(names_a, names_b) << when << ": files made or removed";
  for (const std::string& name : names_a) {
    if (!names_b.contains(name) || !fs::is_regular_file(a / name)) continue;
    // Data where a file had a hole counts as a change, zeros included.
    EXPECT_TRUE(read_sparse(a / name) == read_sparse(b / name)) << when << ": " << name << " changed";
  }
}

// Every acknowledged write served whole (payload, field and vector of one put) and once: by get,
// by the namespace's listing and by a dense search; no deleted key back.
void expect_served(const Embedded& h, const Acked& acked, const std::string& when) {
  const PowerCutScript script = phases_script();
  const std::string ns = power_cut_namespace(script, 0);
  std::multiset<std::string> live;
  for (uint32_t key = 0; key < kKeys; ++key) {
    const std::string name = power_cut_key(script, key);
    const auto got = h.get(ns, name);
    ASSERT_TRUE(got) << when << ": get " << name << ": " << got.error().message();
    const auto it = acked.find(key);
    const std::optional<uint64_t> step = it == acked.end() ? std::nullopt : it->second;
    if (!step) {
      EXPECT_FALSE(*got) << when << ": " << name << " was deleted, and is served";
      continue;
    }
    ASSERT_TRUE(*got) << when << ": " << name << " (step " << *step << ") is gone";
    const MemoryInput want = power_cut_input(script, key, *step);
    EXPECT_EQ((*got)->metadata.at("step"), Value::integer(int64_t(*step))) << when << ": " << name;
    EXPECT_EQ((*got)->payload, want.payload) << when << ": " << name;
    EXPECT_EQ((*got)->vector, want.vector) << when << ": " << name << ": a record of two writes";
    live.insert(name);
  }
  const auto listed = h.records_for_namespace(ns, {});
  ASSERT_TRUE(listed) << when << ": " << listed.error().message();
  std::multiset<std::string> listed_keys;
  for (const MemoryRecord& r : *listed) listed_keys.insert(r.key);
  EXPECT_EQ(listed_keys, live) << when << ": the listing";
  const auto hits = h.vector_memory_search(ns, *power_cut_input(script, 0, 0).vector, {}, 2 * kKeys,
                                           DistanceMetric::Euclidean, std::nullopt);
  ASSERT_TRUE(hits) << when << ": " << hits.error().message();
  std::multiset<std::string> hit_keys;
  for (const MemorySearchHit& hit : *hits) {
    hit_keys.insert(hit.record.key);
    const auto got = h.get(ns, hit.record.key);
    if (got && *got) {
      EXPECT_EQ((*got)->vector, hit.record.vector) << when << ": the search's " << hit.record.key;
    }
  }
  EXPECT_EQ(hit_keys, live) << when << ": the dense search";
}

// The open after the crash (writable, the real files) serves every acknowledged write and checks
// the derived indexes; closed, the next open finds the clean close and serves the same.
void expect_recovers(const fs::path& top, const Setting& s, const Acked& acked, const std::string& when) {
  const auto real = std::make_shared<UnsyncedFileOps>();
  for (const bool after_recovery : {false, true}) {
    const std::string at = fmt::format("{}: {}", when, after_recovery ? "the open after the recovery" : "the recovery");
    Result<Embedded> h = open_through(top, s, real);
    ASSERT_TRUE(h) << at << ": " << h.error().message();
    expect_served(*h, acked, at);
    EXPECT_EQ(h->derived_check_at_open(),
              after_recovery ? DerivedCheckAtOpen::SkippedAfterCleanClose : DerivedCheckAtOpen::Ran)
        << at;
    h->close();
  }
}

// Reads the messages of an opening child until it reports the moment ('K'), or its open's end
// ('O', 'F'), kills it and reaps it; whether the moment came.
bool kill_at_the_moment(const WriterChild& child) {
  char tag = 0;
  uint64_t value = 0;
  bool met = false;
  while (!met && read_msg(child.read_fd, tag, value)) met = tag == 'K';
  ::kill(child.pid, SIGKILL);
  ::close(child.read_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return met && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A child killed with both phases of a pair stopped at their files (one thread: the second
// phase at its file, the first done) left every file as the crash did.
TEST(OpenPhasesCrash, KilledWhileBothPhasesOfAPairRun) {
  const Setting settings[] = {
      {"the index file's read beside the journal's first read", Aim::IndexFileBesideJournal},
      {"segment 0's check beside the journal's replay", Aim::SegmentBesideJournalReplay},
      {"no index file: the log's inspection beside the journal's first read", Aim::LogBesideJournal, true},
      {"the records' check beside the derived partitions' read", Aim::RecordsBesideDerived},
      {"no index file: the rebuild and the records' check beside the derived partitions' read",
       Aim::RecordsBesideDerived, true},
      {"one thread: the index file's read after the store's recovery", Aim::IndexFileBesideJournal, false, true},
      {"one thread, no index file: the derived partitions' read after the records' check",
       Aim::RecordsBesideDerived, true, true},
  };
  TempDir dir;
  std::map<std::pair<uint8_t, bool>, Crashed> made;
  std::vector<Crashed> crashed;
  for (const Setting& s : settings) crashed.push_back(crashed_for(made, dir.path(), s));
  std::vector<bool> met;
  for (size_t i = 0; i < std::size(settings); ++i) {
    const Setting& s = settings[i];
    const fs::path top = dir / fmt::format("case{}", i);
    copy_crashed(crashed[i], top, s);
    fs::create_directory(dir / fmt::format("stash{}", i));
    let_the_pool_go();
    const WriterChild child = spawn_writer_child([&](int fd) {
      auto ops = std::make_shared<PowerCutFileOps>(top, dir / fmt::format("stash{}", i));
      AimedMoment moment(s.aim, !s.one_thread, true, [fd] { write_msg(fd, 'K', 0); });
      ops->before_calls(kEveryCallButTheLock, "", [&](const PowerCutFileOps::Call& call) { moment.hook(call); });
      const bool opened = bool(open_through(top, s, ops));
      write_msg(fd, opened ? 'O' : 'F', 0);
      _exit(0);
    });
    ASSERT_NE(child.pid, -1);
    met.push_back(kill_at_the_moment(child));
  }
  for (size_t i = 0; i < std::size(settings); ++i) {
    const Setting& s = settings[i];
    const fs::path top = dir / fmt::format("case{}", i);
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(met[i]) << "the child was not killed at the moment aimed at: the phases never ran together there";
    TempDir expected;
    copy_crashed(crashed[i], expected.path(), s);
    expect_same_files(expected / "db", top / "db", "after the kill");
    expect_recovers(top, s, crashed[i].acked, "after the kill");
  }
}

// The power cut at the same moments: the open fails there, and neither the files nor what a
// restore keeps of them (the mapped index and segments as at the cut or as last synced) differ
// from the crash's. The layer starts after the writer's crash, so all it left counts as durable
// and every write it acknowledged must be served, whatever the sync mode the engine runs.
TEST(OpenPhasesCrash, PowerCutWhileBothPhasesOfAPairRun) {
  const Setting settings[] = {
      {"mapped index: the index file's read beside the journal's first read", Aim::IndexFileBesideJournal, false,
       false, kSyncGroupCommit, true},
      {"sync mode 2: segment 0's check beside the journal's replay", Aim::SegmentBesideJournalReplay, false, false,
       kSyncNever},
      {"sync mode 0, no index file: the log's inspection beside the journal's first read", Aim::LogBesideJournal,
       true, false, kSyncEveryAppend},
      {"mapped index, no index file: the log's inspection beside the journal's first read", Aim::LogBesideJournal,
       true, false, kSyncGroupCommit, true},
      {"mapped index, sync mode 2: the records' check beside the derived partitions' read",
       Aim::RecordsBesideDerived, false, false, kSyncNever, true},
      {"no index file: the rebuild and the records' check beside the derived partitions' read",
       Aim::RecordsBesideDerived, true},
      {"one thread, mapped index: the derived partitions' read after the records' check", Aim::RecordsBesideDerived,
       false, true, kSyncGroupCommit, true},
  };
  TempDir dir;
  std::map<std::pair<uint8_t, bool>, Crashed> made;
  std::vector<Crashed> crashed;
  for (const Setting& s : settings) crashed.push_back(crashed_for(made, dir.path(), s));
  for (size_t i = 0; i < std::size(settings); ++i) {
    const Setting& s = settings[i];
    SCOPED_TRACE(s.what);
    const fs::path top = dir / fmt::format("case{}", i);
    copy_crashed(crashed[i], top, s);
    TempDir expected;
    copy_crashed(crashed[i], expected.path(), s);
    fs::create_directory(dir / fmt::format("stash{}", i));
    // The segments and the index file are written through a mapping, which the layer keeps whole.
    auto ops = std::make_shared<PowerCutFileOps>(top, dir / fmt::format("stash{}", i), [](std::string_view name) {
      return is_mapped_segment(name) || name == kIndexFileName;
    });
    {
      AimedMoment moment(s.aim, !s.one_thread, false, [&] { ops->cut_now(); });
      ops->before_calls(kEveryCallButTheLock, "", [&](const PowerCutFileOps::Call& call) { moment.hook(call); });
      Result<Embedded> h = open_through(top, s, ops);
      ops->before_calls(kEveryCallButTheLock, "", [](const PowerCutFileOps::Call&) {});
      ASSERT_TRUE(moment.met()) << "the phases never ran together at the moment aimed at";
      ASSERT_FALSE(h) << "the open went on past the cut";
    }
    // The phases wrote nothing: not to the files, not through a mapping.
    expect_same_files(expected / "db", top / "db", "at the cut");
    EXPECT_FALSE(ops->mapped_bytes_differ()) << "a mapped file was written before the cut";
    for (const auto bytes : {PowerCutFileOps::MappedBytes::AsAtCut, PowerCutFileOps::MappedBytes::AsAtLastSync}) {
      if (bytes == PowerCutFileOps::MappedBytes::AsAtLastSync && !ops->mapped_bytes_differ()) break;
      const std::string when =
          bytes == PowerCutFileOps::MappedBytes::AsAtCut ? "mapped bytes as at the cut" : "mapped bytes as synced";
      ops->restore(bytes);
      expect_same_files(expected / "db", top / "db", when);
      expect_recovers(top, s, crashed[i].acked, when);
    }
  }
}

// After the phases, the open's first writes: the store's (begin_writing), the log's preparation
// for the replay's appends, and the replay's own writes to segment 0 and the store. The rounds
// of engine_open_crash.h kill an open at random moments, which land among these only by chance;
// here the child is killed before a chosen call of each, and the open after it must serve every
// acknowledged write and leave a clean close.
TEST(OpenPhasesCrash, KilledInsideTheOpensFirstWrites) {
  struct KillPoint {
    const char* what;
    FileOpSet ops;
    const char* suffix;
    size_t nth;  // the call of `ops` on a path ending with `suffix` killed before, from 1
  };
  const FileOpSet changes{FileOp::Write,   FileOp::Pwrite,   FileOp::Ftruncate, FileOp::Unlink,
                          FileOp::Unlinkat, FileOp::Rename,  FileOp::Renameat,  FileOp::Fallocate};
  const KillPoint points[] = {
      {"the open's first change of a file", changes, "", 1},
      {"the log's first sync in the open", FileOp::Fdatasync, ".wal", 1},
      {"segment 0 grown for the replay's appends", FileOp::Fallocate, "vstore_L0.quelm", 1},
      {"the replay's first write to the store's journal", kAnyWrite, ".jnl", 1},
      {"the replay's third write to the store's journal", kAnyWrite, ".jnl", 3},
  };
  const Setting s{"", Aim::IndexFileBesideJournal};
  TempDir dir;
  std::map<std::pair<uint8_t, bool>, Crashed> made;
  const Crashed crashed = crashed_for(made, dir.path(), s);
  std::vector<bool> killed;
  for (size_t i = 0; i < std::size(points); ++i) {
    const KillPoint& point = points[i];
    const fs::path top = dir / fmt::format("case{}", i);
    copy_crashed(crashed, top, s);
    fs::create_directory(dir / fmt::format("stash{}", i));
    let_the_pool_go();
    const WriterChild child = spawn_writer_child([&](int fd) {
      auto ops = std::make_shared<PowerCutFileOps>(top, dir / fmt::format("stash{}", i));
      std::atomic<size_t> seen{0};
      ops->before_calls(point.ops, point.suffix, [&, fd] {
        if (++seen != point.nth) return;
        write_msg(fd, 'K', 0);
        for (;;) ::pause();
      });
      const bool opened = bool(open_through(top, s, ops));
      write_msg(fd, opened ? 'O' : 'F', 0);
      _exit(0);
    });
    ASSERT_NE(child.pid, -1);
    killed.push_back(kill_at_the_moment(child));
  }
  for (size_t i = 0; i < std::size(points); ++i) {
    SCOPED_TRACE(points[i].what);
    EXPECT_TRUE(killed[i]) << "the open made no such call";
    expect_recovers(dir / fmt::format("case{}", i), s, crashed.acked, "after the kill");
  }
}

}  // namespace
}  // namespace quelm::testing::open_phases_crash_test
