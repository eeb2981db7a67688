// What each part of a database folder records of the moment it was last in step with the
// others, and the open's checks that the parts it finds are of one moment.
//
// The parts are written at different times: the keyspace store (its journals and trees, under
// keyspaces/), the log, the four vector-store segments and the index file (under data/). Each
// reads whole on its own, so a part copied back from an older copy of the folder opens beside
// the newer others, and together they serve records assembled from two writes (a node's
// metadata from one write, its vector from another). What the parts record:
//
//  - The flush stamp, a counter that every flush storing a checkpoint raises by one (the
//    checkpoint's position cannot serve: writes that skip the log change the stores without
//    moving it). The flush writes it into the header of every segment that holds records, with
//    the synced cursor (docs/vector_store_format.md), then at the end of the index file it saves
//    (docs/index_file_format.md), and only then after the position in the store's checkpoint
//    ("checkpoint_seq", encode_checkpoint). A flush cut before its checkpoint leaves a segment or
//    the index one stamp ahead of the store: the log still holds every record from the store's
//    checkpoint on (the log's own checks refuse a log that lost one), and the replay brings the
//    store up to them. Any other difference is a part from another moment: one behind the store
//    lacks writes the store holds and the log no longer has; one ahead by more than a flush has
//    writes the store lacks. A folder of an older version (no stamp anywhere) keeps the rules
//    it had; once its first flush of this version has run, every part carries one.
//  - The log's reach ("log_reach" in the internal metadata): the position below which the log
//    had made every record durable when the store took writes made after them. Written once per
//    group commit, after its sync, so it never names a record a crash could still take. A log
//    that ends below it is older than the store: its writes are gone from the log, and the
//    store's journals hold writes the segments of that log's moment never had (a data folder
//    put back from a copy made before the last session, which stored no checkpoint).
//  - The clean-close mark (clean_close.h): a close's mark records the flush stamp and each
//    segment's cursor, and the close leaves the log empty. A folder whose mark is valid must
//    show exactly that: every stamped part at the mark's stamp, each segment's stored and synced
//    cursor at the recorded one, and no record in the log past the checkpoint.
//
// Every check reads only what the open has read anyway and changes no file; each refusal is a
// Wal error (CorruptError from Python) naming the part that is behind or ahead, with advice that
// works: that part put back as it was, or the whole folder restored from one copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quelm {

// The log's reach in the internal-metadata partition: one unsigned LEB128 position.
inline constexpr std::string_view kLogReachKey = "log_reach";

// The value stored under "checkpoint_seq": the position as an unsigned LEB128 and, when the
// stamp is not 0, the flush stamp as a second one. Readers of the position read only the first.
Bytes encode_checkpoint(uint64_t position, uint64_t stamp);
// The flush stamp after the checkpoint's position: 0 when absent (a checkpoint stored by an
// older version, or none) or when it does not decode.
uint64_t decode_flush_stamp(const std::optional<std::string>& value);

Bytes encode_log_reach(uint64_t position);
// 0 when absent or undecodable.
uint64_t decode_log_reach(const std::optional<std::string>& value);

// One segment as the open's check found it.
struct SegmentFound {
  std::filesystem::path path;
  uint64_t stamp = 0;          // the flush stamp in its header; 0: none
  uint64_t cursor = 0;         // where its records end, as the open settles it
  uint64_t synced_cursor = 0;  // as stored in its header; 0 in an older version's file
  bool file_exists = true;     // a missing file is checked as an empty one
  // A read-only open read past damage in its header: its stamp and synced cursor vouch for nothing.
  bool header_doubted = false;
  // The open checked the synced cursor against the records (a read-only open takes only the
  // stored cursor, and damage there would go unseen).
  bool synced_cursor_checked = true;
  // An older release stored its synced cursor without the checksum (File::written_by_older_release):
  // its stamp is not the folder's.
  bool older_release = false;
  // Its header is of a version before every flush stamped segment 0 (kVectorStoreOlderVersion).
  bool older_version = false;
};

// What a valid clean-close mark recorded of the parts (clean_close.h, format 3).
struct ClosedParts {
  uint64_t stamp = 0;
  std::vector<uint64_t> cursors;  // per segment, in segment order
};

// The parts of the folder at `folder`, as the open read them before its first write.
struct FolderFound {
  std::filesystem::path folder;
  uint64_t store_stamp = 0;  // decode_flush_stamp of the store's checkpoint
  std::vector<SegmentFound> segments;
  std::filesystem::path index_path;
  // Of the index file loaded; none when none was, or when it was written by an older release
  // (a file of the older version without a stamp).
  std::optional<uint64_t> index_stamp;
  // The index file loaded is of an older version and carries no stamp: the older release's.
  bool index_by_older_release = false;
};

// The parts against the store, in two halves. The first refuses a part behind the store: a
// stamp below the store's, and after a clean close (`closed`: the parts a valid mark records) a
// segment whose records end before the recorded cursor (or are not synced to it). The second
// refuses parts ahead of it: stamps further ahead than a cut flush leaves (any after a clean
// close), naming the store as behind when every stamped part agrees against it, and after a
// clean close records past the recorded cursor. The open runs the second after the log's own
// check of the store (a store that lost its journal shows there first, named by its journal).
Status check_parts_not_behind(const FolderFound& found, const std::optional<ClosedParts>& closed);
Status check_store_not_behind(const FolderFound& found, const std::optional<ClosedParts>& closed);

// What the open read of the log (RecoveryPlan) that the checks below compare with the store.
struct LogFound {
  std::filesystem::path base;  // data/quelm.wal
  bool read = false;           // inspected whole (not started afresh after a clean close)
  uint64_t end = 0;            // one past the last record the open keeps
  uint64_t checkpoint = 0;     // the store's
  bool stamped = false;        // the store's checkpoint carries a flush stamp
};

// The log against the store: a log ending below the store's reach (`reach`), or in a stamped
// folder below its checkpoint, is refused naming the log; after a clean close whose mark
// records the parts (`closed`), a log holding records past the checkpoint is refused naming the
// store as behind it.
Status check_log_in_step(const std::filesystem::path& folder, const LogFound& log, uint64_t reach, bool closed);

}  // namespace quelm
