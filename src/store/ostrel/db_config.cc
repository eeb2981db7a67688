/*
 * Builds the default Config for a database folder: a worker count taken from the CPUs this process
 * may run on, an absolute path, and a new cache and descriptor table.
 */
#include "store/ostrel/db_config.h"

#include <sched.h>

#include <algorithm>
#include <filesystem>

#include "base/file_io.h"

namespace quelm::ostrel {

size_t default_worker_threads(std::optional<size_t> available) {
  if (!available || *available == 0) return 1;
  // Two processors give 2 workers, while sixteen are held to kMaxDefaultWorkers, 4.
  return std::min(*available, kMaxDefaultWorkers);
}

std::optional<size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's own affinity mask, so a thread pinned to 2 of 16 CPUs
  // counts 2. A failed call gives none, which default_worker_threads turns into one worker.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  return static_cast<size_t>(CPU_COUNT(&set));
}

KeyspaceResult<Config> Config::create(std::string_view path, std::shared_ptr<FileOps> file_ops) {
  Config config;
  config.worker_threads = default_worker_threads(available_processors());
  if (path.empty()) return ostrel::fail(IoError::other("cannot make an empty path absolute", "InvalidInput"));
  const std::filesystem::path p = QUELM_TRY(absolute_path(std::filesystem::path(path), "current working directory"));
  config.path = p.string();
  config.descriptor_table = std::make_shared<store::DescriptorTable>(kDefaultDescriptorTableFiles);
  config.cache = store::Cache::with_capacity_bytes(kDefaultCacheBytes);
  config.file_ops = std::move(file_ops);
  return config;
}

}  // namespace quelm::ostrel
