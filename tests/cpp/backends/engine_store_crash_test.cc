// The engine's crash test of its open over the default backend: the keyspace store in the
// database folder, so that kills also land in the store's creation and recovery.
#include <gtest/gtest.h>

#include "backends/ostrel_backend.h"
#include "storage/engine/engine_open_crash.h"

namespace quelm::engine_store_crash_test {
namespace {

TEST(EngineStoreCrash, OpensKilledDuringReplayAgreeWithAnUninterruptedReplay) {
  testing::engine_open_crash::run_open_crash_rounds([] {
    EngineOpenOptions options;
    options.registry = BackendRegistry::default_registry(&ostrel_factory);
    return options;
  });
}

}  // namespace
}  // namespace quelm::engine_store_crash_test
