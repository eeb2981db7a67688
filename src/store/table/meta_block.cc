/*
 * Properties can be added in any order, because encode() sorts them first; numeric setters turn
 * their value into bytes and go through bytes().
 */
#include "store/table/meta_block.h"

#include <algorithm>
#include <cstring>

#include "store/table/data_block.h"

namespace quelm::store {

void MetaBlockBuilder::bytes(std::string_view name, ByteView value) {
  entries_.push_back(InternalValue{InternalKey(Slice(name), 0, ValueType::Value), Slice(value)});
}

void MetaBlockBuilder::u64(std::string_view name, uint64_t v) {
  uint8_t b[8];
  encode_fixed64(b, v);
  bytes(name, ByteView(b, 8));
}

void MetaBlockBuilder::u128(std::string_view name, quelm::u128 v) { bytes(name, u128_to_le_bytes(v)); }

void MetaBlockBuilder::f32(std::string_view name, float v) {
  uint32_t bits = 0;
  // Carries the float's bit pattern over unchanged: 1.0f is 0x3F800000.
  std::memcpy(&bits, &v, 4);
  uint8_t b[4];
  encode_fixed32(b, bits);
  bytes(name, ByteView(b, 4));
}

Bytes MetaBlockBuilder::encode() && {
  // std::sort is not stable, so add each name once; equal names end up in unspecified order.
  std::sort(entries_.begin(), entries_.end(),
            [](const InternalValue& a, const InternalValue& b) { return a.key.user_key < b.key.user_key; });
  Bytes payload;
  DataBlock::encode_into(payload, entries_, 1, 0.0f);
  return payload;
}

}  // namespace quelm::store
