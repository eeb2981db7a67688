// Memtable: the in-memory buffer of a tree's newest writes, a map from internal key to value
// in internal-key order (user key ascending, sequence number descending; the value type takes
// no part). One entry per (user key, sequence number): inserting an equal key replaces the
// entry. Callers assign sequence numbers; the memtable stores them unchanged. Its nodes, and
// the entries that inserts replaced, stay in the skip list's arena until the memtable is
// destroyed; the key and value bytes stay in their own heap buffers, shared with the writer.
// Two sizes are kept: `size` counts what was inserted (key + value + 64 an entry), which is
// what rotation and flushes go by, and `memory_usage` what the process really holds for it
// (the arena's nodes and the entries' buffers), which is about twice as much for small
// entries and what a database-wide memory limit must go by.
//
// Thread-safety: every method may be called from any number of threads at once, without
// locks (the skip list is lock-free, the counters are atomics). A read sees an entry whole or
// not at all. A Range reads the memtable it came from, which must outlive it (holders keep
// the memtable's shared pointer alongside).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "store/common/internal_key.h"
#include "store/common/key_range.h"
#include "store/lsm/skiplist.h"

namespace quelm::store {

// One end of a range over internal keys.
struct InternalBound {
  Bound::Kind kind = Bound::Kind::Unbounded;
  Slice user_key;
  SeqNo seqno = 0;

  static InternalBound included(Slice key, SeqNo seqno) { return {Bound::Kind::Included, std::move(key), seqno}; }
  static InternalBound excluded(Slice key, SeqNo seqno) { return {Bound::Kind::Excluded, std::move(key), seqno}; }
  static InternalBound unbounded() { return {}; }
};

class Memtable {
 public:
  // The charge per entry on top of its key and value bytes.
  static constexpr uint64_t kEntryOverhead = 64;

  // What the heap holds for one heap buffer of `bytes` bytes made by Slice: the bytes, the
  // shared-ownership control block beside them and the allocator's chunk header, rounded to
  // the allocator's 16-byte chunks.
  static constexpr uint64_t kSliceControlBytes = 16;
  static constexpr uint64_t kMallocHeaderBytes = 8;
  static constexpr uint64_t kMallocChunkBytes = 16;
  static uint64_t heap_buffer_bytes(uint64_t bytes) {
    if (bytes == 0) return 0;
    const uint64_t raw = bytes + kSliceControlBytes + kMallocHeaderBytes;
    return (raw + kMallocChunkBytes - 1) / kMallocChunkBytes * kMallocChunkBytes;
  }
  // The heap bytes an entry's key and value hold: one buffer when they share one (as writes
  // make them), else one each.
  static uint64_t heap_bytes(const Slice& key, const Slice& value);

  struct InsertResult {
    uint64_t item_size;
    uint64_t size_after;  // approximate_size after this insert
    // The memory_usage this insert added: its buffers and its node (or replacing entry) in
    // the arena. Summed over the inserts, the memtable's memory_usage less its head node.
    uint64_t memory_charge = 0;
    friend bool operator==(const InsertResult&, const InsertResult&) = default;
  };

  // The entries between two bounds, in memtable order, read from either end; the two ends
  // never cross. Entries inserted while a Range is read may or may not be seen.
  class Range {
   public:
    std::optional<InternalValue> next();
    std::optional<InternalValue> next_back();

   private:
    friend class Memtable;
    Range(const SkipList& list, InternalBound lo, InternalBound hi) : list_(&list), lo_(std::move(lo)), hi_(std::move(hi)) {}
    bool above_lo(const SkipList::Node* n) const;
    bool below_hi(const SkipList::Node* n) const;

    const SkipList* list_;
    InternalBound lo_;
    InternalBound hi_;
    const SkipList::Node* front_ = nullptr;  // last node yielded by next()
    const SkipList::Node* back_ = nullptr;   // last node yielded by next_back()
    bool front_started_ = false;
    bool back_started_ = false;
  };

  explicit Memtable(uint64_t id = 0) : id_(id) {}
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Takes the entry over. Returns its item size (key + value + 64) and the memtable's size
  // after adding it; the size counts every insert, also one that replaced an entry.
  InsertResult insert(InternalValue item);

  // Fills the memtable with many entries, as inserting them one by one in the order added
  // would (the same entries, counters and sizes), faster when the memtable was empty: a replay
  // of a journal (SkipList::Loader). The entries are counted and visible once finish returns;
  // a loader dropped before drops them. No other thread may use the memtable from the first
  // add to the end of finish.
  class Loader {
   public:
    explicit Loader(Memtable& memtable) : memtable_(memtable), list_(memtable.items_) {}
    void add(InternalValue item);
    void finish();

   private:
    Memtable& memtable_;
    SkipList::Loader list_;
    uint64_t size_ = 0;
    uint64_t heap_bytes_ = 0;
    std::optional<SeqNo> highest_seqno_;
  };

  // The newest entry of `key` with a sequence number below `snapshot`; nothing is visible at
  // snapshot 0. Tombstones are returned like values.
  std::optional<InternalValue> get(ByteView key, SeqNo snapshot) const;

  Range iter() const { return range(InternalBound::unbounded(), InternalBound::unbounded()); }
  Range range(InternalBound lo, InternalBound hi) const { return Range(items_, std::move(lo), std::move(hi)); }

  uint64_t id() const { return id_; }
  uint64_t size() const { return approximate_size_.load(std::memory_order_acquire); }
  // The bytes the memtable holds in memory: its arena's nodes and its entries' buffers.
  uint64_t memory_usage() const {
    return items_.arena_bytes() + heap_bytes_.load(std::memory_order_acquire);
  }
  std::optional<SeqNo> get_highest_seqno() const;
  size_t len() const { return len_.load(std::memory_order_acquire); }
  bool is_empty() const { return len() == 0; }

  // The store's journal that was taking writes when the memtable was sealed (none when the
  // sealer named none): every write of the keyspace after the memtable's lies in it or later.
  void set_sealed_in_journal(uint64_t journal) { sealed_in_journal_.store(journal + 1, std::memory_order_release); }
  std::optional<uint64_t> sealed_in_journal() const {
    const uint64_t stored = sealed_in_journal_.load(std::memory_order_acquire);
    return stored == 0 ? std::nullopt : std::optional<uint64_t>(stored - 1);
  }

 private:
  const uint64_t id_;
  SkipList items_;
  std::atomic<uint64_t> approximate_size_{0};
  std::atomic<uint64_t> heap_bytes_{0};
  std::atomic<SeqNo> highest_seqno_{0};
  std::atomic<size_t> len_{0};
  std::atomic<uint64_t> sealed_in_journal_{0};  // the journal's id + 1; 0: none
};

}  // namespace quelm::store
