#include "storage/engine/layout_compaction.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "base/codec.h"
#include "index/index_persist.h"
#include "model/vector_store_format.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

// Bytes gathered before they are written to the new file.
constexpr size_t kWriteBuffer = size_t{4} << 20;
constexpr uint64_t kFileLengthAlign = 4096;

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// One record to copy: its id, where it lies now and its size with the vector padding.
struct Placement {
  u128 id = 0;
  uint64_t from = 0;
  uint64_t size = 0;
};

// The record the index places `id` at, when it is in segment 0, live, and its header carries
// the id and names its own vector. A record reaching past the file is an error.
Result<std::optional<Placement>> indexed_placement(const File& file, const IndexPort& index, u128 id) {
  const std::optional<uint64_t> offset = index.storage_offset_of(id);
  if (!offset || segment_of(*offset) != 0) return std::optional<Placement>{};
  const uint64_t pos = *offset;
  const std::optional<DiskNodeHeader> h = file.read_header(pos);
  if (!h || h->id != id || h->is_deleted() || h->vector_offset != pos + kVstoreHeaderSize) {
    return std::optional<Placement>{};
  }
  const uint64_t vec = round_up(h->stored_vector_bytes(), kVstoreRecordAlign);
  const uint64_t size = kVstoreHeaderSize + vec;
  const uint64_t mapped = file.mmap_bytes().size();
  if (pos > mapped || size > mapped - pos) {
    return fail(IoError::other(fmt::format("vstore truncated: node at offset {} claims {} bytes (header {} + vec {}) "
                                           "but file has {} — needed {}",
                                           pos, size, kVstoreHeaderSize, vec, mapped, pos + size),
                               "UnexpectedEof"));
  }
  return std::optional<Placement>(Placement{id, pos, size});
}

// The newest live record of each wanted id, by one walk of the records below the cursor, in
// record order.
std::vector<Placement> newest_live_records(const File& file, const std::unordered_set<u128, KeyedU128Hash>& wanted) {
  std::unordered_map<u128, Placement, KeyedU128Hash> newest;
  for_each_record(file, [&](const StoredRecord& r) {
    if (!r.header.is_deleted() && wanted.contains(r.header.id)) {
      newest[r.header.id] = Placement{r.header.id, r.offset, r.next_offset() - r.offset};
    }
  });
  std::vector<Placement> out;
  out.reserve(newest.size());
  for (auto& [id, p] : newest) out.push_back(p);
  std::sort(out.begin(), out.end(), [](const Placement& a, const Placement& b) { return a.from < b.from; });
  return out;
}

Result<std::vector<Placement>> plan(const File& file, const IndexPort& index, std::span<const u128> order,
                                    std::span<const u128> keep_ids) {
  std::vector<Placement> placements;
  placements.reserve(order.size());
  std::unordered_set<u128, KeyedU128Hash> placed;
  placed.reserve(order.size());
  for (u128 id : order) {
    if (placed.contains(id)) continue;
    if (std::optional<Placement> p = QUELM_TRY(indexed_placement(file, index, id))) {
      placements.push_back(*p);
      placed.insert(id);
    }
  }
  std::unordered_set<u128, KeyedU128Hash> wanted;
  for (u128 id : keep_ids) {
    if (!placed.contains(id)) wanted.insert(id);
  }
  if (!wanted.empty()) {
    for (const Placement& p : newest_live_records(file, wanted)) placements.push_back(p);
  }
  return placements;
}

// A record copied from `from` (at offset `at` of the old file) to `to`, at offset `w` of the new
// one (`size` bytes): a header that stores its vector's offset gets the new one, and its
// checksum computed anew when the old one matched, left as it was when it did not (the damage
// stays visible) or was 0 (a record written before checksums). A header that names its write
// instead stores nothing of its place: its bytes, checksum included, move unchanged.
void place_moved(const uint8_t* from, uint64_t at, uint8_t* to, uint64_t w, uint64_t size) {
  const DiskNodeHeader h = DiskNodeHeader::decode(from, at);
  if (h.write_seq != 0) return;
  encode_fixed64(to + 32, w + kVstoreHeaderSize);
  if (h.checksum == 0) return;
  const std::span<const uint8_t> vector(from + kVstoreHeaderSize,
                                        std::min<uint64_t>(h.stored_vector_bytes(), size - kVstoreHeaderSize));
  if (record_checksum(from, vector) != h.checksum) return;
  encode_fixed32(to + DiskNodeHeader::kChecksumOffset,
                 record_checksum(to, std::span<const uint8_t>(to + kVstoreHeaderSize, vector.size())));
}

// The new file at `tmp`: the old file header with the new cursor (stored and synced), then the
// records packed, each header's vector offset set to its new place (place_moved); synced. Returns the
// positions and the length.
Result<CompactLayoutResult> write_compacted(const File& file, std::span<const Placement> placements,
                                            const fs::path& tmp, FileOps& ops) {
  ScopedFd fd = QUELM_TRY(open_fd(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666, ops));
  CompactLayoutResult result;
  result.positions.reserve(placements.size());
  uint64_t end = kVstoreHeaderSize;
  for (const Placement& p : placements) end += p.size;

  const std::span<const uint8_t> old = file.mmap_bytes();
  std::vector<uint8_t> buf;
  buf.reserve(std::min<uint64_t>(kWriteBuffer, end));
  uint64_t buf_at = 0;  // file offset of buf[0]
  auto flush = [&]() -> Status {
    QUELM_TRY(write_all_at(fd.get(), buf.data(), buf.size(), buf_at, tmp.string(), ops));
    buf_at += buf.size();
    buf.clear();
    return ok();
  };
  buf.insert(buf.end(), old.begin(), old.begin() + kVstoreHeaderSize);
  encode_fixed64(buf.data() + kVstoreCursorOffset, end);
  // Synced whole before it replaces the segment: every record below its cursor is durable.
  encode_fixed64(buf.data() + kVstoreSyncedCursorOffset, end);
  encode_fixed16(buf.data() + 4, kVectorStoreVersion);  // a header of an older version too
  seal_segment_header(buf.data());
  uint64_t w = kVstoreHeaderSize;
  for (const Placement& p : placements) {
    if (buf.size() + p.size > kWriteBuffer && !buf.empty()) QUELM_TRY(flush());
    const size_t at = buf.size();
    buf.insert(buf.end(), old.begin() + ptrdiff_t(p.from), old.begin() + ptrdiff_t(p.from + p.size));
    place_moved(old.data() + p.from, p.from, buf.data() + at, w, p.size);
    result.positions[p.id] = w;
    w += p.size;
  }
  QUELM_TRY(flush());
  result.new_size = round_up(end, kFileLengthAlign);
  QUELM_TRY(set_len(fd.get(), result.new_size, tmp.string(), ops));
  QUELM_TRY(sync_fd(fd.get(), SyncKind::All, tmp.string(), ops));
  return result;
}

fs::path temporary_path(const fs::path& store) {
  fs::path name = store.filename();
  if (name.empty()) name = "vector_store.quelm";
  return store.parent_path() / (name.string() + ".tmp");
}

// Removes the index file and its checksum file and makes their removal durable; a file that
// is not there is fine.
Status remove_index_file(const fs::path& index_file, FileOps& ops) {
  if (index_file.empty()) return ok();
  for (const fs::path& f : {index_file, index_sum_path(index_file)}) {
    if (IoResult<void> r = remove_file(f, ops); !r && r.error().code != ENOENT) return fail(r.error());
  }
  QUELM_TRY(sync_parent_dir(index_file, ops));
  return ok();
}

}  // namespace

std::vector<u128> traverse_graph(const IndexPort& index, u128 start) {
  const uint64_t n = index.node_count();
  std::vector<u128> out;
  out.reserve(n + 1);
  std::unordered_set<u128, KeyedU128Hash> visited;
  visited.reserve(n + 1);
  std::deque<u128> queue;
  queue.push_back(start);
  visited.insert(start);
  while (!queue.empty()) {
    const u128 id = queue.front();
    queue.pop_front();
    out.push_back(id);
    for (u128 next : index.layer_neighbors(id, 0)) {
      if (visited.insert(next).second) queue.push_back(next);
    }
  }
  for (u128 id : index.all_node_ids()) {
    if (visited.insert(id).second) out.push_back(id);
  }
  return out;
}

Result<CompactLayoutResult> compact_layout(File& file, const IndexPort& index, std::span<const u128> order,
                                           const CompactLayoutOptions& options, bool& renamed) {
  renamed = false;
  if (file.mode() == FileMode::Heap) {
    CompactLayoutResult same;
    for (u128 id : order) {
      if (std::optional<uint64_t> offset = index.storage_offset_of(id)) same.positions[id] = *offset;
    }
    same.new_size = file.cursor();
    return same;
  }
  if (order.empty()) {
    return fail(Error::validation("bfs_order", "BFS order is empty — refusing to compact (would destroy the database)"));
  }
  FileOps& ops = *options.ops;
  const std::vector<Placement> placements = QUELM_TRY(plan(file, index, order, options.keep_ids));

  const fs::path tmp = temporary_path(file.path());
  auto written = write_compacted(file, placements, tmp, ops);
  Status before_rename = written ? remove_index_file(options.index_file, ops) : Status(fail(written.error()));
  if (before_rename) {
    if (ops.rename(tmp.c_str(), file.path().c_str()) != 0) {
      before_rename = fail(IoError::from_errno(errno, tmp.string()));
    }
  }
  if (!before_rename) {
    (void)remove_file(tmp, ops);  // the old file stays as it was
    return fail(std::move(before_rename.error()));
  }
  renamed = true;
  QUELM_TRY(sync_parent_dir(file.path(), ops));
  QUELM_TRY(file.replace_backing_file(written->new_size));
  uint64_t end = kVstoreHeaderSize;
  for (const Placement& p : placements) end += p.size;
  file.set_cursor(end);
  QUELM_TRY(file.save_cursor());
  return std::move(*written);
}

}  // namespace quelm
