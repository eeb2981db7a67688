// Readers of stored vectors: a vector-store segment file (opened read-only as a reading
// process does, and writable as the engine does) and the IVF alternate's byte form.
#include <algorithm>
#include <cstring>

#include "fuzz_target.h"
#include "index/ivf_index.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_record.h"

namespace quelm::fuzz::vector_fuzz {
namespace {

// Walks every record as the index rebuild does; each vector must lie inside the segment.
size_t walk(const File& file) {
  const std::span<const uint8_t> bytes = file.mmap_bytes();
  size_t records = 0;
  for_each_record(file, [&](const StoredRecord& r) {
    QUELM_FUZZ_CHECK(r.vector.data() >= bytes.data() && r.vector.data() + r.vector.size() <= bytes.data() + bytes.size());
    QUELM_FUZZ_CHECK(r.next_offset() > r.offset);
    (void)decode_record_vector(r);
    ++records;
  });
  return records;
}

UnifiedNode node(u128 id, VectorRepresentations vector) {
  UnifiedNode n(id);
  n.vector = std::move(vector);
  return n;
}

}  // namespace

QUELM_FUZZ_TARGET(vstore_segment) {
  const auto path = write_scratch_file("vstore_L0.quelm", data, size);
  if (auto file = File::open_with_mode(path, 0, true, *FileOps::system())) {
    walk(**file);
    (void)(*file)->read_header((*file)->cursor());
    // Point reads at every record offset, as a stale or damaged index offset may name: a header
    // that reads gives its vector, or nothing when the vector leaves the file.
    const uint64_t end = std::min<uint64_t>((*file)->mmap_bytes().size(), uint64_t{1} << 20);
    for (uint64_t offset = 0; offset < end; offset += 64) {
      if (const auto h = (*file)->read_header(offset)) (void)read_header_vector(**file, *h);
    }
  }
  // A writable open either refuses the file or leaves a cursor where a new record goes. The
  // cursor may lie past the file's end (the last record's padding reaching beyond a length
  // that is not a multiple of 64): the append grows the file. The open does not check the
  // records before a stored cursor it trusts, so only when the walk reached the cursor must
  // it also reach the new record.
  auto file = File::open_with_mode(path, 4096, false, *FileOps::system());
  if (!file) return;
  const uint64_t cursor = (*file)->cursor();
  QUELM_FUZZ_CHECK(cursor % 64 == 0 && cursor >= kFirstRecordOffset);
  uint64_t walk_end = kFirstRecordOffset;
  for_each_record(**file, [&](const StoredRecord& r) { walk_end = r.next_offset(); });
  auto offset = write_node_to_vstore(**file, node(0xF00D, VectorRepresentations::full({1.0f, 2.0f})));
  if (!offset) return;
  QUELM_FUZZ_CHECK(*offset == cursor);
  const auto appended = read_record(**file, *offset);
  QUELM_FUZZ_CHECK(appended.has_value() && appended->header.id == 0xF00D);
  bool found = false;
  for_each_record(**file, [&](const StoredRecord& r) { found |= r.offset == *offset; });
  QUELM_FUZZ_CHECK(found || walk_end != cursor);
}

QUELM_FUZZ_SEEDS(vstore_segment) {
  auto file = File::create_in_memory(4096);
  UnifiedNode deleted = node(5, VectorRepresentations::full({0.5f}));
  deleted.flags |= UnifiedNode::kFlagDeleted;
  deleted.bitset.words = {3, 9};
  deleted.add_edge(1, 2);
  for (const UnifiedNode& n :
       {node(1, VectorRepresentations::full({1.0f, -2.0f, 3.5f})), node(2, VectorRepresentations::binary({0x0102030405060708ULL})),
        node(3, VectorRepresentations::turbo({1, 2, 3, 4, 5})), node(4, VectorRepresentations::sq8({1, -1, 127}, 0.5f)),
        deleted, node(6, VectorRepresentations::none())}) {
    if (!write_node_to_vstore(*file, n) || !file->save_cursor()) std::abort();
  }
  const std::span<const uint8_t> bytes = file->mmap_bytes();
  std::vector<uint8_t> segment(bytes.begin(), bytes.begin() + ptrdiff_t(file->cursor()));
  // The same records behind a cursor that was never saved: the open walks them.
  std::vector<uint8_t> stale = segment;
  encode_fixed64(stale.data() + kVstoreCursorOffset, kVstoreHeaderSize);
  return {segment, stale};
}

QUELM_FUZZ_TARGET(ivf) {
  const auto ivf = IvfIndex::deserialize_from_bytes(ByteView(data, size));
  if (!ivf) return;
  // What was read saves to a form that reads back to itself.
  const Bytes saved = ivf->serialize_to_bytes();
  const auto again = IvfIndex::deserialize_from_bytes(saved);
  QUELM_FUZZ_CHECK(again.has_value() && again->serialize_to_bytes() == saved);
  // Searches with queries of several lengths, matching the stored vectors or not.
  const size_t dim = ivf->centroids().empty() ? 2 : ivf->centroids()[0].size();
  for (const size_t d : {size_t{0}, size_t{1}, dim, dim + 3}) {
    std::vector<float> query(d, 0.25f);
    for (const auto& hit : ivf->search(query, 4, FilterBitset{})) (void)hit;
    (void)ivf->search(query, 2, FilterBitset::all_set());
  }
}

QUELM_FUZZ_SEEDS(ivf) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    std::vector<IvfEntry> entries;
    for (uint64_t i = 0; i < 6; ++i) {
      const float f = float(i);
      entries.push_back(IvfEntry{u128{i + 1}, FilterBitset{{i % 3}}, {f, 1.0f - f, 0.5f * f}, 0.0f});
    }
    const IvfIndex index = IvfIndex::build(std::move(entries), IvfParams{IvfIndex::list_count_for(6), 2, metric});
    seeds.push_back(index.serialize_to_bytes());
  }
  seeds.push_back(IvfIndex::build({}, IvfParams{}).serialize_to_bytes());
  return seeds;
}

}  // namespace quelm::fuzz::vector_fuzz
