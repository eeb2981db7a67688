// The vector-store segments as the engine holds them: each segment File behind its own
// reader-writer lock, in tier order. Segment 0 is the one that inserts, the log replay and the
// index rebuild write to; vstore0 hands it out with its write lock held.
//
// Thread-safety: the set of segments is fixed at construction; each segment's lock guards its
// File (mapping, header, write cursor). File::read_header, mmap_bytes, capacity and cursor may
// also be called without the lock (storage/vstore/file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "storage/vstore/file.h"

namespace quelm {

// The refusal of a segment number beyond the segments, for node `id`, met by a read (an
// open refuses such an index before: check_index_offsets).
Error segment_out_of_range(uint32_t segment, u128 id);

// A segment with its lock held, exclusive or shared, for as long as the guard lives.
template <class Lock>
class SegmentGuard {
 public:
  SegmentGuard(Lock lock, File& file) : lock_(std::move(lock)), file_(&file) {}
  File& file() const { return *file_; }
  File* operator->() const { return file_; }
  File& operator*() const { return *file_; }

 private:
  Lock lock_;
  File* file_;
};
using SegmentWriteGuard = SegmentGuard<std::unique_lock<std::shared_mutex>>;
using SegmentReadGuard = SegmentGuard<std::shared_lock<std::shared_mutex>>;

class VstoreSegments {
 public:
  explicit VstoreSegments(std::vector<std::unique_ptr<File>> files);

  VstoreSegments(const VstoreSegments&) = delete;
  VstoreSegments& operator=(const VstoreSegments&) = delete;

  size_t size() const { return segments_.size(); }

  // Segment 0 with its write lock taken, waiting as long as it takes. Without any segment:
  // Generic "corrupt storage: vector_store has no segment 0".
  Result<SegmentWriteGuard> vstore0();
  // Segment 0 with its lock taken shared (the maintenance rebuild reads it so); the same
  // refusal without any segment.
  Result<SegmentReadGuard> vstore0_shared();

  // Segment `i` (< size()) with its lock taken exclusive or shared.
  SegmentWriteGuard write(size_t i);
  SegmentReadGuard read(size_t i);

  // The segment an index offset names for node `id`, with its lock taken shared or exclusive,
  // waiting as long as it takes. A number beyond the segments: Generic "corrupt storage:
  // segment {segment} out of range for node {id}".
  Result<SegmentReadGuard> reader(uint32_t segment, u128 id);
  Result<SegmentWriteGuard> writer(uint32_t segment, u128 id);

  // The sum of the segments' capacities, each read under its lock.
  uint64_t capacity_bytes();
  // The bytes of the segments' storage resident in memory, each measured under its lock (one
  // lock at a time); none when no segment could be measured.
  std::optional<uint64_t> resident_bytes();

 private:
  struct Segment {
    std::unique_ptr<File> file;  // guarded by lock
    std::shared_mutex lock;
  };
  std::vector<std::unique_ptr<Segment>> segments_;  // fixed after construction
};

}  // namespace quelm
