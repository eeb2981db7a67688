/*
 * Walks the records of a write-ahead-log file, tells a torn tail from lost or damaged records, and
 * copies a bad tail aside. Two walks apply the same rules: recover_valid_records only measures the
 * file, while WalReader hands out decoded records call by call. At an invalid record both turn to
 * try_scan_forward, and to is_whole_record when nothing valid follows. Both carry the hash of the
 * last good record along, so records must be visited in file order from the header on. The
 * quarantine functions only copy a byte range; cutting the original is left to their caller.
 */
#include "storage/wal/wal_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/crc32c.h"
#include "base/log.h"
#include "storage/wal/log_targets.h"

namespace quelm {
namespace {

std::string hex(uint32_t v) { return fmt::format("{:#x}", v); }

std::string byte_list(ByteView b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

}  // namespace

Result<bool> WalFileView::read_at(uint64_t offset, uint8_t* dst, size_t n) {
  // A request larger than the buffer goes straight to the destination and leaves the buffered
  // window as it was.
  if (n > kBufferSize) {
    const size_t got = QUELM_TRY(read_full_at(fd_, dst, n, offset, "WAL read", *ops_));
    return got == n;
  }
  const bool cached = offset >= buf_offset_ && offset + n <= buf_offset_ + buf_.size();
  if (!cached) {
    buf_.resize(kBufferSize);
    // The window is refilled starting at the requested offset, not at an aligned one, so the small
    // forward steps of a scan stay inside it for many calls.
    const size_t got = QUELM_TRY(read_full_at(fd_, buf_.data(), kBufferSize, offset, "WAL read", *ops_));
    // Near the end of the file the refill comes back short; shrinking the buffer to what arrived
    // keeps the range test above from serving bytes that were not read.
    buf_.resize(got);
    buf_offset_ = offset;
    if (got < n) return false;
  }
  std::memcpy(dst, buf_.data() + (offset - buf_offset_), n);
  return true;
}

// Judges the record by itself: length, bounds, CRC and decoding. It does not look at the trailer's
// hashes, so a caller must still test whether the record continues the chain.
Result<bool> check_record_at(WalFileView& file, uint64_t offset, uint64_t file_len, size_t trailer_len) {
  if (file_len < offset + trailer_len + kWalFramingLen) return false;
  uint8_t len_buf[4];
  if (!QUELM_TRY(file.read_at(offset, len_buf, 4))) return false;
  const uint32_t len = decode_fixed32(len_buf);
  // The length is bounded before the buffer below is allocated, because during a scan these four
  // bytes may be arbitrary data. With a 64-byte trailer, a length of 100 needs 172 bytes from the
  // offset on.
  if (len == 0 || len > kWalMaxRecordLen || file_len < offset + trailer_len + len + kWalFramingLen) return false;
  Bytes body(size_t(len) + 4);
  if (!QUELM_TRY(file.read_at(offset + 4, body.data(), body.size()))) return false;
  const ByteView payload(body.data(), len);
  if (crc32c::value(payload) != decode_fixed32(body.data() + len)) return false;
  return decode_wal_record(payload).has_value();
}

Result<std::optional<uint64_t>> try_scan_forward(WalFileView& file, uint64_t invalid_at, uint64_t file_len,
                                                 size_t trailer_len) {
  // Stops once the bytes left cannot hold the framing and a trailer. Each candidate gets the full
  // record check, since four arbitrary bytes can easily look like a plausible length.
  for (uint64_t q = invalid_at + 1; q + trailer_len + kWalFramingLen <= file_len; ++q) {
    if (QUELM_TRY(check_record_at(file, q, file_len, trailer_len))) return std::optional<uint64_t>(q);
  }
  return std::optional<uint64_t>();
}

Result<bool> is_whole_record(WalFileView& file, uint64_t offset, uint64_t file_len, size_t trailer_len,
                             const ChainHash& last) {
  if (file_len < offset + trailer_len + kWalFramingLen) return false;
  uint8_t len_buf[4];
  if (!QUELM_TRY(file.read_at(offset, len_buf, 4))) return false;
  const uint32_t len = decode_fixed32(len_buf);
  if (len == 0 || len > kWalMaxRecordLen || file_len < offset + len + trailer_len + kWalFramingLen) return false;
  // Without a trailer there is no hash to compare, so a length in bounds is all the evidence there
  // is.
  if (trailer_len == 0) return true;
  uint8_t prev[kChainHashSize];
  if (!QUELM_TRY(file.read_at(offset + kWalFramingLen + len, prev, kChainHashSize))) return false;
  // Comparing the stored previous hash guards against a garbage length that happens to fit in the
  // file: the trailer position derived from it would then hold unrelated bytes.
  return std::memcmp(prev, last.data(), kChainHashSize) == 0;
}

namespace {

// Whether the valid record at `offset` (payload length `len`) may follow the last good record
// without a record lost between them: in a file with chain hashes, when its previous hash is
// `last` (which then becomes its own hash); in a file without, when no damage was passed over.
Result<bool> links_to(WalFileView& file, uint64_t offset, uint32_t len, size_t trailer_len, ChainHash& last,
                      bool after_damage) {
  if (trailer_len == 0) return !after_damage;
  uint8_t trailer[kWalTrailerLen];
  if (!QUELM_TRY(file.read_at(offset + kWalFramingLen + len, trailer, kWalTrailerLen))) return false;
  if (std::memcmp(trailer, last.data(), kChainHashSize) != 0) return false;
  // The hash advances only on a match, so after a refusal it still belongs to the last good
  // record.
  std::memcpy(last.data(), trailer + kChainHashSize, kChainHashSize);
  return true;
}

}  // namespace

Error wal_gap_error(const std::filesystem::path& path, uint64_t offset) {
  return Error::wal_error(wal_gap_text(path, offset));
}

// The text says "at or after" because the offset is either the start of skipped damage or, with no
// damage before it, the record that breaks the chain.
std::string wal_gap_text(const std::filesystem::path& path, uint64_t offset) {
  return fmt::format(
      "WAL file {} has lost records in its middle: the record at or after byte offset {} does not continue the "
      "chain of the records before it (or the file version has no chain to show that none is missing); "
      "refusing to replay it with a gap or out of order",
      path.string(), offset);
}

Error wal_damaged_record_error(const std::filesystem::path& path, uint64_t offset) {
  return Error::wal_error(fmt::format(
      "WAL file {} has a damaged record at byte offset {}: the record is whole on disk (its length and chain "
      "are intact) but its checksum or content does not match, so it was written in full and may have been "
      "acknowledged; refusing to cut it as a torn tail (the file was left untouched)",
      path.string(), offset));
}

Result<ValidRegion> recover_valid_records(const std::filesystem::path& path, uint64_t file_len, size_t trailer_len,
                                          FileOps& ops) {
  auto fd = QUELM_TRY(open_fd(path, O_RDONLY, 0, ops));
  ValidRegion region;
  // A file with nothing behind its header yields the defaults: no records and a valid length of
  // 20.
  if (file_len <= kWalHeaderSize) return region;
  WalFileView file(fd.get(), ops);
  uint64_t p = kWalHeaderSize;
  uint64_t pending_damage = 0;  // bytes passed over since the last good record
  // The first record has to name this value as its previous hash, so a file whose first records
  // are missing is reported as a gap too.
  ChainHash last = kZeroChainHash;
  while (p < file_len) {
    uint8_t len_buf[4];
    // Fewer than four bytes are left, so this is a cut length field; the valid length stays at the
    // end of the last good record.
    if (!QUELM_TRY(file.read_at(p, len_buf, 4))) break;
    if (QUELM_TRY(check_record_at(file, p, file_len, trailer_len))) {
      const uint32_t len = decode_fixed32(len_buf);
      if (!QUELM_TRY(links_to(file, p, len, trailer_len, last, pending_damage > 0))) {
        // Points at the start of the damage: with damage from 500 and the next valid record at
        // 530, 30 bytes are pending and the gap is at 500. With none pending it is the record
        // itself.
        region.gap_at = p - pending_damage;
        break;
      }
      region.record_count += 1;
      // Skipped bytes count as harmless only now that the record behind them has proved to link
      // up.
      region.damaged_bytes += pending_damage;
      pending_damage = 0;
      // In a version 3 file a 100-byte payload at offset 20 moves the walk to 192.
      p += uint64_t(len) + trailer_len + kWalFramingLen;
      region.valid_len = p;
      continue;
    }
    log_warn(kWalTarget, "Corrupt record detected in WAL. Entering Scan-Forward mode to locate next valid transaction...",
             {{"path", path.string()}, {"offset", p}});
    const auto q = QUELM_TRY(try_scan_forward(file, p, file_len, trailer_len));
    if (!q) {
      // Nothing valid follows, so this is either a torn tail or a fully written record gone bad.
      // Leaving the field unset is what marks the tail as torn.
      if (QUELM_TRY(is_whole_record(file, p, file_len, trailer_len, last))) region.damaged_record_at = p;
      break;
    }
    log_warn(kWalTarget, "Scan-forward bypassed corrupt bytes and recovered next transaction.",
             {{"corrupt_bytes_skipped", *q - p}, {"recovered_offset", *q}});
    pending_damage += *q - p;
    // The next pass checks the record found here again and tests its link, which ends the walk
    // with a gap if the chain is broken.
    p = *q;
  }
  return region;
}

namespace {

// A name that cannot be inspected fails: taken as used, it would hide the failure behind
// "all 1000 quarantine files exist".
Result<std::filesystem::path> free_quarantine_path(const std::filesystem::path& path, FileOps& ops) {
  const std::string base = path.string() + ".corrupt";
  if (!QUELM_TRY(path_exists(base, ops))) return std::filesystem::path(base);
  for (int i = 1; i <= 999; ++i) {
    const std::string candidate = fmt::format("{}.{}", base, i);
    if (!QUELM_TRY(path_exists(candidate, ops))) return std::filesystem::path(candidate);
  }
  return fail(Error::wal_error(fmt::format(
      "cannot set aside the damaged tail of {}: all 1000 quarantine files ({} to {}.999) exist; move them "
      "elsewhere and open again (the WAL was left untouched)",
      path.string(), base, base)));
}

Status copy_tail(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t begin, uint64_t end,
                 FileOps& ops) {
  auto in = QUELM_TRY(open_fd(from, O_RDONLY, 0, ops));
  auto out = QUELM_TRY(open_fd(to, O_WRONLY | O_CREAT | O_EXCL, 0666, ops));
  Bytes chunk;
  for (uint64_t off = begin; off < end;) {
    // Copies in pieces of at most 1 MiB, so a long tail does not have to fit in memory.
    const size_t n = size_t(std::min<uint64_t>(end - off, 1 << 20));
    chunk.resize(n);
    QUELM_TRY(read_exact_at(in.get(), chunk.data(), n, off, from.string(), ops));
    // Offsets in the copy are relative to the start of the range: source byte 500 of a range
    // beginning at 500 lands at 0.
    QUELM_TRY(write_all_at(out.get(), chunk.data(), n, off - begin, to.string(), ops));
    off += n;
  }
  QUELM_TRY(sync_fd(out.get(), SyncKind::Data, to.string(), ops));
  // Syncing the directory makes the new name durable as well as the contents; otherwise a crash
  // after the original is cut could lose both.
  QUELM_TRY(sync_parent_dir(to, ops));
  return ok();
}

}  // namespace

Result<std::filesystem::path> quarantine_copy(const std::filesystem::path& path, uint64_t begin, uint64_t end,
                                              FileOps& ops) {
  const std::filesystem::path backup = QUELM_TRY(free_quarantine_path(path, ops));
  if (auto copied = copy_tail(path, backup, begin, end, ops); !copied) {
    (void)remove_file_if_exists(backup, ops);  // the copy's failure is the one reported
    const std::string what = fmt::format("cannot set aside bytes {} to {} of {} in {}", begin, end, path.string(),
                                         backup.string());
    // A full or failing disk stays the I/O error it is: it says nothing of damage to the log.
    if (const auto* io = copied.error().get_if<err::Io>()) {
      IoError cause = io->error;
      // Only the description is extended; the other fields of the I/O error are kept for the
      // caller.
      cause.description = fmt::format("{}: {}", what, cause.description);
      return fail(Error(std::move(cause)));
    }
    return fail(Error::wal_error(fmt::format("{}: {}", what, copied.error().message())));
  }
  return backup;
}

Status quarantine_corrupt_tail(const std::filesystem::path& path, uint64_t valid_len, uint64_t file_len,
                               FileOps& ops) {
  // No bytes lie behind the valid region, so no empty quarantine file is created.
  if (valid_len >= file_len) return ok();
  auto backup = quarantine_copy(path, valid_len, file_len, ops);
  if (!backup) {
    log_warn(kWalTarget, "Failed to quarantine corrupt WAL tail; leaving the WAL untouched",
             {{"error", backup.error().message()}});
    return fail(backup.error());
  }
  log_warn(kWalTarget, "Quarantined corrupt WAL tail before truncation",
           {{"backup", backup->string()}, {"bytes", file_len - valid_len}});
  return ok();
}

// ---- WalReader ----

WalReader::WalReader(std::filesystem::path path, ScopedFd fd, uint64_t file_len, WalHeader header, FileOps& ops)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      ops_(&ops),
      view_(std::make_unique<WalFileView>(fd_.get(), ops)),
      header_(header),
      trailer_len_(wal_trailer_len(header.version)),
      file_len_(file_len) {}

// The view holds the descriptor as a plain number while fd_ owns it, so the two have to move
// together, as they do member by member.
WalReader::WalReader(WalReader&&) noexcept = default;
WalReader& WalReader::operator=(WalReader&&) noexcept = default;
WalReader::~WalReader() = default;

Result<WalReader> WalReader::open(const std::filesystem::path& path, uint64_t shard_index, FileOps& ops) {
  // The steps run in a lambda so that a failure in any of them gets the shard index added in one
  // place below.
  auto attempt = [&]() -> Result<WalReader> {
    auto fd = QUELM_TRY(open_fd(path, O_RDONLY, 0, ops));
    const uint64_t len = QUELM_TRY(fd_size(fd.get(), path.string(), ops));
    if (len < kWalHeaderSize) return fail(Error::wal_error("WAL file is truncated or too small for header"));
    uint8_t raw[kWalHeaderSize];
    QUELM_TRY(read_exact_at(fd.get(), raw, kWalHeaderSize, 0, path.string(), ops));
    const WalHeader header = QUELM_TRY(WalHeader::deserialize(ByteView(raw, kWalHeaderSize)));
    return WalReader(path, std::move(fd), len, header, ops);
  };
  auto reader = attempt();
  if (!reader) {
    // Whatever its original kind, the failure leaves here as a Wal error; an I/O cause survives
    // only as text.
    return fail(Error::wal_error(
        fmt::format("Failed to open WAL shard {} during recovery: {}", shard_index, reader.error().message())));
  }
  return reader;
}

// An empty result has two meanings: with eof set the log ends here, without it the record is
// invalid and the caller scans forward. On success len lets the caller step over the record, and
// pos_ is left for the caller to move.
Result<std::optional<WalRecord>> WalReader::read_one(bool& eof, uint32_t& len) {
  const uint64_t p = pos_;
  const uint64_t n = file_len_;
  eof = false;
  uint8_t len_buf[4];
  if (!QUELM_TRY(view_->read_at(p, len_buf, 4))) {
    eof = true;  // a length field cut by the end of the file ends the log silently
    return std::nullopt;
  }
  len = decode_fixed32(len_buf);
  if (len == 0 || len > kWalMaxRecordLen || n < p + len + trailer_len_ + kWalFramingLen) {
    log_warn(kWalTarget, fmt::format("WAL: Bounds check failed for record at pos {}: len={}, file_len={}", p, len, n));
    return std::nullopt;
  }
  // Payload and CRC in one read; the bounds check put both inside the file.
  Bytes body(size_t(len) + 4);
  // The bounds were tested against the length taken at the open, so a short read here means the
  // file has shrunk since.
  if (!QUELM_TRY(view_->read_at(p + 4, body.data(), body.size()))) {
    log_warn(kWalTarget, fmt::format("WAL: Failed to read payload of len {} at pos {}", len, p));
    return std::nullopt;
  }
  const ByteView payload(body.data(), len);
  const uint32_t stored = decode_fixed32(body.data() + len);
  const uint32_t computed = crc32c::value(payload);
  // Decoding is tried even when the CRC is wrong, so the warning below can report both results.
  auto decoded = decode_wal_record(payload);
  if (stored == computed && decoded) {
    // Keeps the trailer for continues_chain, which compares and advances the hashes without
    // reading the file again.
    if (trailer_len_ > 0 && !QUELM_TRY(view_->read_at(p + 8 + len, trailer_.data(), trailer_len_))) {
      return std::nullopt;
    }
    return std::optional<WalRecord>(std::move(*decoded));
  }
  const ByteView prefix(payload.data(), std::min<size_t>(len, 16));
  log_warn(kWalTarget,
           fmt::format("WAL record at current_pos={} is invalid. len={}, is_crc_valid={} (stored={}, computed={}), "
                       "is_deser_ok={}, deser_err={}, payload_prefix={}",
                       p, len, stored == computed, hex(stored), hex(computed), decoded.has_value(),
                       decoded ? std::string("none") : decoded.error().message(), byte_list(prefix)));
  return std::nullopt;
}

bool WalReader::continues_chain(bool after_damage) {
  if (trailer_len_ == 0) return !after_damage;
  if (std::memcmp(trailer_.data(), last_hash_.data(), kChainHashSize) != 0) return false;
  std::memcpy(last_hash_.data(), trailer_.data() + kChainHashSize, kChainHashSize);
  return true;
}

// Loops until it has a valid record, the end or an error. Damage is skipped and judged within a
// single call, so none is left pending between calls.
Result<std::optional<WalRecord>> WalReader::next_record() {
  // A gap or damaged record found earlier is reported again, so a caller that retries cannot read
  // past it.
  if (gap_at_) return fail(wal_gap_error(path_, *gap_at_));
  if (damaged_at_) return fail(wal_damaged_record_error(path_, *damaged_at_));
  const uint64_t n = file_len_;
  std::optional<uint64_t> damage_at;  // where the damage passed over in this call starts
  while (true) {
    if (pos_ >= n) return std::nullopt;
    bool eof = false;
    uint32_t len = 0;
    auto record = QUELM_TRY(read_one(eof, len));
    if (eof) return std::nullopt;
    if (record) {
      if (!continues_chain(damage_at.has_value())) {
        gap_at_ = damage_at.value_or(pos_);
        return fail(wal_gap_error(path_, *gap_at_));
      }
      // Damage from 500 to a linked record at 530 adds 30 bytes.
      if (damage_at) damaged_bytes_ += pos_ - *damage_at;
      record_offset_ = pos_;
      pos_ += uint64_t(len) + kWalFramingLen + trailer_len_;
      valid_end_ = pos_;
      records_read_ += 1;
      return record;
    }
    log_warn(kWalTarget, "WalReader detected corrupt record. Scanning forward to recover next valid transaction...",
             {{"offset", pos_}});
    const auto q = QUELM_TRY(try_scan_forward(*view_, pos_, n, trailer_len_));
    if (!q) {
      if (QUELM_TRY(is_whole_record(*view_, pos_, n, trailer_len_, last_hash_))) {
        damaged_at_ = pos_;
        return fail(wal_damaged_record_error(path_, pos_));
      }
      // Later calls now return the end at once. valid_end_ stays where the torn tail begins, so
      // region() still shows how much of the file is good.
      pos_ = n;
      return std::nullopt;
    }
    log_warn(kWalTarget, "Scan-forward bypassed corrupt bytes and recovered next transaction.",
             {{"corrupt_bytes_skipped", *q - pos_}, {"recovered_offset", *q}});
    if (!damage_at) damage_at = pos_;
    // The scan only located the record; the next pass reads and decodes it and tests its link to
    // the chain.
    pos_ = *q;
  }
}

// A snapshot of the walk so far: before the end or an error is reached, it covers just the records
// already returned.
ValidRegion WalReader::region() const {
  ValidRegion region;
  region.valid_len = valid_end_;
  region.record_count = records_read_;
  region.damaged_bytes = damaged_bytes_;
  region.gap_at = gap_at_;
  region.damaged_record_at = damaged_at_;
  return region;
}

}  // namespace quelm
