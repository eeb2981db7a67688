// Merger: the k-way merge of sorted entry sources into one stream in internal-key order (user
// key ascending, sequence number descending), read from the front, the back, or both. Range
// reads merge memtables, tables and runs through it; a flush merges its sealed memtables; a
// compaction merges the scanners of its input runs.
//
// A source yields entries in internal-key order, an error item, or its end (IterItem). The
// merge holds one min-max interval heap of (source index, entry), at most one entry per
// source per direction: each direction is primed lazily on its first call (the first item of
// every source), and each entry popped is replaced by the next item of its source from the
// same end. Both directions share the heap, so calls may be mixed: every entry of a source is
// taken from it once, from one end or the other, and the two ends meet without overlap.
// Entries with equal user key and sequence number come out in no defined order.
//
// Errors: a source's error is handed out in place of the entry that was popped (which is
// dropped); while priming, the first error is handed out at once and priming resumes with the
// next source on the following call. Consumers stop at the first error.
//
// Not thread-safe: one thread at a time; it may move between threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "store/common/error.h"
#include "store/common/internal_key.h"
#include "store/lsm/interval_heap.h"

namespace quelm::store {

// One step of a source: an entry, an error, or the end (nullopt).
using IterItem = StoreResult<std::optional<InternalValue>>;

// A source read front to back.
class ForwardSource {
 public:
  virtual ~ForwardSource() = default;
  virtual IterItem next() = 0;
};

// A source read from either end; the two ends never cross.
class DoubleEndedSource : public ForwardSource {
 public:
  virtual IterItem next_back() = 0;
};

template <class Source>
  requires std::derived_from<Source, ForwardSource>
class Merger {
 public:
  explicit Merger(std::vector<std::unique_ptr<Source>> sources)
      : sources_(std::move(sources)), heap_(sources_.size()) {}

  IterItem next() {
    if (!front_primed_) {
      while (front_primed_count_ < sources_.size()) {
        const size_t i = front_primed_count_++;
        IterItem first = sources_[i]->next();
        if (!first) return first;
        if (*first) heap_.push(HeapItem{i, std::move(**first)});
      }
      front_primed_ = true;
    }
    if (heap_.empty()) return std::nullopt;
    HeapItem top = heap_.pop_min();
    IterItem refill = sources_[top.source]->next();
    if (!refill) return refill;
    if (*refill) heap_.push(HeapItem{top.source, std::move(**refill)});
    return std::move(top.value);
  }

  IterItem next_back()
    requires std::derived_from<Source, DoubleEndedSource>
  {
    if (!back_primed_) {
      while (back_primed_count_ < sources_.size()) {
        const size_t i = back_primed_count_++;
        IterItem last = sources_[i]->next_back();
        if (!last) return last;
        if (*last) heap_.push(HeapItem{i, std::move(**last)});
      }
      back_primed_ = true;
    }
    if (heap_.empty()) return std::nullopt;
    HeapItem top = heap_.pop_max();
    IterItem refill = sources_[top.source]->next_back();
    if (!refill) return refill;
    if (*refill) heap_.push(HeapItem{top.source, std::move(**refill)});
    return std::move(top.value);
  }

  size_t source_count() const { return sources_.size(); }

 private:
  struct HeapItem {
    size_t source;
    InternalValue value;
  };
  struct Less {
    bool operator()(const HeapItem& a, const HeapItem& b) const { return a.value.key < b.value.key; }
  };

  std::vector<std::unique_ptr<Source>> sources_;
  IntervalHeap<HeapItem, Less> heap_;
  size_t front_primed_count_ = 0;
  size_t back_primed_count_ = 0;
  bool front_primed_ = false;
  bool back_primed_ = false;
};

}  // namespace quelm::store
