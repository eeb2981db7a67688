// Finding a node's record in the vector store from the offset the index gives for it, checked
// to be that node's record.
//
// Why a check: a reader takes the offset from the index and only then locks the segment. A
// layout compaction in between rewrites the segment and moves every record, so the offset
// the reader holds may now point at another node's header. Every reader of records (get,
// get_many, scans) and every writer that marks a record dead (delete, replayed delete) goes
// through locate_record: it compares the header's id with the requested id and, when they
// differ (or no header reads there, or the node's header there is marked dead while the index
// has since moved on to a newer record), takes the node's offset from the index again while it
// holds the segment's lock, and tries that once. Whatever it then finds that is not the node's
// own record means the node is absent, except a record that fails its checksum where the index
// (asked under the lock) places the node: the checksum covers the id, so that is the node's
// record with a damaged id, and the lookup fails with the segment's damage instead
// (read_checked_record: "vector-store segment <path> is damaged: the record of node ...").
//
// What movers must do for this to hold: a writer that moves records (layout compaction) sets
// their new offsets in the index before it releases the segment's exclusive lock, so that an
// offset read under the segment's lock agrees with the segment's bytes.
//
// The offset's low 6 bits name the segment (model/vector_store_format.h): every offset is split
// with segment_of and record_offset_of, and a segment number beyond the segments fails with
// Generic "corrupt storage: segment {} out of range for node {}". A caller for which a missing
// segment is no error (delete writes nothing then) ignores that failure.
//
// Thread-safety: any thread. The returned record holds its segment's lock (shared or
// exclusive) until it is dropped: read the vector, or rewrite the header, before that. At most
// one segment lock is held at a time, and index calls made under it take only the index's own
// short locks.
#pragma once

#include <cstdint>
#include <optional>

#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "model/vector_store_format.h"
#include "storage/engine/vstore_segments.h"

namespace quelm {

template <class Guard>
struct LocatedRecord {
  Guard segment;              // held: the record cannot move while this lives
  uint64_t index_offset = 0;  // where the record was found (segment in the low 6 bits)
  DiskNodeHeader header;      // header.id is the requested id; it may be marked deleted

  uint64_t record_offset() const { return record_offset_of(index_offset); }
};
using SharedRecord = LocatedRecord<SegmentReadGuard>;
using ExclusiveRecord = LocatedRecord<SegmentWriteGuard>;

// The record of node `id` that `index_offset` (taken from `index` by the caller) points at,
// with the segment's lock taken shared (readers) or exclusive (writers that rewrite the
// header). Nothing when neither that offset nor the one the index gives under the lock holds a
// valid header of the node.
Result<std::optional<SharedRecord>> locate_record_shared(VstoreSegments& segments, const IndexPort& index, u128 id,
                                                         uint64_t index_offset);
Result<std::optional<ExclusiveRecord>> locate_record_exclusive(VstoreSegments& segments, const IndexPort& index,
                                                               u128 id, uint64_t index_offset);

// Checks a located record's bytes against its checksum before a read hands them out: a record
// damaged in place fails with "vector-store segment <path> is damaged: the record of node ...
// fails its checksum ..." (read_checked_record, a Wal error) instead of being served with the
// damage. Call it with
// the record's segment lock held, as `record` holds it.
Status verify_located_record(const SharedRecord& record);

}  // namespace quelm
