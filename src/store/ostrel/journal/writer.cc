#include "store/ostrel/journal/writer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>

#include "base/alloc.h"
#include "base/log.h"
#include "base/result.h"
#include "store/common/hash.h"
#include "store/ostrel/journal/entry.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel::journal {

namespace {
IoError invalid_batch(std::string message) { return IoError::other(std::move(message), "InvalidInput"); }

KeyspaceStatus check_batch(std::span<const BatchItem> items) {
  if (items.size() > UINT32_MAX) return ostrel::fail(invalid_batch(fmt::format("a batch holds at most {} items", UINT32_MAX)));
  for (const BatchItem& item : items) {
    if (item.key.empty() || item.key.size() > kMaxKeyLength) {
      return ostrel::fail(invalid_batch(fmt::format("journal key of {} bytes: keys are 1 to {} bytes long", item.key.size(),
                                            kMaxKeyLength)));
    }
    if (item.value.size() > UINT32_MAX) return ostrel::fail(invalid_batch("journal value over 4294967295 bytes"));
    // The reader would stop at such an item, and every batch after it would be out of reach.
    if (!is_journal_value_type(uint8_t(item.value_type))) {
      return ostrel::fail(invalid_batch(
          fmt::format("journal value type {}: the types are 0, 1, 2 and 4", uint8_t(item.value_type))));
    }
  }
  return {};
}

// The scratch buffer keeps its memory between batches up to this size.
constexpr size_t kScratchKeep = size_t{1} << 20;
}  // namespace

// A batch ready to append: the Start, every item's head and the End in the scratch buffer, and
// each item's stored value bytes where they already lie (the caller's value, or its LZ4 block
// in `compressed`), so that a large value is never copied.
struct Writer::EncodedBatch {
  struct Item {
    size_t head_end;  // the head starts where the previous item's head ends (the first: after the Start)
    ByteView stored;
  };
  std::vector<Item> items;
  std::vector<Bytes> compressed;
  size_t end_begin = 0;  // where the End marker starts in the scratch buffer
  size_t size = 0;       // bytes the batch takes in the file
};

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

KeyspaceResult<Writer> Writer::create_new(const std::string& path, std::shared_ptr<FileOps> ops,
                                          const std::optional<Entry::Head>& head) {
  auto file = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0666, *ops);
  if (!file) {
    log_error(kJournalWriterTarget, fmt::format("Failed to create journal file at {}: {}", path, file.error().debug()));
    return ostrel::fail(file.error());
  }
  if (auto r = set_len(file->get(), kPreallocatedSize, path, *ops); !r) {
    log_error(kJournalWriterTarget, fmt::format("Failed to set journal file size to {}B at {}: {}", kPreallocatedSize, path,
                                   r.error().debug()));
    return ostrel::fail(r.error());
  }
  // The head goes out with the file's own sync: a journal that takes batches has its head.
  Bytes head_bytes;
  if (head) (void)Entry{*head}.encode_into(head_bytes);
  if (!head_bytes.empty()) {
    if (auto r = write_all_at(file->get(), head_bytes.data(), head_bytes.size(), 0, path, *ops); !r) {
      log_error(kJournalWriterTarget,
                fmt::format("Failed to write the journal head at {}: {}", path, r.error().debug()));
      return ostrel::fail(r.error());
    }
  }
  if (auto r = sync_fd(file->get(), SyncKind::All, path, *ops); !r) {
    log_error(kJournalWriterTarget, fmt::format("Failed to fsync journal file at {}: {}", path, r.error().debug()));
    return ostrel::fail(r.error());
  }
  store::File opened(std::move(*file), *ops);
  Writer writer(path, std::move(opened), head_bytes.size(), std::move(ops));
  writer.head_end_ = head_bytes.size();
  if (head) {
    writer.oldest_needed_ = head->oldest_needed;
    writer.head_slot_ = head->slot;
  }
  return writer;
}

KeyspaceStatus make_log_durable(const WriteOutGate& gate) {
  if (gate.log_durable()) return {};
  if (const std::optional<std::string> why = gate.make_log_durable()) {
    return ostrel::fail(IoError::other(fmt::format("the write-ahead log could not be made durable: {}", *why)));
  }
  return {};
}

KeyspaceResult<Writer> Writer::open_append(const std::string& path, std::shared_ptr<FileOps> ops) {
  store::File file(QUELM_TRY(open_fd(path, O_RDWR, 0666, *ops)), *ops);
  const uint64_t length = QUELM_TRY(fd_size(file.fd(), path, *ops));
  return Writer(path, std::move(file), length, std::move(ops));
}

Writer Writer::without_file(const std::string& path, std::shared_ptr<FileOps> ops) {
  Writer writer(path, store::File(), 0, std::move(ops));
  writer.synced_.emplace(0, PersistMode::SyncAll);  // nothing appended, nothing to sync
  return writer;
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
  EncodedBatch batch;
  // Everything short of writing happens first, so that a batch that cannot be encoded (its
  // memory refused) leaves the journal as it was.
  bool encoded = false;
  try {
    encoded = encode_batch(items, seqno, batch);
  } catch (const std::bad_alloc&) {
  }
  if (!encoded) {
    scratch_ = Bytes();
    return ostrel::fail(store::out_of_memory(fmt::format("journal batch of {} items", items.size())));
  }
  // Held bytes past their bound go out before the batch, after the log they follow from is
  // made durable: every one of them came from a log record appended before this batch began.
  if (gate_ && buf_.size() >= kHeldBytesBound && holds_back()) {
    if (auto r = make_log_durable(*gate_); !r) {
      log_error(kJournalWriterTarget, fmt::format("Journal {} waits for the log: {}", path_, r.error().debug()));
      return ostrel::fail(r.error());
    }
    if (auto r = write_buffered(buf_.size()); !r) {
      log_error(kJournalWriterTarget,
                fmt::format("Failed to flush journal IO buffers at {}: {}", path_, r.error().debug()));
      return ostrel::fail(r.error());
    }
  }
  dirty_ = true;
  auto appended = append_batch(batch);
  if (scratch_.capacity() > kScratchKeep) scratch_ = Bytes();
  if (!appended) return ostrel::fail(appended.error());
  last_seqno_ = seqno;
  return batch.size;
}

bool Writer::encode_batch(std::span<const BatchItem> items, uint64_t seqno, EncodedBatch& batch) {
  scratch_.clear();
  size_t heads = kStartSize + kEndSize;
  for (const BatchItem& item : items) heads += kItemHeaderSize + item.key.size();
  if (!try_reserve(scratch_, heads) || !try_reserve(batch.items, items.size())) return false;
  (void)Entry{Entry::Start{static_cast<uint32_t>(items.size()), seqno}}.encode_into(scratch_);
  // The checksum covers the item markers' bytes exactly as written.
  store::Hasher64 hasher;
  for (const BatchItem& item : items) {
    ByteView stored = item.value;
    store::CompressionType compression = store::CompressionType::None;
    if (compresses(item.value.size())) {
      // Compression only saves space: a value whose LZ4 block cannot be made (too large for
      // LZ4, or its buffer refused) is journaled as it is.
      if (auto packed = store::lz4_compress(item.value)) {
        batch.compressed.push_back(std::move(*packed));
        stored = batch.compressed.back();
        compression = store::CompressionType::Lz4;
      }
    }
    const size_t head_begin = scratch_.size();
    put_item_head(scratch_, item.keyspace_id, item.key, static_cast<uint32_t>(item.value.size()),
                  static_cast<uint32_t>(stored.size()), item.value_type, compression);
    hasher.update(ByteView(scratch_).subspan(head_begin));
    hasher.update(stored);
    batch.items.push_back({scratch_.size(), stored});
    batch.size += stored.size();
  }
  batch.end_begin = scratch_.size();
  (void)Entry{Entry::End{hasher.digest()}}.encode_into(scratch_);
  batch.size += scratch_.size();
  return true;
}

KeyspaceStatus Writer::append_batch(const EncodedBatch& batch) {
  const ByteView scratch(scratch_);
  size_t at = 0;
  for (const EncodedBatch::Item& item : batch.items) {
    QUELM_TRY(append(scratch.subspan(at, item.head_end - at)));
    QUELM_TRY(append(item.stored));
    at = item.head_end;
  }
  return append(scratch.subspan(at));
}

KeyspaceStatus Writer::append(ByteView bytes) {
  // Behind a gate the buffer grows until the log lets it go (write_batch bounds it).
  if (gate_) {
    if (buf_.size() + bytes.size() > kWriteBufferSize && !holds_back()) QUELM_TRY(flush_buffer());
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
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
  if (holds_back()) return {};
  return write_buffered(buf_.size());
}

KeyspaceStatus Writer::write_buffered(size_t length) {
  if (length == 0) return {};
  // Positional: after a failure the same bytes go to the same place on a later attempt.
  QUELM_TRY(write_all_at(file_.fd(), buf_.data(), length, file_offset_, path_, *ops_));
  file_offset_ += length;
  buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(length));
  return {};
}

KeyspaceStatus Writer::write_out_through(const JournalMark& mark) {
  if (mark.file != file_count_ || mark.position <= file_offset_) return {};
  return write_buffered(size_t(std::min(mark.position, position()) - file_offset_));
}

KeyspaceStatus Writer::persist(PersistMode mode) {
  log_event(LogLevel::Trace, kJournalWriterTarget,
            fmt::format("Persisting journal at {} with mode={}", path_, persist_mode_name(mode)));
  if (dirty_) {
    if (mode == PersistMode::Buffer && holds_back()) return {};
    // A sync makes the log durable first: every buffered byte follows from a log record
    // appended before it, so all of them may go out then.
    if (mode != PersistMode::Buffer && gate_ && !buf_.empty()) {
      if (auto r = make_log_durable(*gate_); !r) {
        log_error(kJournalWriterTarget, fmt::format("Journal {} waits for the log: {}", path_, r.error().debug()));
        return r;
      }
    }
    if (auto r = write_buffered(buf_.size()); !r) {
      log_error(kJournalWriterTarget,
                fmt::format("Failed to flush journal IO buffers at {}: {}", path_, r.error().debug()));
      return r;
    }
    dirty_ = false;
  }
  if (mode == PersistMode::Buffer) return {};
  if (synced_ && synced_->first == position() && synced_->second >= mode) return {};
  if (mode == PersistMode::SyncData) {
    if (auto r = sync_fd(file_.fd(), SyncKind::Data, path_, *ops_); !r) {
      log_error(kJournalWriterTarget,
                fmt::format("Failed to fsyncdata journal file at {}: {}", path_, r.error().debug()));
      return ostrel::fail(r.error());
    }
  } else if (mode == PersistMode::SyncAll) {
    if (auto r = sync_fd(file_.fd(), SyncKind::All, path_, *ops_); !r) {
      log_error(kJournalWriterTarget, fmt::format("Failed to fsync journal file at {}: {}", path_, r.error().debug()));
      return ostrel::fail(r.error());
    }
  }
  synced_.emplace(position(), mode);
  return {};
}

KeyspaceStatus Writer::record_oldest_needed(uint64_t id) {
  if (!has_head() || id <= oldest_needed_) return {};
  const uint8_t slot = head_slot_ == 0 ? 1 : 0;
  const std::array<uint8_t, kHeadSlotSize> bytes = encode_head_slot(id);
  if (auto r = write_all_at(file_.fd(), bytes.data(), bytes.size(), head_slot_offset(slot), path_, *ops_); !r) {
    log_error(kJournalWriterTarget, fmt::format("Failed to write the journal head at {}: {}", path_, r.error().debug()));
    return ostrel::fail(r.error());
  }
  if (auto r = sync_fd(file_.fd(), SyncKind::Data, path_, *ops_); !r) {
    log_error(kJournalWriterTarget, fmt::format("Failed to fsyncdata journal file at {}: {}", path_, r.error().debug()));
    return ostrel::fail(r.error());
  }
  oldest_needed_ = id;
  head_slot_ = slot;
  return {};
}

KeyspaceStatus Writer::write_seal(uint64_t id) {
  if (!buf_.empty()) return ostrel::fail(IoError::other(fmt::format("journal {}: a seal after held bytes", path_)));
  Bytes seal;
  (void)Entry{Entry::Seal{id}}.encode_into(seal);
  if (auto r = write_all_at(file_.fd(), seal.data(), seal.size(), file_offset_, path_, *ops_); !r) {
    log_error(kJournalWriterTarget, fmt::format("Failed to seal journal at {}: {}", path_, r.error().debug()));
    return ostrel::fail(r.error());
  }
  file_offset_ += seal.size();
  if (auto r = sync_fd(file_.fd(), SyncKind::Data, path_, *ops_); !r) {
    log_error(kJournalWriterTarget, fmt::format("Failed to fsyncdata journal file at {}: {}", path_, r.error().debug()));
    return ostrel::fail(r.error());
  }
  synced_.emplace(position(), PersistMode::SyncData);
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
  synced_ = next.synced_;
  head_end_ = next.head_end_;
  oldest_needed_ = next.oldest_needed_;
  head_slot_ = next.head_slot_;
  next_file_left_ = false;
  last_seqno_ = next.last_seqno_;
  ++file_count_;
}

}  // namespace quelm::ostrel::journal
