#include "store/ostrel/worker.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/result.h"
#include "store/lsm/tree.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/keyspace.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel {

namespace {

void sleep_resuming(std::chrono::microseconds duration) {
  timespec left{time_t(duration.count() / 1'000'000), long(duration.count() % 1'000'000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Steps 6 and 7 of a Rotate (and the end of a Flush): the snapshot watermark rises, then every
// tree drops the versions no snapshot can read any more. Only the versions the held snapshots
// and the next ones read stay, not all those since the oldest snapshot: each install keeps
// the memtables of its time alive, and those the write buffer's limit no longer counts once
// flushed, so a snapshot held across many flushes would keep every memtable written after it.
void collect_old_versions(const SupervisorInner& sup) {
  sup.snapshot_tracker.advance_after_rotation();
  const std::vector<uint64_t> read_points = sup.snapshot_tracker.read_points();
  const std::shared_lock map(sup.keyspace_map->mu);
  for (const auto& [name, keyspace] : sup.keyspace_map->all()) {
    const store::Tree& tree = keyspace.tree().tree();
    store::VersionHistoryLock history = tree.get_version_history_lock();
    if (auto gc = history.super_versions().keep_for_read_points(tree.config().path, read_points, tree.file_ops());
        !gc) {
      log_warn(kKeyspaceTarget,
               fmt::format("Version history GC failed for keyspace {}: {}", debug_quote(name), gc.error().debug()));
    }
  }
}

KeyspaceStatus journal_maintenance(const SupervisorInner& sup) {
  return sup.journal->release_flushed(*sup.journal_manager);
}

KeyspaceStatus handle_flush(const WorkerContext& worker) {
  const SupervisorInner& sup = *worker.supervisor;
  const std::optional<std::shared_ptr<FlushTask>> task = sup.flush_manager->take();
  // Step 2: the journal rotates once its active file is past the threshold, also when no
  // memtable waits: a write that took the journal past it asks so (journal::write_asks_rotation).
  // The rotation asks the keyspaces that hold the sealed journal's writes in memtables to flush
  // them, and the release after their flushes lets it go: the journals on disk then hold little
  // more than the threshold beyond the tables, which is all the open after a crash reads. With
  // no memtable to flush, it waits until every sealed journal is let go: a write's rotation
  // that came sooner would only add a journal the same flushes must let go, and at a threshold
  // below a write's bytes every write asks for one.
  const journal::WhileSealedListed while_listed = task ? journal::WhileSealedListed::kRotate
                                                       : journal::WhileSealedListed::kWait;
  const bool rotated = QUELM_TRY(rotate_journal_past(sup, sup.db_config.journal_rotation_threshold, while_listed));
  if (!task) return rotated ? journal_maintenance(sup) : KeyspaceStatus{};
  const Keyspace& keyspace = (*task)->keyspace;
  // A table on disk must never hold a write whose log record or journal batch a power cut could
  // still take.
  QUELM_TRY(make_journal_durable_for_table(sup));
  QUELM_TRY(run_flush_worker(keyspace, sup.write_buffer_manager, sup.snapshot_tracker));
  for (size_t i = 0; i < worker.thread_count; ++i) (void)worker.sender.try_send(worker_message::Compact{keyspace});
  // The versions from before the flush hold its memtables; dropping the ones no snapshot reads
  // gives their memory back now rather than at the next rotation.
  collect_old_versions(sup);
  return journal_maintenance(sup);
}

KeyspaceStatus handle_compact(const WorkerContext& worker, const worker_message::Compact& message) {
  if (worker.thread_count >= 2 && worker.index == 0) {
    // Never waits on its own channel: a full channel drops the request, and the next flush
    // of the keyspace asks again.
    (void)worker.sender.try_send(message);
    return {};
  }
  const Keyspace& keyspace = message.keyspace;
  const SupervisorInner& sup = *worker.supervisor;
  Stats& stats = *worker.stats;
  log_event(LogLevel::Trace, kCompactionWorkerTarget,
            fmt::format("Checking compaction strategy for keyspace {}", debug_quote(keyspace.name())));
  const auto strategy = keyspace.options().compaction_strategy;
  stats.active_compaction_count.fetch_add(1);
  log_debug(kCompactionWorkerTarget, fmt::format("Compacting keyspace {}", debug_quote(keyspace.name())));
  const auto start = std::chrono::steady_clock::now();
  if (auto compacted = keyspace.tree().tree().compact(strategy, sup.snapshot_tracker.gc_watermark()); !compacted) {
    log_error(kCompactionWorkerTarget, fmt::format("Compaction failed: {}", compacted.error().debug()));
    stats.active_compaction_count.fetch_sub(1);
    return ostrel::fail(Error(err::Storage(compacted.error())));
  }
  sleep_resuming(std::chrono::milliseconds(1));
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  stats.time_compacting_us.fetch_add(elapsed.count() > 0 ? uint64_t(elapsed.count()) : 0);
  stats.active_compaction_count.fetch_sub(1);
  stats.compactions_completed.fetch_add(1);
  return {};
}

KeyspaceStatus handle_rotate(const WorkerContext& worker, const worker_message::Rotate& message) {
  const SupervisorInner& sup = *worker.supervisor;
  const bool sealed = QUELM_TRY(seal_active_memtable(sup, message.keyspace, message.memtable_id));
  if (!sealed) return {};
  sup.flush_manager->enqueue(std::make_shared<FlushTask>(FlushTask{message.keyspace}));
  // Never waits on its own channel: when the Flush does not fit, this worker runs it now.
  if (!worker.sender.try_send(worker_message::Flush{})) QUELM_TRY(handle_flush(worker));
  collect_old_versions(sup);
  return journal_maintenance(sup);
}

struct WorkerThread {
  WorkerContext context;
  std::shared_ptr<std::atomic<uint64_t>> active_thread_counter;

  void run() {
    try {
      loop();
    } catch (...) {
      context.dart.poison_after_panic();
    }
    active_thread_counter->fetch_sub(1);
  }

  void loop() {
    while (true) {
      std::optional<WorkerMessage> message = context.receiver.recv();
      if (!message) return;  // the channel is closed: as for Close
      // Formatted only for a sink: the message's quoted name costs as much as a small flush.
      if (log_enabled()) {
        log_event(LogLevel::Trace, kWorkerPoolTarget,
                  fmt::format("Worker #{} got message: {}", context.index, worker_message_debug(*message)));
      }
      if (std::holds_alternative<worker_message::Close>(*message)) {
        log_debug(kWorkerPoolTarget, fmt::format("Worker #{} closes because DB is dropping", context.index));
        return;
      }
      if (auto handled = handle_worker_message(context, std::move(*message)); !handled) {
        log_error(kWorkerPoolTarget, fmt::format("Worker #{} crashed: {}", context.index, handled.error().debug()));
        context.dart.signal().set(handled.error());
        return;
      }
      const SupervisorInner& sup = *context.supervisor;
      journal::ask_again_to_release_oldest(*sup.journal_manager, sup.db_config.max_journaling_size_in_bytes);
    }
  }
};

}  // namespace

KeyspaceResult<bool> rotate_journal_past(const SupervisorInner& sup, uint64_t rotation_threshold,
                                         journal::WhileSealedListed while_listed) {
  log_event(LogLevel::Trace, kWorkerPoolTarget, "acquiring journal lock to maybe rotate journal");
  const journal::Journal::WatermarkSource watermarks = [&] {
    const std::shared_lock map(sup.keyspace_map->mu);
    return build_seqno_map(*sup.keyspace_map);
  };
  return sup.journal->maybe_rotate_with(*sup.journal_manager, watermarks, sup.db_config.max_journaling_size_in_bytes,
                                        rotation_threshold, while_listed);
}

void PoisonDart::poison_after_panic() const {
  log_error(kPoisonTarget, "Poisoning database because of panic in background worker");
  signal_.set("a background worker ended by an exception");
}

std::vector<journal::EvictionWatermark> build_seqno_map(const KeyspaceMap& keyspaces) {
  std::vector<journal::EvictionWatermark> out;
  for (const auto& [name, keyspace] : keyspaces.all()) {
    if (const std::optional<uint64_t> seqno = keyspace.tree().tree().get_highest_memtable_seqno()) {
      out.push_back({keyspace.inner(), *seqno});
    }
  }
  return out;
}

KeyspaceStatus run_flush_worker(const Keyspace& keyspace, const WriteBufferManager& write_buffer_manager,
                                const SnapshotTracker& snapshot_tracker) {
  log_debug(kFlushWorkerTarget, fmt::format("Flushing keyspace {}", debug_quote(keyspace.name())));
  const uint64_t gc_watermark = snapshot_tracker.gc_watermark();
  const store::Tree& tree = keyspace.tree().tree();
  const std::unique_lock flush_lock = tree.get_flush_lock();
  // Taken under the flush lock, so these are the memtables the flush writes (a rotation in
  // between adds one it writes too, whose memory the next recount takes off).
  // The version is held while its list is read: another thread may install a newer one, and
  // the list lives only as long as a version holds it.
  uint64_t memory = 0;
  const store::SuperVersion version = tree.newest_super_version();
  for (const store::MemtablePtr& m : *version.sealed_memtables) memory += m->memory_usage();
  const store::StoreResult<std::optional<uint64_t>> flushed = keyspace.tree().flush(gc_watermark);
  if (!flushed) {
    log_error(kFlushWorkerTarget, fmt::format("Flush error: {}", flushed.error().debug()));
    return ostrel::fail(Error(err::Storage(flushed.error())));
  }
  if (*flushed) {
    write_buffer_manager.free(memory);
    log_debug(kFlushWorkerTarget, "Flush completed");
  } else {
    log_event(LogLevel::Trace, kFlushWorkerTarget, "Flush did not return a table");
  }
  return {};
}

KeyspaceStatus make_journal_durable_for_table(const SupervisorInner& sup) {
  return sup.journal->with_writer([](journal::Writer& w) { return w.persist(journal::PersistMode::SyncData); })
      .and_then([](KeyspaceStatus s) { return s; });
}

KeyspaceResult<bool> seal_active_memtable(const SupervisorInner& sup, const Keyspace& keyspace, uint64_t memtable_id) {
  log_event(LogLevel::Trace, kWorkerPoolTarget, "acquiring journal lock");
  // Sealed under the journal's lock, so that no write lands between the check and the seal,
  // and synced before it goes: a flush running beside this one may already have synced the
  // journal for its table and take this memtable too, as it takes every sealed one.
  return sup.journal
      ->with_writer([&](journal::Writer& w) -> KeyspaceResult<bool> {
        log_debug(kKeyspaceTarget, fmt::format("Rotating keyspace {}", debug_quote(keyspace.name())));
        const store::Tree& tree = keyspace.tree().tree();
        if (tree.active_memtable()->id() != memtable_id) return false;  // another rotation came first
        if (!QUELM_TRY(tree.rotate_memtable(QUELM_TRY(journal::journal_id_of(w.path()))))) {
          log_debug(kKeyspaceTarget, "Got no sealed memtable, someone beat us to it");
          return false;
        }
        QUELM_TRY(w.persist(journal::PersistMode::SyncData));
        return true;
      })
      .and_then([](KeyspaceResult<bool> r) { return r; });
}

KeyspaceStatus flush_all_to_tables(const SupervisorInner& sup) {
  std::vector<Keyspace> keyspaces;
  {
    const std::shared_lock map(sup.keyspace_map->mu);
    for (const auto& [name, keyspace] : sup.keyspace_map->all()) keyspaces.push_back(keyspace);
  }
  for (const Keyspace& keyspace : keyspaces) {
    const store::Tree& tree = keyspace.tree().tree();
    // Synced under the seal's hold: a worker's flush of the keyspace may take the memtable
    // before this thread's own flush does.
    QUELM_TRY(sup.journal
                  ->with_writer([&](journal::Writer& w) -> KeyspaceStatus {
                    QUELM_TRY(tree.rotate_memtable(QUELM_TRY(journal::journal_id_of(w.path()))));
                    return w.persist(journal::PersistMode::SyncData);
                  })
                  .and_then([](KeyspaceStatus s) { return s; }));
    QUELM_TRY(run_flush_worker(keyspace, sup.write_buffer_manager, sup.snapshot_tracker));
  }
  // A threshold of 0 seals any journal that holds a batch; the watermarks are taken under its
  // lock, so a write that came after a keyspace's flush keeps the journal it lies in.
  const journal::Journal::WatermarkSource watermarks = [&] {
    const std::shared_lock map(sup.keyspace_map->mu);
    return build_seqno_map(*sup.keyspace_map);
  };
  QUELM_TRY(sup.journal->maybe_rotate_with(*sup.journal_manager, watermarks,
                                           sup.db_config.max_journaling_size_in_bytes, 0));
  collect_old_versions(sup);
  return journal_maintenance(sup);
}

KeyspaceStatus handle_worker_message(const WorkerContext& worker, WorkerMessage message) {
  struct Visitor {
    const WorkerContext& worker;
    KeyspaceStatus operator()(const worker_message::Flush&) const { return handle_flush(worker); }
    KeyspaceStatus operator()(const worker_message::Compact& m) const { return handle_compact(worker, m); }
    KeyspaceStatus operator()(const worker_message::Rotate& m) const { return handle_rotate(worker, m); }
    KeyspaceStatus operator()(const worker_message::Close&) const { return {}; }
  };
  return std::visit(Visitor{worker}, message);
}

KeyspaceStatus start_workers(WorkerPool& pool, size_t thread_count, const Supervisor& supervisor,
                             const std::shared_ptr<Stats>& stats, const PoisonDart& dart,
                             const std::shared_ptr<std::atomic<uint64_t>>& active_thread_counter) {
  log_debug(kWorkerPoolTarget, fmt::format("Starting worker pool with {} threads", thread_count));
  const std::lock_guard lock(pool.threads_mu);
  for (size_t index = 0; index < thread_count; ++index) {
    active_thread_counter->fetch_add(1);
    log_event(LogLevel::Trace, kWorkerPoolTarget, fmt::format("Starting ostrel worker thread #{}", index));
    WorkerThread worker{WorkerContext{index, thread_count, supervisor, pool.receiver, pool.sender, stats, dart},
                        active_thread_counter};
    try {
      std::thread thread([worker = std::move(worker)]() mutable {
        pthread_setname_np(pthread_self(), "ostrel:worker");
        worker.run();
      });
      pool.threads.push_back(std::move(thread));
    } catch (const std::system_error& e) {
      active_thread_counter->fetch_sub(1);
      return ostrel::fail(IoError::from_errno(e.code().value(), "starting a store worker"));
    }
  }
  return {};
}

}  // namespace quelm::ostrel
