// The vector-store segment as outside bytes: opened read-only as a file, then walked by the
// vector-index rebuild, then opened writable; and node metadata as read back from the backend.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/file_io.h"
#include "fuzz_target.h"
#include "index/index_port.h"
#include "model/vector_store_format.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/index_rebuild.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm::fuzz::vstore_fuzz {
namespace {

std::string id_key(u128 id) {
  const auto b = u128_to_le_bytes(id);
  return std::string(b.begin(), b.end());
}

}  // namespace

QUELM_FUZZ_TARGET(vstore_rebuild) {
  const auto path = write_scratch_file("vstore_L0.quelm", data, size);
  auto file = File::open_with_mode(path, kSegmentInitialLen, /*read_only=*/true, *FileOps::system());
  if (!file) return;
  // Every id with a readable header on the record grid counts as stored, so that the rebuild
  // adds what it finds; the index may then hold only those ids.
  InMemoryBackend backend;
  std::set<u128> ids;
  for (uint64_t pos = kFirstRecordOffset; pos + 64 <= (*file)->capacity(); pos += 64) {
    if (auto h = (*file)->read_header(pos); h && h->id != 0 && ids.insert(h->id).second) {
      QUELM_FUZZ_CHECK(backend.put(BackendPartition::Default, id_key(h->id), "m").has_value());
    }
  }
  auto index = new_in_memory_port();
  auto report = rebuild_hnsw_from_vstore_with_segment(*index, **file, backend, "fuzz");
  // Records the index refuses are left out: no store content fails the rebuild.
  QUELM_FUZZ_CHECK(report.has_value());
  QUELM_FUZZ_CHECK(report->indexed_vectors <= index->node_count());
  QUELM_FUZZ_CHECK(report->skipped_tombstones <= report->scanned_nodes);
  for (u128 id : index->all_node_ids()) QUELM_FUZZ_CHECK(ids.contains(id));
  file->reset();

  // A writable open either refuses the bytes or leaves only zeros after its cursor, where the
  // next append goes.
  // The bytes a writable open clears are copied aside first: drop the last input's copy.
  (void)remove_file(path.string() + ".corrupt", *FileOps::system());
  auto writable = File::open_with_mode(path, 0, /*read_only=*/false, *FileOps::system());
  if (!writable) return;
  const std::span<const uint8_t> bytes = (*writable)->mmap_bytes();
  const size_t cursor = std::min<uint64_t>((*writable)->cursor(), bytes.size());  // may lie past a short file's end
  QUELM_FUZZ_CHECK(std::all_of(bytes.begin() + cursor, bytes.end(), [](uint8_t b) { return b == 0; }));
}

QUELM_FUZZ_SEEDS(vstore_rebuild) {
  std::vector<std::vector<uint8_t>> out;
  const auto path = scratch_dir() / "seed_vstore_L0.quelm";
  {
    auto file = File::open_with_mode(path, 4096, false, *FileOps::system());
    if (!file) return out;
    const VectorRepresentations vectors[] = {
        VectorRepresentations::full({1.0f, 2.0f, 3.0f}), VectorRepresentations::sq8({5, -6, 7}, 0.5f),
        VectorRepresentations::binary({9, 10}),          VectorRepresentations::turbo({1, 2, 3}),
        VectorRepresentations::none(),                   VectorRepresentations::full({3.0f, 1.0f, 0.5f})};
    uint64_t first = 0;
    for (size_t i = 0; i < std::size(vectors); ++i) {
      UnifiedNode n(u128(i % 5 + 1));  // the last one replaces node 1
      n.vector = vectors[i];
      auto at = write_node_to_vstore(**file, n);
      if (!at) return out;
      if (i == 0) first = *at;
    }
    // The first record of node 1 marked dead, as a delete leaves it.
    DiskNodeHeader h = *(*file)->read_header(first);
    h.flags |= kNodeFlagDeleted;
    if (!(*file)->write_header(first, h) || !(*file)->flush()) return out;
  }
  // Only up to the last record: the rest of the file is zero.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(std::min<size_t>(bytes.size(), 1024));
  out.push_back(std::move(bytes));
  return out;
}

}  // namespace quelm::fuzz::vstore_fuzz

// Node metadata as the backend hands it back: what decodes encodes again to bytes that decode
// to the same metadata.
namespace quelm::fuzz::vstore_fuzz {

QUELM_FUZZ_TARGET(node_payload) {
  auto meta = deserialize_node_payload(ByteView(data, size));
  if (!meta) return;
  const Bytes again = meta->serialize();
  auto back = deserialize_node_payload(again);
  QUELM_FUZZ_CHECK(back.has_value());
  QUELM_FUZZ_CHECK(back->serialize() == again);
}

QUELM_FUZZ_SEEDS(node_payload) {
  NodeMetadata empty;
  NodeMetadata full;
  full.fields.emplace("title", FieldValue::string("hello"));
  full.fields.emplace("n", FieldValue::integer(-7));
  full.edges.push_back(Edge{u128(42), 3, 0.5f, false, 1700000000000});
  full.edges.push_back(Edge{make_u128(1, 2), 0, 1.0f, true, 0});
  full.txn_seq = 99;
  full.spare_seq = 5;
  return {empty.serialize(), full.serialize()};
}

}  // namespace quelm::fuzz::vstore_fuzz
