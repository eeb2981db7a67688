// Layout compaction of vector-store segment 0: the records rewritten, packed, in an order that
// keeps graph neighbours close in the file, so that a graph search touches fewer pages.
//
// traverse_graph orders the index's nodes breadth-first over their layer-0 lists from a start
// node, then every node the walk did not reach in the index's own order. compact_layout
// writes a new file holding, in that order, each node's record the index points at (live,
// in segment 0, its header carrying the node's id), then the newest live record of every other
// id the caller names (the default partition's nodes that the order does not place: a node
// missing from the index must keep its vector); every other record (replaced versions, dead
// records) stays behind.
//
// The new file replaces the old one so that a crash anywhere leaves a store a reopen reads
// every node from: the new file is written in full beside the old one ("<name>.tmp"), with its
// cursor in its header, and synced; the index file is removed durably (its offsets would point
// into the old layout; the next open rebuilds the index from the store), then the new file is
// renamed over the old one and the folder synced. A failure before the rename leaves the old
// file and removes the temporary one. After the rename the File is reopened on the new file;
// a failure from then on is reported with `renamed` set, and the caller must stop writing to
// the store until it is opened again.
//
// Thread-safety: compact_layout needs segment 0's write lock and the engine's insert lock (no
// record is appended or marked meanwhile); traverse_graph reads the index as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/file_io.h"
#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "storage/vstore/file.h"

namespace quelm {

// Breadth-first order from `start` (listed first even when the index does not hold it), each
// id once, then the ids the walk did not reach, in all_node_ids order.
std::vector<u128> traverse_graph(const IndexPort& index, u128 start);

struct CompactLayoutResult {
  std::unordered_map<u128, uint64_t, KeyedU128Hash> positions;  // id -> new record position
  uint64_t new_size = 0;                                       // the new file's length
};

struct CompactLayoutOptions {
  // Ids whose newest live record is kept when the order does not place them.
  std::span<const u128> keep_ids;
  // Removed, durably, before the rename; empty: none.
  std::filesystem::path index_file;
  FileOps* ops = nullptr;  // the calls of the rewrite; never null
};

// Rewrites `file` as the header comment says and returns where each copied record now lies.
// A store kept in memory is not rewritten: the result maps each id of the order that the index
// places to its current position, and the new size is the cursor. Failures: an empty order
// (Validation "bfs_order", "BFS order is empty — refusing to compact (would destroy the
// database)"); a record reaching past the file (Io, "vstore truncated: ..."); the file layer's
// errors. `renamed` is set once the new file has replaced the old one.
Result<CompactLayoutResult> compact_layout(File& file, const IndexPort& index, std::span<const u128> order,
                                           const CompactLayoutOptions& options, bool& renamed);

}  // namespace quelm
