// Recovery: what a version file says, before any table is opened: the version id, the levels
// of runs of stored table entries, the blob files, the blob garbage statistics and the tree
// type. Built by the version-file reader (version_file.h), consumed by Version::from_recovery.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/common/checksum.h"
#include "store/common/internal_key.h"
#include "store/lsm/fragmentation_map.h"

namespace quelm::store {

// Whether a tree keeps large values in blob files; one byte in the version file.
enum class TreeType : uint8_t { Standard = 0, Blob = 1 };

struct RecoveredTable {
  uint64_t id = 0;
  Checksum checksum;
  SeqNo global_seqno = 0;

  friend bool operator==(const RecoveredTable&, const RecoveredTable&) = default;
};

struct RecoveredBlobFile {
  uint64_t id = 0;
  Checksum checksum;

  friend bool operator==(const RecoveredBlobFile&, const RecoveredBlobFile&) = default;
};

// How far a tree's tables reach into the keyspace store's journals, as its version file
// records it: `journal` is the oldest journal that may hold a write of the keyspace its tables
// lack (every older one holds none), and `seqno` the highest sequence number its tables hold
// when the mark was written.
struct JournalMark {
  uint64_t journal = 0;
  SeqNo seqno = 0;

  friend bool operator==(const JournalMark&, const JournalMark&) = default;
};

struct Recovery {
  using RecoveredRun = std::vector<RecoveredTable>;
  using RecoveredLevel = std::vector<RecoveredRun>;

  uint64_t version_id = 0;
  std::vector<RecoveredLevel> levels;       // in file order
  std::vector<RecoveredBlobFile> blob_files;  // sorted by id
  FragmentationMap gc_stats;
  TreeType tree_type = TreeType::Standard;
  std::optional<JournalMark> journal_mark;   // none in version files written before marks

  friend bool operator==(const Recovery&, const Recovery&) = default;
};

}  // namespace quelm::store
