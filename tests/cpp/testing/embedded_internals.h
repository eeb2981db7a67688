// EmbeddedInternals: the tests' reach into what the copies of a database handle share beyond
// the engine, which the handle keeps to its own files; code under src/ never uses it.
#pragma once

#include <mutex>

#include "db/embedded.h"

namespace quelm::testing {

struct EmbeddedInternals {
  // Held by supersede for its whole run, through every copy of the handle.
  static std::mutex& supersede_lock(const Embedded& h) { return *h.supersede_; }
};

}  // namespace quelm::testing
