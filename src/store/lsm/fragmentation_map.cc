/*
 * Keeps per-blob-file totals of dead values: dropped indirections are decoded and added up, and
 * totals gathered in one map can be folded into another. Encoding and decoding carry the map
 * through a version file, writing entries in ascending id order and reading them one at a time
 * from a decoder.
 */
#include "store/lsm/fragmentation_map.h"

#include <limits>

#include "store/common/encode.h"
#include "store/table/value_handle.h"

namespace quelm::store {

const FragmentationEntry* FragmentationMap::find(uint64_t blob_file_id) const {
  const auto it = entries_.find(blob_file_id);
  return it == entries_.end() ? nullptr : &it->second;
}

void FragmentationMap::on_dropped(const InternalValue& entry) {
  if (entry.key.value_type != ValueType::Indirection) return;
  const auto indirection = blob::decode_blob_indirection(entry.value.view());
  if (!indirection) return;
  // The first drop for a blob file inserts a zeroed entry here, so the additions below need no
  // separate case.
  FragmentationEntry& e = entries_[indirection->vhandle.blob_file_id];
  e.len += 1;
  e.bytes += indirection->size;
  e.on_disk_bytes += indirection->vhandle.on_disk_size;
}

void FragmentationMap::merge_into(FragmentationMap& other) && {
  for (const auto& [id, e] : entries_) {
    FragmentationEntry& into = other.entries_[id];
    into.len += e.len;
    into.bytes += e.bytes;
    into.on_disk_bytes += e.on_disk_bytes;
  }
  entries_.clear();
}

IoResult<void> FragmentationMap::encode_into(Bytes& out) const {
  // The count field has 32 bits, so a larger map could not be read back.
  if (entries_.size() > std::numeric_limits<uint32_t>::max()) {
    return io_fail(invalid_input("blob_gc_stats should not have 4 billion or more entries"));
  }
  put_fixed32(out, static_cast<uint32_t>(entries_.size()));
  for (const auto& [id, e] : entries_) {
    put_fixed64(out, id);
    put_fixed32(out, static_cast<uint32_t>(e.len));  // the stored count keeps its low 32 bits
    put_fixed64(out, e.bytes);
    put_fixed64(out, e.on_disk_bytes);
  }
  return {};
}

StoreResult<FragmentationMap> FragmentationMap::decode_from(Decoder& in) {
  const uint32_t count = QUELM_TRY(decode_u32_le(in));
  // Dividing avoids multiplying an unchecked count. With 83 bytes left, 83 / 28 is 2, so a count
  // of 3 is refused.
  if (in.remaining() / kEncodedEntrySize < count) return store::fail(unexpected_eof("failed to fill whole buffer"));
  FragmentationMap map;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t id = QUELM_TRY(decode_u64_le(in));
    FragmentationEntry e;
    e.len = QUELM_TRY(decode_u32_le(in));
    e.bytes = QUELM_TRY(decode_u64_le(in));
    e.on_disk_bytes = QUELM_TRY(decode_u64_le(in));
    map.entries_[id] = e;
  }
  return map;
}

}  // namespace quelm::store
