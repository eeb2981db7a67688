// The check of the derived indexes after a crash, scoped to the keys the log's records since
// the checkpoint write. A child process writes as the API's writers do (its debt owed, the node
// written through the log, then the derived batch, then the log's sync) over a flushed base of
// records, and is killed with SIGKILL, some rounds exactly between a write's node and its
// derived batch. The open after it must check only the replayed keys (no family rebuilt, nor
// read whole) and leave every family as a rebuild from the stored records makes it; where a
// node reached the store without its batch over a version no file keeps, it must run whole,
// saying why.
//
// A longer run sets the count, e.g.
//   QUELM_REPLAYED_KEY_ROUNDS=100 build/asan/tests/cpp/db/db_tests --gtest_filter='ReplayedKeyCheck*'
#include "db/replayed_key_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backends/ostrel_backend.h"
#include "base/log.h"
#include "db/derived_index_writer.h"
#include "db/derived_keys.h"
#include "db/text_index_keys.h"
#include "embedded_test_util.h"
#include "model/metrics.h"
#include "storage/vstore/node_metadata.h"
#include "storage/engine/clean_close.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::testing::replayed_key_check_test {
namespace {

constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};
constexpr uint32_t kBaseRecords = 40;

// The namespace of key number n ("k<n>").
std::string namespace_of(uint32_t n) { return n % 4 == 0 ? "other" : "main"; }

MemoryRecord random_record(std::mt19937& rng, uint32_t n, uint64_t version) {
  std::string payload;
  for (uint32_t w = rng() % 6; w > 0; --w) payload += std::string(kWords[rng() % 8]) + " ";
  Metadata meta;
  meta["c"] = Value::integer(int64_t(rng() % 3));
  if (rng() % 3 == 0) meta["tags"] = Value::list_string({kWords[rng() % 8], kWords[rng() % 8]});
  std::optional<std::map<uint32_t, float>> sparse;
  if (rng() % 2 == 0) sparse = std::map<uint32_t, float>{{rng() % 5, 0.5f}, {10 + rng() % 5, 1.5f}};
  MemoryRecord r = make_record(namespace_of(n), "k" + std::to_string(n), payload, std::move(meta),
                               std::move(sparse));
  r.version = version;
  r.updated_at_ms = 1000 + version;  // no two writes of a key store the same node
  return r;
}

// The derived-index messages an open logs.
class OpenLog {
 public:
  OpenLog() {
    set_log_sink(std::make_shared<const LogSink>([this](const LogEvent& e) {
      if (e.target != "quelm::db::index_currency") return;
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }));
  }
  ~OpenLog() { set_log_sink(nullptr); }
  // The fields of the first event with `message`; none when it was not logged.
  std::optional<LogEvent> find(std::string_view message) const {
    std::lock_guard lock(mu_);
    for (const LogEvent& e : events_) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEvent> events_;
};

constexpr std::string_view kScoped = "derived index check after a crash: the replayed keys checked";
constexpr std::string_view kWhole = "derived index check after a crash runs whole";

// One write as the API's writers make it: the writer lock, the debt, the node write through the
// log (unsynced), 'H' and, at step `pause_at`, a pause until killed, then the derived batch, and
// the log's sync once the lock is let go.
struct Writer {
  const StorageEngine& engine;
  int out_fd;
  int64_t pause_at;

  template <class Nodes, class Derive>
  void write(int64_t step, Nodes&& nodes, Derive&& derive) {
    std::unique_lock lock = engine.lock_derived_index_writer();
    DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("a test write");
    const Result<uint64_t> logged = nodes();
    if (!logged) _exit(6);
    write_msg(out_fd, 'H', uint64_t(step));
    if (step == pause_at) ::pause();
    if (!derive()) _exit(7);
    debt.settle();
    lock.unlock();
    if (!const_cast<StorageEngine&>(engine).await_log_sync(*logged, "test")) _exit(8);
    write_msg(out_fd, 'A', uint64_t(step));
  }
};

// Puts, replaces, deletes and writes three records at once, at random, until killed.
[[noreturn]] void child_main(const std::filesystem::path& dir, int out_fd, int64_t pause_at, uint32_t seed) {
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir), handle_options());
  if (!h) _exit(5);
  StorageEngine& engine = *h->engine_handle().value();
  std::map<uint32_t, MemoryRecord> live;
  const std::vector<UnifiedNode> stored = engine.scan_nodes().value();
  for (const UnifiedNode& node : stored) {
    if (auto r = memory_record_from_node_inner(node, false)) live.emplace(uint32_t(std::stoul(r->key.substr(1))), *r);
  }
  std::mt19937 rng(seed);
  Writer w{engine, out_fd, pause_at};
  for (int64_t step = 1;; ++step) {
    const uint32_t op = rng() % 6;
    if (op == 0 && !live.empty()) {
      const auto it = std::next(live.begin(), long(rng() % live.size()));
      const MemoryRecord old = it->second;
      w.write(step, [&] { return engine.del_unsynced(old.node_id, "test"); },
              [&] { return replace_derived_indexes_locked(engine, &old, nullptr); });
      live.erase(it);
    } else if (op == 1) {
      std::vector<MemoryRecord> fresh;
      std::vector<UnifiedNode> nodes;
      for (uint32_t n = rng() % kBaseRecords; fresh.size() < 3; n = (n + 7) % (kBaseRecords + 8)) {
        const auto it = live.find(n);
        fresh.push_back(random_record(rng, n, it == live.end() ? 1 : it->second.version + 1));
        nodes.push_back(memory_record_to_node_owned(fresh.back()));
      }
      w.write(step, [&] { return engine.batch_insert_unsynced(nodes, BatchInsertOptions{}); },
              [&] {
                std::vector<DerivedReplacement> changes;
                for (const MemoryRecord& r : fresh) {
                  const auto it = live.find(uint32_t(std::stoul(r.key.substr(1))));
                  changes.push_back({it == live.end() ? nullptr : &it->second, &r});
                }
                return replace_derived_indexes_many_locked(engine, changes);
              });
      for (MemoryRecord& r : fresh) live.insert_or_assign(uint32_t(std::stoul(r.key.substr(1))), std::move(r));
    } else {
      const uint32_t n = rng() % (kBaseRecords + 8);
      const auto it = live.find(n);
      const std::optional<MemoryRecord> old = it == live.end() ? std::nullopt : std::optional(it->second);
      MemoryRecord fresh = random_record(rng, n, old ? old->version + 1 : 1);
      w.write(step, [&] { return engine.insert_unsynced(memory_record_to_node_owned(fresh)); },
              [&] { return replace_derived_indexes_locked(engine, old ? &*old : nullptr, &fresh); });
      live.insert_or_assign(n, std::move(fresh));
    }
  }
}

MemoryInput input_of(const MemoryRecord& r) {
  MemoryInput in;
  static_cast<MemoryContent&>(in) = r;
  return in;
}

// A child that opens the database, owes a write as a writer does, runs `node_write` (which
// must log and store a node but write no derived batch), says 'H' and waits to be killed.
WriterChild spawn_stopped_writer(const std::filesystem::path& dir,
                                 const std::function<bool(StorageEngine&)>& node_write) {
  return spawn_writer_child([&](int out_fd) {
    Result<Embedded> h = Embedded::open_with_config(handle_config(dir), handle_options());
    if (!h) _exit(5);
    StorageEngine& engine = *h->engine_handle().value();
    std::unique_lock lock = engine.lock_derived_index_writer();
    DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("a test write");
    if (!node_write(engine)) _exit(6);
    write_msg(out_fd, 'H', 1);
    ::pause();
    _exit(0);
  });
}

// A database of kBaseRecords records, flushed: the log since its checkpoint is empty.
void write_base(const std::filesystem::path& dir) {
  Embedded h = open_handle(dir);
  std::mt19937 rng(7);
  for (uint32_t n = 0; n < kBaseRecords; ++n) {
    ASSERT_TRUE(h.put(input_of(random_record(rng, n, 1))));
  }
  ASSERT_TRUE(h.flush());
}  // dropped without a close, as a killed process ends

TEST(ReplayedKeyCheck, AKilledWriterLeavesOnlyItsKeysToCheck) {
  std::mt19937 rng(20261216);
  TempDir dir;
  write_base(dir.path());
  const int rounds = kill_rounds("QUELM_REPLAYED_KEY_ROUNDS", 6);
  int whole = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds stop the child between a write's node and its derived batch.
    const bool between = round % 2 == 1;
    const uint64_t kill_after = 1 + rng() % 8;
    const uint32_t seed = rng();
    const KilledChild ended = kill_round(
        [&](int out_fd, int64_t pause_at) { child_main(dir.path(), out_fd, pause_at, seed); }, between, kill_after,
        rng() % 2000);
    ASSERT_TRUE(ended.killed_by_sigkill()) << "child ended with status " << ended.status;

    const uint64_t repairs = metrics::TEXT_INDEX_REPAIRS_TOTAL.load();
    OpenLog log;
    Embedded h = open_handle(dir.path());
    expect_families_equal_rebuild(h);
    if (const std::optional<LogEvent> ran_whole = log.find(kWhole)) {
      // Only where a node reached the store ahead of its batch: whatever syncs the log between
      // the two hands the held node out (the keyspace store seals a full memtable so, on a
      // thread of its own). Rare; the other rounds are scoped.
      EXPECT_NE(ran_whole->field("reason")->find("whose derived batch was lost"), std::string::npos)
          << *ran_whole->field("reason");
      ++whole;
      continue;
    }
    const std::optional<LogEvent> scoped = log.find(kScoped);
    ASSERT_TRUE(scoped);
    if (between) {
      // The paused write's log record survived its node and its batch: its keys are mended.
      EXPECT_NE(*scoped->field("mended"), "0");
    }
    EXPECT_EQ(metrics::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs);
  }
  EXPECT_LT(2 * whole, rounds) << whole << " of " << rounds << " opens ran whole";
}

// A node that reached the store without its derived batch, over a version whose entries the
// indexes still hold and that no file keeps any more (here its metadata had one more field):
// the check cannot tell that version's entries apart, and runs whole.
TEST(ReplayedKeyCheck, ANodeStoredWithoutItsBatchOverAnUnknownVersionRunsWhole) {
  TempDir dir;
  MemoryRecord older = make_record("main", "k1", "red fox", {{"c", Value::integer(1)}, {"x", Value::string("y")}});
  {
    Embedded h = open_handle(dir.path());
    ASSERT_TRUE(h.put(input_of(older)));
    ASSERT_TRUE(h.flush());
    older = h.get("main", "k1").value().value();
  }
  MemoryRecord newer = older;
  newer.metadata.erase("x");
  newer.version += 1;
  // Synced: the node is handed to the operating system before its derived batch.
  const WriterChild child = spawn_stopped_writer(
      dir.path(), [&](StorageEngine& engine) { return engine.insert(memory_record_to_node_owned(newer)).has_value(); });
  ASSERT_GE(child.pid, 0);
  ASSERT_TRUE(kill_writer_child(child, true, 1, 0).killed_by_sigkill());

  OpenLog log;
  Embedded h = open_handle(dir.path());
  const std::optional<LogEvent> whole = log.find(kWhole);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->field("reason")->find("whose derived batch was lost"), std::string::npos)
      << *whole->field("reason");
  expect_families_equal_rebuild(h);
}

// A flush whose cut falls between a write's node and its derived batch keeps the write in the
// replay: its checkpoint stays below the write's log record, though the flush made the node
// durable. The node then reached the store without its batch, and the check runs whole; had the
// checkpoint covered the write, the open would have had no key to check and the stale entries
// of the version before it would stay.
TEST(ReplayedKeyCheck, AFlushBesideAWriteKeepsItsKeysInTheReplay) {
  TempDir dir;
  write_base(dir.path());
  std::mt19937 rng(3);
  const MemoryRecord newer = random_record(rng, 5, 2);
  const WriterChild child = spawn_stopped_writer(dir.path(), [&](StorageEngine& engine) {
    return engine.insert_unsynced(memory_record_to_node_owned(newer)).has_value() && engine.flush().has_value();
  });
  ASSERT_GE(child.pid, 0);
  ASSERT_TRUE(kill_writer_child(child, true, 1, 0).killed_by_sigkill());

  OpenLog log;
  Embedded h = open_handle(dir.path());
  EXPECT_TRUE(log.find(kWhole));
  expect_families_equal_rebuild(h);
}

// The keyspace store the last open through keeping_factory made: written past the engine, as a
// hand or another program would write it.
std::shared_ptr<StorageBackend> g_kept_store;

Result<std::shared_ptr<StorageBackend>> keeping_factory(const std::filesystem::path& dir, const Config& config,
                                                        const std::shared_ptr<FileOps>& file_ops) {
  g_kept_store = QUELM_TRY(ostrel_factory(dir, config, file_ops));
  return g_kept_store;
}

// A child that opens the folder keeping its store (g_kept_store), runs `writes` (what fails exits
// the child), says 'H' and is killed. `writes` ends with a synced write or a flush of the store,
// which hands the store's writes to the operating system.
void write_and_kill(const std::filesystem::path& dir, const std::function<bool(const Embedded&)>& writes) {
  const WriterChild child = spawn_writer_child([&](int out_fd) {
    EmbeddedOpenOptions options = handle_options();
    options.engine.registry = BackendRegistry::default_registry(&keeping_factory);
    Result<Embedded> opened = Embedded::open_with_config(handle_config(dir), std::move(options));
    if (!opened) _exit(4);
    if (!writes(*opened)) _exit(5);
    write_msg(out_fd, 'H', 1);
    ::pause();
    _exit(0);
  });
  ASSERT_GE(child.pid, 0);
  ASSERT_TRUE(kill_writer_child(child, true, 1, 0).killed_by_sigkill());
}

// The record of key number `n` written again with other words and metadata, through the write
// path (its first version's entries go), then one entry of the first version put back past it:
// the reach still vouches for the indexes, so only a check of the key's entries can see it.
bool rewrite_leaving_a_stale_entry(const Embedded& h, uint32_t n) {
  const Result<std::optional<MemoryRecord>> first = h.get(namespace_of(n), "k" + std::to_string(n));
  if (!first || !*first) return false;
  MemoryRecord second = **first;
  second.payload = "entirely other words";
  second.metadata = {{"c", Value::integer(9)}};
  if (!h.put(input_of(second))) return false;
  const MemoryRecord now = h.get(second.namespace_, second.key).value().value();
  std::set<std::pair<BackendPartition, std::string>> kept;
  const std::vector<BackendWriteOp> now_ops = derived_put_ops(now).value();
  for (const BackendWriteOp& op : now_ops) {
    const auto& put = std::get<BackendWriteOp::Put>(op.op);
    kept.emplace(put.partition, put.key);
  }
  const std::vector<BackendWriteOp> first_ops = derived_put_ops(**first).value();
  for (const BackendWriteOp& op : first_ops) {
    const auto& put = std::get<BackendWriteOp::Put>(op.op);
    if (!kept.contains({put.partition, put.key})) {
      return g_kept_store->put(put.partition, put.key, put.value).has_value();
    }
  }
  return false;
}

// Why the check runs whole when node `id`'s entries are stale or missing.
std::string of_no_known_version(NodeId id) {
  return fmt::format("the derived entries of node {} are those of none of its known versions", u128_to_string(id));
}

// Past a thousand replayed keys the check looks at them in runs side by side and reads their
// entries in slices: a killed writer's 5,000 keys are placed and mended as a few are, and a
// stale entry of another version of a key (planted by hand where the write path would have
// deleted it, the reach left as it was) is found wherever it lies in the runs, the check then
// running whole and naming the first such key in the replay's order, whichever run finds its
// own first.
TEST(ReplayedKeyCheck, ManyReplayedKeysAreCheckedInRunsAndAStaleEntryAmongThemIsFound) {
  constexpr uint32_t kPuts = 5000;
  constexpr uint32_t kRun = kReplayedKeysPerRun;
  static_assert(4 * kRun + 225 < kPuts, "the keys fill four runs and part of a fifth");
  struct Case {
    const char* name;
    std::vector<uint32_t> stale;  // ranks among the replayed keys, in the replay's order
  };
  const Case cases[] = {
      {"none", {}},
      {"far into the runs", {4 * kRun + 225}},  // in the fifth run and the second slice of reads
      {"the last key of a full run", {kRun - 1}},
      {"in two runs, twice in the first", {3 * kRun + 7, 2 * kRun - 1, kRun + 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_base(dir.path());
    ASSERT_NO_FATAL_FAILURE(write_and_kill(dir.path(), [&](const Embedded& h) {
      std::mt19937 rng(11);
      std::vector<MemoryInput> inputs;
      for (uint32_t n = 0; n < kPuts; ++n) inputs.push_back(input_of(random_record(rng, kBaseRecords + n, 1)));
      for (size_t at = 0; at < inputs.size(); at += 500) {
        const auto end = inputs.begin() + long(std::min(inputs.size(), at + 500));
        if (!h.put_batch(std::vector<MemoryInput>(inputs.begin() + long(at), end))) return false;
      }
      for (const uint32_t rank : c.stale) {
        if (!rewrite_leaving_a_stale_entry(h, kBaseRecords + rank)) return false;
      }
      return h.put(input_of(random_record(rng, kBaseRecords + kPuts, 1))).has_value();
    }));

    OpenLog log;
    Embedded h = open_handle(dir.path());
    if (!c.stale.empty()) {
      const std::optional<LogEvent> whole = log.find(kWhole);
      ASSERT_TRUE(whole);
      const uint32_t first = kBaseRecords + *std::min_element(c.stale.begin(), c.stale.end());
      const NodeId named = memory_node_id(namespace_of(first), "k" + std::to_string(first));
      EXPECT_EQ(*whole->field("reason"), of_no_known_version(named));
    } else {
      const std::optional<LogEvent> scoped = log.find(kScoped);
      ASSERT_TRUE(scoped);
      EXPECT_EQ(*scoped->field("keys"), std::to_string(kPuts + 1));
      EXPECT_FALSE(log.find(kWhole));
    }
    expect_families_equal_rebuild(h);
    for (const uint32_t rank : c.stale) {
      const uint32_t n = kBaseRecords + rank;
      EXPECT_EQ(h.get(namespace_of(n), "k" + std::to_string(n)).value().value().payload,
                "entirely other words");
    }
  }
}

// The check takes a stored node whose bytes begin with its landed write's fields and edges as
// that write without decoding them, but only when the rest decodes as a node's does: a stored
// node of those fields and edges whose spare number's tag (the byte before the write it names)
// is damaged refuses the open, as its decoding does, rather than pass as the write it begins like.
TEST(ReplayedKeyCheck, AStoredNodeLikeItsLandedWriteButDamagedAfterItsFieldsRefusesTheOpen) {
  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage);
    TempDir dir;
    write_base(dir.path());
    const WriterChild child = spawn_writer_child([&](int out_fd) {
      EmbeddedOpenOptions options = handle_options();
      options.engine.registry = BackendRegistry::default_registry(&keeping_factory);
      Result<Embedded> opened = Embedded::open_with_config(handle_config(dir.path()), std::move(options));
      if (!opened) _exit(4);
      const Embedded& h = *opened;
      std::mt19937 rng(5);
      if (!h.put(input_of(random_record(rng, kBaseRecords + 1, 1)))) _exit(5);
      if (damage) {
        const MemoryRecord put = h.get("main", "k" + std::to_string(kBaseRecords + 1)).value().value();
        const std::string key = node_key(put.node_id);
        std::string bytes = g_kept_store->get(BackendPartition::Default, key).value().value_or("");
        const Result<uint64_t> named = named_write_of(as_bytes(bytes));
        if (!named || *named == 0) _exit(6);
        size_t named_bytes = 1;
        for (uint64_t v = *named; v >= 0x80; v >>= 7) ++named_bytes;
        const size_t tag = bytes.size() - 1 - named_bytes;
        if (bytes[tag] != 1) _exit(6);
        bytes[tag] = 7;
        if (!g_kept_store->put(BackendPartition::Default, key, bytes)) _exit(7);
      }
      // A last synced put hands the store's writes to the operating system.
      if (!h.put(input_of(random_record(rng, kBaseRecords + 2, 1)))) _exit(8);
      write_msg(out_fd, 'H', 1);
      ::pause();
      _exit(0);
    });
    ASSERT_GE(child.pid, 0);
    ASSERT_TRUE(kill_writer_child(child, true, 1, 0).killed_by_sigkill());

    OpenLog log;
    Result<Embedded> h = Embedded::open_with_config(handle_config(dir.path()), handle_options());
    if (damage) {
      ASSERT_FALSE(h);
      EXPECT_NE(h.error().message().find("7"), std::string::npos) << h.error().message();
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(log.find(kScoped));
    expect_families_equal_rebuild(*h);
  }
}

// A replayed key whose text entry is missing (a posting of its payload's word deleted past the
// write path, the reach left as it was) has entries of none of its versions: the check runs
// whole and puts the entry back, and a search for the word finds the record. Were the missing
// entry taken for the held version's, nothing would mend it, the key's write being unchanged by
// the replay.
TEST(ReplayedKeyCheck, AReplayedKeyWhoseTextEntryIsMissingIsFoundBySearchAfterTheOpen) {
  TempDir dir;
  write_base(dir.path());
  const MemoryRecord r = make_record("main", "kq", "a kumquat ripens", {{"c", Value::integer(1)}});
  ASSERT_NO_FATAL_FAILURE(write_and_kill(dir.path(), [&](const Embedded& h) {
    if (!h.put(input_of(r))) return false;
    if (!g_kept_store->del(BackendPartition::TextIndex, posting_key(r.namespace_, "kumquat", r.key))) return false;
    std::mt19937 rng(5);
    return h.put(input_of(random_record(rng, kBaseRecords + 1, 1))).has_value();
  }));

  OpenLog log;
  Embedded h = open_handle(dir.path());
  const std::optional<LogEvent> whole = log.find(kWhole);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole->field("reason"), of_no_known_version(r.node_id));
  const std::vector<MemorySearchHit> hits = h.lexical_search("main", "kumquat", {}, 10).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.key, "kq");
  expect_families_equal_rebuild(h);
}

// A reach stored below the checkpoint vouches for nothing the replay holds: the writes between
// the two are covered by the checkpoint, so no replayed key names them, and a stale entry of one
// of them is found only by the whole check. (A flush of this release puts the reach at its
// checkpoint; one that knows nothing of the reach, as an older release's, moves the checkpoint
// on past it. Here the reach is put back by hand to where it stood before the flush.)
TEST(ReplayedKeyCheck, AReachBelowTheCheckpointRunsTheCheckWhole) {
  TempDir dir;
  write_base(dir.path());
  ASSERT_NO_FATAL_FAILURE(write_and_kill(dir.path(), [&](const Embedded& h) {
    const auto reach_now = [] {
      const std::optional<std::string> value =
          g_kept_store->get(BackendPartition::InternalMetadata, kDerivedReachKey).value_or(std::nullopt);
      return value ? decode_derived_reach(*value) : std::nullopt;
    };
    const std::optional<uint64_t> below = reach_now();
    if (!below || !rewrite_leaving_a_stale_entry(h, 5) || !h.flush()) return false;
    const std::optional<uint64_t> checkpoint = reach_now();
    if (!checkpoint || *checkpoint <= *below) return false;
    return g_kept_store->put(BackendPartition::InternalMetadata, kDerivedReachKey, encode_derived_reach(*below)) &&
           g_kept_store->flush();
  }));

  OpenLog log;
  Embedded h = open_handle(dir.path());
  const std::optional<LogEvent> whole = log.find(kWhole);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->field("reason")->find("below the checkpoint"), std::string::npos) << *whole->field("reason");
  expect_families_equal_rebuild(h);
  EXPECT_EQ(h.get("main", "k5").value().value().payload, "entirely other words");
}

}  // namespace
}  // namespace quelm::testing::replayed_key_check_test
