#include "storage/engine/wal_replay.h"

#include <algorithm>

#include "base/codec.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_reader.h"

namespace quelm {

uint64_t decode_checkpoint(const std::optional<std::string>& value) {
  if (!value) return 0;
  Decoder dec(as_bytes(*value));
  return dec.varint64().value_or(0);
}

uint64_t records_below_checkpoint(uint64_t checkpoint, uint64_t shards, uint64_t shard) {
  return checkpoint / shards + (shard < checkpoint % shards ? 1 : 0);
}

namespace {

// Reads shards 0 to n-1 (see read_log_for_replay), keeping the records at positions from the
// checkpoint on, counted from the files' first record; the counts are of every record read.
Result<ReplayLog> read_shards(const std::filesystem::path& base, uint64_t shards, uint64_t start,
                              uint64_t checkpoint, FileOps& ops) {
  // The files hold no position below their start.
  checkpoint = checkpoint > start ? checkpoint - start : 0;
  ReplayLog log;
  log.counts.assign(shards, 0);
  std::vector<std::vector<WalRecord>> kept(shards);
  for (uint64_t i = 0; i < shards; ++i) {
    const std::filesystem::path path = wal_shard_path(base, i, shards);
    const std::optional<FileStatus> status = QUELM_TRY(file_status(path, ops));
    if (!status) continue;
    WalReader reader = QUELM_TRY(WalReader::open(path, i, ops));
    const uint64_t skip = records_below_checkpoint(checkpoint, shards, i);
    uint64_t k = 0;
    while (std::optional<WalRecord> record = QUELM_TRY(reader.next_record())) {
      // The log's own file-start and durable markers hold no place in the turn.
      if (!takes_position(*record)) continue;
      if (k >= skip) kept[i].push_back(std::move(*record));
      ++k;
    }
    log.counts[i] = k;
  }
  // Position order without a sort: round k of the turn visits shards 0 to n-1.
  size_t total = 0;
  uint64_t rounds = 0;
  for (uint64_t i = 0; i < shards; ++i) {
    total += kept[i].size();
    rounds = std::max(rounds, records_below_checkpoint(checkpoint, shards, i) + kept[i].size());
  }
  log.records.reserve(total);
  for (uint64_t k = 0; k < rounds; ++k) {
    for (uint64_t i = 0; i < shards; ++i) {
      const uint64_t skip = records_below_checkpoint(checkpoint, shards, i);
      if (k < skip || k - skip >= kept[i].size()) continue;
      log.records.push_back(TimedRecord{std::move(kept[i][k - skip]), start + i + k * shards});
    }
  }
  return log;
}

}  // namespace

Result<ReplayLog> read_log_for_replay(const std::filesystem::path& base, uint64_t shards, uint64_t start,
                                      uint64_t checkpoint, FileOps& ops) {
  ReplayLog log = QUELM_TRY(read_shards(base, shards, start, checkpoint, ops));
  if (shards != 1) {
    if (std::optional<std::string> broken = verify_shard_counts(log.counts)) return fail(Error::wal_error(*broken));
  }
  return log;
}

ReplayLog read_inspected_log(LogSurvey& survey, uint64_t start, uint64_t kept_end) {
  const uint64_t shards = survey.counts.size();
  const uint64_t end = kept_end > start ? kept_end - start : 0;
  ReplayLog log;
  log.counts = survey.counts;
  size_t total = 0;
  uint64_t rounds = 0;
  for (uint64_t i = 0; i < shards; ++i) {
    total += survey.kept[i].size();
    rounds = std::max<uint64_t>(rounds, survey.first_kept[i] + survey.kept[i].size());
  }
  log.records.reserve(total);
  // Position order without a sort: round k of the turn visits shards 0 to n-1.
  for (uint64_t k = 0; k < rounds; ++k) {
    for (uint64_t i = 0; i < shards; ++i) {
      const uint64_t first = survey.first_kept[i];
      if (k < first || k - first >= survey.kept[i].size() || i + k * shards >= end) continue;
      log.records.push_back(TimedRecord{std::move(survey.kept[i][k - first]), start + i + k * shards});
    }
  }
  // Their storage goes too: the open holds the survey to its end, and `kept = {}` would only
  // clear (an empty list assigned keeps the capacity), leaving a second array of the records.
  for (std::vector<WalRecord>& kept : survey.kept) kept = std::vector<WalRecord>();
  return log;
}

std::vector<u128> ids_replay_rewrites(const RecoveryPlan& plan) {
  std::vector<u128> ids;
  for (size_t i = 0; i < plan.records.size(); ++i) {
    if (plan.unfinished[i]) continue;
    const WalRecord& r = plan.records[i].record;
    if (const auto* insert = r.get_if<WalRecord::Insert>()) {
      ids.push_back(insert->node.id);
    } else if (const auto* update = r.get_if<WalRecord::Update>()) {
      ids.push_back(update->id);
      ids.push_back(update->node.id);
    } else if (const auto* del = r.get_if<WalRecord::Delete>()) {
      ids.push_back(del->id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<uint64_t> trailing_open_transaction(std::span<const TimedRecord> records) {
  std::optional<uint64_t> open;
  for (const TimedRecord& t : records) {
    if (const auto* begin = t.record.get_if<WalRecord::TxnBegin>()) {
      open = begin->txn_id;
    } else if (const auto* commit = t.record.get_if<WalRecord::TxnCommit>(); commit && commit->txn_id == open) {
      open.reset();
    } else if (const auto* abort = t.record.get_if<WalRecord::TxnAbort>(); abort && abort->txn_id == open) {
      open.reset();
    }
  }
  return open;
}

std::vector<bool> mark_unfinished_transactions(std::span<const TimedRecord> records) {
  std::vector<bool> skip(records.size(), false);
  bool open = false;
  size_t start = 0;
  uint64_t txn = 0;
  auto mark = [&](size_t from, size_t to) { std::fill(skip.begin() + from, skip.begin() + to, true); };
  for (size_t i = 0; i < records.size(); ++i) {
    const WalRecord& r = records[i].record;
    if (const auto* begin = r.get_if<WalRecord::TxnBegin>()) {
      if (open) mark(start, i);
      open = true;
      start = i;
      txn = begin->txn_id;
    } else if (const auto* commit = r.get_if<WalRecord::TxnCommit>()) {
      if (open && commit->txn_id == txn) open = false;
    } else if (const auto* abort = r.get_if<WalRecord::TxnAbort>()) {
      if (open && abort->txn_id == txn) {
        mark(start, i + 1);
        open = false;
      }
    }
  }
  if (open) mark(start, records.size());
  return skip;
}

}  // namespace quelm
