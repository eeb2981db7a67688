// IntervalHeap: a double-ended priority queue (a min-max interval heap) in one array. Node i
// holds the pair at positions 2i (its low end) and 2i + 1 (its high end); the last node may
// hold one element, which is both ends. Every node's interval lies inside its parent's, so the
// low ends form a min-heap, the high ends a max-heap, and the smallest and the largest element
// sit at positions 0 and 1. Push and both pops take O(log n) comparisons and moves.
//
// Elements that compare equal come out in no defined order. Not thread-safe: one owner.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace quelm::store {

template <class T, class Less>
class IntervalHeap {
 public:
  IntervalHeap() = default;
  explicit IntervalHeap(size_t capacity, Less less = Less()) : less_(std::move(less)) { a_.reserve(capacity); }

  bool empty() const { return a_.empty(); }
  size_t size() const { return a_.size(); }

  const T& min() const {
    assert(!a_.empty());
    return a_[0];
  }
  const T& max() const {
    assert(!a_.empty());
    return a_.size() == 1 ? a_[0] : a_[1];
  }

  void push(T value) {
    a_.push_back(std::move(value));
    const size_t i = a_.size() - 1;
    if (i == 0) return;
    if (i % 2 == 1) {
      // The new element is the high end of a node whose low end is a_[i - 1].
      if (less_(a_[i], a_[i - 1])) {
        std::swap(a_[i], a_[i - 1]);
        sift_up_min(i - 1);
      } else {
        sift_up_max(i);
      }
      return;
    }
    // A node of its own: it can only break its parent's bounds on one side.
    const size_t parent = (i / 2 - 1) / 2;
    if (less_(a_[i], a_[2 * parent])) {
      sift_up_min(i);
    } else if (less_(a_[2 * parent + 1], a_[i])) {
      sift_up_max(i);
    }
  }

  T pop_min() {
    assert(!a_.empty());
    T out = std::move(a_[0]);
    if (a_.size() == 1) {
      a_.pop_back();
      return out;
    }
    a_[0] = std::move(a_.back());
    a_.pop_back();
    sift_down_min();
    return out;
  }

  T pop_max() {
    assert(!a_.empty());
    if (a_.size() <= 2) {
      T out = std::move(a_.back());
      a_.pop_back();
      return out;
    }
    T out = std::move(a_[1]);
    a_[1] = std::move(a_.back());
    a_.pop_back();
    sift_down_max();
    return out;
  }

 private:
  // Moves the low end at position i (even) up while it is below its parent's low end.
  void sift_up_min(size_t i) {
    while (i >= 2) {
      const size_t parent_lo = 2 * ((i / 2 - 1) / 2);
      if (!less_(a_[i], a_[parent_lo])) break;
      std::swap(a_[i], a_[parent_lo]);
      i = parent_lo;
    }
  }

  // Moves the high end at position i (odd, or the last single element) up while it is above
  // its parent's high end.
  void sift_up_max(size_t i) {
    while (i >= 2) {
      const size_t parent_hi = 2 * ((i / 2 - 1) / 2) + 1;
      if (!less_(a_[parent_hi], a_[i])) break;
      std::swap(a_[i], a_[parent_hi]);
      i = parent_hi;
    }
  }

  // Keeps node `node`'s ends in order.
  void order_node(size_t node) {
    const size_t lo = 2 * node;
    if (lo + 1 < a_.size() && less_(a_[lo + 1], a_[lo])) std::swap(a_[lo], a_[lo + 1]);
  }

  void sift_down_min() {
    const size_t n = a_.size();
    size_t node = 0;
    order_node(0);
    while (true) {
      const size_t left = 2 * node + 1;
      if (2 * left >= n) return;
      size_t child = left;
      if (2 * (left + 1) < n && less_(a_[2 * (left + 1)], a_[2 * left])) child = left + 1;
      if (!less_(a_[2 * child], a_[2 * node])) return;
      std::swap(a_[2 * child], a_[2 * node]);
      order_node(child);
      node = child;
    }
  }

  // The high end of a node: its second element, or its only one.
  size_t hi_of(size_t node) const { return 2 * node + 1 < a_.size() ? 2 * node + 1 : 2 * node; }

  void sift_down_max() {
    const size_t n = a_.size();
    size_t node = 0;
    order_node(0);
    while (true) {
      const size_t left = 2 * node + 1;
      if (2 * left >= n) return;
      size_t child = left;
      if (2 * (left + 1) < n && less_(a_[hi_of(left)], a_[hi_of(left + 1)])) child = left + 1;
      const size_t here = hi_of(node);
      const size_t there = hi_of(child);
      if (!less_(a_[here], a_[there])) return;
      std::swap(a_[here], a_[there]);
      order_node(child);
      node = child;
    }
  }

  std::vector<T> a_;
  Less less_;
};

}  // namespace quelm::store
