// Box<T>: an owned, never-shared child of a syntax tree or plan node with value semantics:
// copying a Box copies the child, comparing two Boxes compares the children. Unlike
// std::unique_ptr it makes recursive records copyable and comparable with defaulted members.
#pragma once

#include <memory>
#include <utility>

namespace quelm::query {

template <class T>
class Box {
 public:
  Box() = default;  // empty only after a move or for a node being torn down
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

  // Gives up the child; the teardown work lists use this to destroy trees without recursion.
  std::unique_ptr<T> release_owned() { return std::move(p_); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace quelm::query
