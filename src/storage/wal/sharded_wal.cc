#include "storage/wal/sharded_wal.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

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

// The rotation intent's text: "start <position>", the position the fresh files begin at. An
// older version wrote the shard count alone, and stored the checkpoint 0 after the intent.
constexpr std::string_view kIntentStart = "start ";

std::string intent_text(uint64_t start) { return fmt::format("{}{}", kIntentStart, start); }

struct RotationIntent {
  std::optional<uint64_t> start;  // none: an older version's rotation, whose files begin at 0
};

// The intent of an interrupted rotation, if there is one. Written whole (temporary file, sync,
// rename): text that is neither form is damage.
Result<std::optional<RotationIntent>> read_rotation_intent(const fs::path& base, FileOps& ops) {
  const fs::path intent = wal_rotation_intent_path(base);
  if (!QUELM_TRY(path_exists(intent, ops))) return std::optional<RotationIntent>();
  const std::optional<std::string> text = QUELM_TRY(read_file_if_exists(intent, ops));
  if (!text) return std::optional<RotationIntent>();
  if (text->starts_with(kIntentStart)) {
    if (const auto start = parse_count(std::string_view(*text).substr(kIntentStart.size()))) {
      return std::optional<RotationIntent>(RotationIntent{start});
    }
  } else if (parse_count(*text)) {
    return std::optional<RotationIntent>(RotationIntent{});
  }
  return fail(Error::wal_error(fmt::format(
      "WAL rotation intent {} is damaged: it holds {:?}; restore it (the shards it names must be replaced before "
      "the log can be opened)",
      intent.string(), text->substr(0, 40))));
}

// The payload of shard `shard`'s file-start marker for files whose records go on from `start`.
Result<Bytes> start_marker_payload(uint64_t start, uint64_t shard) {
  return encode_wal_record(file_start_marker(start + shard));
}

// A crash during rotate_after_checkpoint left the intent file: it was written once a stored
// checkpoint covered every record, and nothing was appended since, so every shard is replaced by
// a fresh file, exactly as the rotation would have done (with the file-start marker the intent
// names; an older version's fresh files held a header alone).
Status finish_interrupted_rotation(const fs::path& base, uint64_t count, const RotationIntent& intent,
                                   FileOps& ops) {
  const fs::path path = wal_rotation_intent_path(base);
  log_warn(kWalTarget, "WAL: finishing a shard rotation interrupted by a crash", {{"path", path.string()}});
  for (uint64_t i = 0; i < count; ++i) {
    const auto header = WalHeader::create(kWalVersion).serialize();
    Bytes content(header.begin(), header.end());
    if (intent.start) {
      ChainHash hash = kZeroChainHash;
      append_framed_record(content, QUELM_TRY(start_marker_payload(*intent.start, i)), kWalVersion, hash);
    }
    const fs::path shard = wal_shard_path(base, i, count);
    QUELM_TRY(write_file_atomically(
        ops, shard, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), true));
  }
  QUELM_TRY(sync_parent_dir(path, ops));
  QUELM_TRY(remove_file_if_exists(path, ops));
  QUELM_TRY(sync_parent_dir(path, ops));
  return ok();
}

}  // namespace

LogSurvey LogSurvey::of_shards(uint64_t shards) {
  LogSurvey survey;
  survey.counts.assign(shards, 0);
  survey.headerless.assign(shards, false);
  survey.starts.assign(shards, std::nullopt);
  survey.files.resize(shards);
  survey.kept.resize(shards);
  survey.first_kept.assign(shards, 0);
  return survey;
}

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

// Whether the shard files the count file names must all be there: they must, unless a
// rotation's intent is on disk, which replaces every one of them by a fresh file.
enum class NamedShards : uint8_t { MustExist, Replaced };

// The count file names `count` shards: each of their files must exist, and no other shard file
// may, or records would be dropped (a missing shard) or ignored (a file beyond the count). Under
// a rotation's intent a missing one drops nothing: the stored checkpoint covers every record the
// old files held (the intent is written only then), and the open writes every shard afresh. A
// rotation renames each fresh file over its shard with no folder sync until every shard is
// replaced, so a cut there leaves each name as the file system keeps an unsynced replace.
Status check_shard_files(const fs::path& base, uint64_t count, NamedShards named, FileOps& ops) {
  for (uint64_t i = 0; named == NamedShards::MustExist && i < count; ++i) {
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

// resolve_shard_count, with the shard files the count file names checked as `named` says.
Result<uint64_t> resolve_shard_count_as(const fs::path& base, uint64_t requested, NamedShards named,
                                        FileOps& ops) {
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
    QUELM_TRY(check_shard_files(base, *stored, named, ops));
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

}  // namespace

Result<uint64_t> resolve_shard_count(const fs::path& base, uint64_t requested, FileOps& ops) {
  return resolve_shard_count_as(base, requested, NamedShards::MustExist, ops);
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

// Whether the shard at `path` (`size` bytes) is a creation's header cut or torn by a crash,
// which the writer's open creates again: no record is in it.
Result<bool> holds_torn_fresh_header(const fs::path& path, uint64_t size, FileOps& ops) {
  if (size == 0 || size > kWalHeaderSize) return false;
  const ScopedFd fd = QUELM_TRY(open_fd(path, O_RDONLY, 0, ops));
  uint8_t raw[kWalHeaderSize];
  QUELM_TRY(read_exact_at(fd.get(), raw, size_t(size), 0, path.string(), ops));
  return is_torn_fresh_header(ByteView(raw, size_t(size)));
}

bool is_node_write(const WalRecord& r) {
  return r.get_if<WalRecord::Insert>() || r.get_if<WalRecord::Update>() || r.get_if<WalRecord::Delete>();
}

// Reads one shard into `survey`. A shard of 1 to 19 bytes that is no creation's torn header
// fails with the reader's open error, which names the shard and the cause.
Status survey_shard(const fs::path& base, uint64_t i, uint64_t count, uint64_t checkpoint, FileOps& ops,
                    LogSurvey& survey) {
  const fs::path path = wal_shard_path(base, i, count);
  const auto status = QUELM_TRY(file_status(path, ops));
  if (!status || status->size == 0 || QUELM_TRY(holds_torn_fresh_header(path, status->size, ops))) {
    survey.headerless[i] = true;
    return ok();
  }
  WalReader reader = QUELM_TRY(WalReader::open(path, i, ops));
  ShardFile& file = survey.files[i];
  std::vector<WalRecord>& kept = survey.kept[i];
  uint64_t k = 0;          // records read that take a position
  bool first = true;
  uint64_t file_base = 0;  // the position of the files' first record, as this shard says
  while (true) {
    auto record = reader.next_record();
    if (!record && reader.gap_at()) {
      survey.gap = std::move(record.error());
      survey.gap_shard = i;
      break;
    }
    if (!record) {
      const auto* wal_error = record.error().get_if<err::Wal>();
      if (wal_error == nullptr) return fail(std::move(record.error()));
      return fail(Error::wal_error(fmt::format("WAL shard {}: {}", i, wal_error->error.msg)));
    }
    if (!*record) break;
    WalRecord& r = **record;
    if (std::exchange(first, false)) {
      if (const std::optional<uint64_t> start = file_start_position(r)) {
        if (*start < i) {
          return fail(Error::wal_error(fmt::format(
              "WAL shard {} ({}) begins with a file-start marker at position {}, below its shard number", i,
              path.string(), *start)));
        }
        survey.starts[i] = *start;
        file_base = *start - i;
      }
    }
    if (const std::optional<uint64_t> bound = durable_bound(r)) {
      survey.durable = std::max(survey.durable, *bound);
      survey.marked = true;
      file.durable_marks.emplace_back(reader.record_offset(), *bound);
    }
    if (!takes_position(r)) continue;
    const uint64_t position = i + k * count;
    if (r.get_if<WalRecord::TxnBegin>()) survey.marks.push_back(TxnMark{position, true});
    if (r.get_if<WalRecord::TxnCommit>() || r.get_if<WalRecord::TxnAbort>()) {
      survey.marks.push_back(TxnMark{position, false});
    }
    file.offsets.push_back(reader.record_offset());
    if (file_base + position >= checkpoint) {
      if (is_node_write(r)) ++survey.writes_beyond_checkpoint;
      if (kept.empty()) survey.first_kept[i] = k;
      kept.push_back(std::move(r));
    }
    ++k;
  }
  survey.counts[i] = k;
  file.scanned = ScannedFile{reader.file_len(), reader.region()};
  return ok();
}

// The shards are read side by side on the worker pool, each into a survey of its own (decoding
// a crash's records is most of an open's read of the log), and taken in shard order as a read of
// them one by one takes them: a shard's failure is reported, and a gap ends the survey, before
// any later shard counts; what the later shards' reads found is dropped.
Result<LogSurvey> survey_shards(const fs::path& base, uint64_t count, uint64_t checkpoint, FileOps& ops) {
  std::vector<LogSurvey> parts(count);
  std::vector<Status> read(count, ok());
  tbb::parallel_for(uint64_t{0}, count, [&](uint64_t i) {
    parts[i] = LogSurvey::of_shards(count);
    read[i] = survey_shard(base, i, count, checkpoint, ops, parts[i]);
  });
  LogSurvey survey = LogSurvey::of_shards(count);
  for (uint64_t i = 0; i < count && !survey.gap; ++i) {
    QUELM_TRY(std::move(read[i]));
    LogSurvey& part = parts[i];
    survey.counts[i] = part.counts[i];
    survey.headerless[i] = part.headerless[i];
    survey.starts[i] = part.starts[i];
    survey.files[i] = std::move(part.files[i]);
    survey.kept[i] = std::move(part.kept[i]);
    survey.first_kept[i] = part.first_kept[i];
    survey.marks.insert(survey.marks.end(), part.marks.begin(), part.marks.end());
    survey.durable = std::max(survey.durable, part.durable);
    survey.marked = survey.marked || part.marked;
    survey.writes_beyond_checkpoint += part.writes_beyond_checkpoint;
    if (part.gap) {
      survey.gap = std::move(part.gap);
      survey.gap_shard = part.gap_shard;
    }
  }
  std::sort(survey.marks.begin(), survey.marks.end(),
            [](const TxnMark& a, const TxnMark& b) { return a.position < b.position; });
  return survey;
}

// Which of the files' starts (file-start markers less their shard numbers) is the log's current
// rotation's: positions never start again, and a rotation's files begin at the checkpoint then
// stored, which only rises, so the highest start at or below the stored checkpoint (a file
// above it is of a rotation the store has not reached); the highest start when none is. None
// without a start.
std::optional<uint64_t> current_files_start(std::span<const std::optional<uint64_t>> starts,
                                            std::optional<uint64_t> checkpoint) {
  std::optional<uint64_t> highest, reached;
  for (const std::optional<uint64_t>& s : starts) {
    if (!s) continue;
    highest = std::max(highest.value_or(0), *s);
    if (!checkpoint || *s <= *checkpoint) reached = std::max(reached.value_or(0), *s);
  }
  return reached ? reached : highest;
}

// The position of the files' first record, from their file-start markers: every shard with a
// header must begin with one when any does (a rotation writes it with the header, in one synced
// file), and all of them must name the same start. A shard that names another than the current
// rotation's (current_files_start, given the stored checkpoint) is named as the file put back
// from another rotation. Files without any begin at 0.
Result<std::optional<uint64_t>> files_start(const fs::path& base, std::span<const std::optional<uint64_t>> starts,
                                            const std::vector<bool>& headerless, std::optional<uint64_t> checkpoint) {
  const uint64_t n = starts.size();
  std::vector<std::optional<uint64_t>> bases(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (starts[i]) bases[i] = *starts[i] - i;
  }
  const std::optional<uint64_t> start = current_files_start(bases, checkpoint);
  if (!start) return start;
  const uint64_t current = uint64_t(std::find(bases.begin(), bases.end(), start) - bases.begin());
  for (uint64_t i = 0; i < n; ++i) {
    if (!bases[i] || *bases[i] == *start) continue;
    return fail(Error::wal_error(fmt::format(
        "WAL shards {} and {} come from different rotations (their files begin at positions {} and {}): {} is "
        "a file of another rotation than the log's current files; put it back as it was, or restore the shard "
        "files of one rotation (no file was changed)",
        current, i, *start, *bases[i], wal_shard_path(base, i, n).string())));
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (headerless[i] || starts[i]) continue;
    return fail(Error::wal_error(fmt::format(
        "WAL shard {} ({}) does not begin with the file-start marker the other shards begin with: it lost it, or "
        "it is a file of another rotation; restore the shard files of one rotation (no file was changed)",
        i, wal_shard_path(base, i, n).string())));
  }
  return start;
}

// Where the log's files stand and which positions are known durable, or the Wal error of the
// damage that shows: a shard without a header whose first position another shard has passed
// (every file's header is synced before any record is written), or a position below the
// durable bound that no shard holds. No file is changed.
Result<LogShape> assess_survey(const fs::path& base, const LogSurvey& survey, uint64_t checkpoint, FileOps& ops) {
  const uint64_t n = survey.counts.size();
  const std::optional<uint64_t> start = QUELM_TRY(files_start(base, survey.starts, survey.headerless, checkpoint));
  LogShape shape;
  shape.shard_count = n;
  shape.base = start.value_or(0);
  shape.writes_beyond_checkpoint = survey.writes_beyond_checkpoint;
  uint64_t total = 0;
  std::optional<uint64_t> highest;  // counted from the files' first position
  for (uint64_t t = 0; t < n; ++t) {
    total += survey.counts[t];
    if (survey.counts[t] > 0) highest = std::max(highest.value_or(0), t + (survey.counts[t] - 1) * n);
  }
  shape.end = shape.base + total;
  if (highest) {
    for (uint64_t i = 0; i < n; ++i) {
      // A shard whose first position no other shard has passed may be a creation a crash cut
      // short: it holds nothing, and the writer's open writes its header again.
      if (!survey.headerless[i] || *highest < i) continue;
      const fs::path path = wal_shard_path(base, i, n);
      auto reader = WalReader::open(path, i, ops);
      return fail(reader ? Error::wal_error(fmt::format("Failed to open WAL shard {} during recovery: {}", i,
                                                        "WAL file is truncated or too small for header"))
                         : std::move(reader.error()));
    }
  }
  // Not in files a rotation made, though: each came whole (header and file-start marker) from a
  // synced file renamed into place, so no crash leaves one without its header, and the header a
  // writer's open would write again would lack the marker.
  for (uint64_t i = 0; start && i < n; ++i) {
    if (!survey.headerless[i]) continue;
    return fail(Error::wal_error(fmt::format(
        "WAL shard {} ({}) does not begin with the file-start marker the other shards begin with: it lost it, or "
        "it is a file of another rotation; restore the shard files of one rotation (no file was changed)",
        i, wal_shard_path(base, i, n).string())));
  }
  // The durable bound and what states it.
  uint64_t bound = checkpoint;
  std::string_view stated_by = "the stored checkpoint";
  if (survey.durable > bound) {
    bound = survey.durable;
    stated_by = "a durable marker in the log";
  }
  uint64_t first_missing = UINT64_MAX;
  for (uint64_t t = 0; t < n; ++t) first_missing = std::min(first_missing, t + survey.counts[t] * n);
  const uint64_t missing = shape.base + first_missing;
  if (missing >= bound) return shape;
  const std::string where = fmt::format(
      "position {} is missing below position {}, which {} holds durable; refusing to open a log that would roll "
      "the database back (no file was changed)",
      missing, bound, stated_by);
  if (n > 1) {
    if (std::optional<std::string> broken = verify_shard_counts(survey.counts)) {
      return fail(Error::wal_error(fmt::format("{}: {}", *broken, where)));
    }
  }
  const uint64_t shard = first_missing % n;
  return fail(Error::wal_error(
      fmt::format("WAL shard {} ({}) has lost records: {}", shard, wal_shard_path(base, shard, n).string(), where)));
}

// What `survey` says of shard `t` once it is cut back to its first `keep` records that take a
// position, at byte `cut_at`: the markers before the cut stay.
void trim_survey(LogSurvey& survey, uint64_t t, uint64_t keep, uint64_t cut_at) {
  ShardFile& file = survey.files[t];
  file.offsets.resize(keep);
  std::erase_if(file.durable_marks, [&](const auto& mark) { return mark.first >= cut_at; });
  file.scanned.file_len = cut_at;
  file.scanned.region.valid_len = cut_at;
  file.scanned.region.record_count = keep + (survey.starts[t] ? 1 : 0) + file.durable_marks.size();
  survey.counts[t] = keep;
  std::vector<WalRecord>& kept = survey.kept[t];
  kept.resize(std::min<uint64_t>(kept.size(), keep > survey.first_kept[t] ? keep - survey.first_kept[t] : 0));
  survey.durable = 0;
  survey.marked = false;
  for (const ShardFile& f : survey.files) {
    for (const auto& mark : f.durable_marks) survey.durable = std::max(survey.durable, mark.second);
    survey.marked = survey.marked || !f.durable_marks.empty();
  }
}

// Under group commit every record from the lowest position no shard holds on was appended after
// the last sync that completed, so none of them was made durable (nor, with a threshold of 1,
// acknowledged; with a higher one, or in sync mode 2, a crash may take writes acknowledged
// unsynced, as those settings allow, and the cut keeps a prefix of them): each shard is cut back to its
// records below that position (the bytes cut set aside first), leaving the exact round-robin
// shape with no record that lacks one logged before it. The cuts fall where the survey found
// the records; the survey is left describing the files as cut.
Status cut_unsynced_tails(const fs::path& base, LogSurvey& survey, FileOps& ops) {
  const uint64_t n = survey.counts.size();
  uint64_t first_missing = UINT64_MAX;
  for (uint64_t t = 0; t < n; ++t) first_missing = std::min(first_missing, t + survey.counts[t] * n);
  for (uint64_t t = 0; t < n; ++t) {
    const uint64_t keep = first_missing > t ? (first_missing - t + n - 1) / n : 0;
    const uint64_t count = survey.counts[t];
    if (count <= keep) continue;
    const fs::path path = wal_shard_path(base, t, n);
    // Kept: the file-start marker, the first `keep` records that take a position and the
    // markers among them.
    const uint64_t cut_at = survey.files[t].offsets[keep];
    const ScopedFd fd = QUELM_TRY(open_fd(path, O_RDWR, 0, ops));
    const uint64_t len = QUELM_TRY(fd_size(fd.get(), path.string(), ops));
    if (len <= cut_at) continue;
    log_warn(kWalTarget, "WAL: cutting records appended after the last completed group sync",
             {{"shard", t}, {"records", count - keep}, {"first_missing_position", first_missing}});
    QUELM_TRY(quarantine_corrupt_tail(path, cut_at, len, ops));
    QUELM_TRY(set_len(fd.get(), cut_at, path.string(), ops));
    QUELM_TRY(sync_fd(fd.get(), SyncKind::Data, path.string(), ops));
    trim_survey(survey, t, keep, cut_at);
  }
  return ok();
}

// Sync mode 0: every append returns only once its records are durable, each synced on its own.
bool options_sync_each_append(const ShardedWalOptions& options) {
  return options.sync_mode != kSyncGroupCommit && options.sync_mode != kSyncNever;
}

// Every other mode defers its syncs under group commit, whatever its threshold: the writers only
// buffer, and the log knows which of its records are durable (sync_through), so that what must
// stay behind it (the engine's keyspace store) can be held until they are, in every mode.
bool options_defer_sync(const ShardedWalOptions& options) {
  return options.group_commit && !options_sync_each_append(options);
}

// The unsynced records per shard at which a writer of a log that defers its syncs waits for
// their sync (ShardedWal::sync_due): the threshold (1 when unset), or never (0) in sync mode 2.
uint64_t options_sync_every(const ShardedWalOptions& options) {
  if (!options_defer_sync(options) || options.sync_mode == kSyncNever) return 0;
  return std::max<uint64_t>(options.flush_threshold.value_or(1), 1);
}

// Whether the preparation cuts the shards back to the lowest missing position. It follows the
// log: a log holding a durable marker was written by appends that synced each append or that
// deferred their syncs (every session of such a log marks it with its first append), and every
// record above its bounds from the lowest missing one on was never made durable: a cut leaves
// no record without those logged before it (no transaction without its begin), so a crash
// leaves a prefix of the writes. An opener that defers its syncs (sync mode 1 or 2) cuts too,
// as its own appends will. A log without any marker (an older version's), opened in sync mode
// 0, has its short shards closed with gap markers instead.
bool cuts_crash_tail(const ShardedWalOptions& options, const LogSurvey& survey) {
  if (survey.counts.size() < 2 || options.lost_records_are_damage) return false;
  return survey.marked || options_defer_sync(options);
}

// One past the last position whose record the preparation keeps, counted from the files' start.
uint64_t kept_end_of(const LogSurvey& survey, bool cut) {
  const uint64_t n = survey.counts.size();
  uint64_t end = 0;
  uint64_t first_missing = UINT64_MAX;
  for (uint64_t t = 0; t < n; ++t) {
    if (survey.counts[t] > 0) end = std::max(end, t + (survey.counts[t] - 1) * n + 1);
    first_missing = std::min(first_missing, t + survey.counts[t] * n);
  }
  return cut ? std::min(end, first_missing) : end;
}

Result<bool> log_is_absent(const fs::path& base, FileOps& ops) {
  return !QUELM_TRY(path_exists(wal_shard_meta_path(base), ops)) && !QUELM_TRY(detect_shard_count(base, ops)) &&
         !QUELM_TRY(path_exists(wal_rotation_intent_path(base), ops));
}

// Nothing when any file of the log is there. Else the shape of a log yet to be made, unless a
// checkpoint names positions the log held durably: with no log left at all, they are lost.
Result<std::optional<LogShape>> shape_of_absent_log(const fs::path& base, const ShardedWalOptions& options,
                                                    uint64_t checkpoint) {
  FileOps& ops = *options.file_ops;
  if (!QUELM_TRY(log_is_absent(base, ops))) return std::optional<LogShape>();
  if (checkpoint != 0) {
    return fail(Error::wal_error(fmt::format(
        "WAL {} is missing: no shard file, count file or rotation intent is left, yet the stored checkpoint says "
        "the log held records up to position {}; restore the log's files (no file was changed)",
        base.string(), checkpoint)));
  }
  LogShape shape;
  shape.shard_count = QUELM_TRY(resolve_shard_count(base, options.requested_shards, ops));
  return std::optional<LogShape>(shape);
}

}  // namespace

// ---- ShardedWal ----

ShardedWal::ShardedWal(fs::path base, const ShardedWalOptions& options)
    : base_path_(std::move(base)),
      options_(options),
      defers_sync_(options_defer_sync(options)),
      sync_every_(options_sync_every(options)),
      syncs_each_append_(options_sync_each_append(options)) {}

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

Result<std::unique_ptr<ShardedWal>> ShardedWal::open(const fs::path& base, const ShardedWalOptions& options,
                                                  const LogSurvey* survey) {
  std::unique_ptr<ShardedWal> wal(new ShardedWal(base, options));
  FileOps& ops = *wal->options_.file_ops;
  // The intent first: a shard its rotation replaced may be missing, and is written afresh.
  const std::optional<RotationIntent> intent = QUELM_TRY(read_rotation_intent(base, ops));
  const NamedShards named = intent ? NamedShards::Replaced : NamedShards::MustExist;
  const uint64_t count = QUELM_TRY(resolve_shard_count_as(base, options.requested_shards, named, ops));
  if (intent) {
    QUELM_TRY(finish_interrupted_rotation(base, count, *intent, ops));
    survey = nullptr;  // every file was replaced
  }
  if (survey != nullptr && survey->counts.size() != count) survey = nullptr;
  const bool surveyed = QUELM_TRY(wal->open_shards(count, survey));
  QUELM_TRY(wal->adopt_positions(surveyed ? survey : nullptr));
  QUELM_TRY(wal->close_gaps());
  QUELM_TRY(wal->settle_adopted_records());
  // Written only once every shard file exists (made durable by open_shards), and durably: from
  // then on it is what decides the shard count.
  if (QUELM_TRY(read_shard_meta(base, ops)) != count) {
    QUELM_TRY(write_file_atomically(ops, wal_shard_meta_path(base), std::to_string(count), true));
    wal->synced_folder_at_open_ = true;
  }
  return wal;
}

Result<LogShape> ShardedWal::inspect(const fs::path& base, const ShardedWalOptions& options, uint64_t checkpoint,
                                     LogSurvey* found) {
  FileOps& ops = *options.file_ops;
  if (found != nullptr) *found = LogSurvey{};
  if (std::optional<LogShape> none = QUELM_TRY(shape_of_absent_log(base, options, checkpoint))) return *none;
  if (const std::optional<RotationIntent> intent = QUELM_TRY(read_rotation_intent(base, ops))) {
    // Everything the files hold is covered: the open finishes the rotation over them, whatever
    // is left of them (a shard missing included).
    const uint64_t count =
        QUELM_TRY(resolve_shard_count_as(base, options.requested_shards, NamedShards::Replaced, ops));
    LogShape shape;
    shape.shard_count = count;
    shape.base = intent->start.value_or(0);
    shape.end = shape.base;
    shape.kept_end = shape.base;
    shape.rotation_interrupted = true;
    shape.older_rotation_interrupted = !intent->start;
    return shape;
  }
  const uint64_t count = QUELM_TRY(resolve_shard_count(base, options.requested_shards, ops));
  LogSurvey survey = QUELM_TRY(survey_shards(base, count, checkpoint, ops));
  if (survey.gap) {
    const auto* wal_error = survey.gap->get_if<err::Wal>();
    if (wal_error == nullptr) return fail(*survey.gap);
    return fail(Error::wal_error(fmt::format("WAL shard {}: {} (no file was changed)", survey.gap_shard,
                                             wal_error->error.msg)));
  }
  LogShape shape = QUELM_TRY(assess_survey(base, survey, checkpoint, ops));
  if (options.lost_records_are_damage && count > 1) {
    if (const auto lost = find_lost_records(survey.counts, survey.marks)) {
      return fail(lost_records_error(base, count, *lost));
    }
  }
  shape.kept_end = shape.base + kept_end_of(survey, cuts_crash_tail(options, survey));
  if (found != nullptr) *found = std::move(survey);
  return shape;
}

Result<uint64_t> ShardedWal::afresh_shard_count(const fs::path& base, const ShardedWalOptions& options) {
  FileOps& ops = *options.file_ops;
  // The count file's count, where it holds one, also when a shard it names is gone: every shard
  // is written anew.
  const std::optional<uint64_t> stored = QUELM_TRY(read_shard_meta(base, ops));
  if (stored && *stored >= 1 && *stored <= kMaxWalShards) return *stored;
  return resolve_shard_count(base, options.requested_shards, ops);
}

Result<LogShape> ShardedWal::start_afresh(const fs::path& base, const ShardedWalOptions& options, uint64_t start) {
  FileOps& ops = *options.file_ops;
  const uint64_t count = QUELM_TRY(afresh_shard_count(base, options));
  QUELM_TRY(write_file_atomically(ops, wal_rotation_intent_path(base), intent_text(start), true));
  QUELM_TRY(finish_interrupted_rotation(base, count, RotationIntent{start}, ops));
  return QUELM_TRY(open(base, options))->shape();
}

Result<LogShape> ShardedWal::prepare_for_replay(const fs::path& base, const ShardedWalOptions& options,
                                                uint64_t checkpoint, LogSurvey* surveyed) {
  FileOps& ops = *options.file_ops;
  if (std::optional<LogShape> none = QUELM_TRY(shape_of_absent_log(base, options, checkpoint))) return *none;
  const std::optional<RotationIntent> intent = QUELM_TRY(read_rotation_intent(base, ops));
  uint64_t writes = 0;
  LogSurvey own;
  LogSurvey* survey = nullptr;
  // An interrupted rotation replaces the shards with fresh files: what they hold is covered.
  if (!intent) {
    const uint64_t count = QUELM_TRY(resolve_shard_count(base, options.requested_shards, ops));
    if (surveyed != nullptr && surveyed->counts.size() == count) {
      survey = surveyed;
    } else {
      own = QUELM_TRY(survey_shards(base, count, checkpoint, ops));
      survey = &own;
    }
    // A gap is left for the writers' open, which sets the shard aside and reports it.
    if (!survey->gap) {
      writes = QUELM_TRY(assess_survey(base, *survey, checkpoint, ops)).writes_beyond_checkpoint;
      if (options.lost_records_are_damage && count > 1) {
        if (const auto lost = find_lost_records(survey->counts, survey->marks)) {
          return fail(lost_records_error(base, count, *lost));
        }
      } else if (cuts_crash_tail(options, *survey)) {
        QUELM_TRY(cut_unsynced_tails(base, *survey, ops));
      }
    }
  }
  if (survey != nullptr && survey->gap) survey = nullptr;  // the writer that meets it walks and refuses it
  const std::unique_ptr<ShardedWal> wal = QUELM_TRY(open(base, options, survey));
  if (surveyed != nullptr) wal->describe_files(*surveyed);
  LogShape shape = wal->shape();
  shape.writes_beyond_checkpoint = writes;
  shape.kept_end = shape.end;
  shape.rotation_interrupted = intent.has_value();
  shape.older_rotation_interrupted = intent && !intent->start;
  return shape;
}

WalWriterOptions ShardedWal::writer_options() const {
  WalWriterOptions wo;
  // Deferring syncs (sync mode 1 with any threshold, or 2), the writers only buffer:
  // sync_through syncs them, and sync_due says when a writer asks it to.
  wo.sync_mode = defers_sync_ ? uint8_t{kSyncNever} : options_.sync_mode;
  wo.buffer_size = options_.buffer_size;
  wo.flush_threshold = options_.flush_threshold;
  wo.max_file_size = options_.max_file_size;
  wo.file_ops = options_.file_ops;
  return wo;
}

Result<bool> ShardedWal::open_shards(uint64_t count, const LogSurvey* survey) {
  WalWriterOptions wo = writer_options();
  // The shards a first open creates share one folder sync, made before this returns: before any
  // record can be acknowledged and before the count file names them.
  wo.sync_dir_on_create = false;
  bool created = false;
  bool surveyed = survey != nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    const bool headerless = survey != nullptr && survey->headerless[i];
    const ScannedFile* scanned = survey != nullptr && !headerless ? &survey->files[i].scanned : nullptr;
    auto writer = WalWriter::open(wal_shard_path(base_path_, i, count), wo, scanned);
    if (!writer) {
      const auto* wal_error = writer.error().get_if<err::Wal>();
      if (wal_error == nullptr) return fail(writer.error());
      return fail(Error::wal_error(fmt::format("WAL shard {}: {}", i, wal_error->error.msg)));
    }
    created = created || (*writer)->created();
    // A file that is not as the survey found it is read afresh by adopt_positions.
    surveyed = surveyed && (headerless ? (*writer)->created() : (*writer)->kept_scanned_region());
    shard->writer = std::move(*writer);
    shards_.push_back(std::move(shard));
  }
  if (created) QUELM_TRY(sync_dir(dir_of(base_path_), *options_.file_ops));
  synced_folder_at_open_ = created;
  return surveyed;
}

Status ShardedWal::adopt_positions(const LogSurvey* survey) {
  const uint64_t n = shards_.size();
  FileOps& ops = *options_.file_ops;
  std::vector<std::optional<uint64_t>> starts(n);
  std::vector<bool> headerless(n, false);  // every writer has written its header by now
  uint64_t total = 0;
  uint64_t durable = 0;
  bool marked = false;
  if (survey != nullptr) {
    starts = survey->starts;
    durable = survey->durable;
    marked = survey->marked;
    for (uint64_t i = 0; i < n; ++i) {
      shards_[i]->positioned = survey->counts[i];
      total += survey->counts[i];
    }
  }
  for (uint64_t i = 0; survey == nullptr && i < n; ++i) {
    WalReader reader = QUELM_TRY(WalReader::open(wal_shard_path(base_path_, i, n), i, ops));
    uint64_t positioned = 0;
    for (bool first = true;; first = false) {
      const std::optional<WalRecord> record = QUELM_TRY(reader.next_record());
      if (!record) break;
      if (first) starts[i] = file_start_position(*record);
      if (const std::optional<uint64_t> bound = durable_bound(*record)) {
        durable = std::max(durable, *bound);
        marked = true;
      }
      positioned += takes_position(*record);
    }
    shards_[i]->positioned = positioned;
    total += positioned;
  }
  // The open's inspection checked the files against the stored checkpoint already.
  const uint64_t base = QUELM_TRY(files_start(base_path_, starts, headerless, std::nullopt)).value_or(0);
  base_.store(base);
  next_position_.store(base + total);
  vouched_ = std::max(base, durable);
  files_marked_ = marked;
  {
    std::lock_guard<std::mutex> lock(commit_mu_);
    durable_position_ = vouched_;
  }
  // Records the files vouch for by nothing may be unsynced leftovers of a crash: the first group
  // sync syncs every shard before any durable marker can name them.
  if (base + total > vouched_) {
    for (auto& shard : shards_) shard->dirty = true;
  }
  return ok();
}

void ShardedWal::describe_files(LogSurvey& survey) const {
  const uint64_t n = shards_.size();
  const uint64_t base = base_.load();
  survey = LogSurvey::of_shards(n);
  // Files whose first position is 0 read the same with file-start markers or without.
  for (uint64_t i = 0; base != 0 && i < n; ++i) survey.starts[i] = base + i;
  survey.durable = vouched_.load();
  survey.marked = files_marked_.load();
  for (uint64_t i = 0; i < n; ++i) {
    const Shard& shard = *shards_[i];
    std::lock_guard<std::mutex> lock(shard.mu);
    const WalWriter& w = *shard.writer;
    survey.counts[i] = shard.positioned;
    survey.files[i].scanned = ScannedFile{w.position(), ValidRegion{w.position(), w.record_count(),
                                                                    w.damaged_bytes_at_open(), {}, {}}};
  }
}

Status ShardedWal::close_gaps() {
  const uint64_t n = shards_.size();
  const uint64_t base = base_.load();
  const std::vector<uint64_t> counts = record_counts();
  std::optional<uint64_t> highest;  // counted from the files' first position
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
             {{"shard", s}, {"positions", need[s] - counts[s]}, {"first_position", base + s + counts[s] * n}});
    std::vector<Bytes> markers;
    for (uint64_t k = counts[s]; k < need[s]; ++k) {
      markers.push_back(QUELM_TRY(encode_wal_record(gap_marker(base + s + k * n))));
    }
    WalWriter& w = *shards_[s]->writer;
    QUELM_TRY(w.append_payloads(markers));
    QUELM_TRY(w.sync());
    shards_[s]->positioned = need[s];
  }
  next_position_.store(base + *highest + 1);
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

uint64_t ShardedWal::take_positions(uint64_t count) {
  const uint64_t g = next_position_.fetch_add(count);
  sequence_.fetch_add(count);
  return g;
}

ShardedWal::Shard& ShardedWal::shard_of(uint64_t position) const {
  return *shards_[(position - base_.load()) % shards_.size()];
}

Status ShardedWal::append(const WalRecord& record, uint64_t* position) {
  std::vector<Bytes> payload = QUELM_TRY(encode_wal_payloads(std::span<const WalRecord>(&record, 1)));
  std::shared_lock<std::shared_mutex> epoch(rotation_mu_);
  QUELM_TRY(check_not_failed());
  const uint64_t g = take_positions(1);
  Shard& shard = shard_of(g);
  std::lock_guard<std::mutex> lock(shard.mu);
  QUELM_TRY(check_not_failed());
  if (std::optional<Bytes> marker = QUELM_TRY(marker_ahead_of_append(g))) {
    payload.insert(payload.begin(), std::move(*marker));
  }
  shard.dirty = true;
  auto written = shard.writer->append_payloads(payload);
  if (!written) {
    mark_failed(written.error());
    return written;
  }
  ++shard.positioned;
  note_settled(g, g + 1);
  if (position != nullptr) *position = g;
  return ok();
}

Status ShardedWal::batch_append(std::span<const WalRecord> records, uint64_t* first_position) {
  if (records.empty()) return ok();
  std::vector<Bytes> payloads = QUELM_TRY(encode_wal_payloads(records));
  std::shared_lock<std::shared_mutex> epoch(rotation_mu_);
  QUELM_TRY(check_not_failed());
  const uint64_t n = shards_.size();
  const uint64_t first = take_positions(records.size());
  const uint64_t g = first - base_.load();
  std::vector<std::vector<Bytes>> per_shard(n);
  for (uint64_t k = 0; k < payloads.size(); ++k) per_shard[(g + k) % n].push_back(std::move(payloads[k]));
  for (uint64_t s = 0; s < n; ++s) {
    if (per_shard[s].empty()) continue;
    std::lock_guard<std::mutex> lock(shards_[s]->mu);
    QUELM_TRY(check_not_failed());
    const uint64_t records_here = per_shard[s].size();
    // Ahead of the batch's first record, in that record's write.
    if (s == g % n) {
      if (std::optional<Bytes> marker = QUELM_TRY(marker_ahead_of_append(first))) {
        per_shard[s].insert(per_shard[s].begin(), std::move(*marker));
      }
    }
    shards_[s]->dirty = true;
    auto written = shards_[s]->writer->append_payloads(per_shard[s]);
    if (!written) {
      mark_failed(written.error());
      return written;
    }
    shards_[s]->positioned += records_here;
  }
  note_settled(first, first + records.size());
  if (first_position != nullptr) *first_position = first;
  return ok();
}

Status ShardedWal::append_transaction(uint64_t txn, std::span<const WalRecord> records, uint64_t* first_position) {
  if (records.empty()) return ok();
  if (records.size() == 1) return append(records.front(), first_position);
  QUELM_TRY(append(WalRecord{WalRecord::TxnBegin{txn}}));
  QUELM_TRY(batch_append(records, first_position));
  return append(WalRecord{WalRecord::TxnCommit{txn}});
}

Result<std::optional<Bytes>> ShardedWal::marker_ahead_of_append(uint64_t first_position) {
  if (defers_sync_) {
    // Once per set of files: the first append's marker says how the log is written. Appends
    // serialised by their caller (the engine's insert lock) meet no race; concurrent ones may
    // leave a record out ahead of it, which a crash then judges as a log without markers.
    if (files_marked_.load() || files_marked_.exchange(true)) return std::optional<Bytes>();
    uint64_t durable = 0;
    {
      std::lock_guard<std::mutex> lock(commit_mu_);
      durable = durable_position_;
    }
    Bytes payload = QUELM_TRY(encode_wal_record(durable_marker(first_position, durable)));
    uint64_t seen = vouched_.load();
    while (seen < durable && !vouched_.compare_exchange_weak(seen, durable)) {
    }
    return std::optional<Bytes>(std::move(payload));
  }
  if (!syncs_each_append_) return std::optional<Bytes>();
  uint64_t durable = 0;
  {
    std::lock_guard<std::mutex> lock(commit_mu_);
    durable = durable_position_;
  }
  // Concurrent appends may both write the same bound: a repeated marker says nothing false.
  if (durable <= vouched_.load()) return std::optional<Bytes>();
  Bytes payload = QUELM_TRY(encode_wal_record(durable_marker(first_position, durable)));
  uint64_t seen = vouched_.load();
  while (seen < durable && !vouched_.compare_exchange_weak(seen, durable)) {
  }
  return std::optional<Bytes>(std::move(payload));
}

void ShardedWal::note_settled(uint64_t first, uint64_t end) {
  if (!syncs_each_append_) return;
  std::lock_guard<std::mutex> lock(commit_mu_);
  settled_.emplace(first, end);
  // Appends may finish out of position order: the bound moves only over positions all of whose
  // appends returned.
  while (!settled_.empty() && settled_.begin()->first <= durable_position_) {
    durable_position_ = std::max(durable_position_, settled_.begin()->second);
    settled_.erase(settled_.begin());
  }
}

Status ShardedWal::settle_adopted_records() {
  const uint64_t end = next_position_.load();
  if (!(syncs_each_append_ || defers_sync_) || end <= vouched_.load()) return ok();
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    QUELM_TRY(shard->writer->sync());
    shard->dirty = false;
  }
  std::lock_guard<std::mutex> lock(commit_mu_);
  durable_position_ = std::max(durable_position_, end);
  return ok();
}

Status ShardedWal::sync_all() {
  // Exclusive: every position taken is written, so all of them are durable once this returns.
  std::unique_lock<std::shared_mutex> epoch(rotation_mu_);
  const uint64_t sequence = sequence_.load();
  const uint64_t position = next_position_.load();
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    auto synced = shard->writer->sync();
    if (!synced) {
      mark_failed(synced.error());
      return synced;
    }
    shard->dirty = false;
  }
  std::lock_guard<std::mutex> lock(commit_mu_);
  synced_ = std::max(synced_, sequence);
  durable_position_ = std::max(durable_position_, position);
  return ok();
}

Status ShardedWal::sync_appended_records() {
  if (defers_sync_) return sync_through(sequence());
  return sync_all();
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

bool ShardedWal::appended_durable() {
  if (!defers_sync_) return true;
  std::lock_guard<std::mutex> lock(commit_mu_);
  return synced_ >= sequence_.load();
}

uint64_t ShardedWal::sync_window() const {
  // The shards take records in turn, so a shard holds N of the unsynced records once the log
  // holds N per shard: a sync of every shard then, one per shard per N of its records, as many
  // as the shards' writers made syncing on their own, and the records past it a prefix.
  return sync_every_ <= 1 ? sync_every_ : sync_every_ * shards_.size();
}

uint64_t ShardedWal::sync_needed_through(uint64_t sequence) const {
  const uint64_t window = sync_window();
  if (window == 0) return 0;
  return sequence - std::min(sequence, window - 1);
}

bool ShardedWal::durable_through(uint64_t sequence) {
  if (!defers_sync_) return true;
  std::lock_guard<std::mutex> lock(commit_mu_);
  return synced_ >= std::min(sequence, sequence_.load());
}

bool ShardedWal::sync_due() {
  const uint64_t window = sync_window();
  if (window == 0) return false;
  if (window == 1) return true;
  std::lock_guard<std::mutex> lock(commit_mu_);
  const uint64_t sequence = sequence_.load();
  return sequence - std::min(synced_, sequence) >= window;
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

Status ShardedWal::append_durable_marker() {
  uint64_t durable = 0;
  {
    std::lock_guard<std::mutex> lock(commit_mu_);
    durable = durable_position_;
  }
  if (durable <= vouched_) return ok();
  // Into the first shard this sync writes anyway: the marker takes no position, so it may go
  // to any shard, and there it costs no sync of its own.
  for (const std::unique_ptr<Shard>& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    if (!shard->dirty) continue;
    const Bytes payload = QUELM_TRY(encode_wal_record(durable_marker(next_position_.load(), durable)));
    if (auto written = shard->writer->append_payloads(std::span<const Bytes>(&payload, 1)); !written) {
      mark_failed(written.error());
      return written;
    }
    vouched_ = durable;
    files_marked_ = true;
    return ok();
  }
  return ok();
}

Result<uint64_t> ShardedWal::sync_appended() {
  // Appends hold the rotation mutex shared from taking their positions to writing them: held
  // exclusively, every record counted in the sequence is in its writer, and goes to the file.
  uint64_t target = 0;
  uint64_t target_position = 0;
  uint64_t generation = 0;
  std::vector<size_t> dirty;
  {
    std::unique_lock<std::shared_mutex> epoch(rotation_mu_);
    QUELM_TRY(check_not_failed());
    QUELM_TRY(append_durable_marker());
    target = sequence_.load();
    target_position = next_position_.load();
    {
      std::lock_guard<std::mutex> lock(commit_mu_);
      generation = generation_;
    }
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
  std::lock_guard<std::mutex> lock(commit_mu_);
  // A rotation between the two holds made its own files durable; these positions are not theirs.
  if (generation == generation_) durable_position_ = std::max(durable_position_, target_position);
  return target;
}

uint64_t ShardedWal::durable_position() {
  std::lock_guard<std::mutex> lock(commit_mu_);
  return durable_position_;
}

Status ShardedWal::reopen_shards() {
  // Exclusive: a group sync must not hold a descriptor this replaces.
  std::unique_lock<std::shared_mutex> epoch(rotation_mu_);
  const uint64_t sequence = sequence_.load();
  const uint64_t position = next_position_.load();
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
  std::lock_guard<std::mutex> lock(commit_mu_);
  synced_ = std::max(synced_, sequence);
  durable_position_ = std::max(durable_position_, position);
  return ok();
}

std::vector<uint64_t> ShardedWal::record_counts() const {
  std::vector<uint64_t> counts;
  counts.reserve(shards_.size());
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    counts.push_back(shard->positioned);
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

bool ShardedWal::rotation_would_free(uint64_t checkpoint) const {
  const uint64_t end = next_position_.load();
  return end > base_.load() && end <= checkpoint;
}

Result<bool> ShardedWal::rotate_after_checkpoint(uint64_t checkpoint, RotateWhen when) {
  std::unique_lock<std::shared_mutex> epoch(rotation_mu_);
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shards_.size());
  for (auto& shard : shards_) locks.emplace_back(shard->mu);
  QUELM_TRY(check_not_failed());
  bool due = false;
  for (auto& shard : shards_) due = due || shard->writer->rotation_due();
  if (!rotation_would_free(checkpoint)) return false;
  if (!(due || when == RotateWhen::Always)) return false;
  for (auto& shard : shards_) {
    if (auto synced = shard->writer->sync(); !synced) {
      mark_failed(synced.error());
      return fail(synced.error());
    }
  }
  // The intent goes first and names where the fresh files begin: a crash before every shard is
  // replaced leaves the next open to finish the work, and the old files are never replayed.
  //
  // An intent that may still be on disk (or come back after a power cut, its removal not
  // synced) empties every shard at the next open, records appended after this call included:
  // so whenever this call fails with the intent not durably gone, the log refuses appends from
  // then on, as after a failed write, and nothing it would empty is ever acknowledged.
  const fs::path intent = wal_rotation_intent_path(base_path_);
  FileOps& ops = *options_.file_ops;
  if (Status written = write_file_atomically(ops, intent, intent_text(checkpoint), true); !written) {
    const bool gone = remove_file_if_exists(intent, ops) && sync_parent_dir(intent, ops);
    if (!gone) mark_failed(written.error());
    return fail(std::move(written.error()));
  }
  for (uint64_t i = 0; i < shards_.size(); ++i) {
    Result<Bytes> start = start_marker_payload(checkpoint, i);
    Status replaced = start ? shards_[i]->writer->replace_with_fresh_file(*start) : fail(std::move(start.error()));
    if (!replaced) {
      // The intent stays behind, so the next open finishes the rotation.
      mark_failed(replaced.error());
      return fail(replaced.error());
    }
    shards_[i]->dirty = false;
    shards_[i]->positioned = 0;
  }
  base_.store(checkpoint);
  next_position_.store(checkpoint);
  vouched_ = checkpoint;
  files_marked_ = false;  // the fresh files hold a file-start marker alone
  {
    std::lock_guard<std::mutex> lock(commit_mu_);
    ++generation_;
    durable_position_ = checkpoint;
    settled_.clear();
    synced_ = std::max(synced_, sequence_.load());
  }
  IoResult<void> done = sync_parent_dir(intent, ops);
  if (done) done = remove_file_if_exists(intent, ops).map([](bool) {});
  if (done) done = sync_parent_dir(intent, ops);
  if (!done) {
    // Every shard is fresh, but the intent may outlive this session.
    Error e(std::move(done.error()));
    mark_failed(e);
    return fail(std::move(e));
  }
  log_info(kWalTarget, "WAL: rotated every shard after a checkpoint", {{"checkpoint", checkpoint}});
  return true;
}

}  // namespace quelm
