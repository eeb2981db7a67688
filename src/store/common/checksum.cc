/*
 * Renders a checksum's 128-bit value as labelled text.
 */
#include "store/common/checksum.h"

namespace quelm::store {

std::string Checksum::debug() const { return "Checksum(" + u128_to_string(value) + ")"; }

}  // namespace quelm::store
