// The two forms quantisation maintenance moves an index entry between: 32-bit floats and
// signed 8-bit codes with one 32-bit scale, where code q stands for q * scale / 127.
#pragma once

#include <optional>
#include <span>

#include "model/vector.h"

namespace quelm {

// Codes of `values` scaled by their largest magnitude m (scale m, or 1.0 when m is below
// kEps, so an all-zero vector keeps scale 1.0): each value times 127 / scale (that factor
// computed once as a float), rounded half away from zero and held to [-127, 127]. Nothing for
// a vector with a non-finite value.
std::optional<vec::Sq8> sq8_form(std::span<const float> values);

// The floats the codes stand for: q * (scale / 127).
vec::Full full_form(const vec::Sq8& codes);

}  // namespace quelm
