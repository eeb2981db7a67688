#include <cmath>

#include <fmt/format.h>

#include "index/hnsw_node.h"
#include "index/level.h"

namespace quelm {

Status check_hnsw_config(const HnswConfig& c) {
  if (c.m < 2) return fail(Error::validation("m", fmt::format("m must be at least 2, got {}", c.m)));
  if (c.m_max0 < c.m) {
    return fail(Error::validation(
        "m_max0", fmt::format("the layer-0 bound m_max0 must be at least m ({}), got {}", c.m, c.m_max0)));
  }
  // The largest draw gives the highest level (floor(53 ln 2 x ml)); comparisons with NaN fail.
  if (!(std::isfinite(c.ml) && c.ml > 0.0) || level_from_draw(UINT64_MAX, c.ml) > kMaxHnswLevel) {
    return fail(Error::validation(
        "ml", fmt::format("ml must be a finite number above 0 that draws no level above {}, got {}", kMaxHnswLevel,
                          c.ml)));
  }
  return ok();
}

}  // namespace quelm
