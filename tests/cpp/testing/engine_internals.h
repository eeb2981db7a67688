// EngineInternals: the tests' reach into a storage engine's parts, which the engine keeps to
// its own files. Tests, stress targets and benchmarks use it to seed or inspect what the
// engine holds (the raw backend, the caches, the segments, the scalar index, the insert lock)
// where no operation shows it; code under src/ never does.
#pragma once

#include <mutex>

#include "storage/engine/storage_engine.h"

namespace quelm::testing {

struct EngineInternals {
  // The backend itself: writes to every partition, the node write road's included.
  static StorageBackend& backend(const StorageEngine& engine) { return engine.backend(); }
  static CacheLayer& cache(const StorageEngine& engine) { return engine.cache(); }
  static VstoreSegments& segments(const StorageEngine& engine) { return engine.segments(); }
  static ScalarIndex& scalar_index(const StorageEngine& engine) { return engine.scalar_index(); }
  static std::timed_mutex& insert_lock(const StorageEngine& engine) { return engine.insert_lock(); }
};

}  // namespace quelm::testing
