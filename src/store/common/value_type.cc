/*
 * Maps entry kinds to short letters and decodes a stored byte back to its kind, rejecting unknown
 * codes.
 */
#include "store/common/value_type.h"

#include "store/common/error.h"

namespace quelm::store {

std::string_view value_type_letters(ValueType t) {
  switch (t) {
    case ValueType::Value: return "V";
    case ValueType::Tombstone: return "T";
    case ValueType::WeakTombstone: return "W";
    case ValueType::Indirection: return "Vb";
  }
  return "?";
}

tl::expected<ValueType, Error> value_type_from_byte(uint8_t byte) {
  // Matched code by code, since a plain cast would let 3 through as a ValueType that names no
  // kind.
  switch (byte) {
    case 0: return ValueType::Value;
    case 1: return ValueType::Tombstone;
    case 2: return ValueType::WeakTombstone;
    case 4: return ValueType::Indirection;
    default: return store::fail(Error::invalid_tag("ValueType", byte));
  }
}

}  // namespace quelm::store
