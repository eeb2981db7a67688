// The replay of the write-ahead log at open (recover_state), the verdict on a segment cut short
// of its stored cursor, and the re-application of one logged node write (replay_write_node).
// The log is read only through storage/wal; which records are applied, and in what order, is
// wal_replay.h's.
#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/folder_stamps.h"
#include "storage/engine/log_inspection.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/node_write_check.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/record_marks.h"
#include "storage/engine/replay_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/wal_replay.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

// The records of segment 0 past its synced cursor that a crash left whole are kept by its open
// (File::recover_after_sync), below the cursor, although no sync covered them: the log's writes
// since the last checkpoint are appended again by the replay, newer, and the rest are the
// records of writes the crash lost (their log records never durable, so never acknowledged).
// Such a record is live, and may be the newest of its node: an index rebuild (after a layout
// compaction cut before its rename) or a layout compaction copying a stored node the index does
// not place would take it for the node, beside the fields of the node's acknowledged write. So
// every record there of a node the replay does not write again (`rewritten`, sorted), and that
// the index does not point at, is marked dead, before the replay and before any sync moves the
// synced cursor past it (File::set_aside_crash_tail leaves it): a power cut then either keeps
// the marks or finds these records past the synced cursor again.
Status mark_unreplayed_tail_dead(VstoreSegments& segments, const IndexPort& index, uint64_t from, uint64_t to,
                                 std::span<const u128> rewritten) {
  std::vector<std::pair<uint64_t, u128>> lost;
  {
    SegmentReadGuard seg0 = segments.read(0);
    // The synced cursor is a record boundary (File::recover_after_sync checks it).
    for (uint64_t at = from; at < to;) {
      const std::optional<StoredRecord> r = read_record(*seg0, at);
      if (!r) break;
      at = r->next_offset();
      if (r->header.is_deleted() || r->header.id == 0) continue;
      if (std::binary_search(rewritten.begin(), rewritten.end(), r->header.id)) continue;
      if (index.storage_offset_of(r->header.id) != make_index_offset(r->offset, 0)) {
        lost.emplace_back(r->offset, r->header.id);
      }
    }
  }
  for (const auto& [position, id] : lost) {
    log_warn(kStorageTarget, "WAL replay: marking dead a record past the synced cursor that no logged write made",
             {{"id", u128_to_string(id)}, {"offset", position}});
    QUELM_TRY(mark_record_dead_at(segments, position, id));
  }
  return ok();
}

ShardedWalOptions replay_wal_options(const Config& config, const std::shared_ptr<FileOps>& ops) {
  ShardedWalOptions options;
  options.requested_shards = std::max<uint64_t>(config.wal_shards, 1);  // a configured 0 means 1
  options.sync_mode = config.wal_sync_mode;
  options.file_ops = ops;
  // What was lost and what is a crash's tail is the log's to say, not this open's mode: a log
  // written by appends that each waited for their sync (group commit, or sync mode 0) holds
  // durable markers naming what was acknowledged, and a record missing below one is refused
  // as damage; above them the tail is cut. Only a log without markers (a looser mode, or an
  // older version's) has a short shard closed with gap markers, unless this open is under
  // group commit.
  options.group_commit = true;
  options.flush_threshold = config.flush_threshold;
  return options;
}

// Why a logged node write is left out, for the warning.
void warn_skipped_write(const TimedRecord& t, uint64_t shards, const Error& why) {
  const WalRecord& r = t.record;
  const u128 id = r.get_if<WalRecord::Insert>() ? r.get_if<WalRecord::Insert>()->node.id
                                                 : r.get_if<WalRecord::Update>()->id;
  log_warn(kStorageTarget, "WAL replay: skipping a logged node write that can never be applied",
           {{"shard", t.position % shards},
            {"position", t.position},
            {"id", u128_to_string(id)},
            {"reason", why.message()}});
}

}  // namespace

// Appends the record to segment 0 (under its write lock), adds it to the index under `id` at that
// record, and puts its metadata (transaction number 0) into the default partition under the
// node's id. The write was acknowledged: a dense vector of another length than the index's
// (check_vector_length) is indexed as well, with a warning (add_stored_node). The first failure
// is returned, and what was done before it stays.
Result<bool> StorageEngine::replay_write_node(VstoreSegments& segments, IndexPort& index, StorageBackend& backend,
                                              u128 id, const UnifiedNode& node) {
  SegmentWriteGuard seg0 = QUELM_TRY(segments.vstore0());
  const uint64_t offset = QUELM_TRY(write_node_to_vstore(*seg0, node));
  // A logged vector of another length than the index's was acknowledged (by a version whose
  // write road let it through, or written straight to the log): it is indexed as stored, and
  // counted.
  const Status fits = check_vector_length(index, id, node.vector);
  if (!fits) {
    log_warn(kStorageTarget, "WAL replay: a logged vector's length differs from the index's",
             {{"id", u128_to_string(id)}, {"reason", fits.error().message()}});
  }
  QUELM_TRY(add_stored_node(index, id, node.bitset, node.vector, offset, std::nullopt));
  const Bytes metadata = serialize_node_metadata(node.fields, node.edges, 0);
  QUELM_TRY(backend.put(BackendPartition::Default, node_key(node.id), as_chars(metadata)));
  return fits.has_value();
}

namespace {

// The log's files begin where a checkpoint let the older records go: a store whose checkpoint is
// below that lost writes it had made durable (its journal lost, cut or damaged), and no file
// holds them any more. Opening it would serve an older database without a word.
Status check_store_keeps_up(const StorageBackend& backend, const LogShape& log, uint64_t checkpoint,
                            const fs::path& base) {
  if (log.base <= checkpoint || !backend.persistent()) return ok();
  return fail(Error::wal_error(fmt::format(
      "the store is behind the write-ahead log: the log at {} begins at position {}, where a checkpoint let its "
      "older records go, but the store's checkpoint is {}; the store lost writes it had made durable, and no file "
      "holds them any more. If the store's files (the keyspaces folder, its journals) were put back from an older "
      "copy of the folder, put them back as they were, or restore the whole folder from one copy. Else {} was "
      "lost, cut or damaged: restore it (no file was changed)",
      base.string(), log.base, checkpoint, backend.journal_description())));
}

// A read-only open cannot apply what the log holds beyond the checkpoint: it would serve the
// store's records beside an index and a vector store that miss those writes.
Error needs_recovery_error(const fs::path& data_dir, uint64_t writes) {
  return Error::unsupported(
      "read-only open",
      fmt::format("the database at '{}' was not closed cleanly: its write-ahead log holds {} write(s) that the "
                  "store, the vector store and the index have not all taken in, and a read-only open cannot apply "
                  "them; open it once writable (read_only=False) to recover them, then read-only opens work",
                  data_dir.parent_path().string(), writes));
}

}  // namespace

// A stored cursor past the end of segment 0's file is what a power cut leaves when the header's
// page reached the disk through the mapping and the file's new length did not (versions that
// did not sync a segment's length before writing past it, and stored no synced cursor: a file
// with one has its crash tail settled by its own open, File::recover_cursor). Everything a checkpoint vouches
// for lies below a length that was durable then: a flush syncs the segment (its length
// included) before it stores the checkpoint, and before it saves the index. So the tail is a
// crash tail exactly when the records missing from it came after the last checkpoint, which
// the replay writes again from the log:
//   - the log holds writes beyond the checkpoint (without any, nothing can have been appended
//     since, and bytes the checkpoint vouched for are gone);
//   - the loaded index places every node inside the records that remain (check_index_offsets,
//     before this), or nothing was ever checkpointed: with no index file to say where the
//     checkpoint's records lay, a cut through them could not be told from a crash;
//   - the segment is 0, the only one appended to.
// The verdict reads only what the checks already hold (the segments opened to be checked, the
// loaded index before any rebuild, the plan's inspection of the log) and writes nothing: an
// accepted tail is recorded in the plan, and apply_recovery sets it aside.
Status StorageEngine::judge_cut_tails(RecoveryPlan& plan, const IndexPort& index, VstoreSegments& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    SegmentReadGuard segment = segments.read(i);
    const std::optional<CutTailFinding>& found = segment->cut_tail();
    if (!found) continue;
    auto refuse = [&](std::string_view why) {
      return fail(segment_damaged(segment->path(), fmt::format("{}; {}", found->what, why)));
    };
    if (i != 0) return refuse("no write appends to this segment, so no crash explains it");
    const bool checkpointed = plan.checkpoint != 0 || plan.checkpoint_reset;
    if (index.node_count() == 0 && checkpointed) {
      return refuse("no saved index tells whether the records of the last checkpoint are all still there");
    }
    if (plan.writes_beyond_checkpoint == 0) {
      return refuse("the log holds no write since the last checkpoint that could put the records back");
    }
    plan.cut_tail = *found;
  }
  return ok();
}

// The tail judge_cut_tails accepted is set aside, in the segments opened to write, before the
// replay appends after the records that remain. A tail the checks did not see, which only
// another program changing the file under the folder's lock could make, is refused.
Status StorageEngine::settle_cut_tails(const RecoveryPlan& plan, VstoreSegments& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    SegmentWriteGuard segment = segments.write(i);
    const std::optional<CutTailFinding>& found = segment->cut_tail();
    if (!found) continue;
    if (i != 0 || found != plan.cut_tail) {
      return fail(segment_damaged(segment->path(),
                                  fmt::format("{}; the file changed after the open checked it", found->what)));
    }
    QUELM_TRY(segment->accept_cut_tail());
  }
  return ok();
}

// The log at data_dir/quelm.wal is checked without changing any file (ShardedWal::inspect:
// damage refused), the store is checked to keep up with it, and every record beyond
// "checkpoint_seq" (partition internal_metadata) that the preparation will keep is read, with
// the transactions that were aborted or never finished marked. A read-only open stops at the
// checks and fails when the log holds writes beyond the checkpoint.
//
// After a clean close (`closed_cleanly`) the log holds nothing the store needs: damage to it is
// no loss, and a writable open plans to start it afresh at the checkpoint rather than refuse it.
Result<RecoveryPlan> StorageEngine::plan_recovery(const StorageBackend& backend, const fs::path& data_dir,
                                                  const Config& config, bool read_only, bool closed_cleanly,
                                                  const std::shared_ptr<FileOps>& file_ops) {
  return plan_recovery_with(backend, data_dir, config, read_only, closed_cleanly, file_ops, std::nullopt);
}

Result<RecoveryPlan> plan_recovery_with(const StorageBackend& backend, const fs::path& data_dir, const Config& config,
                                        bool read_only, bool closed_cleanly, const std::shared_ptr<FileOps>& file_ops,
                                        std::optional<LogInspection> early) {
  RecoveryPlan plan;
  const std::optional<std::string> stored = QUELM_TRY(backend.get(BackendPartition::InternalMetadata, kCheckpointKey));
  plan.checkpoint = decode_checkpoint(stored);
  plan.flush_stamp = decode_flush_stamp(stored);
  const fs::path base = data_dir / kWalBaseName;
  const ShardedWalOptions options = replay_wal_options(config, file_ops);
  // A writable open keeps what the inspection read: the replay, the preparation and the writers
  // go on from it rather than reading the log again.
  if (!early || read_only || early->checkpoint != plan.checkpoint) {
    early.reset();  // its survey let go before the log is read again
    early = read_only ? LogInspection{plan.checkpoint,
                                      ShardedWal::inspect(base, options, plan.checkpoint, nullptr), LogSurvey{}}
                      : inspect_log(data_dir, config, file_ops, plan.checkpoint);
  }
  Result<LogShape> inspected = std::move(*early->shape);
  plan.log_survey = std::move(early->survey);
  early.reset();
  if (read_only && closed_cleanly) {
    // Nothing is replayed; the log is read only to be compared with the close's mark
    // (check_log_in_step), and damage to it is no loss.
    if (inspected) plan.log_end = inspected->kept_end;
    return plan;
  }
  if (!read_only && !inspected && closed_cleanly && inspected.error().get_if<err::Wal>() != nullptr) {
    // A fresh start still needs the shard count: a damaged count file leaves none to take, and
    // is refused here, before the open's first write, rather than by the start itself.
    QUELM_TRY(ShardedWal::afresh_shard_count(base, options));
    log_warn(kStorageTarget, "the log was damaged after a clean close, which left nothing in it: started afresh",
             {{"error", inspected.error().message()}, {"checkpoint_seq", plan.checkpoint}});
    plan.start_afresh = true;
    return plan;
  }
  if (!inspected) return fail(std::move(inspected.error()));
  const LogShape log = *inspected;
  plan.writes_beyond_checkpoint = log.writes_beyond_checkpoint;
  plan.log_end = log.kept_end;
  if (read_only) {
    if (!log.older_rotation_interrupted) QUELM_TRY(check_store_keeps_up(backend, log, plan.checkpoint, base));
    if (log.writes_beyond_checkpoint != 0) return fail(needs_recovery_error(data_dir, log.writes_beyond_checkpoint));
    return plan;
  }
  // Only in a folder without flush stamps: in one with them, a checkpoint above the log's end
  // is the store's over an older log (check_log_in_step refuses it).
  if (log.older_rotation_interrupted && plan.checkpoint > log.end && plan.flush_stamp == 0) {
    // That rotation stored its checkpoint 0 only after its intent: what the old files held is
    // covered, and the fresh ones begin at 0.
    log_warn(kStorageTarget, "checkpoint above the log's end (an older version's rotation was cut short): reset to 0",
             {{"checkpoint_seq", plan.checkpoint}, {"end", log.end}});
    plan.checkpoint = 0;
    plan.checkpoint_reset = true;
  }
  QUELM_TRY(check_store_keeps_up(backend, log, plan.checkpoint, base));
  // Shards replaced whole by an interrupted rotation's end hold nothing to replay.
  FileOps& ops = *file_ops;
  if (log.rotation_interrupted || !QUELM_TRY(path_exists(wal_shard_path(base, 0, log.shard_count), ops))) {
    return plan;
  }
  ReplayLog logged = read_inspected_log(plan.log_survey, log.base, log.kept_end);
  plan.records = std::move(logged.records);
  plan.unfinished = mark_unfinished_transactions(plan.records);
  plan.open_txn = trailing_open_transaction(plan.records);
  return plan;
}

LogInspection inspect_log(const fs::path& data_dir, const Config& config, const std::shared_ptr<FileOps>& file_ops,
                          uint64_t checkpoint) {
  LogInspection out;
  out.checkpoint = checkpoint;
  out.shape = ShardedWal::inspect(data_dir / kWalBaseName, replay_wal_options(config, file_ops), checkpoint,
                                  &out.survey);
  return out;
}

namespace {

// The room the planned node writes take in segment 0, made once before the first of them.
uint64_t planned_record_bytes(const RecoveryPlan& plan) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < plan.records.size(); ++i) {
    if (plan.unfinished[i]) continue;
    const WalRecord& r = plan.records[i].record;
    if (const auto* insert = r.get_if<WalRecord::Insert>()) bytes += record_bytes(insert->node);
    if (const auto* update = r.get_if<WalRecord::Update>()) bytes += record_bytes(update->node);
  }
  return bytes;
}

// The planned records in log order, as ReplayWrites applies them (replay_writes.h): node writes
// that can be applied, and deletes; the index takes the replayed nodes at the end.
Status apply_planned_records(const RecoveryPlan& plan, uint64_t shards, IndexPort& index, VstoreSegments& segments,
                             StorageBackend& backend, ReplayOutcome& out) {
  ReplayWrites writes(segments, index, backend, plan.records.size());
  QUELM_TRY(writes.make_room(planned_record_bytes(plan)));
  for (size_t i = 0; i < plan.records.size(); ++i) {
    if (plan.unfinished[i]) continue;
    const TimedRecord& t = plan.records[i];
    const WalRecord& r = t.record;
    const UnifiedNode* node = nullptr;
    u128 id = 0;
    if (const auto* insert = r.get_if<WalRecord::Insert>()) {
      node = &insert->node;
      id = insert->node.id;
    } else if (const auto* update = r.get_if<WalRecord::Update>()) {
      node = &update->node;
      id = update->id;
    } else if (const auto* del = r.get_if<WalRecord::Delete>()) {
      QUELM_TRY(writes.remove(del->id));
    }
    if (node != nullptr) {
      if (Status usable = check_logged_node_write(index, r); !usable) {
        warn_skipped_write(t, shards, usable.error());
        ++out.skipped;
        continue;
      }
      out.mixed_length_vectors += !QUELM_TRY(writes.write(id, *node, t.position));
    }
    ++out.replayed;
  }
  return writes.finish();
}

}  // namespace

// Segment 0's cut tail the plan accepted is set aside (settle_cut_tails), the log is brought into
// a readable shape (ShardedWal::prepare_for_replay: torn tails cut, gaps closed, an interrupted
// rotation finished; or started afresh), then the planned records are applied in log order as
// ReplayWrites applies them (replay_writes.h): node writes appended to segment 0 with their
// metadata put in batches, deletes by marking the node's record dead and deleting its metadata,
// and at the end the index takes every node the replay touched, the layer-0 adds in parallel.
// A node write that could never be applied (check_logged_node_write) is skipped with a warning;
// any other failure fails the open, and the next open replays again.
Result<ReplayOutcome> StorageEngine::apply_recovery(RecoveryPlan& plan, StorageBackend& backend,
                                                    IndexPort& index, VstoreSegments& segments,
                                                    const fs::path& data_dir, const Config& config,
                                                    const std::shared_ptr<FileOps>& file_ops) {
  ReplayOutcome out;
  out.checkpoint = plan.checkpoint;
  out.checkpoint_reset = plan.checkpoint_reset;
  out.open_txn = plan.open_txn;
  const fs::path base = data_dir / kWalBaseName;
  const ShardedWalOptions options = replay_wal_options(config, file_ops);
  QUELM_TRY(settle_cut_tails(plan, segments));
  // Torn tails cut and gaps closed, as the writer's open would, so that the positions the
  // writer goes on from are those of the records planned.
  const LogShape log = plan.start_afresh ? QUELM_TRY(ShardedWal::start_afresh(base, options, plan.checkpoint))
                                         : QUELM_TRY(ShardedWal::prepare_for_replay(base, options, plan.checkpoint,
                                                                                    &plan.log_survey));
  const uint64_t shards = log.shard_count;
  // Before the replay, whose appends follow these records: the marks must be written before
  // the open's first flush moves the synced cursor past them.
  if (const std::optional<std::pair<uint64_t, uint64_t>> tail = segment0_crash_tail(segments)) {
    QUELM_TRY(mark_unreplayed_tail_dead(segments, index, tail->first, tail->second, ids_replay_rewrites(plan)));
  }
  const auto start = std::chrono::steady_clock::now();
  QUELM_TRY(apply_planned_records(plan, shards, index, segments, backend, out));
  out.duration_ms = uint64_t(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  if (out.replayed > 0) {
    log_info(kStorageTarget, "WAL replay: recovered un-flushed mutations",
             {{"replayed", out.replayed},
              {"mixed_length_vectors", out.mixed_length_vectors},
              {"duration_ms", out.duration_ms},
              {"checkpoint_seq", out.checkpoint}});
  }
  return out;
}

Result<ReplayOutcome> StorageEngine::recover_state(StorageBackend& backend, IndexPort& index,
                                                   VstoreSegments& segments, const fs::path& data_dir,
                                                   const Config& config, bool read_only, bool closed_cleanly,
                                                   const std::shared_ptr<FileOps>& file_ops) {
  RecoveryPlan plan = QUELM_TRY(plan_recovery(backend, data_dir, config, read_only, closed_cleanly, file_ops));
  if (read_only) {
    ReplayOutcome out;
    out.checkpoint = plan.checkpoint;
    return out;
  }
  return apply_recovery(plan, backend, index, segments, data_dir, config, file_ops);
}

}  // namespace quelm
