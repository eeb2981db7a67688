// MetaBlockBuilder: the named properties that table and blob files end with ("meta"). Each
// property is an entry with the name as key, the little-endian value, seqno 0 and type
// Value, stored as a data block with restart interval 1 and no hash index, in byte order of
// the names. One thread at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/id128.h"
#include "store/common/internal_key.h"

namespace quelm::store {

class MetaBlockBuilder {
 public:
  void bytes(std::string_view name, ByteView value);
  void u8(std::string_view name, uint8_t v) { bytes(name, ByteView(&v, 1)); }
  void u64(std::string_view name, uint64_t v);
  void u128(std::string_view name, quelm::u128 v);
  void f32(std::string_view name, float v);

  // The data block payload, properties sorted by name.
  Bytes encode() &&;

 private:
  std::vector<InternalValue> entries_;
};

}  // namespace quelm::store
