/*
 * Prints a message of explicit length to standard error, then aborts without running destructors.
 */
#include "store/common/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace quelm::store {

void fatal(std::string_view message) {
  std::fprintf(stderr, "quelm store: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace quelm::store
