/*
 * Locates, checks and opens the files of the vector store, and records which path each segment
 * number stands for. A writable open moves a legacy store into segment 0's place before it opens
 * the tiers in order; a read-only open changes no names and takes what exists. The open files go
 * to the caller, while the registry keeps only descriptors. A file's position in the returned
 * vector is therefore its tier only when no lower tier was skipped: with just L0 and L2 present, a
 * read-only open returns L2 at position 1 but registers it under 2.
 */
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
  // Makes the new name durable before any segment is opened. If this sync fails the rename stays,
  // and the next open finds no legacy file and goes straight on.
  if (auto s = sync_dir(data_dir, ops); !s) return fail(s.error());
  log_info("quelm::vstore", fmt::format("Migrated legacy {} → {}", kLegacyVectorStoreName, kSegmentFileNames[0]));
  return ok();
}

}  // namespace

Result<std::vector<std::unique_ptr<File>>> SegmentRegistry::check_for_writer(const std::filesystem::path& data_dir,
                                                                           FileOps& ops, CutTail cut_tail) {
  std::vector<std::unique_ptr<File>> files;
  for (uint8_t tier = 0; tier < kSegmentFileNames.size(); ++tier) {
    std::filesystem::path path = data_dir / kSegmentFileNames[tier];
    // The legacy store is what the writer's open would rename into segment 0's place.
    if (tier == 0 && !QUELM_TRY(path_exists(path, ops)) &&
        QUELM_TRY(path_exists(data_dir / kLegacyVectorStoreName, ops))) {
      path = data_dir / kLegacyVectorStoreName;
    }
    files.push_back(QUELM_TRY(File::open_to_check(path, ops, cut_tail)));
  }
  return files;
}

Result<std::vector<std::unique_ptr<File>>> SegmentRegistry::open_or_create(const std::filesystem::path& data_dir,
                                                                          bool read_only, FileOps& ops,
                                                                          CutTail cut_tail) {
  std::vector<std::unique_ptr<File>> files;
  std::vector<std::pair<uint8_t, std::filesystem::path>> opened;
  // `registered` differs from `path` only for a legacy file opened read-only.
  auto add = [&](const std::filesystem::path& path, uint64_t initial_len, uint8_t tier,
                 const std::filesystem::path& registered) -> Status {
    auto file = QUELM_TRY(File::open_with_mode(path, initial_len, read_only, ops, cut_tail));
    opened.emplace_back(tier, registered);
    files.push_back(std::move(file));
    return ok();
  };
  if (!read_only) {
    // Has to come before the loop: once segment 0 has been created, the migration would see it and
    // leave the legacy store aside.
    QUELM_TRY(migrate_legacy(data_dir, ops));
    for (uint8_t tier = 0; tier < kSegmentFileNames.size(); ++tier) {
      const auto path = data_dir / kSegmentFileNames[tier];
      QUELM_TRY(add(path, kSegmentInitialLen, tier, path));
    }
  } else {
    for (uint8_t tier = 0; tier < kSegmentFileNames.size(); ++tier) {
      const auto path = data_dir / kSegmentFileNames[tier];
      if (QUELM_TRY(path_exists(path, ops))) QUELM_TRY(add(path, 0, tier, path));
    }
    if (files.empty()) QUELM_TRY(add(data_dir / kLegacyVectorStoreName, 0, 0, data_dir / kSegmentFileNames[0]));
  }
  // Registration waits until every open has succeeded, so a failed open leaves the registry as it
  // was.
  for (auto& [tier, path] : opened) register_segment(tier, std::move(path));
  return files;
}

void SegmentRegistry::register_segment(uint8_t number, std::filesystem::path path) {
  if (number >= kSlots) return;
  // Taken before the push, so the size is the new descriptor's position. Registering a number
  // again repoints its slot; the earlier descriptor stays and still counts in size().
  slots_[number] = uint32_t(descriptors_.size());
  descriptors_.push_back(SegmentDescriptor{std::move(path), std::nullopt, 0, 0, number, number});
}

const SegmentDescriptor* SegmentRegistry::find(size_t number) const {
  if (number >= kSlots || !slots_[number]) return nullptr;
  // The pointer lasts only until the next register_segment, whose push may move the descriptors.
  return &descriptors_[*slots_[number]];
}

std::vector<std::unique_ptr<File>> SegmentRegistry::create_in_memory() {
  std::vector<std::unique_ptr<File>> files;
  files.push_back(File::create_in_memory(kSegmentInitialLen));
  return files;
}

}  // namespace quelm
