// FragmentationMap: a tree's blob garbage statistics, per blob file id the count of dead
// values and their uncompressed and stored bytes. A version holds one behind a shared
// pointer and never changes it once published; an edit that changes the statistics builds a
// copy. Plain value; no internal locking.
//
// Stored form (the "blob_gc_stats" section of a version file, little-endian): a u32 entry
// count, then per entry the blob file id (u64), `len` (u32: the low 32 bits of the count,
// read back zero-extended), `bytes` (u64) and `on_disk_bytes` (u64), 28 bytes per entry.
#pragma once

#include <cstdint>
#include <map>

#include "base/codec.h"
#include "store/common/error.h"
#include "store/lsm/compaction_stream.h"

namespace quelm::store {

struct FragmentationEntry {
  uint64_t len = 0;            // dead values
  uint64_t bytes = 0;          // their uncompressed bytes
  uint64_t on_disk_bytes = 0;  // their stored bytes

  friend bool operator==(const FragmentationEntry&, const FragmentationEntry&) = default;
};

// As a compaction's DroppedKvCallback it counts every dropped indirection against its blob
// file; other dropped entries leave it unchanged.
class FragmentationMap final : public DroppedKvCallback {
 public:
  static constexpr size_t kEncodedEntrySize = 28;

  using Entries = std::map<uint64_t, FragmentationEntry>;

  FragmentationMap() = default;
  explicit FragmentationMap(Entries entries) : entries_(std::move(entries)) {}

  const Entries& entries() const { return entries_; }
  Entries& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const FragmentationEntry* find(uint64_t blob_file_id) const;

  // An Indirection adds 1 to `len`, its `size` to `bytes` and its stored size to
  // `on_disk_bytes` of its blob file's entry. Indirections in a tree always decode; one that
  // does not is left uncounted.
  void on_dropped(const InternalValue& entry) override;

  // Adds every entry of this map into `other`, field by field (a missing id is inserted).
  // This map is consumed.
  void merge_into(FragmentationMap& other) &&;

  // Keeps only the entries whose id is a key of `blob_files` (any map keyed by blob file id).
  template <class BlobFiles>
  void prune(const BlobFiles& blob_files) {
    std::erase_if(entries_, [&](const auto& kv) { return !blob_files.contains(kv.first); });
  }

  // Appends the stored form. More than 2^32 - 1 entries is refused with InvalidInput before
  // anything is appended.
  IoResult<void> encode_into(Bytes& out) const;
  // Reads the stored form; a later entry with an id already read replaces the earlier one.
  // An entry count larger than the bytes left allow fails with UnexpectedEof before any
  // entry is read.
  static StoreResult<FragmentationMap> decode_from(Decoder& in);

  friend bool operator==(const FragmentationMap& a, const FragmentationMap& b) { return a.entries_ == b.entries_; }

 private:
  // Ordered by id so that equal maps encode to equal bytes.
  Entries entries_;
};

}  // namespace quelm::store
