// Whole-file shared memory mappings and page residency. Used by the vector index's file
// backing and by the engine's own mappings.
//
// Thread-safety: a MappedFile is immutable after creation; share it through shared_ptr, and
// the mapping lives until the last holder drops it (so a holder never reads a mapping whose
// file was replaced and unmapped under it). get_resident_bytes_impl holds no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/result.h"

namespace quelm {

class MappedFile {
 public:
  // Maps the first `length` bytes of `fd`, shared; writable or read-only. The descriptor may
  // be closed afterwards. A zero length maps nothing and gives an empty mapping.
  static IoResult<std::shared_ptr<MappedFile>> map(int fd, uint64_t length, bool writable);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  size_t size_;
};

// Bytes of [start, start + length) resident in physical memory, counted in whole pages over
// the page-aligned cover of the range and asked in chunks of at most 65,536 pages; 0 for a
// null start or a zero length; nothing when the system refuses the query.
std::optional<uint64_t> get_resident_bytes_impl(const void* start, size_t length);

}  // namespace quelm
