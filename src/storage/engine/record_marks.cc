/*
 * Sets and takes back the deleted flag by rewriting a record's whole header in place under its
 * segment's write lock. One road starts from the index's offset and returns a DeadMark, whose
 * saved header unmark_record can write back; the other takes a position in segment 0 and reports
 * only whether it marked. The crash-tail query changes nothing and needs just the read lock.
 */
#include "storage/engine/record_marks.h"

#include <span>

#include "base/codec.h"

namespace quelm {
namespace {

// The valid header of `id` at the index offset, read under the segment's lock the caller holds.
std::optional<DiskNodeHeader> header_of(const File& segment, uint64_t index_offset, u128 id) {
  std::optional<DiskNodeHeader> h = segment.read_header(record_offset_of(index_offset));
  if (!h || h->id != id) return std::nullopt;
  return h;
}

}  // namespace

Result<std::optional<DeadMark>> mark_indexed_record_dead(VstoreSegments& segments, const IndexPort& index,
                                                         u128 id) {
  std::optional<uint64_t> offset = index.storage_offset_of(id);
  if (!offset || segment_of(*offset) >= segments.size()) return std::optional<DeadMark>{};
  const uint32_t segment = segment_of(*offset);
  SegmentWriteGuard seg = segments.write(segment);
  std::optional<DiskNodeHeader> h = header_of(*seg, *offset, id);
  if (!h) {
    // The offset may have moved between the read and the lock: once more, under it.
    offset = index.storage_offset_of(id);
    // Only the first segment's lock is held, so an offset now in another segment cannot be
    // followed here.
    if (!offset || segment_of(*offset) != segment) return std::optional<DeadMark>{};
    h = header_of(*seg, *offset, id);
    if (!h) return std::optional<DeadMark>{};
  }
  // The header is saved before the flag is set; if the record was already dead, taking the mark
  // back leaves it dead.
  DeadMark mark{segment, record_offset_of(*offset), *h};
  DiskNodeHeader dead = *h;
  dead.flags |= kNodeFlagDeleted;
  QUELM_TRY(seg->write_header(mark.position, dead));
  return std::optional<DeadMark>(mark);
}

Result<bool> mark_record_dead_at(VstoreSegments& segments, uint64_t position, u128 id) {
  SegmentWriteGuard seg = QUELM_TRY(segments.vstore0());
  std::optional<DiskNodeHeader> h = seg->read_header(position);
  if (!h || h->id != id) return false;
  h->flags |= kNodeFlagDeleted;
  QUELM_TRY(seg->write_header(position, *h));
  return true;
}

std::optional<std::pair<uint64_t, uint64_t>> segment0_crash_tail(VstoreSegments& segments) {
  if (segments.size() == 0) return std::nullopt;
  SegmentReadGuard seg0 = segments.read(0);
  const std::span<const uint8_t> bytes = seg0->mmap_bytes();
  if (bytes.size() < kVstoreHeaderSize) return std::nullopt;
  const uint64_t synced = decode_fixed64(bytes.data() + kVstoreSyncedCursorOffset);
  const uint64_t end = seg0->cursor();
  // With synced 64 and end 64 there is no tail; with 64 and 500 it is [64, 500).
  if (synced < kVstoreHeaderSize || synced >= end) return std::nullopt;
  return std::make_pair(synced, end);
}

Status unmark_record(VstoreSegments& segments, const DeadMark& mark) {
  SegmentWriteGuard seg = segments.write(mark.segment);
  // Header changes made since the mark are overwritten too.
  return seg->write_header(mark.position, mark.before);
}

}  // namespace quelm
