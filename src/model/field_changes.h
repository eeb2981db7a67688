// The difference between two versions of a node's fields, walked once in name order: what a
// writer that keeps a derived structure of the fields (counts, lists per value) must take out
// and put in, and nothing it may leave alone.
#pragma once

#include "model/node.h"

namespace quelm {

// Calls change(name, before, after) for each name of either map whose value differs between
// them, in name order; `before` is null for a name only `next` holds, `after` for one only
// `previous` holds. Values compare as FieldValue does: a NaN value always differs.
template <typename Change>
void for_each_field_change(const FieldMap& previous, const FieldMap& next, Change&& change) {
  auto b = previous.begin();
  auto a = next.begin();
  while (b != previous.end() || a != next.end()) {
    const int order = b == previous.end() ? 1 : a == next.end() ? -1 : b->first.compare(a->first);
    if (order < 0) {
      change(b->first, &b->second, nullptr);
      ++b;
    } else if (order > 0) {
      change(a->first, nullptr, &a->second);
      ++a;
    } else {
      if (!(b->second == a->second)) change(a->first, &b->second, &a->second);
      ++b;
      ++a;
    }
  }
}

}  // namespace quelm
