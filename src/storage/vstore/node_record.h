// Node records in a vector-store segment: the append that writes one (header + vector bytes)
// and the reads that walk and decode them.
//
// A record at offset r (a multiple of 64, at least 64): the 64-byte DiskNodeHeader
// (model/vector_store_format.h), the vector bytes from r + 64, and padding up to the next multiple
// of 64, where the next record starts. Vector bytes by kind: F32 4 bytes per element (Full, and
// MmapFull with a usable range); Words 8 per element (Binary); Bytes 1 per element (Turbo);
// Sq8 1 per element then the f32 scale right after the last element; None nothing.
//
// Reading (the index rebuild, scans, recovery): start at kFirstRecordOffset, take each record
// with read_record and go on at StoredRecord::next_offset while it stays below the segment's
// cursor; for_each_record does exactly that. A record that does not read (its header does not
// name its own vector, or the vector passes the file's end) ends the walk.
//
// Thread-safety: write_node_to_vstore needs the segment's exclusive lock; the reads need the
// shared lock, or none when the caller tolerates seeing a record that is being written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "model/node.h"
#include "model/vector.h"
#include "model/vector_store_format.h"
#include "storage/vstore/file.h"

namespace quelm {

inline constexpr uint64_t kFirstRecordOffset = 64;
inline constexpr uint32_t kMaxRecordEdges = 65535;

// Appends the node's record at the segment's cursor, growing the segment when the record does
// not fit (new length max(2 x capacity, end + 4096), saturating), and returns the record
// offset. Refuses, with the cursor unchanged and no record byte written: an element count
// above u32 (VectorLenOverflow), more than 65,535 edges (EdgeCountOverflow), a failed growth
// (its error), a read-only segment (Validation "read_only").
Result<uint64_t> write_node_to_vstore(File& file, const UnifiedNode& node);

// The limits of a record header: an element count that fits u32 (else VectorLenOverflow) and
// at most 65,535 edges (else EdgeCountOverflow). write_node_to_vstore checks them first.
Status check_record_limits(u128 id, uint64_t elements, uint64_t edges);
// check_record_limits for the record write_node_to_vstore would write for the node.
Status check_node_record_limits(const UnifiedNode& node);

// One record as it lies in the segment. `vector` views the mapped bytes in place.
struct StoredRecord {
  uint64_t offset = 0;
  DiskNodeHeader header;
  std::span<const uint8_t> vector;

  // Where the next record starts.
  uint64_t next_offset() const { return (header.vector_offset + vector.size() + 63) & ~uint64_t{63}; }
};

// The record at `offset` when its header reads (File::read_header), names its own vector
// (vector_offset == offset + 64) and the vector lies within the file; else nothing.
std::optional<StoredRecord> read_record(const File& file, uint64_t offset);

// Calls fn(const StoredRecord&) for each record from the first up to the cursor, in file
// order, deleted records included (header.is_deleted()). Stops at a record that does not read.
template <class F>
void for_each_record(const File& file, F&& fn) {
  const uint64_t end = file.cursor();
  for (uint64_t r = kFirstRecordOffset; r < end;) {
    auto rec = read_record(file, r);
    if (!rec) return;
    fn(*rec);
    r = rec->next_offset();
  }
}

// The record's vector as an owned value: F32 (and kind 0 with a length) as Full, Words as
// Binary, Bytes as Turbo, Sq8 with its scale; None otherwise (kinds this version does not
// know included).
VectorRepresentations decode_record_vector(const StoredRecord& record);

}  // namespace quelm
