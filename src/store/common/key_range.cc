/*
 * Tests a closed key range against the two ends of a range read.
 */
#include "store/common/key_range.h"

namespace quelm::store {

bool KeyRange::overlaps_with_bounds(const Bound& start, const Bound& end) const {
  bool lo_ok = true;
  switch (start.kind) {
    case Bound::Kind::Included: lo_ok = start.key <= max; break;
    case Bound::Kind::Excluded: lo_ok = start.key < max; break;
    case Bound::Kind::Unbounded: break;
  }
  bool hi_ok = true;
  // Both ends must pass. For keys c to f, an end excluded at c fails, while one included at c
  // overlaps.
  switch (end.kind) {
    case Bound::Kind::Included: hi_ok = end.key >= min; break;
    case Bound::Kind::Excluded: hi_ok = end.key > min; break;
    case Bound::Kind::Unbounded: break;
  }
  return lo_ok && hi_ok;
}

}  // namespace quelm::store
