// Writer: the appender of the active journal file. A batch is encoded whole before its first
// byte is appended (its markers in a scratch buffer, large values left where the caller keeps
// them), so a batch that cannot be encoded writes nothing; then it goes out through an 8 KiB
// write buffer. `persist` hands buffered bytes to the operating system and syncs as asked.
// New files are preallocated to 64 MiB; unwritten space reads as zeros, which readers take
// as the end of the journal.
//
// Not thread-safe: the Journal's mutex guards its Writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/file_io.h"
#include "store/common/compression.h"
#include "store/common/file.h"
#include "store/common/slice.h"
#include "store/common/value_type.h"
#include "store/ostrel/error.h"
#include "store/ostrel/journal/entry.h"

namespace quelm::ostrel::journal {

// The durability level of a persist (one byte).
enum class PersistMode : uint8_t {
  Buffer = 0,    // hand the buffered bytes to the operating system
  SyncData = 1,  // and sync the file's data
  SyncAll = 2,   // and sync the file's data and metadata
};
std::string_view persist_mode_name(PersistMode mode);

inline constexpr uint64_t kPreallocatedSize = 67'108'864;
inline constexpr size_t kWriteBufferSize = 8192;
// Behind a gate, the bytes a journal holds in memory before a batch makes the log durable (and
// writes them out) rather than hold more: a log whose writers do not wait for its syncs (a
// threshold above 1, a mode that never syncs on its own) would otherwise let them grow without
// end.
inline constexpr size_t kHeldBytesBound = 1u << 20;

// What the product's write-ahead log says of its records, for a journal that holds its bytes
// back behind it. The product writes a record to its log (handed to the operating system)
// before the journal batches that follow from it, and syncs the log only later, for many
// writes at once; a journal byte on disk whose log record a power cut lost would serve a
// write the log never had. So while the log holds records not yet durable, the journal keeps
// its bytes in memory, and hands them out only once the log says every record appended so
// far is durable, or when told how far (write_out_through), or after making it so: a sync,
// and a batch that finds kHeldBytesBound bytes or more held already.
struct WriteOutGate {
  // Whether every record appended to the log so far is durable; cheap, called under the
  // journal's lock.
  std::function<bool()> log_durable;
  // Makes every record appended to the log so far durable: none on success, else why not.
  std::function<std::optional<std::string>()> make_log_durable;
};

// Makes the gate's log durable unless it says it is: Io "the write-ahead log could not be
// made durable: <why>" when that fails.
KeyspaceStatus make_log_durable(const WriteOutGate& gate);

// Where a journal's bytes were appended up to, in which of its files.
struct JournalMark {
  uint64_t file = 0;  // counts the files this writer went on in
  uint64_t position = 0;
};

// One item of a batch to append.
struct BatchItem {
  uint64_t keyspace_id;
  ByteView key;
  ByteView value;
  store::ValueType value_type;
};

class Writer {
 public:
  // Creates the file (it must not exist, permissions 0o666), sets its length to 64 MiB, writes
  // `head` as its first marker when given, and syncs it: the head is durable with the file.
  // Io on failure, with the file left behind as far as it got.
  static KeyspaceResult<Writer> create_new(const std::string& path, std::shared_ptr<FileOps> ops,
                                           const std::optional<Entry::Head>& head = std::nullopt);
  // Continues an existing journal at its end (after recovery has cut its torn tail).
  static KeyspaceResult<Writer> open_append(const std::string& path, std::shared_ptr<FileOps> ops);
  // The writer of a journal that is not there, for a store that only reads a folder left with
  // no journal: it makes no file, has nothing to persist, and a batch fails once it is to be
  // written out (Io, no file open).
  static Writer without_file(const std::string& path, std::shared_ptr<FileOps> ops);

  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;

  // Values of at least `threshold` bytes are stored LZ4-compressed when `type` is Lz4;
  // a threshold of 0 compresses nothing.
  void set_compression(store::CompressionType type, size_t threshold) {
    compression_ = type;
    threshold_ = threshold;
  }
  store::CompressionType compression() const { return compression_; }
  size_t compression_threshold() const { return threshold_; }

  // Appends a batch of one item; returns the bytes appended (13 + item + 13).
  KeyspaceResult<size_t> write_raw(uint64_t keyspace_id, ByteView key, ByteView value, store::ValueType value_type,
                                   uint64_t seqno);
  // Appends one batch of items sharing `seqno`; returns the bytes appended. Refused before any
  // byte is written: an empty key, a key over 65,535 bytes, a value type other than 0, 1, 2
  // and 4, or 2^32 items or more (Io InvalidInput); memory for the batch's markers refused
  // (Io OutOfMemory). A value whose LZ4 block cannot be made is journaled uncompressed. Behind
  // a gate that holds kHeldBytesBound bytes or more, the log is made durable and they are
  // written out first; when that fails, nothing of the batch is appended (Io).
  KeyspaceResult<size_t> write_batch(std::span<const BatchItem> items, uint64_t seqno);

  // Writes the buffered bytes (if any were written since the last persist), then syncs as
  // `mode` asks, unless this writer already synced the file at that level or above with no
  // byte appended since (a close asks several times over a journal nothing wrote to between).
  // Behind a gate, Buffer writes nothing while the log is not durable, and a sync first makes
  // the log durable, then writes every buffered byte.
  KeyspaceStatus persist(PersistMode mode);
  // Writes the buffered bytes to the file without syncing (behind a gate, only while the log
  // is durable).
  KeyspaceStatus flush_buffer();

  // Holds the bytes back behind `gate` from now on (see WriteOutGate); none: writes them out
  // as before.
  void set_gate(std::shared_ptr<const WriteOutGate> gate) { gate_ = std::move(gate); }
  // Where the appends have come to, when bytes are held in the buffer; nothing when none are.
  std::optional<JournalMark> held_mark() const {
    if (buf_.empty()) return std::nullopt;
    return JournalMark{file_count_, position()};
  }
  // Writes the buffered bytes before `mark`, when it is of this file (a rotation wrote out
  // every byte of the files before). The caller knows the log records they follow from are
  // durable.
  KeyspaceStatus write_out_through(const JournalMark& mark);

  // Bytes handed to the file so far (the file offset of the next flushed byte).
  uint64_t file_offset() const { return file_offset_; }
  // Bytes of batches appended to this file, buffered or not (the head not counted).
  uint64_t batch_bytes() const { return position() - head_end_; }
  // The sequence number of the last batch appended to this file; none before the first.
  std::optional<uint64_t> last_seqno() const { return last_seqno_; }
  // For a writer that continues a recovered journal: its head (none without one) and the
  // sequence number of its last whole batch.
  void resume(const std::optional<Entry::Head>& head, std::optional<uint64_t> last_seqno) {
    head_end_ = head ? kHeadSize : 0;
    if (head) {
      oldest_needed_ = head->oldest_needed;
      head_slot_ = head->slot;
    }
    last_seqno_ = last_seqno;
  }
  // Whether the file begins with a head, which can name the oldest journal needed.
  bool has_head() const { return head_end_ != 0; }
  // The oldest journal needed, as the file's head says durably (with a head only).
  uint64_t oldest_needed() const { return oldest_needed_; }
  // Makes the file's head say durably that journal `id` is the oldest needed, before an older
  // journal is deleted: the id goes to the head slot that does not hold the current one, and
  // the file's data is synced (fdatasync). Writes nothing when the head already names `id` or
  // a later one. The other slot keeps the id it held, so a power cut during the rewrite leaves
  // one of the two ids. Only the slot's bytes are written: the bytes held back behind a gate
  // stay held. Io on failure, with the id the head held before still standing.
  KeyspaceStatus record_oldest_needed(uint64_t id);
  // Appends a seal marker naming journal `id` after the last batch and syncs the file's data:
  // the rotation's last step on the journal it seals, once the next one is durably made. Every
  // byte must be written out before (a sync did). Io on failure; once the marker was written,
  // later batches follow it.
  KeyspaceStatus write_seal(uint64_t id);
  // Whether a rotation failed after it may have made the next file, with its head, and the
  // writes went on here (reset by replace_file).
  bool next_file_left() const { return next_file_left_; }
  void set_next_file_left() { next_file_left_ = true; }
  // Bytes appended so far, buffered or not.
  uint64_t position() const { return file_offset_ + buf_.size(); }
  const std::string& path() const { return path_; }
  const store::File& file() const { return file_; }
  FileOps& ops() const { return *ops_; }
  const std::shared_ptr<FileOps>& shared_ops() const { return ops_; }
  bool buffer_dirty() const { return dirty_; }

  // Closes the current file and continues in `next`, keeping the compression settings.
  void replace_file(Writer&& next);

 private:
  struct EncodedBatch;

  Writer(std::string path, store::File file, uint64_t offset, std::shared_ptr<FileOps> ops);
  // False when the memory for the batch's markers is refused.
  bool encode_batch(std::span<const BatchItem> items, uint64_t seqno, EncodedBatch& batch);
  KeyspaceStatus append_batch(const EncodedBatch& batch);
  KeyspaceStatus append(ByteView bytes);
  bool compresses(size_t value_length) const;
  // Writes the first `length` buffered bytes.
  KeyspaceStatus write_buffered(size_t length);
  // Whether the bytes must stay in memory for now.
  bool holds_back() const { return gate_ && !gate_->log_durable(); }

  std::shared_ptr<FileOps> ops_;
  std::string path_;
  store::File file_;
  uint64_t file_offset_;
  Bytes buf_;
  Bytes scratch_;
  size_t threshold_ = 0;
  store::CompressionType compression_ = store::CompressionType::None;
  bool dirty_ = false;
  // position() and mode at this writer's last successful sync; none before its first.
  std::optional<std::pair<uint64_t, PersistMode>> synced_;
  std::shared_ptr<const WriteOutGate> gate_;
  uint64_t file_count_ = 0;  // files gone on in (replace_file)
  uint64_t head_end_ = 0;    // where the file's head ends, 0 without one
  uint64_t oldest_needed_ = 0;  // what the head says durably (with a head)
  uint8_t head_slot_ = 0;       // the head slot that holds it
  bool next_file_left_ = false;
  std::optional<uint64_t> last_seqno_;  // of the last batch appended to the file
};

}  // namespace quelm::ostrel::journal
