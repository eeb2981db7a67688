// Small stand-ins for open tables and blob files: a version only needs their ids, key ranges,
// checksums and blob references.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/lsm/table_handle.h"

namespace quelm::store::testing {

// Tests set the public fields directly and the overrides hand them back, so a table can be given a
// size, a creation time or an unreadable reference list without a file on disk.
class FakeTable final : public TableHandle {
 public:
  FakeTable(uint64_t id, std::string min, std::string max) : id_(id), range_{Slice(min), Slice(max)} {}

  uint64_t id() const override { return id_; }
  const KeyRange& key_range() const override { return range_; }
  SeqNo lowest_seqno() const override { return 0; }
  SeqNo highest_seqno() const override { return 0; }
  uint64_t file_size() const override { return file_size_; }
  u128 created_at() const override { return created_at_; }
  // The id fills the upper 64 bits, so tables with different ids differ in checksum: id 2 gives 2
  // above and 2 * 3 + 1 = 7 below.
  Checksum checksum() const override { return Checksum((u128(id_) << 64) | (id_ * 3 + 1)); }
  SeqNo global_seqno() const override { return global_seqno_; }
  StoreResult<std::vector<BlobFileReference>> list_blob_file_references() const override {
    // Plays a table whose references cannot be read; referenced_blob_bytes() passes the same error
    // on.
    if (fail_) return store::fail(unexpected_eof("failed to fill whole buffer"));
    return refs_;
  }
  StoreResult<uint64_t> referenced_blob_bytes() const override {
    uint64_t sum = 0;
    for (const BlobFileReference& r : QUELM_TRY(list_blob_file_references())) sum += r.on_disk_bytes;
    return sum;
  }
  StoreResult<std::optional<InternalValue>> get(ByteView, SeqNo, uint64_t) const override { return std::nullopt; }
  // Only records the call for a test to look at; deleted_ is mutable because this method is const.
  void mark_deleted() const override { deleted_ = true; }

  std::vector<BlobFileReference> refs_;
  SeqNo global_seqno_ = 0;
  uint64_t file_size_ = 100;
  u128 created_at_ = 0;
  bool fail_ = false;
  mutable bool deleted_ = false;

 private:
  uint64_t id_;
  KeyRange range_;
};

class FakeBlobFile final : public BlobFileHandle {
 public:
  FakeBlobFile(uint64_t id, uint64_t uncompressed_size) : id_(id), size_(uncompressed_size) {}
  uint64_t id() const override { return id_; }
  // Computed in 128 bits, so the product cannot wrap for a 64-bit id; id 1 gives 16777619 + 7 =
  // 16777626.
  Checksum checksum() const override { return Checksum(u128(id_) * 0x1000193 + 7); }
  uint64_t uncompressed_size() const override { return size_; }
  uint64_t file_size() const override { return size_; }
  void mark_deleted() const override { deleted_ = true; }

  mutable bool deleted_ = false;

 private:
  uint64_t id_;
  uint64_t size_;
};

// Returns the concrete type, unlike blob() below, so that a test can still set the fields after
// making the table.
inline std::shared_ptr<FakeTable> table(uint64_t id, std::string min, std::string max) {
  return std::make_shared<FakeTable>(id, std::move(min), std::move(max));
}
inline BlobFilePtr blob(uint64_t id, uint64_t uncompressed_size = 1000) {
  return std::make_shared<FakeBlobFile>(id, uncompressed_size);
}

}  // namespace quelm::store::testing
