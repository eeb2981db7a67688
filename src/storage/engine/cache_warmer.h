// CacheWarmer: co-access statistics of node reads, which let a single-node read warm the node
// cache with the nodes usually read alongside it. One lives in the engine's CacheLayer for the
// engine's life; nothing of it is persisted.
//
// This version holds no statistics yet: the node reads record into it once they are wired.
// Thread-safety: it guards its own state; the CacheLayer takes no lock for it.
#pragma once

#include <cstdint>

namespace quelm {

class CacheWarmer {
 public:
  static constexpr uint64_t kPrefetchLimit = 8;
  static constexpr uint64_t kPairLimit = 1'000'000;
  static constexpr uint32_t kCoAccessThreshold = 3;
};

}  // namespace quelm
