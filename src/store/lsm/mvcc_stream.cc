#include "store/lsm/mvcc_stream.h"

namespace quelm::store {

IterItem MvccStream::next() {
  IterItem head = inner_.next();
  if (!head || !*head) return head;
  const ByteView key = (*head)->key.user_key.view();
  while (true) {
    std::optional<IterItem> older =
        inner_.next_if([&](const InternalValue& e) { return Slice::compare_bytes(e.key.user_key.view(), key) == 0; });
    if (!older) return head;
    if (!*older) return std::move(*older);
  }
}

IterItem MvccStream::next_back() {
  while (true) {
    IterItem tail = inner_.next_back();
    if (!tail || !*tail) return tail;
    const IterItem& before = inner_.peek_back();
    if (!before) return inner_.next_back();
    if (!*before) return tail;
    // A newer version of the same key is still to come from the back: this one is shadowed.
    if (Slice::compare_bytes((*before)->key.user_key.view(), (*tail)->key.user_key.view()) != 0) return tail;
  }
}

}  // namespace quelm::store
