// ShardedWal spreads the write-ahead log over several files so appends are not serialised on
// one file. Records go to the shards strictly in turn from one atomic counter, so the k-th
// record of shard s out of n has the global position base + s + k * n, where base is the
// position of the current files' first record: replay merges the shards by that position and
// checks the per-shard counts with verify_shard_counts.
//
// Positions never start again. A rotation replaces every file by one that begins with a
// file-start marker (wal_record.h) naming where the file's records go on: the checkpoint that
// covered the old files, plus the shard's number. Files without one (a log never rotated, or
// rotated by an older version) begin at 0. A stored checkpoint is a position too: every record
// below it is in the engine's other stores, and so is durable. The log's own markers (file-start,
// durable) take no position: readers pass over them when they count (takes_position).
//
// Files, for a base path B ("data/quelm.wal"): with one shard, B itself; with n >= 2,
// "<stem>.shard<i><.ext>" beside B ("quelm.shard0.wal" ...). "<B>.shards" holds the count in
// decimal with no line end. "<B>.rotating" exists only while all shards are being replaced.
//
// How the log stays openable, loses no acknowledged record, and tells a crash from damage:
//  * A record is acknowledged when append()/batch_append() returns success; with sync mode 0
//    it is on disk by then. With `group_commit` and sync mode 1 or 2 (whatever the threshold)
//    the log defers its syncs: appends leave their records unsynced, the log counts the records
//    it has made durable, and one caller at a time (the leader) syncs every shard for all
//    records appended so far while the others wait for it (sync_through), so that concurrent
//    committers share one sync per shard. Whether a writer waits for that sync before it
//    acknowledges its write is the mode's to say (sync_due, sync_needed_through): with
//    threshold 1 (the default) always, for its own records; with threshold N, counted per shard
//    as each shard's writer counted it when the shards synced themselves, once N records per
//    shard (N times the shard count: the sync window) are unsynced, and then only until at
//    most the window less one of its records stay unsynced, which the sync under way often
//    covers already, so that concurrent writers share one sync per window; in mode 2 never. A
//    writer that does not wait acknowledges records a power cut may still take (under a
//    threshold, fewer than the window), and anything that must stay behind the log (the
//    engine's keyspace store) asks for the sync itself.
//  * Each group sync first appends, to a shard it syncs anyway, a durable marker naming the
//    position below which the syncs before it made every record durable (when that moved since
//    the last one the log holds). It costs a small record, never a sync. A log in sync mode 0
//    (every append synced before it returns) writes one ahead of an append's records in the
//    same write, naming the position below which every earlier append is durable: so the log
//    itself says which of its records were acknowledged, whatever mode a later open is in.
//  * The open knows a durable bound: the higher of the stored checkpoint and every durable
//    marker's bound. A position below it that no shard holds was durable once, so it was lost
//    to damage: the open fails with a Wal error naming the shard and the position, and changes
//    no file. So does a shard without a header (cut below 20 bytes, or a creation's header
//    torn) whose first position another shard has passed, since every file's header is synced
//    before any record is written; and so do files a rotation made of which one lost its
//    file-start marker or names another start.
//  * A log that defers its syncs marks itself as such: the first append of a session whose
//    files hold no durable marker yet carries one ahead of its records (naming the position
//    below which the log is durable then), so that any later open, whatever its own mode, reads
//    the log as one written by deferred syncs and cuts a crash's tail rather than keep records
//    above a hole.
//  * Under `group_commit` a crash leaves each shard with a prefix of its records, every
//    record a completed sync covered included, and records above the last completed sync
//    present or not in any mix. Records from the lowest missing position on, all above the durable bound, were
//    therefore never acknowledged: the open cuts them all from the shards' ends (each tail set
//    aside in a quarantine file first), so that no record lands without one logged before it
//    (a transaction without its begin, a batch with a hole). The newest group's records, which
//    no durable marker names yet, are the only ones a damage-shaped cut can take unseen.
//  * Before a position is taken from the counter, every record of the call is encoded and its
//    size checked, so a refused record leaves no gap.
//  * After the first failed write or sync the whole log refuses appends until it is opened
//    again. So in every shard, records missing below the highest position written are only
//    ever at the shard's end, and none of them was acknowledged: they belong to appends or
//    batches that failed, or that a crash interrupted.
//  * A log that holds a durable marker was written by appends that synced each append or
//    deferred their syncs, so its records above every bound are a crash's tail whatever mode
//    the opener is in: they are cut from the lowest missing position on, as under group commit
//    (an opener that defers its syncs cuts any log so). In a log without one (written by a
//    ShardedWal without group commit in a looser sync mode, or before markers) an open in sync
//    mode 0 closes such a gap: the writers cut torn
//    tails (quarantined), then every shard shorter than the round-robin shape implied by the
//    highest record present gets gap markers at its end. All present records keep their
//    positions; verify_shard_counts then passes. With `lost_records_are_damage` (a caller's
//    promise that its appends were durable one after another), a short shard that the cut-short
//    last batch does not explain lost acknowledged records: replay's preparation fails before
//    changing any file (find_lost_records).
//  * Only a shard's end is ever cut or padded. Records missing from the middle of a shard
//    (shown by the chain hashes, see wal_reader.h) fail the open with a Wal error naming the
//    shard, the file and the byte offset, after a copy of the file is set aside; so do a shard
//    file that the count file names but that is missing (unless a rotation's intent, which
//    replaces every shard, is there), and a shard file beyond that count.
//  * The count file is written (durably) only once every shard file exists, and from then on
//    decides the shard count.
//  * Rotation replaces all shard files together, and only when a checkpoint covers every
//    record in them (rotate_after_checkpoint); an interrupted rotation is finished at the next
//    open, whatever a cut left of each shard's name (the old file, the fresh one, none). Shards
//    never rotate one by one, which would break the round-robin shape.
// Replay runs before the engine opens the writers, so it must first call prepare_for_replay(),
// which performs exactly these checks and repairs and closes the files again; a read-only open
// calls inspect(), which checks the same and changes nothing.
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
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/wal/wal_reader.h"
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
  // Defer the syncs to sync_through, shared between committers (see above), in sync mode 1
  // (whatever flush_threshold) and 2; sync_due says when a writer is to wait for one. Sync
  // mode 0 syncs every append itself and ignores it.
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
// beyond it, fails with a Wal error (open and inspect let a named one be missing under a
// rotation's intent, which replaces every shard). A count file that exists but does not hold
// such a count is damage (Wal error naming it). Without a count file the files decide (a log whose
// files hold no record yet takes at least `requested`, so a first open cut short by a crash
// keeps its count); with no files, `requested`. A request above kMaxWalShards fails with a
// Validation error on "wal_shards"; 0 is taken as 1.
Result<uint64_t> resolve_shard_count(const std::filesystem::path& base, uint64_t requested, FileOps& ops);
// Why per-shard record counts (shard order) cannot come from round-robin appends, or none.
std::optional<std::string> verify_shard_counts(std::span<const uint64_t> counts);

// Records missing from a log whose appends were each durable before the next began. Positions
// here count from the current files' first record.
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
// The Wal error for `lost` in the log at `base` (positions as in LostRecords).
Error lost_records_error(const std::filesystem::path& base, uint64_t shard_count, const LostRecords& lost);

// What an open found of the log on disk, before it changes anything.
struct LogShape {
  uint64_t shard_count = 1;
  // The global position of the current files' first record: 0 for files no rotation made.
  uint64_t base = 0;
  // One past the position of the last record present.
  uint64_t end = 0;
  // Node writes and deletes at or beyond the checkpoint the caller gave: what a replay applies.
  uint64_t writes_beyond_checkpoint = 0;
  // One past the last position whose record the preparation keeps (inspect: would keep): where
  // it cuts a crash's tail, the lowest position no shard holds; else past the highest present.
  uint64_t kept_end = 0;
  // A rotation's intent is on disk: the preparation replaces every shard by a fresh file, and
  // nothing in the files is replayed.
  bool rotation_interrupted = false;
  // The open met the intent of a rotation an older version began, which stored the checkpoint
  // 0 only after writing it: the fresh files begin at 0, and a stored checkpoint above the
  // log's end is that rotation's and reads as 0.
  bool older_rotation_interrupted = false;
};

// One shard file as a survey's read of it found it.
struct ShardFile {
  // Its length then and what in it is valid, as a writer's open would find it; unused for a
  // shard without a header.
  ScannedFile scanned;
  // Where each of its valid records that takes a position begins, in file order.
  std::vector<uint64_t> offsets;
  // Where each of its durable markers begins, and the bound it states.
  std::vector<std::pair<uint64_t, uint64_t>> durable_marks;
};

// What one read of every shard found, without changing anything: its valid records, as a
// writer's open would keep them. An open reads each shard once, into this: the inspection
// judges damage by it, the replay takes its records, the preparation cuts a crash's tail at its
// offsets, and the writers' opens after it go on from it instead of walking the files again.
// Counts and the positions in `marks` are of the records that take a position, from the files'
// first one. Plain data: used by one thread at a time.
struct LogSurvey {
  std::vector<uint64_t> counts;
  std::vector<TxnMark> marks;                   // ascending by position
  std::vector<bool> headerless;                 // no file, an empty one or a creation's torn header
  std::vector<std::optional<uint64_t>> starts;  // the position of the shard's file-start marker
  std::vector<ShardFile> files;
  uint64_t durable = 0;                         // the highest durable marker's bound
  bool marked = false;                          // some shard holds a durable marker
  uint64_t writes_beyond_checkpoint = 0;
  std::optional<Error> gap;  // records missing from a shard's middle (the reader's error)
  uint64_t gap_shard = 0;
  // The records at or beyond the checkpoint that take a position: kept[s][j] is shard s's
  // record number first_kept[s] + j. A replay takes them out (read_inspected_log).
  std::vector<std::vector<WalRecord>> kept;
  std::vector<uint64_t> first_kept;

  // A survey of `shards` shards that found nothing yet.
  static LogSurvey of_shards(uint64_t shards);
};

class ShardedWal {
 public:
  // `survey`, when given, is what the open's read of the files found (inspect's, as the
  // preparation left it): the writers go on from it without reading the files again. It is
  // only taken when it is of as many shards as the open finds, with no rotation to finish, and
  // a writer whose file no longer has the length surveyed walks the file itself.
  static Result<std::unique_ptr<ShardedWal>> open(const std::filesystem::path& base, const ShardedWalOptions& options,
                                                  const LogSurvey* survey = nullptr);
  static Result<std::unique_ptr<ShardedWal>> new_with_buffer(const std::filesystem::path& base,
                                                             uint64_t requested_shards, uint8_t sync_mode,
                                                             size_t buffer_size,
                                                             std::optional<uint64_t> flush_threshold);
  // Brings the shard files into a shape replay can read (interrupted rotation finished, torn
  // tails quarantined and cut, gaps closed) and closes them. `checkpoint` is the stored
  // checkpoint, a position below which every record was durable. Does nothing when there is
  // no log at all (no shard file, count file or rotation intent). Before changing any file it
  // fails with a Wal error on damage (inspect's checks) and, with `lost_records_are_damage`, on
  // lost records (lost_records_error). `survey`, when given, is inspect's of the same log with the
  // same checkpoint: the preparation judges and cuts by it instead of reading the files again,
  // and leaves in it what the files hold afterwards, for the writers' open (open()).
  static Result<LogShape> prepare_for_replay(const std::filesystem::path& base, const ShardedWalOptions& options,
                                             uint64_t checkpoint, LogSurvey* survey = nullptr);
  // Reads the log without changing any file and fails with a Wal error where it is damaged: a
  // position below the durable bound (the checkpoint, the durable markers) that no shard holds, naming the shard and the position (verify_shard_counts'
  // message where it applies); a shard without a header whose first position another shard has
  // passed; shards whose file-start markers disagree, or a shard that does not begin where the
  // others say the files begin. A log with a rotation's intent is taken as the rotation left it.
  // `survey`, when given, receives what the read found (left empty when no shard was read: no
  // log, or a rotation to finish), for the replay and the preparation that follow.
  static Result<LogShape> inspect(const std::filesystem::path& base, const ShardedWalOptions& options,
                                  uint64_t checkpoint, LogSurvey* survey = nullptr);
  // Replaces every shard by a fresh file whose records go on from `start`, whatever the files
  // hold, through an intent as a rotation does (a crash leaves the next open to finish). Only
  // for a log that holds nothing needed: after a clean close, every record is covered.
  static Result<LogShape> start_afresh(const std::filesystem::path& base, const ShardedWalOptions& options,
                                       uint64_t start);
  // The shard count start_afresh gives the log, without changing any file: the count file's
  // where it holds one (also when a shard it names is gone), else resolve_shard_count's, which
  // refuses a count file that is there but damaged. An open that plans a fresh start asks it
  // first, so that such a refusal comes before the open's first write.
  static Result<uint64_t> afresh_shard_count(const std::filesystem::path& base, const ShardedWalOptions& options);

  ~ShardedWal();

  // `position` / `first_position`, when given, gets the position the record (the first of the
  // records) took: the records of one batch take consecutive positions.
  Status append(const WalRecord& record, uint64_t* position = nullptr);
  Status batch_append(std::span<const WalRecord> records, uint64_t* first_position = nullptr);
  // Logs `records` as one transaction that replay applies whole or not at all: a single record
  // alone, several between a TxnBegin and a TxnCommit naming `txn` (which must differ from the
  // transaction logged before it). Each of the three appends is in the log, as the sync mode
  // says, before the next starts, so no record of the batch lies in the log without the begin
  // before it (a shard written before the begin's shard would hold one), and the commit never
  // without every record. `first_position`, when given, gets the position of records[0] (the
  // others follow it).
  Status append_transaction(uint64_t txn, std::span<const WalRecord> records, uint64_t* first_position = nullptr);
  // Writes out and fdatasyncs every shard.
  Status sync_all();
  // The sequence of the last record appended: it counts every record appended since the log
  // was opened. Read after an append, it is at or above that append's own records.
  uint64_t sequence() const { return sequence_.load(); }
  // Returns once every record up to `sequence` is durable: at once when it is already, or when
  // the log does not defer syncs (its appends were durable on return). Otherwise it waits for
  // the sync under way or leads the next one, which covers every record appended before it
  // starts. A failed sync fails every waiter whose records it had to cover, and the log then
  // refuses appends and syncs as after any failed write. Never call it holding a shard mutex.
  Status sync_through(uint64_t sequence);
  // Every record appended so far made durable, however the log syncs: sync_through of the
  // sequence under group commit, else a sync of every shard.
  Status sync_appended_records();
  // Whether a writer whose records were appended just now waits for a sync before it
  // acknowledges them, as the sync mode asks of a log that defers its syncs: with a threshold of
  // at most 1, always; with threshold N, once the sync window's records or more are unsynced;
  // in sync mode 2, never. False for a log that does not defer them (its appends were durable
  // on return). Cheap.
  bool sync_due();
  // Deferring syncs, the records a writer may leave unsynced when it acknowledges, plus one:
  // 1 with a threshold of at most 1 (none); with threshold N, N per shard (N * shard_count()),
  // as many as the shards' own writers, each syncing once N of its records were unsynced, left
  // a power cut to take; 0 (no bound) in sync mode 2 and for a log that does not defer its syncs.
  uint64_t sync_window() const;
  // The sequence through which the log must be durable before a writer whose records end at
  // `sequence` acknowledges them, when sync_due: `sequence` itself with a window of 1; with a
  // window W > 1, all but the newest W - 1 records up to it. A writer calls sync_through with
  // it: the sync under way, which covers every record appended before it started, is often
  // enough, and one writer per window leads a sync of its own.
  uint64_t sync_needed_through(uint64_t sequence) const;
  // Whether every record up to `sequence` is durable (always without deferred syncs).
  bool durable_through(uint64_t sequence);
  // Deferring syncs, writes every shard's buffered records to its file without a sync, so
  // that a crash of the process (not of the machine) keeps them: a writer whose later writes
  // to other files must not outlive its log records calls it first. The records stay owed to
  // sync_through. Takes the rotation mutex shared and each shard mutex in turn; a failed write
  // fails the log as any failed write does. At once when the log does not defer its syncs.
  Status write_out_appended();
  bool defers_sync() const { return defers_sync_; }
  // The position below which every record is durable, as the group syncs and the files' own
  // markers know it (under group commit; else what the appends' syncs settled).
  uint64_t durable_position();
  // Whether every record counted in sequence() is durable: always without group commit.
  bool appended_durable();
  // Makes every shard durable and opens its writer again on the same file (checking it anew),
  // one shard at a time; the counter and the shard count stay.
  Status reopen_shards();

  // Whether this open created a shard file or wrote the count file, and so synced the log's
  // folder: other files created in that folder before the open have durable names too.
  bool synced_folder_at_open() const { return synced_folder_at_open_; }

  uint64_t shard_count() const { return shards_.size(); }
  // Per shard, the records that take a position (the log's own markers not counted), read under
  // each shard's mutex in turn.
  std::vector<uint64_t> record_counts() const;
  uint64_t total_record_count() const;
  // The global position of the current files' first record.
  uint64_t base_position() const { return base_.load(); }
  // The shard count, the files' first position and the end, as they stand.
  LogShape shape() const { return LogShape{shard_count(), base_position(), end_position()}; }
  // The position the next record takes: a checkpoint taken now covers every record before it.
  uint64_t end_position() const { return next_position_.load(); }
  // The shard the next record goes to.
  uint64_t next_shard() const { return (next_position_.load() - base_.load()) % shards_.size(); }
  bool failed() const { return failed_.load(); }
  bool rotation_due() const;
  // Whether a rotation after `checkpoint` would go ahead: a record lies in the files, and none
  // at or beyond `checkpoint`.
  bool rotation_would_free(uint64_t checkpoint) const;

  // Replaces every shard by a fresh file when a rotation is due (or always, with
  // RotateWhen::Always), `checkpoint` (a position the caller has already stored durably) covers
  // every record in the shards, and some record is there to free. Each fresh file begins with a
  // file-start marker naming `checkpoint` plus its shard number, so positions go on from the
  // checkpoint: the old files are never replayed, and the checkpoint stays true for the fresh
  // ones. The intent file
  // (naming the checkpoint) goes first, so that a crash before every shard is replaced leaves
  // the next open to finish the work. A failure that may leave the intent on disk (or bring it
  // back after a power cut) fails the log as a failed write does: the next open empties every
  // shard it finds under an intent, so nothing may be appended to them until then. Returns
  // whether it rotated. Holds every shard mutex meanwhile.
  enum class RotateWhen : uint8_t { Due, Always };
  Result<bool> rotate_after_checkpoint(uint64_t checkpoint, RotateWhen when = RotateWhen::Due);

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unique_ptr<WalWriter> writer;  // guarded by mu
    uint64_t positioned = 0;  // records that take a position; guarded by mu
    bool dirty = false;  // appended to since a group sync wrote it out; guarded by mu
  };

  bool synced_folder_at_open_ = false;

  ShardedWal(std::filesystem::path base, const ShardedWalOptions& options);
  WalWriterOptions writer_options() const;
  // Opens every shard's writer, each from the survey's region when one is given; returns
  // whether every writer took it.
  Result<bool> open_shards(uint64_t count, const LogSurvey* survey);
  // Sets the counters from the files: their base from the file-start markers, the records that
  // take a position, the durable bound the markers state. From `survey` when given, else read
  // from the files once.
  Status adopt_positions(const LogSurvey* survey);
  // Where every shard stands now, into `survey`, as a survey of the files would find it.
  void describe_files(LogSurvey& survey) const;
  Status close_gaps();
  Status check_not_failed() const;
  void mark_failed(const Error& e);
  // Takes `count` consecutive positions; the caller holds rotation_mu_ (shared or exclusive).
  uint64_t take_positions(uint64_t count);
  Shard& shard_of(uint64_t position) const;
  // The leader's part of sync_through: writes a durable marker and every shard out, then syncs
  // them outside the shard mutexes; returns the sequence made durable.
  Result<uint64_t> sync_appended();
  // Appends the durable marker of the syncs completed so far to a shard the sync writes anyway,
  // when it says more than the files already do. Holds rotation_mu_ exclusively.
  Status append_durable_marker();
  // The durable marker to write ahead of an append's records, else nothing: for a log that
  // syncs every append, when the bound moved since the files last stated one; for one that
  // defers its syncs, when the files hold no durable marker yet (files_marked_).
  Result<std::optional<Bytes>> marker_ahead_of_append(uint64_t first_position);
  // For a log that syncs every append: positions [first, end) are durable; the durable position
  // moves past every run of settled positions that now begins at or below it.
  void note_settled(uint64_t first, uint64_t end);
  // Makes every record the files hold durable when some of them no marker vouches for (a
  // crash's leftovers, written out but perhaps never synced), so that the first marker may
  // name them and, deferring syncs, so that nothing a replay of them writes elsewhere (the
  // engine's keyspace store, which is held behind the log only once the engine stands) can
  // outlive them at a power cut. At open.
  Status settle_adopted_records();

  std::filesystem::path base_path_;
  ShardedWalOptions options_;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Appends hold it shared from taking their positions to writing them, so a rotation or a
  // group sync's write-out (which hold it exclusively) never sees a position taken but not yet
  // written. A group sync holds it shared while it syncs, so that no file it syncs is replaced.
  std::shared_mutex rotation_mu_;
  // The files' first position; changed only with rotation_mu_ held exclusively.
  std::atomic<uint64_t> base_{0};
  std::atomic<uint64_t> next_position_{0};
  std::atomic<uint64_t> sequence_{0};
  const bool defers_sync_;
  // Deferring syncs: the threshold, the unsynced records per shard at which sync_due says a
  // writer waits (0: never).
  const uint64_t sync_every_;
  // Deferring syncs: whether the files hold a durable marker (they say how they were written).
  std::atomic<bool> files_marked_{false};
  // Sync mode 0: every append is synced before it returns, and carries a durable marker.
  const bool syncs_each_append_;
  // Group commit: the sequence known durable, the position below which every record is, the
  // files' generation (a rotation starts a new one, so that a sync begun before it claims nothing
  // of the fresh files), and whether a leader is syncing.
  std::mutex commit_mu_;
  std::condition_variable commit_cv_;
  uint64_t synced_ = 0;             // guarded by commit_mu_
  uint64_t durable_position_ = 0;   // guarded by commit_mu_
  // Syncing every append: runs [first, end) synced above durable_position_, by first.
  std::map<uint64_t, uint64_t> settled_;  // guarded by commit_mu_
  uint64_t generation_ = 0;         // guarded by commit_mu_
  bool syncing_ = false;            // guarded by commit_mu_
  // The highest durable bound the files state (the files' start, durable markers). Written with
  // rotation_mu_ held exclusively, or (syncing every append) raised by appends holding it shared.
  std::atomic<uint64_t> vouched_{0};
  std::atomic<bool> failed_{false};
  mutable std::mutex failure_mu_;
  std::string failure_;  // guarded by failure_mu_
};

}  // namespace quelm
