#include "storage/engine/vstore_segments.h"

#include "base/error.h"

namespace quelm {
namespace {

Error no_segment_zero() { return Error::generic("corrupt storage: vector_store has no segment 0"); }

}  // namespace

VstoreSegments::VstoreSegments(std::vector<std::unique_ptr<File>> files) {
  segments_.reserve(files.size());
  for (auto& f : files) {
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

}  // namespace quelm
