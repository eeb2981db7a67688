// Power cuts of a writer through the database handle on the keyspace store: a script of puts
// (single and batched), deletes, supersedes, flushes, log compactions, layout compactions,
// closes and reopens runs over the power-cut file layer (power_cut_file_ops.h) until the power goes at a
// chosen call; the folder is then rewritten to what was durable there and reopened with the real
// files, once with the mapped segments' bytes as they stood at the cut and once as of their last
// sync (when those differ), and then with mixes of the two page by page, as a cut in the middle
// of a writeback leaves them (the system writes dirty mapped pages back in any order): every
// file's first page (a segment's header, with its cursor) as at the cut and the others as of
// the last sync, the reverse, and a few seeded random mixes. The reopen must succeed and serve,
// for every key, what its last
// acknowledged write left or what the one write in flight at the cut would leave (a batch's
// records all or none); each record whole (its payload, field and vector from one write); no key
// an acknowledged delete removed; and the namespace's listing, a dense search and a text search
// for the word every payload holds must name exactly the keys get finds (each hit the record
// get serves). A script's settings (PowerCutSettings: a group-commit threshold, sync mode 2, the
// log's shards, the index file removed before reopens) may let a cut take acknowledged writes:
// the reopen must then serve a prefix of the writes in log order holding every one a completed
// sync of the log covered, as the layer saw it (durable_through), and no write may return further
// past the log's last sync than the setting allows. Optionally (set_recheck) each checked reopen
// is closed, opened again and checked again. cut_rounds cuts one folder again and again, each
// round's recovery and writes on what the last cut left.
//
// Shared by the crash tests (a few sampled cuts per script, tests/cpp/db/power_cut_test.cc) and
// the long run over every cut (tests/stress/power_cut_stress.cc).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backends/ostrel_backend.h"
#include "db/embedded.h"
#include "index/index_persist.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/storage_engine.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::testing {

// The segments of the vector store are written through a shared mapping.
inline bool is_mapped_segment(std::string_view name) { return name.starts_with("vstore_"); }

enum class PowerCutStep : uint8_t {
  Put,
  PutBatch,
  Delete,
  Supersede,
  Flush,
  CompactWal,
  CompactLayout,
  CloseAndReopen
};

inline constexpr uint32_t kPowerCutKeys = 10;  // keys of a namespace, unless the script says otherwise
inline constexpr uint32_t kPowerCutBatch = 3;

// A script's keys are numbered across its namespaces: key n is k<n % per_namespace> of
// namespace n / per_namespace.
struct PowerCutOp {
  PowerCutStep step;
  uint32_t key = 0;    // a batch's first key; it writes this one and the next ones of its namespace, all or none
  uint32_t other = 0;  // a supersede's new key, of the same namespace as `key`

  // The keys whose record the step writes (a supersede writes the old key's record only).
  std::vector<uint32_t> keys(uint32_t per_namespace = kPowerCutKeys) const {
    if (step == PowerCutStep::Put || step == PowerCutStep::Delete || step == PowerCutStep::Supersede) return {key};
    if (step != PowerCutStep::PutBatch) return {};
    const uint32_t base = key - key % per_namespace;
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kPowerCutBatch; ++i) out.push_back(base + (key % per_namespace + i) % per_namespace);
    return out;
  }
};

// The keyspace store's configuration a script's opens take.
enum class PowerCutStore : uint8_t {
  Default,
  SmallMemtables,             // 64 KiB memtables: they seal, flush to tables and compact
  SmallMemtablesAndJournals,  // the same, and journals that rotate at 64 KiB and go once flushed
  SmallMemtablesQuarterMiBJournals,  // 64 KiB memtables, journals that rotate at 256 KiB
};

// The engine's settings a script's opens take (what QUELMDB_FLUSH_THRESHOLD, QUELMDB_WAL_SHARDS
// and Config::wal_sync_mode set), and how often a reopen after a cut finds the index file gone.
struct PowerCutSettings {
  // Unset (or 1): a write returns once its log records are synced; N: the log is synced once N
  // records per shard are unsynced (a window of N times the shards), so a cut may take the
  // writes after its last sync.
  std::optional<uint32_t> flush_threshold = std::nullopt;
  uint8_t wal_sync_mode = 1;  // 0: every append synced; 2: no write waits for a sync
  uint64_t wal_shards = 4;
  // One reopen in this many finds data/vector_index.bin and its .sum removed (0: none does), as a
  // folder that never saved its index file, or one a cut layout compaction left without it, has
  // none.
  uint32_t drop_index_every = 0;

  // How many acknowledged writes may follow the log's last sync: the setting's promise (none: no
  // bound, sync mode 2). Each write logs one record or more, and fewer than a window of records
  // may follow the sync when a write returns.
  std::optional<size_t> unsynced_writes_allowed() const {
    if (wal_sync_mode == 2) return std::nullopt;
    if (wal_sync_mode == 0) return 0;
    const uint64_t threshold = std::max<uint32_t>(flush_threshold.value_or(1), 1);
    return threshold == 1 ? 0 : size_t(threshold * wal_shards - 1);
  }
  // "threshold 8, sync mode 2, 1 shard, the index file removed after 1 cut in 3", the defaults left out.
  std::string describe() const {
    std::vector<std::string> parts;
    if (flush_threshold) parts.push_back(fmt::format("threshold {}", *flush_threshold));
    if (wal_sync_mode != 1) parts.push_back(fmt::format("sync mode {}", wal_sync_mode));
    if (wal_shards != 4) parts.push_back(fmt::format("{} shard{}", wal_shards, wal_shards == 1 ? "" : "s"));
    if (drop_index_every == 1) parts.push_back("the index file removed after every cut");
    if (drop_index_every > 1) {
      parts.push_back(fmt::format("the index file removed after 1 cut in {}", drop_index_every));
    }
    return parts.empty() ? std::string("the default settings") : fmt::format("{}", fmt::join(parts, ", "));
  }
};

struct PowerCutScript {
  std::string name;
  PowerCutStore store = PowerCutStore::Default;
  // The payload's length: longer ones fill a small memtable in fewer puts.
  size_t payload_bytes = 3000;
  // The database folder below the modelled folder: "db", or a deeper path whose folders the
  // first open makes.
  std::string db_path = "db";
  // Run with the real files before the layer starts (nothing: the layer sees the creation).
  std::vector<PowerCutOp> setup;
  std::vector<PowerCutOp> ops;
  uint32_t namespaces = 1;
  uint32_t per_namespace = kPowerCutKeys;
  PowerCutSettings settings = {};

  uint32_t key_count() const { return namespaces * per_namespace; }
};

inline constexpr std::string_view kPowerCutNamespace = "pc";
inline constexpr uint32_t kPowerCutDim = 8;
// A word every payload holds, which a text search of a namespace finds in each of its records.
inline constexpr std::string_view kPowerCutWord = "mains";

// Namespace 0 is "pc", the others "pc1", "pc2", ...
inline std::string power_cut_namespace(const PowerCutScript& script, uint32_t key) {
  const uint32_t ns = key / script.per_namespace;
  return ns == 0 ? std::string(kPowerCutNamespace) : fmt::format("{}{}", kPowerCutNamespace, ns);
}
inline std::string power_cut_key(const PowerCutScript& script, uint32_t key) {
  return "k" + std::to_string(key % script.per_namespace);
}
// "pc/k3": a key named with its namespace, for messages.
inline std::string power_cut_name(const PowerCutScript& script, uint32_t key) {
  return power_cut_namespace(script, key) + "/" + power_cut_key(script, key);
}

// What the put at script position `step` writes: a payload naming it, long enough that a few
// puts fill a small memtable, the same number in a field, and a vector made of it (its first
// element the number itself, so that no two writes share a vector). A stored record whose three
// disagree was assembled from two writes.
inline MemoryInput power_cut_input(const PowerCutScript& script, uint32_t key, uint64_t step) {
  MemoryInput in;
  in.namespace_ = power_cut_namespace(script, key);
  in.key = power_cut_key(script, key);
  in.payload = fmt::format("{} step{} {} ", in.key, step, kPowerCutWord) +
               std::string(script.payload_bytes, char('a' + step % 26));
  in.metadata["step"] = Value::integer(int64_t(step));
  std::vector<float> v(kPowerCutDim);
  v[0] = float(step);
  for (uint32_t i = 1; i < kPowerCutDim; ++i) v[i] = float((step * 7 + i * 3) % 17) + 1.0f;
  in.vector = std::move(v);
  return in;
}

// The store's factories for small memtables (kept with each keyspace the store creates), and
// for small journals as well.
inline Result<std::shared_ptr<StorageBackend>> open_small_store(const std::filesystem::path& dir, const Config& engine,
                                                                const std::shared_ptr<FileOps>& file_ops,
                                                                uint64_t journal_rotation) {
  ostrel::Config config = QUELM_TRY(OstrelBackend::store_config(dir, file_ops));
  config.read_only = engine.read_only;
  config.max_memtable_size = 64 * 1024;
  if (journal_rotation != 0) config.journal_rotation_threshold = journal_rotation;
  // As ostrel_factory: the store changes none of its files until the engine's checks have passed
  // and it calls begin_writing. Opened writing at once, a store cleans up after its recovery
  // (the files of older versions removed, a journal's torn tail cut) inside an open that may
  // yet be refused.
  return std::shared_ptr<StorageBackend>(QUELM_TRY(OstrelBackend::open_before_writing(std::move(config))));
}
inline Result<std::shared_ptr<StorageBackend>> small_memtable_factory(const std::filesystem::path& dir,
                                                                      const Config& engine,
                                                                      const std::shared_ptr<FileOps>& file_ops) {
  return open_small_store(dir, engine, file_ops, 0);
}
inline Result<std::shared_ptr<StorageBackend>> small_journal_factory(const std::filesystem::path& dir,
                                                                     const Config& engine,
                                                                     const std::shared_ptr<FileOps>& file_ops) {
  return open_small_store(dir, engine, file_ops, 64 * 1024);
}
inline Result<std::shared_ptr<StorageBackend>> quarter_mib_journal_factory(const std::filesystem::path& dir,
                                                                           const Config& engine,
                                                                           const std::shared_ptr<FileOps>& file_ops) {
  return open_small_store(dir, engine, file_ops, 256 * 1024);
}

// The system's calls without their syncs, for the opens that check what a cut left and for the
// setup before the layer starts: neither needs anything durable, and on a busy disk a real
// sync costs more than the rest of a cut.
class UnsyncedFileOps final : public FileOps {
 public:
  int fsync(int) override { return 0; }
  int fdatasync(int) override { return 0; }
  int sync_file_range(int, off_t, off_t, unsigned) override { return 0; }
};

inline Config power_cut_config(const std::filesystem::path& db) {
  Config c;
  c.storage_path = db.string();
  c.file_lock_timeout_ms = 0;
  return c;
}

// As the script's settings say.
inline Config power_cut_config(const PowerCutScript& script, const std::filesystem::path& db) {
  Config c = power_cut_config(db);
  c.flush_threshold = script.settings.flush_threshold;
  c.wal_sync_mode = script.settings.wal_sync_mode;
  c.wal_shards = script.settings.wal_shards;
  return c;
}

inline EmbeddedOpenOptions power_cut_options(const PowerCutScript& script, std::shared_ptr<FileOps> ops) {
  EmbeddedOpenOptions options;
  const auto factory = [&]() -> BackendFactory {
    switch (script.store) {
      case PowerCutStore::Default: return &ostrel_factory;
      case PowerCutStore::SmallMemtables: return &small_memtable_factory;
      case PowerCutStore::SmallMemtablesAndJournals: return &small_journal_factory;
      case PowerCutStore::SmallMemtablesQuarterMiBJournals: return &quarter_mib_journal_factory;
    }
    return &ostrel_factory;
  };
  options.engine.registry = BackendRegistry::default_registry(factory());
  options.engine.file_ops = std::move(ops);
  return options;
}

// What one cut left, as the reopens found it.
struct PowerCutOutcome {
  size_t cut = 0;                     // the counted call that failed
  std::string cut_call;               // its kind and path
  std::vector<std::string> problems;  // empty: every reopen served what it must
  size_t reopens = 0;
  // Reopens that served a prefix short of some acknowledged writes, as the setting lets a cut
  // take them.
  size_t short_prefixes = 0;
};

// The scripts the tests and the long run cut.
namespace power_cut_scripts {

inline std::vector<PowerCutOp> puts(std::initializer_list<uint32_t> keys) {
  std::vector<PowerCutOp> ops;
  for (uint32_t k : keys) ops.push_back({PowerCutStep::Put, k});
  return ops;
}
inline void add(std::vector<PowerCutOp>& to, const std::vector<PowerCutOp>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// A short one, cut at every sync: writes, a flush with its log rotation, and the close.
inline PowerCutScript short_run() {
  using S = PowerCutStep;
  return {"short", PowerCutStore::Default, 3000, "db", puts({0}), {{S::Put, 1}, {S::Delete, 0}, {S::Flush}, {S::Put, 2}}};
}

// Writes (one a batch of three records) and deletes around a flush (which rotates the log), a
// log compaction, a layout compaction and a close, on a database a clean close left.
inline PowerCutScript mixed() {
  using S = PowerCutStep;
  std::vector<PowerCutOp> ops = puts({0, 1, 2, 3});
  add(ops, {{S::Delete, 1}, {S::Put, 2}, {S::Flush}, {S::PutBatch, 6}});
  add(ops, puts({4, 1}));
  add(ops, {{S::Delete, 0}, {S::CompactWal}, {S::Put, 5}, {S::Delete, 3}, {S::CompactLayout}});
  add(ops, {{S::CloseAndReopen}, {S::Put, 3}, {S::Delete, 4}});
  return {"default memtables", PowerCutStore::Default, 3000, "db", puts({0}), std::move(ops)};
}

// Enough writes of long payloads that 64 KiB memtables seal, flush to tables, let their
// journals go and compact, with deletes among them and two flushes of the engine.
inline PowerCutScript churn() {
  using S = PowerCutStep;
  std::vector<PowerCutOp> ops;
  for (uint32_t round = 0; round < 5; ++round) {
    for (uint32_t k = 0; k < 8; ++k) ops.push_back({(k + round) % 5 == 0 ? S::Delete : S::Put, k});
    if (round == 2) ops.push_back({S::Flush});
  }
  add(ops, {{S::Delete, 6}, {S::Flush}});
  return {"64 KiB memtables", PowerCutStore::SmallMemtablesAndJournals, 12000, "db", puts({0}), std::move(ops)};
}

// A database made by the first open, in folders it makes too, then written and closed.
inline PowerCutScript fresh() {
  using S = PowerCutStep;
  std::vector<PowerCutOp> ops = puts({0, 1, 2});
  add(ops, {{S::Delete, 1}, {S::CloseAndReopen}, {S::Put, 3}});
  return {"a new database in new folders", PowerCutStore::Default, 3000, "a/b/db", {}, std::move(ops)};
}

// Forty puts, a flush, forty more: the records after the flush fill several pages of segment 0
// past its last sync, which a cut keeps in any mix, its header's page (with the cursor) among
// them.
inline PowerCutScript pages_after_a_flush() {
  using S = PowerCutStep;
  std::vector<PowerCutOp> ops;
  for (uint32_t i = 0; i < 40; ++i) ops.push_back({S::Put, i % kPowerCutKeys});
  ops.push_back({S::Flush});
  for (uint32_t i = 0; i < 40; ++i) ops.push_back({S::Put, (i * 3) % kPowerCutKeys});
  return {"pages after a flush", PowerCutStore::Default, 200, "db", puts({0}), std::move(ops)};
}

// Writes between the log's syncs: under a group-commit threshold or sync mode 2 most return
// before their log records are synced, so that a cut takes the last of them. Puts, deletes and
// batches around a flush, a layout compaction (which shrinks segment 0 for the writes after it
// to grow again) and a close.
inline PowerCutScript between_syncs() {
  using S = PowerCutStep;
  std::vector<PowerCutOp> ops;
  for (uint32_t i = 0; i < 10; ++i) ops.push_back({i % 4 == 3 ? S::Delete : S::Put, (i * 3) % kPowerCutKeys});
  add(ops, {{S::PutBatch, 4}, {S::Flush}});
  for (uint32_t i = 0; i < 6; ++i) ops.push_back({i % 3 == 2 ? S::Delete : S::Put, (i * 7) % kPowerCutKeys});
  add(ops, {{S::CompactLayout}});
  for (uint32_t i = 0; i < 10; ++i) ops.push_back({i % 5 == 4 ? S::Delete : S::Put, (i * 3 + 1) % kPowerCutKeys});
  add(ops, {{S::CloseAndReopen}, {S::Put, 0}, {S::PutBatch, 7}, {S::Delete, 2}});
  return {"between syncs", PowerCutStore::Default, 1000, "db", puts({0, 1, 2, 5}), std::move(ops)};
}

inline std::vector<PowerCutScript> all() {
  return {short_run(), mixed(), churn(), fresh(), pages_after_a_flush(), between_syncs()};
}

// A writer's random steps: mostly puts (single and batched) and deletes of the ten keys, now
// and then a flush, a log compaction or a close.
inline PowerCutScript random(uint32_t seed, size_t steps, PowerCutStore store) {
  using S = PowerCutStep;
  std::mt19937 rng(seed);
  std::vector<PowerCutOp> ops;
  for (size_t i = 0; i < steps; ++i) {
    const uint32_t pick = rng() % 100;
    const uint32_t key = rng() % kPowerCutKeys;
    if (pick < 50) {
      ops.push_back({S::Put, key});
    } else if (pick < 60) {
      ops.push_back({S::PutBatch, key});
    } else if (pick < 90) {
      ops.push_back({S::Delete, key});
    } else if (pick < 95) {
      ops.push_back({S::Flush});
    } else if (pick < 97) {
      ops.push_back({S::CompactWal});
    } else {
      ops.push_back({S::CloseAndReopen});
    }
  }
  return {fmt::format("random {}", seed), store, 8000, "db", puts({0, 1, 2}), std::move(ops)};
}

// A writer's random steps over two namespaces of 24 keys, on 64 KiB memtables and journals that
// rotate at 256 KiB, with tables flushed and compacted all the time: puts 50%, batches 12%,
// deletes 20%, supersedes 8%, flushes 5%, closes 3%, layout compactions 2%. A supersede is
// drawn only where it can take (its old key live and not superseded, its new one live); where
// none can, a put comes instead.
inline PowerCutScript random_churn(uint32_t seed, size_t steps) {
  using S = PowerCutStep;
  constexpr uint32_t kPer = 24;
  constexpr uint32_t kKeys = 2 * kPer;
  std::mt19937 rng(seed);
  std::vector<bool> live(kKeys, false);
  std::vector<bool> superseded(kKeys, false);
  std::vector<PowerCutOp> setup;
  for (uint32_t key : {0u, 1u, 2u, kPer, kPer + 1}) {
    setup.push_back({S::Put, key});
    live[key] = true;
  }
  std::vector<PowerCutOp> ops;
  const auto written = [&](uint32_t key) {
    live[key] = true;
    superseded[key] = false;
  };
  for (size_t i = 0; i < steps; ++i) {
    const uint32_t pick = rng() % 100;
    const uint32_t key = rng() % kKeys;
    const uint32_t other = key - key % kPer + rng() % kPer;
    if (pick < 50) {
      ops.push_back({S::Put, key});
      written(key);
    } else if (pick < 62) {
      ops.push_back({S::PutBatch, key});
      for (uint32_t k : ops.back().keys(kPer)) written(k);
    } else if (pick < 82) {
      ops.push_back({S::Delete, key});
      live[key] = false;
    } else if (pick < 90) {
      if (live[key] && !superseded[key] && other != key && live[other]) {
        ops.push_back({S::Supersede, key, other});
        superseded[key] = true;
      } else {
        ops.push_back({S::Put, key});
        written(key);
      }
    } else if (pick < 95) {
      ops.push_back({S::Flush});
    } else if (pick < 98) {
      ops.push_back({S::CloseAndReopen});
    } else {
      ops.push_back({S::CompactLayout});
    }
  }
  PowerCutScript script{fmt::format("churn {}", seed), PowerCutStore::SmallMemtablesQuarterMiBJournals, 4000, "db",
                        std::move(setup), std::move(ops)};
  script.namespaces = 2;
  script.per_namespace = kPer;
  return script;
}

}  // namespace power_cut_scripts

// A problem's kind, for a count per kind over a long run (empty for a note that names no fault,
// as where a folder was kept). A refused open is told apart by what its message names.
inline std::string power_cut_problem_kind(std::string_view problem) {
  const auto has = [&](std::string_view what) { return problem.find(what) != std::string_view::npos; };
  if (has(" is kept in ")) return "";
  for (const std::string_view refused : {"the reopen failed: ", " failed without a cut: "}) {
    const size_t at = problem.find(refused);
    if (at == std::string_view::npos) continue;
    const std::string_view why = problem.substr(at + refused.size());
    const auto says = [&](std::string_view what) { return why.find(what) != std::string_view::npos; };
    if (!has("the reopen") && !has("the open after") && !has("the first open")) return "a step failed without a cut";
    if (says("segment 0") || says("vstore_L0")) return "refused naming segment 0";
    if (says("WAL shard") && says("is missing")) return "refused: a WAL shard missing";
    if (says("in its tables, but the journals end")) return "refused: a keyspace's tables past its journals";
    return "refused: another message";
  }
  if (has("failed without a cut")) return "a step failed without a cut";
  if (has("a record of two writes")) {
    if (has("a later write's vector")) return "a record of two writes: a later write's vector";
    if (has("an earlier write's vector")) return "a record of two writes: an earlier write's vector";
    return "a record of two writes";
  }
  if (has("of a write a sync covered")) return "the log lost a synced write";
  if (has("(a deleted record came back)")) return "a deleted record back";
  if (has("which no write of it made")) return "a record no write made";
  if (has("no prefix of the writes")) return "no prefix of the writes";
  if (has(" is gone; ") || has(" holds step ")) return "an acknowledged write lost";
  if (has("the batch in flight")) return "part of a batch";
  if (has("past the log's last sync")) return "the log synced later than the setting allows";
  if (has("the listing of") || has(" search of ")) return "a listing or search unlike get";
  return "another problem";
}

class PowerCutRun {
 public:
  // Which counted calls a cut position counts.
  enum class Count : uint8_t { EveryCall, Syncs };

  explicit PowerCutRun(PowerCutScript script) : script_(std::move(script)) {}

  // How many seeded random page mixes a cut reopens beside the ends and the two adversarial
  // mixes (kDefaultPageMixes unless set).
  static constexpr size_t kDefaultPageMixes = 3;
  void set_page_mixes(size_t seeded) { page_mixes_ = seeded; }
  // Whether each check of a reopen is followed by a clean close, another open and the same
  // check again (off unless set).
  void set_recheck(bool on) { recheck_ = on; }
  // Where cut_rounds copies what the failing round's open found (none: not kept).
  void set_keep_dir(std::filesystem::path dir) { keep_dir_ = std::move(dir); }
  // Whether cut_rounds goes on past a round whose open found a problem (off unless set): the
  // keys found wrong are then taken as holding anything until a write of them returns, so that
  // later rounds in the same folder still find refusals and new problems; it stops at an open
  // refused without a cut.
  void set_go_on(bool on) { go_on_ = on; }

  // Runs the script without a cut; returns the counted calls and syncs it made (the uncut run
  // must end with every step acknowledged).
  struct Totals {
    size_t calls = 0;
    size_t syncs = 0;
    std::vector<std::string> problems;
  };
  Totals count_calls(std::vector<PowerCutFileOps::Call>* calls = nullptr) {
    Folders f;
    prepare(f);
    auto ops = layer(f);
    ops->record_calls(true);
    Model model;
    const bool whole = run_ops(f, ops, model);
    Totals t;
    for (const PowerCutFileOps::Call& c : ops->calls()) {
      t.calls++;
      if (kSyncs.contains(c.op)) t.syncs++;
    }
    if (!whole) t.problems.push_back("the run without a cut stopped early");
    if (!model.refused.empty()) t.problems.push_back(model.refused);
    if (calls) *calls = ops->calls();
    return t;
  }

  // Runs the script until the power goes at counted call `cut` (of every call, or of the syncs
  // only: the durable state changes only there), then checks the reopens.
  PowerCutOutcome cut_at(size_t cut, Count count) {
    Folders f;
    prepare(f);
    auto ops = layer(f);
    ops->cut_at(cut, count == Count::Syncs ? kSyncs : kEveryCallButTheLock);
    Model model;
    run_ops(f, ops, model);
    ops->cut_now();  // a cut past the script's end lands after the last step
    settle_cut(model, *ops);
    PowerCutOutcome out;
    out.cut = cut;
    if (const auto call = ops->cut_call()) out.cut_call = fmt::format("{} {}", file_op_name(call->op), call->path);
    if (!model.refused.empty()) out.problems.push_back(model.refused);
    if (!model.sync_late.empty()) out.problems.push_back(model.sync_late);
    check_restores(f, model, *ops, out, fmt::format("cut{}", cut));
    return out;
  }

  // As cut_at, then the first reopen (the recovery, and the close after it) is itself cut at
  // its `second` sync, and what that left is checked. The outcome's cut_call is the second
  // cut's call, empty when the recovery made fewer syncs.
  PowerCutOutcome cut_twice(size_t cut, Count count, size_t second) {
    Folders f;
    prepare(f);
    auto ops = layer(f);
    ops->cut_at(cut, count == Count::Syncs ? kSyncs : kEveryCallButTheLock);
    Model model;
    run_ops(f, ops, model);
    ops->cut_now();
    settle_cut(model, *ops);
    ops->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);
    const bool index_dropped = drops_index(cut, SIZE_MAX);
    if (index_dropped) drop_index(f);
    std::filesystem::create_directory(f.dir / "stash2");
    auto again = std::make_shared<PowerCutFileOps>(f.top, f.dir / "stash2", &is_mapped_segment);
    again->cut_at(second, kSyncs);
    {
      Result<Embedded> h = open(f, again);
      if (h) h->close();
    }
    again->cut_now();
    PowerCutOutcome out;
    out.cut = second;
    if (const auto call = again->cut_call()) out.cut_call = fmt::format("{} {}", file_op_name(call->op), call->path);
    if (!model.sync_late.empty()) out.problems.push_back(model.sync_late);
    check_restores(f, model, *again, out, fmt::format("cut{}-then{}", cut, second));
    if (index_dropped) {
      for (std::string& p : out.problems) p = "the index file removed before the recovery; " + p;
    }
    return out;
  }

  // Cumulative cuts: one folder through `rounds` rounds. Each round opens what the last cut left
  // through a fresh layer (everything in the folder then counts as durable, so the recovery's
  // writes, and the writes after it, are what later cuts take back), checks the open against the
  // model and settles the write in flight to what it found; with `recheck` it closes, reopens
  // and checks again; then it runs the round's share of the script's steps (the next
  // `steps_per_round`, in order, wrapping round) and the power goes at a random counted call
  // among them (after the round's close when the round ends first). One round in eight the cut
  // lands in the recovering open instead. Each restore takes the mapped pages as at the cut, as
  // of their last sync or in a seeded mix. Stops at the first round with a problem (the model no
  // longer says what the folder holds); after the last round, what the last cut left is checked
  // with the real files.
  struct RoundsOutcome {
    size_t rounds = 0;
    size_t cuts = 0;     // cuts that landed inside a round (in its open or among its steps)
    size_t reopens = 0;  // opens checked
    size_t short_prefixes = 0;  // of them, those that served a prefix short of the acknowledged writes
    std::vector<std::string> problems;
    std::vector<std::vector<std::string>> by_round;  // the problems of each round that had any
  };
  RoundsOutcome cut_rounds(size_t rounds, size_t steps_per_round, uint32_t seed, Count count) {
    Folders f;
    prepare(f);
    Model model;
    for (size_t i = 0; i < script_.setup.size(); ++i) note_setup(script_.setup[i], i, model);
    const FileOpSet which = count == Count::Syncs ? kSyncs : kEveryCallButTheLock;
    std::mt19937 rng(seed);
    std::mt19937 index_rng(seed ^ 0x5bd1e995u);  // apart from rng, so that a seed's cuts stay where they were
    // The counted calls of a round's steps and of an open: the most seen so far, so that most
    // cuts land among them.
    size_t step_calls = steps_per_round * (count == Count::Syncs ? 6 : 50);
    size_t open_calls = count == Count::Syncs ? 10 : 150;
    const auto counted_since = [&](const PowerCutFileOps& ops, size_t from) {
      const std::vector<PowerCutFileOps::Call> calls = ops.calls();
      size_t n = 0;
      for (size_t i = from; i < calls.size(); ++i) n += which.contains(calls[i].op) ? 1 : 0;
      return n;
    };
    RoundsOutcome result;
    size_t next_op = 0;
    std::string last_cut = "none";
    // For a look at a failing run (kept with the folder): each round's steps and cut, and the
    // calls of the last two rounds.
    std::vector<std::string> history;
    std::vector<PowerCutFileOps::Call> calls_before, calls_last;
    // What the next round's open will find, with the history so far, kept as `name` below keep_dir_.
    const auto keep_round = [&](const std::string& name) {
      const std::filesystem::path to = name.empty() ? keep_dir_ : keep_dir_ / name;
      std::filesystem::remove_all(to);
      std::filesystem::create_directories(to.parent_path());
      copy_folder_sparse(f.dir / "restored", to);
      std::FILE* out = std::fopen((to / "history.txt").c_str(), "w");
      for (const std::string& line : history) std::fprintf(out, "%s\n", line.c_str());
      for (const auto* calls : {&calls_before, &calls_last}) {
        std::fprintf(out, "---- calls of the round %s\n", calls == &calls_last ? "cut last" : "before it");
        for (size_t i = 0; i < calls->size(); ++i) {
          std::fprintf(out, "%zu %s %s\n", i, std::string(file_op_name((*calls)[i].op)).c_str(),
                       (*calls)[i].path.c_str());
        }
      }
      std::fclose(out);
      return to;
    };
    std::set<std::string> kinds_kept;
    bool stopped = false;  // by a problem (without go_on_), or by an open refused
    for (size_t round = 0; round < rounds && !stopped; ++round) {
      ++result.rounds;
      const std::filesystem::path stash = f.dir / fmt::format("stash{}", round);
      std::filesystem::create_directory(stash);
      auto ops = std::make_shared<PowerCutFileOps>(f.top, stash, &is_mapped_segment);
      ops->record_calls(true);
      PowerCutOutcome out;
      bool ran_steps = false;
      const auto cut_call = [&] {
        const auto call = ops->cut_call();
        return call ? fmt::format("{} {}", file_op_name(call->op), call->path) : std::string("after the close");
      };
      const bool cut_open = round > 0 && rng() % 8 == 0;
      const size_t open_cut = rng() % open_calls;
      const size_t step_cut = rng() % step_calls;
      const uint32_t mix = rng();
      if (cut_open) ops->cut_at(open_cut, which);
      std::optional<Embedded> h;
      {
        Result<Embedded> opened = open(f, ops);
        if (opened) h = std::move(*opened);
        if (!opened && !ops->cut()) {
          out.problems.push_back(fmt::format("round {}: the open after the cut at {} failed without a cut: {}", round,
                                             last_cut, opened.error().message()));
          stopped = true;
        }
      }
      const bool cut_in_open = ops->cut();
      if (!ops->cut()) {
        ops->cut_at(SIZE_MAX);
        open_calls = std::max(open_calls, counted_since(*ops, 0) + 1);
      }
      const std::string variant = fmt::format("round {}, after the cut at {}", round, last_cut);
      std::set<uint32_t> wrong;  // keys the check found wrong
      if (h && !ops->cut()) {
        ++result.reopens;
        // Positions never start again, so an open whose log ends below a write a sync covered
        // lost that write's records, whatever the store still serves of it.
        if (const uint64_t end = log_end_of(*h); end != 0 && end < model.log_end_required) {
          out.problems.push_back(fmt::format("{}: the log ends at position {}, below the end {} of a write a sync covered",
                                             variant, end, model.log_end_required));
          if (!keep_dir_.empty()) {
            history.push_back(fmt::format("  round {}: the log ends at {}, below {}", round, end, model.log_end_required));
          }
        }
        const auto seen = check_handle(*h, model, variant, out, &wrong);
        if (!keep_dir_.empty() && !model.unsynced.empty()) {
          const size_t served = matching_state(allowed_states(model), seen);
          history.push_back(fmt::format("  round {}: the open served {} of the {} writes past the checked state", round,
                                        served == SIZE_MAX ? std::string("no prefix")
                                                           : std::to_string(std::min(model.covered + served,
                                                                                     model.unsynced.size())),
                                        model.unsynced.size()));
        }
        if (!keep_dir_.empty() && model.in_flight) {
          for (uint32_t key : model.in_flight->keys(script_.per_namespace)) {
            const auto found = seen.find(key);
            history.push_back(fmt::format("  round {}: the write in flight (kind {} of {}) settles as {}", round,
                                          int(model.in_flight->step), power_cut_name(script_, key),
                                          found != seen.end() && found->second ? fmt::format("step {}", *found->second)
                                                                               : std::string("absent")));
          }
        }
        settle(model, seen);
        for (uint32_t key : wrong) model.durable[key] = kAnyStep;
        if (recheck_ && out.problems.empty()) {
          h->close();
          h.reset();
          Result<Embedded> again = open(f, ops);
          ++result.reopens;
          if (!again) {
            out.problems.push_back(
                fmt::format("{}, then closed and reopened: the reopen failed: {}", variant, again.error().message()));
          } else {
            h = std::move(*again);
            check_handle(*h, model, variant + ", then closed and reopened", out);
          }
        }
      }
      result.short_prefixes += out.short_prefixes;
      if (!out.problems.empty()) {
        result.problems.insert(result.problems.end(), out.problems.begin(), out.problems.end());
        result.by_round.push_back(out.problems);
        bool new_kind = false;
        for (const std::string& p : out.problems) new_kind |= kinds_kept.insert(power_cut_problem_kind(p)).second;
        if (!keep_dir_.empty() && std::filesystem::exists(f.dir / "restored") && (new_kind || !go_on_)) {
          const std::filesystem::path kept = keep_round(go_on_ ? fmt::format("round{}", round) : std::string());
          result.problems.push_back(fmt::format("what the failing round's open found is kept in {}", kept.string()));
        }
        if (!go_on_ || stopped || !h) {
          if (h) h->close();
          stopped = true;
          break;
        }
      }
      if (h && !ops->cut()) {
        const size_t armed_at = ops->count();
        ops->cut_at(step_cut, which);
        bool whole = true;
        for (size_t i = 0; i < steps_per_round && whole; ++i, ++next_op) {
          const size_t at = next_op % script_.ops.size();
          if (!keep_dir_.empty()) {
            const PowerCutOp& op = script_.ops[at];
            std::vector<std::string> names;
            for (uint32_t key : op.keys(script_.per_namespace)) names.push_back(power_cut_name(script_, key));
            history.push_back(fmt::format("  step {} (call {}): kind {} {}{}", script_.setup.size() + next_op,
                                          ops->count(), int(op.step), fmt::join(names, ","),
                                          op.step == PowerCutStep::Supersede
                                              ? " by " + power_cut_key(script_, op.other) : ""));
          }
          whole = apply(*h, f, ops, script_.ops[at], script_.setup.size() + next_op, model);
        }
        h->close();
        if (!whole && !ops->cut()) {
          result.problems.push_back(fmt::format("round {}: step {} failed without a cut{}", round,
                                                script_.setup.size() + next_op - 1,
                                                model.refused.empty() ? "" : ": " + model.refused));
          result.by_round.push_back({result.problems.back()});
          stopped = true;
          break;
        }
        if (!model.sync_late.empty()) {
          result.problems.push_back(fmt::format("round {}: {}", round, model.sync_late));
          result.by_round.push_back({result.problems.back()});
          stopped = true;
          break;
        }
        if (!ops->cut()) step_calls = std::max(step_calls, counted_since(*ops, armed_at) + 1);
        ran_steps = true;
      } else if (h) {
        h->close();
      }
      if (ops->cut()) ++result.cuts;
      last_cut = fmt::format("{} of round {}", cut_call(), round);
      if (!keep_dir_.empty()) {
        calls_before = std::move(calls_last);
        calls_last = ops->calls();
        history.push_back(fmt::format("round {}: cut at call {}: {}{}", round, ops->count(), cut_call(),
                                      cut_in_open ? " (in the open)" : ""));
      }
      h.reset();
      ops->cut_now();
      // A round cut in its open wrote nothing: what the cut before it left stays to be served.
      if (ran_steps) settle_cut(model, *ops);
      if (!keep_dir_.empty() && !model.unsynced.empty()) {
        history.push_back(fmt::format("  {} acknowledged writes past the checked state, the first {} of them synced",
                                      model.unsynced.size(), model.covered));
      }
      const std::vector<std::string> undone = ops->undone_entries();
      last_cut += fmt::format("; the restore undoes {} entries ({})", undone.size(), fmt::join(undone, " "));
      if (!keep_dir_.empty()) history.push_back(fmt::format("  the restore undoes {}", fmt::join(undone, " ")));
      const std::vector<PowerCutFileOps::MappedPage> pages = ops->mapped_pages_differing();
      std::mt19937 coin(mix);
      const uint32_t how = mix % 4;  // 0: as at the cut, 1: as of the last sync, else a mix
      ops->restore_pages([&](const PowerCutFileOps::MappedPage&) { return how == 0 || (how > 1 && coin() % 2 == 0); });
      if (!pages.empty()) {
        last_cut += how == 0 ? ", mapped pages as at the cut"
                    : how == 1 ? ", mapped pages as of the last sync"
                               : fmt::format(", mapped pages mixed (seed {})", mix);
      }
      const uint32_t every = script_.settings.drop_index_every;
      if (every != 0 && index_rng() % every == 0) {
        drop_index(f);
        last_cut += ", the index file removed";
        if (!keep_dir_.empty()) history.push_back("  the index file removed");
      }
      if (!keep_dir_.empty()) {
        // What the next round's open will find, kept for a look should its check fail.
        std::filesystem::remove_all(f.dir / "restored");
        copy_folder_sparse(f.top, f.dir / "restored");
      }
    }
    if (!stopped) {
      PowerCutOutcome out;
      check_reopen(f, model, fmt::format("after the last round, the cut at {}", last_cut), out);
      result.reopens += out.reopens;
      result.short_prefixes += out.short_prefixes;
      if (!out.problems.empty()) result.by_round.push_back(out.problems);
      result.problems.insert(result.problems.end(), out.problems.begin(), out.problems.end());
    }
    return result;
  }

  const PowerCutScript& script() const { return script_; }

 private:
  static constexpr FileOpSet kSyncs{FileOp::Fsync, FileOp::Fdatasync, FileOp::DirSync};

  struct Folders {
    TempDir dir;
    std::filesystem::path top = dir / "top";
    std::filesystem::path stash = dir / "stash";
    std::filesystem::path db;
  };
  // Per key: the script position of the put that wrote its record, or none (absent).
  using State = std::map<uint32_t, std::optional<uint64_t>>;
  // A key's value in a state: whatever it holds (a key a run that goes on past a problem found
  // wrong, until a write of it).
  static constexpr uint64_t kAnyStep = UINT64_MAX;
  static bool same(const std::optional<uint64_t>& want, const std::optional<uint64_t>& got) {
    return want == got || want == kAnyStep;
  }
  // An acknowledged write a cut may yet take: the log's files' lengths when it returned tell
  // whether a sync made it durable.
  struct Write {
    PowerCutOp op;
    uint64_t step = 0;
    std::vector<PowerCutFileOps::FileLength> log;
    uint64_t log_end = 0;  // the log's end position when it returned
  };
  // What a reopen may serve. `durable`: what the writes a sync was seen to cover left; `unsynced`:
  // the acknowledged writes after them, in log order (one writer: the order they returned in),
  // of which, once the power went, the first `covered` must be served (a completed sync covered
  // them, or the setting promises them). A reopen serves the state after the first k of them for
  // one k from `covered` on, or after all of them and the write in flight: a prefix of the
  // writes, nothing else.
  struct Model {
    State durable;
    std::vector<Write> unsynced;
    size_t covered = 0;
    std::optional<PowerCutOp> in_flight;
    uint64_t in_flight_step = 0;
    std::map<uint32_t, std::set<uint64_t>> written;  // per key, the steps any put of it wrote, returned or not
    std::string refused;    // why a reopen of the script failed without a cut, if one did
    std::string sync_late;  // the first write that returned further past the log's last sync than allowed
    uint64_t log_end_required = 0;  // the highest end position of a write a sync covered
  };
  // The states a reopen may serve, the first what the writes that must be served leave.
  struct Allowed {
    std::vector<State> states;
    std::vector<uint64_t> steps;  // of the write that made each state (the first: none, 0)
    size_t acknowledged = 0;      // the state after every acknowledged write
  };

  void prepare(Folders& f) {
    std::filesystem::create_directory(f.top);
    std::filesystem::create_directory(f.stash);
    f.db = f.top / script_.db_path;
    if (script_.setup.empty()) return;
    const auto ops = std::make_shared<UnsyncedFileOps>();
    Result<Embedded> h = open(f, ops);
    if (!h) std::abort();
    Model ignored;
    for (size_t i = 0; i < script_.setup.size(); ++i) {
      if (!apply(*h, f, ops, script_.setup[i], i, ignored)) std::abort();
    }
    h->close();
  }

  // The script's database, under its settings, through `ops`.
  Result<Embedded> open(const Folders& f, std::shared_ptr<FileOps> ops) const {
    return Embedded::open_with_config(power_cut_config(script_, f.db), power_cut_options(script_, std::move(ops)));
  }

  std::shared_ptr<PowerCutFileOps> layer(const Folders& f) const {
    return std::make_shared<PowerCutFileOps>(f.top, f.stash, &is_mapped_segment);
  }

  // Runs the script's steps; false when one failed (the power went).
  bool run_ops(const Folders& f, const std::shared_ptr<PowerCutFileOps>& ops, Model& model) {
    for (size_t i = 0; i < script_.setup.size(); ++i) note_setup(script_.setup[i], i, model);
    Result<Embedded> h = open(f, ops);
    if (!h) {
      if (!ops->cut()) model.refused = fmt::format("the first open failed without a cut: {}", h.error().message());
      return false;
    }
    bool whole = true;
    size_t i = 0;
    for (; i < script_.ops.size() && whole; ++i) {
      whole = apply(*h, f, ops, script_.ops[i], script_.setup.size() + i, model);
    }
    h->close();
    if (!whole && !ops->cut() && model.refused.empty()) {
      model.refused = fmt::format("step {} failed without a cut", script_.setup.size() + i - 1);
    }
    return whole;
  }

  // After a check that found no problem: what the open found (the prefix of the writes it
  // served, the write in flight at the cut included or not) is what the folder now holds.
  static void settle(Model& model, const State& seen) {
    model.durable = seen;
    model.unsynced.clear();
    model.covered = 0;
    model.in_flight.reset();
  }

  void note_setup(const PowerCutOp& op, uint64_t step, Model& model) const {
    note_written(op, step, model);
    write_into(model.durable, op, step);
  }

  void write_into(State& state, const PowerCutOp& op, uint64_t step) const {
    if (op.step == PowerCutStep::Supersede) return;  // the record keeps its write
    for (uint32_t key : op.keys(script_.per_namespace)) {
      state[key] = op.step == PowerCutStep::Delete ? std::nullopt : std::optional<uint64_t>(step);
    }
  }
  void note_written(const PowerCutOp& op, uint64_t step, Model& model) const {
    if (op.step != PowerCutStep::Put && op.step != PowerCutStep::PutBatch) return;
    for (uint32_t key : op.keys(script_.per_namespace)) model.written[key].insert(step);
  }

  // The log's files in the database's data folder, with their lengths now.
  static std::vector<PowerCutFileOps::FileLength> log_lengths(const PowerCutFileOps& layer,
                                                             const std::filesystem::path& db) {
    const std::filesystem::path base(kWalBaseName);
    const std::string shard_prefix = base.stem().string() + ".shard";
    std::vector<PowerCutFileOps::FileLength> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(db / kDataDirName, ec)) {
      const std::string name = entry.path().filename().string();
      if (name != base.string() && !(name.starts_with(shard_prefix) && name.ends_with(base.extension().string()))) {
        continue;
      }
      if (const auto length = layer.length_now(entry.path())) out.push_back(*length);
    }
    return out;
  }
  static bool synced(const PowerCutFileOps& layer, const Write& w) {
    return std::all_of(w.log.begin(), w.log.end(), [&](const auto& file) { return layer.durable_through(file); });
  }
  // How many of the unsynced writes a completed sync covered: through the newest one whose log
  // records all lie below their files' durable lengths (no record before it can be missing then).
  static size_t synced_prefix(const Model& model, const PowerCutFileOps* layer) {
    for (size_t i = model.unsynced.size(); i > 0; --i) {
      if (layer == nullptr || synced(*layer, model.unsynced[i - 1])) return i;
    }
    return 0;
  }
  // The first `n` unsynced writes made durable: into `durable`.
  void fold(Model& model, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      write_into(model.durable, model.unsynced[i].op, model.unsynced[i].step);
      model.log_end_required = std::max(model.log_end_required, model.unsynced[i].log_end);
    }
    model.unsynced.erase(model.unsynced.begin(), model.unsynced.begin() + long(n));
  }

  // The log's end position (one past its last record's), 0 without a log.
  static uint64_t log_end_of(const Embedded& h) {
    const Result<std::shared_ptr<StorageEngine>> engine = h.engine_handle();
    if (!engine) return 0;
    return (*engine)->log_end_position().value_or(0);
  }
  // A write returned: it joins the unsynced ones, those a sync covered by now are folded (syncs
  // only add to what is durable until the cut), and no more may be left than the setting allows.
  void acknowledged(const Embedded& h, const Folders& f, const std::shared_ptr<FileOps>& ops, const PowerCutOp& op,
                    uint64_t step, Model& model) const {
    const auto* layer = dynamic_cast<const PowerCutFileOps*>(ops.get());
    Write write{op, step, {}};
    if (layer) write.log = log_lengths(*layer, f.db);
    write.log_end = log_end_of(h);
    model.unsynced.push_back(std::move(write));
    fold(model, synced_prefix(model, layer));
    const std::optional<size_t> allowed = script_.settings.unsynced_writes_allowed();
    if (allowed && model.unsynced.size() > *allowed && model.sync_late.empty()) {
      model.sync_late = fmt::format(
          "the write of step {} returned with {} acknowledged writes past the log's last sync ({} allowed by {})", step,
          model.unsynced.size(), *allowed, script_.settings.describe());
    }
  }
  // A step that syncs the log (a flush, a compaction, a close) returned: every write before it
  // is durable.
  void log_synced(Model& model) const { fold(model, model.unsynced.size()); }

  // Once the power went: the unsynced writes a completed sync covered must be served, and so
  // must all but the last the setting lets go.
  void settle_cut(Model& model, const PowerCutFileOps& layer) const {
    model.covered = synced_prefix(model, &layer);
    if (const std::optional<size_t> allowed = script_.settings.unsynced_writes_allowed();
        allowed && model.unsynced.size() > *allowed) {
      model.covered = std::max(model.covered, model.unsynced.size() - *allowed);
    }
    for (size_t i = 0; i < model.covered; ++i) {
      model.log_end_required = std::max(model.log_end_required, model.unsynced[i].log_end);
    }
  }

  Allowed allowed_states(const Model& model) const {
    Allowed out;
    State state = model.durable;
    for (size_t i = 0; i < model.covered; ++i) write_into(state, model.unsynced[i].op, model.unsynced[i].step);
    out.states.push_back(state);
    out.steps.push_back(0);
    for (size_t i = model.covered; i < model.unsynced.size(); ++i) {
      write_into(state, model.unsynced[i].op, model.unsynced[i].step);
      out.states.push_back(state);
      out.steps.push_back(model.unsynced[i].step);
    }
    out.acknowledged = out.states.size() - 1;
    if (model.in_flight && model.in_flight->step != PowerCutStep::Supersede) {
      write_into(state, *model.in_flight, model.in_flight_step);
      out.states.push_back(state);
      out.steps.push_back(model.in_flight_step);
    }
    return out;
  }

  // One step on the handle; false when it failed. A put or delete that fails stays in flight.
  bool apply(Embedded& h, const Folders& f, const std::shared_ptr<FileOps>& ops, const PowerCutOp& op, uint64_t step,
             Model& model) {
    switch (op.step) {
      case PowerCutStep::Put:
        note_written(op, step, model);
        if (!h.put(power_cut_input(script_, op.key, step))) {
          model.in_flight = op;
          model.in_flight_step = step;
          return false;
        }
        acknowledged(h, f, ops, op, step, model);
        return true;
      case PowerCutStep::PutBatch: {
        std::vector<MemoryInput> inputs;
        for (uint32_t key : op.keys(script_.per_namespace)) inputs.push_back(power_cut_input(script_, key, step));
        note_written(op, step, model);
        if (!h.put_batch(std::move(inputs))) {
          model.in_flight = op;
          model.in_flight_step = step;
          return false;
        }
        acknowledged(h, f, ops, op, step, model);
        return true;
      }
      case PowerCutStep::Delete: {
        const Result<bool> gone = h.delete_(power_cut_namespace(script_, op.key), power_cut_key(script_, op.key));
        if (!gone) {
          model.in_flight = op;
          return false;
        }
        // A delete that found nothing logs nothing: no write for the log's syncs to count.
        if (*gone) acknowledged(h, f, ops, op, step, model);
        return true;
      }
      case PowerCutStep::Supersede: {
        // The old record keeps its write (payload, field, vector) whether or not the supersede
        // lands. A refusal without a cut (the old record already superseded) writes nothing.
        if (h.supersede(power_cut_namespace(script_, op.key), power_cut_key(script_, op.key),
                        power_cut_key(script_, op.other))) {
          return true;
        }
        const auto* layer = dynamic_cast<const PowerCutFileOps*>(ops.get());
        return layer == nullptr || !layer->cut();
      }
      // Each of these syncs the log before it returns (a compaction flushes first).
      case PowerCutStep::Flush:
      case PowerCutStep::CompactWal:
      case PowerCutStep::CompactLayout: {
        const bool done = op.step == PowerCutStep::Flush        ? bool(h.flush())
                          : op.step == PowerCutStep::CompactWal ? bool(h.compact_wal())
                                                                : bool(h.compact_layout());
        if (done) log_synced(model);
        return done;
      }
      case PowerCutStep::CloseAndReopen: {
        h.close();
        Result<Embedded> again = open(f, ops);
        if (!again) {
          const auto* layer = dynamic_cast<const PowerCutFileOps*>(ops.get());
          if (layer == nullptr || !layer->cut()) {
            model.refused = fmt::format("the reopen at step {} failed without a cut: {}", step, again.error().message());
          }
          return false;
        }
        h = std::move(*again);
        log_synced(model);  // the close synced the log, or the reopen would have found the cut
        return true;
      }
    }
    return false;
  }

  // Reopens what the cut left, with the mapped bytes as at the cut and, when they differ, as
  // at their last sync: the two ends of what a cut may leave of them; then each distinct mix of
  // the pages that differ (mix_pages).
  // With the settings' drop_index_every, some of them without the index file. The first that
  // finds a problem is kept (set_keep_dir) as `label`.
  void check_restores(const Folders& f, const Model& model, PowerCutFileOps& ops, PowerCutOutcome& out,
                      const std::string& label) {
    const std::vector<PowerCutFileOps::MappedPage> pages = ops.mapped_pages_differing();
    std::vector<std::pair<std::string, std::vector<bool>>> mixes;
    if (pages.empty()) {
      mixes.emplace_back("mapped bytes as at the cut", std::vector<bool>{});
    } else {
      mixes = mix_pages(pages, out.cut);
    }
    bool kept = false;
    for (size_t v = 0; v < mixes.size(); ++v) {
      const auto& [variant, picks] = mixes[v];
      const bool dropped = drops_index(out.cut, v);
      const auto restore = [&] {
        ops.restore_pages([&](const PowerCutFileOps::MappedPage& page) {
          const auto at = std::find(pages.begin(), pages.end(), page);
          return at != pages.end() && picks[size_t(at - pages.begin())];
        });
        if (dropped) drop_index(f);
      };
      restore();
      const size_t before = out.problems.size();
      const std::string name = dropped ? variant + ", the index file removed" : variant;
      check_reopen(f, model, name, out);
      if (out.problems.size() == before || keep_dir_.empty() || kept) continue;
      kept = true;
      restore();  // what that reopen found, again
      const std::filesystem::path to = keep_dir_ / label;
      std::filesystem::remove_all(to);
      copy_folder_sparse(f.top, to);
      std::vector<std::string> lines{fmt::format("{}, {}: {}", script_.name, script_.settings.describe(), label)};
      lines.insert(lines.end(), out.problems.begin() + long(before), out.problems.end());
      write_lines(to / "problems.txt", lines);
      out.problems.push_back(fmt::format("what that reopen found is kept in {}", to.string()));
    }
  }

  // Whether the reopen of mix `variant` after `cut` finds the index file gone (a seeded one in
  // drop_index_every).
  bool drops_index(size_t cut, size_t variant) const {
    const uint32_t every = script_.settings.drop_index_every;
    if (every <= 1) return every == 1;
    std::mt19937 rng(uint32_t(cut * 7919 + variant * 104729 + 17));
    return rng() % every == 0;
  }
  static void drop_index(const Folders& f) {
    const std::filesystem::path index_file = f.db / kDataDirName / kIndexFileName;
    std::filesystem::remove(index_file);
    std::filesystem::remove(index_sum_path(index_file));
  }
  static void write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
  }

  // The restores of the pages that differ between the cut and the last sync, each page as at the
  // cut (true) or as of the last sync: all, none, the first page of each file only, all but
  // those, then page_mixes_ coin flips seeded by the cut; a mix already taken is left out.
  std::vector<std::pair<std::string, std::vector<bool>>> mix_pages(const std::vector<PowerCutFileOps::MappedPage>& pages,
                                                                   size_t cut) const {
    std::vector<std::pair<std::string, std::vector<bool>>> out;
    const auto add = [&](std::string variant, std::vector<bool> picks) {
      for (const auto& taken : out) {
        if (taken.second == picks) return;
      }
      out.emplace_back(std::move(variant), std::move(picks));
    };
    std::vector<bool> header(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) header[i] = pages[i].page == 0;
    std::vector<bool> rest = header;
    rest.flip();
    add("mapped bytes as at the cut", std::vector<bool>(pages.size(), true));
    add("mapped bytes as of the last sync", std::vector<bool>(pages.size(), false));
    add("mapped header pages as at the cut, the other pages as of the last sync", header);
    add("mapped header pages as of the last sync, the other pages as at the cut", rest);
    for (size_t k = 0; k < page_mixes_; ++k) {
      const uint32_t seed = uint32_t(cut * 131 + k);
      std::mt19937 rng(seed);
      std::vector<bool> picks(pages.size());
      std::string taken;
      for (size_t i = 0; i < pages.size(); ++i) {
        picks[i] = rng() % 2 == 0;
        if (picks[i]) taken += fmt::format("{}{}", taken.empty() ? "" : ",", pages[i].page);
      }
      add(fmt::format("mapped pages mixed (seed {}: pages {} of {} as at the cut, the rest as of the last sync)",
                      seed, taken.empty() ? "none" : taken, pages.size()),
          std::move(picks));
    }
    return out;
  }

  void check_reopen(const Folders& f, const Model& model, const std::string& variant, PowerCutOutcome& out) {
    const auto ops = std::make_shared<UnsyncedFileOps>();
    ++out.reopens;
    Result<Embedded> h = open(f, ops);
    if (!h) {
      const std::string message = h.error().message();
      out.problems.push_back(fmt::format("{}: the reopen failed: {}", variant, message));
      return;
    }
    check_handle(*h, model, variant, out);
    h->close();
    if (!recheck_ || !out.problems.empty()) return;
    // What the recovery and its clean close left, opened again: the marks a close writes and
    // what an open after it takes from them.
    ++out.reopens;
    const std::string again_variant = variant + ", then closed and reopened";
    Result<Embedded> again = open(f, ops);
    if (!again) {
      out.problems.push_back(fmt::format("{}: the reopen failed: {}", again_variant, again.error().message()));
      return;
    }
    check_handle(*again, model, again_variant, out);
    again->close();
  }

  // Checks an open handle against the model; returns what get found per key (the step of the
  // record's field, none for an absent key or a record without one).
  State check_handle(const Embedded& h, const Model& model, const std::string& variant, PowerCutOutcome& out,
                     std::set<uint32_t>* wrong = nullptr) const {
    const Allowed allowed = allowed_states(model);
    const size_t problems_before = out.problems.size();
    State seen;
    std::map<std::string, std::set<std::string>> found;  // per namespace
    size_t batch_written = 0;  // keys of a batch in flight that hold its write
    for (uint32_t key = 0; key < script_.key_count(); ++key) {
      if (const std::optional<std::string> p = check_key(h, model, allowed, key)) {
        out.problems.push_back(fmt::format("{}: {}", variant, *p));
        if (wrong) wrong->insert(key);
      }
      const std::string ns = power_cut_namespace(script_, key);
      found[ns];
      seen[key] = std::nullopt;
      const auto r = h.get(ns, power_cut_key(script_, key));
      if (r && *r) {
        found[ns].insert(power_cut_key(script_, key));
        const auto field = (*r)->metadata.find("step");
        if (field != (*r)->metadata.end()) {
          if (const int64_t* number = field->second.get_if<ValueKind::Int>()) seen[key] = uint64_t(*number);
        }
        if (model.in_flight && model.in_flight->step == PowerCutStep::PutBatch && field != (*r)->metadata.end() &&
            field->second == Value::integer(int64_t(model.in_flight_step))) {
          ++batch_written;
        }
      }
    }
    if (batch_written != 0 && batch_written != kPowerCutBatch) {
      out.problems.push_back(fmt::format("{}: the batch in flight at the cut (step {}) left {} of its {} records",
                                         variant, model.in_flight_step, batch_written, kPowerCutBatch));
      if (wrong) {
        for (uint32_t key : model.in_flight->keys(script_.per_namespace)) wrong->insert(key);
      }
    }
    if (out.problems.size() == problems_before) {
      if (const std::optional<std::string> p = check_prefix(allowed, seen)) {
        out.problems.push_back(fmt::format("{}: {}", variant, *p));
      } else if (matching_state(allowed, seen) < allowed.acknowledged) {
        ++out.short_prefixes;
      }
    }
    for (const auto& [ns, keys] : found) {
      std::set<std::string> listed;
      if (auto records = h.records_for_namespace(ns, {})) {
        for (const MemoryRecord& r : *records) listed.insert(r.key);
      } else {
        out.problems.push_back(fmt::format("{}: the listing of {} failed: {}", variant, ns, records.error().message()));
      }
      if (listed != keys) {
        out.problems.push_back(fmt::format("{}: the listing of {} names {} keys, get finds {}", variant, ns,
                                           fmt::join(listed, ","), fmt::join(keys, ",")));
      }
      check_search(h, ns, keys, variant, out);
      check_text_search(h, ns, keys, variant, out);
    }
    return seen;
  }

  // A dense search of the namespace asking for more hits than it has keys must name exactly
  // the keys get finds, each hit the record get serves.
  void check_search(const Embedded& h, const std::string& ns, const std::set<std::string>& keys,
                    const std::string& variant, PowerCutOutcome& out) const {
    const MemoryInput probe = power_cut_input(script_, 0, 0);
    const std::vector<float> query = *probe.vector;
    check_hits(h, ns, keys,
               h.vector_memory_search(ns, query, {}, 4 * script_.per_namespace + 8, DistanceMetric::Euclidean,
                                      std::nullopt),
               "vector search", variant, out);
  }

  // So must a text search for the word every payload holds.
  void check_text_search(const Embedded& h, const std::string& ns, const std::set<std::string>& keys,
                         const std::string& variant, PowerCutOutcome& out) const {
    check_hits(h, ns, keys, h.lexical_search(ns, kPowerCutWord, {}, 4 * script_.per_namespace + 8), "text search",
               variant, out);
  }

  void check_hits(const Embedded& h, const std::string& ns, const std::set<std::string>& keys,
                  const Result<std::vector<MemorySearchHit>>& hits, std::string_view search,
                  const std::string& variant, PowerCutOutcome& out) const {
    if (!hits) {
      if (keys.empty()) return;
      out.problems.push_back(fmt::format("{}: the {} of {} failed: {}", variant, search, ns, hits.error().message()));
      return;
    }
    std::set<std::string> hit_keys;
    for (const MemorySearchHit& hit : *hits) {
      hit_keys.insert(hit.record.key);
      const auto got = h.get(ns, hit.record.key);
      if (!got || !*got) {
        out.problems.push_back(fmt::format("{}: the {} of {} returns {}, which get does not find", variant, search,
                                           ns, hit.record.key));
        continue;
      }
      if ((*got)->payload != hit.record.payload || (*got)->vector != hit.record.vector ||
          (*got)->metadata != hit.record.metadata) {
        out.problems.push_back(fmt::format("{}: the {} of {} returns another record of {} than get", variant,
                                           search, ns, hit.record.key));
      }
    }
    if (hit_keys != keys) {
      out.problems.push_back(fmt::format("{}: the {} of {} names {} keys, get finds {}", variant, search, ns,
                                         fmt::join(hit_keys, ","), fmt::join(keys, ",")));
    }
  }

  static std::optional<uint64_t> value_of(const State& state, uint32_t key) {
    const auto at = state.find(key);
    return at == state.end() ? std::nullopt : at->second;
  }
  static std::string describe(const std::optional<uint64_t>& step) {
    return step ? fmt::format("step {}", *step) : std::string("absent");
  }

  // A problem with the key's record, if any: a record of two writes, one no write of the key
  // made, or none of those a prefix of the writes leaves it.
  std::optional<std::string> check_key(const Embedded& h, const Model& model, const Allowed& allowed,
                                       uint32_t key) const {
    const std::string name = power_cut_name(script_, key);
    const auto got = h.get(power_cut_namespace(script_, key), power_cut_key(script_, key));
    if (!got) return fmt::format("get {} failed: {}", name, got.error().message());
    std::set<std::optional<uint64_t>> values;
    for (const State& state : allowed.states) values.insert(value_of(state, key));
    if (values.contains(kAnyStep)) return std::nullopt;
    const std::optional<uint64_t> acked = value_of(allowed.states[allowed.acknowledged], key);
    const std::optional<uint64_t> covered = value_of(allowed.states.front(), key);
    // Under a setting that lets a cut take acknowledged writes, what the ones a sync covered left.
    const std::string last =
        fmt::format("its last acknowledged write is {}{}", describe(acked),
                    covered == acked ? "" : fmt::format(", the log's last sync covered {}", describe(covered)));
    if (!*got) {
      if (values.contains(std::nullopt)) return std::nullopt;
      return fmt::format("{} is gone; {}", name, last);
    }
    const MemoryRecord& r = **got;
    const auto field = r.metadata.find("step");
    const int64_t* number = field == r.metadata.end() ? nullptr : field->second.get_if<ValueKind::Int>();
    if (number == nullptr) return fmt::format("{} has no step field", name);
    const uint64_t step = uint64_t(*number);
    const MemoryInput want = power_cut_input(script_, key, step);
    if (r.payload != want.payload || r.vector != want.vector) {
      // Whose vector it is tells the faults apart: a later write's, lost to the cut (its record
      // kept where no open passes over it), or an earlier one's (the newest record passed over).
      std::string whose;
      if (r.vector && !r.vector->empty() && r.vector != want.vector && (*r.vector)[0] >= 0 &&
          (*r.vector)[0] < 1e7f) {
        const uint64_t of = uint64_t((*r.vector)[0]);
        if (r.vector == power_cut_input(script_, key, of).vector) {
          whose = fmt::format(": {} write's vector (step {})", of > step ? "a later" : "an earlier", of);
        }
      }
      return fmt::format("{}: a record of two writes (its field says step {}, its {} says otherwise{})", name, step,
                         r.payload != want.payload ? r.vector != want.vector ? "payload and vector" : "payload"
                                                   : "vector",
                         whose);
    }
    const auto written = model.written.find(key);
    if (written == model.written.end() || !written->second.contains(step)) {
      return fmt::format("{} holds step {}, which no write of it made; {}", name, step, last);
    }
    if (!values.contains(step)) {
      // Older than every state a prefix leaves: a write the sync covered was lost, or, when those
      // writes leave the key absent, a delete they hold was.
      return fmt::format("{} holds step {}; {}{}", name, step, last, covered ? "" : " (a deleted record came back)");
    }
    return std::nullopt;
  }

  // The last of the allowed states that leaves every key as seen (SIZE_MAX: none).
  size_t matching_state(const Allowed& allowed, const State& seen) const {
    for (size_t i = allowed.states.size(); i > 0; --i) {
      bool all = true;
      for (uint32_t key = 0; key < script_.key_count() && all; ++key) {
        all = same(value_of(allowed.states[i - 1], key), value_of(seen, key));
      }
      if (all) return i - 1;
    }
    return SIZE_MAX;
  }

  // Every key may hold what some prefix of the writes leaves it, and yet no one prefix leave
  // them all so (a later write kept, an earlier one lost): a problem then.
  std::optional<std::string> check_prefix(const Allowed& allowed, const State& seen) const {
    // Per key, the first and last state that leave it as seen: a key that leaves no state after
    // one state beside a key that leaves none before a later one names the fault.
    size_t lowest_last = SIZE_MAX, highest_first = 0;
    uint32_t ends = 0, reaches = 0;
    for (uint32_t key = 0; key < script_.key_count(); ++key) {
      const std::optional<uint64_t> value = value_of(seen, key);
      size_t first = SIZE_MAX, last = 0;
      for (size_t i = 0; i < allowed.states.size(); ++i) {
        if (!same(value_of(allowed.states[i], key), value)) continue;
        first = std::min(first, i);
        last = i;
      }
      if (first == SIZE_MAX) return std::nullopt;  // check_key named it
      if (last < lowest_last) lowest_last = last, ends = key;
      if (first > highest_first) highest_first = first, reaches = key;
    }
    if (matching_state(allowed, seen) != SIZE_MAX) return std::nullopt;
    if (lowest_last >= highest_first) return std::string("the keys hold no prefix of the writes");
    return fmt::format("the keys hold no prefix of the writes: {} holds {}, so the writes end before step {}, but {} "
                       "holds {}, as the write of step {} left it",
                       power_cut_name(script_, ends), describe(value_of(seen, ends)), allowed.steps[lowest_last + 1],
                       power_cut_name(script_, reaches), describe(value_of(seen, reaches)),
                       allowed.steps[highest_first]);
  }

  PowerCutScript script_;
  size_t page_mixes_ = kDefaultPageMixes;
  bool recheck_ = false;
  bool go_on_ = false;
  std::filesystem::path keep_dir_;
};

}  // namespace quelm::testing
