/*
 * Gives callers access to segment Files through guards that carry the segment's held lock. A
 * missing segment 0 and a node's segment number past the end come back as corrupt-storage errors,
 * while write and read expect an index already known to be in range. The totals visit the segments
 * through read.
 */
#include "storage/engine/vstore_segments.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/mapped_file.h"

namespace quelm {
namespace {

Error no_segment_zero() { return Error::generic("corrupt storage: vector_store has no segment 0"); }

}  // namespace

Error segment_out_of_range(uint32_t segment, u128 id) {
  return Error::generic(fmt::format("corrupt storage: segment {} out of range for node {}", segment, u128_to_string(id)));
}

VstoreSegments::VstoreSegments(std::vector<std::unique_ptr<File>> files) {
  segments_.reserve(files.size());
  for (auto& f : files) {
    // A shared_mutex can be neither copied nor moved, so each Segment is allocated on its own and
    // the vector holds pointers.
    auto s = std::make_unique<Segment>();
    s->file = std::move(f);
    segments_.push_back(std::move(s));
  }
}

Result<SegmentWriteGuard> VstoreSegments::vstore0() {
  if (segments_.empty()) return fail(no_segment_zero());
  Segment& s = *segments_.front();
  return SegmentWriteGuard(std::unique_lock(s.lock), *s.file);
}

Result<SegmentReadGuard> VstoreSegments::vstore0_shared() {
  if (segments_.empty()) return fail(no_segment_zero());
  Segment& s = *segments_.front();
  return SegmentReadGuard(std::shared_lock(s.lock), *s.file);
}

SegmentWriteGuard VstoreSegments::write(size_t i) {
  Segment& s = *segments_.at(i);
  return SegmentWriteGuard(std::unique_lock(s.lock), *s.file);
}

SegmentReadGuard VstoreSegments::read(size_t i) {
  Segment& s = *segments_.at(i);
  return SegmentReadGuard(std::shared_lock(s.lock), *s.file);
}

Result<SegmentReadGuard> VstoreSegments::reader(uint32_t segment, u128 id) {
  if (segment >= segments_.size()) return fail(segment_out_of_range(segment, id));
  return read(segment);
}

Result<SegmentWriteGuard> VstoreSegments::writer(uint32_t segment, u128 id) {
  if (segment >= segments_.size()) return fail(segment_out_of_range(segment, id));
  return write(segment);
}

uint64_t VstoreSegments::capacity_bytes() {
  uint64_t total = 0;
  // The guard is a temporary that dies with the statement, so one segment's lock is released
  // before the next is taken.
  for (size_t i = 0; i < segments_.size(); ++i) total += read(i)->capacity();
  return total;
}

std::optional<uint64_t> VstoreSegments::resident_bytes() {
  std::optional<uint64_t> total;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const SegmentReadGuard seg = read(i);
    const std::span<const uint8_t> bytes = seg->mmap_bytes();
    // A segment that can't be measured is skipped; total stays empty until a first success, which
    // keeps "none measured" apart from 0 bytes.
    if (std::optional<uint64_t> r = get_resident_bytes_impl(bytes.data(), bytes.size())) total = total.value_or(0) + *r;
  }
  return total;
}

}  // namespace quelm
