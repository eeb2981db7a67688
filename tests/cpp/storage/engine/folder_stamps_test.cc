// The open's judgement of a folder's parts against the keyspace store, on the parts as an open
// finds them: which segments count as stamped, what a clean close's recorded cursors demand,
// and what a header a read-only open read past (or did not check) is still taken to vouch for.
#include "storage/engine/folder_stamps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelm::folder_stamps_test {
namespace {

constexpr uint64_t kEmpty = 64;  // a segment's first record offset: nothing held

SegmentFound segment(uint64_t stamp, uint64_t cursor, uint64_t synced) {
  SegmentFound s;
  s.path = "/f/data/vstore_L0.quelm";
  s.stamp = stamp;
  s.cursor = cursor;
  s.synced_cursor = synced;
  return s;
}

FolderFound folder(uint64_t store_stamp, std::vector<SegmentFound> segments) {
  FolderFound f;
  f.folder = "/f";
  f.store_stamp = store_stamp;
  f.segments = std::move(segments);
  return f;
}

SegmentFound older(SegmentFound s) {
  s.older_version = true;
  return s;
}

SegmentFound by_older_release(SegmentFound s) {
  s.older_version = true;
  s.older_release = true;
  return s;
}

FolderFound with_index(FolderFound f, std::optional<uint64_t> stamp, bool by_older_release) {
  f.index_path = "/f/data/vector_index.bin";
  f.index_stamp = stamp;
  f.index_by_older_release = by_older_release;
  return f;
}

// The message of the first refusal of the two checks, or none.
std::optional<std::string> judged(const FolderFound& f, const std::optional<ClosedParts>& closed) {
  if (Status s = check_parts_not_behind(f, closed); !s) return s.error().message();
  if (Status s = check_store_not_behind(f, closed); !s) return s.error().message();
  return std::nullopt;
}

TEST(FolderStamps, SegmentsAgainstTheStore) {
  SegmentFound doubted = segment(0, 4096, 4096);
  doubted.header_doubted = true;
  struct Case {
    const char* what;
    FolderFound found;
    std::optional<ClosedParts> closed;
    const char* refusal;  // a piece of the message; null: accepted
  };
  const std::vector<Case> cases = {
      {"in step", folder(3, {segment(3, 4096, 4096)}), std::nullopt, nullptr},
      // Every flush stamps segment 0, empty or not: with stamp 0 beside a stamped store, it is
      // from before the store's first flush (its records a crash left past a synced cursor
      // that never moved, or none).
      {"segment 0 from before the first flush, records past its synced cursor",
       folder(1, {segment(0, 1920, kEmpty)}), std::nullopt,
       "/f/data/vstore_L0.quelm is behind the rest of the folder: it carries flush stamp 0"},
      {"segment 0 from before the first flush, empty", folder(1, {segment(0, kEmpty, kEmpty)}), std::nullopt,
       "carries flush stamp 0"},
      // Another segment that was empty at every flush carries no stamp: records a crash left
      // past a synced cursor that never moved are a tail no stamp vouches for.
      {"records a crash left in segment 1, never flushed with records",
       folder(1, {segment(1, 1920, 1920), segment(0, 1920, kEmpty)}), std::nullopt, nullptr},
      {"an empty segment 1", folder(1, {segment(1, 1920, 1920), segment(0, kEmpty, kEmpty)}), std::nullopt, nullptr},
      // The older version stamped segment 0 only once it held records at a flush.
      {"an empty segment 0 of the older version", folder(1, {older(segment(0, kEmpty, kEmpty))}), std::nullopt,
       nullptr},
      {"segment 0 of the older version with records", folder(1, {older(segment(0, 1920, kEmpty))}), std::nullopt,
       "carries flush stamp 0"},
      // The release before stamps stored segment 0's synced cursor without the checksum, and
      // its checkpoint, saved after the index file, without a stamp: its stamps are stale.
      {"segment 0 the older release flushed", folder(0, {by_older_release(segment(5, 1920, 1920))}), std::nullopt,
       nullptr},
      {"segment 0 the older release flushed, the store still stamped",
       folder(5, {by_older_release(segment(5, 1920, 1920))}), std::nullopt, nullptr},
      {"an unstamped checkpoint, the older version's segments stamped, the index file the older release's",
       with_index(folder(0, {older(segment(5, 1920, 1920)), older(segment(5, 1920, 1920))}), std::nullopt, true),
       std::nullopt, nullptr},
      {"an unstamped checkpoint, the older version's segments stamped, no index file",
       folder(0, {older(segment(5, 1920, 1920))}), std::nullopt, nullptr},
      {"an unstamped checkpoint beside the stamping release's index file",
       with_index(folder(0, {older(segment(5, 1920, 1920))}), 5, false), std::nullopt,
       "the keyspace store /f/keyspaces is behind"},
      {"an unstamped checkpoint beside a segment of the current version",
       folder(0, {segment(5, 1920, 1920)}), std::nullopt, "the keyspace store /f/keyspaces is behind"},
      {"an index file the older release saved", with_index(folder(3, {segment(3, 1920, 1920)}), std::nullopt, true),
       std::nullopt, nullptr},
      {"an index file behind", with_index(folder(3, {segment(3, 1920, 1920)}), 2, false), std::nullopt,
       "/f/data/vector_index.bin is behind the rest of the folder: it carries flush stamp 2"},
      {"a segment flushed with records at an older stamp", folder(2, {segment(1, 1920, 1024)}), std::nullopt,
       "vstore_L0.quelm is behind the rest of the folder: it carries flush stamp 1"},
      {"records synced without a stamp", folder(1, {segment(0, 1920, 1024)}), std::nullopt,
       "carries flush stamp 0"},
      // A file of a version without a synced cursor stores 0 there: its records count.
      {"an older version's file with records", folder(1, {segment(0, 1920, 0)}), std::nullopt,
       "carries flush stamp 0"},
      {"an older version's empty file", folder(1, {older(segment(0, kEmpty, 0))}), std::nullopt, nullptr},
      {"a stamp one ahead: a flush cut before its checkpoint", folder(1, {segment(2, 1920, 1920)}), std::nullopt,
       nullptr},
      {"a stamp two ahead", folder(1, {segment(3, 1920, 1920)}), std::nullopt,
       "the keyspace store /f/keyspaces is behind"},
      {"a stamp one ahead of a clean close", folder(1, {segment(2, 1920, 1920)}), ClosedParts{1, {1920}},
       "the keyspace store /f/keyspaces is behind"},
      {"a header a read-only open read past", folder(2, {doubted}), std::nullopt, nullptr},
      {"as the clean close left it", folder(1, {segment(1, 1920, 1920)}), ClosedParts{1, {1920}}, nullptr},
      {"fewer records than the close left", folder(1, {segment(1, 1024, 1024)}), ClosedParts{1, {1920}},
       "says it ended at offset 1920 when the folder was closed, but its records end at 1024"},
      {"records the close left, not synced there", folder(1, {segment(1, 1920, 1024)}), ClosedParts{1, {1920}},
       "(synced to 1024)"},
      {"records past the close's cursor", folder(1, {segment(1, 2048, 2048)}), ClosedParts{1, {1920}},
       "holds records to offset 2048, written after that close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> refusal = judged(c.found, c.closed);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_THAT(*refusal, ::testing::HasSubstr(c.refusal));
    }
  }
}

// A read-only open takes only the stored cursor: a synced cursor it did not check is no reason
// to refuse a segment whose records end where the close left them.
TEST(FolderStamps, ASyncedCursorTheOpenDidNotCheckIsNotHeldAgainstTheSegment) {
  SegmentFound s = segment(1, 1920, 1856);
  EXPECT_TRUE(judged(folder(1, {s}), ClosedParts{1, {1920}}));
  s.synced_cursor_checked = false;
  EXPECT_FALSE(judged(folder(1, {s}), ClosedParts{1, {1920}}));
}

// The log against the store. A clean close empties the log: records past its checkpoint came
// after that close, so the store (its mark) is older than the log. A log that ends below the
// store's reach, or below a stamped folder's checkpoint, is older than the store. A log the open
// did not read (started afresh after a clean close) is not held against anything.
TEST(FolderStamps, TheLogAgainstTheStore) {
  const auto log = [](bool read, uint64_t end, uint64_t checkpoint, bool stamped) {
    return LogFound{"/f/data/quelm.wal", read, end, checkpoint, stamped};
  };
  struct Case {
    const char* what;
    LogFound log;
    uint64_t reach;
    bool closed;
    const char* refusal;  // a piece of the message; null: accepted
  };
  const std::vector<Case> cases = {
      {"in step", log(true, 500, 400, true), 450, false, nullptr},
      {"a crash's log, every record past the checkpoint", log(true, 500, 400, true), 500, false, nullptr},
      {"a clean close's log, empty past its checkpoint", log(true, 400, 400, true), 400, true, nullptr},
      {"one record past a clean close's checkpoint", log(true, 401, 400, true), 400, true,
       "the keyspace store /f/keyspaces is behind the rest of the folder: its clean-close mark says the folder was "
       "closed with the write-ahead log emptied at position 400, but the log at /f/data/quelm.wal holds records to "
       "position 401, written after that close"},
      {"a clean close's log not read", log(false, 0, 400, true), 400, true, nullptr},
      {"a log ending below the store's reach", log(true, 449, 400, true), 450, false,
       "the write-ahead log at /f/data/quelm.wal is behind the rest of the folder: it ends at position 449"},
      {"a stamped folder's log ending below its checkpoint", log(true, 399, 400, true), 0, false,
       "the write-ahead log at /f/data/quelm.wal is behind the rest of the folder: it ends at position 399"},
      // An older version's rotation left header-only files beside a checkpoint past them.
      {"an older version's checkpoint past the log's end", log(true, 0, 400, false), 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status judged = check_log_in_step("/f", c.log, c.reach, c.closed);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(judged) << judged.error().message();
    } else {
      ASSERT_FALSE(judged);
      EXPECT_THAT(judged.error().message(), ::testing::HasSubstr(c.refusal));
    }
  }
}

}  // namespace
}  // namespace quelm::folder_stamps_test
