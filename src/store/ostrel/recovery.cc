#include "store/ostrel/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/result.h"
#include "base/utf8.h"
#include "store/lsm/fifo_strategy.h"
#include "store/lsm/leveled_strategy.h"
#include "store/lsm/memtable.h"
#include "store/lsm/version.h"
#include "store/lsm/version_file.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/journal/reader.h"
#include "store/ostrel/keyspace.h"
#include "store/ostrel/log_targets.h"
#include "store/ostrel/meta_keyspace.h"
#include "store/ostrel/store_folder.h"

namespace quelm::ostrel {

Error corrupt_store(std::string what) { return Error(store::invalid_data("corrupt store: " + std::move(what))); }

// ---- Options ----

namespace {

IoError short_option() { return store::unexpected_eof("failed to fill whole buffer"); }

KeyspaceResult<std::shared_ptr<const store::CompactionStrategy>> strategy_from_kvs(const OptionReader& read,
                                                                                 const std::function<KeyspaceResult<Bytes>(std::string_view)>& need) {
  const Bytes name_bytes = QUELM_TRY(need("compaction_strategy"));
  const std::string name(name_bytes.begin(), name_bytes.end());
  if (!is_valid_utf8(name)) return ostrel::fail(corrupt_store("a compaction strategy name is not UTF-8"));
  if (name == store::leveled::Strategy::kName) {
    const Bytes threshold = QUELM_TRY(need("leveled_l0_threshold"));
    if (threshold.empty()) return ostrel::fail(short_option());
    const uint64_t target = QUELM_TRY(decode_u64(QUELM_TRY(need("leveled_target_size"))));
    std::vector<float> ratios = QUELM_TRY(decode_ratio_list(QUELM_TRY(need("leveled_level_ratio_policy"))));
    return std::make_shared<const store::leveled::Strategy>(std::move(ratios), target, threshold[0]);
  }
  if (name == store::fifo::Strategy::kName) {
    const uint64_t limit = QUELM_TRY(decode_u64(QUELM_TRY(need("fifo_limit"))));
    const std::optional<Bytes> ttl = QUELM_TRY(read("fifo_ttl"));
    std::optional<uint64_t> ttl_seconds;
    if (ttl && decode_bool(*ttl)) ttl_seconds = QUELM_TRY(decode_u64(QUELM_TRY(need("fifo_ttl_seconds"))));
    return std::make_shared<const store::fifo::Strategy>(limit, ttl_seconds);
  }
  return ostrel::fail(IoError::other("Invalid/unsupported compaction strategy: " + debug_quote(name), "InvalidData"));
}

}  // namespace

KeyspaceResult<CreateOptions> options_from_kvs(const OptionReader& read) {
  const auto need = [&](std::string_view option) -> KeyspaceResult<Bytes> {
    std::optional<Bytes> value = QUELM_TRY(read(option));
    if (!value) return ostrel::fail(corrupt_store(fmt::format("the keyspace option {} is missing", option)));
    return std::move(*value);
  };
  CreateOptions o;
  const bool blob = QUELM_TRY(read("blob")).has_value();
  o.data_block_compression_policy = QUELM_TRY(decode_compression_policy(QUELM_TRY(need("data_block_compression_policy"))));
  o.index_block_compression_policy = QUELM_TRY(decode_compression_policy(QUELM_TRY(need("index_block_compression_policy"))));
  o.data_block_size_policy = QUELM_TRY(decode_block_size_policy(QUELM_TRY(need("data_block_size_policy"))));
  o.filter_block_partitioning_policy = QUELM_TRY(decode_bool_policy(QUELM_TRY(need("filter_block_partitioning_policy"))));
  o.index_block_partitioning_policy = QUELM_TRY(decode_bool_policy(QUELM_TRY(need("index_block_partitioning_policy"))));
  o.filter_block_pinning_policy = QUELM_TRY(decode_bool_policy(QUELM_TRY(need("filter_block_pinning_policy"))));
  o.index_block_pinning_policy = QUELM_TRY(decode_bool_policy(QUELM_TRY(need("index_block_pinning_policy"))));
  o.data_block_restart_interval_policy =
      QUELM_TRY(decode_restart_interval_policy(QUELM_TRY(need("data_block_restart_interval_policy"))));
  o.index_block_restart_interval_policy =
      QUELM_TRY(decode_restart_interval_policy(QUELM_TRY(need("index_block_restart_interval_policy"))));
  o.data_block_hash_ratio_policy = QUELM_TRY(decode_hash_ratio_policy(QUELM_TRY(need("data_block_hash_ratio_policy"))));
  o.expect_point_read_hits = decode_bool(QUELM_TRY(need("expect_point_read_hits")));
  o.filter_policy = QUELM_TRY(decode_filter_policy(QUELM_TRY(need("filter_policy"))));
  if (blob) o.kv_separation_opts = QUELM_TRY(read_kv_separation(read));
  o.compaction_strategy = QUELM_TRY(strategy_from_kvs(read, need));
  o.manual_journal_persist = decode_bool(QUELM_TRY(need("manual_journal_persist")));
  o.max_memtable_size = QUELM_TRY(decode_u64(QUELM_TRY(need("max_memtable_size"))));
  o.level_count = store::lsm::kDefaultLevelCount;
  return o;
}

// ---- Keyspace folders ----

namespace {

// An optional "+", then decimal digits, at most 2^64 - 1.
std::optional<uint64_t> parse_keyspace_id(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

// What recovery does with one folder of `keyspaces`.
struct FolderPlan {
  uint64_t id = 0;
  std::string path;
  std::optional<std::string> name;        // none: delete (unreferenced)
  std::optional<CreateOptions> options;   // set with a name: open the keyspace's tree
};

// A named folder is opened whether or not its tree has written a version yet: a new tree
// writes its first at its first flush, so until then the folder holds no `current`, and its
// writes are all in the journals, which the replay applies to the empty tree. Only a named
// folder that holds data without `current` lost its pointer.
KeyspaceResult<std::optional<FolderPlan>> plan_folder(const DatabaseInner& state, const std::string& dir,
                                                      const DirEntry& entry, uint64_t& max_id) {
  FileOps& ops = *state.config.file_ops;
  const std::string path = join_path(dir, entry.name);
  if (entry.kind == FileKind::Regular) {
    log_warn(kRecoveryTarget, fmt::format("Found stray file {} in keyspaces folder", path));
    return std::nullopt;
  }
  if (entry.kind != FileKind::Directory) return ostrel::fail(corrupt_store(fmt::format("{} is not a folder", path)));
  const std::optional<uint64_t> id = is_valid_utf8(entry.name) ? parse_keyspace_id(entry.name) : std::nullopt;
  if (!id) return ostrel::fail(corrupt_store(fmt::format("{} is not named by a keyspace id", path)));
  if (*id == kMetaKeyspaceId) return std::nullopt;
  max_id = std::max(max_id, *id);
  // Named first: a failed lookup inside the braces would return past the member made before it.
  std::optional<std::string> name = QUELM_TRY(state.meta_keyspace.resolve_id(*id));
  FolderPlan plan{*id, path, std::move(name), std::nullopt};
  // Only an interrupted creation may go, or open empty: a folder with data but no name, or no
  // pointer, is a keyspace whose name or pointer was lost.
  if (!plan.name || !QUELM_TRY(path_exists(join_path(path, store::kCurrentFileName), ops))) {
    if (QUELM_TRY(keyspace_folder_holds_data(path, ops))) {
      const std::string why = plan.name ? fmt::format("its tree pointer {} is missing", join_path(path, store::kCurrentFileName))
                                        : "the meta keyspace does not name it";
      return ostrel::fail(corrupt_store(fmt::format("keyspace folder {} holds tables but {}", path, why)));
    }
  }
  if (!plan.name) {
    log_debug(kRecoveryTarget, fmt::format("Deleting unreferenced keyspace id={}", *id));
    return plan;
  }
  log_event(LogLevel::Trace, kRecoveryTarget, fmt::format("Recovering keyspace {}", *id));
  plan.options = QUELM_TRY(options_from_kvs([&](std::string_view option) {
    return state.meta_keyspace.get_kv_for_config(*id, option);
  }));
  if (const auto& hook = state.config.compaction_filter_factories) {
    if (auto factory = (*hook)(*plan.name)) plan.options->compaction_filter_factory = std::move(factory);
  }
  return plan;
}

// A keyspace the meta keyspace names was created with its folder, which is never deleted while
// the name stays: a keyspace without its folder lost every write in it, and opening it anew
// would hide that.
KeyspaceStatus check_no_folder_lost(const DatabaseInner& state, const std::set<uint64_t>& folders) {
  for (const uint64_t id : QUELM_TRY(state.meta_keyspace.named_ids())) {
    if (id == kMetaKeyspaceId || folders.contains(id)) continue;
    const std::optional<std::string> name = QUELM_TRY(state.meta_keyspace.resolve_id(id));
    return ostrel::fail(corrupt_store(fmt::format("keyspace {} is named in the meta keyspace but its folder {} is missing",
                                                  debug_quote(name.value_or("")), keyspace_folder(state.config.path, id))));
  }
  return {};
}

}  // namespace

KeyspaceResult<std::vector<std::string>> recover_keyspaces(const Database& db) {
  const DatabaseInner& state = db.inner();
  const std::string dir = join_path(state.config.path, std::string(kKeyspacesFolder));
  log_event(LogLevel::Trace, kRecoveryTarget, fmt::format("Recovering keyspaces in {}", dir));
  KeyspaceMap& map = *state.supervisor->keyspace_map;
  const std::unique_lock hold(map.mu);
  uint64_t max_id = 1;
  // Every folder is checked before any is deleted, so that a corrupt store loses nothing.
  std::vector<FolderPlan> plans;
  std::set<uint64_t> folders;
  for (const DirEntry& entry : QUELM_TRY(list_dir(dir, *state.config.file_ops))) {
    if (auto plan = QUELM_TRY(plan_folder(state, dir, entry, max_id))) {
      folders.insert(plan->id);
      plans.push_back(std::move(*plan));
    }
  }
  QUELM_TRY(check_no_folder_lost(state, folders));
  std::vector<std::string> unnamed;
  for (FolderPlan& plan : plans) {
    if (!plan.name) {
      unnamed.push_back(std::move(plan.path));
      continue;
    }
    Keyspace keyspace = QUELM_TRY(open_keyspace(plan.id, db, *plan.name, std::move(*plan.options)));
    QUELM_TRY(map.insert(keyspace));
    log_event(LogLevel::Trace, kRecoveryTarget, fmt::format("Recovered keyspace {}", debug_quote(*plan.name)));
  }
  state.keyspace_id_counter.set(max_id + 1);
  return unnamed;
}

void restore_counters(const Database& db) {
  const DatabaseInner& state = db.inner();
  const SupervisorInner& sup = *state.supervisor;
  const auto raise = [&](const store::Tree& tree) {
    if (const std::optional<uint64_t> highest = tree.get_highest_seqno()) {
      sup.seqno.fetch_max(*highest + 1);
      sup.visible_seqno.fetch_max(*highest + 1);
    }
  };
  raise(state.meta_keyspace.tree().tree());
  const std::shared_lock hold(sup.keyspace_map->mu);
  for (const auto& [name, keyspace] : sup.keyspace_map->all()) raise(keyspace.tree().tree());
}

// ---- Journal replay ----

namespace {

// The highest sequence number each keyspace has in one journal.
using WatermarkMap = std::map<uint64_t, std::pair<Keyspace, uint64_t>>;

void note(WatermarkMap& marks, const Keyspace& keyspace, uint64_t seqno) {
  auto [it, added] = marks.try_emplace(keyspace.id(), keyspace, seqno);
  if (!added) it->second.second = std::max(it->second.second, seqno);
}

// One journal's writes put into the keyspaces' memtables: each keyspace's entries go to a
// loader of its active memtable as they are read and become visible together once the journal
// is read (Memtable::Loader), which links a journal's entries without a search of the skip list
// each. The memtables end as inserting the items one by one in journal order leaves them; a
// Clear finishes its keyspace's loader before it clears (the replay has always applied a
// batch's items before its Clears). Each item is checked as it is read, so the first fault in
// journal order is the one named.
//
// The active journal also holds the writes that flushes have since written to tables: a flush
// writes all of a keyspace's sealed memtables, and a write draws its sequence number and enters
// the active memtable under the journal's lock, which a seal takes too, so a keyspace's tables
// hold every write of it up to their highest sequence number (the rule a sealed journal is let
// go by). Such an item is checked and passed over rather than loaded again, so that the
// memtables recovered hold only what no table holds: after a crash of a long session they would
// otherwise fill the write buffer, and the first write after the open would wait for them to be
// flushed to tables a second time.
class JournalReplay {
 public:
  // `marks`, when given, takes the highest sequence number of each keyspace the journal holds;
  // `clear_failure_fails` says whether a failed Clear ends recovery; `skip_persisted` whether
  // items the keyspace's tables hold are passed over (the active journal's replay).
  JournalReplay(const DatabaseInner& state, WatermarkMap* marks, bool clear_failure_fails, bool skip_persisted = false)
      : state_(state), marks_(marks), clear_failure_fails_(clear_failure_fails), skip_persisted_(skip_persisted) {}

  KeyspaceStatus add(journal::ReadBatch batch) {
    for (journal::ReadBatchItem& item : batch.items) {
      Target* target = QUELM_TRY(target_of(item.keyspace_id));
      if (target == nullptr) continue;
      if (marks_) note(*marks_, target->keyspace, batch.seqno);
      store::InternalValue entry = QUELM_TRY(entry_of(item, batch.seqno));
      if (skip_persisted_ && target->persisted && batch.seqno <= *target->persisted) continue;
      target->loader->add(std::move(entry));
    }
    for (const uint64_t id : batch.cleared_keyspaces) {
      Target* target = QUELM_TRY(target_of(id));
      if (target == nullptr) continue;
      if (marks_) note(*marks_, target->keyspace, batch.seqno);
      target->loader->finish();
      auto cleared = target->keyspace.tree().clear();
      // The clear started a new active memtable (or left the old one when it failed).
      target->start(target->keyspace);
      if (!cleared && clear_failure_fails_) {
        log_error(kRecoveryTarget, fmt::format("Keyspace clear failed during recovery: {}", cleared.error().debug()));
        return ostrel::fail(Error(err::Storage(cleared.error())));
      }
    }
    return {};
  }

  // Makes every entry read visible in its memtable.
  void finish() {
    for (auto& [id, target] : targets_) {
      if (target) target->loader->finish();
    }
  }

 private:
  struct Target {
    explicit Target(const Keyspace& k) : keyspace(k) { start(k); }
    // Also after a Clear, which takes the keyspace's tables.
    void start(const Keyspace& k) {
      loader.reset();
      memtable = k.tree().tree().active_memtable();
      loader = std::make_unique<store::Memtable::Loader>(*memtable);
      persisted = k.tree().tree().get_highest_persisted_seqno();
    }
    Keyspace keyspace;
    store::MemtablePtr memtable;
    std::unique_ptr<store::Memtable::Loader> loader;
    std::optional<uint64_t> persisted;  // the highest sequence number the keyspace's tables hold
  };

  // The entry an item makes in its keyspace's memtable, as the tree's writes make it: a
  // tombstone holds no value.
  static KeyspaceResult<store::InternalValue> entry_of(journal::ReadBatchItem& item, uint64_t seqno) {
    if (item.key.empty()) return ostrel::fail(corrupt_store("a journal item has an empty key"));
    switch (item.value_type) {
      case store::ValueType::Value:
        return store::InternalValue{store::InternalKey(std::move(item.key), seqno, item.value_type),
                                    std::move(item.value)};
      case store::ValueType::Tombstone:
      case store::ValueType::WeakTombstone:
        return QUELM_TRY(store::InternalValue::from_components(std::move(item.key), store::Slice(), seqno,
                                                               item.value_type));
      default:
        return ostrel::fail(corrupt_store(fmt::format("a journal item has value type {}", uint8_t(item.value_type))));
    }
  }

  // Where the items and Clears of keyspace `id` go; none when it no longer exists. The meta
  // keyspace takes no write while a journal is replayed, so an id names one keyspace for the
  // whole replay, and a lookup for every item (a table read of the meta keyspace, then the map)
  // would cost more than the item. The caller holds the keyspace map.
  KeyspaceResult<Target*> target_of(uint64_t id) {
    if (last_ != nullptr && last_id_ == id) return last_;
    auto it = targets_.find(id);
    if (it == targets_.end()) {
      std::unique_ptr<Target> target;
      if (const std::optional<std::string> name = QUELM_TRY(state_.meta_keyspace.resolve_id(id))) {
        if (const Keyspace* found = state_.supervisor->keyspace_map->find(*name)) {
          target = std::make_unique<Target>(*found);
        }
      }
      it = targets_.emplace(id, std::move(target)).first;
    }
    last_id_ = id;
    last_ = it->second.get();
    return last_;
  }

  const DatabaseInner& state_;
  WatermarkMap* marks_;
  bool clear_failure_fails_;
  bool skip_persisted_;
  std::map<uint64_t, std::unique_ptr<Target>> targets_;
  uint64_t last_id_ = 0;
  Target* last_ = nullptr;
};

// Seals what the sealed journal `journal_id` left in each keyspace's memtable, or drops it when
// the tables already hold it; returns the sealed count. The keyspace's later writes lie in the
// journals after it.
KeyspaceResult<size_t> seal_recovered(const SupervisorInner& sup, const WatermarkMap& marks, uint64_t journal_id) {
  size_t count = 0;
  for (const auto& [id, mark] : marks) {
    const auto& [keyspace, seqno] = mark;
    const store::Tree& tree = keyspace.tree().tree();
    const std::optional<uint64_t> persisted = tree.get_highest_persisted_seqno();
    if (persisted && *persisted >= seqno) {
      log_event(LogLevel::Trace, kRecoveryTarget,
                fmt::format("Keyspace {} has higher seqno ({}), skipping", debug_quote(keyspace.name()), *persisted));
      QUELM_TRY(tree.clear_active_memtable());
      continue;
    }
    const store::MemtablePtr sealed = QUELM_TRY(tree.rotate_memtable(journal_id + 1));
    if (!sealed) continue;
    log_event(LogLevel::Trace, kRecoveryTarget,
              fmt::format("Sealed active memtable of keyspace {}", debug_quote(keyspace.name())));
    if (sealed->get_highest_seqno() != seqno) {
      return ostrel::fail(corrupt_store(fmt::format("a sealed memtable of keyspace {} ends at another sequence number "
                                                    "than its journal",
                                                    debug_quote(keyspace.name()))));
    }
    if (const std::optional<uint64_t> highest = tree.get_highest_seqno()) sup.seqno.fetch_max(*highest + 1);
    log_debug(kRecoveryTarget, fmt::format("Database seqno is now {}", sup.seqno.get()));
    sup.write_buffer_manager.allocate(sealed->memory_usage());
    ++count;
  }
  return count;
}

// The refusal of a sealed journal whose whole batches end before where the journal after it says
// it ended when it was sealed.
Error sealed_journal_short(const std::string& path, uint64_t end, std::optional<uint64_t> last,
                           const journal::Entry::Head& told, const std::string& teller) {
  const auto batch = [](std::optional<uint64_t> seqno) {
    return seqno ? fmt::format("the batch of sequence number {}", *seqno) : std::string("no batch");
  };
  const std::string text = fmt::format(
      "journal {} holds whole batches up to offset {}, after {}, but the journal after it, {}, says it was sealed "
      "ending at offset {} after {}. A sealed journal is synced whole and never written again, so it lost writes it "
      "held (it was cut, emptied or replaced), and the keyspaces that held them only there lost their share of "
      "them: opening would serve a store assembled from different times. No file was changed: put the journal back "
      "as it was (from a copy of it or of the database folder) to open the database",
      path, end, batch(last), teller, told.previous_length, batch(told.previous_last_seqno));
  log_error(kRecoveryTarget, text);
  return corrupt_store(text);
}

KeyspaceStatus recover_sealed_journal(const DatabaseInner& state, uint64_t id, const std::string& path,
                                      JournalSpan& span) {
  const SupervisorInner& sup = *state.supervisor;
  FileOps& ops = *state.config.file_ops;
  log_debug(kRecoveryTarget, fmt::format("Recovering sealed journal: {}", path));
  const std::optional<FileStatus> status = QUELM_TRY(file_status(path, ops));
  if (!status) return ostrel::fail(IoError::from_errno(ENOENT, path));
  log_debug(kRecoveryTarget, fmt::format("Reading sealed journal at {}", path));
  WatermarkMap marks;
  {
    journal::JournalBatchReader reader(QUELM_TRY(journal::JournalReader::open(path, state.config.file_ops)),
                                       journal::JournalMode::Sealed);
    JournalReplay replay(state, &marks, /*clear_failure_fails=*/true);
    // Where the journal after this one says it ended; a journal whose rotation failed after the
    // next file was made went on taking batches, so its batches must reach that point, with the
    // batch there the one named, and may go past it.
    const auto told = span.sealed_ends.find(id);
    std::optional<uint64_t> batches_begin;
    std::optional<uint64_t> last;
    bool ends_as_told = false;
    while (std::optional<journal::ReadBatch> batch = QUELM_TRY(reader.next())) {
      QUELM_TRY(span.note_batch(path, reader.last_batch_start(), batch->seqno));
      if (!batches_begin) batches_begin = reader.last_batch_start();
      last = batch->seqno;
      if (told != span.sealed_ends.end() && told->second.first.previous_last_seqno == batch->seqno &&
          told->second.first.previous_length == reader.last_valid_batch_end()) {
        ends_as_told = true;
      }
      QUELM_TRY(replay.add(std::move(*batch)));
    }
    span.end_path = path;
    span.end_offset = reader.last_valid_batch_end();
    if (told != span.sealed_ends.end()) {
      const auto& [head, teller] = told->second;
      if (!head.previous_last_seqno) ends_as_told = batches_begin.value_or(span.end_offset) == head.previous_length;
      if (!ends_as_told) return ostrel::fail(sealed_journal_short(path, span.end_offset, last, head, teller));
    }
    replay.finish();
  }
  log_debug(kRecoveryTarget, "Sealing recovered memtables");
  const size_t count = QUELM_TRY(seal_recovered(sup, marks, id));
  log_debug(kRecoveryTarget, fmt::format("Recovered {} sealed memtables", count));
  std::vector<journal::EvictionWatermark> watermarks;
  for (const auto& [id, mark] : marks) watermarks.push_back({mark.first.inner(), mark.second});
  sup.journal_manager->manager.enqueue(journal::manager::Item{path, std::move(watermarks), status->size});
  log_debug(kRecoveryTarget, fmt::format("Requeued sealed journal at {}", path));
  return {};
}

}  // namespace

KeyspaceStatus JournalSpan::note_batch(const std::string& path, uint64_t offset, uint64_t seqno) {
  if (last_seqno && seqno <= *last_seqno) {
    return ostrel::fail(corrupt_store(fmt::format(
        "journal {} is damaged: the batch at offset {} has sequence number {}, not above the {} of the batch before "
        "it, and every batch is written with a higher number than the ones before it. The journal was left as it "
        "is: put it back as it was (from a copy of it or of the database folder) to open the database",
        path, offset, seqno, *last_seqno)));
  }
  if (!first_seqno) first_seqno = seqno;
  last_seqno = seqno;
  return {};
}

namespace {

// The keyspace whose tables hold the highest sequence number, and that number.
std::optional<std::pair<std::string, uint64_t>> newest_table_write(const SupervisorInner& sup) {
  std::optional<std::pair<std::string, uint64_t>> newest;
  for (const auto& [name, keyspace] : sup.keyspace_map->all()) {
    const std::optional<uint64_t> persisted = keyspace.tree().tree().get_highest_persisted_seqno();
    if (persisted && (!newest || *persisted > newest->second)) newest.emplace(name, *persisted);
  }
  return newest;
}

// The refusal of the first keyspace whose tree's journal mark names a journal that the journals
// found (ids ascending) do not reach: one below the oldest, above the newest, or any when none
// is left; with `above_only`, only one above the newest. Trees without a mark are not checked.
// Under the caller's hold of the keyspace map.
std::optional<Error> mark_refusal(const DatabaseInner& state,
                                  const std::vector<std::pair<uint64_t, std::string>>& journals, bool above_only) {
  for (const auto& [name, keyspace] : state.supervisor->keyspace_map->all()) {
    const store::Tree& tree = keyspace.tree().tree();
    const store::Version version = tree.current_version();
    const std::optional<store::JournalMark>& mark = version.journal_mark();
    if (!mark) continue;
    const std::string version_file = join_path(tree.config().path, store::version_file_name(version.id()));
    const std::string named = join_path(state.config.path, journal::journal_file_name(mark->journal));
    const std::string says = fmt::format(
        "keyspace {}'s version file {} says its tables hold its writes up to sequence number {} and that every "
        "later write of it lies in journal {} or a journal after it",
        debug_quote(name), version_file, mark->seqno, named);
    std::string text;
    if (journals.empty()) {
      if (above_only) continue;
      text = fmt::format("{}, but no journal is left in {}. The journals were lost: opening would serve a store "
                         "assembled from different times. No file was changed: put the journals back as they were "
                         "at the damage, or the whole database folder from one copy, to open the database",
                         says, state.config.path);
    } else if (mark->journal < journals.front().first && !above_only) {
      text = fmt::format(
          "{}, but the oldest journal there is {}. The store lets a journal go only once every keyspace's tables "
          "hold the writes in it, and first records that in each keyspace's version file, so the keyspace's tables "
          "are from an older moment than the journals (its folder {} put back from an older copy) and lack the "
          "writes of the journals let go since, or journals from {} on were deleted: opening would serve a store "
          "assembled from different times. No file was changed: put the keyspace's folder back as it was at the "
          "damage, or the whole database folder from one copy, to open the database",
          says, journals.front().second, tree.config().path, named);
    } else if (mark->journal > journals.back().first) {
      text = fmt::format(
          "{}, but the newest journal there is {}. The journals are from an older moment than the keyspace's "
          "tables (put back from an older copy), or the newer ones were lost: opening would serve a store assembled "
          "from different times. No file was changed: put the journals back as they were at the damage (removing "
          "any put there from an older copy), or the whole database folder from one copy, to open the database",
          says, journals.back().second);
    } else {
      continue;
    }
    log_error(kRecoveryTarget, text);
    return corrupt_store(text);
  }
  return std::nullopt;
}

// Only the keyspaces of the map count: the meta keyspace's writes go to its tables directly,
// never through a journal. A first journal of another id than 0 that holds no batch reaches no
// write: a rotation leaves such a journal behind every write it sealed, and those lie in tables.
// Under the caller's hold of the keyspace map.
KeyspaceStatus check_reach_locked(const DatabaseInner& state, const JournalSpan& span) {
  const std::optional<std::pair<std::string, uint64_t>> newest = newest_table_write(*state.supervisor);
  if (!newest) return {};
  const auto& [keyspace, persisted] = *newest;
  std::string found;
  if (!span.first_journal) {
    found = fmt::format("no journal is left in {} (no <n>.jnl file)", state.config.path);
  } else if (!span.last_seqno) {
    if (*span.first_journal != 0) return {};
    found = fmt::format("journal {} holds no whole batch", span.end_path);
  } else if (persisted > *span.last_seqno) {
    found = fmt::format("the journals end at sequence number {}, with the whole batches of {} before offset {}",
                        *span.last_seqno, span.end_path, span.end_offset);
  } else {
    return {};
  }
  // A tree whose mark names a journal after the newest one found says more: the journals are
  // from an older moment than the tables (put back from an older copy), not that one cut.
  if (const std::optional<uint64_t> id =
          journal::parse_journal_id(std::filesystem::path(span.end_path).filename().string())) {
    if (std::optional<Error> refused = mark_refusal(state, {{*id, span.end_path}}, /*above_only=*/true)) {
      return ostrel::fail(std::move(*refused));
    }
  }
  const std::string text = fmt::format(
      "keyspace {} holds writes up to sequence number {} in its tables, but {}. Every write is made durable in a "
      "journal before a table takes it, so the journal lost writes it held (it was cut, emptied, damaged or "
      "deleted), and the keyspaces that held them only there lost their share of them: opening would serve a store "
      "assembled from different times. The journal was left as it is: put it back as it was (from a copy of it or "
      "of the database folder) to open the database",
      debug_quote(keyspace), persisted, found);
  log_error(kRecoveryTarget, text);
  return ostrel::fail(corrupt_store(text));
}

}  // namespace

KeyspaceStatus check_journal_marks(const Database& db, const std::vector<std::pair<uint64_t, std::string>>& journals) {
  const DatabaseInner& state = db.inner();
  const std::shared_lock map(state.supervisor->keyspace_map->mu);
  if (std::optional<Error> refused = mark_refusal(state, journals, /*above_only=*/false)) {
    return ostrel::fail(std::move(*refused));
  }
  return {};
}

KeyspaceStatus check_journals_reach_tables(const Database& db, const JournalSpan& span) {
  const std::shared_lock map(db.inner().supervisor->keyspace_map->mu);
  return check_reach_locked(db.inner(), span);
}

KeyspaceStatus recover_sealed_memtables(const Database& db, const std::vector<std::pair<uint64_t, std::string>>& sealed,
                                        JournalSpan& span) {
  const DatabaseInner& state = db.inner();
  const SupervisorInner& sup = *state.supervisor;
  const std::unique_lock manager(sup.journal_manager->lock);
  const std::shared_lock map(sup.keyspace_map->mu);
  for (const auto& [id, path] : sealed) QUELM_TRY(recover_sealed_journal(state, id, path, span));
  return {};
}

namespace {

// Whether the journal file at `path` holds neither a head nor a batch (nothing, or zeros).
KeyspaceResult<bool> holds_nothing(const std::string& path, const std::shared_ptr<FileOps>& ops) {
  const journal::JournalHeadRead head = QUELM_TRY(journal::inspect_journal_head(path, ops));
  if (head.head || head.damage) return false;
  return !QUELM_TRY(journal::may_hold_batch(path, ops));
}

// Whether the journal at `path` ends with a seal after its last whole batch, read to its end as
// `mode` reads it and changing nothing; damage on the way is the reader's error.
KeyspaceResult<bool> journal_ends_sealed(const std::string& path, journal::JournalMode mode,
                                         const std::shared_ptr<FileOps>& ops) {
  journal::JournalBatchReader reader(QUELM_TRY(journal::JournalReader::open(path, ops)), mode,
                                     /*cut_torn_tail=*/false);
  while (QUELM_TRY(reader.next())) {
  }
  return reader.ends_sealed();
}

// The refusal of a newest journal that ends sealed: the journal after it, made before the seal
// was written, is missing.
Error newest_journal_ends_sealed(const std::string& path) {
  const std::optional<uint64_t> id = journal::parse_journal_id(std::filesystem::path(path).filename().string());
  const std::string missing =
      (std::filesystem::path(path).parent_path() / journal::journal_file_name(id.value_or(0) + 1)).string();
  const std::string text = fmt::format(
      "journal {} is missing: journal {} ends sealed, and a journal is sealed only once the journal after it is "
      "made and in the folder. The writes since the seal were in it: opening would serve a store assembled "
      "from different times. No file was changed: put the journal back as it was (from a copy of it or of the "
      "database folder) to open the database",
      missing, path);
  log_error(kRecoveryTarget, text);
  return corrupt_store(text);
}

// A journal after a sealed one was made by the rotation that sealed it, beginning with its head,
// and the seal was written only once it was durably in the folder: the newest journal holding
// nothing beside a sealed one before it was emptied, and the writes since the seal with it. So
// is the newest journal holding nothing where another journal's head says a journal it let go of
// is still needed: journals are let go only once the active journal's head names what stays, so
// that head was the newest journal's. The refusal names it; none otherwise.
KeyspaceResult<std::optional<Error>> newest_emptied(const std::vector<std::pair<uint64_t, std::string>>& journals,
                                                    bool let_go, const std::shared_ptr<FileOps>& ops) {
  if (journals.size() < 2 || !QUELM_TRY(holds_nothing(journals.back().second, ops))) return std::optional<Error>();
  const std::string& newest = journals.back().second;
  const std::string& before = journals[journals.size() - 2].second;
  std::string why;
  if (QUELM_TRY(journal_ends_sealed(before, journal::JournalMode::Sealed, ops))) {
    why = fmt::format("journal {} ends sealed, and a journal is sealed only once the journal after it is made, "
                      "beginning with its head, and in the folder",
                      before);
  } else if (let_go) {
    why = "journals were let go, which happens only once the newest journal's head names the oldest one still "
          "needed";
  } else {
    return std::optional<Error>();
  }
  const std::string text = fmt::format(
      "journal {} is damaged: it holds no head and no batch (it was emptied or replaced), but {}. The writes in it "
      "are lost with it: opening would serve a store assembled from different times. No file was changed: put the "
      "journal back as it was (from a copy of it or of the database folder) to open the database",
      newest, why);
  log_error(kRecoveryTarget, text);
  return std::optional<Error>(corrupt_store(text));
}

}  // namespace

KeyspaceStatus read_journal_chain(const std::vector<std::pair<uint64_t, std::string>>& journals,
                                  const std::shared_ptr<FileOps>& ops, JournalSpan& span) {
  for (size_t i = 1; i < journals.size(); ++i) {
    const auto& [before, before_path] = journals[i - 1];
    const auto& [after, after_path] = journals[i];
    if (after == before + 1) continue;
    // A file beside a gap that holds no head and no batch is no journal the store made: a
    // journal made past others is made by a rotation, which begins it with its head, and the
    // oldest journal a rotation leaves holds the batches it sealed, or is the journal just
    // before the active one.
    for (const std::string* stray : {&after_path, &before_path}) {
      if (!QUELM_TRY(holds_nothing(*stray, ops))) continue;
      const std::string text = fmt::format(
          "journal file {} breaks the chain of journals: journals {} and {} are there, and {} holds no head and no "
          "batch, so it is no journal the store made (a journal made after others begins with a head naming it, "
          "and the store deletes journals only oldest first). No file was changed: remove {} (a stray file) to "
          "open the database; if the journals between were there, put them back as they were (from a copy of "
          "them or of the database folder) instead",
          *stray, before_path, after_path, *stray, *stray);
      log_error(kRecoveryTarget, text);
      return ostrel::fail(corrupt_store(text));
    }
    const std::string missing =
        (std::filesystem::path(before_path).parent_path() / journal::journal_file_name(before + 1)).string();
    const std::string text = fmt::format(
        "journal {} is missing{}: journals {} and {} are there, and a journal is made only as the next one after the "
        "newest and deleted only after every older one, once its writes are all in tables. The keyspaces that held "
        "its writes only there lost their share of them: opening would serve a store assembled from different times. "
        "No file was changed: put the journal back as it was (from a copy of it or of the database folder) to open "
        "the database",
        missing, after - before > 2 ? fmt::format(" (and the {} after it)", after - before - 2) : std::string(),
        before_path, after_path);
    log_error(kRecoveryTarget, text);
    return ostrel::fail(corrupt_store(text));
  }
  // The oldest journal still needed, by the largest id any head names, and that head's journal.
  std::optional<std::pair<uint64_t, std::string>> needed;
  for (const auto& [id, path] : journals) {
    const journal::JournalHeadRead read = QUELM_TRY(journal::inspect_journal_head(path, ops));
    if (read.damage) {
      // Read past, a damaged head would name no journal still needed, and an older head's
      // id would blame a journal the store let go long ago.
      const std::string text = fmt::format(
          "journal {} is damaged at offset {}: {}. A head is written whole when its journal is made, before the "
          "journal takes a batch, and a slot is rewritten whole and synced, so no crash or power cut leaves a head "
          "this way. No file was changed: put the journal back as it was (from a copy of it or of the database "
          "folder) to open the database",
          path, read.damage->offset, read.damage->what);
      log_error(kRecoveryTarget, text);
      return ostrel::fail(corrupt_store(text));
    }
    const std::optional<journal::Entry::Head>& head = read.head;
    if (!head) continue;
    if (head->journal_id != id) {
      const std::string text = fmt::format(
          "journal {} is damaged: its head says it is journal {}. No file was changed: put the journal back as it "
          "was (from a copy of it or of the database folder) to open the database",
          path, head->journal_id);
      log_error(kRecoveryTarget, text);
      return ostrel::fail(corrupt_store(text));
    }
    // The oldest journal's predecessor went once its writes were all in tables.
    if (id > 0) span.sealed_ends.emplace(id - 1, std::make_pair(*head, path));
    if (!needed || head->oldest_needed >= needed->first) needed.emplace(head->oldest_needed, path);
  }
  // Journals older than the one named may be left (their deletion not yet durable in the
  // folder); none from it on may be missing.
  const bool let_go = needed && !journals.empty() && journals.front().first > needed->first;
  if (std::optional<Error> emptied = QUELM_TRY(newest_emptied(journals, let_go, ops))) {
    return ostrel::fail(std::move(*emptied));
  }
  if (!let_go) return {};
  // The head that names the journals let go is a stale one of a sealed journal when the newest
  // journal, whose head was rewritten before they went, is the one lost: the journal before it
  // then ends sealed.
  if (QUELM_TRY(journal_ends_sealed(journals.back().second, journal::JournalMode::Active, ops))) {
    return ostrel::fail(newest_journal_ends_sealed(journals.back().second));
  }
  const auto& [oldest, oldest_path] = journals.front();
  const auto& [needed_id, teller] = *needed;
  const std::string missing =
      (std::filesystem::path(oldest_path).parent_path() / journal::journal_file_name(needed_id)).string();
  const std::string text = fmt::format(
      "journal {} is missing{}: the head of journal {} says every journal from {} on is still needed, and the oldest "
      "journal there is {}. A journal is deleted only once its writes are all in tables, and only after the active "
      "journal's head says it is no longer needed. The keyspaces that held its writes only there lost their share of "
      "them: opening would serve a store assembled from different times. No file was changed: put the journal back "
      "as it was (from a copy of it or of the database folder) to open the database",
      missing, oldest - needed_id > 1 ? fmt::format(" (and the {} after it)", oldest - needed_id - 1) : std::string(),
      teller, needed_id, oldest_path);
  log_error(kRecoveryTarget, text);
  return ostrel::fail(corrupt_store(text));
}

KeyspaceResult<std::optional<uint64_t>> recover_active_journal(const Database& db, const std::string& path,
                                                               JournalSpan& span) {
  const DatabaseInner& state = db.inner();
  const SupervisorInner& sup = *state.supervisor;
  const std::shared_lock map(sup.keyspace_map->mu);
  for (const auto& [name, keyspace] : sup.keyspace_map->all()) {
    if (!keyspace.tree().tree().active_memtable()->is_empty()) {
      log_error(kDbTarget, fmt::format("Active memtable is not empty after recovery for keyspace {} - recovery failed",
                                       debug_quote(name)));
      return ostrel::fail(Error(err::Unrecoverable{}));
    }
  }
  log_event(LogLevel::Trace, kDbTarget, "Recovering active memtables from active journal");
  std::optional<uint64_t> cut_at;
  {
    // The torn tail is cut only by a writer that goes on, once the journal is known to reach
    // every write of the tables: a journal cut or damaged at a batch's end reads like one that
    // a crash tore.
    journal::JournalBatchReader reader(QUELM_TRY(journal::JournalReader::open(path, state.config.file_ops)),
                                       journal::JournalMode::Active, /*cut_torn_tail=*/false);
    JournalReplay replay(state, nullptr, /*clear_failure_fails=*/false, /*skip_persisted=*/true);
    while (std::optional<journal::ReadBatch> batch = QUELM_TRY(reader.next())) {
      QUELM_TRY(span.note_batch(path, reader.last_batch_start(), batch->seqno));
      span.active_last_seqno = batch->seqno;
      QUELM_TRY(replay.add(std::move(*batch)));
    }
    replay.finish();
    span.end_path = path;
    span.end_offset = reader.last_valid_batch_end();
    span.active_head = reader.head();
    // A journal is sealed only once the journal after it is durably made.
    if (reader.ends_sealed()) return ostrel::fail(newest_journal_ends_sealed(path));
    QUELM_TRY(check_reach_locked(state, span));
    if (reader.file_length() > reader.last_valid_batch_end()) cut_at = reader.last_valid_batch_end();
  }
  for (const auto& [name, keyspace] : sup.keyspace_map->all()) {
    const store::Tree& tree = keyspace.tree().tree();
    const store::MemtablePtr active = tree.active_memtable();
    sup.write_buffer_manager.allocate(active->memory_usage());
    log_event(LogLevel::Trace, kDbTarget,
              fmt::format("Recovered active memtable of size {}B for keyspace {} ({} items)", active->size(),
                          debug_quote(name), active->len()));
    if (const std::optional<uint64_t> highest = tree.get_highest_seqno()) sup.seqno.fetch_max(*highest + 1);
    log_debug(kDbTarget, fmt::format("Database seqno is now {}", sup.seqno.get()));
  }
  // Past every batch read, the ones no keyspace took too (an item of a keyspace the meta
  // keyspace does not name is skipped): the next batch appended after them must number above
  // them, or the next recovery would take the journal for damaged.
  if (span.last_seqno) {
    sup.seqno.fetch_max(*span.last_seqno + 1);
    sup.visible_seqno.fetch_max(*span.last_seqno + 1);
  }
  return cut_at;
}

}  // namespace quelm::ostrel
