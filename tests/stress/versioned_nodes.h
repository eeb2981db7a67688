// What the stress targets write: versions of a node whose content is a fixed function of the
// node's id and the version, so that any thread can tell from what it reads which version it
// is and whether all of it is that version's.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "model/node.h"

namespace quelm::stress {

// The `dim` floats of version `version` of node `id`, normally distributed.
inline std::vector<float> versioned_vector(uint64_t id, uint64_t version, size_t dim) {
  std::mt19937_64 g(id * 0x9E3779B97F4A7C15ull ^ (version + 1) * 0xD1B54A32D192ED03ull);
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (float& x : v) x = d(g);
  return v;
}

// The version a node read names in its field "v", or nothing when it names none.
inline std::optional<uint64_t> version_in(const UnifiedNode& n) {
  const FieldValue* v = n.get_field("v");
  const int64_t* i = v ? v->get_if<FieldKind::Int>() : nullptr;
  if (!i || *i < 0) return std::nullopt;
  return uint64_t(*i);
}

}  // namespace quelm::stress
