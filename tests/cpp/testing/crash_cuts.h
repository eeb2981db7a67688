// A process cut at every file call of a sequence of operations: `run` goes once with no
// failure, which `complete` must accept, to count its calls; then once per cut point N (0 to
// that count), each in a fresh temporary folder with every call from the N-th on failing
// (kEveryCallButTheLock), as if the process died there; `check` then looks at what that run
// left and acknowledged.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::testing {

template <class Acknowledged>
void for_each_crash_cut(
    size_t min_calls,
    const std::function<Acknowledged(const std::filesystem::path&, const std::shared_ptr<FailingFileOps>&)>& run,
    const std::function<bool(const Acknowledged&)>& complete,
    const std::function<void(const std::filesystem::path&, const Acknowledged&)>& check) {
  size_t total = 0;
  {
    TempDir dir;
    auto ops = std::make_shared<FailingFileOps>();
    ASSERT_TRUE(complete(run(dir.path(), ops))) << "the run without a cut";
    total = ops->calls().size();
  }
  ASSERT_GT(total, min_calls);
  for (size_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE(fmt::format("cut at call {} of {}", cut, total));
    TempDir dir;
    auto ops = std::make_shared<FailingFileOps>();
    ops->fail(kEveryCallButTheLock, EIO, cut, FailingFileOps::kAlways);
    const Acknowledged acknowledged = run(dir.path(), ops);
    check(dir.path(), acknowledged);
  }
}

}  // namespace quelm::testing
