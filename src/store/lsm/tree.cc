/*
 * Applies writes, snapshot reads, memtable rotation and version installs to the state one tree's
 * handles share. Writes land in the active memtable of the newest super version; rotation seals
 * that memtable, register_tables swaps sealed memtables for the tables that now hold their
 * entries, and clear starts over with nothing. Operations that build a new version take the
 * compaction-state mutex, persist the version and then publish it under the sequence gate and the
 * exclusive history lock, so memory changes only once the disk has. Reads copy a super version
 * under the shared lock and go on without it.
 */
#include "store/lsm/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "base/log.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/version_file.h"

namespace quelm::store {

namespace {

std::atomic<uint64_t> g_tree_id_counter{0};

// An absent side is skipped rather than counted as 0, so a real 0 stays distinct from nothing:
// none and 0 give 0, none and none give none.
std::optional<SeqNo> max_of(std::optional<SeqNo> a, std::optional<SeqNo> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<SeqNo> highest_in(const SuperVersion& sv) {
  std::optional<SeqNo> highest = sv.active_memtable->get_highest_seqno();
  for (const MemtablePtr& m : *sv.sealed_memtables) highest = max_of(highest, m->get_highest_seqno());
  return highest;
}

// Walks every level, not just level 0, because compaction carries the newest entries down with
// their tables.
std::optional<SeqNo> highest_persisted_in(const Version& version) {
  std::optional<SeqNo> highest;
  for (const LevelPtr& level : version.levels()) {
    for (const RunPtr& run : level->runs()) {
      for (const TablePtr& t : run->tables()) highest = max_of(highest, t->highest_seqno());
    }
  }
  return highest;
}

void mark_all_deleted(const std::vector<TablePtr>& tables, const std::vector<BlobFilePtr>& blob_files) {
  for (const TablePtr& t : tables) t->mark_deleted();
  for (const BlobFilePtr& b : blob_files) b->mark_deleted();
}

// An empty `ids` passes against any list, so a registration that releases nothing is not turned
// away.
bool holds_all(const SealedMemtables& sealed, const std::vector<uint64_t>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](uint64_t id) {
    return std::any_of(sealed.begin(), sealed.end(), [&](const MemtablePtr& m) { return m->id() == id; });
  });
}

// Builds a new list because super versions in the history and in readers' hands share the old one.
// Order is kept, so the rest stays oldest first: sealed 3, 4, 5 without {3, 4} leaves 5. Ids not
// in the list are ignored.
std::shared_ptr<const SealedMemtables> without(const SealedMemtables& sealed, const std::vector<uint64_t>& ids) {
  auto kept = std::make_shared<SealedMemtables>();
  for (const MemtablePtr& m : sealed) {
    if (std::find(ids.begin(), ids.end(), m->id()) == ids.end()) kept->push_back(m);
  }
  return kept;
}

}  // namespace

// Relaxed order is enough: the atomic add alone keeps two callers from getting the same id, and
// the counter publishes no other data.
uint64_t get_next_tree_id() { return g_tree_id_counter.fetch_add(1, std::memory_order_relaxed); }

TreeInner::TreeInner(std::shared_ptr<const lsm::Config> cfg, Version version, uint64_t next_table_id, uint64_t tree_id)
    : table_id_counter(next_table_id),
      version_history(std::make_shared<VersionHistory>(std::move(version))),
      compaction_state(std::make_shared<SharedCompactionState>()),
      config(std::move(cfg)),
      stop_signal(std::make_shared<std::atomic<bool>>(false)),
      id(tree_id) {}

// Raises the flag and returns; it does not wait for compactions still running, which read the flag
// through a shared pointer that outlives this object.
TreeInner::~TreeInner() {
  log_debug(kInnerTreeTarget, "Dropping TreeInner");
  log_event(LogLevel::Trace, kInnerTreeTarget, "Sending stop signal to compactors");
  stop_signal->store(true, std::memory_order_release);
}

FileOps& Tree::file_ops() const {
  return *inner_->config->file_ops;
}

// ---- Writes ----

Tree::InsertResult Tree::append_entry(InternalValue item) const {
  // Shared mode is enough although this writes: the lock guards which memtable is the newest, not
  // its contents. Inserts therefore run side by side, which relies on Memtable::insert taking
  // concurrent calls.
  const std::shared_lock lock(inner_->version_history->mu);
  return inner_->version_history->super_versions.newest().active_memtable->insert(std::move(item));
}

StoreResult<Tree::InsertResult> Tree::insert(Slice key, Slice value, SeqNo seqno) const {
  // A refused key returns from here, before the memtable is touched.
  return append_entry(QUELM_TRY(InternalValue::from_components(std::move(key), std::move(value), seqno, ValueType::Value)));
}

StoreResult<Tree::InsertResult> Tree::remove(Slice key, SeqNo seqno) const {
  return append_entry(QUELM_TRY(InternalValue::from_components(std::move(key), Slice(), seqno, ValueType::Tombstone)));
}

StoreResult<Tree::InsertResult> Tree::remove_weak(Slice key, SeqNo seqno) const {
  return append_entry(
      QUELM_TRY(InternalValue::from_components(std::move(key), Slice(), seqno, ValueType::WeakTombstone)));
}

// ---- Reads ----

StoreResult<SuperVersion> Tree::get_version_for_snapshot(SeqNo seqno) const {
  // Held only for the copy. The copied shared pointers keep the memtables and tables alive for the
  // reader even if the GC drops the entry meanwhile.
  const std::shared_lock lock(inner_->version_history->mu);
  return inner_->version_history->super_versions.get_version_for_snapshot(seqno);
}

StoreResult<Tree::ReadPoint> Tree::visible_read_point() const {
  const std::shared_lock lock(inner_->version_history->mu);
  // Read under the lock because an install appends its entry and raises this number while holding
  // the lock exclusively; read outside, the number and the entry could come from different
  // moments.
  const SeqNo seqno = inner_->config->visible_seqno.get();
  SuperVersion sv = QUELM_TRY(inner_->version_history->super_versions.get_version_for_snapshot(seqno));
  return ReadPoint{std::move(sv), seqno};
}

StoreResult<std::optional<InternalValue>> Tree::get_internal_entry(ByteView key, SeqNo seqno) const {
  const SuperVersion sv = QUELM_TRY(get_version_for_snapshot(seqno));
  return get_internal_entry_from_version(sv, key, seqno);
}

SuperVersion Tree::newest_super_version() const {
  const std::shared_lock lock(inner_->version_history->mu);
  return inner_->version_history->super_versions.newest();
}

SuperVersions::MemtableMemory Tree::memtable_memory() const {
  const std::shared_lock lock(inner_->version_history->mu);
  return inner_->version_history->super_versions.memtable_memory();
}

size_t Tree::l0_run_count() const {
  const Version v = current_version();
  // A version without levels has no level 0 to ask, so it counts as no runs.
  return v.level_count() == 0 ? 0 : v.level(0).run_count();
}

std::optional<SeqNo> Tree::get_highest_memtable_seqno() const { return highest_in(newest_super_version()); }

std::optional<SeqNo> Tree::get_highest_persisted_seqno() const { return highest_persisted_in(current_version()); }

std::optional<SeqNo> Tree::get_highest_flushed_seqno() const {
  const SeqNo through = inner_->flushed_through.load();
  // The stored value is one past the real number, so 43 means 42. The 0 that means none has to be
  // caught before the subtraction.
  const std::optional<SeqNo> flushed = through == 0 ? std::nullopt : std::optional<SeqNo>(through - 1);
  return max_of(get_highest_persisted_seqno(), flushed);
}

std::optional<SeqNo> Tree::get_highest_seqno() const {
  // Both halves come from one copy. With separate looks, tables first, a flush landing in between
  // could hide its entries from both.
  const SuperVersion sv = newest_super_version();
  return max_of(highest_in(sv), highest_persisted_in(sv.version));
}

// ---- Memtables ----

StoreResult<MemtablePtr> Tree::rotate_memtable(std::optional<uint64_t> journal) const {
  // Exclusive mode waits for inserts in progress, so nothing is still writing to the memtable once
  // it is sealed.
  const std::unique_lock lock(inner_->version_history->mu);
  SuperVersions& history = inner_->version_history->super_versions;
  const SuperVersion& newest = history.newest();
  if (newest.active_memtable->is_empty()) return MemtablePtr();
  // Drawn before anything changes, so running out of ids leaves the active memtable unsealed and
  // without a journal mark.
  const uint64_t id = QUELM_TRY(inner_->memtable_id_counter.next());
  if (journal) newest.active_memtable->set_sealed_in_journal(*journal);
  auto sealed = std::make_shared<SealedMemtables>(*newest.sealed_memtables);
  sealed->push_back(newest.active_memtable);
  // Taken before the replacement, since `newest` refers to the very slot that is overwritten next.
  MemtablePtr old_active = newest.active_memtable;
  // Replaces the entry and keeps its version and stamp: the readable contents are the same, so no
  // snapshot needs a new entry. A reader that copied the old entry still holds the sealed memtable
  // as its active one.
  history.replace_newest(SuperVersion{std::make_shared<Memtable>(id), std::move(sealed), newest.version, newest.seqno});
  log_event(LogLevel::Trace, kTreeTarget,
            fmt::format("rotate: added memtable id={} to sealed memtables", old_active->id()));
  return old_active;
}

StoreStatus Tree::clear_active_memtable() const {
  // The compaction-state mutex keeps a flush registration from seeing its sealed memtables
  // vanish between its check and its install.
  const std::lock_guard compaction(inner_->compaction_state->mu);
  const std::unique_lock lock(inner_->version_history->mu);
  SuperVersions& history = inner_->version_history->super_versions;
  const SuperVersion& newest = history.newest();
  if (newest.active_memtable->is_empty() && newest.sealed_memtables->empty()) return {};
  // Only the replay of writes already in tables may be dropped.
  assert(!highest_in(newest) || (highest_persisted_in(newest.version) &&
                                 *highest_in(newest) <= *highest_persisted_in(newest.version)));
  const uint64_t id = QUELM_TRY(inner_->memtable_id_counter.next());
  // The version and stamp stay because the tables do not change. Older entries in the history
  // still hold the memtables they name.
  history.replace_newest(SuperVersion{std::make_shared<Memtable>(id), std::make_shared<const SealedMemtables>(),
                                      newest.version, newest.seqno});
  log_event(LogLevel::Trace, kTreeTarget, "cleared active memtable");
  return {};
}

// ---- Installs ----

StoreResult<SeqNo> Tree::install_version(Install install) const {
  const lsm::Config& config = *inner_->config;
  MemtablePtr new_active;
  // Drawn before the persist, so running out of memtable ids fails with nothing written.
  if (install.reset_memtables) new_active = std::make_shared<Memtable>(QUELM_TRY(inner_->memtable_id_counter.next()));
  // Comes before the gate so that the store's writers do not wait for this file I/O.
  QUELM_TRY(persist_version(config.path, install.next, file_ops()));
  // Set at once, because the draw below can still fail and the folder holds a version by then.
  inner_->version_on_disk.store(true);

  std::unique_lock gate = config.seqno_gate->enter();
  const SeqNo seqno = QUELM_TRY(config.seqno.next());
  const std::unique_lock lock(inner_->version_history->mu);
  SuperVersions& history = inner_->version_history->super_versions;
  log_event(LogLevel::Trace, kSuperVersionTarget, fmt::format("Next version seqno={}", seqno));
  const SuperVersion& newest = history.newest();
  if (new_active) {
    history.append(SuperVersion{std::move(new_active), std::make_shared<const SealedMemtables>(),
                                std::move(install.next), seqno});
  } else {
    // The released memtables leave in the same step that brings the tables holding their entries,
    // so a reader finds each entry in one or the other. The memtables come from the newest entry
    // as it is now: rotation does not take the compaction-state mutex and may have run during the
    // persist.
    history.append(SuperVersion{newest.active_memtable, without(*newest.sealed_memtables, install.released_memtables),
                                std::move(install.next), seqno});
  }
  // A read sees what lies below its number, hence the plus one: an install at 7 makes the visible
  // number at least 8. fetch_max keeps it from moving back when it is already higher.
  config.visible_seqno.fetch_max(seqno + 1);
  // Writers may go on before the GC deletes files. The history lock stays held, since maintenance
  // removes entries.
  gate.unlock();

  if (install.gc_watermark) {
    if (auto gc = history.maintenance(config.path, *install.gc_watermark, file_ops()); !gc) {
      if (install.gc_failure_log == Install::GcFailureLog::Compaction) {
        log_error(kWorkerTarget, fmt::format("Manifest maintenance failed: {}", gc.error().debug()));
      } else {
        log_warn(kTreeTarget, fmt::format("Version GC failed: {}", gc.error().debug()));
      }
    }
  }
  return seqno;
}

StoreResult<SeqNo> Tree::install_ingestion(
    const std::function<StoreResult<std::vector<TablePtr>>(SeqNo)>& open_tables,
    std::vector<BlobFilePtr> blob_files) const {
  const lsm::Config& config = *inner_->config;
  const std::lock_guard compaction(inner_->compaction_state->mu);
  const std::unique_lock gate = config.seqno_gate->enter();
  // A failure after this draw uses the number up without an entry for it. The history needs rising
  // stamps, not consecutive ones.
  const SeqNo seqno = QUELM_TRY(config.seqno.next());
  std::vector<TablePtr> tables = QUELM_TRY(open_tables(seqno));
  // Only installs change the version, and they hold the compaction-state mutex.
  Version next = current_version().with_new_l0_run(std::move(tables), std::move(blob_files));
  log_event(LogLevel::Trace, kSuperVersionTarget, fmt::format("Next version seqno={}", seqno));
  QUELM_TRY(persist_version(config.path, next, file_ops()));
  inner_->version_on_disk.store(true);

  // Taken only now, so lookups are not held up by the file work above. current_version() also
  // takes this lock itself, so holding it earlier would deadlock.
  const std::unique_lock lock(inner_->version_history->mu);
  SuperVersions& history = inner_->version_history->super_versions;
  const SuperVersion& newest = history.newest();
  history.append(SuperVersion{newest.active_memtable, newest.sealed_memtables, std::move(next), seqno});
  config.visible_seqno.fetch_max(seqno + 1);
  return seqno;
}

StoreStatus Tree::register_tables(std::vector<TablePtr> tables, std::optional<std::vector<BlobFilePtr>> blob_files,
                                  std::optional<FragmentationMap> fragmentation, const std::vector<uint64_t>& sealed_ids,
                                  SeqNo gc_watermark) const {
  const size_t blob_count = blob_files ? blob_files->size() : 0;
  log_event(LogLevel::Trace, kTreeTarget,
            fmt::format("Registering {} tables, {} blob files", tables.size(), blob_count));
  const std::lock_guard compaction(inner_->compaction_state->mu);
  // A copy, so the version is built without the history lock. A rotation may still add sealed
  // memtables meanwhile; install_version starts from the newest list and keeps them.
  const SuperVersion newest = newest_super_version();
  if (!holds_all(*newest.sealed_memtables, sealed_ids)) {
    log_debug(kTreeTarget,
              "Not registering tables because flush task processed some sealed memtables which do not exist (anymore)");
    mark_all_deleted(tables, blob_files.value_or(std::vector<BlobFilePtr>{}));
    return {};
  }
  if (fragmentation && fragmentation->empty()) fragmentation.reset();
  // `tables` is moved into the next version, and the failure path below still needs the list.
  const std::vector<TablePtr> added = tables;
  Version next = newest.version.with_new_l0_run(std::move(tables), blob_files.value_or(std::vector<BlobFilePtr>{}),
                                                std::move(fragmentation));
  // The journal mark moves to the newest journal a flushed memtable was sealed in: every write
  // of the keyspace the tables now lack came after that seal.
  std::optional<uint64_t> sealed_in;
  for (const MemtablePtr& m : *newest.sealed_memtables) {
    if (std::find(sealed_ids.begin(), sealed_ids.end(), m->id()) != sealed_ids.end()) {
      sealed_in = max_of(sealed_in, m->sealed_in_journal());
    }
  }
  if (sealed_in) {
    const std::optional<JournalMark>& had = next.journal_mark();
    // The mark does not move back: with a mark at 5, memtables sealed in journals 3 and 4 leave it
    // at 5, and one sealed in 6 makes it 6. The sequence number is read from `next`, which already
    // holds the new tables.
    const JournalMark mark{had ? std::max(had->journal, *sealed_in) : *sealed_in,
                           highest_persisted_in(next).value_or(0)};
    // Keeps the id, as this version has not been persisted yet.
    next = Version::from_levels(next.id(), next.tree_type(), next.levels(), next.blob_files(), next.gc_stats(), mark);
  }
  for (uint64_t id : sealed_ids) log_event(LogLevel::Trace, kTreeTarget,
                                           fmt::format("releasing sealed memtable #{}", id));
  // Past the rename of `current` the tables stay, as it may name them; short of it nothing
  // ever will, and they go at once.
  const uint64_t next_id = next.id();
  // The flushed memtables' writes, all of them now in the tables installed below.
  std::optional<SeqNo> flushed;
  for (const MemtablePtr& m : *newest.sealed_memtables) {
    if (std::find(sealed_ids.begin(), sealed_ids.end(), m->id()) != sealed_ids.end()) {
      flushed = max_of(flushed, m->get_highest_seqno());
    }
  }
  if (auto installed = install_version(Install{std::move(next), sealed_ids, false, gc_watermark}); !installed) {
    // An install can also fail after its persist, when no sequence number is left, so an error
    // alone does not tell whether the disk names these files.
    if (!current_may_name(inner_->config->path, next_id, file_ops())) {
      mark_all_deleted(added, blob_files.value_or(std::vector<BlobFilePtr>{}));
    }
    return store::fail(std::move(installed.error()));
  }
  // Raised only once the install stands, so the number does not claim writes that are in no table.
  if (flushed) {
    SeqNo through = inner_->flushed_through.load();
    // An atomic maximum: a failed exchange reloads `through`, and the loop ends once the stored
    // value is high enough. With 43 stored, a flush up to 41 changes nothing and one up to 50
    // stores 51.
    while (through < *flushed + 1 && !inner_->flushed_through.compare_exchange_weak(through, *flushed + 1)) {
    }
  }
  return {};
}

StoreResult<bool> Tree::raise_journal_mark(uint64_t journal, std::optional<SeqNo> gc_watermark) const {
  if (!inner_->version_on_disk.load()) return false;
  // Installs hold this mutex too, so the version marked is the newest and none overtakes it.
  const std::lock_guard compaction(inner_->compaction_state->mu);
  const Version current = current_version();
  // An equal mark is enough: with a mark at 7, a call for 5 or 7 writes nothing and a call for 8
  // installs a version.
  if (current.journal_mark() && current.journal_mark()->journal >= journal) return false;
  const JournalMark mark{journal, highest_persisted_in(current).value_or(0)};
  QUELM_TRY(install_version(Install{current.with_journal_mark(mark), {}, false, gc_watermark}));
  return true;
}

StoreStatus Tree::persist_first_version() const {
  if (inner_->version_on_disk.load()) return {};
  // Installs hold this mutex too, so the version written is the newest and none overtakes it.
  const std::lock_guard compaction(inner_->compaction_state->mu);
  // Checked again because an install may have written the first version while this call waited for
  // the mutex.
  if (inner_->version_on_disk.load()) return {};
  QUELM_TRY(persist_version(inner_->config->path, current_version(), file_ops()));
  // Set after the write succeeds, so a failed attempt is repeated by the next call.
  inner_->version_on_disk.store(true);
  return {};
}

StoreStatus Tree::clear() const {
  const std::lock_guard compaction(inner_->compaction_state->mu);
  const Version old = current_version();
  // Without a watermark no GC runs, so the old entry stays for earlier snapshots. Dropping the
  // sealed memtables here is what makes a flush already under way find its ids missing in
  // register_tables.
  QUELM_TRY(install_version(Install{Version::create(old.id() + 1, inner_->config->tree_type()), {}, true, std::nullopt}));
  std::vector<TablePtr> tables;
  for (const LevelPtr& level : old.levels()) {
    for (const RunPtr& run : level->runs()) tables.insert(tables.end(), run->tables().begin(), run->tables().end());
  }
  std::vector<BlobFilePtr> blob_files;
  for (const auto& [id, file] : old.blob_files()->files()) blob_files.push_back(file);
  // Marked only after the install, because a failed persist leaves the old version in use and its
  // files needed.
  mark_all_deleted(tables, blob_files);
  return {};
}

}  // namespace quelm::store
