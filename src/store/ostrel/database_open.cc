// Database::open: the creation of a new store folder and the recovery of an existing one.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_quote.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/database.h"
#include "store/ostrel/journal/reader.h"
#include "store/ostrel/log_targets.h"
#include "store/ostrel/recovery.h"
#include "store/ostrel/store_folder.h"
#include "store/ostrel/worker.h"

namespace quelm::ostrel {

namespace {

constexpr int kRecoveryLockAttempts = 3;
constexpr long kLockRetryMillis = 100;

void sleep_millis(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The "lock" file of a folder, opened for its lock. A writer makes a lost one again (it holds
// no data) rather than lock the folder out; a reader makes no file, and without one it relies
// on the keyspaces folder's lock, which every writer takes too: none is returned then.
KeyspaceResult<ScopedFd> open_lock_file(const std::string& path, bool read_only, FileOps& ops) {
  if (!read_only) return QUELM_TRY(open_fd(path, O_RDWR | O_CREAT, 0666, ops));
  IoResult<ScopedFd> fd = open_fd(path, O_RDONLY, 0, ops);
  if (!fd && is_not_found(fd.error())) return ScopedFd();
  return QUELM_TRY(std::move(fd));
}

// The keyspaces folder, opened for its lock. A new store makes it (its creation may have been
// cut short after making it). A store whose version file exists always has it, for the
// creation makes it durable before the version file, so an open of such a store without it is
// refused, reader or writer: a writer would make an empty one and serve a store without its
// keyspaces (and a refusal of the product's open after that would leave the new files).
KeyspaceResult<ScopedFd> open_keyspaces_folder(const Config& config, const std::string& path, bool existing_store) {
  FileOps& ops = *config.file_ops;
  if (!existing_store) {
    QUELM_TRY(create_dirs(path, ops, 0777));
  } else if (!QUELM_TRY(path_exists(path, ops))) {
    return ostrel::fail(corrupt_store(fmt::format(
        "the keyspaces folder {} is missing, but the version file {} says a store was made here; no file was "
        "changed: put the folder back as it was (from a copy of it or of the database folder) to open the store",
        path, join_path(config.path, kVersionFileName))));
  }
  return QUELM_TRY(open_dir(path, ops));
}

// The locks of the folder's "lock" file and of its "keyspaces" folder (LockedFileGuard):
// shared for a read-only open, so that readers never wait for each other, and exclusive for a
// writable one, which excludes every reader as every reader excludes it. Tried `attempts`
// times 100 ms apart while another open holds a conflicting lock, then Locked; never tried
// again past the config's lock deadline, and never slept past it.
KeyspaceResult<LockedFileGuard> acquire_lock(const Config& config, bool existing_store, int attempts) {
  const std::string path = join_path(config.path, kLockFileName);
  const std::string folder_path = join_path(config.path, std::string(kKeyspacesFolder));
  log_debug(kLockedFileTarget, fmt::format("Acquiring database lock at {}", path));
  FileOps& ops = *config.file_ops;
  // The folder first: a store refused for its loss makes no lock file either.
  ScopedFd folder = QUELM_TRY(open_keyspaces_folder(config, folder_path, existing_store));
  ScopedFd fd = QUELM_TRY(open_lock_file(path, config.read_only, ops));
  const LockKind kind = config.read_only ? LockKind::Shared : LockKind::Exclusive;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      long pause = kLockRetryMillis;
      if (config.lock_deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*config.lock_deadline -
                                                                       std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pause = std::min<long>(pause, long(left.count()));
      }
      sleep_millis(pause);
    }
    // A descriptor that holds its lock takes it again at once, so a retry after the file was
    // locked and the folder was not is the same attempt as the first.
    IoResult<bool> locked = fd.valid() ? try_lock_fd(fd.get(), kind, path, ops) : IoResult<bool>(true);
    if (locked && *locked) locked = try_lock_fd(folder.get(), kind, folder_path, ops);
    if (!locked) {
      log_error(kLockedFileTarget, "Failed to acquire database lock - if this is expected, you can try opening again "
                                   "(maybe wait a little)");
      return ostrel::fail(locked.error());
    }
    if (*locked) return std::make_shared<LockedFileGuardInner>(std::move(fd), std::move(folder), config.file_ops);
  }
  return ostrel::fail(Error(err::Locked{}));
}

// The meta keyspace's tree: small point reads that mostly hit, so small uncompressed blocks
// with a hash index and tight filters. A store that does not write yet leaves a missing folder
// to the tree's leftovers (a creation cut short after the version file).
KeyspaceResult<store::AnyTree> open_meta_tree(const Config& config, const SupervisorInner& sup, bool writing) {
  const std::string folder = keyspace_folder(config.path, kMetaKeyspaceId);
  if (writing) QUELM_TRY(create_dirs(folder, *config.file_ops, 0777));
  store::lsm::Config tree =
      QUELM_TRY(store::lsm::Config::create(folder, sup.seqno, sup.visible_seqno, config.file_ops));
  tree.use_cache(config.cache).use_descriptor_table(config.descriptor_table);
  tree.seqno_gate = sup.seqno_gate;
  tree.expect_point_read_hits = true;
  tree.read_only = !writing;
  tree.data_block_size_policy = BlockSizePolicy::all(4096);
  tree.data_block_hash_ratio_policy = HashRatioPolicy::all(8.0f);
  tree.data_block_compression_policy = CompressionPolicy::all(store::CompressionType::None);
  tree.data_block_restart_interval_policy = RestartIntervalPolicy::all(1);
  tree.index_block_compression_policy = CompressionPolicy::all(store::CompressionType::None);
  tree.filter_policy =
      FilterPolicy(FilterPolicyEntry::false_positive_rate(0.0001f), FilterPolicyEntry::false_positive_rate(0.01f));
  return QUELM_TRY(store::lsm::open_tree(std::move(tree)));
}

// The database state around a journal (none yet while recovery replays it) and the lock;
// `writing` for a store that writes its files from the start (a new one).
KeyspaceResult<Database> assemble(const Config& config, std::shared_ptr<journal::Journal> journal,
                                  LockedFileGuard lock, bool writing) {
  auto sup = std::make_shared<SupervisorInner>();
  sup->db_config = config;
  sup->file_ops = config.file_ops;
  sup->journal = std::move(journal);
  sup->journal_manager = std::make_shared<journal::SharedJournalManager>(config.file_ops);
  // Held weakly: the map's keyspaces hold the supervisor, which holds the manager.
  sup->journal_manager->manager.set_tables_reach([map = std::weak_ptr<KeyspaceMap>(sup->keyspace_map)] {
    std::optional<uint64_t> reach;
    const std::shared_ptr<KeyspaceMap> keyspaces = map.lock();
    if (!keyspaces) return reach;
    const std::shared_lock hold(keyspaces->mu);
    for (const auto& [name, keyspace] : keyspaces->all()) {
      if (const std::optional<uint64_t> highest = keyspace.tree().tree().get_highest_persisted_seqno()) {
        reach = std::max(reach.value_or(0), *highest);
      }
    }
    return reach;
  });
  // Held weakly too: the supervisor holds the manager.
  sup->journal_manager->manager.set_raise_marks([weak = std::weak_ptr<SupervisorInner>(sup)](
                                                    uint64_t oldest_needed) -> KeyspaceStatus {
    const std::shared_ptr<SupervisorInner> supervisor = weak.lock();
    if (!supervisor) return {};
    const uint64_t gc_watermark = supervisor->snapshot_tracker.gc_watermark();
    const std::shared_lock hold(supervisor->keyspace_map->mu);
    for (const auto& [name, keyspace] : supervisor->keyspace_map->all()) {
      QUELM_TRY(keyspace.tree().tree().raise_journal_mark(oldest_needed, gc_watermark));
    }
    return {};
  });
  store::AnyTree meta = QUELM_TRY(open_meta_tree(config, *sup, writing));
  auto inner = std::make_shared<DatabaseInner>(
      config, MetaKeyspace(sup->keyspace_map, sup->seqno, sup->visible_seqno, std::move(meta)), sup);
  inner->locked_file = std::move(lock);
  inner->writing.store(writing);
  return Database(std::move(inner));
}

KeyspaceStatus start(const Database& db) {
  DatabaseInner& state = *db.shared();
  return start_workers(*state.worker_pool, state.config.worker_threads, state.supervisor, state.stats,
                       PoisonDart(state.poison), state.active_thread_counter);
}

KeyspaceResult<std::shared_ptr<journal::Journal>> create_journal(const Config& config, uint64_t id) {
  auto journal = QUELM_TRY(journal::Journal::create_new(join_path(config.path, journal::journal_file_name(id)),
                                                          config.file_ops));
  QUELM_TRY(journal->with_compression(config.journal_compression_type, config.journal_compression_threshold));
  return journal;
}

// A folder without a version file is new, or its creation was cut short before the version
// file was written: it then holds at most an empty "keyspaces" folder and a journal without a
// batch. Anything more is a store whose version file was lost, and creating a new store there
// would serve an empty database over the old files.
KeyspaceStatus refuse_lost_version(const Config& config) {
  FileOps& ops = *config.file_ops;
  const auto lost = [&](const std::string& found) {
    return ostrel::fail(corrupt_store(fmt::format("the version file {} is missing, but the folder holds {}; no new "
                                                  "store is created over it",
                                                  join_path(config.path, kVersionFileName), found)));
  };
  const std::string keyspaces = join_path(config.path, std::string(kKeyspacesFolder));
  if (QUELM_TRY(file_status(keyspaces, ops))) {
    const std::vector<DirEntry> entries = QUELM_TRY(list_dir(keyspaces, ops));
    const auto first = std::min_element(entries.begin(), entries.end(),
                                        [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
    if (first != entries.end()) return lost(join_path(keyspaces, first->name));
  }
  if (!QUELM_TRY(file_status(config.path, ops))) return {};
  for (const DirEntry& entry : QUELM_TRY(list_dir(config.path, ops))) {
    if (!journal::parse_journal_id(entry.name)) continue;
    const std::string path = join_path(config.path, entry.name);
    if (entry.kind != FileKind::Regular || QUELM_TRY(journal::may_hold_batch(path, config.file_ops))) return lost(path);
  }
  return {};
}

KeyspaceResult<Database> create_new(const Config& config) {
  log_info(kDbTarget, fmt::format("Creating database at {}", config.path));
  FileOps& ops = *config.file_ops;
  // Its name made durable too: the journal's creation syncs only the folder itself.
  QUELM_TRY(create_dirs_durably(config.path, ops, 0777));
  LockedFileGuard lock = QUELM_TRY(acquire_lock(config, /*existing_store=*/false, 1));  // makes "keyspaces" too
  // The journal's creation syncs the folder, which makes "keyspaces" durable with the journal
  // before the version file can say the store exists; the version file's own replace syncs the
  // folder again. The empty "keyspaces" folder needs no sync of its own: the first keyspaces
  // made in it sync it before anything names them.
  std::shared_ptr<journal::Journal> journal = QUELM_TRY(create_journal(config, 0));
  QUELM_TRY(write_version_file(join_path(config.path, kVersionFileName), ops));
  Database db = QUELM_TRY(assemble(config, std::move(journal), std::move(lock), /*writing=*/true));
  QUELM_TRY(start(db));
  return db;
}

// The journals of the folder by id, ascending. Only the names the store gives journals (a
// decimal id without sign or leading zero, and ".jnl") are journals; every other entry is left
// alone, another name ending in ".jnl" with a warning naming it.
KeyspaceResult<std::vector<std::pair<uint64_t, std::string>>> list_journals(const Config& config) {
  log_event(LogLevel::Trace, kJournalRecoveryTarget, fmt::format("Got journal fragments: {}", config.path));
  std::vector<std::pair<uint64_t, std::string>> journals;
  for (const DirEntry& entry : QUELM_TRY(list_dir(config.path, *config.file_ops))) {
    const std::optional<uint64_t> id = journal::parse_journal_id(entry.name);
    if (!id) {
      if (entry.name.ends_with(".jnl")) {
        log_warn(kJournalRecoveryTarget, fmt::format("Left alone stray file {}: the store names no journal so",
                                                     join_path(config.path, entry.name)));
      }
      continue;
    }
    const std::string path = join_path(config.path, entry.name);
    if (entry.kind != FileKind::Regular) return ostrel::fail(corrupt_store(fmt::format("journal {} is not a file", path)));
    journals.emplace_back(*id, path);
  }
  std::stable_sort(journals.begin(), journals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < journals.size(); ++i) {
    if (journals[i].first == journals[i - 1].first) {
      return ostrel::fail(corrupt_store(
          fmt::format("journals {} and {} have one id", journals[i - 1].second, journals[i].second)));
    }
  }
  return journals;
}

// Continues the active journal after its replay cut its torn tail: new batches follow the
// last whole one, and the next rotation names that batch in the head of the journal after it.
KeyspaceResult<std::shared_ptr<journal::Journal>> reopen_journal(const Config& config, const std::string& path,
                                                                 const std::optional<journal::Entry::Head>& head,
                                                                 std::optional<uint64_t> last_seqno) {
  auto writer = journal::Writer::open_append(path, config.file_ops);
  if (!writer) {
    log_error(kJournalRecoveryTarget, fmt::format("Failed to open journal file at {}: {}", path, writer.error().debug()));
    return ostrel::fail(writer.error());
  }
  writer->resume(head, last_seqno);
  auto journal = journal::Journal::from_writer(std::move(*writer));
  QUELM_TRY(journal->with_compression(config.journal_compression_type, config.journal_compression_threshold));
  return journal;
}

// Step 12 of recovery: flushes for what the sealed journals left, compactions for level 0.
// Offered without waiting: the workers have not started, and the flush queue keeps the
// task for a later Flush when the channel is full.
void queue_recovered_work(const DatabaseInner& state) {
  const SupervisorInner& sup = *state.supervisor;
  const std::shared_lock map(sup.keyspace_map->mu);
  for (const auto& [name, keyspace] : sup.keyspace_map->all()) {
    const store::Tree& tree = keyspace.tree().tree();
    if (tree.sealed_memtable_count() > 0) {
      log_debug(kDbTarget, fmt::format("Queuing keyspace {} to get flushed because sealed memtables > 0",
                                       debug_quote(name)));
      sup.flush_manager->enqueue(std::make_shared<FlushTask>(FlushTask{keyspace}));
      (void)state.worker_pool->sender.try_send(worker_message::Flush{});
    } else if (tree.l0_run_count() > 0) {
      log_debug(kDbTarget, fmt::format("Queuing keyspace {} to maybe get compacted because L0 runs > 0",
                                       debug_quote(name)));
      (void)state.worker_pool->sender.try_send(worker_message::Compact{keyspace});
    }
  }
}

// The meta keyspace's folder is made after the version file, so a store may lack it while it
// has no other keyspace. Beside another keyspace its loss is damage: a new meta keyspace would
// name none of them, and recovery would delete them all as unreferenced.
KeyspaceStatus refuse_lost_meta_folder(const Config& config) {
  FileOps& ops = *config.file_ops;
  const std::string meta = keyspace_folder(config.path, kMetaKeyspaceId);
  if (QUELM_TRY(file_status(meta, ops))) return {};
  const std::string keyspaces = join_path(config.path, std::string(kKeyspacesFolder));
  if (!QUELM_TRY(file_status(keyspaces, ops))) return {};
  for (const DirEntry& entry : QUELM_TRY(list_dir(keyspaces, ops))) {
    if (entry.kind != FileKind::Directory) continue;
    return ostrel::fail(corrupt_store(fmt::format("the meta keyspace folder {} is missing, but the store holds {}",
                                                  meta, join_path(keyspaces, entry.name))));
  }
  return {};
}

// A journal's writer before the store writes: no file is opened for appending, and a batch fails
// once it is to be written out.
std::shared_ptr<journal::Journal> journal_without_file(const Config& config, const std::string& path) {
  return journal::Journal::from_writer(journal::Writer::without_file(path, config.file_ops));
}

// Recovers into memory and changes no file (docs/store_folder.md): a read-only store is then
// open; a writable one keeps what a writer changes for Database::begin_writing.
KeyspaceResult<Database> recover(const Config& config) {
  log_info(kDbTarget, fmt::format("Recovering database at {}", config.path));
  FileOps& ops = *config.file_ops;
  const std::string version_path = join_path(config.path, kVersionFileName);
  const std::optional<std::string> version = QUELM_TRY(read_file_if_exists(version_path, ops));
  if (!version) return ostrel::fail(IoError::from_errno(ENOENT, version_path));
  QUELM_TRY(check_version_bytes(*version, version_path));
  LockedFileGuard lock = QUELM_TRY(acquire_lock(config, /*existing_store=*/true, kRecoveryLockAttempts));
  QUELM_TRY(refuse_lost_meta_folder(config));

  std::vector<std::pair<uint64_t, std::string>> journals = QUELM_TRY(list_journals(config));
  const std::vector<std::pair<uint64_t, std::string>> all_journals = journals;
  JournalSpan span;
  QUELM_TRY(read_journal_chain(journals, config.file_ops, span));
  std::optional<std::string> active;
  if (!journals.empty()) {
    span.first_journal = journals.front().first;
    active = journals.back().second;
    journals.pop_back();
    // Whatever an earlier process handed to the system is made durable before it is replayed.
    const ScopedFd fd = QUELM_TRY(open_fd(*active, O_RDWR, 0666, ops));
    QUELM_TRY(sync_fd(fd.get(), SyncKind::All, *active, ops));
  }
  Database db = QUELM_TRY(assemble(config, nullptr, std::move(lock), /*writing=*/false));
  DatabaseInner& state = *db.shared();
  DeferredWrites deferred;
  deferred.unnamed_keyspace_folders = QUELM_TRY(recover_keyspaces(db));
  restore_counters(db);
  QUELM_TRY(recover_sealed_memtables(db, journals, span));
  if (active) {
    deferred.cut_journal_at = QUELM_TRY(recover_active_journal(db, *active, span));
    deferred.active_journal = active;
    deferred.active_head = span.active_head;
    deferred.active_last_seqno = span.active_last_seqno;
    // A reader continues the journal as it stands (it appends nothing); a writer does once the
    // torn tail is cut.
    state.supervisor->journal =
        config.read_only ? QUELM_TRY(reopen_journal(config, *active, span.active_head, span.active_last_seqno))
                         : journal_without_file(config, *active);
  } else {
    // A folder without a journal gets a new one only when no table holds a write a lost one had.
    QUELM_TRY(check_journals_reach_tables(db, span));
    // A reader makes no file: another reader opening beside it would replace the new journal
    // (one without a batch is replaced) or fail to make its own. It replays nothing and
    // writes nothing, so a journal that is not there serves it.
    state.supervisor->journal = journal_without_file(config, join_path(config.path, journal::journal_file_name(1)));
  }
  // After the journals' own checks, whose refusals name the journal more closely.
  QUELM_TRY(check_journal_marks(db, all_journals));
  state.supervisor->visible_seqno.fetch_max(state.supervisor->seqno.get());
  state.supervisor->written_seqno.fetch_max(state.supervisor->seqno.get());
  state.supervisor->snapshot_tracker.gc();
  // No worker starts here: a flush of what the sealed journals left would write tables and
  // delete those journals (which a clean close's mark may name for the next writable open). A
  // reader never starts one; a writer does at begin_writing.
  if (!config.read_only) {
    const std::lock_guard hold(state.deferred_mu);
    state.deferred = std::move(deferred);
  }
  log_event(LogLevel::Trace, kDbTarget, "Database recovery successful");
  return db;
}

// The deferred writes of a recovery (Database::begin_writing), in the order a one-step open
// made them before: the workers, which write tables and delete journals, come last.
KeyspaceStatus apply_deferred(const Database& db, DeferredWrites& deferred) {
  DatabaseInner& state = *db.shared();
  const Config& config = state.config;
  FileOps& ops = *config.file_ops;
  for (auto& folders = deferred.unnamed_keyspace_folders; !folders.empty(); folders.pop_back()) {
    log_debug(kRecoveryTarget, fmt::format("Deleting unreferenced keyspace folder {}", folders.back()));
    QUELM_TRY(remove_tree(folders.back(), ops));
  }
  QUELM_TRY(state.meta_keyspace.tree().tree().clean_up_after_open());
  {
    const std::shared_lock map(state.supervisor->keyspace_map->mu);
    for (const auto& [name, keyspace] : state.supervisor->keyspace_map->all()) {
      QUELM_TRY(keyspace.tree().tree().clean_up_after_open());
    }
  }
  // The torn tail goes before anything is appended after it: a batch behind it would be out of
  // every later reader's reach.
  if (deferred.active_journal) {
    if (deferred.cut_journal_at) {
      QUELM_TRY(journal::cut_journal_at(*deferred.active_journal, *deferred.cut_journal_at, ops));
      deferred.cut_journal_at.reset();
    }
    state.supervisor->journal = QUELM_TRY(
        reopen_journal(config, *deferred.active_journal, deferred.active_head, deferred.active_last_seqno));
  } else {
    state.supervisor->journal = QUELM_TRY(create_journal(config, 1));
  }
  state.writing.store(true);
  queue_recovered_work(state);
  return start(db);
}

}  // namespace

KeyspaceResult<Database> Database::open(Config config) {
  Database db = QUELM_TRY(open_before_writing(std::move(config)));
  QUELM_TRY(db.begin_writing());
  return db;
}

KeyspaceStatus Database::begin_writing() const {
  const std::lock_guard hold(inner_->deferred_mu);
  if (!inner_->deferred) return {};
  QUELM_TRY(apply_deferred(*this, *inner_->deferred));
  inner_->deferred.reset();
  return {};
}

KeyspaceResult<Database> Database::open_before_writing(Config config) {
  log_debug(kDbTarget, fmt::format("cache capacity={}MiB", config.cache ? config.cache->capacity() / 1'048'576 : 0));
  const bool exists = QUELM_TRY(path_exists(join_path(config.path, kVersionFileName), *config.file_ops));
  if (exists) return recover(config);
  if (config.read_only) {
    return ostrel::fail(corrupt_store(
        fmt::format("a read-only open found no store at {} (its version file {} is missing) and creates none",
                    config.path, join_path(config.path, kVersionFileName))));
  }
  QUELM_TRY(refuse_lost_version(config));
  return create_new(config);
}

}  // namespace quelm::ostrel
