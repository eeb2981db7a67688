// OpenTable and OpenBlobFile: the table and blob files of the table layer as the handles a
// Version holds (table_handle.h). Each wraps one shared table::Table or blob::BlobFile
// without copying it, so the file stays open, and is removed once marked deleted, exactly as
// long as some version, reader or iterator holds the handle.
//
// Thread-safety: immutable after construction; safe to use from any thread at once (the
// wrapped files are).
#pragma once

#include <memory>

#include "store/lsm/table_handle.h"
#include "store/table/blob_file.h"
#include "store/table/table.h"

namespace quelm::store {

class OpenTable final : public TableHandle {
 public:
  explicit OpenTable(table::Table table);

  uint64_t id() const override { return table_.id(); }
  const KeyRange& key_range() const override { return key_range_; }
  // The stored sequence numbers raised by the global sequence number, as reads see them.
  SeqNo lowest_seqno() const override { return table_.metadata().seqno_min + table_.global_seqno(); }
  SeqNo highest_seqno() const override { return table_.metadata().seqno_max + table_.global_seqno(); }
  uint64_t file_size() const override { return table_.file_size(); }
  u128 created_at() const override { return table_.metadata().created_at; }
  Checksum checksum() const override { return table_.checksum(); }
  SeqNo global_seqno() const override { return table_.global_seqno(); }
  // The table's "linked_blob_files" entries in file order; none without that section.
  StoreResult<std::vector<BlobFileReference>> list_blob_file_references() const override;
  StoreResult<uint64_t> referenced_blob_bytes() const override { return table_.referenced_blob_bytes(); }
  StoreResult<std::optional<InternalValue>> get(ByteView key, SeqNo seqno, uint64_t key_hash) const override {
    return table_.get(key, seqno, key_hash);
  }
  StoreResult<std::optional<InternalValue>> get(ByteView key, SeqNo seqno, uint64_t key_hash,
                                                table::LastDataBlock* last) const override {
    return table_.get(key, seqno, key_hash, last);
  }
  void mark_deleted() const override { table_.set_deleted(); }

  const table::Table& table() const { return table_; }

 private:
  table::Table table_;
  KeyRange key_range_;  // shares the metadata's key bytes
};

class OpenBlobFile final : public BlobFileHandle {
 public:
  explicit OpenBlobFile(blob::BlobFile file) : file_(std::move(file)) {}

  uint64_t id() const override { return file_.id(); }
  Checksum checksum() const override { return file_.checksum(); }
  uint64_t uncompressed_size() const override { return file_.metadata().uncompressed_size; }
  uint64_t file_size() const override { return file_.file_size(); }
  void mark_deleted() const override { file_.mark_as_deleted(); }

  const blob::BlobFile& blob_file() const { return file_; }

 private:
  blob::BlobFile file_;
};

inline TablePtr make_table_handle(table::Table table) { return std::make_shared<const OpenTable>(std::move(table)); }
inline BlobFilePtr make_blob_file_handle(blob::BlobFile file) {
  return std::make_shared<const OpenBlobFile>(std::move(file));
}

// The table or blob file behind a handle; nullptr for a handle of another kind.
const table::Table* open_table_of(const TableHandle& handle);
const blob::BlobFile* open_blob_file_of(const BlobFileHandle& handle);

}  // namespace quelm::store
