// libFuzzer's entry point for the one target this binary was built for (QUELM_FUZZ_TARGET_NAME).
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quelm::fuzz::TargetFn target = [] {
    const auto* found = quelm::fuzz::find_target(QUELM_FUZZ_TARGET_NAME);
    if (found == nullptr) std::abort();
    return found->target;
  }();
  target(data, size);
  return 0;
}
