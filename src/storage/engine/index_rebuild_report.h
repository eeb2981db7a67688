// IndexRebuildReport: what a rebuild of the vector index from the vector store found and how
// long it took. The engine returns it (storage/engine/index_rebuild.h); the database API
// converts it into its own report of the same name (db/graph_record.h). A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace quelm::storage {

struct IndexRebuildReport {
  std::string index_path;           // the index file path as given: bytes, not necessarily UTF-8
  uint64_t scanned_nodes = 0;       // records with a non-zero id, deleted ones included
  uint64_t indexed_vectors = 0;     // records added to the index with a decoded vector
  uint64_t skipped_tombstones = 0;  // records with the deleted mark
  uint64_t duration_ms = 0;         // monotonic time of the call, whole milliseconds
  bool success = true;              // always true in a returned report
  uint64_t skipped_superseded = 0;  // live records of an id that a later live record of the id replaced
  uint64_t skipped_unstored = 0;    // newest live records of ids the default partition lacks
  uint64_t skipped_damaged = 0;     // damaged stretches of the segment (see scan_records)
  uint64_t skipped_refused = 0;     // records the index refused (a vector it cannot take)

  friend bool operator==(const IndexRebuildReport&, const IndexRebuildReport&) = default;
};

}  // namespace quelm::storage
