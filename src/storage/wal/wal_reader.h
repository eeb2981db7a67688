// Reading write-ahead-log files and deciding what in them is valid.
//
// Validity rule of a record at offset p (trailer length t, file length n): the length field is
// readable and between 1 and kWalMaxRecordLen, the whole record including its trailer lies
// inside the file, the payload's CRC-32C matches and the payload decodes as a WalRecord.
// At an invalid record both the reader and recover_valid_records scan forward byte by byte to
// the next valid record. Damage with no valid record behind it is a torn tail: it ends the log,
// and a writer's open cuts it after setting a copy aside.
//
// Damage with a valid record behind it is only passed over when nothing can have been lost:
// in a version 3 file, when the record found behind it continues the chain (its previous hash
// is the hash of the last good record), as after junk bytes inserted between two records. A
// record that does not continue the chain, with or without damage before it, proves records
// missing from the middle of the file, and files of versions 1 and 2 have no chain to prove
// the opposite: both are a gap, which fails the reader and the writer's open with a Wal error
// naming the file and the byte offset. Only a torn tail is ever cut.
//
// A torn tail is what an interrupted write leaves: a record whose bytes do not all reach the
// file. An invalid last record that is whole on disk (its length in bounds, every byte of it
// inside the file and, in a version 3 file, its trailer continuing the chain) was written in
// full, and a sync may have acknowledged it: its checksum failing is damage, which fails the
// reader and the writer's open (wal_damaged_record_error) and leaves the file as it is.
//
// A WalReader is used by one thread; the free functions are thread-safe (each opens its own
// descriptor, or works on the one it is given).
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "base/file_io.h"
#include "base/result.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_record.h"

namespace quelm {

// Positional reads through a read-ahead buffer, each through `ops` (which must outlive the
// view). Requires external synchronisation.
class WalFileView {
 public:
  static constexpr size_t kBufferSize = 65536;
  WalFileView(int fd, FileOps& ops) : fd_(fd), ops_(&ops) {}

  // Fills dst with n bytes at offset: true when read, false when the file ends first.
  Result<bool> read_at(uint64_t offset, uint8_t* dst, size_t n);
  int fd() const { return fd_; }

 private:
  int fd_;
  FileOps* ops_;
  Bytes buf_;
  uint64_t buf_offset_ = 0;
};

// Whether a valid record starts at `offset`. A read that fails is an error, never a "no":
// taken for damage, it would let a transient fault cut good records as a torn tail.
Result<bool> check_record_at(WalFileView& file, uint64_t offset, uint64_t file_len, size_t trailer_len);

// The first offset after `invalid_at` at which a valid record starts, if any; a failed read
// is an error.
Result<std::optional<uint64_t>> try_scan_forward(WalFileView& file, uint64_t invalid_at, uint64_t file_len,
                                                 size_t trailer_len);

// Whether the (invalid) record at `offset` is whole on disk: its length field is readable and
// in bounds, the record with its trailer lies inside the file and, when there is a trailer,
// its previous hash is `last`, the chain hash of the record before it. Fails when a read fails.
Result<bool> is_whole_record(WalFileView& file, uint64_t offset, uint64_t file_len, size_t trailer_len,
                             const ChainHash& last);

struct ValidRegion {
  uint64_t valid_len = kWalHeaderSize;  // end of the last valid record (skipped damage included)
  uint64_t record_count = 0;
  // Bytes inside the region that scan-forward passed over without losing a record.
  uint64_t damaged_bytes = 0;
  // Offset of the first gap (see above): where the damage starts, or the record that breaks
  // the chain. The walk stops there; valid_len and record_count cover what is before it.
  std::optional<uint64_t> gap_at;
  // Offset of an invalid last record that is whole on disk (see above): damage, not a torn
  // tail. The walk stops there, as at a gap.
  std::optional<uint64_t> damaged_record_at;
};
// What a read of a whole log file found: an open that follows the read (ShardedWal's) hands it to
// the writer, which then keeps the region without walking the file again, as long as the file
// still has the length it was read at.
struct ScannedFile {
  uint64_t file_len = 0;
  ValidRegion region;
};

// Walks the file from offset 20, reading through `ops`. Fails when the file cannot be opened
// or read.
Result<ValidRegion> recover_valid_records(const std::filesystem::path& path, uint64_t file_len, size_t trailer_len,
                                          FileOps& ops);

// The Wal error of a gap in `path` at byte `offset`, and its text.
Error wal_gap_error(const std::filesystem::path& path, uint64_t offset);
std::string wal_gap_text(const std::filesystem::path& path, uint64_t offset);
// The Wal error of an invalid record that is whole on disk at byte `offset` of `path`.
Error wal_damaged_record_error(const std::filesystem::path& path, uint64_t offset);

// Copies bytes [begin, end) of `path` to the first free of "<path>.corrupt",
// "<path>.corrupt.1" ... "<path>.corrupt.999", makes the copy durable and returns its path.
// Fails when no name is free, a name cannot be inspected, or the copy cannot be made (a partial
// copy is removed). Every file call goes through `ops`.
Result<std::filesystem::path> quarantine_copy(const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                              FileOps& ops);

// Copies bytes [valid_len, file_len) aside with quarantine_copy, with warnings. Unlike a
// best-effort copy, it fails when the copy cannot be made, so the caller never cuts a tail
// without a copy.
Status quarantine_corrupt_tail(const std::filesystem::path& path, uint64_t valid_len, uint64_t file_len,
                               FileOps& ops);

// Returns the records of one log file in file order. The file's length is taken once, at the
// open: a reader sees the file as it was then, which is all a reader of a log at rest needs.
class WalReader {
 public:
  // Opens and checks the header. Failures are Error::Wal "Failed to open WAL shard {} during
  // recovery: {}" with the shard index and the cause's text. Every read goes through `ops`,
  // which must outlive the reader.
  static Result<WalReader> open(const std::filesystem::path& path, uint64_t shard_index, FileOps& ops);

  // The next valid record, std::nullopt at the end of the log, an I/O error, or the Wal error
  // of a gap (wal_gap_error) or of a damaged whole last record (wal_damaged_record_error),
  // after which the reader returns that error again.
  Result<std::optional<WalRecord>> next_record();

  uint64_t records_read() const { return records_read_; }
  size_t trailer_len() const { return trailer_len_; }
  const WalHeader& header() const { return header_; }
  // Offset of the next record to be examined.
  uint64_t position() const { return pos_; }
  // Where the gap lies once next_record has reported one.
  std::optional<uint64_t> gap_at() const { return gap_at_; }
  // The file's length at the open.
  uint64_t file_len() const { return file_len_; }
  // Where the record next_record returned last begins.
  uint64_t record_offset() const { return record_offset_; }
  // What the reader has found valid so far, as recover_valid_records finds it: once
  // next_record has returned the end or failed at a gap or a damaged record, the same region.
  ValidRegion region() const;

  WalReader(WalReader&&) noexcept;
  WalReader& operator=(WalReader&&) noexcept;
  ~WalReader();

 private:
  WalReader(std::filesystem::path path, ScopedFd fd, uint64_t file_len, WalHeader header, FileOps& ops);
  // Reads the record at pos_; nullopt in `record` means it was invalid (warnings emitted). A
  // read that fails is an error, never taken for damage.
  Result<std::optional<WalRecord>> read_one(bool& eof, uint32_t& len);

  // Whether the record just read (its trailer in trailer_) may follow the last one without a
  // gap; advances last_hash_ when it does.
  bool continues_chain(bool after_damage);

  std::filesystem::path path_;
  ScopedFd fd_;
  FileOps* ops_;
  std::unique_ptr<WalFileView> view_;
  std::array<uint8_t, kWalTrailerLen> trailer_{};  // of the record read last
  ChainHash last_hash_ = kZeroChainHash;
  std::optional<uint64_t> gap_at_;
  std::optional<uint64_t> damaged_at_;
  WalHeader header_;
  size_t trailer_len_ = 0;
  uint64_t file_len_ = 0;
  uint64_t pos_ = kWalHeaderSize;
  uint64_t record_offset_ = kWalHeaderSize;
  uint64_t valid_end_ = kWalHeaderSize;  // end of the last valid record
  uint64_t damaged_bytes_ = 0;           // passed over between records without losing one
  uint64_t records_read_ = 0;
};

}  // namespace quelm
