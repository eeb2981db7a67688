// Slice: an immutable byte string with shared ownership, for user keys, values, block
// contents and file reads. Copies and sub-slices share one reference-counted buffer, so a key
// taken out of a block keeps the block's bytes alive without copying them. At most
// 4,294,967,295 bytes.
//
// Thread-safety: the reference count is atomic and the bytes never change once a Slice
// exists, so Slices are shared freely between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/codec.h"

namespace quelm::store {

class Slice;

// A buffer of unspecified content that its creator fills before turning it into a Slice;
// used to read file bytes straight into a Slice.
class SliceBuilder {
 public:
  explicit SliceBuilder(size_t len);
  uint8_t* data() { return buf_.get(); }
  size_t size() const { return size_; }
  // The first `len` bytes (len <= size()) become the Slice.
  Slice freeze(size_t len) &&;
  Slice freeze() &&;

 private:
  std::shared_ptr<uint8_t[]> buf_;
  uint32_t size_;
};

class Slice {
 public:
  Slice() = default;
  // Copies.
  explicit Slice(ByteView bytes);
  explicit Slice(std::string_view bytes) : Slice(as_bytes(bytes)) {}
  explicit Slice(const char* text) : Slice(std::string_view(text)) {}

  static SliceBuilder builder_unzeroed(size_t len) { return SliceBuilder(len); }
  // One new Slice holding `left` then `right`.
  static Slice fused(ByteView left, ByteView right);

  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_, size_}; }
  std::string_view str() const { return as_chars(view()); }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // Bytes [begin, end), sharing this Slice's buffer.
  Slice slice(size_t begin, size_t end) const;

  // Whether both keep the same heap buffer alive (false when either holds none).
  bool shares_buffer(const Slice& other) const { return buf_ != nullptr && buf_ == other.buf_; }

  // "Slice([97, 98])".
  std::string debug() const;

  friend bool operator==(const Slice& a, const Slice& b) { return a.view_eq(b.view()); }
  friend std::strong_ordering operator<=>(const Slice& a, const Slice& b) { return compare_bytes(a.view(), b.view()); }

  static std::strong_ordering compare_bytes(ByteView a, ByteView b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
  }

 private:
  friend class SliceBuilder;
  Slice(std::shared_ptr<const uint8_t[]> buf, const uint8_t* data, uint32_t size)
      : buf_(std::move(buf)), data_(data), size_(size) {}
  bool view_eq(ByteView other) const {
    return other.size() == size_ && (size_ == 0 || std::memcmp(data_, other.data(), size_) == 0);
  }

  std::shared_ptr<const uint8_t[]> buf_;
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

}  // namespace quelm::store
