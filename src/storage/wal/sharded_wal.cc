#include "storage/wal/sharded_wal.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/wal/log_targets.h"
#include "storage/wal/wal_reader.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

// Digits with at most one leading "+", no overflow.
std::optional<uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

fs::path dir_of(const fs::path& base) { return base.has_parent_path() ? base.parent_path() : fs::path("."); }

// Replaces `target` with `content` through "<target>.tmp"; `durable` syncs the file's data
// and the directory, otherwise a crash may lose the file but never leaves it half-written.
Status write_file_atomically(FileOps& ops, const fs::path& target, std::string_view content, bool durable) {
  ReplaceOptions options;
  options.sync = durable ? std::optional(SyncKind::Data) : std::nullopt;
  options.sync_dir = durable;
  auto replaced = replace_atomically(
      target, ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()), options, ops);
  if (!replaced) return fail(std::move(replaced.error().error));
  return ok();
}

// A shard that holds its header and nothing else.
Result<bool> is_fresh_shard(const fs::path& path, FileOps& ops) {
  const auto status = QUELM_TRY(file_status(path, ops));
  if (!status || status->size != kWalHeaderSize) return false;
  const ScopedFd fd = QUELM_TRY(open_fd(path, O_RDONLY, 0, ops));
  uint8_t raw[kWalHeaderSize];
  QUELM_TRY(read_exact_at(fd.get(), raw, kWalHeaderSize, 0, path.string(), ops));
  return WalHeader::deserialize(ByteView(raw, kWalHeaderSize)).has_value();
}

// A crash during rotate_after_checkpoint left the intent file: it was written once a stored
// checkpoint covered every record (the checkpoint 0 may or may not have followed) and nothing
// was appended since, so every shard still holding records
// is replaced by a fresh file, exactly as the rotation would have done.
Status finish_interrupted_rotation(const fs::path& base, uint64_t count, FileOps& ops) {
  const fs::path intent = wal_rotation_intent_path(base);
  if (!QUELM_TRY(path_exists(intent, ops))) return ok();
  log_warn(kWalTarget, "WAL: finishing a shard rotation interrupted by a crash", {{"path", intent.string()}});
  for (uint64_t i = 0; i < count; ++i) {
    const fs::path shard = wal_shard_path(base, i, count);
    if (QUELM_TRY(is_fresh_shard(shard, ops))) continue;
    const auto header = WalHeader::create(kWalVersion).serialize();
    QUELM_TRY(write_file_atomically(ops, shard, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()),
                                    true));
  }
  QUELM_TRY(sync_parent_dir(intent, ops));
  QUELM_TRY(remove_file_if_exists(intent, ops));
  QUELM_TRY(sync_parent_dir(intent, ops));
  return ok();
}

}  // namespace

fs::path wal_shard_path(const fs::path& base, uint64_t index, uint64_t shard_count) {
  if (shard_count < 2) return base;
  const std::string name =
      fmt::format("{}.shard{}{}", base.stem().string(), index, base.extension().string());
  return base.has_parent_path() ? base.parent_path() / name : fs::path(name);
}

fs::path wal_shard_meta_path(const fs::path& base) { return base.string() + ".shards"; }
fs::path wal_rotation_intent_path(const fs::path& base) { return base.string() + ".rotating"; }

Result<std::optional<uint64_t>> detect_shard_count(const fs::path& base, FileOps& ops) {
  if (QUELM_TRY(path_exists(base, ops))) return std::optional<uint64_t>(1);
  return detect_numbered_shards(base, ops);
}

Result<std::optional<uint64_t>> detect_numbered_shards(const fs::path& base, FileOps& ops) {
  const std::string prefix = base.stem().string() + ".shard";
  const std::string suffix = base.extension().string();
  auto entries = list_dir(dir_of(base), ops);
  if (!entries) {
    if (is_not_found(entries.error())) return std::optional<uint64_t>();
    return fail(std::move(entries.error()));
  }
  std::optional<uint64_t> largest;
  for (const DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (name.size() <= prefix.size() + suffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const auto number =
        parse_count(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!number || *number == UINT64_MAX) continue;
    largest = std::max(largest.value_or(0), *number);
  }
  if (!largest) return std::optional<uint64_t>();
  return std::optional<uint64_t>(*largest + 1);
}

namespace {

// The count in the count file's text, trimmed of white space; none when it does not parse.
std::optional<uint64_t> parse_shard_meta(std::string text) {
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  return parse_count(std::string_view(text).substr(start));
}

}  // namespace

Result<std::optional<uint64_t>> read_shard_meta(const fs::path& base, FileOps& ops) {
  const std::optional<std::string> text = QUELM_TRY(read_file_if_exists(wal_shard_meta_path(base), ops));
  if (!text) return std::optional<uint64_t>();
  return parse_shard_meta(*text);
}

namespace {

Result<bool> holds_records(const fs::path& shard, FileOps& ops) {
  const auto status = QUELM_TRY(file_status(shard, ops));
  return status && status->size > kWalHeaderSize;
}

// The count file names `count` shards: each of their files must exist, and no other shard file
// may, or records would be dropped (a missing shard) or ignored (a file beyond the count).
Status check_shard_files(const fs::path& base, uint64_t count, FileOps& ops) {
  for (uint64_t i = 0; i < count; ++i) {
    const fs::path shard = wal_shard_path(base, i, count);
    if (!QUELM_TRY(path_exists(shard, ops))) {
      return fail(Error::wal_error(fmt::format(
          "WAL shard {} ({}) is missing, but {} names {} shard(s); restore the file (an empty log needs every "
          "shard file too) instead of opening a log that would silently lose that shard's records",
          i, shard.string(), wal_shard_meta_path(base).string(), count)));
    }
  }
  const std::optional<uint64_t> detected = QUELM_TRY(detect_shard_count(base, ops));
  const bool base_exists = QUELM_TRY(path_exists(base, ops));
  const bool numbered_beyond =
      count > 1 ? base_exists || detected > count : QUELM_TRY(detect_numbered_shards(base, ops)).has_value();
  if (numbered_beyond) {
    return fail(Error::wal_error(fmt::format(
        "WAL files beside {} do not match the {} shard(s) that {} names; refusing to open a log whose extra "
        "files would be ignored",
        base.string(), count, wal_shard_meta_path(base).string())));
  }
  return ok();
}

}  // namespace

Result<uint64_t> resolve_shard_count(const fs::path& base, uint64_t requested, FileOps& ops) {
  if (requested > kMaxWalShards) {
    return fail(Error::validation(
        "wal_shards", fmt::format("the WAL shard count must be between 1 and {}, got {}", kMaxWalShards, requested)));
  }
  requested = std::max<uint64_t>(requested, 1);
  const fs::path meta = wal_shard_meta_path(base);
  // A count file that is there but cannot be read or parsed fails the open: it is written only
  // whole (temporary file, sync, rename), so a bad one is damage, and taken for absent it would
  // let the shard files decide a count that a lost highest shard would shift.
  if (const auto text = QUELM_TRY(read_file_if_exists(meta, ops))) {
    const std::optional<uint64_t> stored = parse_shard_meta(*text);
    if (!stored || *stored < 1 || *stored > kMaxWalShards) {
      constexpr size_t kShown = 40;
      return fail(Error::wal_error(fmt::format(
          "WAL shard count file {} is damaged: it holds {:?}{}, not a shard count from 1 to {}; restore it "
          "rather than let the shard files decide the count (a lost shard would shift every later record)",
          meta.string(), std::string_view(*text).substr(0, kShown), text->size() > kShown ? "..." : "",
          kMaxWalShards)));
    }
    QUELM_TRY(check_shard_files(base, *stored, ops));
    return *stored;
  }
  const std::optional<uint64_t> detected = QUELM_TRY(detect_shard_count(base, ops));
  if (!detected) return requested;
  if (*detected > kMaxWalShards) {
    return fail(Error::wal_error(fmt::format("WAL shard files beside {} name {} shards, more than the {} allowed",
                                             base.string(), *detected, kMaxWalShards)));
  }
  // Without a count file no open has completed, unless the count file was lost. A log whose
  // files hold no record was never written to (appends start after the open), so a first open
  // cut short keeps the count it was asked for instead of settling on the files it made.
  for (uint64_t i = 0; i < *detected; ++i) {
    if (QUELM_TRY(holds_records(wal_shard_path(base, i, *detected), ops))) return *detected;
  }
  return std::max(*detected, requested);
}

std::optional<std::string> verify_shard_counts(std::span<const uint64_t> counts) {
  if (counts.empty()) return std::nullopt;
  const uint64_t m = *std::max_element(counts.begin(), counts.end());
  if (m > 1) {
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] + 1 < m) {
        return fmt::format(
            "WAL shard {} is truncated: {} durable records, but round-robin requires at least {}; aborting "
            "recovery instead of silently dropping data",
            i, counts[i], m - 1);
      }
    }
  }
  for (size_t j = 1; j < counts.size(); ++j) {
    if (counts[j] > counts[j - 1]) {
      return fmt::format(
          "WAL shard {} has {} records, more than the {} in shard {}; round-robin order broken (truncated tail); "
          "aborting recovery instead of silently dropping data",
          j, counts[j], counts[j - 1], j - 1);
    }
  }
  return std::nullopt;
}

std::optional<LostRecords> find_lost_records(std::span<const uint64_t> counts, std::span<const TxnMark> marks) {
  const uint64_t n = counts.size();
  std::optional<uint64_t> highest;
  uint64_t first_missing = UINT64_MAX;
  for (uint64_t t = 0; t < n; ++t) {
    if (counts[t] > 0) highest = std::max(highest.value_or(0), t + (counts[t] - 1) * n);
    first_missing = std::min(first_missing, t + counts[t] * n);
  }
  if (!highest || first_missing > *highest) return std::nullopt;
  const LostRecords lost{first_missing % n, first_missing, *highest};
  // The cut batch must be the last transaction begun, still open, begun below the first gap.
  if (marks.empty() || !marks.back().begin || marks.back().position >= first_missing) return lost;
  const uint64_t batch_start = marks.back().position + 1;
  const auto misses_below_highest = [&](uint64_t t) { return t + counts[t] * n < *highest; };
  uint64_t torn = 0;  // the first shard in write order that misses part of its share
  while (!misses_below_highest(torn)) ++torn;
  for (uint64_t t = torn + 1; t < n; ++t) {
    const bool holds_some_of_batch = counts[t] > 0 && t + (counts[t] - 1) * n >= batch_start;
    if (holds_some_of_batch) return lost;
  }
  return std::nullopt;
}

Error lost_records_error(const fs::path& base, uint64_t shard_count, const LostRecords& lost) {
  return Error::wal_error(fmt::format(
      "WAL shard {} ({}) has lost records: position {} is missing, yet the log holds later records up to "
      "position {}, which were only written once it was durable; refusing to open a log that would roll the "
      "database back (no file was changed)",
      lost.shard, wal_shard_path(base, lost.shard, shard_count).string(), lost.first_missing, lost.highest));
}

namespace {

struct ShardSurvey {
  std::vector<uint64_t> counts;
  std::vector<TxnMark> marks;  // ascending by position once sorted
  bool found_gap = false;      // left for the writers' open to report as it always has
};

// Whether the shard at `path` (`size` bytes) is a creation's header cut or torn by a crash,
// which the writer's open creates again: no record is in it.
Result<bool> holds_torn_fresh_header(const fs::path& path, uint64_t size, FileOps& ops) {
  if (size == 0 || size > kWalHeaderSize) return false;
  const ScopedFd fd = QUELM_TRY(open_fd(path, O_RDONLY, 0, ops));
  uint8_t raw[kWalHeaderSize];
  QUELM_TRY(read_exact_at(fd.get(), raw, size_t(size), 0, path.string(), ops));
  return is_torn_fresh_header(ByteView(raw, size_t(size)));
}

// Reads every shard without changing it: its valid records, as a writer's open would keep them.
Result<ShardSurvey> survey_shards(const fs::path& base, uint64_t count, FileOps& ops) {
  ShardSurvey survey;
  survey.counts.assign(count, 0);
  for (uint64_t i = 0; i < count; ++i) {
    const fs::path path = wal_shard_path(base, i, count);
    const auto status = QUELM_TRY(file_status(path, ops));
    if (!status || status->size == 0) continue;  // a first open cut short before the header
    if (QUELM_TRY(holds_torn_fresh_header(path, status->size, ops))) continue;
    WalReader reader = QUELM_TRY(WalReader::open(path, i, ops));
    uint64_t k = 0;
    while (true) {
      auto record = reader.next_record();
      if (!record && reader.gap_at()) {
        survey.found_gap = true;
        return survey;
      }
      if (!record) {
        const auto* wal_error = record.error().get_if<err::Wal>();
        if (wal_error == nullptr) return fail(std::move(record.error()));
        return fail(Error::wal_error(fmt::format("WAL shard {}: {}", i, wal_error->error.msg)));
      }
      if (!*record) break;
      const WalRecord& r = **record;
      const uint64_t position = i + k * count;
      if (r.get_if<WalRecord::TxnBegin>()) survey.marks.push_back(TxnMark{position, true});
      if (r.get_if<WalRecord::TxnCommit>() || r.get_if<WalRecord::TxnAbort>()) {
        survey.marks.push_back(TxnMark{position, false});
      }
      ++k;
    }
    survey.counts[i] = k;
  }
  std::sort(survey.marks.begin(), survey.marks.end(),
            [](const TxnMark& a, const TxnMark& b) { return a.position < b.position; });
  return survey;
}

// A shard too short for its header, unless it is a creation's header cut short, is damage a
// writer's open could only report as a failed read: the reader's open names the shard and the
// cause.
Status check_shard_headers_present(const fs::path& base, uint64_t count, FileOps& ops) {
  for (uint64_t i = 0; i < count; ++i) {
    const fs::path path = wal_shard_path(base, i, count);
    const auto status = QUELM_TRY(file_status(path, ops));
    if (!status || status->size == 0 || status->size >= kWalHeaderSize) continue;
    if (QUELM_TRY(holds_torn_fresh_header(path, status->size, ops))) continue;
    auto reader = WalReader::open(path, i, ops);
    return reader ? ok() : fail(std::move(reader.error()));
  }
  return ok();
}

// Under group commit every record above the lowest position no shard holds was appended after
// the last sync that completed, so none of them was acknowledged: each shard is cut back to its
// records below that position (the bytes cut set aside first), leaving the exact round-robin
// shape with no record that lacks one logged before it.
Status cut_unsynced_tails(const fs::path& base, std::span<const uint64_t> counts, FileOps& ops) {
  const uint64_t n = counts.size();
  uint64_t first_missing = UINT64_MAX;
  for (uint64_t t = 0; t < n; ++t) first_missing = std::min(first_missing, t + counts[t] * n);
  for (uint64_t t = 0; t < n; ++t) {
    const uint64_t keep = first_missing > t ? (first_missing - t + n - 1) / n : 0;
    if (counts[t] <= keep) continue;
    const fs::path path = wal_shard_path(base, t, n);
    uint64_t cut_at = kWalHeaderSize;
    {
      WalReader reader = QUELM_TRY(WalReader::open(path, t, ops));
      for (uint64_t k = 0; k < keep; ++k) {
        if (!QUELM_TRY(reader.next_record())) break;
      }
      cut_at = reader.position();
    }
    const ScopedFd fd = QUELM_TRY(open_fd(path, O_RDWR, 0, ops));
    const uint64_t len = QUELM_TRY(fd_size(fd.get(), path.string(), ops));
    if (len <= cut_at) continue;
    log_warn(kWalTarget, "WAL: cutting records appended after the last completed group sync",
             {{"shard", t}, {"records", counts[t] - keep}, {"first_missing_position", first_missing}});
    QUELM_TRY(quarantine_corrupt_tail(path, cut_at, len, ops));
    QUELM_TRY(set_len(fd.get(), cut_at, path.string(), ops));
    QUELM_TRY(sync_fd(fd.get(), SyncKind::Data, path.string(), ops));
  }
  return ok();
}

}  // namespace

// ---- ShardedWal ----

ShardedWal::ShardedWal(fs::path base, const ShardedWalOptions& options)
    : base_(std::move(base)),
      options_(options),
      defers_sync_(options.group_commit && options.sync_mode == kSyncGroupCommit &&
                   options.flush_threshold.value_or(1) <= 1) {}

ShardedWal::~ShardedWal() = default;

Result<std::unique_ptr<ShardedWal>> ShardedWal::new_with_buffer(const fs::path& base, uint64_t requested_shards,
                                                                uint8_t sync_mode, size_t buffer_size,
                                                                std::optional<uint64_t> flush_threshold) {
  ShardedWalOptions options;
  options.requested_shards = requested_shards;
  options.sync_mode = sync_mode;
  options.buffer_size = buffer_size;
  options.flush_threshold = flush_threshold;
  return open(base, options);
}

Result<std::unique_ptr<ShardedWal>> ShardedWal::open(const fs::path& base, const ShardedWalOptions& options) {
  std::unique_ptr<ShardedWal> wal(new ShardedWal(base, options));
  FileOps& ops = *wal->options_.file_ops;
  const uint64_t count = QUELM_TRY(resolve_shard_count(base, options.requested_shards, ops));
  QUELM_TRY(finish_interrupted_rotation(base, count, ops));
  QUELM_TRY(wal->open_shards(count));
  QUELM_TRY(wal->close_gaps());
  // Written only once every shard file exists (made durable by open_shards), and durably: from
  // then on it is what decides the shard count.
  if (QUELM_TRY(read_shard_meta(base, ops)) != count) {
    QUELM_TRY(write_file_atomically(ops, wal_shard_meta_path(base), std::to_string(count), true));
    wal->synced_folder_at_open_ = true;
  }
  wal->next_shard_.store(wal->total_record_count() % count);
  return wal;
}

Result<uint64_t> ShardedWal::prepare_for_replay(const fs::path& base, const ShardedWalOptions& options) {
  FileOps& ops = *options.file_ops;
  const bool nothing_there = !QUELM_TRY(path_exists(wal_shard_meta_path(base), ops)) &&
                             !QUELM_TRY(detect_shard_count(base, ops)) &&
                             !QUELM_TRY(path_exists(wal_rotation_intent_path(base), ops));
  if (nothing_there) return QUELM_TRY(resolve_shard_count(base, options.requested_shards, ops));
  // An interrupted rotation replaces the shards with fresh files: what they hold is covered.
  if (!QUELM_TRY(path_exists(wal_rotation_intent_path(base), ops))) {
    const uint64_t count = QUELM_TRY(resolve_shard_count(base, options.requested_shards, ops));
    QUELM_TRY(check_shard_headers_present(base, count, ops));
    if (options.lost_records_are_damage && count > 1) {
      const ShardSurvey survey = QUELM_TRY(survey_shards(base, count, ops));
      if (!survey.found_gap) {
        if (const auto lost = find_lost_records(survey.counts, survey.marks)) {
          return fail(lost_records_error(base, count, *lost));
        }
      }
    } else if (options.group_commit && options.sync_mode == kSyncGroupCommit &&
               options.flush_threshold.value_or(1) <= 1 && count > 1) {
      const ShardSurvey survey = QUELM_TRY(survey_shards(base, count, ops));
      if (!survey.found_gap) QUELM_TRY(cut_unsynced_tails(base, survey.counts, ops));
    }
  }
  auto wal = QUELM_TRY(open(base, options));
  return wal->shard_count();
}

WalWriterOptions ShardedWal::writer_options() const {
  WalWriterOptions wo;
  // Under group commit the writers only buffer: sync_through syncs them.
  wo.sync_mode = defers_sync_ ? uint8_t{kSyncNever} : options_.sync_mode;
  wo.buffer_size = options_.buffer_size;
  wo.flush_threshold = options_.flush_threshold;
  wo.max_file_size = options_.max_file_size;
  wo.file_ops = options_.file_ops;
  return wo;
}

Status ShardedWal::open_shards(uint64_t count) {
  WalWriterOptions wo = writer_options();
  // The shards a first open creates share one folder sync, made before this returns: before any
  // record can be acknowledged and before the count file names them.
  wo.sync_dir_on_create = false;
  bool created = false;
  for (uint64_t i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    auto writer = WalWriter::open(wal_shard_path(base_, i, count), wo);
    if (!writer) {
      const auto* wal_error = writer.error().get_if<err::Wal>();
      if (wal_error == nullptr) return fail(writer.error());
      return fail(Error::wal_error(fmt::format("WAL shard {}: {}", i, wal_error->error.msg)));
    }
    created = created || (*writer)->created();
    shard->writer = std::move(*writer);
    shards_.push_back(std::move(shard));
  }
  if (created) QUELM_TRY(sync_dir(dir_of(base_), *options_.file_ops));
  synced_folder_at_open_ = created;
  return ok();
}

Status ShardedWal::close_gaps() {
  const uint64_t n = shards_.size();
  const std::vector<uint64_t> counts = record_counts();
  std::optional<uint64_t> highest;
  for (uint64_t s = 0; s < n; ++s) {
    if (counts[s] > 0) highest = std::max(highest.value_or(0), s + (counts[s] - 1) * n);
  }
  if (!highest) return ok();
  std::vector<uint64_t> need(n);
  bool any_gap = false;
  for (uint64_t s = 0; s < n; ++s) {
    need[s] = s <= *highest ? (*highest - s) / n + 1 : 0;
    any_gap = any_gap || counts[s] < need[s];
  }
  if (!any_gap) return ok();
  for (uint64_t s = 0; s < n; ++s) {
    if (counts[s] >= need[s]) continue;
    // What is known: the shard ends short of the round-robin shape. Records cut from its end
    // were either never acknowledged (a failed or interrupted append) or lost to damage of
    // its tail, which was set aside in a quarantine file.
    log_warn(kWalTarget, "WAL: a shard ends short of the positions the other shards reach; filling them with gap markers",
             {{"shard", s}, {"positions", need[s] - counts[s]}, {"first_position", s + counts[s] * n}});
    std::vector<Bytes> markers;
    for (uint64_t k = counts[s]; k < need[s]; ++k) {
      markers.push_back(QUELM_TRY(encode_wal_record(WalRecord{WalRecord::Marker{s + k * n, {}, {}}})));
    }
    WalWriter& w = *shards_[s]->writer;
    QUELM_TRY(w.append_payloads(markers));
    QUELM_TRY(w.sync());
  }
  return ok();
}

void ShardedWal::mark_failed(const Error& e) {
  std::lock_guard<std::mutex> lock(failure_mu_);
  if (!failed_.load()) failure_ = e.message();
  failed_.store(true);
}

Status ShardedWal::check_not_failed() const {
  if (!failed_.load()) return ok();
  std::lock_guard<std::mutex> lock(failure_mu_);
  return fail(Error::wal_error(fmt::format(
      "WAL refuses appends after an earlier write failure ({}); close and reopen the database to recover",
      failure_)));
}

Status ShardedWal::append(const WalRecord& record) {
  std::vector<Bytes> payload = QUELM_TRY(encode_wal_payloads(std::span<const WalRecord>(&record, 1)));
  std::shared_lock<std::shared_mutex> epoch(rotation_mu_);
  QUELM_TRY(check_not_failed());
  const uint64_t g = next_shard_.fetch_add(1);
  sequence_.fetch_add(1);
  Shard& shard = *shards_[g % shards_.size()];
  std::lock_guard<std::mutex> lock(shard.mu);
  QUELM_TRY(check_not_failed());
  shard.dirty = true;
  auto written = shard.writer->append_payloads(payload);
  if (!written) mark_failed(written.error());
  return written;
}

Status ShardedWal::batch_append(std::span<const WalRecord> records) {
  if (records.empty()) return ok();
  std::vector<Bytes> payloads = QUELM_TRY(encode_wal_payloads(records));
  std::shared_lock<std::shared_mutex> epoch(rotation_mu_);
  QUELM_TRY(check_not_failed());
  const uint64_t n = shards_.size();
  const uint64_t g = next_shard_.fetch_add(records.size());
  sequence_.fetch_add(records.size());
  std::vector<std::vector<Bytes>> per_shard(n);
  for (uint64_t k = 0; k < payloads.size(); ++k) per_shard[(g + k) % n].push_back(std::move(payloads[k]));
  for (uint64_t s = 0; s < n; ++s) {
    if (per_shard[s].empty()) continue;
    std::lock_guard<std::mutex> lock(shards_[s]->mu);
    QUELM_TRY(check_not_failed());
    shards_[s]->dirty = true;
    auto written = shards_[s]->writer->append_payloads(per_shard[s]);
    if (!written) {
      mark_failed(written.error());
      return written;
    }
  }
  return ok();
}

Status ShardedWal::append_transaction(uint64_t txn, std::span<const WalRecord> records) {
  if (records.empty()) return ok();
  if (records.size() == 1) return append(records.front());
  QUELM_TRY(append(WalRecord{WalRecord::TxnBegin{txn}}));
  QUELM_TRY(batch_append(records));
  return append(WalRecord{WalRecord::TxnCommit{txn}});
}

Status ShardedWal::sync_all() {
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    auto synced = shard->writer->sync();
    if (!synced) {
      mark_failed(synced.error());
      return synced;
    }
  }
  return ok();
}

Status ShardedWal::sync_through(uint64_t sequence) {
  if (!defers_sync_) return ok();
  sequence = std::min(sequence, sequence_.load());
  std::unique_lock<std::mutex> lock(commit_mu_);
  while (synced_ < sequence) {
    if (failed_.load()) {
      lock.unlock();
      return check_not_failed();
    }
    if (syncing_) {
      commit_cv_.wait(lock);
      continue;
    }
    syncing_ = true;
    lock.unlock();
    Result<uint64_t> synced = sync_appended();
    lock.lock();
    syncing_ = false;
    if (synced) synced_ = std::max(synced_, *synced);
    commit_cv_.notify_all();
    if (!synced) return fail(std::move(synced.error()));
  }
  return ok();
}

Status ShardedWal::write_out_appended() {
  if (!defers_sync_) return ok();
  std::shared_lock<std::shared_mutex> epoch(rotation_mu_);
  QUELM_TRY(check_not_failed());
  for (const std::unique_ptr<Shard>& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    // Still dirty afterwards: the next group sync syncs what this wrote.
    if (!shard->dirty) continue;
    if (auto out = shard->writer->write_out(); !out) {
      mark_failed(out.error());
      return fail(std::move(out.error()));
    }
  }
  return ok();
}

Result<uint64_t> ShardedWal::sync_appended() {
  // Appends hold the rotation mutex shared from taking their positions to writing them: held
  // exclusively, every record counted in the sequence is in its writer, and goes to the file.
  uint64_t target = 0;
  std::vector<size_t> dirty;
  {
    std::unique_lock<std::shared_mutex> epoch(rotation_mu_);
    QUELM_TRY(check_not_failed());
    target = sequence_.load();
    for (size_t s = 0; s < shards_.size(); ++s) {
      Shard& shard = *shards_[s];
      std::lock_guard<std::mutex> lock(shard.mu);
      if (!shard.dirty) continue;
      if (auto out = shard.writer->write_out(); !out) {
        mark_failed(out.error());
        return fail(std::move(out.error()));
      }
      shard.dirty = false;
      dirty.push_back(s);
    }
  }
  // The syncs run with appends going on beside them (shared: no rotation or reopening replaces
  // a file meanwhile; one between the two holds made every shard durable itself). The shards
  // are synced at once, so that a commit spread over several costs about one sync's time.
  std::shared_lock<std::shared_mutex> epoch(rotation_mu_);
  std::vector<std::pair<int, std::string>> files;
  for (size_t s : dirty) {
    std::lock_guard<std::mutex> lock(shards_[s]->mu);
    files.emplace_back(shards_[s]->writer->fd(), shards_[s]->writer->path().string());
  }
  FileOps& ops = *options_.file_ops;
  std::vector<std::optional<Error>> errors(files.size());
  auto sync_one = [&](size_t i) {
    if (auto synced = sync_fd(files[i].first, SyncKind::Data, files[i].second, ops); !synced) {
      errors[i] = std::move(synced.error());
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < files.size(); ++i) helpers.emplace_back(sync_one, i);
    if (!files.empty()) sync_one(0);
  }
  for (std::optional<Error>& e : errors) {
    if (!e) continue;
    mark_failed(*e);
    return fail(std::move(*e));
  }
  return target;
}

void ShardedWal::note_synced(uint64_t sequence) {
  std::lock_guard<std::mutex> lock(commit_mu_);
  synced_ = std::max(synced_, sequence);
}

Status ShardedWal::reopen_shards() {
  // Exclusive: a group sync must not hold a descriptor this replaces.
  std::unique_lock<std::shared_mutex> epoch(rotation_mu_);
  const uint64_t sequence = sequence_.load();
  const WalWriterOptions wo = writer_options();
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    if (auto synced = shard->writer->sync(); !synced) {
      mark_failed(synced.error());
      return synced;
    }
    const std::filesystem::path path = shard->writer->path();
    auto fresh = WalWriter::open(path, wo);
    if (!fresh) return fail(fresh.error());
    shard->writer = std::move(*fresh);
    shard->dirty = false;
  }
  note_synced(sequence);
  return ok();
}

std::vector<uint64_t> ShardedWal::record_counts() const {
  std::vector<uint64_t> counts;
  counts.reserve(shards_.size());
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    counts.push_back(shard->writer->record_count());
  }
  return counts;
}

uint64_t ShardedWal::total_record_count() const {
  uint64_t total = 0;
  for (uint64_t c : record_counts()) total += c;
  return total;
}

bool ShardedWal::rotation_due() const {
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    if (shard->writer->rotation_due()) return true;
  }
  return false;
}

Result<bool> ShardedWal::rotate_after_checkpoint(uint64_t checkpoint,
                                                 const std::function<Status()>& store_zero_checkpoint,
                                                 RotateWhen when) {
  std::unique_lock<std::shared_mutex> epoch(rotation_mu_);
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shards_.size());
  for (auto& shard : shards_) locks.emplace_back(shard->mu);
  QUELM_TRY(check_not_failed());
  uint64_t total = 0;
  bool due = false;
  for (auto& shard : shards_) {
    total += shard->writer->record_count();
    due = due || shard->writer->rotation_due();
  }
  if (total != checkpoint || !(due || when == RotateWhen::Always)) return false;
  for (auto& shard : shards_) {
    if (auto synced = shard->writer->sync(); !synced) {
      mark_failed(synced.error());
      return fail(synced.error());
    }
  }
  // The intent goes first: once the checkpoint 0 is stored, the old files must never be
  // replayed from their start (a node written since without the log would lose to an older
  // logged version of it), so from then on the next open finishes the rotation.
  //
  // An intent that may still be on disk (or come back after a power cut, its removal not
  // synced) empties every shard at the next open, records appended after this call included:
  // so whenever this call fails with the intent not durably gone, the log refuses appends from
  // then on, as after a failed write, and nothing it would empty is ever acknowledged.
  const fs::path intent = wal_rotation_intent_path(base_);
  FileOps& ops = *options_.file_ops;
  auto withdraw_intent = [&](Error e) -> Error {
    const bool gone = remove_file_if_exists(intent, ops) && sync_parent_dir(intent, ops);
    if (!gone) mark_failed(e);
    return e;
  };
  if (Status written = write_file_atomically(ops, intent, std::to_string(shards_.size()), true); !written) {
    return fail(withdraw_intent(std::move(written.error())));
  }
  if (Status stored = store_zero_checkpoint(); !stored) {
    // Nothing was replaced: the intent goes again. Should that fail, the next open finishes
    // the rotation over a checkpoint above the (empty) log, which the caller's open must read
    // as 0.
    return fail(withdraw_intent(std::move(stored.error())));
  }
  for (auto& shard : shards_) {
    if (auto replaced = shard->writer->replace_with_fresh_file(); !replaced) {
      // The intent stays behind, so the next open finishes the rotation.
      mark_failed(replaced.error());
      return fail(replaced.error());
    }
  }
  next_shard_.store(0);
  for (auto& shard : shards_) shard->dirty = false;
  note_synced(sequence_.load());
  IoResult<void> done = sync_parent_dir(intent, ops);
  if (done) done = remove_file_if_exists(intent, ops).map([](bool) {});
  if (done) done = sync_parent_dir(intent, ops);
  if (!done) {
    // Every shard is fresh, but the intent may outlive this session.
    Error e(std::move(done.error()));
    mark_failed(e);
    return fail(std::move(e));
  }
  log_info(kWalTarget, "WAL: rotated every shard after a checkpoint", {{"records", checkpoint}});
  return true;
}

}  // namespace quelm
