// Embedded::open_with_config: the start of every use of a database.
#include <utility>

#include "base/log.h"
#include "db/embedded.h"
#include "db/index_currency.h"
#include "db/log_targets.h"
#include "index/graph_search.h"

namespace quelm {
namespace {
// The audit logger, or none when auditing is off or its file cannot be opened (warned).
std::shared_ptr<AuditLogger> init_audit(const Config& config, const std::shared_ptr<FileOps>& ops) {
  if (!config.audit_log_path) return nullptr;
  auto logger = AuditLogger::open(*config.audit_log_path, config.audit_max_bytes, config.audit_max_files, ops);
  if (!logger) {
    log_warn(kEmbeddedTarget, "audit log disabled: could not open audit_log_path",
             {{"path", config.audit_log_path->string()}, {"error", logger.error().message()}});
    return nullptr;
  }
  return std::move(*logger);
}

}  // namespace

Result<Embedded> Embedded::open_with_config(Config config, EmbeddedOpenOptions options) {
  log_info(kEmbeddedTarget, "open_with_config");
  auto open_steps = [](Config cfg, EmbeddedOpenOptions opts) -> Result<Embedded> {
    set_prefetch_mode_once(cfg.prefetch);
    std::shared_ptr<StorageEngine> engine =
        QUELM_TRY(StorageEngine::open_with_config(cfg.storage_path, cfg, std::move(opts.engine)));
    std::shared_ptr<AuditLogger> audit = init_audit(cfg, opts.audit_file_ops);
    Embedded handle(std::move(engine), std::move(cfg), std::move(audit));
    if (!handle.read_only()) {
      // On failure the handle goes out of scope here, and with it the engine and its files.
      QUELM_TRY(ensure_indexes_current(handle));
    }
    return handle;
  };
  Result<Embedded> handle = open_steps(std::move(config), std::move(options));
  if (!handle) log_error(kEmbeddedTarget, "open_with_config failed", {{"error", handle.error().message()}});
  return handle;
}

}  // namespace quelm
