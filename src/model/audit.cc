/*
 * Appends audit events as JSON lines to a log file and moves that file aside once it has grown to
 * a set size. An event goes from AuditEvent::create to record(), which encodes it without the
 * lock, then under mu_ checks the file size, rotates if due, queues the line in pending_ and
 * writes it out. The helpers whose names end in _locked share pending_ and fd_ and expect the
 * caller to hold mu_. The free functions at the end turn open and write failures into warnings, so
 * their callers carry on.
 */
#include "model/audit.h"

#include <fcntl.h>

#include <cerrno>

#include "base/json.h"
#include "base/log.h"

namespace quelm {
namespace {

constexpr std::string_view kEpochText = "1970-01-01T00:00:00Z";

// Any failure to inspect the path counts as absence: the rename or removal that follows
// reports what matters.
bool exists_for_rotation(const std::filesystem::path& p, FileOps& ops) {
  const auto status = file_status(p, ops);
  return status && status->has_value();
}

Result<ScopedFd> open_append(const std::filesystem::path& p, FileOps& ops) {
  // O_APPEND without O_TRUNC keeps what an earlier run wrote, so those bytes count towards the
  // next rotation.
  auto fd = open_fd(p, O_WRONLY | O_CREAT | O_APPEND, 0666, ops);
  if (!fd) return fail(Error::io_errno(fd.error().code, p.string()));
  return std::move(*fd);
}

}  // namespace

std::string iso_seconds(const Timestamp& t) {
  const Timestamp whole{t.seconds < 0 ? 0 : t.seconds, 0};
  std::string text = format_rfc3339(whole, Rfc3339Fraction::kNone, Rfc3339Offset::kZ);
  if (text.size() != kEpochText.size()) return std::string(kEpochText);  // year beyond 9999
  return text;
}

std::string now_iso() { return iso_seconds(Timestamp::now()); }

AuditEvent AuditEvent::create(std::string op, std::string namespace_, std::string key, std::string outcome,
                              std::optional<std::string> reason) {
  // The time is taken here, before record() waits for the lock, so lines from two threads can
  // stand in the file out of timestamp order.
  return AuditEvent{now_iso(),       std::move(op),     std::move(namespace_), std::move(key),
                    std::move(outcome), std::move(reason), std::nullopt};
}

Result<std::string> AuditEvent::to_json() const {
  JsonWriter w;
  w.begin_object();
  w.key("timestamp").string(timestamp);
  w.key("op").string(op);
  w.key("namespace").string(namespace_);
  w.key("key").string(key);
  w.key("outcome").string(outcome);
  w.key("reason").opt_string(reason);
  if (request_id) w.key("request_id").string(*request_id);
  w.end_object();
  return std::move(w).finish();
}

Result<std::shared_ptr<AuditLogger>> AuditLogger::open(const std::filesystem::path& path, uint64_t max_bytes,
                                                       uint32_t max_files, std::shared_ptr<FileOps> ops) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_dirs(parent, *ops); !made) return fail(Error::io_errno(made.error().code, parent.string()));
  }
  ScopedFd fd = QUELM_TRY(open_append(path, *ops));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<AuditLogger>(new AuditLogger(path, std::move(fd), max_bytes == 0 ? 1 : max_bytes,
                                                      max_files == 0 ? 1 : max_files, std::move(ops)));
}

AuditLogger::AuditLogger(std::filesystem::path path, ScopedFd fd, uint64_t max_bytes, uint32_t max_files,
                         std::shared_ptr<FileOps> ops)
    : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files), ops_(std::move(ops)), fd_(std::move(fd)) {
  // A starting capacity, not a limit: the string grows for longer lines.
  pending_.reserve(kBufferSize);
}

// An earlier failed write may have left bytes in pending_. They get one more try here, while fd_
// is still open; it is destroyed after this body.
AuditLogger::~AuditLogger() {
  std::lock_guard<std::mutex> lock(mu_);
  (void)write_out_locked();  // best effort: nothing can report a failure here
}

std::filesystem::path AuditLogger::rotated_path(uint32_t n) const {
  std::filesystem::path p = path_;
  p += "." + std::to_string(n);
  return p;
}

// Needs mu_ held. If 300 bytes are pending and the file takes 120 before an error, the other 180
// stay and go out ahead of the next event, so no accepted byte is written twice.
Status AuditLogger::write_out_locked() {
  size_t done = 0;
  if (auto w = write_all(fd_.get(), reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size(), {}, *ops_,
                         &done);
      !w) {
    pending_.erase(0, done);  // keep only what the file has not taken
    const int err = w.error().code != 0 ? w.error().code : EIO;
    return fail(Error::io_errno(err, path_.string()));
  }
  pending_.clear();
  return ok();
}

// Needs mu_ held. Pending bytes go out first, so that they land in the file they were meant for.
Status AuditLogger::rotate_locked() {
  QUELM_TRY(write_out_locked());
  const std::filesystem::path oldest = rotated_path(max_files_);
  if (exists_for_rotation(oldest, *ops_) && ops_->unlink(oldest.c_str()) != 0) {
    return fail(Error::io_errno(errno, oldest.string()));
  }
  // Runs from the highest number down so that each target name is already free. With max_files_ 3:
  // ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2", then the live file becomes ".1". With 1
  // the loop does not run.
  for (uint32_t i = max_files_; i >= 2; --i) {
    const std::filesystem::path from = rotated_path(i - 1);
    if (exists_for_rotation(from, *ops_) && ops_->rename(from.c_str(), rotated_path(i).c_str()) != 0) {
      return fail(Error::io_errno(errno, from.string()));
    }
  }
  if (ops_->rename(path_.c_str(), rotated_path(1).c_str()) != 0) return fail(Error::io_errno(errno, path_.string()));
  fd_ = QUELM_TRY(open_append(path_, *ops_));
  pending_.clear();
  return ok();
}

Status AuditLogger::record(const AuditEvent& event) {
  // Encode before taking the lock: a failure here touches nothing.
  std::string line = QUELM_TRY(event.to_json());
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(mu_);
  // A size that cannot be found skips the rotation; the line is still written.
  if (const auto size = fd_size(fd_.get(), {}, *ops_); size && *size >= max_bytes_) QUELM_TRY(rotate_locked());
  // The size was tested before this line was added, so a 99-byte file with a limit of 100 still
  // takes the whole line and rotates at the next record.
  pending_ += line;
  return write_out_locked();
}

std::shared_ptr<AuditLogger> open_configured_audit_log(const Config& config, std::shared_ptr<FileOps> ops) {
  if (!config.audit_log_path) return nullptr;
  auto logger = AuditLogger::open(*config.audit_log_path, config.audit_max_bytes, config.audit_max_files,
                                  std::move(ops));
  if (!logger) {
    log_warn("quelmdb::audit", "audit log disabled: could not open audit_log_path",
             {{"path", config.audit_log_path->string()}, {"error", logger.error().message()}});
    return nullptr;
  }
  return std::move(*logger);
}

void audit_or_warn(AuditLogger* logger, const AuditEvent& event) {
  if (logger == nullptr) return;
  if (auto r = logger->record(event); !r) {
    log_warn("quelmdb::audit", "audit record failed", {{"error", r.error().message()}});
  }
}

}  // namespace quelm
