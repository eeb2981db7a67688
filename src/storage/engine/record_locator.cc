#include "storage/engine/record_locator.h"

#include <utility>

#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

template <class Guard>
Result<Guard> lock_segment(VstoreSegments& segments, uint32_t segment, u128 id) {
  if constexpr (std::is_same_v<Guard, SegmentReadGuard>) {
    return segments.reader(segment, id);
  } else {
    return segments.writer(segment, id);
  }
}

// The node's header at `index_offset` of the locked segment, if it is there.
std::optional<DiskNodeHeader> own_header(const File& file, u128 id, uint64_t index_offset) {
  std::optional<DiskNodeHeader> h = file.read_header(record_offset_of(index_offset));
  if (!h || h->id != id) return std::nullopt;
  return h;
}

// Called where the index, asked under the segment's lock, places the node and no header of
// the node reads there. A record there that fails its checksum is the node's own record with
// a damaged id (the checksum covers it): that is corrupt storage, never an absent node. A
// record that verifies belongs to another node, and the node is absent.
Status refuse_damaged_record(const File& file, u128 id, uint64_t index_offset) {
  const std::optional<StoredRecord> rec = read_record(file, record_offset_of(index_offset));
  if (!rec || rec->verifies()) return ok();
  const Result<StoredRecord> checked = read_checked_record(file, index_offset, id);
  return checked ? ok() : fail(checked.error());
}

template <class Guard>
Result<std::optional<LocatedRecord<Guard>>> locate(VstoreSegments& segments, const IndexPort& index, u128 id,
                                                   uint64_t index_offset) {
  using Located = LocatedRecord<Guard>;
  uint64_t retry_offset = 0;
  {
    const uint32_t segment = segment_of(index_offset);
    Guard guard = QUELM_TRY(lock_segment<Guard>(segments, segment, id));
    const std::optional<DiskNodeHeader> h = own_header(*guard, id, index_offset);
    if (h && !h->is_deleted()) return std::optional<Located>(Located{std::move(guard), index_offset, *h});
    // Not the node's live record: the records may have moved, or the node been written anew
    // (its old record marked dead), before the lock was taken. Under the lock the index agrees
    // with this segment's bytes.
    const std::optional<uint64_t> fresh = index.storage_offset_of(id);
    if (!fresh || *fresh == index_offset) {
      if (h) return std::optional<Located>(Located{std::move(guard), index_offset, *h});  // dead in place
      if (fresh) QUELM_TRY(refuse_damaged_record(*guard, id, index_offset));
      return std::optional<Located>();
    }
    if (segment_of(*fresh) == segment) {
      if (auto h = own_header(*guard, id, *fresh)) return std::optional<Located>(Located{std::move(guard), *fresh, *h});
      QUELM_TRY(refuse_damaged_record(*guard, id, *fresh));
      return std::optional<Located>();
    }
    retry_offset = *fresh;
  }
  // Now in another segment: its lock alone (never two at once), and the index asked again under it.
  const uint32_t segment = segment_of(retry_offset);
  Guard guard = QUELM_TRY(lock_segment<Guard>(segments, segment, id));
  const std::optional<uint64_t> fresh = index.storage_offset_of(id);
  if (!fresh || segment_of(*fresh) != segment) return std::optional<Located>();
  if (auto h = own_header(*guard, id, *fresh)) return std::optional<Located>(Located{std::move(guard), *fresh, *h});
  QUELM_TRY(refuse_damaged_record(*guard, id, *fresh));
  return std::optional<Located>();
}

}  // namespace

Result<std::optional<SharedRecord>> locate_record_shared(VstoreSegments& segments, const IndexPort& index, u128 id,
                                                         uint64_t index_offset) {
  return locate<SegmentReadGuard>(segments, index, id, index_offset);
}

Result<std::optional<ExclusiveRecord>> locate_record_exclusive(VstoreSegments& segments, const IndexPort& index,
                                                               u128 id, uint64_t index_offset) {
  return locate<SegmentWriteGuard>(segments, index, id, index_offset);
}

Status verify_located_record(const SharedRecord& record) {
  const Result<StoredRecord> checked =
      read_checked_record(record.segment.file(), record.index_offset, record.header.id);
  if (!checked) return fail(checked.error());
  return ok();
}

}  // namespace quelm
