// KeyRange: the user keys from `min` to `max`, both included; a table's key range is its
// first and last user key. Plain value.
#pragma once

#include <optional>

#include "store/common/slice.h"

namespace quelm::store {

// One end of a range read: included, excluded or unbounded.
struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  Slice key;

  static Bound included(Slice k) { return {Kind::Included, std::move(k)}; }
  static Bound excluded(Slice k) { return {Kind::Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
};

struct KeyRange {
  Slice min;
  Slice max;

  // Whether some key lies both in this range and between `start` and `end`.
  bool overlaps_with_bounds(const Bound& start, const Bound& end) const;
};

}  // namespace quelm::store
