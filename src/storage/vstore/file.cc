#include "storage/vstore/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/log.h"
#include "model/vector_store_format.h"

namespace quelm {
namespace {

constexpr std::array<uint8_t, 4> kMagicBytes = {'Q', 'F', 'L', 'E'};

std::atomic<uint64_t> g_reserve{File::kDefaultReserve};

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
  return bytes;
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
// own vector (vector_offset == record + 64) and the vector fits the file.
uint64_t walk_records(const uint8_t* base, uint64_t len, uint64_t from) {
  uint64_t r = from;
  while (r <= len && len - r >= kVstoreHeaderSize) {
    const DiskNodeHeader h = DiskNodeHeader::decode(base + r);
    if (h.vector_offset != r + kVstoreHeaderSize) break;
    const uint64_t bytes = h.stored_vector_bytes();
    if (bytes > len - h.vector_offset) break;
    r = round_up_64(h.vector_offset + bytes);
  }
  return r;
}

// Whether a record (a header with an id that names its own vector inside the file) starts at
// any 64-byte boundary after `from`. Bytes of an interrupted append never form one.
bool holds_record_after(const uint8_t* base, uint64_t len, uint64_t from) {
  for (uint64_t r = round_up_64(from) + kVstoreHeaderSize; r <= len && len - r >= kVstoreHeaderSize;
       r += kVstoreHeaderSize) {
    const DiskNodeHeader h = DiskNodeHeader::decode(base + r);
    if (h.id != 0 && h.vector_offset == r + kVstoreHeaderSize && h.stored_vector_bytes() <= len - h.vector_offset) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- AlignedBytes ----

void AlignedBytes::Free::operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{64}); }

Result<AlignedBytes> AlignedBytes::zeroed(uint64_t size) {
  if (size > (uint64_t{1} << 63) - 4) {
    return fail(Error::validation(
        "alloc", fmt::format("in-memory vstore buffer size {} overflows layout with align 4", size)));
  }
  // 64-byte alignment (more than the 4 asked) keeps every record on a cache line of its own.
  void* p = size > SIZE_MAX ? nullptr : ::operator new(std::max<uint64_t>(size, 1), std::align_val_t{64}, std::nothrow);
  if (p == nullptr) return fail(Error::resource_limit(fmt::format("in-memory vstore allocation of {} bytes failed", size)));
  std::memset(p, 0, size);
  AlignedBytes b;
  b.data_.reset(static_cast<uint8_t*>(p));
  b.size_ = size;
  return b;
}

// ---- Construction ----

File::File(FileMode mode, std::filesystem::path path, ScopedFd fd, FileOps& ops)
    : mode_(mode), path_(std::move(path)), fd_(std::move(fd)), ops_(&ops) {}

File::~File() = default;

void File::publish(uint8_t* base, uint64_t size) {
  views_.push_back(std::make_unique<View>(View{base, size}));
  view_.store(views_.back().get(), std::memory_order_release);
}

std::unique_ptr<File> File::create_in_memory(uint64_t size) {
  auto buffer = AlignedBytes::zeroed(std::max(size, kVstoreHeaderSize));
  if (!buffer) {
    std::fputs("in-memory vstore allocation failed at construction (OOM)\n", stderr);
    std::abort();
  }
  const auto head = fresh_header();
  std::memcpy(buffer->data(), head.data(), head.size());
  std::unique_ptr<File> file(new File(FileMode::Heap, {}, ScopedFd(), *FileOps::system()));
  file->publish(buffer->data(), buffer->size());
  file->buffers_.push_back(std::move(*buffer));
  return file;
}

Result<std::unique_ptr<File>> File::open_with_mode(const std::filesystem::path& path, uint64_t initial_len,
                                                   bool read_only, FileOps& ops) {
  const int flags = read_only ? O_RDONLY : O_RDWR | O_CREAT;
  auto fd = open_fd(path, flags, 0666, ops);
  if (!fd) return fail(fd.error());
  auto len = fd_size(fd->get(), path.string(), ops);
  if (!len) return fail(len.error());

  if (*len < kVstoreHeaderSize) {
    if (read_only) return fail(Error::validation("file_size", fmt::format("File {} too small", path.string())));
    // A file shorter than its header holds no record: it was just created (or its creation
    // was cut short). The header goes down and is synced before the file is lengthened, so
    // a crash leaves a short file (initialised again) or a valid empty segment.
    const auto head = fresh_header();
    if (auto w = write_all_at(fd->get(), head.data(), head.size(), 0, path.string(), ops); !w) return fail(w.error());
    if (auto s = sync_fd(fd->get(), SyncKind::Data, path.string(), ops); !s) return fail(s.error());
    *len = std::max(initial_len, kVstoreHeaderSize);
    QUELM_TRY(set_file_len(ops, fd->get(), *len, path));
  }

  const FileMode mode = read_only ? FileMode::ReadOnlyMap : FileMode::WritableMap;
  std::unique_ptr<File> file(new File(mode, path, std::move(*fd), ops));
  QUELM_TRY(file->map_whole_file(*len));
  QUELM_TRY(file->check_or_init_header(*len));
  QUELM_TRY(file->recover_cursor(*len));
  return file;
}

Status File::map_whole_file(uint64_t len) {
  QUELM_TRY(map_region(fd_.get(), len, mode_ == FileMode::WritableMap));
  publish(regions_.back()->data(), len);
  return ok();
}

void File::set_reserve_for_testing(uint64_t bytes) {
  g_reserve.store(bytes == 0 ? kDefaultReserve : bytes, std::memory_order_relaxed);
}

Status File::map_region(int fd, uint64_t len, bool writable) {
  const uint64_t reserve = std::max(g_reserve.load(std::memory_order_relaxed), len > UINT64_MAX / 2 ? len : 2 * len);
  auto region = MappedFile::map_growable(fd, len, writable, reserve);
  if (!region) return fail(region.error());
  regions_.push_back(std::move(*region));
  return ok();
}

Status File::check_or_init_header(uint64_t len) {
  uint8_t* p = base();
  if (std::memcmp(p, kMagicBytes.data(), 4) != 0) {
    // Only a file without a single non-zero byte is taken for an unfinished creation; a
    // damaged header in front of records is refused, never overwritten.
    if (mode_ == FileMode::WritableMap && all_zero(p, len)) {
      const auto head = fresh_header();
      std::memcpy(p, head.data(), head.size());
      return flush();
    }
    return fail(incompatible(p, fmt::format("{}: expected magic {}, found {}", "File", format_magic(kMagicBytes),
                                            format_magic({p[0], p[1], p[2], p[3]}))));
  }
  const uint16_t version = decode_fixed16(p + 4);
  if (version > kVectorStoreVersion) {
    return fail(incompatible(p, fmt::format("{}: file version {} is newer than this software (max {})", "File",
                                            version, kVectorStoreVersion)));
  }
  return ok();
}

Status File::recover_cursor(uint64_t len) {
  const uint8_t* p = base();
  const uint64_t stored = decode_fixed64(p + kVstoreCursorOffset);
  const bool in_range = stored >= kVstoreHeaderSize && stored <= len;
  uint64_t cursor = in_range ? round_up_64(stored) : kVstoreHeaderSize;
  const uint64_t probe = std::min<uint64_t>(kVstoreHeaderSize, cursor < len ? len - cursor : 0);
  auto refuse = [&](uint64_t end) {
    return fail(incompatible(p, fmt::format("File: stored cursor {} does not match the records, which end at {} "
                                            "with data after them; refusing to append over it",
                                            stored, end)));
  };
  if (in_range && all_zero(p + std::min(cursor, len), probe)) {
    // No record starts at the stored cursor. Appends need zeros after it; bytes there come
    // from an append cut short between its vector and its header, unless a record follows.
    if (mode_ == FileMode::WritableMap && !zero_from(std::min(cursor, len), len)) {
      if (holds_record_after(p, len, cursor)) return refuse(cursor);
      QUELM_TRY(clear_unfinished_append(cursor, len));
    }
    set_cursor(cursor);
    return ok();
  }
  // The stored cursor cannot be trusted: out of range, or records were written after it
  // (their cursor update did not reach the disk). Walk the records from the last trusted
  // point; whatever follows the last record must be unused (zero) space.
  const uint64_t end = walk_records(p, len, cursor);
  const bool tail_clean = end >= len || all_zero(p + end, len - end);
  if (!tail_clean && mode_ == FileMode::WritableMap) return refuse(end);
  log_warn("quelm::vstore", "vector store cursor recovered from its records",
           {{"path", path_.string()}, {"stored", stored}, {"cursor", end}});
  set_cursor(end);
  return ok();
}

// Whether the mapped bytes [from, len) are all zero. Segments grow by lengthening the file,
// so their unused space is a hole: only the file's data regions are compared.
bool File::zero_from(uint64_t from, uint64_t len) const {
  const uint8_t* p = base();
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  uint64_t pos = std::min(len, (from + page - 1) / page * page);
  if (!all_zero(p + from, pos - from)) return false;
  while (pos < len) {
    const off_t data = ops_->lseek(fd_.get(), off_t(pos), SEEK_DATA);
    if (data < 0) return errno == ENXIO || all_zero(p + pos, len - pos);  // ENXIO: no data after pos
    if (uint64_t(data) >= len) return true;
    const off_t hole = ops_->lseek(fd_.get(), data, SEEK_HOLE);
    const uint64_t stop = hole < 0 ? len : std::min<uint64_t>(len, uint64_t(hole));
    if (!all_zero(p + data, stop - uint64_t(data))) return false;
    pos = stop;
  }
  return true;
}

// An append writes the vector before the header, so a crash between the two leaves vector
// bytes behind the last record with no header in front of them. That append was never
// acknowledged (the cursor moves after the header), and no record can follow it, so the bytes
// are cleared; a later append would otherwise leave some of them after its own record.
Status File::clear_unfinished_append(uint64_t end, uint64_t len) {
  uint8_t* p = base();
  uint64_t last = len;
  while (last > end && p[last - 1] == 0) --last;
  log_warn("quelm::vstore", "vector store: clearing the bytes of an unfinished append after the last record",
           {{"path", path_.string()}, {"offset", end}, {"bytes", last - end}});
  std::memset(p + end, 0, last - end);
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
  if (mode_ == FileMode::WritableMap) QUELM_TRY(flush());
  if (!fd_.valid()) return fail(no_backing_file());
  if (new_len > uint64_t(INT64_MAX)) return fail(Error(IoError::other("new size exceeds i64", "InvalidInput")));
  if (mode_ == FileMode::ReadOnlyMap) return fail(Error::io_errno(EBADF, path_.string()));
  if (new_len == cap) return ok();
  QUELM_TRY(set_file_len(*ops_, fd_.get(), new_len, path_));
  QUELM_TRY(cover(new_len));
  publish(regions_.back()->data(), new_len);
  return ok();
}

Status File::remap_mut() {
  if (mode_ == FileMode::ReadOnlyMap) return fail(Error::validation("read_only", "read-only"));
  if (mode_ == FileMode::Heap) return ok();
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
  publish(regions_.back()->data(), new_len);
  return ok();
}

Status File::flush() {
  if (mode_ != FileMode::WritableMap) return ok();
  for (const auto& region : regions_) {
    if (auto s = region->sync(); !s) return fail(s.error());
  }
  return ok();
}

// ---- Header access ----

Status File::save_cursor() {
  if (mode_ == FileMode::ReadOnlyMap) return fail(read_only_error());
  encode_fixed64(base() + kVstoreCursorOffset, cursor());
  return ok();
}

std::optional<DiskNodeHeader> File::read_header(uint64_t offset) const {
  const View* v = view_.load(std::memory_order_acquire);
  if (offset % kVstoreRecordAlign != 0 || offset > v->size || v->size - offset < DiskNodeHeader::kSize) {
    return std::nullopt;
  }
  DiskNodeHeader h = DiskNodeHeader::decode(v->base + offset);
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
  header.encode(v->base + offset);
  return ok();
}

std::span<const uint8_t> File::mmap_bytes() const {
  const View* v = view_.load(std::memory_order_acquire);
  return {v->base, v->size};
}

Result<std::span<uint8_t>> File::as_mut_slice() {
  if (mode_ == FileMode::ReadOnlyMap) return fail(read_only_error());
  const View* v = view_.load(std::memory_order_acquire);
  return std::span<uint8_t>(v->base, v->size);
}

}  // namespace quelm
