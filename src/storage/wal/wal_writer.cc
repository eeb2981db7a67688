/*
 * Appends hash-chained records to one log file through a memory buffer. open either writes a fresh
 * header or has recover_existing find the valid end of the file, and both leave the position and
 * chain hash from which appends go on. append and batch_append encode, append_payloads frames,
 * write_buffered stores or writes the bytes and apply_sync_policy decides on a sync. Between
 * successful calls `position_` equals `flushed_` plus the buffered bytes. A failed write or sync
 * sets `failed_`, which check_usable tests at the start of every later append, sync, write_out and
 * replacement.
 */
#include "storage/wal/wal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/wal/log_targets.h"
#include "storage/wal/wal_reader.h"

namespace quelm {
namespace {

size_t clamp_buffer(size_t requested) { return std::clamp(requested, kWalMinBuffer, kWalMaxBuffer); }

}  // namespace

WalWriter::WalWriter(std::filesystem::path path, ScopedFd fd, const WalWriterOptions& options)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      ops_(options.file_ops),
      capacity_(clamp_buffer(options.buffer_size)),
      max_file_size_(options.max_file_size),
      sync_mode_(options.sync_mode),
      flush_threshold_(options.flush_threshold) {
  buffer_.reserve(capacity_);
}

WalWriter::~WalWriter() {
  // What a failed writer still buffers would land behind a possibly partial record; the
  // next open's recovery must see the file as the failure left it.
  if (!failed_ && !buffer_.empty()) (void)flush_buffer();
}

Result<std::unique_ptr<WalWriter>> WalWriter::open_with_buffer(const std::filesystem::path& path, uint8_t sync_mode,
                                                               size_t buffer_size,
                                                               std::optional<uint64_t> flush_threshold,
                                                               std::shared_ptr<FileOps> file_ops) {
  WalWriterOptions options;
  options.file_ops = std::move(file_ops);
  options.sync_mode = sync_mode;
  options.buffer_size = buffer_size;
  options.flush_threshold = flush_threshold;
  return open(path, options);
}

Result<std::unique_ptr<WalWriter>> WalWriter::open(const std::filesystem::path& path,
                                                   const WalWriterOptions& options, const ScannedFile* scanned) {
  FileOps& ops = *options.file_ops;
  auto fd = QUELM_TRY(open_fd(path, O_RDWR | O_CREAT, 0666, ops));
  uint64_t len = QUELM_TRY(fd_size(fd.get(), path.string(), ops));
  // A file of exactly header length is looked at too, since its bytes may be torn though its
  // length is right. If the header proves whole, `len` stays as it is and recover_existing opens a
  // file without records.
  if (len > 0 && len <= kWalHeaderSize) {
    // A crash during a creation, before its header was synced, may leave it cut or torn, with
    // no record after it: the file is created again.
    uint8_t raw[kWalHeaderSize];
    QUELM_TRY(read_exact_at(fd.get(), raw, size_t(len), 0, path.string(), ops));
    if (is_torn_fresh_header(ByteView(raw, size_t(len)))) {
      log_warn(kWalTarget, "WAL: a file holds only part of a fresh header; writing it again",
               {{"path", path.string()}, {"len", len}});
      QUELM_TRY(set_len(fd.get(), 0, path.string(), ops));
      len = 0;
    }
  }
  std::unique_ptr<WalWriter> writer(new WalWriter(path, std::move(fd), options));
  if (len == 0) {
    // The header is synced before any record is written: at a power cut a record's pages may
    // reach the disk before the header's, and a file whose header does not read in front of
    // records is refused as damage, never cut. The directory entry is made durable before any
    // record can be acknowledged, or a crash could take a synced record away together with its
    // file name.
    QUELM_TRY(writer->write_header_to(writer->fd_.get(), path.string()));
    if (options.sync_dir_on_create) QUELM_TRY(sync_parent_dir(path, ops));
    writer->created_ = true;
    writer->position_ = writer->flushed_ = kWalHeaderSize;
  } else {
    QUELM_TRY(writer->recover_existing(len, scanned));
  }
  return writer;
}

Status WalWriter::write_header_to(int fd, std::string_view context) {
  const auto header = WalHeader::create(kWalVersion).serialize();
  QUELM_TRY(write_all_at(fd, header.data(), header.size(), 0, context, *ops_));
  QUELM_TRY(sync_fd(fd, SyncKind::Data, context, *ops_));
  return ok();
}

Status WalWriter::recover_existing(uint64_t file_len, const ScannedFile* scanned) {
  uint8_t raw[kWalHeaderSize];
  QUELM_TRY(read_exact_at(fd_.get(), raw, kWalHeaderSize, 0, path_.string(), *ops_));
  const WalHeader header = QUELM_TRY(WalHeader::deserialize(ByteView(raw, kWalHeaderSize)));
  const size_t trailer = wal_trailer_len(header.version);
  // A scan made at another length may no longer describe the file, so its region is dropped and
  // the records are walked again.
  kept_scanned_region_ = scanned != nullptr && scanned->file_len == file_len;
  const ValidRegion region = kept_scanned_region_ ? scanned->region
                                                  : QUELM_TRY(recover_valid_records(path_, file_len, trailer, *ops_));
  // Both refusals have to precede the cut below, or a file that must stay as it was found could
  // already have lost its end.
  if (region.gap_at) return fail(refuse_gap(*region.gap_at, file_len));
  if (region.damaged_record_at) return fail(wal_damaged_record_error(path_, *region.damaged_record_at));
  if (region.valid_len < file_len) {
    log_warn(kWalTarget, "Truncating corrupt or incomplete records at the end of WAL",
             {{"path", path_.string()}, {"expected_len", file_len}, {"valid_len", region.valid_len}});
    // The tail is copied aside before it is cut; if the copy fails, the open ends with the file
    // still at its full length.
    QUELM_TRY(quarantine_corrupt_tail(path_, region.valid_len, file_len, *ops_));
    if (ops_->ftruncate(fd_.get(), off_t(region.valid_len)) != 0) return fail(Error::io_errno(errno, path_.string()));
    QUELM_TRY(sync_fd(fd_.get(), SyncKind::Data, path_.string(), *ops_));
  }
  // From version 3 on a record ends with its chain hash, so the last one sits right before
  // `valid_len`: with a 32-byte hash and a `valid_len` of 1000 it is read at offset 968. Without
  // records there is no such hash, and `last_hash_` keeps its zero start value.
  if (header.version >= 3 && region.record_count > 0) {
    QUELM_TRY(read_exact_at(fd_.get(), last_hash_.data(), kChainHashSize, region.valid_len - kChainHashSize,
                            path_.string(), *ops_));
  }
  // Appends go on in the framing of the version found in the file; only replace_with_fresh_file
  // moves an older log to kWalVersion.
  version_ = header.version;
  position_ = flushed_ = region.valid_len;
  record_count_ = region.record_count;
  damaged_bytes_at_open_ = region.damaged_bytes;
  return ok();
}

// Records are missing from the middle of the file, so nothing may be cut or appended: the
// whole file is copied aside as evidence and the open fails, leaving the file as it is.
Error WalWriter::refuse_gap(uint64_t gap_at, uint64_t file_len) {
  const std::string gap = wal_gap_text(path_, gap_at);
  auto copy = quarantine_copy(path_, 0, file_len, *ops_);
  log_warn(kWalTarget, "WAL: records are missing from the middle of a log file; refusing to open it",
           {{"path", path_.string()}, {"offset", gap_at}, {"copy", copy ? copy->string() : std::string()}});
  if (!copy) return Error::wal_error(fmt::format("{}; no copy could be set aside ({})", gap, copy.error().message()));
  return Error::wal_error(fmt::format("{}; a copy of the file is in {} and the file was left untouched",
                                      gap, copy->string()));
}

Error WalWriter::mark_failed(Error e) {
  if (!failed_) failed_ = e.message();
  return e;
}

Status WalWriter::check_usable() const {
  if (!failed_) return ok();
  return fail(Error::wal_error(fmt::format(
      "WAL file {} refuses appends after an earlier write failure ({}); open it again to recover", path_.string(),
      *failed_)));
}

Status WalWriter::flush_buffer() {
  if (buffer_.empty()) return ok();
  QUELM_TRY(write_all_at(fd_.get(), buffer_.data(), buffer_.size(), flushed_, path_.string(), *ops_));
  flushed_ += buffer_.size();
  buffer_.clear();
  return ok();
}

// Keeps bytes in append order. With a capacity of 65536 and 60000 bytes buffered, a batch of 10000
// first flushes the 60000 and is then buffered itself, while one of 70000 flushes them and goes
// straight to the file. A batch on the direct path never overtakes buffered bytes: it is at least
// as large as the capacity, so anything in the buffer pushes the sum over it and forces the flush.
Status WalWriter::write_buffered(const Bytes& bytes) {
  if (buffer_.size() + bytes.size() > capacity_) QUELM_TRY(flush_buffer());
  if (bytes.size() >= capacity_) {
    QUELM_TRY(write_all_at(fd_.get(), bytes.data(), bytes.size(), flushed_, path_.string(), *ops_));
    flushed_ += bytes.size();
    return ok();
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return ok();
}

Status WalWriter::sync() {
  QUELM_TRY(check_usable());
  if (auto s = flush_buffer(); !s) return fail(mark_failed(s.error()));
  // After a failed sync the kernel may have dropped the unwritten pages, so a later sync that
  // succeeds would prove nothing about them. That is why this failure also stops the writer.
  if (auto s = sync_fd(fd_.get(), SyncKind::Data, path_.string(), *ops_); !s) return fail(mark_failed(s.error()));
  appends_since_sync_ = 0;
  return ok();
}

// Leaves `appends_since_sync_` alone, because nothing has been synced yet when this returns.
Result<int> WalWriter::write_out() {
  QUELM_TRY(check_usable());
  if (auto s = flush_buffer(); !s) return fail(mark_failed(s.error()));
  return fd_.get();
}

// Group commit counts records, not calls: with a threshold of 10 and 8 records unsynced, a batch
// of 5 brings the count to 13 and causes one sync. A threshold of 0 acts like 1, since the count
// is never below it.
Status WalWriter::apply_sync_policy() {
  switch (sync_mode_) {
    case kSyncNever: return ok();
    case kSyncGroupCommit:
      if (appends_since_sync_ < flush_threshold_.value_or(1)) return ok();
      return sync();
    default: return sync();
  }
}

Status WalWriter::append(const WalRecord& record) { return batch_append(std::span<const WalRecord>(&record, 1)); }

Status WalWriter::batch_append(std::span<const WalRecord> records) {
  const std::vector<Bytes> payloads = QUELM_TRY(encode_wal_payloads(records));
  return append_payloads(payloads);
}

Status WalWriter::append_payloads(std::span<const Bytes> payloads) {
  QUELM_TRY(check_usable());
  if (payloads.empty()) return ok();
  size_t total = 0;
  for (const Bytes& p : payloads) total += wal_record_size(p.size(), version_);
  Bytes batch;
  batch.reserve(total);
  // The chain advances on a copy, so a failed write leaves `last_hash_` at the last accepted
  // record, in step with `position_` and `record_count_`, which also move only after the write.
  ChainHash running = last_hash_;
  for (const Bytes& p : payloads) append_framed_record(batch, p, version_, running);
  if (auto s = write_buffered(batch); !s) return fail(mark_failed(s.error()));
  last_hash_ = running;
  position_ += batch.size();
  record_count_ += payloads.size();
  appends_since_sync_ += payloads.size();
  return apply_sync_policy();
}

// The buffer goes to the old file first, so that file is complete if a later step fails. The new
// content is built whole in memory, header first, and its hash chain starts again from zero,
// independent of the old file's records.
Status WalWriter::replace_with_fresh_file(ByteView first_payload) {
  QUELM_TRY(check_usable());
  if (auto s = flush_buffer(); !s) return fail(mark_failed(s.error()));
  // The directory is synced by the caller, once for every shard it rotates.
  ReplaceOptions options;
  options.sync = SyncKind::Data;
  options.sync_dir = false;
  const auto header = WalHeader::create(kWalVersion).serialize();
  Bytes content(header.begin(), header.end());
  ChainHash hash = kZeroChainHash;
  if (!first_payload.empty()) {
    QUELM_TRY(check_wal_payload_size(first_payload.size()));
    append_framed_record(content, first_payload, kWalVersion, hash);
  }
  auto replaced = replace_atomically(path_, content, options, *ops_);
  if (!replaced) return fail(std::move(replaced.error().error));
  ScopedFd fresh = std::move(*replaced);
  fd_ = std::move(fresh);
  // The new file already holds all of its content, synced, so nothing is buffered or unsynced and
  // both offsets equal its size.
  position_ = flushed_ = content.size();
  record_count_ = first_payload.empty() ? 0 : 1;
  appends_since_sync_ = 0;
  version_ = kWalVersion;
  last_hash_ = hash;
  return ok();
}

}  // namespace quelm
