// BlobFile: the shared handle to one finished blob file, held by the versions, scanners and
// readers that use it. Every copy refers to one immutable record; when the last copy goes
// and the file has been marked deleted (no version holds it any more), the file is removed
// from disk and its descriptor-table entry forgotten.
//
// Thread-safety: handles may be copied and dropped on any thread; the removal happens on
// whichever thread drops the last one. The deleted flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/id128.h"
#include "store/common/checksum.h"
#include "store/common/compression.h"
#include "store/common/slice.h"
#include "store/table/cache.h"

namespace quelm::store::blob {

// The one blob file format this code writes ("blob_file_version").
inline constexpr uint8_t kBlobFileVersion = 3;

// What a blob file's "meta" section records.
struct Metadata {
  u128 created_at = 0;  // nanoseconds since the Unix epoch
  Slice key_min;
  Slice key_max;
  uint64_t id = 0;
  uint64_t item_count = 0;
  // Sum of the stored (possibly compressed) value lengths, stored under "file_size"; the
  // file's length is BlobFile::file_size.
  uint64_t stored_value_bytes = 0;
  uint64_t uncompressed_size = 0;
  CompressionType compression = CompressionType::None;
};

class BlobFile {
 public:
  struct Inner {
    FileAccessor accessor;
    Metadata meta;
    Checksum checksum;  // XXH3-128 of the whole file
    std::string path;
    uint64_t id = 0;
    uint64_t tree_id = 0;
    uint64_t file_size = 0;  // bytes of the file on disk
    std::shared_ptr<FileOps> ops;  // the file's reads and its removal
    std::atomic<bool> deleted{false};

    ~Inner();
  };

  explicit BlobFile(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  uint64_t id() const { return inner_->id; }
  uint64_t tree_id() const { return inner_->tree_id; }
  const Metadata& metadata() const { return inner_->meta; }
  // Bytes of the file on disk: records, metadata and the container's trailer.
  uint64_t file_size() const { return inner_->file_size; }
  Checksum checksum() const { return inner_->checksum; }
  const std::string& path() const { return inner_->path; }
  const FileAccessor& accessor() const { return inner_->accessor; }
  FileOps& file_ops() const { return *inner_->ops; }

  // Marks the file for removal when its last handle goes.
  void mark_as_deleted() const { inner_->deleted.store(true, std::memory_order_release); }
  bool is_deleted() const { return inner_->deleted.load(std::memory_order_acquire); }

  friend bool operator==(const BlobFile& a, const BlobFile& b) { return a.inner_ == b.inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace quelm::store::blob
