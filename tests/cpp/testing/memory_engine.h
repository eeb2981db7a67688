// A storage engine kept in memory for the tests of the database layer: opened in a scratch
// folder over a FailingBackend that the test keeps, so it can read what reached the backend
// and fail chosen calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/engine/storage_engine.h"
#include "testing/failing_backend.h"
#include "testing/temp_dir.h"

namespace quelm::testing {

struct MemoryEngine {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::shared_ptr<FailingBackend> backend = std::make_shared<FailingBackend>();
  std::shared_ptr<StorageEngine> engine;

  StorageEngine& operator*() const { return *engine; }
  StorageEngine* operator->() const { return engine.get(); }
};

namespace detail {
// The backend the next open is handed; opens of these tests run one at a time.
inline std::shared_ptr<StorageBackend>& next_backend() {
  static std::shared_ptr<StorageBackend> backend;
  return backend;
}
inline Result<std::shared_ptr<StorageBackend>> next_backend_factory(const std::filesystem::path&, const Config&, const std::shared_ptr<FileOps>&) {
  return std::exchange(next_backend(), nullptr);
}
}  // namespace detail

inline MemoryEngine open_memory_engine(Config config = {}) {
  MemoryEngine m;
  config.file_lock_timeout_ms = 0;
  EngineOpenOptions options;
  options.registry.register_factory(BackendKind::Ostrel, &detail::next_backend_factory);
  detail::next_backend() = m.backend;
  auto engine = StorageEngine::open_with_config(*m.dir / "db", config, std::move(options));
  EXPECT_TRUE(engine.has_value()) << engine.error().message();
  if (engine) m.engine = std::move(*engine);
  return m;
}

}  // namespace quelm::testing
