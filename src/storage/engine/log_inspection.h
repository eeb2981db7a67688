// The writable open's inspection of the log, made before the keyspace store has given the stored
// checkpoint, so that the log's one read can run beside the store's recovery (engine_open.cc).
// Internal to the open: StorageEngine::plan_recovery is the same plan without an early
// inspection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/file_io.h"
#include "base/result.h"
#include "model/config.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/wal_replay.h"
#include "storage/wal/sharded_wal.h"

namespace quelm {

// ShardedWal::inspect of the log at data_dir/quelm.wal from `checkpoint`, with what its read
// found, as a writable open's plan makes it. A guess at the checkpoint costs time, never a
// different verdict: plan_recovery_with takes it only when made at the checkpoint it then reads.
// Changes no file.
struct LogInspection {
  uint64_t checkpoint = 0;
  std::optional<Result<LogShape>> shape;
  LogSurvey survey;
};
LogInspection inspect_log(const std::filesystem::path& data_dir, const Config& config,
                          const std::shared_ptr<FileOps>& file_ops, uint64_t checkpoint);

// StorageEngine::plan_recovery, taking `early` in place of its own inspection when it was made
// at the stored checkpoint (a read-only open inspects on its own, keeping no survey).
Result<RecoveryPlan> plan_recovery_with(const StorageBackend& backend, const std::filesystem::path& data_dir,
                                        const Config& config, bool read_only, bool closed_cleanly,
                                        const std::shared_ptr<FileOps>& file_ops,
                                        std::optional<LogInspection> early);

}  // namespace quelm
