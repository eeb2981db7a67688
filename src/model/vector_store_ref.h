// The index's read-only view of one vector-store file: the 64-byte record header
// (DiskNodeHeader, model/vector_store_format.h) and the mapped bytes, which a graph search may
// use to skip deleted records and to score vectors in place. The vector store's segment file
// implements VectorStoreRef.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/vector_store_format.h"

namespace quelm {

// Read access to one vector-store file. Implementations must be safe to call from several
// threads at once (they only read).
class VectorStoreRef {
 public:
  virtual ~VectorStoreRef() = default;
  // The record header at `offset`; nothing when the offset is not a multiple of 64, the header
  // passes the file's usable length, or its vector offset is not a multiple of 4.
  virtual std::optional<DiskNodeHeader> read_header(uint64_t offset) const = 0;
  // The whole mapped (or heap) byte range of the file. The range stays readable as long as the
  // object lives, even after the file has grown (a later call may return a longer range).
  virtual std::span<const uint8_t> mmap_bytes() const = 0;
};

}  // namespace quelm
