#include "storage/vstore/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "base/alloc.h"
#include "base/log.h"
#include "model/vector_store_format.h"

namespace quelm {
namespace {

constexpr std::array<uint8_t, 4> kMagicBytes = {'Q', 'F', 'L', 'E'};
constexpr uint64_t kFirstRecordOffsetInFile = kVstoreHeaderSize;

std::atomic<uint64_t> g_reserve{File::kDefaultReserve};

// How far past an append reserve_blocks allocates: an eighth of the records so far, within
// these bounds (at most an eighth more disk, and one call per eighth of growth at most).
constexpr uint64_t kAllocateAheadMin = uint64_t{64} << 10;
constexpr uint64_t kAllocateAheadMax = uint64_t{4} << 20;
constexpr uint64_t kBlockGrain = 4096;  // reservations end on this grain

Error read_only_error() { return Error::validation("read_only", "File is read-only"); }
Error no_backing_file() { return Error::validation("backing_file", "no backing file"); }

uint64_t round_up_64(uint64_t n) {
  return n > UINT64_MAX - 63 ? UINT64_MAX & ~uint64_t{63} : (n + 63) & ~uint64_t{63};
}

// The 64-byte header of an empty segment, stamped now.
std::array<uint8_t, kVstoreHeaderSize> fresh_header() {
  std::array<uint8_t, kVstoreHeaderSize> bytes{};
  const auto head = Header::create(kVectorStoreMagic, kVectorStoreVersion, 0).encode();
  std::copy(head.begin(), head.end(), bytes.begin());
  encode_fixed64(bytes.data() + kVstoreCursorOffset, kVstoreHeaderSize);
  // The creation syncs the header before any record: nothing past it needs to be on the disk.
  encode_fixed64(bytes.data() + kVstoreSyncedCursorOffset, kVstoreHeaderSize);
  seal_segment_header(bytes.data());
  return bytes;
}

// Whether the 64 header bytes at `p` are what a fresh header's write may leave when a crash
// cuts it: each byte either zero or the fresh header's own (the creation time and the checksum
// over it excepted, which may be any), so that an all-zero header qualifies and a header with
// any other byte does not.
bool could_be_torn_fresh_header(const uint8_t* p) {
  const auto fresh = fresh_header();
  for (uint64_t i = 0; i < kVstoreHeaderSize; ++i) {
    const bool created_ms = i >= 8 && i < kVstoreCursorOffset;
    const bool checksum = i >= kVstoreHeaderChecksumOffset;
    // An older release's fresh header carries its own version.
    const bool older_version = i == 4 && (p[i] == kVectorStoreOlderVersion || p[i] == kVectorStoreUnnamedVersion);
    if (!created_ms && !checksum && !older_version && p[i] != 0 && p[i] != fresh[i]) return false;
  }
  return true;
}

// Refuses a file shorter than its header that starts with a header whose stored cursor lies
// past the header: a creation stores the cursor of an empty segment, so this one held records.
Status refuse_cut_segment(int fd, uint64_t len, const std::filesystem::path& path, FileOps& ops) {
  std::array<uint8_t, kVstoreHeaderSize> head{};
  auto read = read_full_at(fd, head.data(), len, 0, path.string(), ops);
  if (!read) return fail(read.error());
  const bool has_cursor = *read >= kVstoreCursorOffset + 8;
  if (!has_cursor || std::memcmp(head.data(), kMagicBytes.data(), kMagicBytes.size()) != 0) return ok();
  const uint64_t stored = decode_fixed64(head.data() + kVstoreCursorOffset);
  if (stored <= kVstoreHeaderSize) return ok();
  return fail(segment_damaged(
      path, fmt::format("the file was cut to {} bytes, inside its header, whose stored cursor {} says it held records",
                        len, stored)));
}

Error incompatible(const uint8_t* head, std::string hint) {
  std::array<uint8_t, 4> found{};
  std::memcpy(found.data(), head, 4);
  return err::IncompatibleFormat{kMagicBytes, kVectorStoreVersion, found, decode_fixed16(head + 4), std::move(hint)};
}

bool all_zero(const uint8_t* p, uint64_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Sets the file's length through the file layer.
Status set_file_len(FileOps& ops, int fd, uint64_t len, const std::filesystem::path& path) {
  if (auto r = set_len(fd, len, path.string(), ops); !r) return fail(r.error());
  return ok();
}

// Where the records of a segment end: the walk goes from `from` while each header names its
// own vector (vector_offset == record + 64) and the vector fits the file, and stops at the
// first record end at or past `limit`. `last`, when given, gets the start of the last record
// taken.
uint64_t walk_records(const uint8_t* base, uint64_t len, uint64_t from, uint64_t limit = UINT64_MAX,
                      uint64_t* last = nullptr) {
  uint64_t r = from;
  while (r < limit && r <= len && len - r >= kVstoreHeaderSize) {
    const DiskNodeHeader h = DiskNodeHeader::decode(base + r, r);
    if (h.vector_offset != r + kVstoreHeaderSize) break;
    const uint64_t bytes = h.stored_vector_bytes();
    if (bytes > len - h.vector_offset) break;
    if (last != nullptr) *last = r;
    r = round_up_64(h.vector_offset + bytes);
  }
  return r;
}

// Whether a record frames at `r`: a header with an id that names its own vector inside the file.
bool frames_at(const uint8_t* base, uint64_t len, uint64_t r) {
  if (r > len || len - r < kVstoreHeaderSize) return false;
  const DiskNodeHeader h = DiskNodeHeader::decode(base + r, r);
  return h.id != 0 && h.vector_offset == r + kVstoreHeaderSize && h.stored_vector_bytes() <= len - h.vector_offset;
}

// How far the records reach towards `target`: walk_records, and where it stops short, go on at
// the next 64-byte boundary below `target` where a record frames (a record damaged in place,
// whose checksum reports it, does not make the later ones unreachable). The result is the
// first record end at or past `target`, which is `target` itself when a record ends there; it
// is below `target` only when no record frames between the walk's end and `target`.
uint64_t walk_records_to(const uint8_t* base, uint64_t len, uint64_t from, uint64_t target,
                         uint64_t* last = nullptr) {
  uint64_t r = walk_records(base, len, from, target, last);
  while (r < target) {
    uint64_t q = r + kVstoreHeaderSize;
    while (q < target && !frames_at(base, len, q)) q += kVstoreHeaderSize;
    if (q >= target) return r;
    r = walk_records(base, len, q, target, last);
  }
  return r;
}

// Where a cursor lies among the records: `reached` is the first record end at or past it (the
// cursor itself when a record ends there, 64 for the empty segment's start), or where the
// records stop short of it; past it, `inside` is the start of the record the cursor lies in.
struct CursorPlace {
  uint64_t reached = 0;
  uint64_t inside = 0;
};

// Found by stepping back from the cursor to the first header that frames: an open reads one
// record, not the whole segment. Only when that header does not end at the cursor (the cursor
// inside a record, or damage, or vector bytes that happen to look like a header) does the walk
// from the first record decide.
CursorPlace place_cursor(const uint8_t* base, uint64_t len, uint64_t cursor) {
  if (cursor <= kFirstRecordOffsetInFile) return {kFirstRecordOffsetInFile};
  // Ends by comparison: a cursor off the 64-byte grid must never step past the first record.
  for (uint64_t end = cursor; end >= kFirstRecordOffsetInFile + kVstoreHeaderSize; end -= kVstoreHeaderSize) {
    const uint64_t q = end - kVstoreHeaderSize;
    if (frames_at(base, len, q)) {
      const DiskNodeHeader h = DiskNodeHeader::decode(base + q, q);
      if (round_up_64(h.vector_offset + h.stored_vector_bytes()) == cursor) return {cursor};
      break;
    }
  }
  CursorPlace place;
  place.reached = walk_records_to(base, len, kFirstRecordOffsetInFile, cursor, &place.inside);
  return place;
}

// The vector bytes of the record whose header `h` lies at `offset`, when they follow the header
// within the first `size` bytes; nothing otherwise.
std::optional<std::span<const uint8_t>> record_vector(const uint8_t* base, uint64_t size, uint64_t offset,
                                                      const DiskNodeHeader& h) {
  if (h.vector_offset != offset + kVstoreHeaderSize) return std::nullopt;
  const uint64_t bytes = h.stored_vector_bytes();
  if (h.vector_offset > size || bytes > size - h.vector_offset) return std::nullopt;
  return std::span<const uint8_t>(base + h.vector_offset, bytes);
}

// The checksum a header written at `offset` carries: that of the new header with the vector
// bytes in place, or none when it does not name a vector inside the file. A rewrite of the
// same node's record (delete, eviction, compaction) whose stored checksum no longer matches
// keeps that checksum: no rewrite makes a damaged record look whole.
uint32_t checksum_to_write(const uint8_t* base, uint64_t size, uint64_t offset, const DiskNodeHeader& next) {
  const DiskNodeHeader old = DiskNodeHeader::decode(base + offset, offset);
  if (old.id == next.id && old.checksum != 0) {
    const auto old_vector = record_vector(base, size, offset, old);
    if (!old_vector || record_checksum(base + offset, *old_vector) != old.checksum) return old.checksum;
  }
  const auto vector = record_vector(base, size, offset, next);
  if (!vector) return 0;
  uint8_t head[DiskNodeHeader::kSize];
  next.encode(head);
  return record_checksum(head, *vector);
}

// Where the whole records from `from` end: the walk goes on while a record frames and carries
// a checksum that its bytes match. Every append since checksums existed writes one, so a
// record without one, or one that does not match, was not written whole (a crash took some of
// its pages) or was damaged. The walk stops at the first record end at or past `limit`.
uint64_t walk_whole_records(const uint8_t* base, uint64_t len, uint64_t from, uint64_t limit = UINT64_MAX) {
  uint64_t r = from;
  while (r < limit && frames_at(base, len, r)) {
    const DiskNodeHeader h = DiskNodeHeader::decode(base + r, r);
    const auto vector = record_vector(base, len, r, h);
    if (h.checksum == 0 || !vector || record_checksum(base + r, *vector) != h.checksum) break;
    r = round_up_64(h.vector_offset + vector->size());
  }
  return r;
}

// Whether the record at `r` frames and carries a checksum its bytes match.
bool whole_record_at(const uint8_t* base, uint64_t len, uint64_t r) {
  return walk_whole_records(base, len, r, r + 1) != r;
}

// The refusal of a cursor that lies inside a whole record, `which` naming it (" stored", " synced").
std::string inside_record(std::string_view which, uint64_t cursor, const CursorPlace& place, uint64_t len) {
  return fmt::format("the{} cursor {} lies inside the record at {}, which ends at {} (file length {}): no writer "
                     "stores a cursor there; the file header is damaged",
                     which, cursor, place.inside, place.reached, len);
}

// Whether a record frames at any 64-byte boundary after `from`. Bytes of an interrupted
// append never form one.
bool holds_record_after(const uint8_t* base, uint64_t len, uint64_t from) {
  for (uint64_t r = round_up_64(from) + kVstoreHeaderSize; r <= len && len - r >= kVstoreHeaderSize;
       r += kVstoreHeaderSize) {
    if (frames_at(base, len, r)) return true;
  }
  return false;
}

}  // namespace

Error segment_damaged(const std::filesystem::path& segment, std::string_view what) {
  return Error::wal_error(fmt::format(
      "vector-store segment {} is damaged: {}; restore the file from a copy made before the damage (no file was "
      "changed)",
      segment.string(), what));
}

// ---- AlignedBytes ----

void AlignedBytes::Free::operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{64}); }

Result<AlignedBytes> AlignedBytes::zeroed(uint64_t size) {
  if (size > (uint64_t{1} << 63) - 4) {
    return fail(Error::validation(
        "alloc", fmt::format("in-memory vstore buffer size {} overflows layout with align 4", size)));
  }
  // 64-byte alignment (more than the 4 asked) keeps every record on a cache line of its own.
  void* p = size > SIZE_MAX || !allocation_allowed(size)
                ? nullptr
                : ::operator new(std::max<uint64_t>(size, 1), std::align_val_t{64}, std::nothrow);
  if (p == nullptr) return fail(Error::resource_limit(fmt::format("in-memory vstore allocation of {} bytes failed", size)));
  std::memset(p, 0, size);
  AlignedBytes b;
  b.data_.reset(static_cast<uint8_t*>(p));
  b.size_ = size;
  return b;
}

// ---- Construction ----

File::File(FileMode mode, std::filesystem::path path, ScopedFd fd, FileOps* ops)
    : mode_(mode), path_(std::move(path)), fd_(std::move(fd)), ops_(ops) {}

File::~File() = default;

void File::publish(uint8_t* base, uint64_t size) {
  views_.push_back(std::make_unique<View>(View{base, size}));
  view_.store(views_.back().get(), std::memory_order_release);
}

std::unique_ptr<File> File::create_in_memory(uint64_t size) { return heap_with_fresh_header(size, {}); }

std::unique_ptr<File> File::heap_with_fresh_header(uint64_t size, std::filesystem::path path) {
  auto buffer = AlignedBytes::zeroed(std::max(size, kVstoreHeaderSize));
  if (!buffer) {
    std::fputs("in-memory vstore allocation failed at construction (OOM)\n", stderr);
    std::abort();
  }
  const auto head = fresh_header();
  std::memcpy(buffer->data(), head.data(), head.size());
  std::unique_ptr<File> file(new File(FileMode::Heap, std::move(path), ScopedFd(), nullptr));
  file->publish(buffer->data(), buffer->size());
  file->buffers_.push_back(std::move(*buffer));
  return file;
}

Result<std::unique_ptr<File>> File::open_to_check(const std::filesystem::path& path, FileOps& ops,
                                                  CutTail cut_tail) {
  auto fd = open_fd(path, O_RDONLY, 0, ops);
  if (!fd) {
    if (is_not_found(fd.error())) return heap_with_fresh_header(kVstoreHeaderSize, path);
    return fail(fd.error());
  }
  auto len = fd_size(fd->get(), path.string(), ops);
  if (!len) return fail(len.error());
  if (*len < kVstoreHeaderSize) {
    QUELM_TRY(refuse_cut_segment(fd->get(), *len, path, ops));
    return heap_with_fresh_header(kVstoreHeaderSize, path);
  }
  std::unique_ptr<File> file(new File(FileMode::ReadOnlyMap, path, std::move(*fd), &ops));
  file->check_only_ = true;
  QUELM_TRY(file->map_whole_file(*len));
  QUELM_TRY(file->check_or_init_header(*len));
  if (file->initialised_) return heap_with_fresh_header(kVstoreHeaderSize, path);
  QUELM_TRY(file->recover_cursor(*len, cut_tail));
  return file;
}

Result<std::unique_ptr<File>> File::open_with_mode(const std::filesystem::path& path, uint64_t initial_len,
                                                   bool read_only, FileOps& ops, CutTail cut_tail) {
  const int flags = read_only ? O_RDONLY : O_RDWR | O_CREAT;
  auto fd = open_fd(path, flags, 0666, ops);
  if (!fd) return fail(fd.error());
  auto len = fd_size(fd->get(), path.string(), ops);
  if (!len) return fail(len.error());

  bool created = false;
  if (*len < kVstoreHeaderSize) {
    // A file shorter than its header holds no record: it was just created (or its creation
    // was cut short). A short file whose cursor says records were written was cut:
    // initialising it would drop them.
    QUELM_TRY(refuse_cut_segment(fd->get(), *len, path, ops));
    if (read_only) return fail(Error::validation("file_size", fmt::format("File {} too small", path.string())));
    // The header and the length are synced together before any record can follow them: at a
    // power cut the pages of records appended through the mapping, and the header's cursor,
    // may reach the disk before anything else, and neither a header that does not read in
    // front of records nor a cursor past the end of the file may be found then. A crash
    // before the sync leaves the file short, or all zero or with a torn header and nothing
    // after it, which the next writable open initialises.
    const auto head = fresh_header();
    if (auto w = write_all_at(fd->get(), head.data(), head.size(), 0, path.string(), ops); !w) return fail(w.error());
    *len = std::max(initial_len, kVstoreHeaderSize);
    QUELM_TRY(set_file_len(ops, fd->get(), *len, path));
    if (auto s = sync_fd(fd->get(), SyncKind::Data, path.string(), ops); !s) return fail(s.error());
    created = true;
  }

  const FileMode mode = read_only ? FileMode::ReadOnlyMap : FileMode::WritableMap;
  std::unique_ptr<File> file(new File(mode, path, std::move(*fd), &ops));
  QUELM_TRY(file->map_whole_file(*len));
  QUELM_TRY(file->check_or_init_header(*len));
  QUELM_TRY(file->recover_cursor(*len, cut_tail));
  if (created) file->initialised_ = true;
  // A segment that holds no record has nothing a later open needs on disk.
  if (file->initialised_) file->found_unsynced_.store(false, std::memory_order_release);
  return file;
}

Status File::map_whole_file(uint64_t len) {
  QUELM_TRY(map_region(fd_.get(), len, mode_ == FileMode::WritableMap));
  publish(regions_.back()->data(), len);
  stamp_.store(stored_stamp(), std::memory_order_release);  // carried until set_stamp
  return ok();
}

void File::set_reserve_for_testing(uint64_t bytes) {
  g_reserve.store(bytes == 0 ? kDefaultReserve : bytes, std::memory_order_relaxed);
}

Status File::map_region(int fd, uint64_t len, bool writable) {
  const uint64_t reserve = std::max(g_reserve.load(std::memory_order_relaxed), len > UINT64_MAX / 2 ? len : 2 * len);
  auto region = MappedFile::map_growable(fd, len, writable, reserve, path_.string());
  if (!region) return fail(region.error());
  regions_.push_back(std::move(*region));
  return ok();
}

Status File::check_or_init_header(uint64_t len) {
  uint8_t* p = base();
  if (std::memcmp(p, kMagicBytes.data(), 4) != 0) {
    // Only a file without a record, whose header is all zero or a torn fresh one, is taken for
    // an unfinished creation (whose header was never synced); a damaged header in front of
    // records is refused, never overwritten.
    if (refuses_damage() && all_zero(p + kVstoreHeaderSize, len - kVstoreHeaderSize) &&
        could_be_torn_fresh_header(p)) {
      if (check_only_) {
        initialised_ = true;
        return ok();
      }
      // Through the file layer, not the mapping: the header's page may be a hole, and a full
      // disk must fail the write rather than end the process.
      const auto head = fresh_header();
      touch();
      if (auto w = write_all_at(fd_.get(), head.data(), head.size(), 0, path_.string(), *ops_); !w) {
        return fail(w.error());
      }
      initialised_ = true;
      return flush();
    }
    // A segment's header whose checksum matches once the magic is put back is a segment with
    // a damaged magic, not a file of another kind.
    std::array<uint8_t, kVstoreHeaderSize> restored{};
    std::memcpy(restored.data(), p, restored.size());
    std::memcpy(restored.data(), kMagicBytes.data(), kMagicBytes.size());
    const uint32_t stored_checksum = decode_fixed32(p + kVstoreHeaderChecksumOffset);
    if (stored_checksum != 0 && segment_header_checksum(restored.data()) == stored_checksum) {
      return fail(segment_damaged(
          path_, fmt::format("its magic reads {} where the header's checksum says {}: the file header is damaged",
                             format_magic({p[0], p[1], p[2], p[3]}), format_magic(kMagicBytes))));
    }
    return fail(incompatible(p, fmt::format("{}: expected magic {}, found {}", path_.string(), format_magic(kMagicBytes),
                                            format_magic({p[0], p[1], p[2], p[3]}))));
  }
  // Before any field is used: a damaged version word is damage, not a newer format (a read-only
  // open that read past the damage takes no field of the header but the cursor).
  QUELM_TRY(check_header_checksum(len));
  const uint16_t version = decode_fixed16(p + 4);
  if (version > kVectorStoreVersion && !header_doubted_) {
    return fail(incompatible(p, fmt::format("{}: file version {} is newer than this software (max {})", path_.string(),
                                            version, kVectorStoreVersion)));
  }
  return ok();
}

// Every header byte but the cursor is written by one write call, with the checksum over them
// (a creation, or a flush storing the synced cursor), so a power cut leaves them whole: a
// header that fails its checksum was damaged. Its synced cursor, stamp, version and flags
// cannot be trusted, and a writable open (or a check for one) refuses the segment before its
// first write; a read-only open, which takes none of them, warns and reads the records that
// walk. Every header of version 3 or 4 carries a checksum; one of version 2 may not (0), and is
// read by the older rules.
//
// A version-2 header whose checksum fails is read as one the release before flush stamps wrote
// to when it fails as that release leaves it: that release stores the synced cursor (bytes
// 24..31) at every flush, and a layout compaction's copy of the header the cursor and the
// synced cursor (bytes 16..31), without the checksum that a later release of the same version
// sealed over the header; every other byte it keeps as it found it. So the checksum must hold
// with some earlier synced cursor in bytes 24..31 (sealed_synced_cursor: a multiple of 64 below
// the file's length, or below 1 GiB for the file a compaction shrank), and the bytes that
// release never writes must read as a version-2 header has them (flags 0, bytes 40..59 zero);
// else the header is damaged. Such a header's stamp is no longer the folder's (that release
// stores checkpoints without one): the open's checks of the folder's moments pass it over
// (written_by_older_release); its synced cursor is checked against the records as that release
// checks it. The first flush stores the header anew, at the current version and sealed.
Status File::check_header_checksum(uint64_t len) {
  const uint8_t* p = base();
  const uint32_t stored = decode_fixed32(p + kVstoreHeaderChecksumOffset);
  const uint16_t version = decode_fixed16(p + 4);
  const uint32_t computed = segment_header_checksum(p);
  if (stored == 0 ? version < kVectorStoreUnnamedVersion : computed == stored) return ok();
  // A creation cut short may leave the header's first bytes and zeros after them: with nothing
  // after the header, that is an unfinished creation, opened as an empty segment.
  if (stored == 0 && could_be_torn_fresh_header(p) && all_zero(p + kVstoreHeaderSize, len - kVstoreHeaderSize)) {
    return ok();
  }
  if (stored != 0 && version == kVectorStoreOlderVersion && decode_fixed16(p + 6) == 0 &&
      all_zero(p + 40, kVstoreHeaderChecksumOffset - 40)) {
    constexpr uint64_t kShrunkBound = uint64_t{1} << 30;
    if (const std::optional<uint64_t> sealed = sealed_synced_cursor(p, std::max(len, kShrunkBound))) {
      older_release_ = true;
      log_warn("quelm::vstore",
               "vector-store segment written by an older release: its header's synced cursor was stored without the "
               "checksum; its flush stamp is not compared with the rest of the folder, its synced cursor is checked "
               "against the records, and the next flush stores the header at the current version",
               {{"path", path_.string()},
                {"synced_cursor", decode_fixed64(p + kVstoreSyncedCursorOffset)},
                {"sealed_synced_cursor", *sealed},
                {"stamp", decode_fixed64(p + kVstoreStampOffset)}});
      return ok();
    }
  }
  const std::string what =
      stored == 0
          ? fmt::format("its header carries no checksum, which every header of version {} carries (flags {}, synced "
                        "cursor {}, stamp {}, file length {}): the file header is damaged",
                        version, decode_fixed16(p + 6), decode_fixed64(p + kVstoreSyncedCursorOffset),
                        decode_fixed64(p + kVstoreStampOffset), len)
          : fmt::format("its header fails its checksum (stored {:#010x}, computed {:#010x}; version {}, flags {}, "
                        "synced cursor {}, stamp {}, file length {}): the file header is damaged",
                        stored, computed, version, decode_fixed16(p + 6), decode_fixed64(p + kVstoreSyncedCursorOffset),
                        decode_fixed64(p + kVstoreStampOffset), len);
  if (refuses_damage()) return fail(segment_damaged(path_, what));
  header_doubted_ = true;
  log_warn("quelm::vstore", "damaged vector-store segment header opened read-only; reading the records that walk",
           {{"path", path_.string()}, {"problem", what}});
  return ok();
}

// The stored cursor is checked against the records before it is used. Two things happen
// without damage: a crash between writing a record and storing the cursor leaves records (and
// only records) past the cursor, which a walk recovers; and a record damaged in place, which
// the walk steps over (its checksum reports it on reads). Anything else means that bytes the
// cursor vouches for are gone or that something other than records lies where the next append
// would go: a writable open refuses the segment, a read-only open warns and reads what walks.
Status File::recover_cursor(uint64_t len, CutTail cut_tail) {
  const uint8_t* p = base();
  const uint64_t stored = decode_fixed64(p + kVstoreCursorOffset);
  const uint64_t synced = decode_fixed64(p + kVstoreSyncedCursorOffset);
  if (synced != 0 && cut_tail == CutTail::Defer) return recover_after_sync(len, stored, synced);
  if (stored > len) {
    const uint64_t end = walk_records_to(p, len, kFirstRecordOffsetInFile, len);
    std::string what = fmt::format(
        "the stored cursor {} lies past the end of the file ({} bytes; the records read up to {}): the file was cut "
        "or its header damaged",
        stored, len, end);
    if (refuses_damage() && cut_tail == CutTail::Defer) {
      // Also what a power cut leaves when the header's page reached the disk and the file's
      // new length did not: the caller tells which from the log (cut_tail()).
      cut_tail_ = CutTailFinding{stored, len, end, std::move(what)};
      set_cursor(end);
      return ok();
    }
    return cursor_damage(what, stored, end);
  }
  // Every cursor a writer stores is a multiple of 64: one off that grid is a damaged header
  // word, and rounding it would vouch for bytes no record reached.
  if (stored >= kVstoreHeaderSize && stored % kVstoreRecordAlign != 0) {
    const uint64_t end = walk_records_to(p, len, kFirstRecordOffsetInFile, len);
    return cursor_damage(fmt::format("the stored cursor {} is not a multiple of {} (file length {}; the records "
                                     "read up to {}): the file header is damaged",
                                     stored, kVstoreRecordAlign, len, end),
                         stored, end);
  }
  // A cursor below the header (a damaged header word) vouches for nothing: walk from the start.
  uint64_t cursor = std::min(stored < kVstoreHeaderSize ? kVstoreHeaderSize : round_up_64(stored), len);
  const CursorPlace place = place_cursor(p, len, cursor);
  if (place.reached < cursor) {
    return cursor_damage(fmt::format("the records end at {}, before the stored cursor {} (file length {}): "
                                     "records the cursor vouches for are missing",
                                     place.reached, stored, len),
                         stored, place.reached);
  }
  // A cursor inside a record that is whole: no writer stores one there. (One the walk passes
  // over inside a record damaged in place, whose length may be what changed, counts as reached:
  // the record's checksum reports it.)
  if (place.reached > cursor && whole_record_at(p, len, place.inside)) {
    return cursor_damage(inside_record(" stored", stored, place, len), stored,
                         walk_records_to(p, len, kFirstRecordOffsetInFile, len));
  }
  if (all_zero(p + cursor, std::min<uint64_t>(kVstoreHeaderSize, len - cursor)) && stored >= kVstoreHeaderSize) {
    // No record starts at the stored cursor. Appends need zeros after it; bytes there come
    // from an append cut short between its vector and its header, unless a record follows.
    if (refuses_damage()) {
      auto last = end_of_nonzero_bytes(fd_.get(), cursor, len, path_.string(), *ops_);
      if (!last) return fail(last.error());
      if (*last > cursor && holds_record_after(p, len, cursor)) {
        return cursor_damage(fmt::format("bytes that are not records follow the stored cursor {}, and records "
                                         "follow them (file length {}); refusing to append over them",
                                         stored, len),
                             stored, cursor);
      }
      // The cursor first: the flush that follows the clearing stores it as the synced cursor.
      set_cursor(cursor);
      if (*last > cursor && !check_only_) QUELM_TRY(clear_unfinished_append(cursor, *last));
    }
    set_cursor(cursor);
    return ok();
  }
  // Records past the cursor: their cursor update did not reach the disk. Whatever follows the
  // last of them must be unused (zero) space.
  const uint64_t end = walk_records(p, len, cursor);
  if (end < len && !all_zero(p + end, len - end)) {
    return cursor_damage(fmt::format("the stored cursor {} is followed by records up to {} and then by bytes that "
                                     "are not records (file length {}); refusing to append over them",
                                     stored, end, len),
                         stored, end);
  }
  log_warn("quelm::vstore", "vector store cursor recovered from its records",
           {{"path", path_.string()}, {"stored", stored}, {"cursor", end}});
  set_cursor(end);
  return ok();
}

// The records below the synced cursor were on the disk when it was stored, and a checkpoint
// may vouch for them: a gap in them is damage. What lies past it was written after the last
// sync, and a power cut keeps any mix of those pages (the header's, with the stored cursor,
// among them): records whole, torn or missing, a cursor that counts them or not, vector bytes
// without their header. The records that follow whole are kept; from the first that is not,
// everything is set aside, and the replay of the log writes those writes again.
Status File::recover_after_sync(uint64_t len, uint64_t stored, uint64_t synced) {
  const uint8_t* p = base();
  if (synced > len) {
    const uint64_t end = walk_records_to(p, len, kFirstRecordOffsetInFile, len);
    return cursor_damage(fmt::format("the file ends at {}, before its synced cursor {} (the records read up to {}): "
                                     "records a sync made durable are missing; the file was cut or its header "
                                     "damaged",
                                     len, synced, end),
                         stored, end);
  }
  if (synced < kVstoreHeaderSize || synced % kVstoreRecordAlign != 0) {
    const uint64_t end = walk_records_to(p, len, kFirstRecordOffsetInFile, len);
    return cursor_damage(fmt::format("the synced cursor {} is not a record boundary (file length {}; the records "
                                     "read up to {}): the file header is damaged",
                                     synced, len, end),
                         stored, end);
  }
  const CursorPlace place = place_cursor(p, len, synced);
  if (place.reached < synced) {
    return cursor_damage(fmt::format("the records end at {}, before the synced cursor {} (file length {}): records "
                                     "a sync made durable are missing",
                                     place.reached, synced, len),
                         stored, place.reached);
  }
  if (place.reached > synced && whole_record_at(p, len, place.inside)) {
    return cursor_damage(inside_record(" synced", synced, place, len), stored,
                         walk_records_to(p, len, kFirstRecordOffsetInFile, len));
  }
  const uint64_t whole_end = walk_whole_records(p, len, synced);
  // Every cursor a writer stored is a record end, and so is what a power cut leaves of it when
  // it lies within the whole records (past them, the records it counted may be torn or
  // missing: the crash tail below). One inside a whole record is a damaged header word. A
  // cursor word below 64 vouches for nothing, as in a file without a synced cursor (whose open
  // takes one, and whose first flush then stores the synced cursor beside it).
  if (stored >= kFirstRecordOffsetInFile && stored < whole_end) {
    bool at_record_end = stored >= synced ? walk_whole_records(p, len, synced, stored) == stored
                                          : stored % kVstoreRecordAlign == 0;
    if (at_record_end && stored < synced) {
      const CursorPlace below = place_cursor(p, len, stored);
      at_record_end = below.reached == stored || (below.reached > stored && !whole_record_at(p, len, below.inside));
    }
    if (!at_record_end) {
      return cursor_damage(fmt::format("the stored cursor {} is not where a record ends (synced cursor {}, the "
                                       "records read up to {}, file length {}): no writer stores a cursor there; "
                                       "the file header is damaged",
                                       stored, synced, whole_end, len),
                           stored, whole_end);
    }
  }
  auto last = end_of_nonzero_bytes(fd_.get(), whole_end, len, path_.string(), *ops_);
  if (!last) return fail(last.error());
  if (*last == whole_end && stored == whole_end) {
    set_cursor(whole_end);
    return ok();
  }
  set_cursor(whole_end);
  if (check_only_) return ok();  // the writable open that follows settles it, and says so
  if (*last == whole_end && stored < whole_end) {
    // Whole records past the stored cursor, zeros after them: their cursor update did not
    // reach the disk.
    log_warn("quelm::vstore", "vector store cursor recovered from its records",
             {{"path", path_.string()}, {"stored", stored}, {"cursor", whole_end}});
    return ok();
  }
  log_warn("quelm::vstore",
           "vector-store segment: a crash tail after its last sync (records torn or missing, or bytes of an "
           "unfinished append); set aside, the log's writes since the last checkpoint are appended again",
           {{"path", path_.string()},
            {"synced_cursor", synced},
            {"stored_cursor", stored},
            {"cursor", whole_end},
            {"bytes_set_aside", *last - whole_end},
            {"file_len", len}});
  if (mode_ != FileMode::WritableMap) return ok();
  return set_aside_crash_tail(whole_end, *last);
}

Status File::set_aside_crash_tail(uint64_t end, uint64_t last) {
  if (last > end) {
    auto copy = copy_to_quarantine(path_, end, last, *ops_);
    if (!copy) return fail(copy.error());
    log_warn("quelm::vstore", "vector store: the crash tail's bytes copied aside and cleared",
             {{"path", path_.string()}, {"offset", end}, {"bytes", last - end}, {"copy", copy->string()}});
    QUELM_TRY(write_zeros(end, last));
  }
  QUELM_TRY(save_cursor());
  // The synced cursor stays where it was: the whole records past it are those of writes the
  // log may not hold, which the open marks dead after this (segment0_crash_tail finds them by
  // it), and a synced cursor past them before those marks were on the disk would let a power
  // cut keep them live below it. The next flush moves it.
  return sync_bytes();
}

Status File::cursor_damage(const std::string& what, uint64_t stored, uint64_t usable_end) {
  if (refuses_damage()) return fail(segment_damaged(path_, what));
  header_doubted_ = true;
  log_warn("quelm::vstore", "damaged vector-store segment opened read-only; reading the records that walk",
           {{"path", path_.string()}, {"stored_cursor", stored}, {"cursor", usable_end}, {"problem", what}});
  set_cursor(usable_end);
  return ok();
}

// An append writes the vector before the header, so a crash between the two leaves vector
// bytes behind the last record with no header in front of them. That append was never
// acknowledged (the cursor moves after the header), and no record can follow it, so the bytes
// [end, last) are cleared, a copy of them set aside first like every other cut of bytes a
// reader cannot use; a later append would otherwise leave some of them after its own record.
Status File::clear_unfinished_append(uint64_t end, uint64_t last) {
  auto copy = copy_to_quarantine(path_, end, last, *ops_);
  if (!copy) return fail(copy.error());
  log_warn("quelm::vstore", "vector store: clearing the bytes of an unfinished append after the last record",
           {{"path", path_.string()}, {"offset", end}, {"bytes", last - end}, {"copy", copy->string()}});
  QUELM_TRY(write_zeros(end, last));
  return flush();
}

Status File::write_zeros(uint64_t begin, uint64_t end) {
  static const std::array<uint8_t, 65536> kZeros{};
  touch();
  for (uint64_t at = begin; at < end;) {
    const uint64_t n = std::min<uint64_t>(end - at, kZeros.size());
    if (auto w = write_all_at(fd_.get(), kZeros.data(), n, at, path_.string(), *ops_); !w) return fail(w.error());
    at += n;
  }
  return ok();
}

Status File::accept_cut_tail() {
  if (!cut_tail_) return ok();
  if (mode_ != FileMode::WritableMap) return fail(read_only_error());
  const CutTailFinding found = *cut_tail_;
  log_warn("quelm::vstore",
           "vector-store segment cut short by a crash: its length did not reach the disk; the log's records "
           "since the last checkpoint are appended again",
           {{"path", path_.string()},
            {"stored_cursor", found.stored_cursor},
            {"file_len", found.file_len},
            {"cursor", found.records_end}});
  auto last = end_of_nonzero_bytes(fd_.get(), found.records_end, found.file_len, path_.string(), *ops_);
  if (!last) return fail(last.error());
  if (*last > found.records_end) QUELM_TRY(clear_unfinished_append(found.records_end, *last));
  cut_tail_.reset();
  QUELM_TRY(save_cursor());
  return flush();
}

// ---- Growth and remapping ----

Status File::cover(uint64_t len) {
  auto extended = regions_.back()->extend(fd_.get(), len);
  if (!extended) return fail(extended.error());
  if (*extended) return ok();
  // Past the reservation: a new region maps the whole file; the old one stays for readers.
  return map_region(fd_.get(), len, mode_ == FileMode::WritableMap);
}

Status File::grow_heap(uint64_t new_len) {
  const AlignedBytes& current = buffers_.back();
  if (current.size() < new_len) {
    auto bigger = QUELM_TRY(AlignedBytes::zeroed(new_len));
    std::memcpy(bigger.data(), current.data(), capacity());
    buffers_.push_back(std::move(bigger));  // the old buffer stays for readers
  }
  publish(buffers_.back().data(), new_len);
  return ok();
}

Status File::grow_to(uint64_t new_len) {
  const uint64_t cap = capacity();
  if (new_len < cap) {
    return fail(Error::validation("new_size",
                                  fmt::format("grow_to called with new_size {} < current size {}", new_len, cap)));
  }
  if (mode_ == FileMode::Heap) return grow_heap(new_len);
  if (cut_tail_) return fail(segment_damaged(path_, cut_tail_->what));
  // The bytes only, never the synced cursor: the records below the cursor may be of writes
  // whose log records are not durable yet (under a flush threshold, or while a group sync is
  // under way), and a synced cursor over them would vouch for what a power cut can still take
  // from the log. Only the engine, which knows the log, stores one (flush).
  if (mode_ == FileMode::WritableMap) QUELM_TRY(sync_bytes());
  if (!fd_.valid()) return fail(no_backing_file());
  if (new_len > uint64_t(INT64_MAX)) return fail(Error(IoError::other("new size exceeds i64", "InvalidInput")));
  if (mode_ == FileMode::ReadOnlyMap) return fail(Error::io_errno(EBADF, path_.string()));
  if (new_len == cap) return ok();
  touch();
  QUELM_TRY(set_file_len(*ops_, fd_.get(), new_len, path_));
  // Records past the old length, and the cursor that counts them, go to the disk through the
  // mapping whenever the system writes the pages back; the length that holds them must be
  // there first. Growth at least doubles the file, so this sync is rare; the sync above left
  // nothing else to write.
  if (auto s = sync_fd(fd_.get(), SyncKind::Data, path_.string(), *ops_); !s) return fail(s.error());
  QUELM_TRY(cover(new_len));
  publish(regions_.back()->data(), new_len);
  return ok();
}

Status File::reserve_blocks(uint64_t end) {
  if (mode_ == FileMode::Heap) return ok();
  if (mode_ == FileMode::ReadOnlyMap) return fail(read_only_error());
  if (cut_tail_) return fail(segment_damaged(path_, cut_tail_->what));
  const uint64_t cap = capacity();
  if (end > cap) {
    return fail(Error(IoError::other(fmt::format("blocks asked up to {}, past the capacity {}", end, cap),
                                     "InvalidInput")));
  }
  const uint64_t from = std::max(blocks_to_, cursor());
  if (end <= from) return ok();
  const uint64_t ahead = std::clamp(cursor() / 8, kAllocateAheadMin, kAllocateAheadMax);
  const uint64_t ahead_end = std::min(cap, (end + ahead + kBlockGrain - 1) / kBlockGrain * kBlockGrain);
  // Ahead when the disk has room, else just what this append needs: a nearly full disk still
  // takes the records that fit.
  Status held = hold_blocks(from, ahead_end);
  if (held) {
    blocks_to_ = ahead_end;
    return ok();
  }
  const err::Io* io = held.error().get_if<err::Io>();
  if (io == nullptr || io->error.code != ENOSPC || ahead_end == end) return held;
  QUELM_TRY(hold_blocks(from, end));
  blocks_to_ = end;
  return ok();
}

Status File::hold_blocks(uint64_t begin, uint64_t end) {
  if (allocates_ahead_) {
    auto allocated = allocate_range(fd_.get(), begin, end - begin, path_.string(), *ops_);
    if (!allocated) return fail(allocated.error());
    if (*allocated) return ok();
    allocates_ahead_ = false;
    log_info("quelm::vstore", "the file system cannot allocate ahead: the segment's free space is written with zeros",
             {{"path", path_.string()}});
  }
  // The bytes past the cursor are zero and nothing else writes them: writing them again
  // gives them blocks.
  return write_zeros(begin, end);
}

Status File::remap_mut() {
  if (mode_ == FileMode::ReadOnlyMap) return fail(Error::validation("read_only", "read-only"));
  if (mode_ == FileMode::Heap) return ok();
  touch();  // the file was lengthened by another call
  if (!fd_.valid()) return fail(no_backing_file());
  auto len = fd_size(fd_.get(), path_.string(), *ops_);
  if (!len) return fail(len.error());
  return cover(*len);
}

Status File::replace_backing_file(uint64_t new_len) {
  if (mode_ == FileMode::ReadOnlyMap) return fail(Error::validation("read_only", "read-only"));
  if (mode_ == FileMode::Heap) {
    if (new_len > buffers_.back().size()) {
      return fail(Error::validation("new_size", fmt::format("new_size {} exceeds the buffer of {} bytes", new_len,
                                                            buffers_.back().size())));
    }
    publish(buffers_.back().data(), new_len);
    return ok();
  }
  auto fd = open_fd(path_, O_RDWR, 0666, *ops_);
  if (!fd) return fail(fd.error());
  auto len = fd_size(fd->get(), path_.string(), *ops_);
  if (!len) return fail(len.error());
  // Bytes past the end of a file cannot be read through a mapping (bus error).
  if (new_len > *len) {
    return fail(Error::validation("new_size", fmt::format("new_size {} exceeds the file's {} bytes", new_len, *len)));
  }
  QUELM_TRY(map_region(fd->get(), *len, true));  // the old file's region stays for readers
  fd_ = std::move(*fd);
  blocks_to_ = 0;  // the new file's blocks are its own
  touch();  // the new file's bytes were written elsewhere: synced by the next flush all the same
  publish(regions_.back()->data(), new_len);
  return ok();
}

Status File::flush() {
  if (mode_ != FileMode::WritableMap) return ok();
  // Changes need the exclusive lock and a flush at least the shared one: none lands between
  // this test and the clearing below.
  if (!changed_.load(std::memory_order_acquire) && !found_unsynced_.load(std::memory_order_acquire)) return ok();
  QUELM_TRY(sync_bytes());
  if (fd_.valid()) QUELM_TRY(store_synced_cursor());
  changed_.store(false, std::memory_order_release);
  found_unsynced_.store(false, std::memory_order_release);
  return ok();
}

Status File::sync_bytes() {
  for (const auto& region : regions_) {
    if (auto s = region->sync(); !s) return fail(s.error());
  }
  // Without a file the mapping alone holds the bytes: msync was the sync.
  if (fd_.valid()) {
    if (auto s = sync_fd(fd_.get(), SyncKind::Data, path_.string(), *ops_); !s) return fail(s.error());
  }
  return ok();
}

// After the sync that put [64, cursor) on the disk, and not before: the header's page may
// reach the disk at any moment, and a synced cursor ahead of records still in the page cache
// would make a power cut look like damage. Written through the file layer (the header's block
// was allocated by the creation) and synced at once, so that a checkpoint stored after this
// flush never vouches for records past the synced cursor a power cut leaves. A cut between
// the two syncs leaves the previous value, below records that are all on the disk.
//
// The same write call carries the stamp and the header checksum (bytes 24..63): the page holds
// them as one, whichever moment it reaches the disk, and the header's page takes nothing else
// but the cursor through the mapping, which the checksum leaves out. A file of a version
// without the checksum gets it here, at its first flush.
Status File::store_synced_cursor() {
  // Flushes run under the shared lock (no append meanwhile), possibly two at once: both store
  // the same bytes.
  const uint64_t cursor_now = cursor();
  const uint64_t stamp = stamp_.load(std::memory_order_acquire);
  const uint8_t* head = base();
  // A cut tail awaiting its verdict: nothing is written before it.
  if (cut_tail_) return ok();
  const bool current_version = decode_fixed16(head + 4) == kVectorStoreVersion;
  const bool stored_already = current_version && decode_fixed64(head + kVstoreSyncedCursorOffset) == cursor_now &&
                              decode_fixed64(head + kVstoreStampOffset) == stamp;
  if (stored_already) return ok();
  std::array<uint8_t, kVstoreHeaderSize> next{};
  std::memcpy(next.data(), head, kVstoreSyncedCursorOffset);
  encode_fixed16(next.data() + 4, kVectorStoreVersion);
  encode_fixed64(next.data() + kVstoreSyncedCursorOffset, cursor_now);
  encode_fixed64(next.data() + kVstoreStampOffset, stamp);
  seal_segment_header(next.data());
  // A header of an older version is stored whole, with its new version: one write call still,
  // and the cursor it carries is the one the mapping holds (no append runs meanwhile).
  const uint64_t at = current_version ? kVstoreSyncedCursorOffset : 0;
  if (auto w = write_all_at(fd_.get(), next.data() + at, kVstoreHeaderSize - at, at, path_.string(), *ops_); !w) {
    return fail(w.error());
  }
  if (auto s = sync_fd(fd_.get(), SyncKind::Data, path_.string(), *ops_); !s) return fail(s.error());
  return ok();
}

std::optional<MappedRange> File::mapped_range(uint64_t offset, uint64_t length) const {
  if (mode_ == FileMode::Heap || regions_.empty()) return std::nullopt;
  const uint64_t cap = capacity();
  if (offset > cap || length > cap - offset) return std::nullopt;
  const std::shared_ptr<MappedFile>& region = regions_.back();
  return MappedRange{region, region->data() + offset, size_t(length)};
}

Status File::release_pages(uint64_t offset, uint64_t length) const {
  if (mode_ == FileMode::Heap || regions_.empty()) return ok();
  if (auto released = regions_.back()->release_pages(offset, length); !released) return fail(released.error());
  return ok();
}

// ---- Header access ----

void File::set_stamp(uint64_t stamp) {
  if (stamp_.exchange(stamp, std::memory_order_acq_rel) != stamp) touch();
}

uint64_t File::stored_stamp() const { return decode_fixed64(base() + kVstoreStampOffset); }

uint64_t File::stored_synced_cursor() const { return decode_fixed64(base() + kVstoreSyncedCursorOffset); }

uint16_t File::stored_version() const { return decode_fixed16(base() + 4); }

Status File::save_cursor() {
  if (mode_ == FileMode::ReadOnlyMap) return fail(read_only_error());
  touch();
  encode_fixed64(base() + kVstoreCursorOffset, cursor());
  return ok();
}

namespace {

constexpr size_t kHeaderWords = DiskNodeHeader::kSize / sizeof(uint64_t);
static_assert(DiskNodeHeader::kSize % sizeof(uint64_t) == 0 && kVstoreRecordAlign % alignof(uint64_t) == 0);

// The header words at `at` (64-byte aligned in a buffer or mapping aligned at least as much).
std::atomic_ref<uint64_t> header_word(uint8_t* at, size_t i) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(at + i * sizeof(uint64_t)));
}

}  // namespace

std::optional<DiskNodeHeader> File::read_header(uint64_t offset) const {
  const View* v = view_.load(std::memory_order_acquire);
  if (offset % kVstoreRecordAlign != 0 || offset > v->size || v->size - offset < DiskNodeHeader::kSize) {
    return std::nullopt;
  }
  alignas(8) uint8_t copy[DiskNodeHeader::kSize];
  for (;;) {
    const uint64_t before = header_writes_.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      for (size_t i = 0; i < kHeaderWords; ++i) {
        const uint64_t word = header_word(v->base + offset, i).load(std::memory_order_relaxed);
        std::memcpy(copy + i * sizeof(uint64_t), &word, sizeof word);
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (header_writes_.load(std::memory_order_relaxed) == before) break;
    }
    std::this_thread::yield();
  }
  DiskNodeHeader h = DiskNodeHeader::decode(copy, offset);
  if (h.vector_offset % 4 != 0) return std::nullopt;
  return h;
}

Status File::write_header(uint64_t offset, const DiskNodeHeader& header) {
  const View* v = view_.load(std::memory_order_acquire);
  if (offset % kVstoreRecordAlign != 0) return fail(Error(IoError::other("misaligned", "InvalidInput")));
  if (offset > v->size || v->size - offset < DiskNodeHeader::kSize) {
    return fail(Error(IoError::other("out of bounds", "UnexpectedEof")));
  }
  if (mode_ == FileMode::ReadOnlyMap) return fail(read_only_error());
  touch();
  DiskNodeHeader h = header;
  h.checksum = checksum_to_write(v->base, v->size, offset, header);
  alignas(8) uint8_t bytes[DiskNodeHeader::kSize];
  h.encode(bytes);
  // One writer at a time (the exclusive lock): the count goes odd, the words, even again.
  header_writes_.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < kHeaderWords; ++i) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + i * sizeof(uint64_t), sizeof word);
    header_word(v->base + offset, i).store(word, std::memory_order_relaxed);
  }
  header_writes_.fetch_add(1, std::memory_order_release);
  return ok();
}

std::span<const uint8_t> File::mmap_bytes() const {
  const View* v = view_.load(std::memory_order_acquire);
  return {v->base, v->size};
}

Result<std::span<uint8_t>> File::as_mut_slice() {
  if (mode_ == FileMode::ReadOnlyMap) return fail(read_only_error());
  touch();  // the caller writes through the span, under the same hold of the exclusive lock
  const View* v = view_.load(std::memory_order_acquire);
  return std::span<uint8_t>(v->base, v->size);
}

}  // namespace quelm
