// TableHandle and BlobFileHandle: what versions, their edits and the version file need of an
// open table file or blob file. OpenTable and OpenBlobFile (open_files.h) implement them over
// the table layer's files; tests also use small fakes. Handles are shared and immutable:
// versions hold them by shared pointer, never copy their contents, and a file stays readable
// while any holder is alive.
//
// Thread-safety: implementations must be safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/id128.h"
#include "store/common/checksum.h"
#include "store/common/error.h"
#include "store/common/internal_key.h"
#include "store/common/key_range.h"

namespace quelm::store {

namespace table {
struct LastDataBlock;
}  // namespace table

// The values of one table that live in one blob file.
struct BlobFileReference {
  uint64_t blob_file_id = 0;
  uint64_t value_count = 0;
  uint64_t bytes = 0;          // uncompressed
  uint64_t on_disk_bytes = 0;  // as stored

  friend bool operator==(const BlobFileReference&, const BlobFileReference&) = default;
};

class TableHandle {
 public:
  virtual ~TableHandle() = default;

  virtual uint64_t id() const = 0;
  // Smallest and largest user key, both included.
  virtual const KeyRange& key_range() const = 0;
  // Lowest and highest sequence number of the table's entries.
  virtual SeqNo lowest_seqno() const = 0;
  virtual SeqNo highest_seqno() const = 0;
  virtual uint64_t file_size() const = 0;
  // When the table was written, in nanoseconds since the Unix epoch.
  virtual u128 created_at() const = 0;
  // The checksum and global sequence number recorded for the table in the version file.
  virtual Checksum checksum() const = 0;
  virtual SeqNo global_seqno() const = 0;
  // Per blob file that values of this table point into, how many values and bytes; read
  // from the table file, so it may fail.
  virtual StoreResult<std::vector<BlobFileReference>> list_blob_file_references() const = 0;
  // The stored bytes of every blob value the table points to (computed once where it can be).
  virtual StoreResult<uint64_t> referenced_blob_bytes() const = 0;
  // The newest entry of `key` visible at snapshot `seqno` (tombstones included); `key_hash`
  // is hash64(key), for the filter.
  virtual StoreResult<std::optional<InternalValue>> get(ByteView key, SeqNo seqno, uint64_t key_hash) const = 0;
  // The same within a run of reads that keeps `last` between them (table::LastDataBlock); by
  // default the plain read.
  virtual StoreResult<std::optional<InternalValue>> get(ByteView key, SeqNo seqno, uint64_t key_hash,
                                                        table::LastDataBlock* /*last*/) const {
    return get(key, seqno, key_hash);
  }
  // The file is removed when the last holder lets go: no version will hold it again.
  virtual void mark_deleted() const = 0;
};

class BlobFileHandle {
 public:
  virtual ~BlobFileHandle() = default;

  virtual uint64_t id() const = 0;
  virtual Checksum checksum() const = 0;
  // Total uncompressed bytes of the values the file holds.
  virtual uint64_t uncompressed_size() const = 0;
  // Bytes of the file on disk.
  virtual uint64_t file_size() const = 0;
  // As for tables.
  virtual void mark_deleted() const = 0;
};

using TablePtr = std::shared_ptr<const TableHandle>;
using BlobFilePtr = std::shared_ptr<const BlobFileHandle>;

}  // namespace quelm::store
