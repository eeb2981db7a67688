// CompactionStream: what a flush (and, later, a compaction) writes of a merged stream of
// entries in internal-key order. It drops the versions of a key that no snapshot can read:
// for each entry it looks at the one after it, and when that is an older version of the same
// key below the GC watermark, every further version of the key is discarded; if in addition
// the entry is a weak tombstone and the version right below it a plain value, the weak
// tombstone cancels against it and is discarded too. Everything else passes unchanged: with
// watermark 0 every version of every key is written, tombstones are never evicted, and
// sequence numbers are never rewritten.
//
// An error of the input is handed on in place of the entry being held, which is dropped.
// Not thread-safe: the flush that owns it drives it.
#pragma once

#include <optional>
#include <utility>

#include "store/lsm/merger.h"

namespace quelm::store {

template <class Inner>
class CompactionStream {
 public:
  CompactionStream(Inner inner, SeqNo gc_watermark) : inner_(std::move(inner)), gc_watermark_(gc_watermark) {}

  IterItem next() {
    while (true) {
      IterItem head = pull();
      if (!head || !*head) return head;
      const IterItem& after = peek();
      if (!after) return pull();
      if (!*after || !same_key(**head, **after) || (*after)->key.seqno >= gc_watermark_) return head;

      const bool cancels = (*head)->key.value_type == ValueType::WeakTombstone &&
                           (*after)->key.value_type == ValueType::Value;
      if (IterItem drained = drain_key((*head)->key.user_key.view()); !drained) return drained;
      if (!cancels) return head;
    }
  }

 private:
  static bool same_key(const InternalValue& a, const InternalValue& b) {
    return Slice::compare_bytes(a.key.user_key.view(), b.key.user_key.view()) == 0;
  }

  IterItem pull() {
    if (peeked_) return std::exchange(peeked_, std::nullopt).value();
    return inner_.next();
  }

  const IterItem& peek() {
    if (!peeked_) peeked_ = inner_.next();
    return *peeked_;
  }

  // Discards every further version of `key`; an error is returned (as the item), success as
  // the end.
  IterItem drain_key(ByteView key) {
    while (true) {
      const IterItem& after = peek();
      if (!after) return pull();
      if (!*after || Slice::compare_bytes((*after)->key.user_key.view(), key) != 0) return std::nullopt;
      pull();
    }
  }

  Inner inner_;
  SeqNo gc_watermark_;
  std::optional<IterItem> peeked_;
};

}  // namespace quelm::store
