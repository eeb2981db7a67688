// The two metadata filter tests of listings, counts, deletions by filter and every search
// leg. Both compare with Value's own equality and order (model/value.h): kinds order first,
// so an Int never equals a Float and any Int is below any Float. Filters see only a
// record's metadata, never its reserved attributes. Pure, thread-safe, allocation-free.
#pragma once

#include <span>

#include "model/value.h"

namespace quelm {

// True when every (name, value) filter names a metadata field holding an equal value; an
// empty filter map admits every record.
bool matches_memory_filters(const Metadata& metadata, const Metadata& filters);

// True when every item passes (record value on the left: Gt 5 keeps fields above 5); an
// item on a missing field fails, Neq included. An empty list admits every record.
bool matches_advanced_filters(const Metadata& metadata, std::span<const MemoryFilterItem> items);

}  // namespace quelm
