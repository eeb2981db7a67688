// InternalKey and InternalValue: one version of one user key, and the entry that carries it.
// Internal keys sort by user key ascending, then by sequence number descending, so the newest
// version of a key comes first; the value type takes no part in the order. Plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "store/common/error.h"
#include "store/common/slice.h"
#include "store/common/value_type.h"

namespace quelm::store {

using SeqNo = uint64_t;

inline constexpr size_t kMaxUserKeyLen = 65535;

struct InternalKey {
  Slice user_key;
  SeqNo seqno = 0;
  ValueType value_type = ValueType::Value;

  InternalKey() = default;
  InternalKey(Slice key, SeqNo s, ValueType t) : user_key(std::move(key)), seqno(s), value_type(t) {}

  // "Slice([97]):5:V".
  std::string debug() const;

  friend bool operator==(const InternalKey& a, const InternalKey& b) {
    return a.seqno == b.seqno && a.user_key == b.user_key;
  }
  friend std::strong_ordering operator<=>(const InternalKey& a, const InternalKey& b) {
    return compare(a.user_key.view(), a.seqno, b.user_key.view(), b.seqno);
  }
  // The internal-key order over raw parts.
  static std::strong_ordering compare(ByteView a_key, SeqNo a_seqno, ByteView b_key, SeqNo b_seqno) {
    const auto c = Slice::compare_bytes(a_key, b_key);
    if (c != 0) return c;
    return b_seqno <=> a_seqno;
  }
};

struct InternalValue {
  InternalKey key;
  Slice value;  // empty for tombstones

  // The user key must be 1 to 65535 bytes long; a longer key fails first with the message
  // "keys can be 65535 bytes in length", an empty one with "key may not be empty" (both as
  // InvalidInput I/O errors, so a caller can pass them on). A value type without a code
  // (3, 5 and above) fails with InvalidTag(("ValueType", code)).
  static StoreResult<InternalValue> from_components(Slice user_key, Slice value, SeqNo seqno, ValueType type);
  static StoreResult<InternalValue> from_components(ByteView user_key, ByteView value, SeqNo seqno, ValueType type) {
    return from_components(Slice(user_key), Slice(value), seqno, type);
  }

  bool is_tombstone() const { return store::is_tombstone(key.value_type); }

  // "<key debug> => <value>", the value as a Slice debug form or "[ ... N bytes ]" when it
  // is longer than 99 bytes.
  std::string debug() const;

  friend bool operator==(const InternalValue& a, const InternalValue& b) { return a.key == b.key; }
  friend std::strong_ordering operator<=>(const InternalValue& a, const InternalValue& b) { return a.key <=> b.key; }
};

}  // namespace quelm::store
