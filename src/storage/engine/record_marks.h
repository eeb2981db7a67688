// Dead marks on vector-store records: a delete (and its replay) marks the record the index
// points at; a failed write marks the records it appended. A mark is the deleted bit (bit 3)
// of the record header's flags, written in place.
//
// An index offset names a segment in its low six bits and the record's position in the rest
// (model/vector_store_format.h): every mark splits it, so that a node stored in another segment
// is marked there and nothing in segment 0 is touched. A mark is set only on a header that
// carries the id asked for, so that an offset gone stale (a layout compaction moves records)
// never marks another node's record.
//
// Thread-safety: each function takes the segment's write lock itself, one segment at a time;
// callers hold the engine's insert lock, so the index's offsets do not move meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "model/vector_store_format.h"
#include "storage/engine/vstore_segments.h"

namespace quelm {

// Where a mark was set and the header it replaced, so that it can be taken back.
struct DeadMark {
  uint32_t segment = 0;
  uint64_t position = 0;
  DiskNodeHeader before;
};

// Marks dead the record of `id` that the index points at. Nothing is marked (none returned)
// when the index does not know the id, the offset names a segment the engine does not have, or
// the header there is invalid or carries another id after the offset is read once more under
// the segment's lock. A failed header write is returned.
Result<std::optional<DeadMark>> mark_indexed_record_dead(VstoreSegments& segments, const IndexPort& index, u128 id);

// Marks dead the record at `position` of segment 0 when its header is valid and carries `id`;
// false when there is no such header. A failed header write is returned.
Result<bool> mark_record_dead_at(VstoreSegments& segments, uint64_t position, u128 id);

// Writes back the header a mark replaced.
Status unmark_record(VstoreSegments& segments, const DeadMark& mark);

// Segment 0's records past its synced cursor, [synced cursor, cursor), as an open finds them
// after the segment's own recovery: every record below the synced cursor was durable when it
// was stored, and every write a checkpoint vouches for lies below it; what follows belongs to
// writes since, which the log replays, or to writes a crash lost. Nothing without such records,
// or without a synced cursor (0: a file of an older version). A synced cursor of 64, the
// header's size, is one like any other: no flush has synced a record yet, so every record is of
// a write the log replays (a new folder's first session cut short) or that a crash lost, and a
// node the keyspace store or the index file holds with only such records shows a segment 0
// from another moment or a synced cursor moved back (the open's checks refuse it).
std::optional<std::pair<uint64_t, uint64_t>> segment0_crash_tail(VstoreSegments& segments);

}  // namespace quelm
