// The audit log: one compact JSON object per line for every operation that changes or moves
// records, written and handed to the operating system as each operation finishes (no
// fsync), and rotated by size into numbered files "<path>.1" (newest) .. "<path>.<max_files>"
// (oldest, deleted at the next rotation).
//
// Line format, members in this order with no blanks:
//   {"timestamp":"2026-01-02T03:04:05Z","op":"put","namespace":"agent/main","key":"k",
//    "outcome":"ok","reason":null}
// "reason" is always present (null when absent); "request_id" only when set.
//
// Thread-safety: AuditLogger is thread-safe; record() calls are serialised by its mutex, so
// lines never interleave within one process. Nothing coordinates two processes writing the
// same file. One logger is shared (std::shared_ptr) by every copy of a database handle and
// closes its file when the last owner goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/result.h"
#include "base/rfc3339.h"
#include "model/config.h"

namespace quelm {

// The current UTC time in whole seconds as exactly 20 characters, "YYYY-MM-DDTHH:MM:SSZ".
std::string now_iso();
// The same for a given instant: the epoch when it lies before the epoch, and
// "1970-01-01T00:00:00Z" when its year cannot be written in four digits.
std::string iso_seconds(const Timestamp& t);

struct AuditEvent {
  std::string timestamp;
  std::string op;
  std::string namespace_;  // "N/A" when the operation concerns no single namespace
  std::string key;         // "N/A" when it concerns no single record
  std::string outcome;     // "ok" or "err"
  std::optional<std::string> reason;
  std::optional<std::string> request_id;  // never set by the database itself

  // Stamps the event with now_iso(); request_id stays absent.
  static AuditEvent create(std::string op, std::string namespace_, std::string key, std::string outcome,
                           std::optional<std::string> reason = std::nullopt);

  // The line for this event, without the line feed; Error::Serialization when a text is not
  // valid UTF-8.
  Result<std::string> to_json() const;
};

class AuditLogger {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Creates the parent directories of `path` (0777 before the umask), opens the file for
  // appending (created 0666 before the umask) and builds a logger. max_bytes and max_files
  // of 0 are raised to 1. Failures are Error::Io; the caller decides whether that disables
  // auditing. Every file call goes through `ops`.
  static Result<std::shared_ptr<AuditLogger>> open(const std::filesystem::path& path, uint64_t max_bytes,
                                                   uint32_t max_files, std::shared_ptr<FileOps> ops);

  ~AuditLogger();
  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  // Rotates first when the open file has reached max_bytes, then appends the event's line and
  // writes it out. Io for a failed write or rotation step (a rotation that fails part-way
  // stays where it stopped and is tried again by the next record), Serialization for an
  // event that cannot be encoded.
  Status record(const AuditEvent& event);

  const std::filesystem::path& path() const { return path_; }
  uint64_t max_bytes() const { return max_bytes_; }
  uint32_t max_files() const { return max_files_; }
  // "<path>.<n>"
  std::filesystem::path rotated_path(uint32_t n) const;

 private:
  AuditLogger(std::filesystem::path path, ScopedFd fd, uint64_t max_bytes, uint32_t max_files,
              std::shared_ptr<FileOps> ops);

  Status rotate_locked();
  Status write_out_locked();

  const std::filesystem::path path_;
  const uint64_t max_bytes_;
  const uint32_t max_files_;
  const std::shared_ptr<FileOps> ops_;
  std::mutex mu_;
  ScopedFd fd_;          // guarded by mu_
  std::string pending_;  // guarded by mu_; bytes not yet accepted by the file
};

// The database open's audit step: nullptr when the configuration names no audit log path;
// otherwise the logger for `audit_log_path` with `audit_max_bytes` and `audit_max_files`.
// When the log cannot be opened it emits the warning "audit log disabled: could not open
// audit_log_path" (fields "path" and "error") and returns nullptr; the open goes on. Every
// file call goes through `ops`.
std::shared_ptr<AuditLogger> open_configured_audit_log(const Config& config, std::shared_ptr<FileOps> ops);

// Records the event when there is a logger; a failure is emitted as the warning "audit
// record failed" (field "error") and never reaches the audited operation.
void audit_or_warn(AuditLogger* logger, const AuditEvent& event);

}  // namespace quelm
