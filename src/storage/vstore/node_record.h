// Node records in a vector-store segment: the append that writes one (header + vector bytes)
// and the reads that walk and decode them.
//
// A record at offset r (a multiple of 64, at least 64): the 64-byte DiskNodeHeader
// (model/vector_store_format.h), the vector bytes from r + 64, and padding up to the next multiple
// of 64, where the next record starts. Vector bytes by kind: F32 4 bytes per element (Full, and
// MmapFull with a usable range); Words 8 per element (Binary); Bytes 1 per element (Turbo);
// Sq8 1 per element then the f32 scale right after the last element; None nothing.
//
// Each header carries a CRC-32C of the record (header, then vector bytes; model's
// record_checksum), 0 in records written before checksums existed. A record whose checksum
// does not match is damaged: read_checked_record reports it as a damaged segment, and
// scan_records hands it over marked as such.
//
// Walking the records (the index rebuild, scans, recovery): scan_records goes from
// kFirstRecordOffset to the segment's cursor and steps over damage, resynchronising at the
// next record that verifies. for_each_record is the plain walk, which stops at the first
// record that does not read (its header does not name its own vector, or the vector passes
// the file's end) and checks no checksum.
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
// or block reservation (its error: ENOSPC on a full disk), a read-only segment (Validation
// "read_only"). The record names its write `write_seq` (DiskNodeHeader::write_seq; 0: none) when
// the segment names writes (names_writes): the caller gets that from it first, under the same
// hold of the lock, and stores the same number in the node's metadata.
Result<uint64_t> write_node_to_vstore(File& file, const UnifiedNode& node, uint64_t write_seq = 0);
// The number a record of write `write_seq` names in `file`: 0 where the segment is of a version
// whose records name no write (its first flush raises it: until then the folder stays readable
// by the release that wrote it), else `write_seq`.
inline uint64_t named_write(const File& file, uint64_t write_seq) {
  return file.stored_version() >= kVectorStoreVersion ? write_seq : 0;
}

// The bytes write_node_to_vstore takes for the node's record, padding included.
uint64_t record_bytes(const UnifiedNode& node);
// Makes appends of `bytes` at the cursor need nothing more from the disk: grows the segment
// as write_node_to_vstore would for a record of that size, then holds the blocks
// (File::reserve_blocks). A writer calls it before it logs, so that a full disk refuses the
// write before anything of it is anywhere; the appends that follow find the room made.
Status make_room(File& file, uint64_t bytes);

// The limits of a record header: an element count that fits u32 (else VectorLenOverflow) and
// at most 65,535 edges (else EdgeCountOverflow). write_node_to_vstore checks them first.
Status check_record_limits(u128 id, uint64_t elements, uint64_t edges);
// check_record_limits for the record write_node_to_vstore would write for the node.
Status check_node_record_limits(const UnifiedNode& node);

// One record as it lies in the segment. `head` and `vector` view the mapped bytes in place.
struct StoredRecord {
  uint64_t offset = 0;
  DiskNodeHeader header;
  std::span<const uint8_t> head;  // the 64 header bytes as stored
  std::span<const uint8_t> vector;

  // Where the next record starts.
  uint64_t next_offset() const { return (header.vector_offset + vector.size() + 63) & ~uint64_t{63}; }
  // Whether the bytes match the stored checksum; a record without one (0) passes.
  bool verifies() const { return header.checksum == 0 || record_checksum(head.data(), vector) == header.checksum; }
};

// The record at `offset` when its header reads (File::read_header), names its own vector
// (vector_offset == offset + 64) and the vector lies within the file; else nothing. The
// checksum is not checked.
std::optional<StoredRecord> read_record(const File& file, uint64_t offset);

// The record of node `id` at index offset `index_offset` of `file` (segment number in the low
// six bits), for a read that hands its contents out. A record that does not read, fails its
// checksum or (checksum intact) belongs to another node is damage: segment_damaged naming the
// segment's file ("vector-store segment <path> is damaged: the record of node ... at offset
// ... of segment ... fails its checksum ..."), a Wal error like the open's refusals of damage.
Result<StoredRecord> read_checked_record(const File& file, uint64_t index_offset, u128 id);

// One step of scan_records from `offset`: a record that verifies, or damage: [offset, next)
// holds no record that verifies, and `record` is the damaged record that starts it, if one
// frames there.
struct RecordScanStep {
  std::optional<StoredRecord> record;
  bool verified = false;
  uint64_t next = 0;  // where the scan goes on
};
// `strict`: after damage, go on only at records that carry a checksum. Set once the scan has
// met one (a segment written with checksums), so that vector bytes that happen to look like a
// header are seldom taken for a record.
RecordScanStep scan_step(const File& file, uint64_t offset, uint64_t end, bool& strict);

// Walks the records of [64, cursor) in file order:
//   on_record(const StoredRecord&, bool verified)   every record that reads, `verified` false
//                                                    when its checksum does not match;
//   on_damage(uint64_t offset, uint64_t bytes)      every damaged stretch: one that begins
//                                                    with a record failing its checksum, or
//                                                    bytes in which no record reads.
// After damage the walk goes on at the next 64-byte boundary where a record frames (with a
// checksum, in a segment written with them): a damaged record's own length is not trusted,
// since a changed length could land on a later record and hide the ones between. Nothing
// damaged ends the walk early. A record whose header is damaged too far to frame, right after
// another damaged record, is only part of that record's stretch.
template <class OnRecord, class OnDamage>
void scan_records(const File& file, OnRecord&& on_record, OnDamage&& on_damage) {
  const uint64_t end = file.cursor();
  bool strict = false;
  for (uint64_t r = kFirstRecordOffset; r < end && end - r >= DiskNodeHeader::kSize;) {
    RecordScanStep step = scan_step(file, r, end, strict);
    if (step.record) on_record(*step.record, step.verified);
    if (!step.verified) on_damage(r, step.next - r);
    r = step.next;
  }
}

// Calls fn(const StoredRecord&) for each record from the first up to the cursor, in file
// order, deleted records included (header.is_deleted()). Stops at a record that does not read;
// checks no checksum.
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

// The vector a header names, copied out of the file's storage as decode_record_vector does:
// nothing when its bytes, from header.vector_offset, pass the end of the storage, or when an
// Sq8 scale is infinite or NaN. Readers of single records (node reads, scans) use it.
std::optional<VectorRepresentations> read_header_vector(const File& file, const DiskNodeHeader& header);
// Whether read_header_vector would give a vector, without copying it out.
bool header_vector_readable(const File& file, const DiskNodeHeader& header);

// The record's vector as an owned value: F32 (and kind 0 with a length) as Full, Words as
// Binary, Bytes as Turbo, Sq8 with its scale; None otherwise (kinds this version does not
// know included).
VectorRepresentations decode_record_vector(const StoredRecord& record);

}  // namespace quelm
