// The log side of the replay at open: which logged records lie beyond the checkpoint, in what
// order they are applied, and which belong to transactions that never committed. The engine
// applies what this returns (recover_state, engine_recovery.cc).
//
// The shards take records strictly in turn, so the k-th record (from 0) of shard i out of n
// has the global position start + i + k * n, start being the position of the files' first
// record, and a checkpoint C (the position a flush made everything before durable) covers
// exactly the positions below C.
//
// Pure functions except read_log_for_replay, which only reads the shard files. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/id128.h"
#include "base/result.h"
#include "storage/vstore/file.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_record.h"

namespace quelm {

// One logged record kept for replay, with its global position.
struct TimedRecord {
  WalRecord record;
  uint64_t position = 0;
};

// The value stored under "checkpoint_seq": one unsigned LEB128 number read from its start;
// 0 when absent or undecodable.
uint64_t decode_checkpoint(const std::optional<std::string>& value);

// How many of shard `shard`'s first records lie below the checkpoint.
uint64_t records_below_checkpoint(uint64_t checkpoint, uint64_t shards, uint64_t shard);

struct ReplayLog {
  std::vector<TimedRecord> records;  // beyond the checkpoint, ascending by position
  std::vector<uint64_t> counts;      // records read per shard, those below the checkpoint included
};

// Reads shards 0 to n-1 of the log at `base` (a missing shard file counts 0 records), whose
// files' first record has the position `start`, keeps the records at or beyond `checkpoint` in
// position order (the log's own markers that take no position left out), and checks the counts
// for round-robin order when n is not 1. Failures: the
// shard's open error ("Failed to open WAL shard {} during recovery: {}"), the reader's error
// unchanged, or the Wal error of verify_shard_counts.
Result<ReplayLog> read_log_for_replay(const std::filesystem::path& base, uint64_t shards, uint64_t start,
                                      uint64_t checkpoint, FileOps& ops);

// The records a replay applies from a log that was inspected but not yet prepared
// (ShardedWal::inspect, before anything is cut or closed), taken out of the inspection's
// `survey`: those at or beyond the checkpoint the inspection was given and below `kept_end`, the
// end of what the preparation keeps, in position order; `start` is the position of the files'
// first record. A shard without a header holds none. The shape was checked by the inspection,
// so the counts are not (a short shard is closed with gap markers only later).
ReplayLog read_inspected_log(LogSurvey& survey, uint64_t start, uint64_t kept_end);

// What a writable open learnt of the log before it changed any file, and what recovery will do
// once every check has passed (StorageEngine::plan_recovery, apply_recovery).
struct RecoveryPlan {
  uint64_t checkpoint = 0;        // the position the replay starts from
  uint64_t flush_stamp = 0;       // stored with the checkpoint (folder_stamps.h); 0: none
  bool checkpoint_reset = false;  // an older version's interrupted rotation left it above the log
  // A cleanly closed database's damaged log, which holds nothing needed: begun again at the
  // checkpoint instead of prepared.
  bool start_afresh = false;
  std::vector<TimedRecord> records;  // beyond the checkpoint, as the preparation keeps them
  std::vector<bool> unfinished;      // parallel to records: of aborted or unfinished transactions
  std::optional<uint64_t> open_txn;  // the transaction the log ends inside, if any
  // Node writes the inspection found at or beyond the stored checkpoint (LogShape).
  uint64_t writes_beyond_checkpoint = 0;
  // Where the records the preparation keeps end (LogShape::kept_end), when the log was
  // inspected: not when a cleanly closed folder's damaged log is started afresh.
  std::optional<uint64_t> log_end;
  // What the inspection's one read of the shards found, its records taken out: the preparation
  // judges and cuts by it and leaves in it what the files then hold, for the writers' open.
  LogSurvey log_survey;
  // Segment 0's tail past the end of its file, judged a crash's that the replay repairs
  // (StorageEngine::judge_cut_tails); set aside before the replay appends after it.
  std::optional<CutTailFinding> cut_tail;
};

// The nodes whose stored records or metadata the replay of `plan` replaces or deletes.
std::vector<u128> ids_replay_rewrites(const RecoveryPlan& plan);

// Marks (true) the records of transactions that were aborted or never finished, in a list in
// position order: a begin while another transaction is open ends the earlier one unfinished; a
// commit closes the open transaction only when it names it; an abort that names it drops it
// together with the abort record; a transaction still open at the end is dropped.
std::vector<bool> mark_unfinished_transactions(std::span<const TimedRecord> records);

// The transaction still open at the end of the records (begun, neither committed nor aborted),
// if any. Left so, it would swallow every record appended after it at the next replay: the
// writer's open aborts it in the log first.
std::optional<uint64_t> trailing_open_transaction(std::span<const TimedRecord> records);

}  // namespace quelm
