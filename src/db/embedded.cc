#include "db/embedded.h"

#include <memory>
#include <utility>

#include "base/alloc.h"
#include "base/log.h"
#include "db/index_currency.h"
#include "db/log_targets.h"
#include "index/graph_search.h"

namespace quelm {
Error read_only_handle_error() {
  return Error::validation("read_only", "this operation is not available when QuelmDB is opened read-only");
}

Embedded::Embedded(std::shared_ptr<StorageEngine> engine, Config config, std::shared_ptr<AuditLogger> audit,
                   std::shared_ptr<FileOps> file_ops)
    : slot_(std::make_shared<EngineSlot>()),
      config_(std::move(config)),
      audit_(std::move(audit)),
      file_ops_(std::move(file_ops)),
      supersede_(std::make_shared<std::mutex>()) {
  slot_->engine = std::move(engine);
}

namespace {

// A writable open checks the derived indexes against the records (check_derived_indexes_at_open:
// after a crash only the keys the replay wrote, where it can), unless the engine took a valid
// clean-close mark (storage/engine/clean_close.h): the indexes agreed with the records when the
// store last reached this state. Either way the session starts vouched for.
//
// The check comes after the engine's open has written (it must see the records the log's
// replay restored), so the engine's open checked first every stored record this check reads and
// read the derived partitions through (`read`, which the check compares instead of reading them
// again; none when the engine did not read them): damage in them refuses the open before any
// file changed, never here after the replay. What can still fail here is a read or a write of
// the store itself.
Result<DerivedCheckAtOpen> settle_derived_indexes_at_open(const StorageEngine& engine,
                                                          std::shared_ptr<DerivedCheckRead> read) {
  if (engine.read_only()) return DerivedCheckAtOpen::NotRun;
  DerivedIndexLedger& ledger = engine.derived_index_ledger();
  if (engine.opened_after_clean_close()) {
    log_info(kEmbeddedTarget, "derived index check skipped: the last close left them current");
    ledger.note_verified_at_open();
    return DerivedCheckAtOpen::SkippedAfterCleanClose;
  }
  DerivedIndexLedger::Debt debt = ledger.owe("the check at open");
  QUELM_TRY(check_derived_indexes_at_open(engine, std::move(read)));
  debt.settle();
  ledger.note_verified_at_open();
  // The open's passes over the log's records and the check's reads are freed by now, spread over
  // the heap between what the session keeps: their pages go back to the system rather than stay
  // with the allocator for the session's life (after a crash of 30,000 puts, 40 MB and more).
  return_free_heap();
  return DerivedCheckAtOpen::Ran;
}

}  // namespace

Result<Embedded> Embedded::open_with_config(Config config, EmbeddedOpenOptions options) {
  log_info(kEmbeddedTarget, "open_with_config");
  auto open_steps = [](Config cfg, EmbeddedOpenOptions opts) -> Result<Embedded> {
    set_prefetch_mode_once(cfg.prefetch);
    std::shared_ptr<FileOps> file_ops = opts.engine.file_ops;
    // The engine reads the derived partitions before its first write, where their damage
    // refuses the open, and the check below compares that read (each block read once).
    auto derived_read = std::make_shared<std::shared_ptr<DerivedCheckRead>>();
    opts.engine.read_derived_partitions = [derived_read](const StorageBackend& backend,
                                                         const ReplayedWrites& replayed) -> Status {
      *derived_read = QUELM_TRY(read_derived_for_check(backend, replayed));
      return ok();
    };
    opts.engine.caller_starts_background = true;
    std::shared_ptr<StorageEngine> engine =
        QUELM_TRY(StorageEngine::open_with_config(cfg.storage_path, cfg, std::move(opts.engine)));
    std::shared_ptr<AuditLogger> audit =
        open_configured_audit_log(cfg, opts.audit_file_ops ? opts.audit_file_ops : file_ops);
    // On failure the engine goes out of scope here, and with it its files.
    const DerivedCheckAtOpen check = QUELM_TRY(settle_derived_indexes_at_open(*engine, std::move(*derived_read)));
    engine->start_background();
    Embedded handle(std::move(engine), std::move(cfg), std::move(audit), std::move(file_ops));
    handle.derived_check_ = check;
    return handle;
  };
  Result<Embedded> handle = open_steps(std::move(config), std::move(options));
  if (!handle) log_error(kEmbeddedTarget, "open_with_config failed", {{"error", handle.error().message()}});
  return handle;
}

Result<std::shared_ptr<StorageEngine>> Embedded::engine_handle() const {
  std::shared_lock lock(slot_->mu);
  if (!slot_->engine) return fail(err::NotInitialized{});
  return slot_->engine;
}

void Embedded::audit(const AuditEvent& event) const {
  if (!audit_) return;
  if (auto r = audit_->record(event); !r) {
    log_warn(kEmbeddedTarget, "audit record failed", {{"op", event.op}, {"error", r.error().message()}});
  }
}

Status Embedded::flush() const {
  log_info(kEmbeddedTarget, "flush");
  Status result = [&]() -> Status {
    if (read_only()) return fail(read_only_handle_error());
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    return engine->flush();
  }();
  if (!result) log_error(kEmbeddedTarget, "flush failed", {{"error", result.error().message()}});
  return result;
}

void Embedded::close() const {
  log_info(kEmbeddedTarget, "close");
  // The close's flush leaves the log empty and the store's journal either let go (its writes in
  // tables) or synced and small, so that the next open replays little.
  Status flushed = [&]() -> Status {
    if (read_only()) return fail(read_only_handle_error());
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
    return engine->flush_for_close();
  }();
  if (!flushed) log_warn(kEmbeddedTarget, fmt::format("flush failed: {}", flushed.error().message()));
  std::unique_lock lock(slot_->mu);
  // Dropped under the lock: when this was the last reference the engine is torn down here,
  // and engine_handle callers wait for it rather than see a half-closed engine.
  slot_->engine.reset();
}

}  // namespace quelm
