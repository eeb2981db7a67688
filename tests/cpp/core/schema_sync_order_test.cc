// The schema file's durability order, seen at the system-call level: this test binary defines
// fsync and rename itself, recording each call (with the file it was made on) before handing it
// to the C library. An injected failure cannot show a sync that is skipped; this can.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/schema_file.h"
#include "testing/temp_dir.h"

namespace {

std::atomic<bool> g_recording{false};
std::mutex g_mu;
std::vector<std::string> g_calls;  // guarded by g_mu

void record(std::string call) {
  if (!g_recording.load()) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_calls.push_back(std::move(call));
}

std::string name_of_fd(int fd) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "?" : target.filename().string();
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  record("fsync " + name_of_fd(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  record(std::string("rename ") + std::filesystem::path(from).filename().string() + " " +
         std::filesystem::path(to).filename().string());
  return real(from, to);
}

namespace quelm {
namespace {

TEST(SchemaFileSyncOrder, TemporaryFileIsSyncedBeforeTheRenameAndTheDirectoryAfter) {
  quelm::testing::TempDir dir;
  const auto path = dir / kSchemaFileName;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
  }
  g_recording.store(true);
  ASSERT_TRUE(StorageHeader{}.write_to(path));
  g_recording.store(false);
  std::vector<std::string> calls;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    calls = g_calls;
  }
  const std::string tmp = std::string(kSchemaFileName) + ".tmp";
  const std::vector<std::string> expected = {
      "fsync " + tmp,
      "rename " + tmp + " " + std::string(kSchemaFileName),
      "fsync " + dir.path().filename().string(),
  };
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace quelm
