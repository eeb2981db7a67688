// CompactionStream: what a flush or a merge compaction writes of a merged stream of entries in
// internal-key order (user key ascending, newest version first).
//
// For each entry it looks at the one after it. When that is an older version of the same key
// below the GC watermark, no snapshot can read it or anything older: every further version of
// the key is discarded (drained). On top of that:
//   - with `evict_tombstones` (a merge into the last level, where nothing older lies below), a
//     tombstone or weak tombstone that is the oldest version left of its key is discarded;
//   - a weak tombstone whose next version is a plain value below the watermark cancels against
//     it, and both go.
// Every entry that is not a tombstone first passes the stream's filter, which may keep it,
// replace its type and value, or destroy it (flushes pass none: everything is kept). Tombstones
// and drained versions never reach the filter. The dropped callback hears of every version
// drained, every entry destroyed and every entry as it was before a replacement; a blob tree
// counts dead blob bytes with it. Sequence numbers are never rewritten.
//
// With watermark 0, no filter and no eviction every entry passes unchanged.
//
// The first error (of the input or of the filter) is handed on as the next item; an input
// error right after an entry replaces that entry. Not thread-safe: the flush or compaction
// that owns it drives it, and it borrows its filter and callback for its lifetime.
#pragma once

#include <optional>
#include <utility>

#include "store/lsm/merger.h"

namespace quelm::store {

// Told about every entry a stream discards or rewrites.
class DroppedKvCallback {
 public:
  virtual ~DroppedKvCallback() = default;
  virtual void on_dropped(const InternalValue& entry) = 0;
};

// A filter's answer about one entry.
struct StreamFilterVerdict {
  enum class Kind : uint8_t { Keep, Replace, Destroy };
  Kind kind = Kind::Keep;
  ValueType type = ValueType::Value;  // Replace only
  Slice value;                        // Replace only

  static StreamFilterVerdict keep() { return {}; }
  static StreamFilterVerdict replace(ValueType type, Slice value) { return {Kind::Replace, type, std::move(value)}; }
  static StreamFilterVerdict destroy() { return {Kind::Destroy, ValueType::Value, Slice()}; }
};

class StreamFilter {
 public:
  virtual ~StreamFilter() = default;
  virtual StoreResult<StreamFilterVerdict> filter_item(const InternalValue& entry) = 0;
};

struct CompactionStreamSettings {
  SeqNo gc_watermark = 0;
  bool evict_tombstones = false;
  StreamFilter* filter = nullptr;             // none: keep everything
  DroppedKvCallback* dropped_callback = nullptr;  // may be none
};

template <class Inner>
class CompactionStream {
 public:
  CompactionStream(Inner inner, CompactionStreamSettings settings)
      : inner_(std::move(inner)), settings_(settings) {}
  // A flush's stream: the watermark alone.
  CompactionStream(Inner inner, SeqNo gc_watermark)
      : CompactionStream(std::move(inner), CompactionStreamSettings{gc_watermark}) {}

  IterItem next() {
    while (true) {
      IterItem head = pull();
      if (!head || !*head) return head;
      InternalValue& entry = **head;
      if (!entry.is_tombstone()) {
        const bool kept = QUELM_TRY(apply_filter(entry));
        if (!kept) continue;
      }

      const IterItem& after = peek();
      if (!after) return pull();  // the error wins over the entry
      if (!*after || !same_key(entry, **after)) {
        if (entry.is_tombstone() && settings_.evict_tombstones) continue;
        return head;
      }
      if ((*after)->key.seqno >= settings_.gc_watermark) return head;

      const ValueType below = (*after)->key.value_type;
      QUELM_TRY(drain_key(entry.key.user_key.view()));
      if (entry.key.value_type == ValueType::Tombstone && settings_.evict_tombstones) continue;
      if (entry.key.value_type == ValueType::WeakTombstone && below == ValueType::Value) continue;
      return head;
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

  void report(const InternalValue& entry) {
    if (settings_.dropped_callback != nullptr) settings_.dropped_callback->on_dropped(entry);
  }

  // Whether the entry goes on (possibly rewritten) or was destroyed.
  StoreResult<bool> apply_filter(InternalValue& entry) {
    if (settings_.filter == nullptr) return true;
    StreamFilterVerdict verdict = QUELM_TRY(settings_.filter->filter_item(entry));
    switch (verdict.kind) {
      case StreamFilterVerdict::Kind::Keep:
        return true;
      case StreamFilterVerdict::Kind::Replace:
        report(entry);
        entry.key.value_type = verdict.type;
        entry.value = std::move(verdict.value);
        return true;
      case StreamFilterVerdict::Kind::Destroy:
        report(entry);
        return false;
    }
    return true;
  }

  // Discards every further version of `key`, reporting each.
  StoreStatus drain_key(ByteView key) {
    while (true) {
      const IterItem& after = peek();
      if (!after) return store::fail(pull().error());
      if (!*after || Slice::compare_bytes((*after)->key.user_key.view(), key) != 0) return {};
      report(**after);
      pull();
    }
  }

  Inner inner_;
  CompactionStreamSettings settings_;
  std::optional<IterItem> peeked_;
};

}  // namespace quelm::store
