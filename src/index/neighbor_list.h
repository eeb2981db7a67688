// NeighborList: the ordered list of neighbour ids of one node on one layer of the proximity
// graph, as the index file stores it and as the index hands lists in and out by id (inside the
// index, lists are 32-bit slots in the node store). The first 32 ids live inside the object,
// so the usual lists need no heap allocation; a longer list moves to a heap buffer. The list
// enforces no bound and allows duplicates.
//
// A plain value; not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

#include "base/id128.h"

namespace quelm {

class NeighborList {
 public:
  static constexpr uint32_t kInline = 32;

  NeighborList() = default;
  NeighborList(std::initializer_list<u128> ids) { assign(ids.begin(), ids.size()); }
  explicit NeighborList(std::span<const u128> ids) { assign(ids.data(), ids.size()); }
  NeighborList(const NeighborList& o) { assign(o.data(), o.size()); }
  NeighborList(NeighborList&& o) noexcept { steal(o); }
  NeighborList& operator=(const NeighborList& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  NeighborList& operator=(NeighborList&& o) noexcept {
    if (this != &o) {
      free_heap();
      steal(o);
    }
    return *this;
  }
  ~NeighborList() { free_heap(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return heap_ ? cap_ : kInline; }
  bool on_heap() const { return heap_ != nullptr; }
  const u128* data() const { return heap_ ? heap_ : inline_; }
  u128* data() { return heap_ ? heap_ : inline_; }
  const u128* begin() const { return data(); }
  const u128* end() const { return data() + size_; }
  u128 operator[](size_t i) const { return data()[i]; }
  std::span<const u128> span() const { return {data(), size_}; }

  bool contains(u128 id) const { return std::find(begin(), end(), id) != end(); }

  void push_back(u128 id) {
    if (size_ == capacity()) grow(size_ + 1);
    data()[size_++] = id;
  }
  // Empties the list and keeps its capacity.
  void clear() { size_ = 0; }
  // Empties the list and gives back any heap buffer.
  void reset() {
    free_heap();
    size_ = 0;
  }
  void reserve(size_t n) {
    if (n > capacity()) grow(n);
  }
  // Keeps the ids for which keep(id) is true, in order.
  template <class P>
  void retain(P&& keep) {
    u128* d = data();
    uint32_t w = 0;
    for (uint32_t r = 0; r < size_; ++r)
      if (keep(d[r])) d[w++] = d[r];
    size_ = w;
  }
  void assign(const u128* ids, size_t n) {
    size_ = 0;
    reserve(n);
    if (n) std::memmove(data(), ids, n * sizeof(u128));
    size_ = static_cast<uint32_t>(n);
  }

  friend bool operator==(const NeighborList& a, const NeighborList& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void grow(size_t need) {
    size_t cap = std::max<size_t>(need, capacity() * 2);
    u128* fresh = new u128[cap];
    if (size_) std::memcpy(fresh, data(), size_ * sizeof(u128));
    free_heap();
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(cap);
  }
  void free_heap() {
    delete[] heap_;
    heap_ = nullptr;
    cap_ = 0;
  }
  void steal(NeighborList& o) {
    size_ = o.size_;
    if (o.heap_) {
      heap_ = o.heap_;
      cap_ = o.cap_;
      o.heap_ = nullptr;
      o.cap_ = 0;
    } else {
      heap_ = nullptr;
      cap_ = 0;
      if (size_) std::memcpy(inline_, o.inline_, size_ * sizeof(u128));
    }
    o.size_ = 0;
  }

  // The header first: a reader of a long list then finds the heap pointer and the length in the
  // list's first bytes, next to whatever the owner keeps in front of it.
  u128* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  u128 inline_[kInline];
};

}  // namespace quelm
