#include "storage/vstore/segments.h"

#include <fmt/format.h>

#include "base/log.h"

namespace quelm {
namespace {

Status migrate_legacy(const std::filesystem::path& data_dir, FileOps& ops) {
  const auto legacy = data_dir / kLegacyVectorStoreName;
  const auto first = data_dir / kSegmentFileNames[0];
  // A file that cannot be inspected fails the open: taken for absent, a legacy store would be
  // left aside for a new, empty segment 0.
  if (!QUELM_TRY(path_exists(legacy, ops)) || QUELM_TRY(path_exists(first, ops))) return ok();
  if (ops.rename(legacy.c_str(), first.c_str()) != 0) return fail(Error::io_errno(errno, legacy.string()));
  if (auto s = sync_dir(data_dir, ops); !s) return fail(s.error());
  log_info("quelm::vstore", fmt::format("Migrated legacy {} → {}", kLegacyVectorStoreName, kSegmentFileNames[0]));
  return ok();
}

}  // namespace

Result<std::vector<std::unique_ptr<File>>> SegmentRegistry::open_or_create(const std::filesystem::path& data_dir,
                                                                          bool read_only, FileOps& ops) {
  std::vector<std::unique_ptr<File>> files;
  std::vector<Entry> entries;
  auto add = [&](const std::filesystem::path& path, uint64_t initial_len) -> Status {
    auto file = QUELM_TRY(File::open_with_mode(path, initial_len, read_only, ops));
    entries.push_back({path, uint32_t(files.size())});
    files.push_back(std::move(file));
    return ok();
  };
  if (!read_only) {
    QUELM_TRY(migrate_legacy(data_dir, ops));
    for (std::string_view name : kSegmentFileNames) QUELM_TRY(add(data_dir / name, kSegmentInitialLen));
  } else {
    for (std::string_view name : kSegmentFileNames) {
      if (QUELM_TRY(path_exists(data_dir / name, ops))) QUELM_TRY(add(data_dir / name, 0));
    }
    if (files.empty()) QUELM_TRY(add(data_dir / kLegacyVectorStoreName, 0));
  }
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  return files;
}

std::vector<std::unique_ptr<File>> SegmentRegistry::create_in_memory() {
  std::vector<std::unique_ptr<File>> files;
  files.push_back(File::create_in_memory(kSegmentInitialLen));
  return files;
}

}  // namespace quelm
