#include "db/export_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "base/unicode.h"
#include "db/export_line.h"
#include "db/export_path.h"
#include "db/validation.h"
#include "model/metrics.h"

namespace quelm {
namespace {

// Lines are handed to the file in pieces of about this size.
constexpr size_t kWriteBufferBytes = 8192;

// The lines of an export, through a write buffer, into the temporary file.
class LineSink {
 public:
  LineSink(int fd, std::string context, FileOps& ops) : fd_(fd), context_(std::move(context)), ops_(ops) {
    buffer_.reserve(2 * kWriteBufferBytes);
  }

  Status add(MemoryRecord record) {
    QUELM_TRY(validate_record_storable(record));
    const MemoryExportLine line = export_line_from_record(std::move(record));
    JsonWriter w(std::move(scratch_));
    write_export_line(w, line);
    scratch_ = QUELM_TRY(std::move(w).finish());
    buffer_ += scratch_;
    buffer_ += '\n';
    if (buffer_.size() >= kWriteBufferBytes) QUELM_TRY(flush());
    return ok();
  }

  Status flush() {
    QUELM_TRY(write_all(fd_, reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(), context_, ops_));
    buffer_.clear();
    return ok();
  }

 private:
  int fd_;
  std::string context_;
  FileOps& ops_;
  std::string buffer_;
  std::string scratch_;  // the last line's text, whose allocation the next line reuses
};

// The temporary file, removed when the export does not get to put it in place.
class TempFile {
 public:
  TempFile(const ExportLocation& at, TempFileAt file, FileOps& ops)
      : dir_(at.dir.get()), name_(std::move(file.name)), fd_(std::move(file.fd)), ops_(ops) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ops_.unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  // From now on the name is not the export's to remove.
  void keep() { kept_ = true; }

 private:
  int dir_;
  std::string name_;
  ScopedFd fd_;
  FileOps& ops_;
  bool kept_ = false;
};

// Puts the synced temporary file at the location's name and syncs the folder. On failure the
// location holds what it held before, except after a plain rename over an old file (a file
// system that cannot swap names), whose folder sync failed.
Status put_in_place(const ExportLocation& at, TempFile& temp, FileOps& ops) {
  const int dir = at.dir.get();
  const char* tmp = temp.name().c_str();
  const char* name = at.name.c_str();
  bool swapped = false;
  // EINVAL: the file system cannot swap names; ENOENT: the old file went meanwhile.
  if (at.replaces) {
    swapped = ops.renameat(dir, tmp, dir, name, RENAME_EXCHANGE) == 0;
    if (!swapped && errno != EINVAL && errno != ENOENT) return fail(Error::io_errno(errno, at.path.string()));
  }
  if (!swapped) {
    if (ops.renameat(dir, tmp, dir, name, 0) != 0) return fail(Error::io_errno(errno, at.path.string()));
    temp.keep();  // the name is gone: it is the export file now
  }
  // After a swap the temporary name holds the previous file, which the guard removes.
  if (auto synced = sync_fd(dir, SyncKind::All, at.path.parent_path().string(), ops); !synced) {
    if (swapped && ops.renameat(dir, tmp, dir, name, RENAME_EXCHANGE) != 0) {
      temp.keep();  // the previous file stays under the temporary name rather than be lost
    } else if (!at.replaces) {
      ops.unlinkat(dir, name, 0);
    }
    return fail(std::move(synced.error()));
  }
  return ok();
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace

Result<ExportReport> write_export_file(const std::optional<std::filesystem::path>& base_dir, std::string_view path,
                                       std::vector<MemoryRecord> records, std::vector<std::string> namespaces,
                                       std::chrono::steady_clock::time_point start, FileOps& ops) {
  const ExportLocation at = QUELM_TRY(open_export_location(base_dir, path, ops));
  const std::string shown = at.path.string();
  TempFile temp(at, QUELM_TRY(create_temp_at(at.dir.get(), 0600, shown, ops)), ops);

  LineSink sink(temp.fd(), shown, ops);
  const uint64_t count = records.size();
  for (MemoryRecord& record : records) QUELM_TRY(sink.add(std::move(record)));
  records.clear();
  QUELM_TRY(sink.flush());
  QUELM_TRY(sync_fd(temp.fd(), SyncKind::Data, shown, ops));
  QUELM_TRY(put_in_place(at, temp, ops));
  metrics::add(metrics::RECORDS_EXPORTED_TOTAL, count);

  ExportReport report;
  report.records_exported = count;
  report.namespaces = std::move(namespaces);
  report.path = unicode::utf8_with_replacement(shown);
  report.duration_ms = elapsed_ms(start);
  return report;
}

}  // namespace quelm
