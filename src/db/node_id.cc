#include "db/node_id.h"

#include <algorithm>

#include "base/hash.h"

namespace quelm {

NodeId memory_node_id(std::string_view namespace_, std::string_view key) {
  // Valid names (128-byte namespace, 512-byte key) fit the stack buffer and take the faster
  // one-shot hash; anything longer streams the three pieces. Both give the same value.
  constexpr size_t kJoinedMax = 1024;
  const size_t joined = namespace_.size() + 1 + key.size();
  if (joined <= kJoinedMax) {
    uint8_t buf[kJoinedMax];
    uint8_t* end = std::copy(namespace_.begin(), namespace_.end(), buf);
    *end++ = 0;
    std::copy(key.begin(), key.end(), end);
    return hash128(ByteView(buf, joined));
  }
  static constexpr uint8_t kSeparator = 0;
  Hasher128 h;
  h.update(as_bytes(namespace_));
  h.update(ByteView(&kSeparator, 1));
  h.update(as_bytes(key));
  return h.digest();
}

}  // namespace quelm
