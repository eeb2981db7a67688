// The segment set of a database's vector store: the files vstore_L0.quelm .. vstore_L3.quelm
// of the `data` directory (segment number = position), or one heap segment for a database
// kept in memory; and the migration of the single file of older layouts, vector_store.quelm.
//
// Thread-safety: a SegmentRegistry is filled while the engine opens and only read afterwards;
// open_or_create touches only its own results, and the caller puts each File behind its own
// reader-writer lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "storage/vstore/file.h"

namespace quelm {

inline constexpr std::array<std::string_view, 4> kSegmentFileNames = {
    "vstore_L0.quelm", "vstore_L1.quelm", "vstore_L2.quelm", "vstore_L3.quelm"};
inline constexpr std::string_view kLegacyVectorStoreName = "vector_store.quelm";

// Which file each segment number stands for. Storage offsets carry a segment number in their
// low six bits, so there are 64 numbers; the open registers the tier files under their tier
// (0 to 3). A database kept in memory registers nothing.
struct SegmentDescriptor {
  std::filesystem::path path;
  std::optional<uint64_t> created_ms;  // not recorded by this version
  uint64_t counter64 = 0;              // reserved; nothing counts into it yet
  uint32_t counter32 = 0;              // reserved; nothing counts into it yet
  uint8_t tier = 0;
  uint8_t home_tier = 0;  // the tier the file was opened as; equal to `tier`

  friend bool operator==(const SegmentDescriptor&, const SegmentDescriptor&) = default;
};

class SegmentRegistry {
 public:
  static constexpr size_t kSlots = 64;

  // Writable: migrates vector_store.quelm to vstore_L0.quelm when only the former exists
  // (logging "Migrated legacy vector_store.quelm → vstore_L0.quelm"), then opens or creates
  // the four segment files at 64 MiB. Read-only: opens the segment files that exist, in tier
  // order, else the legacy file, registered as tier 0 under vstore_L0.quelm's path. Returns the
  // files in that order; each is registered under its tier. `cut_tail` is passed to each
  // writable open (File::open_with_mode).
  Result<std::vector<std::unique_ptr<File>>> open_or_create(const std::filesystem::path& data_dir,
                                                            bool read_only, FileOps& ops,
                                                            CutTail cut_tail = CutTail::Refuse);

  // The four segments as open_or_create would find them for a writer, checked the same way but
  // with nothing created, renamed, initialised or repaired (File::open_to_check, given
  // `cut_tail`); nothing is registered. A writable open checks them so before it writes anything.
  static Result<std::vector<std::unique_ptr<File>>> check_for_writer(const std::filesystem::path& data_dir,
                                                                     FileOps& ops,
                                                                     CutTail cut_tail = CutTail::Refuse);

  // The single heap segment of a database kept in memory (nothing is registered).
  static std::vector<std::unique_ptr<File>> create_in_memory();

  // Points `number`'s slot at a new descriptor of the file (a number of 64 or more is ignored).
  void register_segment(uint8_t number, std::filesystem::path path);
  // The descriptor of a segment number, or nullptr.
  const SegmentDescriptor* find(size_t number) const;
  size_t size() const { return descriptors_.size(); }

 private:
  std::array<std::optional<uint32_t>, kSlots> slots_{};  // positions in descriptors_
  std::vector<SegmentDescriptor> descriptors_;
};

}  // namespace quelm
