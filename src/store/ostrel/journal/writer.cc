#include "store/ostrel/journal/writer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/result.h"
#include "store/common/hash.h"
#include "store/ostrel/journal/entry.h"

namespace quelm::ostrel::journal {

namespace {
constexpr std::string_view kTarget = "ostrel::journal::writer";

IoError invalid_batch(std::string message) { return IoError::other(std::move(message), "InvalidInput"); }

KeyspaceStatus check_batch(std::span<const BatchItem> items) {
  if (items.size() > UINT32_MAX) return ostrel::fail(invalid_batch(fmt::format("a batch holds at most {} items", UINT32_MAX)));
  for (const BatchItem& item : items) {
    if (item.key.empty() || item.key.size() > kMaxKeyLength) {
      return ostrel::fail(invalid_batch(fmt::format("journal key of {} bytes: keys are 1 to {} bytes long", item.key.size(),
                                            kMaxKeyLength)));
    }
    if (item.value.size() > UINT32_MAX) return ostrel::fail(invalid_batch("journal value over 4294967295 bytes"));
  }
  return {};
}
}  // namespace

std::string_view persist_mode_name(PersistMode mode) {
  switch (mode) {
    case PersistMode::Buffer: return "Buffer";
    case PersistMode::SyncData: return "SyncData";
    case PersistMode::SyncAll: return "SyncAll";
  }
  return "?";
}

Writer::Writer(std::string path, store::File file, uint64_t offset, std::shared_ptr<FileOps> ops)
    : ops_(std::move(ops)), path_(std::move(path)), file_(std::move(file)), file_offset_(offset) {
  buf_.reserve(kWriteBufferSize);
}

KeyspaceResult<Writer> Writer::create_new(const std::string& path, std::shared_ptr<FileOps> ops) {
  auto file = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0666, *ops);
  if (!file) {
    log_error(kTarget, fmt::format("Failed to create journal file at {}: {}", path, file.error().debug()));
    return ostrel::fail(file.error());
  }
  if (auto r = set_len(file->get(), kPreallocatedSize, path, *ops); !r) {
    log_error(kTarget, fmt::format("Failed to set journal file size to {}B at {}: {}", kPreallocatedSize, path,
                                   r.error().debug()));
    return ostrel::fail(r.error());
  }
  if (auto r = sync_fd(file->get(), SyncKind::All, path, *ops); !r) {
    log_error(kTarget, fmt::format("Failed to fsync journal file at {}: {}", path, r.error().debug()));
    return ostrel::fail(r.error());
  }
  return Writer(path, store::File(std::move(*file)), 0, std::move(ops));
}

KeyspaceResult<Writer> Writer::open_append(const std::string& path, std::shared_ptr<FileOps> ops) {
  store::File file(QUELM_TRY(open_fd(path, O_RDWR, 0666, *ops)));
  const uint64_t length = QUELM_TRY(fd_size(file.fd(), path, *ops));
  return Writer(path, std::move(file), length, std::move(ops));
}

bool Writer::compresses(size_t value_length) const {
  return compression_ == store::CompressionType::Lz4 && threshold_ != 0 && value_length >= threshold_;
}

KeyspaceResult<size_t> Writer::write_raw(uint64_t keyspace_id, ByteView key, ByteView value,
                                         store::ValueType value_type, uint64_t seqno) {
  const BatchItem item{keyspace_id, key, value, value_type};
  return write_batch(std::span<const BatchItem>(&item, 1), seqno);
}

KeyspaceResult<size_t> Writer::write_batch(std::span<const BatchItem> items, uint64_t seqno) {
  QUELM_TRY(check_batch(items));
  scratch_.clear();
  (void)Entry{Entry::Start{static_cast<uint32_t>(items.size()), seqno}}.encode_into(scratch_);
  // The checksum covers the item markers' bytes exactly as written.
  store::Hasher64 hasher;
  for (const BatchItem& item : items) {
    const size_t at = scratch_.size();
    QUELM_TRY(serialize_marker_item(scratch_, item.keyspace_id, item.key, item.value, item.value_type,
                                    compresses(item.value.size())));
    hasher.update(ByteView(scratch_).subspan(at));
  }
  (void)Entry{Entry::End{hasher.digest()}}.encode_into(scratch_);
  dirty_ = true;
  QUELM_TRY(append(scratch_));
  return scratch_.size();
}

KeyspaceStatus Writer::append(ByteView bytes) {
  if (buf_.size() + bytes.size() > kWriteBufferSize) QUELM_TRY(flush_buffer());
  if (bytes.size() >= kWriteBufferSize) {
    QUELM_TRY(write_all_at(file_.fd(), bytes.data(), bytes.size(), file_offset_, path_, *ops_));
    file_offset_ += bytes.size();
    return {};
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

KeyspaceStatus Writer::flush_buffer() {
  if (buf_.empty()) return {};
  // Positional: after a failure the same bytes go to the same place on a later attempt.
  QUELM_TRY(write_all_at(file_.fd(), buf_.data(), buf_.size(), file_offset_, path_, *ops_));
  file_offset_ += buf_.size();
  buf_.clear();
  return {};
}

KeyspaceStatus Writer::persist(PersistMode mode) {
  log_event(LogLevel::Trace, kTarget,
            fmt::format("Persisting journal at {} with mode={}", path_, persist_mode_name(mode)));
  if (dirty_) {
    if (auto r = flush_buffer(); !r) {
      log_error(kTarget, fmt::format("Failed to flush journal IO buffers at {}: {}", path_, r.error().debug()));
      return r;
    }
    dirty_ = false;
  }
  if (mode == PersistMode::SyncData) {
    if (auto r = sync_fd(file_.fd(), SyncKind::Data, path_, *ops_); !r) {
      log_error(kTarget, fmt::format("Failed to fsyncdata journal file at {}: {}", path_, r.error().debug()));
      return ostrel::fail(r.error());
    }
  } else if (mode == PersistMode::SyncAll) {
    if (auto r = sync_fd(file_.fd(), SyncKind::All, path_, *ops_); !r) {
      log_error(kTarget, fmt::format("Failed to fsync journal file at {}: {}", path_, r.error().debug()));
      return ostrel::fail(r.error());
    }
  }
  return {};
}

void Writer::replace_file(Writer&& next) {
  path_ = std::move(next.path_);
  file_ = std::move(next.file_);
  file_offset_ = next.file_offset_;
  ops_ = std::move(next.ops_);
  buf_.clear();
  scratch_.clear();
  dirty_ = false;
}

}  // namespace quelm::ostrel::journal
