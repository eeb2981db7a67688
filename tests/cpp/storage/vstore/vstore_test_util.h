// Helpers shared by the vector-store tests: nodes with vectors, and raw header edits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/codec.h"
#include "model/node.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_record.h"
#include "testing/temp_dir.h"

namespace quelm::testing {

inline UnifiedNode float_node(u128 id, std::vector<float> values) {
  UnifiedNode n(id);
  n.vector = VectorRepresentations::full(std::move(values));
  return n;
}

// A segment file of `len` bytes written by the store itself, holding `count` records of
// `dims` floats (record i has id i + 1 and values i + 0.5, ...). Returns the record offsets.
inline std::vector<uint64_t> write_store(const std::filesystem::path& path, uint64_t len, int count, int dims) {
  auto file = File::open_with_mode(path, len, false, *FileOps::system());
  if (!file) std::abort();
  std::vector<uint64_t> offsets;
  for (int i = 0; i < count; ++i) {
    std::vector<float> v(size_t(dims), float(i) + 0.5f);
    auto r = write_node_to_vstore(**file, float_node(u128(i + 1), v));
    if (!r) std::abort();
    offsets.push_back(*r);
  }
  return offsets;
}

inline void put_u64(std::vector<uint8_t>& bytes, size_t at, uint64_t v) { encode_fixed64(bytes.data() + at, v); }

// The segment header as a version without the synced cursor and the header checksum left it.
inline void as_older_version(std::vector<uint8_t>& bytes) {
  encode_fixed16(bytes.data() + 4, kVectorStoreOlderVersion);
  encode_fixed64(bytes.data() + kVstoreSyncedCursorOffset, 0);
  encode_fixed32(bytes.data() + kVstoreHeaderChecksumOffset, 0);
}

}  // namespace quelm::testing
