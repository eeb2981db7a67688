#include "storage/engine/folder_stamps.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "model/vector_store_format.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

// The advice every refusal below ends with.
std::string put_back_advice(std::string_view part) {
  return fmt::format(
      "put {} back as it was before it was replaced, or restore the whole folder from one copy (no file was "
      "changed)",
      part);
}

std::string store_path(const fs::path& folder) { return (folder / "keyspaces").string(); }

// A part that carries a stamp: segment 0, every other segment that carries one or held records
// at a flush, and a loaded index file.
//
// Segment 0 takes the stamp of every flush, empty or not, so beside a store whose checkpoint
// carries a stamp, a segment 0 with a lower one (0 included) is from before that flush: a copy
// from before the folder's first flush holds records of writes the store has since replaced,
// and its crash's tail is no excuse. That holds of every segment 0 of the current version, and
// of one of the older version that holds records: the first builds of that version that wrote
// stamps stamped segment 0 only once it held records at a flush, so an empty one may lack it.
// Another segment that was empty at every flush keeps stamp 0 and a synced cursor at its first
// record: records past that are a crash's tail, which no stamp vouches for (a file of a version
// without a synced cursor, which stores 0, counts by its records).
//
// Passed over: a header that a read-only open found damaged and read past (its stamp and synced
// cursor may be the damage), a segment header or an index file that the release before stamps
// wrote to (it keeps the stamp it found, stale, or writes none), and, beside a store whose
// checkpoint carries no stamp where the index file is that release's or absent, every part of
// the older version: that release stores checkpoints without a stamp and saves the index file
// before each, so such a checkpoint may be its own, and the stamps from before it are stale.
struct Stamped {
  std::string name;  // the file's path
  uint64_t stamp = 0;
};

std::vector<Stamped> stamped_parts(const FolderFound& found) {
  // No index file loaded, or the older release's, which carries no stamp.
  const bool checkpoint_maybe_older = found.store_stamp == 0 && !found.index_stamp;
  std::vector<Stamped> parts;
  for (size_t i = 0; i < found.segments.size(); ++i) {
    const SegmentFound& s = found.segments[i];
    if (s.header_doubted || s.older_release || (s.older_version && checkpoint_maybe_older)) continue;
    const uint64_t held = s.synced_cursor == 0 ? s.cursor : s.synced_cursor;
    const bool first_stamped = i == 0 && s.file_exists && (!s.older_version || s.cursor > kVstoreHeaderSize);
    if (first_stamped || s.stamp != 0 || held > kVstoreHeaderSize) parts.push_back({s.path.string(), s.stamp});
  }
  if (found.index_stamp) parts.push_back({found.index_path.string(), *found.index_stamp});
  return parts;
}

std::string names_of(const std::vector<const Stamped*>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i]->name;
  }
  return out;
}

// The store behind every stamped part: keyspaces/ is the odd one out.
Error store_behind(const FolderFound& found, const std::vector<const Stamped*>& ahead, bool closed) {
  return Error::wal_error(fmt::format(
      "the keyspace store {} is behind the rest of the folder: its checkpoint carries flush stamp {}{}, but {} "
      "carr{} flush stamp {}, written by a later flush; the store is from an older copy of the folder, and opening "
      "it would serve records assembled from two writes: {}",
      store_path(found.folder), found.store_stamp, closed ? " and its clean-close mark says the folder was closed there" : "",
      names_of(ahead), ahead.size() == 1 ? "ies" : "y", ahead.front()->stamp,
      put_back_advice("the store's files (the keyspaces folder, the journals beside it)")));
}

Error part_behind(const FolderFound& found, const Stamped& part) {
  return Error::wal_error(fmt::format(
      "{} is behind the rest of the folder: it carries flush stamp {}, and the keyspace store's checkpoint (in {}) "
      "carries {}, written by a later flush; the file is from an older copy, and opening it would serve records "
      "assembled from two writes: {}",
      part.name, part.stamp, store_path(found.folder), found.store_stamp, put_back_advice("the file")));
}

Error part_ahead(const FolderFound& found, const Stamped& part, bool closed) {
  return Error::wal_error(fmt::format(
      "{} is ahead of the rest of the folder: it carries flush stamp {}, and the keyspace store's checkpoint (in {}) "
      "carries {}{}; the file is from another copy of the folder, and opening it would serve records assembled "
      "from two writes: {}",
      part.name, part.stamp, store_path(found.folder), found.store_stamp,
      closed ? ", where its clean-close mark says the folder was closed" : "", put_back_advice("the file")));
}

// A segment whose cursors differ from those the clean close recorded, with the stamps in step.
Error segment_not_as_closed(const FolderFound& found, const SegmentFound& s, uint64_t recorded) {
  if (s.cursor > recorded) {
    return Error::wal_error(fmt::format(
        "the keyspace store {} is behind the rest of the folder: its clean-close mark says segment {} ended at "
        "offset {} when the folder was closed, but the segment holds records to offset {}, written after that "
        "close; the store is from an older copy of the folder, and opening it would serve records assembled from "
        "two writes: {}",
        store_path(found.folder), s.path.string(), recorded, s.cursor,
        put_back_advice("the store's files (the keyspaces folder, the journals beside it)")));
  }
  return Error::wal_error(fmt::format(
      "{} is behind the rest of the folder: the keyspace store's clean-close mark (in {}) says it ended at offset {} "
      "when the folder was closed, but its records end at {} (synced to {}); the file is from an older copy, and "
      "opening it would serve records assembled from two writes: {}",
      s.path.string(), store_path(found.folder), recorded, s.cursor, s.synced_cursor, put_back_advice("the file")));
}

}  // namespace

Bytes encode_checkpoint(uint64_t position, uint64_t stamp) {
  Encoder encoder;
  encoder.varint(position);
  if (stamp != 0) encoder.varint(stamp);
  return encoder.take();
}

uint64_t decode_flush_stamp(const std::optional<std::string>& value) {
  if (!value) return 0;
  Decoder dec(as_bytes(*value));
  if (!dec.varint64()) return 0;
  return dec.varint64().value_or(0);
}

Bytes encode_log_reach(uint64_t position) {
  Encoder encoder;
  encoder.varint(position);
  return encoder.take();
}

uint64_t decode_log_reach(const std::optional<std::string>& value) {
  if (!value) return 0;
  Decoder dec(as_bytes(*value));
  return dec.varint64().value_or(0);
}

Status check_parts_not_behind(const FolderFound& found, const std::optional<ClosedParts>& closed) {
  for (const Stamped& p : stamped_parts(found)) {
    if (p.stamp < found.store_stamp) return fail(part_behind(found, p));
  }
  if (!closed) return ok();
  // Every segment as the close left it: fewer records than it had, or not synced there.
  for (size_t i = 0; i < found.segments.size(); ++i) {
    const SegmentFound& s = found.segments[i];
    const uint64_t recorded = i < closed->cursors.size() ? closed->cursors[i] : kVstoreHeaderSize;
    const bool synced_there = !s.file_exists || !s.synced_cursor_checked || s.synced_cursor == recorded;
    if (s.cursor < recorded || (s.cursor == recorded && !synced_there)) {
      return fail(segment_not_as_closed(found, s, recorded));
    }
  }
  return ok();
}

Status check_store_not_behind(const FolderFound& found, const std::optional<ClosedParts>& closed) {
  const std::vector<Stamped> parts = stamped_parts(found);
  // A cut flush leaves a part one ahead, never a close: after one, every part is at the stamp.
  const uint64_t highest_in_step = closed ? found.store_stamp : found.store_stamp + 1;
  std::vector<const Stamped*> ahead;
  for (const Stamped& p : parts) {
    if (p.stamp > highest_in_step) ahead.push_back(&p);
  }
  if (!ahead.empty()) {
    // Every stamped part agrees against the store: the store is the odd one out. Otherwise the
    // parts ahead are.
    bool all_ahead = ahead.size() == parts.size();
    for (const Stamped* p : ahead) all_ahead = all_ahead && p->stamp == ahead.front()->stamp;
    if (all_ahead) return fail(store_behind(found, ahead, closed.has_value()));
    return fail(part_ahead(found, *ahead.front(), closed.has_value()));
  }
  if (!closed) return ok();
  // Records past where the close left a segment were written after that close.
  for (size_t i = 0; i < found.segments.size(); ++i) {
    const SegmentFound& s = found.segments[i];
    const uint64_t recorded = i < closed->cursors.size() ? closed->cursors[i] : kVstoreHeaderSize;
    if (s.cursor > recorded) return fail(segment_not_as_closed(found, s, recorded));
  }
  return ok();
}

Status check_log_in_step(const fs::path& folder, const LogFound& log, uint64_t reach, bool closed) {
  if (!log.read) return ok();
  if (closed && log.end > log.checkpoint) {
    return fail(Error::wal_error(fmt::format(
        "the keyspace store {} is behind the rest of the folder: its clean-close mark says the folder was closed "
        "with the write-ahead log emptied at position {}, but the log at {} holds records to position {}, written "
        "after that close; the store is from an older copy of the folder, and opening it would serve records "
        "assembled from two writes: {}",
        store_path(folder), log.checkpoint, log.base.string(), log.end,
        put_back_advice("the store's files (the keyspaces folder, the journals beside it)"))));
  }
  if (reach > log.end || (log.stamped && log.checkpoint > log.end)) {
    return fail(Error::wal_error(fmt::format(
        "the write-ahead log at {} is behind the rest of the folder: it ends at position {}, but the keyspace store "
        "{} holds writes made once the log had made every record below position {} durable; the log's files are "
        "from an older copy (the data folder, say), and opening them would serve records assembled from two "
        "writes: {}",
        log.base.string(), log.end, store_path(folder), std::max(reach, log.checkpoint),
        put_back_advice("the log's files (or the data folder they came with)"))));
  }
  return ok();
}

}  // namespace quelm
