// The rebuild of the vector index from segment 0 of the vector store: the engine's open runs it
// when no index file could be loaded, and the index-rebuild maintenance operation runs it on a
// fresh index.
//
// The segment is an append-only log of node records, so it holds history: a replaced node has
// its older records still in place (never marked dead), a deleted node may have older live
// records behind its dead one, and a failed write leaves its new record dead in front of the
// node's surviving one. The rebuild therefore adds, per id, only the newest live record (the
// highest offset among those not marked dead: appends go in offset order), and only when the
// backend's default partition still holds the node. Adding every live record instead would
// point a replaced id at whichever of its vectors was added last and bring deleted nodes back;
// taking the newest record even when it is dead would lose the node a failed replace left.
//
// Where the stored node names its write (NodeMetadata::spare_seq) and its records name theirs
// (DiskNodeHeader::write_seq), the rebuild takes the newest record of that very write, live or
// dead: a crash can leave records of writes the store never took (a write whose log records
// it took), and dead marks no durable delete made (a delete whose log record it took), and only
// the names tell them apart. A node whose named write has no record, while records of it name
// other writes, gets no vector and is reported (named_missing). Nodes and records of releases
// that named no writes are placed as above.
//
// Damage is stepped over, never ended at (storage/vstore/node_record.h, scan_records), each
// time with a warning and counted in skipped_damaged: a record that fails its checksum still
// counts as its id's newest live record when it lies past the id's newest verified live one
// (an older version must not come back in its place) but is added without a vector, so that
// reads of the node report it as corrupt. Its dead mark is damaged with the rest, so it is read
// as live either way: a failed replace whose dead record was damaged leaves its node without a
// vector rather than risk serving an older one. Bytes holding no record are skipped up to the
// next record that verifies.
//
// Thread-safety: the caller holds segment 0's lock (exclusive at open, shared for the
// maintenance rebuild, under the insert lock), so no record is appended meanwhile. The adds run
// on the shared TBB worker pool; the index must accept concurrent random_level and
// add_node_with_level calls, which IndexPort guarantees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "model/vector.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/index_rebuild_report.h"
#include "storage/vstore/file.h"

namespace quelm {

// One node the rebuild adds: its newest live record.
struct HnswEntry {
  u128 id = 0;
  FilterBitset bitset;           // the header's first word, and the second when it is not 0
  VectorRepresentations vector;  // None when the record's vector does not decode
  uint64_t position = 0;         // the record's index offset (segment 0: its offset)
};

// A node whose stored metadata names its write (NodeMetadata::spare_seq) while no record names
// that write, though records of the node name others: the rebuild gave it no vector.
struct NamedWriteMissing {
  u128 id = 0;
  uint64_t write_seq = 0;
};

// What the scan found: the entries in record order and the report's counts.
struct RebuildScan {
  std::vector<HnswEntry> entries;
  storage::IndexRebuildReport counts;  // every count filled in; index_path and duration_ms not
  std::vector<NamedWriteMissing> named_missing;  // by id
};

// A record a rebuild passes over as if it were dead, by its position and id (none: every record
// counts).
using IgnoredRecord = std::function<bool(uint64_t position, u128 id)>;

// Walks the records of `segment` (read with its lock held) and picks the entries to add. Fails
// only when the backend cannot be read.
Result<RebuildScan> scan_vstore_for_rebuild(const File& segment, const StorageBackend& backend,
                                            const IgnoredRecord& ignored = {});

// Whether rebuild_entry_at takes a record that carries a dead mark. The open takes one for a
// delete the log does not hold, whose mark it then takes back (take_back_lost_dead_marks).
enum class DeadMarked : uint8_t { Refused, Taken };

// The entry of node `id` from its record at `index_offset` of `segment` (read with its lock
// held), as the scan would make it; nothing when no live record of the node lies there (with
// `dead` Taken: no record of it, live or dead).
std::optional<HnswEntry> rebuild_entry_at(const File& segment, u128 id, uint64_t index_offset,
                                          DeadMarked dead = DeadMarked::Refused);

// How a rebuild's nodes are linked: now, or (the open's, from kDeferredRebuildEntries entries
// on) registered without links, for the engine's background linker (CPIndex::add_deferred):
// every lookup and search sees them at once.
enum class RebuildLinks : uint8_t { Now, Deferred };
inline constexpr size_t kDeferredRebuildEntries = 256;

// The adds of a rebuild: the scan's entries into `index` as rebuild_hnsw_from_vstore_with_segment
// adds them (needs no segment lock); the report without index_path and duration_ms.
Result<storage::IndexRebuildReport> add_rebuild_entries(IndexPort& index, RebuildScan scan,
                                                        RebuildLinks links = RebuildLinks::Now);

// Fills `index` from `segment`: the scan, then one add_node_with_level per entry at a level
// drawn with random_level, in parallel and in no fixed order (deferred: one after another,
// without links), without the index's length check (add_stored_node: vectors of several
// lengths are indexed as stored, with one warning that counts them). An entry the index refuses for its vector (InvalidInput) is left out with a
// warning (id, offset, reason) and counted in skipped_refused; any other failing add stops the
// hand-out of further entries and is returned (adds already made stay). The report carries `index_path` as given.
// `named_missing`, when given, gets the scan's (RebuildScan::named_missing).
Result<storage::IndexRebuildReport> rebuild_hnsw_from_vstore_with_segment(
    IndexPort& index, const File& segment, const StorageBackend& backend, std::string index_path,
    const IgnoredRecord& ignored = {}, RebuildLinks links = RebuildLinks::Now,
    std::vector<NamedWriteMissing>* named_missing = nullptr);

}  // namespace quelm
