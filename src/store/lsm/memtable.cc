#include "store/lsm/memtable.h"

#include <algorithm>
#include <utility>

namespace quelm::store {

namespace {

InternalValue to_value(const SkipList::Node* n) {
  const SkipList::Entry* e = n->entry();
  return InternalValue{InternalKey(n->user_key(), n->seqno(), e->type), e->value};
}

}  // namespace

uint64_t Memtable::heap_bytes(const Slice& key, const Slice& value) {
  if (key.shares_buffer(value)) return heap_buffer_bytes(uint64_t(key.size()) + value.size());
  return heap_buffer_bytes(key.size()) + heap_buffer_bytes(value.size());
}

Memtable::InsertResult Memtable::insert(InternalValue item) {
  const uint64_t item_size = uint64_t(item.key.user_key.size()) + item.value.size() + kEntryOverhead;
  // Counted before the entry is visible, so a reader never sees more entries than bytes.
  const uint64_t before = approximate_size_.fetch_add(item_size, std::memory_order_acq_rel);
  const uint64_t heap = heap_bytes(item.key.user_key, item.value);
  heap_bytes_.fetch_add(heap, std::memory_order_acq_rel);
  // Racing inserts may each count the other's node as well: the charge errs high.
  const uint64_t arena_before = items_.arena_bytes();

  const SeqNo seqno = item.key.seqno;
  if (items_.insert(std::move(item.key.user_key), seqno, item.key.value_type, std::move(item.value))) {
    len_.fetch_add(1, std::memory_order_acq_rel);
  }
  SeqNo highest = highest_seqno_.load(std::memory_order_relaxed);
  while (highest < seqno &&
         !highest_seqno_.compare_exchange_weak(highest, seqno, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  const uint64_t arena_after = items_.arena_bytes();
  return {item_size, before + item_size, heap + (arena_after - arena_before)};
}

void Memtable::Loader::add(InternalValue item) {
  size_ += uint64_t(item.key.user_key.size()) + item.value.size() + kEntryOverhead;
  heap_bytes_ += heap_bytes(item.key.user_key, item.value);
  highest_seqno_ = std::max(highest_seqno_.value_or(0), item.key.seqno);
  list_.add(std::move(item.key.user_key), item.key.seqno, item.key.value_type, std::move(item.value));
}

void Memtable::Loader::finish() {
  // Counted before the entries are visible, as insert counts them.
  memtable_.approximate_size_.fetch_add(std::exchange(size_, 0), std::memory_order_acq_rel);
  memtable_.heap_bytes_.fetch_add(std::exchange(heap_bytes_, 0), std::memory_order_acq_rel);
  memtable_.len_.fetch_add(list_.finish(), std::memory_order_acq_rel);
  if (const std::optional<SeqNo> seqno = std::exchange(highest_seqno_, std::nullopt)) {
    SeqNo highest = memtable_.highest_seqno_.load(std::memory_order_relaxed);
    while (highest < *seqno && !memtable_.highest_seqno_.compare_exchange_weak(
                                   highest, *seqno, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
  }
}

std::optional<InternalValue> Memtable::get(ByteView key, SeqNo snapshot) const {
  // An empty memtable (the usual case for a tree at rest) costs one load. An entry is counted
  // before its writer raises the visible sequence number, so no read at a visible snapshot
  // misses one this way.
  if (snapshot == 0 || is_empty()) return std::nullopt;
  // Sequence numbers sort descending, so the first entry at or after (key, snapshot - 1) is
  // the key's newest version below the snapshot, if it has one.
  const SkipList::Node* n = items_.seek(key, snapshot - 1);
  if (n == nullptr || n->user_key().view().size() != key.size() ||
      Slice::compare_bytes(n->user_key().view(), key) != 0) {
    return std::nullopt;
  }
  return to_value(n);
}

std::optional<SeqNo> Memtable::get_highest_seqno() const {
  if (is_empty()) return std::nullopt;
  return highest_seqno_.load(std::memory_order_acquire);
}

bool Memtable::Range::above_lo(const SkipList::Node* n) const {
  if (lo_.kind == Bound::Kind::Unbounded) return true;
  const auto c = SkipList::compare(n, lo_.user_key.view(), lo_.seqno);
  return lo_.kind == Bound::Kind::Included ? c >= 0 : c > 0;
}

bool Memtable::Range::below_hi(const SkipList::Node* n) const {
  if (hi_.kind == Bound::Kind::Unbounded) return true;
  const auto c = SkipList::compare(n, hi_.user_key.view(), hi_.seqno);
  return hi_.kind == Bound::Kind::Included ? c <= 0 : c < 0;
}

std::optional<InternalValue> Memtable::Range::next() {
  const SkipList::Node* n = nullptr;
  if (front_started_) {
    n = front_ == nullptr ? nullptr : front_->next(0);
  } else {
    front_started_ = true;
    switch (lo_.kind) {
      case Bound::Kind::Unbounded: n = list_->first(); break;
      case Bound::Kind::Included: n = list_->seek(lo_.user_key.view(), lo_.seqno); break;
      case Bound::Kind::Excluded: n = list_->seek_after(lo_.user_key.view(), lo_.seqno); break;
    }
  }
  // Stop at the upper bound and before anything the back end already yielded.
  if (n == nullptr || !below_hi(n) ||
      (back_started_ && (back_ == nullptr || SkipList::compare(n, back_->user_key().view(), back_->seqno()) >= 0))) {
    front_ = nullptr;
    return std::nullopt;
  }
  front_ = n;
  return to_value(n);
}

std::optional<InternalValue> Memtable::Range::next_back() {
  const SkipList::Node* n = nullptr;
  if (back_started_) {
    n = back_ == nullptr ? nullptr : list_->seek_before(back_->user_key().view(), back_->seqno());
  } else {
    back_started_ = true;
    switch (hi_.kind) {
      case Bound::Kind::Unbounded: n = list_->last(); break;
      case Bound::Kind::Included: n = list_->seek_at_or_before(hi_.user_key.view(), hi_.seqno); break;
      case Bound::Kind::Excluded: n = list_->seek_before(hi_.user_key.view(), hi_.seqno); break;
    }
  }
  if (n == nullptr || !above_lo(n) ||
      (front_started_ && (front_ == nullptr || SkipList::compare(n, front_->user_key().view(), front_->seqno()) <= 0))) {
    back_ = nullptr;
    return std::nullopt;
  }
  back_ = n;
  return to_value(n);
}

}  // namespace quelm::store
