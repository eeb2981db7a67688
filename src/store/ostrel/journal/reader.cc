#include "store/ostrel/journal/reader.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel::journal {

namespace {
// The look-ahead after an early stop tries a batch at every Start tag in the rest of the file.
// Candidates can share markers (a Start tag inside one item's value leads into the items after
// it), so trying each in full could take time quadratic in the file's length. The bytes the
// candidates decode are limited to this factor times the bytes looked at, plus the slack; a
// look-ahead that runs out cannot rule out a later batch and counts the stop as damage, so the
// journal fails with its error and is never cut.
constexpr uint64_t kLookAheadWorkFactor = 16;
constexpr uint64_t kLookAheadWorkSlack = uint64_t{1} << 20;

// Whether `bytes` begin with one complete batch whose checksum verifies; `examined` is set to
// the bytes decoded to find out.
bool verified_batch_at(ByteView bytes, uint64_t& examined) {
  MemorySource src(bytes, 0);
  auto next = [&src]() -> std::optional<Entry> {
    auto m = read_marker(src);  // a memory source never fails to read
    if (!m || m->kind != MarkerRead::Kind::Marker) return std::nullopt;
    return std::move(m->entry);
  };
  auto verified = [&]() {
    const std::optional<Entry> start = next();
    if (!start || !std::holds_alternative<Entry::Start>(start->v)) return false;
    store::Hasher64 hasher;
    for (uint32_t i = std::get<Entry::Start>(start->v).item_count; i > 0; --i) {
      const uint64_t at = src.position();
      const std::optional<Entry> e = next();
      if (!e || !(std::holds_alternative<Entry::Item>(e->v) || std::holds_alternative<Entry::Clear>(e->v))) {
        return false;
      }
      hasher.update(bytes.subspan(at, src.position() - at));
    }
    const std::optional<Entry> end = next();
    return end && std::holds_alternative<Entry::End>(end->v) &&
           std::get<Entry::End>(end->v).checksum == hasher.digest();
  };
  const bool found = verified();
  examined = src.position();
  return found;
}
// Cuts the journal at `fd` to `position` bytes and syncs it. What the cut removes, short of
// zeros (unwritten preallocated space), is first copied to a quarantine file beside the
// journal: recovery never destroys bytes it could not read. Nothing is cut when the copy
// cannot be made.
KeyspaceStatus set_aside_and_cut(int fd, const std::string& path, uint64_t position, FileOps& ops) {
  const uint64_t length = QUELM_TRY(fd_size(fd, path, ops));
  if (length <= position) return {};
  const uint64_t written_end = QUELM_TRY(end_of_nonzero_bytes(fd, position, length, path, ops));
  if (written_end > position) {
    auto copy = copy_to_quarantine(path, position, written_end, ops);
    if (!copy) {
      log_error(kJournalBatchReaderTarget, "Failed to set aside the journal's cut bytes; leaving the journal untouched",
                {{"path", path}, {"offset", position}, {"error", copy.error().debug()}});
      return ostrel::fail(copy.error());
    }
    log_warn(kJournalBatchReaderTarget, "Set aside the bytes cut from the end of the journal",
             {{"path", path}, {"offset", position}, {"bytes", written_end - position}, {"copy", copy->string()}});
  }
  QUELM_TRY(set_len(fd, position, path, ops));
  QUELM_TRY(sync_fd(fd, SyncKind::All, path, ops));
  return {};
}

}  // namespace

// Sequential reads through one buffer; the file's length is taken once, at open. A failed read
// names the journal.
struct JournalReader::FileSource final : MarkerSource {
  FileSource(FileOps& o, int f, uint64_t len, std::string p)
      : ops(o), fd(f), length(len), path(std::move(p)), buf(kBufferSize) {}

  IoResult<bool> read(uint8_t* dst, size_t n) override {
    if (n > remaining()) {
      pos = length;
      buf_len = buf_pos = 0;
      return false;
    }
    while (n > 0) {
      if (buf_pos == buf_len) {
        if (n >= kBufferSize) return read_direct(dst, n);
        QUELM_TRY(refill());
        if (buf_len == 0) return false;  // the file shrank under us
      }
      const size_t take = std::min(n, buf_len - buf_pos);
      std::memcpy(dst, buf.data() + buf_pos, take);
      buf_pos += take;
      pos += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  uint64_t remaining() const override { return length - pos; }
  uint64_t position() const override { return pos; }

  IoResult<bool> read_direct(uint8_t* dst, size_t n) {
    const size_t got = QUELM_TRY(read_full_at(fd, dst, n, pos, path, ops));
    pos += got;
    return got == n;
  }
  IoResult<void> refill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, length - pos));
    buf_len = QUELM_TRY(read_full_at(fd, buf.data(), want, pos, path, ops));
    buf_pos = 0;
    return {};
  }

  FileOps& ops;
  int fd;
  uint64_t length;
  std::string path;
  uint64_t pos = 0;  // logical: the next byte handed out
  Bytes buf;
  size_t buf_pos = 0;
  size_t buf_len = 0;
};

JournalReader::JournalReader(std::string path, std::shared_ptr<FileOps> ops, std::shared_ptr<store::File> file,
                             std::unique_ptr<FileSource> source)
    : path_(std::move(path)), ops_(std::move(ops)), file_(std::move(file)), source_(std::move(source)) {}

JournalReader::JournalReader(JournalReader&&) noexcept = default;
JournalReader& JournalReader::operator=(JournalReader&&) noexcept = default;
JournalReader::~JournalReader() = default;

uint64_t JournalReader::file_length() const { return source_->length; }

KeyspaceResult<JournalReader> JournalReader::open(const std::string& path, std::shared_ptr<FileOps> ops) {
  auto file = std::make_shared<store::File>(QUELM_TRY(open_fd(path, O_RDWR, 0666, *ops)), *ops);
  const uint64_t length = QUELM_TRY(fd_size(file->fd(), path, *ops));
  auto source = std::make_unique<FileSource>(*ops, file->fd(), length, path);
  return JournalReader(path, std::move(ops), std::move(file), std::move(source));
}

KeyspaceResult<MarkerRead> JournalReader::next() {
  MarkerRead m = QUELM_TRY(read_marker(*source_));
  if (m.kind == MarkerRead::Kind::Marker) last_valid_ = source_->position();
  return m;
}

KeyspaceStatus JournalReader::maybe_truncate_file_to_last_valid_pos() {
  if (last_valid_ >= source_->position()) return {};
  log_debug(kJournalReaderTarget, fmt::format("truncating journal to {}", last_valid_));
  return set_aside_and_cut(file_->fd(), path_, last_valid_, *ops_);
}

bool starts_with_verified_batch(ByteView bytes) {
  uint64_t examined = 0;
  return verified_batch_at(bytes, examined);
}

KeyspaceResult<JournalHeadRead> inspect_journal_head(const std::string& path, const std::shared_ptr<FileOps>& ops) {
  const store::File file = QUELM_TRY(store::File::open_read(path, *ops));
  uint8_t h[kHeadSize] = {};
  const size_t n = QUELM_TRY(file.pread_full(h, kHeadSize, 0));
  JournalHeadRead out;
  if (n == 0) return out;
  if (h[0] != uint8_t(MarkerTag::Head)) {
    // A head whose tag alone changed still matches its checksum with the tag put back.
    if (n < kHeadSize) return out;
    uint8_t tagged[26];
    std::memcpy(tagged, h, sizeof tagged);
    tagged[0] = uint8_t(MarkerTag::Head);
    if (decode_fixed64(h + 26) != store::hash64(ByteView(tagged, sizeof tagged))) return out;
    out.damage = HeadDamage{0, fmt::format("its first byte is {} where a head's tag (5) belongs, before the fields "
                                           "of a head that match their checksum with tag 5",
                                           h[0])};
    return out;
  }
  if (n < kHeadSize) {
    out.damage = HeadDamage{n, fmt::format("the file ends at offset {}, inside its head of {} bytes", n, kHeadSize)};
    return out;
  }
  auto head = decode_head(h);
  if (auto* damage = std::get_if<HeadDamage>(&head)) {
    out.damage = std::move(*damage);
  } else {
    out.head = std::get<Entry::Head>(head);
  }
  return out;
}

KeyspaceResult<std::optional<Entry::Head>> read_journal_head(const std::string& path, std::shared_ptr<FileOps> ops) {
  return QUELM_TRY(inspect_journal_head(path, ops)).head;
}

KeyspaceStatus cut_journal_at(const std::string& path, uint64_t position, FileOps& ops) {
  const ScopedFd fd = QUELM_TRY(open_fd(path, O_RDWR, 0666, ops));
  log_event(LogLevel::Trace, kJournalBatchReaderTarget, fmt::format("Truncating journal to {}", position));
  return set_aside_and_cut(fd.get(), path, position, ops);
}

JournalBatchReader::JournalBatchReader(JournalReader reader, JournalMode mode, bool cut_torn_tail)
    : reader_(std::move(reader)), mode_(mode), cut_torn_tail_(cut_torn_tail) {
  items_.reserve(10);
}

KeyspaceResult<std::optional<ReadBatch>> JournalBatchReader::fail_with(Error e) {
  finished_ = true;
  return ostrel::fail(std::move(e));
}

KeyspaceResult<std::optional<ReadBatch>> JournalBatchReader::next() {
  while (!finished_) {
    auto read = reader_.next();
    if (!read) return fail_with(read.error());
    MarkerRead& m = *read;
    switch (m.kind) {
      case MarkerRead::Kind::CleanEnd:
        if (!in_batch_) {
          finished_ = true;
          return std::nullopt;
        }
        return stop_early(m, Error(err::JournalRecovery{RecoveryError::InsufficientLength}));
      case MarkerRead::Kind::Torn:
        return stop_early(
            m, IoError::other(fmt::format("journal marker at {} runs past the end of the file", m.start), "UnexpectedEof"));
      case MarkerRead::Kind::ZeroTag:
        return stop_early(m, Error::invalid_tag("JournalMarkerTag", 0));
      case MarkerRead::Kind::Damaged:
        return stop_early(m, *m.damage);
      case MarkerRead::Kind::Marker: {
        auto r = on_marker(std::move(m));
        if (!r || r->has_value() || finished_) return r;
        break;
      }
    }
  }
  return std::nullopt;
}

KeyspaceResult<std::optional<ReadBatch>> JournalBatchReader::on_marker(MarkerRead m) {
  if (auto* head = std::get_if<Entry::Head>(&m.entry.v)) {
    // Only the first marker of a file may be its head; anywhere else it cannot be valid.
    if (m.start != 0) return stop_early(m, Error::invalid_tag("JournalMarkerTag", uint8_t(MarkerTag::Head)));
    head_ = *head;
    last_valid_batch_end_ = reader_.last_valid_position();
    return std::nullopt;
  }
  if (std::holds_alternative<Entry::Seal>(m.entry.v)) {
    // Between batches only; batches may follow it (a rotation that failed after writing it).
    if (in_batch_) return stop_early(m, Error(err::JournalRecovery{RecoveryError::InsufficientLength}));
    ends_sealed_ = true;
    return std::nullopt;
  }
  if (auto* start = std::get_if<Entry::Start>(&m.entry.v)) {
    if (in_batch_) {
      log_debug(kJournalBatchReaderTarget, "Invalid batch: found batch start inside batch");
      return stop_early(m, Error(err::JournalRecovery{RecoveryError::InsufficientLength}));
    }
    in_batch_ = true;
    remaining_ = start->item_count;
    batch_seqno_ = start->seqno;
    batch_start_ = m.start;
    invalid_value_type_.reset();
    return std::nullopt;
  }
  if (auto* end = std::get_if<Entry::End>(&m.entry.v)) {
    if (!in_batch_) {
      log_error(kJournalBatchReaderTarget, "Invalid batch: found end marker without start marker");
      return stop_early(m, Error(err::JournalRecovery{RecoveryError::InsufficientLength}));
    }
    return on_end(m, *end);
  }
  // An Item or a Clear: hashed exactly as it lies in the file.
  hasher_.update(m.raw.view());
  const bool is_item = std::holds_alternative<Entry::Item>(m.entry.v);
  if (!in_batch_) {
    log_debug(kJournalBatchReaderTarget, is_item ? "Invalid batch: found item marker without start marker"
                                    : "Invalid batch: found clear marker without start marker");
    return stop_early(m, Error(err::JournalRecovery{RecoveryError::TooManyItems}));
  }
  if (remaining_ == 0) {
    log_error(kJournalBatchReaderTarget, "Invalid batch: Expected end marker (too many items in batch)");
    return unverified_batch(m, Error(err::JournalRecovery{RecoveryError::TooManyItems}));
  }
  --remaining_;
  if (m.invalid_value_type && !invalid_value_type_) invalid_value_type_ = m.invalid_value_type;
  if (is_item) {
    auto& item = std::get<Entry::Item>(m.entry.v);
    items_.push_back(ReadBatchItem{item.keyspace_id, std::move(item.key), std::move(item.value), item.value_type});
  } else {
    cleared_keyspaces_.push_back(std::get<Entry::Clear>(m.entry.v).keyspace_id);
  }
  return std::nullopt;
}

KeyspaceResult<std::optional<ReadBatch>> JournalBatchReader::on_end(const MarkerRead& m, const Entry::End& end) {
  if (remaining_ != 0) {
    log_error(kJournalBatchReaderTarget, "Invalid batch: insufficient length");
    return unverified_batch(m, Error(err::JournalRecovery{RecoveryError::InsufficientLength}));
  }
  const uint64_t got = hasher_.digest();
  hasher_.reset();
  if (got != end.checksum) {
    log_error(kJournalBatchReaderTarget,
              fmt::format("Invalid batch: checksum check failed, expected: {}, got: {}", end.checksum, got));
    // A value type byte that no writer produces is the likelier cause to name.
    return unverified_batch(m, invalid_value_type_ ? Error::invalid_tag("ValueType", *invalid_value_type_)
                                                   : Error(err::JournalRecovery{RecoveryError::ChecksumMismatch}));
  }
  if (invalid_value_type_) {
    const std::string text = fmt::format(
        "journal {}: the batch at offset {} (sequence number {}) verifies but holds an item with value type {}, "
        "which no reader accepts; recovery stops rather than skip it and the batches after it",
        reader_.path(), batch_start_, batch_seqno_, *invalid_value_type_);
    log_error(kJournalBatchReaderTarget, text);
    return fail_with(Error(store::invalid_data(text)));
  }
  in_batch_ = false;
  ends_sealed_ = false;
  last_valid_batch_end_ = reader_.last_valid_position();
  ReadBatch batch;
  batch.items = std::exchange(items_, {});
  batch.cleared_keyspaces = std::exchange(cleared_keyspaces_, {});
  batch.seqno = batch_seqno_;
  items_.reserve(10);
  return batch;
}

KeyspaceResult<std::optional<ReadBatch>> JournalBatchReader::unverified_batch(const MarkerRead& m, Error error) {
  // A sealed journal was synced whole before it was sealed: a bad batch there is damage.
  if (mode_ == JournalMode::Sealed) return damaged(batch_start_, error, "a sealed journal was synced whole");
  // In the newest journal the last batch may never have reached the disk whole: a power cut
  // can lose a page in its middle while a later page (its End) survives. Such a batch was
  // never promised durable, so with no verified batch after it, it is a torn tail.
  log_warn(kJournalBatchReaderTarget, fmt::format("Journal {}: the batch at marker offset {} does not verify: {}", reader_.path(),
                                     m.start, error.debug()));
  return stop_early(m, std::move(error), batch_start_);
}

KeyspaceResult<std::optional<ReadBatch>> JournalBatchReader::stop_early(const MarkerRead& m, Error damage,
                                                                        std::optional<uint64_t> at) {
  finished_ = true;
  // Unwritten preallocated space ends the newest journal as it stands: its pages were not
  // all synced, so nothing can be concluded from what follows.
  const bool unwritten_tail = m.kind == MarkerRead::Kind::ZeroTag && mode_ == JournalMode::Active;
  if (!unwritten_tail && m.kind != MarkerRead::Kind::CleanEnd) {
    const Follows follows = QUELM_TRY(verified_batch_after(m.start));
    if (follows != Follows::Nothing) {
      return damaged(at.value_or(m.start), damage,
                     follows == Follows::Batch ? "a complete batch follows it" : "a complete batch may follow it");
    }
  }
  if (in_batch_) {
    log_debug(kJournalBatchReaderTarget,
              "Invalid batch: missing terminator, but last batch, so probably incomplete, discarding to keep atomicity");
  }
  in_batch_ = false;
  items_.clear();
  cleared_keyspaces_.clear();
  if (mode_ == JournalMode::Sealed) {
    if (reader_.file_length() > last_valid_batch_end_ && m.kind != MarkerRead::Kind::ZeroTag) {
      log_debug(kJournalBatchReaderTarget, fmt::format("Skipping torn tail of sealed journal {} after {}", reader_.path(),
                                          last_valid_batch_end_));
    }
    return std::nullopt;
  }
  if (cut_torn_tail_ && reader_.file_length() > last_valid_batch_end_) {
    QUELM_TRY(truncate_to(last_valid_batch_end_));
  }
  return std::nullopt;
}

KeyspaceResult<std::optional<ReadBatch>> JournalBatchReader::damaged(uint64_t offset, const Error& cause,
                                                                     std::string_view why) {
  // No advice to cut the journal back to its whole batches: the writes after them may already
  // lie in tables (and, in the product, in its vector store and index), and a store opened with
  // the batches alone would serve some keyspaces from after the damage and others from before.
  const uint64_t whole = last_valid_batch_end_;
  const std::string text = fmt::format(
      "journal {} is damaged at offset {}: {}. It is not a torn tail ({}), so recovery stops and leaves the journal "
      "as it is. Its batches before offset {} are whole; those from there to the end of the file cannot be read, and "
      "the writes in them may already lie in the tables, so the batches before the damage alone do not make a whole "
      "store. No file was changed: put the journal back as it was (from a copy of it or of the database folder) to open the "
      "database",
      reader_.path(), offset, cause.debug(), why, whole);
  log_error(kJournalBatchReaderTarget, text);
  return fail_with(Error(store::invalid_data(text)));
}

KeyspaceResult<JournalBatchReader::Follows> JournalBatchReader::verified_batch_after(uint64_t offset) {
  const uint64_t length = reader_.file_length();
  if (offset >= length) return Follows::Nothing;
  // A complete batch ends with its End marker's trailer, whose last byte is not zero, so every
  // batch that could follow lies before the end of the last nonzero byte: the zeros after it
  // (the unwritten preallocated space, most of a sealed journal's 64 MiB) are neither read nor
  // held. The budget stays that of every byte to the end of the file.
  const uint64_t written = QUELM_TRY(end_of_nonzero_bytes(reader_.fd(), offset, length, reader_.path(), reader_.ops()));
  if (written == offset) return Follows::Nothing;
  Bytes rest(static_cast<size_t>(written - offset));
  const size_t got = QUELM_TRY(read_full_at(reader_.fd(), rest.data(), rest.size(), offset, reader_.path(), reader_.ops()));
  rest.resize(got);
  const uint64_t budget = kLookAheadWorkSlack + kLookAheadWorkFactor * (length - offset);
  uint64_t work = 0;
  const uint8_t* p = rest.data();
  const uint8_t* const end = rest.data() + rest.size();
  while ((p = static_cast<const uint8_t*>(std::memchr(p, uint8_t(MarkerTag::Start), size_t(end - p)))) != nullptr) {
    uint64_t examined = 0;
    if (verified_batch_at(ByteView(p, size_t(end - p)), examined)) return Follows::Batch;
    work += examined;
    if (work > budget) {
      log_error(kJournalBatchReaderTarget, fmt::format("Journal {}: gave up looking for a batch after offset {} when {} bytes had "
                                          "been decoded; a batch may follow, so the stop counts as damage",
                                          reader_.path(), offset, work));
      return Follows::CannotRuleOut;
    }
    ++p;
  }
  return Follows::Nothing;
}

KeyspaceStatus JournalBatchReader::truncate_to(uint64_t position) {
  log_event(LogLevel::Trace, kJournalBatchReaderTarget, fmt::format("Truncating journal to {}", position));
  return set_aside_and_cut(reader_.fd(), reader_.path(), position, reader_.ops());
}

}  // namespace quelm::ostrel::journal
