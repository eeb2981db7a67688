// The one table of vector kinds. A node's vector is numbered three ways:
//
//  - its VectorRepresentations tag (model/vector.h), which is also the variant number of the
//    serialised node;
//  - the kind code a vector-store record carries in bits 10..13 of its flags
//    (model/vector_store_format.h);
//  - the vec_type byte of a node in the vector-index file (index/index_file.cc).
//
// Each row ties one tag to the two codes it is written under and says how many bytes a stored
// vector of that kind takes. Writers take their codes from the row of the vector's tag; readers
// map a code back with tag_of_store_kind / tag_of_file_vec_type. Nothing else spells the codes.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/vector.h"

namespace quelm {

// The kind code of a vector-store record (bits 10..13 of its flags). Codes 5..15 are not
// written by this version; a record carrying one is kept as it is and read without a vector.
enum class VectorKind : uint8_t {
  None = 0,   // no vector
  F32 = 1,    // 32-bit floats
  Words = 2,  // 64-bit binary words
  Bytes = 3,  // raw bytes (4-bit codes, two per byte)
  Sq8 = 4,    // 8-bit codes followed by a 32-bit float scale
};

struct VectorKindRow {
  VectorRepresentations::Kind tag;
  VectorKind store_kind;   // bits 10..13 of a vector-store record's flags
  uint8_t file_vec_type;   // vec_type of a node in the vector-index file
  bool read_back_as_tag;   // the two codes read back as this tag (MmapFull reads back as Full)
  uint32_t element_bytes;  // per element; a stored vector's length counts elements
  uint32_t extra_bytes;    // after the elements (the Sq8 scale)
  std::string_view name;
};

// Row i describes tag i.
inline constexpr std::array<VectorKindRow, 6> kVectorKindTable = {{
    {VectorRepresentations::kBinary, VectorKind::Words, 2, true, 8, 0, "binary"},
    {VectorRepresentations::kTurbo, VectorKind::Bytes, 3, true, 1, 0, "turbo"},
    {VectorRepresentations::kSq8, VectorKind::Sq8, 4, true, 1, 4, "sq8"},
    {VectorRepresentations::kFull, VectorKind::F32, 1, true, 4, 0, "full"},
    {VectorRepresentations::kMmapFull, VectorKind::F32, 1, false, 4, 0, "mmap_full"},
    {VectorRepresentations::kNone, VectorKind::None, 0, true, 0, 0, "none"},
}};

constexpr const VectorKindRow& vector_kind_row(VectorRepresentations::Kind tag) {
  return kVectorKindTable[tag];
}
constexpr VectorKind store_kind_of(VectorRepresentations::Kind tag) { return vector_kind_row(tag).store_kind; }
constexpr uint8_t file_vec_type_of(VectorRepresentations::Kind tag) {
  return vector_kind_row(tag).file_vec_type;
}

// The tag a record of this kind code reads back as; nothing for the codes 5..15.
constexpr std::optional<VectorRepresentations::Kind> tag_of_store_kind(VectorKind kind) {
  for (const VectorKindRow& row : kVectorKindTable) {
    if (row.read_back_as_tag && row.store_kind == kind) return row.tag;
  }
  return std::nullopt;
}

// The tag an index-file vec_type reads back as; nothing for 5..255 (no vector, no data).
constexpr std::optional<VectorRepresentations::Kind> tag_of_file_vec_type(uint8_t vec_type) {
  for (const VectorKindRow& row : kVectorKindTable) {
    if (row.read_back_as_tag && row.file_vec_type == vec_type) return row.tag;
  }
  return std::nullopt;
}

// The bytes of a stored vector of `len` elements, which fix where the next record starts.
// Two cases outside the rows: kind None with a length is a record written without a kind code,
// read as floats (4 bytes each); a code 5..15 takes one byte per element.
constexpr uint64_t stored_vector_bytes(VectorKind kind, uint32_t len) {
  if (kind == VectorKind::None) return uint64_t{len} * 4;
  const std::optional<VectorRepresentations::Kind> tag = tag_of_store_kind(kind);
  if (!tag) return len;
  const VectorKindRow& row = vector_kind_row(*tag);
  return uint64_t{len} * row.element_bytes + row.extra_bytes;
}

namespace vector_kind_detail {
constexpr bool rows_in_tag_order() {
  for (size_t i = 0; i < kVectorKindTable.size(); ++i) {
    if (kVectorKindTable[i].tag != i) return false;
  }
  return true;
}
// Every code that is written reads back as exactly one tag, and the row of that tag is written
// under the same code in both places.
constexpr bool codes_read_back_once() {
  for (const VectorKindRow& row : kVectorKindTable) {
    int store = 0, file = 0;
    for (const VectorKindRow& other : kVectorKindTable) {
      store += other.read_back_as_tag && other.store_kind == row.store_kind;
      file += other.read_back_as_tag && other.file_vec_type == row.file_vec_type;
    }
    if (store != 1 || file != 1) return false;
  }
  return true;
}
}  // namespace vector_kind_detail
static_assert(kVectorKindTable.size() == std::variant_size_v<VectorRepresentations::Variant>);
static_assert(vector_kind_detail::rows_in_tag_order());
static_assert(vector_kind_detail::codes_read_back_once());

}  // namespace quelm
