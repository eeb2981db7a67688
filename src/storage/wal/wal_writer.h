// WalWriter appends framed records to one write-ahead-log file.
//
// Opening checks an existing file's header, walks its records, sets a damaged or torn tail
// aside in a quarantine file and cuts it, and continues the SHA-256 chain from the last valid
// record; a missing or empty file gets a fresh version 3 header, synced before any record, and
// a file of at most a header's length holding a cut or torn fresh header (is_torn_fresh_header),
// what a crash during a creation leaves, is created again. A file with records missing
// from its middle (a gap, see wal_reader.h) is copied aside whole and the open fails with a
// Wal error naming the file and the byte offset; the file is left untouched. An invalid last
// record that is whole on disk is damage too (wal_reader.h): the open fails and changes nothing. Records pass through a
// user-space buffer and are made durable by the sync policy:
//   0 (and any value but 1 and 2): flush and fdatasync after every append or batch;
//   1: group commit, fdatasync once `flush_threshold` records (1 when unset) are unsynced;
//   2: no sync; the buffer is written when it fills, on sync() and when the writer goes.
//
// Failure contract: a payload the readers would reject (empty or above kWalMaxRecordLen) is
// refused before anything is written. After any write or sync failure the writer is failed:
// the bytes on disk may end in a partial record, so it refuses every later append (and drops
// its buffer instead of writing it out at the end) until the file is opened again, whose
// recovery cuts the partial record.
//
// The writer never rotates by itself: replacing the file is only safe when a checkpoint covers
// every record in it, which ShardedWal::rotate_after_checkpoint decides for all shards at once.
//
// Not thread-safe: one thread at a time (ShardedWal guards each writer with a mutex).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/file_io.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_record.h"

namespace quelm {

inline constexpr size_t kWalMinBuffer = 1024;
inline constexpr size_t kWalMaxBuffer = 32u << 20;
inline constexpr uint64_t kWalMaxFileSize = 256ull << 20;

enum WalSyncMode : uint8_t { kSyncEveryAppend = 0, kSyncGroupCommit = 1, kSyncNever = 2 };

struct WalWriterOptions {
  uint8_t sync_mode = kSyncGroupCommit;
  size_t buffer_size = 65536;  // clamped to [1 KiB, 32 MiB]
  std::optional<uint64_t> flush_threshold;
  uint64_t max_file_size = kWalMaxFileSize;  // size at which rotation_due() turns true
  std::shared_ptr<FileOps> file_ops = FileOps::system();  // every file call of the writer; never null
  // Sync the folder after creating the file. Off only for a caller that creates several files
  // in one folder and syncs it once, before any record can be acknowledged (created()).
  bool sync_dir_on_create = true;
};

struct ScannedFile;  // wal_reader.h

class WalWriter {
 public:
  // `scanned`, when given, is what a read of the file just before found (its length and valid
  // region): the open keeps that region instead of walking the file again, as long as the file
  // still has that length and its header still reads. It then cuts a torn tail, or refuses a gap
  // or a damaged record, exactly as after its own walk.
  static Result<std::unique_ptr<WalWriter>> open(const std::filesystem::path& path, const WalWriterOptions& options,
                                                 const ScannedFile* scanned = nullptr);
  static Result<std::unique_ptr<WalWriter>> open_with_buffer(const std::filesystem::path& path, uint8_t sync_mode,
                                                             size_t buffer_size,
                                                             std::optional<uint64_t> flush_threshold,
                                                             std::shared_ptr<FileOps> file_ops);
  ~WalWriter();
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

  // Appends one record and applies the sync policy.
  Status append(const WalRecord& record);
  // Appends the records in order with one write and at most one sync.
  Status batch_append(std::span<const WalRecord> records);
  // The same for payloads already encoded and checked with check_wal_payload_size.
  Status append_payloads(std::span<const Bytes> payloads);

  // Writes the buffer out and fdatasyncs the file.
  Status sync();
  // Writes the buffer out without a sync and returns the descriptor whose data sync makes every
  // record appended so far durable. It stays valid until the file is replaced or the writer
  // goes, which the caller must hold off while it syncs (ShardedWal's group commit syncs
  // outside the writer's mutex, so that appends go on meanwhile).
  Result<int> write_out();
  bool rotation_due() const { return position_ >= max_file_size_; }
  // Replaces the file by a fresh version 3 file (header and, when `first_payload` is not empty,
  // that one record, written to "<path>.tmp", synced and renamed over the path; the caller
  // syncs the directory). The records in the old file are gone, so the caller must know a
  // checkpoint covers them. Writes the buffer out first.
  Status replace_with_fresh_file(ByteView first_payload = {});

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  uint64_t position() const { return position_; }
  uint64_t record_count() const { return record_count_; }
  uint64_t appends_since_sync() const { return appends_since_sync_; }
  // Whether open() created the file (it had no header yet).
  bool created() const { return created_; }
  uint16_t version() const { return version_; }
  const ChainHash& last_hash() const { return last_hash_; }
  size_t buffer_capacity() const { return capacity_; }
  uint8_t sync_mode() const { return sync_mode_; }
  bool failed() const { return failed_.has_value(); }
  // Whether the open took the region it was given instead of walking the file.
  bool kept_scanned_region() const { return kept_scanned_region_; }
  // Damaged bytes the open found between valid records (see ValidRegion).
  uint64_t damaged_bytes_at_open() const { return damaged_bytes_at_open_; }

 private:
  WalWriter(std::filesystem::path path, ScopedFd fd, const WalWriterOptions& options);
  Status recover_existing(uint64_t file_len, const ScannedFile* scanned);
  Error refuse_gap(uint64_t gap_at, uint64_t file_len);
  Status write_header_to(int fd, std::string_view context);
  Status check_usable() const;
  Status write_buffered(const Bytes& bytes);
  Status flush_buffer();
  Status apply_sync_policy();
  // Records the first failure; the writer refuses appends from then on.
  Error mark_failed(Error e);

  std::filesystem::path path_;
  ScopedFd fd_;
  std::shared_ptr<FileOps> ops_;
  Bytes buffer_;
  size_t capacity_ = 0;
  bool created_ = false;
  uint64_t flushed_ = 0;  // bytes of the file already handed to the kernel
  uint64_t position_ = kWalHeaderSize;
  uint64_t record_count_ = 0;
  uint64_t appends_since_sync_ = 0;
  uint64_t max_file_size_ = kWalMaxFileSize;
  ChainHash last_hash_ = kZeroChainHash;
  uint16_t version_ = kWalVersion;
  uint8_t sync_mode_ = kSyncGroupCommit;
  std::optional<uint64_t> flush_threshold_;
  std::optional<std::string> failed_;
  uint64_t damaged_bytes_at_open_ = 0;
  bool kept_scanned_region_ = false;
};

}  // namespace quelm
