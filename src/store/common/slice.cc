/*
 * Builds the buffers that slices share. A builder allocates memory of a checked length, its
 * creator fills it, and freeze hands it to a Slice, which offers no way to write to it. Sub-slices
 * keep that same buffer and differ only in pointer and size.
 */
#include "store/common/slice.h"

#include <fmt/format.h>

#include <limits>

#include "store/common/fatal.h"

namespace quelm::store {

namespace {

uint32_t checked_len(size_t len) {
  if (len > std::numeric_limits<uint32_t>::max()) fatal("byte slice too long");
  return static_cast<uint32_t>(len);
}

}  // namespace

SliceBuilder::SliceBuilder(size_t len) : size_(checked_len(len)) {
  if (len > 0) buf_ = std::make_shared_for_overwrite<uint8_t[]>(len);
}

Slice SliceBuilder::freeze(size_t len) && {
  if (len > size_) fatal("slice builder frozen past its length");
  // Read before buf_ is moved from, which leaves it null.
  const uint8_t* p = buf_.get();
  return Slice(std::move(buf_), p, static_cast<uint32_t>(len));
}

Slice SliceBuilder::freeze() && { return std::move(*this).freeze(size_); }

Slice::Slice(ByteView bytes) {
  SliceBuilder b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  *this = std::move(b).freeze();
}

Slice Slice::fused(ByteView left, ByteView right) {
  SliceBuilder b(left.size() + right.size());
  if (!left.empty()) std::memcpy(b.data(), left.data(), left.size());
  if (!right.empty()) std::memcpy(b.data() + left.size(), right.data(), right.size());
  return std::move(b).freeze();
}

Slice Slice::slice(size_t begin, size_t end) const {
  if (begin > end || end > size_) fatal("sub-slice out of range");
  // With begin equal to end the result is empty yet still shares the buffer; slice(2, 5) starts at
  // data_ + 2 with size 3.
  return Slice(buf_, data_ + begin, static_cast<uint32_t>(end - begin));
}

std::string Slice::debug() const { return fmt::format("Slice([{}])", fmt::join(view(), ", ")); }

}  // namespace quelm::store
