#include "db/embedded.h"

#include <utility>

#include "base/log.h"
#include "db/log_targets.h"

namespace quelm {
Error read_only_handle_error() {
  return Error::validation("read_only", "this operation is not available when QuelmDB is opened read-only");
}

Embedded::Embedded(std::shared_ptr<StorageEngine> engine, Config config, std::shared_ptr<AuditLogger> audit)
    : slot_(std::make_shared<EngineSlot>()),
      config_(std::move(config)),
      audit_(std::move(audit)),
      supersede_(std::make_shared<std::mutex>()) {
  slot_->engine = std::move(engine);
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
  if (read_only()) return fail(read_only_handle_error());
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(engine_handle());
  return engine->flush();
}

void Embedded::close() const {
  log_info(kEmbeddedTarget, "close");
  if (auto r = flush(); !r) log_warn(kEmbeddedTarget, fmt::format("flush failed: {}", r.error().message()));
  std::unique_lock lock(slot_->mu);
  // Dropped under the lock: when this was the last reference the engine is torn down here,
  // and engine_handle callers wait for it rather than see a half-closed engine.
  slot_->engine.reset();
}

}  // namespace quelm
