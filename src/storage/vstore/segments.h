// The segment set of a database's vector store: the files vstore_L0.quelm .. vstore_L3.quelm
// of the `data` directory (segment number = position), or one heap segment for a database
// kept in memory; and the migration of the single file of older layouts, vector_store.quelm.
//
// Thread-safety: open_or_create touches only its own results; the caller puts each File
// behind its own reader-writer lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"
#include "storage/vstore/file.h"

namespace quelm {

inline constexpr std::array<std::string_view, 4> kSegmentFileNames = {
    "vstore_L0.quelm", "vstore_L1.quelm", "vstore_L2.quelm", "vstore_L3.quelm"};
inline constexpr std::string_view kLegacyVectorStoreName = "vector_store.quelm";

class SegmentRegistry {
 public:
  struct Entry {
    std::filesystem::path path;
    uint32_t tier;  // equal to the segment number
  };

  // Writable: migrates vector_store.quelm to vstore_L0.quelm when only the former exists
  // (logging "Migrated legacy vector_store.quelm → vstore_L0.quelm"), then opens or creates
  // the four segment files at 64 MiB. Read-only: opens the segment files that exist, in
  // order, else the legacy file as segment 0. Each opened file is recorded here.
  Result<std::vector<std::unique_ptr<File>>> open_or_create(const std::filesystem::path& data_dir, bool read_only,
                                                           FileOps& ops = *FileOps::system());

  // The single heap segment of a database kept in memory.
  static std::vector<std::unique_ptr<File>> create_in_memory();

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace quelm
