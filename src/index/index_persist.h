// Saving and loading the index file (layout: index_file.h). A save is atomic: the bytes go to
// "<path>.tmp", which is synced and renamed over the file before the folder is synced, so a
// crash at any point leaves the old file or the new one, whole. The loader never fails: a
// missing file gives nothing silently; a damaged one gives nothing with a warning.
//
// The index is derived data, so damage must lead to a rebuild, never to wrong answers: every
// save also writes "<path>.sum", the XXH3-128 of the whole file as 32 lowercase hex digits
// (high half first) and a line feed, through "<path>.sum.tmp" (written and synced before the
// index file is renamed; renamed after it, both before the save returns). A load whose bytes
// do not match the sum takes the corrupt-file path, unless they match the pending
// "<path>.sum.tmp" (a save killed between its renames): then the file loads, so a kill at any
// point loads the old index or the new one, and the rename is finished by the first caller that
// may write (install_pending_sum): load_index_file changes no file. A file without a sum (saved
// before sums existed) loads unchecked, with one info event.
//
// Thread-safety: a save reads the live index in batches of nodes on the TBB pool, each under a
// guard of its node store, and may run beside searches; callers keep nodes from being added or removed during it (only then
// is the file one consistent graph, and only then are the slots' ids it reads settled). One
// save per path at a time (they share the temporary).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/codec.h"
#include "base/file_io.h"
#include "base/result.h"

namespace quelm {

class CPIndex;

// "<path>.sum", the index file's checksum.
std::filesystem::path index_sum_path(const std::filesystem::path& path);

// The streaming save gathers pieces of the file smaller than this before writing them; larger
// ones (batches of encoded nodes) are written as they are. A save holds at most this buffer and
// index_file::kBatchesInFlight batches of encoded nodes in memory.
inline constexpr size_t kIndexSaveBufferBytes = size_t{256} << 10;

// The streaming save starts the disk's write-back of what it wrote each time this much more
// is written, so that the sync at the end waits only for the tail of the file.
inline constexpr size_t kIndexSaveWritebackBytes = size_t{8} << 20;

// A copy-mode load reads the file in pieces of this size, and scans each while the next is read.
inline constexpr size_t kIndexLoadPieceBytes = size_t{1} << 22;

// Streams the bytes of serialize_to_bytes (same index, same clock reading: same bytes) to
// `path`, atomically. `saved_at_ms` defaults to the wall clock.
Status persist_to_file(const CPIndex& index, const std::filesystem::path& path,
                       std::optional<uint64_t> saved_at_ms, FileOps& ops);

// Writes `bytes`, the serialize_to_bytes of an index taken earlier, to `path` atomically with
// their sum, as persist_to_file writes a live index: for a caller that copies the index while
// its nodes are held still and saves the copy once they may move again.
Status persist_bytes(const std::filesystem::path& path, const Bytes& bytes, FileOps& ops);

// What load_index_file found.
struct LoadedIndexFile {
  std::unique_ptr<CPIndex> index;  // none: missing, unreadable or damaged
  // The index matched the sum a save left pending ("<path>.sum.tmp"), not "<path>.sum": both
  // stay as they are until install_pending_sum.
  bool sum_pending = false;
};

// Copy mode (`map` false): reads the whole file (in pieces of kIndexLoadPieceBytes, checked and
// hashed on the TBB pool as they come in) and builds an in-memory index. Mapped mode:
// maps the file writable and shared, reads the index from the mapping and keeps the mapping
// as an MmapFile backend (the index's vectors and lists are copies either way). Integrity
// violations are reported as warnings. Nothing when the file is missing, short, unmappable or
// corrupt; a bad file is left on disk untouched. A path that cannot be inspected (other than
// missing) is warned of, and gives nothing too. Every file call goes through `ops`. Changes no
// file (a mapped load maps it writable, and writes nothing to it).
LoadedIndexFile load_index_file(const std::filesystem::path& path, bool map, FileOps& ops);
// Renames the pending sum a load took the file by over "<path>.sum" and syncs the folder: for a
// writable open's first write, once nothing can refuse the open. A failed rename is warned of.
Status install_pending_sum(const std::filesystem::path& path, FileOps& ops);
// load_index_file, and a pending sum put in place (its failure only warned of: the next load
// finds the same pair), for a caller that owns the folder and may write to it.
std::unique_ptr<CPIndex> load_from_file(const std::filesystem::path& path, bool map, FileOps& ops);

struct IndexBackend;

// Saves a file-backed index atomically and returns a new index over a shared writable mapping
// of the new file (backend MmapFile); the index it is called on is unchanged.
Result<std::unique_ptr<CPIndex>> persist_mmap(const CPIndex& index, const std::filesystem::path& path,
                                              FileOps& ops);
// Saves a file-backed index to its own path atomically and remaps it (MmapFresh becomes
// MmapFile; holders of the old mapping keep it until they drop it). Nothing for InMemory.
// Needs exclusive access to the index.
Status sync_to_mmap(CPIndex& index, FileOps& ops);
// Resident bytes of a file-backed index: its mapping (MmapFile) or a short-lived read-only
// mapping of its file (MmapFresh); nothing in memory or when the system refuses.
std::optional<uint64_t> mmap_resident_bytes(const IndexBackend& backend);

// Emits "HNSW index has integrity violations after deserialization" with the count, then one
// "HNSW integrity violation" for each of the first five; changes nothing.
void warn_validation_violations(const CPIndex& index);

}  // namespace quelm
