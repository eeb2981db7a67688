// Embedded: the database handle. Every operation of the database API is a method of it (or a
// function taking it) and starts by asking it for the open engine with engine_handle.
//
// A handle is four things: the engine slot (a reader-writer lock over the shared engine, empty
// once closed), its own copy of the configuration, the audit logger when auditing is on, and
// the supersede lock. Copying a handle copies the configuration and shares the other three, so
// closing through one copy closes the database for every copy. There is no half-open handle:
// open_with_config returns an open one or an error, having released what it acquired.
//
// Thread-safety: every method may run on any thread on any copy.
//  - slot mu guards slot engine: engine_handle holds it shared only while it copies the
//    reference; close holds it exclusive while it empties the slot and drops its reference,
//    so an engine torn down by close is torn down under that lock and engine_handle callers
//    wait for it. Nobody holds it while using the engine.
//  - the audit logger guards itself.
//  - the supersede lock is held by supersede for its whole run and by nothing else.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/file_io.h"
#include "base/result.h"
#include "model/audit.h"
#include "model/config.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

// What the caller decides of an open beyond the configuration.
struct EmbeddedOpenOptions {
  EngineOpenOptions engine;  // backend factories (the keyspace store's for BackendKind::Ostrel), probes, file layer
  std::shared_ptr<FileOps> audit_file_ops;  // null: the operating system's
};

class Embedded {
 public:
  // Opens the database the configuration names: fixes the process-wide
  // prefetch mode the first time any handle opens, opens the engine at config.storage_path,
  // sets up auditing when audit_log_path is set (a failure only warns "audit log disabled:
  // could not open audit_log_path" and leaves auditing off) and, unless read-only, brings the
  // derived indexes up to date (ensure_indexes_current). The first failing step's error is
  // returned, after an error event, with everything released.
  static Result<Embedded> open_with_config(Config config, EmbeddedOpenOptions options = {});

  // A new reference to the open engine, or NotInitialized ("Engine not initialized") once the
  // handle is closed. The reference keeps the engine alive past a concurrent close.
  Result<std::shared_ptr<StorageEngine>> engine_handle() const;

  // Writes one audit record when auditing is on. Never fails the caller: a failed record is
  // only warned ("audit record failed" with op and error).
  void audit(const AuditEvent& event) const;

  // Read-only: Validation "read_only". Otherwise flushes the engine: its backend is made
  // durable. A closed handle gives NotInitialized.
  Status flush() const;

  // Flushes (a failure is only warned, "flush failed: {}"), then empties the slot and drops this
  // handle's engine reference under the slot's write lock. Always succeeds; closing again only
  // warns "flush failed: Engine not initialized".
  void close() const;

  const Config& config() const { return config_; }
  bool read_only() const { return config_.read_only; }
  // Present only while auditing is on.
  const std::shared_ptr<AuditLogger>& audit_logger() const { return audit_; }
  // Held by supersede for its whole run, through every copy of the handle.
  std::mutex& supersede_lock() const { return *supersede_; }

 private:
  struct EngineSlot {
    mutable std::shared_mutex mu;
    std::shared_ptr<StorageEngine> engine;  // guarded by mu; empty once closed
  };

  Embedded(std::shared_ptr<StorageEngine> engine, Config config, std::shared_ptr<AuditLogger> audit);

  std::shared_ptr<EngineSlot> slot_;
  Config config_;
  std::shared_ptr<AuditLogger> audit_;
  std::shared_ptr<std::mutex> supersede_;
};

// The refusal of an operation the handle does not offer on a read-only database.
Error read_only_handle_error();

}  // namespace quelm
