// ValueType: the kind of one entry, one byte wherever entries are written.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "store/common/error.h"

namespace quelm::store {

enum class ValueType : uint8_t {
  Value = 0,
  Tombstone = 1,
  WeakTombstone = 2,
  // 3 is not a valid code.
  Indirection = 4,  // the value is an encoded pointer into a blob file
};

// "V", "T", "W" or "Vb".
std::string_view value_type_letters(ValueType t);
inline bool is_tombstone(ValueType t) { return t == ValueType::Tombstone || t == ValueType::WeakTombstone; }
// Fails with InvalidTag(("ValueType", byte)) for 3 and for 5 and above.
tl::expected<ValueType, Error> value_type_from_byte(uint8_t byte);

}  // namespace quelm::store
