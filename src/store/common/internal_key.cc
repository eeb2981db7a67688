#include "store/common/internal_key.h"

#include <fmt/format.h>

namespace quelm::store {

std::string InternalKey::debug() const {
  return fmt::format("{}:{}:{}", user_key.debug(), seqno, value_type_letters(value_type));
}

StoreResult<InternalValue> InternalValue::from_components(Slice user_key, Slice value, SeqNo seqno, ValueType type) {
  if (user_key.size() > kMaxUserKeyLen) return store::fail(invalid_input("keys can be 65535 bytes in length"));
  if (user_key.empty()) return store::fail(invalid_input("key may not be empty"));
  // A value type the decoders refuse (3, or 5 and above) must not be built either, or a table
  // would be written that no reader can open.
  QUELM_TRY(value_type_from_byte(static_cast<uint8_t>(type)));
  return InternalValue{InternalKey(std::move(user_key), seqno, type), std::move(value)};
}

std::string InternalValue::debug() const {
  const std::string v = value.size() <= 99 ? value.debug() : fmt::format("[ ... {} bytes ]", value.size());
  return key.debug() + " => " + v;
}

}  // namespace quelm::store
