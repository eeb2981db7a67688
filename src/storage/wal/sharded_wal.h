// ShardedWal spreads the write-ahead log over several files so appends are not serialised on
// one file. Records go to the shards strictly in turn from one atomic counter, so the k-th
// record of shard s out of n has the global position s + k * n: replay merges the shards by
// that position and checks the per-shard counts with verify_shard_counts.
//
// Files, for a base path B ("data/quelm.wal"): with one shard, B itself; with n >= 2,
// "<stem>.shard<i><.ext>" beside B ("quelm.shard0.wal" ...). "<B>.shards" holds the count in
// decimal with no line end. "<B>.rotating" exists only while all shards are being replaced.
//
// How the log stays openable and loses no acknowledged record:
//  * A record is acknowledged when append()/batch_append() returns success; with sync mode 0,
//    or 1 with the default threshold, it is on disk by then. With `group_commit` (sync mode 1
//    and the default threshold) it is acknowledged only once sync_through() of a sequence at
//    or above its own has returned success: appends leave their records unsynced, and one
//    caller at a time (the leader) syncs every shard for all records appended so far while
//    the others wait for it, so that concurrent committers share one sync per shard.
//  * Under `group_commit` a crash leaves each shard with a prefix of its records, every
//    acknowledged one included, and records above the last completed sync present or not in
//    any mix. Every record above the lowest missing position was therefore never
//    acknowledged: the open cuts them all from the shards' ends (each tail set aside in a
//    quarantine file first), so that no record lands without one logged before it (a
//    transaction without its begin, a batch with a hole).
//  * Before a position is taken from the counter, every record of the call is encoded and its
//    size checked, so a refused record leaves no gap.
//  * After the first failed write or sync the whole log refuses appends until it is opened
//    again. So in every shard, records missing below the highest position written are only
//    ever at the shard's end, and none of them was acknowledged: they belong to appends or
//    batches that failed, or that a crash interrupted.
//  * Opening closes such a gap: the writers cut torn tails (quarantined), then every shard
//    shorter than the round-robin shape implied by the highest record present gets Marker
//    records (value = the position filled; replay passes over markers) at its end. All
//    present records keep their positions; verify_shard_counts then passes.
//    With `lost_records_are_damage` (appends durable one after another), a short shard that
//    the cut-short last batch does not explain lost acknowledged records: replay's
//    preparation fails before changing any file (find_lost_records).
//  * Only a shard's end is ever cut or padded. Records missing from the middle of a shard
//    (shown by the chain hashes, see wal_reader.h) fail the open with a Wal error naming the
//    shard, the file and the byte offset, after a copy of the file is set aside; so do a shard
//    file that the count file names but that is missing, and a shard file beyond that count.
//  * The count file is written (durably) only once every shard file exists, and from then on
//    decides the shard count.
//  * Rotation replaces all shard files together, and only when a checkpoint covers every
//    record in them (rotate_after_checkpoint); an interrupted rotation is finished at the next
//    open. Shards never rotate one by one, which would break the round-robin shape.
// Replay runs before the engine opens the writers, so it must first call prepare_for_replay(),
// which performs exactly these repairs and closes the files again.
//
// Thread-safety: append, batch_append and the accessors may be called from any number of
// threads. Each shard's writer sits behind its own mutex; a call holds at most one shard mutex
// at a time, except rotate_after_checkpoint, which takes them all in shard order. The global
// order is exact when the caller serialises appends (the engine's insert lock does);
// concurrent appenders each get a distinct position.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/wal/wal_writer.h"

namespace quelm {

struct ShardedWalOptions {
  uint64_t requested_shards = 4;  // used when neither the files nor the count file decide
  uint8_t sync_mode = kSyncGroupCommit;
  size_t buffer_size = 65536;
  std::optional<uint64_t> flush_threshold;
  uint64_t max_file_size = kWalMaxFileSize;  // per shard; makes rotation_due() true
  std::shared_ptr<FileOps> file_ops = FileOps::system();  // every file call of the log; never null
  // For callers whose every append is durable before the next takes its position and whose
  // every multi-record batch lies between a TxnBegin and its TxnCommit (the engine with a
  // sync on every append). For them a shard that ends short of a position another shard holds
  // lost acknowledged records, unless the missing ones belong to the batch a crash cut short
  // (find_lost_records): prepare_for_replay then fails before it changes any file.
  bool lost_records_are_damage = false;
  // Share syncs between committers (see above). Only with sync mode 1 and a threshold of at
  // most 1; any other mode keeps its own policy and ignores it.
  bool group_commit = false;
};

// Path of shard `index` when the log has `shard_count` shards.
std::filesystem::path wal_shard_path(const std::filesystem::path& base, uint64_t index, uint64_t shard_count);
std::filesystem::path wal_shard_meta_path(const std::filesystem::path& base);
std::filesystem::path wal_rotation_intent_path(const std::filesystem::path& base);

// Shard counts a caller may ask for (0 is taken as 1).
inline constexpr uint64_t kMaxWalShards = 256;

// How the shard count on disk is found. Only a file that is not there reads as absent: one that
// cannot be inspected, listed or read fails with Io naming it, so that a log is never opened
// with a count its files contradict. Every file call goes through `ops`.

// 1 when B exists; else the largest shard number found beside B plus one; else none.
Result<std::optional<uint64_t>> detect_shard_count(const std::filesystem::path& base, FileOps& ops);
// The largest shard number found beside B plus one (B itself not counted), or none.
Result<std::optional<uint64_t>> detect_numbered_shards(const std::filesystem::path& base, FileOps& ops);
// The count stored in "<B>.shards" (white space trimmed; digits with an optional "+"); none
// when the file is missing or its text does not parse.
Result<std::optional<uint64_t>> read_shard_meta(const std::filesystem::path& base, FileOps& ops);
// The shard count of the log at B. Once the count file holds a count (1 to kMaxWalShards) it
// decides, and the shard files must match it: one it names that is missing, or a shard file
// beyond it, fails with a Wal error. A count file that exists but does not hold such a count
// is damage (Wal error naming it). Without a count file the files decide (a log whose
// files hold no record yet takes at least `requested`, so a first open cut short by a crash
// keeps its count); with no files, `requested`. A request above kMaxWalShards fails with a
// Validation error on "wal_shards"; 0 is taken as 1.
Result<uint64_t> resolve_shard_count(const std::filesystem::path& base, uint64_t requested, FileOps& ops);
// Why per-shard record counts (shard order) cannot come from round-robin appends, or none.
std::optional<std::string> verify_shard_counts(std::span<const uint64_t> counts);

// Records missing from a log whose appends were each durable before the next began.
struct LostRecords {
  uint64_t shard = 0;           // the shard of first_missing
  uint64_t first_missing = 0;   // the lowest position no shard holds
  uint64_t highest = 0;         // the highest position some shard holds
};
// One transaction record of the log: its position and whether it is a TxnBegin (else a
// TxnCommit or TxnAbort).
struct TxnMark {
  uint64_t position = 0;
  bool begin = false;
};
// Given the record counts per shard and every transaction record present (ascending by
// position), whether positions below the highest one present are missing for a reason other
// than the one a crash leaves: the last batch, begun (its TxnBegin present and nothing after it
// closing it or beginning another) and written shard by shard in shard order, cut short, so
// that the shards holding none of its records follow, in shard order, every shard holding all
// of its share, with at most the shard between them holding part of it. A torn newest record,
// which leaves nothing missing below the highest position, is never lost.
std::optional<LostRecords> find_lost_records(std::span<const uint64_t> counts, std::span<const TxnMark> marks);
// The Wal error for `lost` in the log at `base`.
Error lost_records_error(const std::filesystem::path& base, uint64_t shard_count, const LostRecords& lost);

class ShardedWal {
 public:
  static Result<std::unique_ptr<ShardedWal>> open(const std::filesystem::path& base, const ShardedWalOptions& options);
  static Result<std::unique_ptr<ShardedWal>> new_with_buffer(const std::filesystem::path& base,
                                                             uint64_t requested_shards, uint8_t sync_mode,
                                                             size_t buffer_size,
                                                             std::optional<uint64_t> flush_threshold);
  // Brings the shard files into a shape replay can read (interrupted rotation finished, torn
  // tails quarantined and cut, gaps closed) and closes them; returns the shard count. Does
  // nothing when there is no log at all (no shard file, count file or rotation intent). Before
  // changing any file it fails on a shard of 1 to 19 bytes that is not a creation's header cut
  // short (the reader's open error, naming the shard) and, with `lost_records_are_damage`, on lost records (lost_records_error).
  static Result<uint64_t> prepare_for_replay(const std::filesystem::path& base, const ShardedWalOptions& options);

  ~ShardedWal();

  Status append(const WalRecord& record);
  Status batch_append(std::span<const WalRecord> records);
  // Logs `records` as one transaction that replay applies whole or not at all: a single record
  // alone, several between a TxnBegin and a TxnCommit naming `txn` (which must differ from the
  // transaction logged before it). Each of the three appends is in the log, as the sync mode
  // says, before the next starts, so no record of the batch lies in the log without the begin
  // before it (a shard written before the begin's shard would hold one), and the commit never
  // without every record.
  Status append_transaction(uint64_t txn, std::span<const WalRecord> records);
  // Writes out and fdatasyncs every shard.
  Status sync_all();
  // The sequence of the last record appended: it counts every record appended since the log
  // was opened and, unlike the positions, never starts again at a rotation. Read after an
  // append, it is at or above that append's own records.
  uint64_t sequence() const { return sequence_.load(); }
  // Returns once every record up to `sequence` is durable: at once when it is already, or when
  // the log does not defer syncs (its appends were durable on return). Otherwise it waits for
  // the sync under way or leads the next one, which covers every record appended before it
  // starts. A failed sync fails every waiter whose records it had to cover, and the log then
  // refuses appends and syncs as after any failed write. Never call it holding a shard mutex.
  Status sync_through(uint64_t sequence);
  // Under group commit, writes every shard's buffered records to its file without a sync, so
  // that a crash of the process (not of the machine) keeps them: a writer whose later writes
  // to other files must not outlive its log records calls it first. The records stay owed to
  // sync_through. Takes the rotation mutex shared and each shard mutex in turn; a failed write
  // fails the log as any failed write does. At once without group commit.
  Status write_out_appended();
  bool defers_sync() const { return defers_sync_; }
  // Makes every shard durable and opens its writer again on the same file (checking it anew),
  // one shard at a time; the counter and the shard count stay. For WAL compaction.
  Status reopen_shards();

  // Whether this open created a shard file or wrote the count file, and so synced the log's
  // folder: other files created in that folder before the open have durable names too.
  bool synced_folder_at_open() const { return synced_folder_at_open_; }

  uint64_t shard_count() const { return shards_.size(); }
  // Per shard, read under each shard's mutex in turn.
  std::vector<uint64_t> record_counts() const;
  uint64_t total_record_count() const;
  uint64_t next_shard() const { return next_shard_.load(); }
  bool failed() const { return failed_.load(); }
  bool rotation_due() const;

  // Replaces every shard by a fresh file when a rotation is due (or always, with
  // RotateWhen::Always) and `checkpoint` (a flush's record count, already stored durably)
  // covers every record in the shards. It first writes the intent file, then calls
  // `store_zero_checkpoint`, which must durably store the checkpoint 0 that matches fresh
  // files, then replaces the files. A crash after the intent leaves an intent that the next
  // open completes, with the stored checkpoint either 0 or the full count of the old files
  // (above the fresh files' count: the caller's open must take such a checkpoint as 0). The
  // old files are never replayed from their start. A failure that may leave the intent on disk
  // (or bring it back after a power cut) fails the log as a failed write does: the next open
  // empties every shard it finds under an intent, so nothing may be appended to them until
  // then. Returns whether it rotated. Holds every shard mutex meanwhile, so
  // `store_zero_checkpoint` must not append to this log.
  enum class RotateWhen : uint8_t { Due, Always };
  Result<bool> rotate_after_checkpoint(uint64_t checkpoint, const std::function<Status()>& store_zero_checkpoint,
                                       RotateWhen when = RotateWhen::Due);

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unique_ptr<WalWriter> writer;  // guarded by mu
    bool dirty = false;  // appended to since a group sync wrote it out; guarded by mu
  };

  bool synced_folder_at_open_ = false;

  ShardedWal(std::filesystem::path base, const ShardedWalOptions& options);
  WalWriterOptions writer_options() const;
  Status open_shards(uint64_t count);
  Status close_gaps();
  Status check_not_failed() const;
  void mark_failed(const Error& e);
  // The leader's part of sync_through: writes every shard out, then syncs them outside the
  // shard mutexes; returns the sequence made durable.
  Result<uint64_t> sync_appended();
  // Every record up to `sequence` is durable (a rotation or a full sync made it so).
  void note_synced(uint64_t sequence);

  std::filesystem::path base_;
  ShardedWalOptions options_;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Appends hold it shared from taking their positions to writing them, so a rotation or a
  // group sync's write-out (which hold it exclusively) never sees a position taken but not yet
  // written. A group sync holds it shared while it syncs, so that no file it syncs is replaced.
  std::shared_mutex rotation_mu_;
  std::atomic<uint64_t> next_shard_{0};
  std::atomic<uint64_t> sequence_{0};
  const bool defers_sync_;
  // Group commit: the sequence known durable, and whether a leader is syncing.
  std::mutex commit_mu_;
  std::condition_variable commit_cv_;
  uint64_t synced_ = 0;   // guarded by commit_mu_
  bool syncing_ = false;  // guarded by commit_mu_
  std::atomic<bool> failed_{false};
  mutable std::mutex failure_mu_;
  std::string failure_;  // guarded by failure_mu_
};

}  // namespace quelm
