// The version file and the `current` pointer: how a tree's Version is made durable, and how
// an opening tree reads it back. Layout in docs/version_file_format.md.
//
// A version is written once, to "v<id>" in the tree folder, as a container of eight sections
// (nine with a journal mark);
// only when that file and the folder are synced does `current` (25 bytes: the id, the file's
// XXH3-128 checksum and a 0 byte) switch over to it, by an atomic replace. A crash at any
// point therefore leaves `current` naming a complete file.
//
// Reading verifies the checksum from `current` over the whole version file before parsing
// it, so any changed byte is caught; every count read from the file is checked against the
// bytes left in its section before anything is reserved.
//
// Thread-safety: the functions hold no shared state. The callers serialise the writes of one
// tree (persist_version runs under the tree's version-history write lock or before the tree
// exists) and read only while opening it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/common/error.h"
#include "store/common/file.h"
#include "store/lsm/recovery.h"
#include "store/lsm/version.h"

namespace quelm::store {

inline constexpr std::string_view kCurrentFileName = "current";
inline constexpr size_t kCurrentFileSize = 25;
inline constexpr uint8_t kVersionFormatVersion = 3;
inline constexpr std::string_view kEngineVersionText = "3.1.10";
inline constexpr size_t kStoredTableSize = 33;
inline constexpr size_t kStoredBlobFileSize = 25;
inline constexpr size_t kJournalMarkSize = 16;  // the journal id and the sequence number, u64 each

// "v" and the id in decimal.
std::string version_file_name(uint64_t id);

// Writes the version file of `version` into the tree folder, syncs it and the folder, then
// points `current` at it. A level count, a run count per level, a table count per run or a
// list too large for its field is refused (InvalidInput) before the file is created. On any
// failure `current` still names the previous version; a partly written file may remain.
// Every system call goes through `ops`, the file layer's seam.
StoreStatus persist_version(const std::string& folder, const Version& version, FileOps& ops);

struct CurrentPointer {
  uint64_t version_id = 0;
  Checksum checksum;  // of the whole version file
};

// The readers below read through `ops`.

// Reads `current`; under 24 bytes is an UnexpectedEof I/O error, bytes after 24 are ignored.
StoreResult<CurrentPointer> read_current(const std::string& folder, FileOps& ops);

// After a failed install of version `version_id` in the tree folder: whether `current` may
// name it, so that the files only that version lists must stay. A pointer that names another
// version cannot (its rename failed, or came before it), nor can a missing one (a tree's first
// version's rename failed); one that cannot be read may.
bool current_may_name(const std::string& folder, uint64_t version_id, FileOps& ops);

// Reads `current`, verifies the checksum of the version file it names (a mismatch is
// ChecksumMismatch { got: computed, expected: from current }) and parses the file.
StoreResult<Recovery> recover_version(const std::string& folder, FileOps& ops);
// The same from the pointer `current` already read.
StoreResult<Recovery> recover_version(const std::string& folder, const CurrentPointer& current, FileOps& ops);

// Parses a version file, with the section checks of a tree open: the sections "tables",
// "blob_files", "blob_gc_stats" and "tree_type" must exist (Unrecoverable after an error
// log line), a checksum type other than 0 is InvalidTag("ChecksumType", byte), a tree type
// above 1 is InvalidHeader("TreeType"), a stored run without tables is Unrecoverable, and
// running out of section bytes is UnexpectedEof. Container errors are converted.
StoreResult<Recovery> read_version_file(const std::string& path, uint64_t version_id, FileOps& ops);

// The checks an opening tree makes of the same file after the levels are restored:
// "format_version" must be 3 (other bytes give InvalidVersion), "tree_type" at most 1
// (InvalidTag("TreeType", byte)), "level_count" from 1 to 7 (an opening tree pads fewer
// levels with empty ones) and "filter_hash_type" the single byte 0; a missing section,
// another level count or filter hash type is Unrecoverable after an error log line.
StoreStatus check_manifest(const std::string& path, uint64_t version_id, FileOps& ops);

}  // namespace quelm::store
