#include "store/ostrel/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/debug_quote.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/result.h"
#include "store/lsm/leveled_strategy.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/log_targets.h"
#include "store/ostrel/recovery.h"
#include "store/ostrel/store_folder.h"
#include "store/ostrel/worker.h"

namespace quelm::ostrel {

namespace {

// The meta keyspace takes one table per keyspace creation; this keeps it to a few.
std::shared_ptr<const store::CompactionStrategy> meta_compaction_strategy() {
  static const auto kStrategy = std::make_shared<const store::leveled::Strategy>(
      std::vector<float>{20.0f}, store::leveled::Strategy::kDefaultTargetSize, uint8_t{2});
  return kStrategy;
}

// A single run is left where it is: moving a young tree's only table to the last level is a
// version file and four syncs that gain nothing here.
void compact_meta_keyspace(const MetaKeyspace& meta) {
  if (meta.tree().tree().l0_run_count() < 2) return;
  if (auto compacted = meta.tree().tree().compact(meta_compaction_strategy(), 0); !compacted) {
    log_warn(kDbTarget, fmt::format("Meta keyspace maintenance failed: {}", compacted.error().debug()));
  }
}

void sleep_microseconds(long us) {
  timespec left{0, us * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Removes the store's own entries of the folder: never the folder, which is the product's.
void remove_store_files(const Config& config) {
  log_info(kDbTarget, fmt::format("Deleting database because temporary=true: {}", config.path));
  FileOps& ops = *config.file_ops;
  auto listed = list_dir(config.path, ops);
  if (!listed) {
    log_warn(kDbTarget, fmt::format("Failed to clean up path: {} - {}", config.path, listed.error().debug()));
    return;
  }
  for (const DirEntry& entry : *listed) {
    const bool ours = entry.name == kVersionFileName || entry.name == kLockFileName ||
                      entry.name == kKeyspacesFolder || journal::parse_journal_id(entry.name).has_value();
    if (!ours) continue;
    const std::string path = join_path(config.path, entry.name);
    if (auto removed = remove_tree(path, ops); !removed) {
      log_warn(kDbTarget, fmt::format("Failed to clean up path: {} - {}", path, removed.error().debug()));
    }
  }
}

bool all_present(const KeyspaceMap& map, std::span<const std::string_view> names) {
  const std::shared_lock hold(map.mu);
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return map.find(std::string(name)) != nullptr; });
}

// XXH3-64 of the first `length` bytes of the journal at `path`; UnexpectedEof when it is shorter.
KeyspaceResult<uint64_t> journal_prefix_checksum(const std::string& path, uint64_t length, FileOps& ops) {
  const store::File file = QUELM_TRY(store::File::open_read(path, ops));
  Hasher64 hasher;
  std::vector<uint8_t> buffer(std::min<uint64_t>(length, uint64_t{1} << 20));
  for (uint64_t at = 0; at < length;) {
    const size_t n = size_t(std::min<uint64_t>(buffer.size(), length - at));
    QUELM_TRY(read_exact_at(file.fd(), buffer.data(), n, at, path, ops));
    hasher.update(ByteView(buffer.data(), n));
    at += n;
  }
  return hasher.digest();
}

}  // namespace

KeyspaceResult<Keyspace> Database::keyspace(std::string_view name) const {
  std::vector<Keyspace> one = QUELM_TRY(keyspaces(std::span<const std::string_view>(&name, 1)));
  return std::move(one.front());
}

KeyspaceResult<std::vector<Keyspace>> Database::keyspaces(std::span<const std::string_view> names) const {
  const DatabaseInner& state = *inner_;
  KeyspaceMap& map = *state.supervisor->keyspace_map;
  // A creation writes the meta keyspace's tables and the new trees' folders: the recovery's own
  // writes go first, in a store opened before writing.
  if (!state.config.read_only && !state.writing.load() && !all_present(map, names)) {
    QUELM_TRY(begin_writing());
  }
  std::unique_lock hold(map.mu);
  std::vector<Keyspace> out;
  std::vector<Keyspace> created;
  out.reserve(names.size());
  for (const std::string_view name : names) {
    const std::string key(name);
    if (const Keyspace* found = map.find(key)) {
      out.push_back(*found);
      continue;
    }
    const auto earlier = std::find_if(created.begin(), created.end(), [&](const Keyspace& k) { return k.name() == key; });
    if (earlier != created.end()) {
      out.push_back(*earlier);
      continue;
    }
    // A keyspace is made through the journal and the meta keyspace, which a reader never writes.
    if (state.config.read_only) {
      return ostrel::fail(IoError::other(
          fmt::format("keyspace {} does not exist in {}, and a read-only store creates none", debug_quote(key),
                      state.config.path),
          "Unsupported"));
    }
    const uint64_t id = QUELM_TRY(state.keyspace_id_counter.next());
    CreateOptions options;
    options.max_memtable_size = state.config.max_memtable_size;
    if (const auto& choose = state.config.data_block_compression) {
      if (std::optional<CompressionPolicy> policy = choose(name)) options.data_block_compression_policy = std::move(*policy);
    }
    if (const auto& hook = state.config.compaction_filter_factories) {
      if (auto factory = (*hook)(name)) options.compaction_filter_factory = std::move(factory);
    }
    created.push_back(QUELM_TRY(create_new_keyspace(id, *this, key, std::move(options))));
    out.push_back(created.back());
  }
  if (created.empty()) return out;
  // One sync makes every new folder's name durable before the meta keyspace names any of them.
  QUELM_TRY(fsync_directory(join_path(state.config.path, std::string(kKeyspacesFolder)), *state.supervisor->file_ops));
  QUELM_TRY(state.meta_keyspace.create_keyspaces(created, std::move(hold)));
  // The ingestion's number is a write's: its entries carry it, and a recovery counts it.
  if (const std::optional<uint64_t> highest = state.meta_keyspace.tree().tree().get_highest_seqno()) {
    state.supervisor->written_seqno.fetch_max(*highest + 1);
  }
  compact_meta_keyspace(state.meta_keyspace);
  return out;
}

KeyspaceStatus Database::persist(journal::PersistMode mode) const {
  if (inner_->poison.is_set()) return ostrel::fail(inner_->poison.refusal());
  if (auto persisted = inner_->supervisor->journal->persist(mode); !persisted) {
    log_error(kDbTarget, fmt::format("flush failed, which is a FATAL, and possibly hardware-related, failure: {}",
                                     persisted.error().debug()));
    inner_->poison.set(persisted.error());
    return persisted;
  }
  return {};
}

KeyspaceStatus Database::flush_to_tables() const {
  if (inner_->poison.is_set()) return ostrel::fail(inner_->poison.refusal());
  if (auto flushed = flush_all_to_tables(*inner_->supervisor); !flushed) {
    log_error(kDbTarget, fmt::format("flush to tables failed: {}", flushed.error().debug()));
    inner_->poison.set(flushed.error());
    return flushed;
  }
  return {};
}

KeyspaceStatus Database::flush_for_close(uint64_t max_replay_bytes) const {
  if (inner_->poison.is_set()) return ostrel::fail(inner_->poison.refusal());
  const SupervisorInner& sup = *inner_->supervisor;
  uint64_t replay = 0;
  {
    const std::shared_lock lock(sup.journal_manager->lock);
    replay = sup.journal_manager->manager.disk_space_in_bytes();
  }
  const KeyspaceResult<uint64_t> active = sup.journal->with_writer([](journal::Writer& w) { return w.position(); });
  if (!active) return ostrel::fail(active.error());
  replay = *active > UINT64_MAX - replay ? UINT64_MAX : replay + *active;
  if (replay > max_replay_bytes) return flush_to_tables();
  return persist(journal::PersistMode::SyncAll);
}

KeyspaceResult<std::optional<KeptJournal>> Database::keep_journal_for_close(uint64_t max_bytes) const {
  if (inner_->poison.is_set()) return ostrel::fail(inner_->poison.refusal());
  const SupervisorInner& sup = *inner_->supervisor;
  {
    const std::shared_lock lock(sup.journal_manager->lock);
    if (sup.journal_manager->manager.disk_space_in_bytes() != 0) return std::optional<KeptJournal>();
  }
  // Synced and measured under the writer's lock, so that the length covers no unsynced byte.
  struct Active {
    std::string path;
    uint64_t length = 0;
  };
  KeyspaceResult<KeyspaceResult<std::optional<Active>>> held =
      sup.journal->with_writer([&](journal::Writer& w) -> KeyspaceResult<std::optional<Active>> {
        const uint64_t bound = std::min(max_bytes, sup.db_config.journal_rotation_threshold);
        if (w.position() > bound) return std::optional<Active>();
        QUELM_TRY(w.persist(journal::PersistMode::SyncAll));
        // Held before the writer's lock goes: a worker's flush may still rotate the journal and
        // flush all it holds, and its maintenance would then delete the journal the close names.
        {
          const std::unique_lock manager(sup.journal_manager->lock);
          sup.journal_manager->manager.keep(w.path());
        }
        return std::optional<Active>(Active{w.path(), w.position()});
      });
  if (held && !*held) {
    log_error(kDbTarget, fmt::format("flush failed, which is a FATAL, and possibly hardware-related, failure: {}",
                                     held->error().debug()));
    inner_->poison.set(held->error());
  }
  if (!held) return ostrel::fail(held.error());
  const std::optional<Active> active = QUELM_TRY(std::move(*held));
  if (!active) return std::optional<KeptJournal>();
  const std::string name = active->path.substr(active->path.find_last_of('/') + 1);
  const std::optional<uint64_t> id = journal::parse_journal_id(name);
  if (!id) return ostrel::fail(corrupt_store(fmt::format("the active journal {} has no journal name", active->path)));
  const uint64_t checksum = QUELM_TRY(journal_prefix_checksum(active->path, active->length, *sup.file_ops));
  return std::optional<KeptJournal>(KeptJournal{*id, active->length, checksum});
}

KeyspaceStatus Database::check_kept_journal(const KeptJournal& kept) const {
  const std::string path = join_path(inner_->config.path, journal::journal_file_name(kept.id));
  FileOps& ops = *inner_->supervisor->file_ops;
  const auto damaged = [&](std::string_view what) {
    return ostrel::fail(corrupt_store(fmt::format(
        "journal {} {}: the last close left its writes there ({} bytes), and they are in no table. The journal was "
        "left as it is: put it back as the close left it (from a copy of it or of the database folder) to open the "
        "database",
        path, what, kept.length)));
  };
  const std::optional<FileStatus> status = QUELM_TRY(file_status(path, ops));
  if (!status) return damaged("is missing");
  if (status->size < kept.length) return damaged(fmt::format("is cut to {} bytes", status->size));
  const uint64_t checksum = QUELM_TRY(journal_prefix_checksum(path, kept.length, ops));
  if (checksum != kept.checksum) return damaged("has changed");
  return {};
}

KeyspaceStatus Database::hold_journal_behind(std::shared_ptr<const journal::WriteOutGate> gate) const {
  SupervisorInner& sup = *inner_->supervisor;
  return sup.journal->with_writer([&](journal::Writer& w) { w.set_gate(gate); });
}

KeyspaceResult<std::optional<journal::JournalMark>> Database::held_journal_mark() const {
  return inner_->supervisor->journal->with_writer([](journal::Writer& w) { return w.held_mark(); });
}

KeyspaceStatus Database::write_out_journal_through(const journal::JournalMark& mark) const {
  if (inner_->poison.is_set()) return ostrel::fail(inner_->poison.refusal());
  KeyspaceResult<KeyspaceStatus> out =
      inner_->supervisor->journal->with_writer([&](journal::Writer& w) { return w.write_out_through(mark); });
  if (out && !*out) {
    log_error(kDbTarget, fmt::format("journal write failed, which is a FATAL, and possibly hardware-related, "
                                     "failure: {}",
                                     out->error().debug()));
    inner_->poison.set(out->error());
  }
  if (!out) return ostrel::fail(out.error());
  return *out;
}

KeyspaceStatus Database::flush_keyspace_to_tables(const Keyspace& keyspace) const {
  if (inner_->poison.is_set()) return ostrel::fail(inner_->poison.refusal());
  const SupervisorInner& sup = *inner_->supervisor;
  // Synced under the seal's hold, as a worker's Rotate does: a worker's flush of the keyspace
  // may take the memtable before this thread's own flush does.
  KeyspaceStatus flushed = sup.journal
                               ->with_writer([&](journal::Writer& w) -> KeyspaceStatus {
                                 QUELM_TRY(keyspace.tree().tree().rotate_memtable(
                                     QUELM_TRY(journal::journal_id_of(w.path()))));
                                 return w.persist(journal::PersistMode::SyncData);
                               })
                               .and_then([](KeyspaceStatus s) { return s; });
  if (flushed) flushed = run_flush_worker(keyspace, sup.write_buffer_manager, sup.snapshot_tracker);
  if (!flushed) {
    log_error(kDbTarget, fmt::format("flush to tables failed: {}", flushed.error().debug()));
    inner_->poison.set(flushed.error());
  }
  return flushed;
}

DatabaseInner::~DatabaseInner() {
  log_debug(kDbTarget, "Dropping database");
  // Closing first wakes every idle worker and refuses every later send, so that no worker can
  // wait on a full channel while this waits for the workers.
  worker_pool->sender.close();
  worker_pool->receiver.take_all();  // dropped
  uint64_t self = 0;
  {
    const std::lock_guard lock(worker_pool->threads_mu);
    for (std::thread& thread : worker_pool->threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a worker dropping the last handle ends after this returns
        self = 1;
      } else if (thread.joinable()) {
        thread.join();
      }
    }
    worker_pool->threads.clear();
  }
  while (active_thread_counter->load() > self) sleep_microseconds(10);
  worker_pool->receiver.take_all();  // dropped
  if (supervisor) {
    while (supervisor->flush_manager->take()) {
    }
    {
      const std::unique_lock lock(supervisor->keyspace_map->mu);
      supervisor->keyspace_map->clear();
    }
    if (supervisor->journal_manager) {
      const std::unique_lock lock(supervisor->journal_manager->lock);
      supervisor->journal_manager->manager.clear();
    }
  }
  // A reader removes nothing: other readers may hold the same files; nor does a store that
  // never began writing (its open was refused after the recovery).
  if (config.temporary && !config.read_only && writing.load()) remove_store_files(config);
  // The journal syncs when the supervisor's last holder lets go: before the lock goes.
  supervisor.reset();
  worker_pool.reset();
  locked_file.reset();
}

KeyspaceResult<Keyspace> create_new_keyspace(uint64_t id, const Database& db, std::string name,
                                             CreateOptions options) {
  log_debug(kKeyspaceTarget, fmt::format("Creating keyspace {}->{}", debug_quote(name), id));
  const DatabaseInner& state = db.inner();
  FileOps& ops = *state.supervisor->file_ops;
  QUELM_TRY(create_dirs(keyspace_folder(state.config.path, id), ops, 0777));
  return open_keyspace(id, db, std::move(name), std::move(options));
}

KeyspaceResult<Keyspace> open_keyspace(uint64_t id, const Database& db, std::string name, CreateOptions options) {
  const DatabaseInner& state = db.inner();
  const SupervisorInner& sup = *state.supervisor;
  const std::string folder = keyspace_folder(state.config.path, id);
  store::lsm::Config base =
      QUELM_TRY(store::lsm::Config::create(folder, sup.seqno, sup.visible_seqno, sup.file_ops));
  base.use_cache(state.config.cache).use_descriptor_table(state.config.descriptor_table);
  base.seqno_gate = sup.seqno_gate;
  base.read_only = state.config.read_only || !state.writing.load();
  store::AnyTree tree = QUELM_TRY(store::lsm::open_tree(apply_to_base_config(std::move(base), options)));
  return Keyspace(std::make_shared<KeyspaceInner>(id, std::move(name), std::move(options), std::move(tree),
                                                  state.supervisor, state.poison, state.stats,
                                                  state.active_thread_counter, state.worker_pool->sender,
                                                  state.locked_file));
}

}  // namespace quelm::ostrel
