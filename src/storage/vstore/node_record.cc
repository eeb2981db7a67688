#include "storage/vstore/node_record.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "model/vector_kind.h"

namespace quelm {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul2(uint64_t a) { return a > UINT64_MAX / 2 ? UINT64_MAX : a * 2; }
uint64_t pad_to_record(uint64_t n) {
  return n > UINT64_MAX - 63 ? UINT64_MAX & ~uint64_t{63} : (n + 63) & ~uint64_t{63};
}

// What the append writes after the header.
struct VectorPlan {
  VectorKind kind = VectorKind::None;
  uint64_t len = 0;    // elements
  uint64_t bytes = 0;  // vector bytes written
  const void* data = nullptr;
  const vec::Sq8* sq8 = nullptr;
};

// The elements of the vector as they lie in memory (a mapped vector's range must be usable).
std::pair<const void*, uint64_t> elements_of(const VectorRepresentations& v) {
  if (const auto* f = v.get_if<vec::Full>()) return {f->values.data(), f->values.size()};
  if (const auto* b = v.get_if<vec::Binary>()) return {b->words.data(), b->words.size()};
  if (const auto* t = v.get_if<vec::Turbo>()) return {t->codes.data(), t->codes.size()};
  if (const auto* q = v.get_if<vec::Sq8>()) return {q->data.data(), q->data.size()};
  if (const auto* m = v.get_if<vec::MmapFull>()) return {m->range->data, m->range->size / 4};
  return {nullptr, 0};
}

VectorPlan plan_vector(const VectorRepresentations& v) {
  // A mapped vector without a usable range is written as no vector at all.
  if (const auto* m = v.get_if<vec::MmapFull>(); m != nullptr && !(m->range && m->range->usable())) return {};
  const auto [data, len] = elements_of(v);
  const VectorKindRow& row = vector_kind_row(v.kind());
  return {row.store_kind, len, len * row.element_bytes + row.extra_bytes, data, v.get_if<vec::Sq8>()};
}

}  // namespace

Status check_record_limits(u128 id, uint64_t elements, uint64_t edges) {
  if (elements > UINT32_MAX) return fail(err::VectorLenOverflow{id, elements, UINT32_MAX});
  if (edges > kMaxRecordEdges) return fail(err::EdgeCountOverflow{id, edges, uint16_t(kMaxRecordEdges)});
  return ok();
}

Status check_node_record_limits(const UnifiedNode& node) {
  return check_record_limits(node.id, plan_vector(node.vector).len, node.edges.size());
}

uint64_t record_bytes(const UnifiedNode& node) {
  return pad_to_record(saturating_add(DiskNodeHeader::kSize, plan_vector(node.vector).bytes));
}

Status make_room(File& file, uint64_t bytes) {
  const uint64_t end = saturating_add(file.cursor(), bytes);
  // The padded end: the cursor goes there, and a stored cursor past the end of the file is
  // what a cut file looks like (a length off the 64-byte grid, as a cut leaves, would let a
  // record end inside its last 63 bytes).
  if (pad_to_record(end) > file.capacity()) {
    QUELM_TRY(file.grow_to(std::max(saturating_mul2(file.capacity()), saturating_add(end, 4096))));
  }
  if (file.read_only()) return ok();
  return file.reserve_blocks(end);
}

Result<uint64_t> write_node_to_vstore(File& file, const UnifiedNode& node, uint64_t write_seq) {
  const uint64_t r = file.cursor();
  const VectorPlan plan = plan_vector(node.vector);
  QUELM_TRY(check_record_limits(node.id, plan.len, node.edges.size()));
  if (file.read_only() && plan.bytes != 0) return fail(Error::validation("read_only", "File is read-only"));

  const uint64_t end = saturating_add(saturating_add(r, DiskNodeHeader::kSize), plan.bytes);
  // Grown when the record does not fit, and its blocks held on the disk before a byte of it
  // goes through the mapping (a full disk is then an error, not a bus error).
  QUELM_TRY(make_room(file, end - r));

  DiskNodeHeader h;
  h.id = node.id;
  const auto& words = node.bitset.words;
  h.bitset_word0 = words.size() > 0 ? words[0] : 0;
  h.bitset_word1 = words.size() > 1 ? words[1] : 0;
  h.vector_offset = r + DiskNodeHeader::kSize;
  h.confidence_score = node.confidence_score;
  h.importance = node.importance;
  h.vector_len = uint32_t(plan.len);
  h.flags = (node.flags & ~(kVectorKindMask | kRecordNamesWriteFlag)) | (uint32_t(plan.kind) << kVectorKindShift);
  h.write_seq = named_write(file, write_seq);
  h.hot = node.tier == StorageTier::Hot ? 1 : 0;
  h.edge_count = uint16_t(node.edges.size());

  // The vector goes down before the header, so that a reader that finds the header (at an
  // offset it got from the index) also finds the vector.
  if (plan.bytes != 0) {
    std::span<uint8_t> bytes = QUELM_TRY(file.as_mut_slice());
    uint8_t* dst = bytes.data() + h.vector_offset;
    if (plan.sq8 != nullptr) {
      std::memcpy(dst, plan.data, plan.len);
      encode_fixed32(dst + plan.len, std::bit_cast<uint32_t>(plan.sq8->scale));
    } else {
      std::memcpy(dst, plan.data, plan.bytes);
    }
  }
  QUELM_TRY(file.write_header(r, h));

  file.set_cursor(pad_to_record(end));
  if (!file.read_only()) QUELM_TRY(file.save_cursor());
  return r;
}

std::optional<StoredRecord> read_record(const File& file, uint64_t offset) {
  auto h = file.read_header(offset);
  if (!h || h->vector_offset != offset + DiskNodeHeader::kSize) return std::nullopt;
  const std::span<const uint8_t> all = file.mmap_bytes();
  const uint64_t bytes = h->stored_vector_bytes();
  if (h->vector_offset > all.size() || bytes > all.size() - h->vector_offset) return std::nullopt;
  return StoredRecord{offset, *h, all.subspan(offset, DiskNodeHeader::kSize), all.subspan(h->vector_offset, bytes)};
}

Result<StoredRecord> read_checked_record(const File& file, uint64_t index_offset, u128 id) {
  const uint64_t offset = record_offset_of(index_offset);
  auto corrupt = [&](std::string_view what) {
    // A database kept in memory has no file to name.
    const std::filesystem::path named = file.path().empty() ? std::filesystem::path("(in memory)") : file.path();
    return fail(segment_damaged(named, fmt::format("the record of node {} at offset {} of segment {} {}",
                                                   u128_to_string(id), offset, segment_of(index_offset), what)));
  };
  std::optional<StoredRecord> rec = read_record(file, offset);
  if (!rec) return corrupt("does not read as a record");
  // The checksum first: it covers the id, so a damaged id is reported as damage rather than
  // as another node's record.
  if (!rec->verifies()) {
    return corrupt(fmt::format("fails its checksum (stored {:#010x}, computed {:#010x})", rec->header.checksum,
                               record_checksum(rec->head.data(), rec->vector)));
  }
  if (rec->header.id != id) return corrupt(fmt::format("belongs to node {}", u128_to_string(rec->header.id)));
  return std::move(*rec);
}

namespace {

// Whether the walk may go on at `offset` after damage: a record frames there (a header with an
// id that names its own vector inside the file) and, when `strict`, carries a checksum. It
// need not verify: a damaged record found here is reported as one, with its id.
bool resumes_at(const File& file, uint64_t offset, bool strict) {
  const std::optional<StoredRecord> rec = read_record(file, offset);
  return rec && rec->header.id != 0 && (!strict || rec->header.checksum != 0);
}

}  // namespace

RecordScanStep scan_step(const File& file, uint64_t offset, uint64_t end, bool& strict) {
  std::optional<StoredRecord> rec = read_record(file, offset);
  if (rec && rec->verifies()) {
    strict = strict || rec->header.checksum != 0;
    const uint64_t next = rec->next_offset();
    return {std::move(rec), true, next};
  }
  // The stored checksum says that this segment was written with checksums.
  if (rec) strict = strict || rec->header.checksum != 0;
  // Where a damaged record ends cannot be trusted (its length may be what changed, and a
  // wrong length could land on a later record and skip the ones between): look for the next
  // record at each boundary after its header.
  uint64_t q = offset + DiskNodeHeader::kSize;
  while (q < end && end - q >= DiskNodeHeader::kSize && !resumes_at(file, q, strict)) q += DiskNodeHeader::kSize;
  return {std::move(rec), false, std::min(q, end)};
}

std::optional<VectorRepresentations> read_header_vector(const File& file, const DiskNodeHeader& header) {
  if (!header_vector_readable(file, header)) return std::nullopt;
  const std::span<const uint8_t> vector =
      file.mmap_bytes().subspan(header.vector_offset, header.stored_vector_bytes());
  return decode_record_vector(StoredRecord{.offset = 0, .header = header, .head = {}, .vector = vector});
}

bool header_vector_readable(const File& file, const DiskNodeHeader& header) {
  const std::span<const uint8_t> all = file.mmap_bytes();
  const uint64_t bytes = header.stored_vector_bytes();
  if (header.vector_offset > all.size() || bytes > all.size() - header.vector_offset) return false;
  if (tag_of_store_kind(header.vector_kind()) != VectorRepresentations::kSq8) return true;
  // The scale follows the codes, as decode_record_vector reads it.
  const uint8_t* scale = all.data() + header.vector_offset + header.vector_len;
  return std::isfinite(std::bit_cast<float>(decode_fixed32(scale)));
}

VectorRepresentations decode_record_vector(const StoredRecord& record) {
  const DiskNodeHeader& h = record.header;
  const uint8_t* p = record.vector.data();
  const size_t n = h.vector_len;
  const std::optional<VectorRepresentations::Kind> tag = tag_of_store_kind(h.vector_kind());
  if (!tag) return VectorRepresentations::none();
  switch (*tag) {
    case VectorRepresentations::kNone:
      if (n == 0) return VectorRepresentations::none();
      [[fallthrough]];  // written without a kind code: floats
    case VectorRepresentations::kFull:
    case VectorRepresentations::kMmapFull: {
      std::vector<float> values(n);
      if (n != 0) std::memcpy(values.data(), p, n * 4);  // an empty vector's data() may be null
      return VectorRepresentations::full(std::move(values));
    }
    case VectorRepresentations::kBinary: {
      std::vector<uint64_t> words(n);
      if (n != 0) std::memcpy(words.data(), p, n * 8);
      return VectorRepresentations::binary(std::move(words));
    }
    case VectorRepresentations::kTurbo:
      return VectorRepresentations::turbo(std::vector<uint8_t>(p, p + n));
    case VectorRepresentations::kSq8: {
      std::vector<int8_t> data(n);
      if (n != 0) std::memcpy(data.data(), p, n);
      return VectorRepresentations::sq8(std::move(data), std::bit_cast<float>(decode_fixed32(p + n)));
    }
  }
  return VectorRepresentations::none();
}

}  // namespace quelm
