// The engine's scans: every live node of the default partition, whole or one page at a time.
//
// Key order is the ids' little-endian bytes. The records are joined as get does, without the
// node cache, access counts or prefetch. A scan streams the partition through the backend's
// iterator (from the cursor on, never the whole partition) and takes one segment's shared lock
// per record. A page is of one moment: one that a writer of its nodes ran beside (a batch may
// have landed between two of its nodes) is read again holding every node stripe, which writers
// wait for. Pairs that do not make a node (a key not
// 16 bytes long, metadata that does not decode, no index entry, no valid live record, an
// undecodable vector) are skipped silently; a segment number beyond the segments fails the
// whole scan. A node without a vector comes back with an empty Full vector, and there is no
// legacy rescue.
#include <algorithm>
#include <limits>

#include "storage/engine/record_locator.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

// A page's first reservation; a larger page grows as it fills.
constexpr uint64_t kNodePageReserve = 1024;

// The key a cursor names: nothing for an empty cursor. The text is the decimal id of the last
// node returned, with an optional "+"; any other text reads as id 0.
std::optional<std::string> key_after(std::string_view cursor) {
  if (cursor.empty()) return std::nullopt;
  if (cursor.front() == '+') cursor.remove_prefix(1);
  return node_key(u128_from_string(cursor).value_or(0));
}

// The vector a scan reports: as a point read decodes it, except that a record without a
// vector gives an empty float list, and there is no legacy rescue.
std::optional<VectorRepresentations> scanned_vector(const File& file, const DiskNodeHeader& header) {
  std::optional<VectorRepresentations> v = read_header_vector(file, header);
  if (v && v->is_none() && header.vector_kind() == VectorKind::None) return VectorRepresentations::full({});
  return v;
}

}  // namespace

// The cursor is compared as the 16-byte key in the scan's byte order, so paging yields every node
// once; text that is no decimal number reads as id 0.
Result<NodePage> StorageEngine::scan_nodes_page(std::string_view cursor, uint64_t limit) const {
  const NodeStripes::Snapshot before = node_stripes_.snapshot();
  std::vector<u128> seen;
  Result<NodePage> page = scan_page(cursor, limit, &seen);
  if (!node_stripes_.unchanged_since(before, seen)) {
    // The page's keys are not known before it is read: every stripe is held.
    const NodeStripes::ReadHold hold = node_stripes_.read_many(std::nullopt);
    page = scan_page(cursor, limit, nullptr);
  }
  return page;
}

// One page as the store and the records hold it, each node whole only when no writer of it runs
// meanwhile (the caller checks, or holds the stripes). The ids of every node key the iterator
// gave go into `seen` when given.
Result<NodePage> StorageEngine::scan_page(std::string_view cursor, uint64_t limit,
                                          std::vector<u128>* seen) const {
  const std::optional<std::string> after = key_after(cursor);
  // Streamed from where the cursor points, so that a page costs its own pairs, not the
  // partition's.
  const std::unique_ptr<KeyValueIterator> pairs =
      QUELM_TRY(after ? backend_->scan_after_iter(BackendPartition::Default, *after)
                      : backend_->scan_prefix_iter(BackendPartition::Default, ""));
  const uint64_t now = probes_.wall_clock_ms();

  NodePage page;
  page.nodes.reserve(size_t(std::min<uint64_t>(limit, kNodePageReserve)));
  while (page.nodes.size() < limit) {
    std::optional<Result<KeyValue>> item = pairs->next();
    if (!item) break;
    const auto& [key, value] = QUELM_TRY(std::move(*item));
    // Keys compare as unsigned bytes, the order the scan yields them in: resuming after the
    // cursor's key neither skips nor repeats a node.
    if (key.size() != kNodeKeySize || (after && key <= *after)) continue;
    const u128 id = u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data()));
    if (seen) seen->push_back(id);
    Result<NodeMetadata> metadata = deserialize_node_payload(as_bytes(value));
    if (!metadata) continue;
    // The index is taken for each node, not once for the page: a rebuild may swap in a new one
    // mid-page, and a write after the swap moves the node only in the new one, leaving the old
    // index pointing at the previous record (still live, as a replacement leaves it).
    const std::shared_ptr<IndexPort> index = this->index();
    const std::optional<uint64_t> offset = index->storage_offset_of(id);
    if (!offset) continue;
    DiskNodeHeader header;
    std::optional<VectorRepresentations> vector;
    {
      const std::optional<SharedRecord> record = QUELM_TRY(locate_record_shared(*segments_, *index, id, *offset));
      if (!record || record->header.is_deleted()) continue;
      QUELM_TRY(verify_located_record(*record));
      header = record->header;
      vector = scanned_vector(record->segment.file(), header);
    }
    if (!vector) continue;
    page.nodes.push_back(assemble_node(id, header, std::move(*vector), std::move(*metadata), now));
  }
  if (limit != 0 && page.nodes.size() == limit) page.next_cursor = u128_to_string(page.nodes.back().id);
  return page;
}

Result<std::vector<UnifiedNode>> StorageEngine::scan_nodes() const {
  NodePage page = QUELM_TRY(scan_nodes_page("", std::numeric_limits<uint64_t>::max()));
  return std::move(page.nodes);
}

}  // namespace quelm
