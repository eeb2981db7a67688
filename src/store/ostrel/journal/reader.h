// JournalReader reads a journal file marker by marker; JournalBatchReader groups the markers
// into checksummed batches and decides what a damaged or torn end means.
//
// A journal is appended batch by batch, so a crash can only tear its last batch. The batch
// reader therefore tells a torn tail from damage: where reading stops early, it looks at the
// rest of the file, and if a complete batch that verifies lies there, the stop was damage and
// recovery fails, changing nothing. Its error names the journal, the offset and the marker's
// own error and where the whole batches end, and says what opens the database again (the
// journal put back as it was, since the writes after the damage may already lie in tables, and
// the whole batches alone would not make a whole store): a bare tag would leave the user
// locked out with nothing to act on.
// Otherwise the tail is torn: in the newest journal it is cut off (the file then ends after
// the last verified batch and takes appends); a sealed journal is never rewritten, its tail is
// only skipped. In the newest journal a zero byte where a tag belongs ends the journal without
// that look-ahead, since a power cut may lose unsynced pages of preallocated space before
// later ones.
//
// A batch that verifies but holds an item whose value type no reader accepts was written that
// way (the writer refuses such items now; older ones did not): recovery fails with an error
// naming the journal and the batch's offset rather than skip it and every batch after it.
//
// A batch whose checksum does not match, or that holds more or fewer items than its count,
// is damage in a sealed journal (it was synced whole before it was sealed) and in the newest
// journal when a verified batch follows it. As the newest journal's last batch it is torn:
// a power cut can lose a page inside an unsynced batch while its End survives, and such a
// batch was never acknowledged as durable, so it is cut like any torn tail. Every failed read
// or truncation is an error (Io).
//
// A cut never destroys what it removes: the bytes after the cut, short of trailing zeros
// (unwritten preallocated space), are first copied to "<journal>.corrupt" (or ".corrupt.1" to
// ".corrupt.999"), with a warning naming the journal, the offset and the byte count. When no
// copy can be made the journal is not cut and recovery fails with the copy's error.
//
// A journal made by a rotation begins with a head (its id, and where the journal before it
// ended); the batch reader skips it and keeps it for recovery, and cuts a torn tail after it.
//
// Not thread-safe: one recovering thread uses a reader, before any writer appends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "store/common/file.h"
#include "store/common/hash.h"
#include "store/ostrel/journal/entry.h"

namespace quelm::ostrel::journal {

// Which journal is read: the newest (active) one, whose torn tail is cut, or a sealed one,
// which is never changed.
enum class JournalMode : uint8_t { Active, Sealed };

// One item of a batch read back; the value is decompressed.
struct ReadBatchItem {
  uint64_t keyspace_id;
  store::Slice key;
  store::Slice value;
  store::ValueType value_type;
};

struct ReadBatch {
  std::vector<ReadBatchItem> items;
  std::vector<uint64_t> cleared_keyspaces;  // the batch's Clear markers, in journal order
  uint64_t seqno = 0;
};

class JournalReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Opens the existing file for reading and writing (writing only to cut it); Io on failure.
  static KeyspaceResult<JournalReader> open(const std::string& path, std::shared_ptr<FileOps> ops);

  JournalReader(JournalReader&&) noexcept;
  JournalReader& operator=(JournalReader&&) noexcept;
  ~JournalReader();

  // The next marker or the reason reading stopped; Io for a failed read.
  KeyspaceResult<MarkerRead> next();

  // Offset just past the last marker that decoded completely.
  uint64_t last_valid_position() const { return last_valid_; }
  // The file's length when it was opened.
  uint64_t file_length() const;
  const std::string& path() const { return path_; }
  FileOps& ops() const { return *ops_; }
  int fd() const { return file_->fd(); }

  // Cuts the file back to the last valid position when reading went past it, setting the cut
  // bytes aside first; Io on failure.
  KeyspaceStatus maybe_truncate_file_to_last_valid_pos();

 private:
  struct FileSource;
  JournalReader(std::string path, std::shared_ptr<FileOps> ops, std::shared_ptr<store::File> file,
                std::unique_ptr<FileSource> source);

  std::string path_;
  std::shared_ptr<FileOps> ops_;
  std::shared_ptr<store::File> file_;
  std::unique_ptr<FileSource> source_;
  uint64_t last_valid_ = 0;
};

// The batches of one journal file, in file order (the state machine of
// docs/journal_format.md). After an end or an error it yields the end.
class JournalBatchReader {
 public:
  // With `cut_torn_tail` false, a torn tail of the newest journal ends the reading as it
  // would otherwise, but the file is left as it is: a read-only open, or a recovery that cuts
  // it (truncate_to) only after checking the journal against the tables.
  JournalBatchReader(JournalReader reader, JournalMode mode, bool cut_torn_tail = true);

  // The next complete, verified batch; none at the end of the journal (after cutting a torn
  // tail of the newest journal, unless told not to); or the error that makes the journal
  // unreadable.
  KeyspaceResult<std::optional<ReadBatch>> next();

  // Sets aside the bytes after `position` (short of trailing zeros), cuts the file there and
  // syncs it; Io on failure.
  KeyspaceStatus truncate_to(uint64_t position);

  // Offset just past the End of the last verified batch (past the head before the first).
  uint64_t last_valid_batch_end() const { return last_valid_batch_end_; }
  // Offset of the Start of the batch read last.
  uint64_t last_batch_start() const { return batch_start_; }
  // The journal's head, once read: the first marker of a journal made by a rotation.
  const std::optional<Entry::Head>& head() const { return head_; }
  // Whether a seal marker follows the last whole batch read (the journal's rotation sealed it).
  bool ends_sealed() const { return ends_sealed_; }
  // The file's length when it was opened.
  uint64_t file_length() const { return reader_.file_length(); }

 private:
  KeyspaceResult<std::optional<ReadBatch>> on_marker(MarkerRead m);
  KeyspaceResult<std::optional<ReadBatch>> on_end(const MarkerRead& m, const Entry::End& end);
  // A batch whose count or checksum is wrong at `m`: an error in a sealed journal; in the
  // newest one an error only when a verified batch follows, else a torn tail.
  KeyspaceResult<std::optional<ReadBatch>> unverified_batch(const MarkerRead& m, Error error);
  // Reading stopped early at `m`: damage if a verified batch follows, else a torn tail. The
  // damage is reported at `at` (the start of a batch that does not verify), else at `m`.
  KeyspaceResult<std::optional<ReadBatch>> stop_early(const MarkerRead& m, Error damage,
                                                      std::optional<uint64_t> at = std::nullopt);
  // Ends the reading with the error of damage at `offset`: `cause` and `why` it is no torn
  // tail, and how to open the database with the whole batches before it.
  KeyspaceResult<std::optional<ReadBatch>> damaged(uint64_t offset, const Error& cause, std::string_view why);
  // Whether a verified batch lies at or after `offset`; CannotRuleOut when the look-ahead ran
  // out of work first.
  enum class Follows : uint8_t { Nothing, Batch, CannotRuleOut };
  KeyspaceResult<Follows> verified_batch_after(uint64_t offset);
  KeyspaceResult<std::optional<ReadBatch>> fail_with(Error e);

  JournalReader reader_;
  JournalMode mode_;
  bool cut_torn_tail_;
  store::Hasher64 hasher_;
  bool in_batch_ = false;
  bool finished_ = false;
  uint32_t remaining_ = 0;
  uint64_t batch_seqno_ = 0;
  uint64_t batch_start_ = 0;  // offset of the open batch's Start
  std::optional<uint8_t> invalid_value_type_;  // the first one in the open batch
  uint64_t last_valid_batch_end_ = 0;
  std::optional<Entry::Head> head_;
  bool ends_sealed_ = false;
  std::vector<ReadBatchItem> items_;
  std::vector<uint64_t> cleared_keyspaces_;
};

// Whether `bytes` begin with one complete batch whose checksum verifies.
bool starts_with_verified_batch(ByteView bytes);

// What the first bytes of a journal say of its head.
struct JournalHeadRead {
  std::optional<Entry::Head> head;    // a head that verifies
  std::optional<HeadDamage> damage;   // bytes that begin a head (tag 5, or a head's fields that
                                      // match their checksum under another first byte) but fail
};
// Reads the head of the journal at `path`: neither when the journal begins without one (empty,
// zeros, or its first batch). Io when the file cannot be read. Nothing is changed.
KeyspaceResult<JournalHeadRead> inspect_journal_head(const std::string& path, const std::shared_ptr<FileOps>& ops);

// The head of the journal at `path`: none when its first marker is not a head that verifies
// (a journal made before heads were written, or by the store's creation, has none). Io when the
// file cannot be read. Nothing is changed.
KeyspaceResult<std::optional<Entry::Head>> read_journal_head(const std::string& path, std::shared_ptr<FileOps> ops);

// Cuts the newest journal at `path` back to `position` as a reader that cuts its torn tail
// does (JournalBatchReader::truncate_to): what follows, short of trailing zeros, set aside
// first, then the file cut and synced. For a recovery that read the journal without cutting
// it and then goes on to write. Io on failure; nothing is cut when the copy cannot be made.
KeyspaceStatus cut_journal_at(const std::string& path, uint64_t position, FileOps& ops);

}  // namespace quelm::ostrel::journal
