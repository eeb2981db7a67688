/*
 * Creates shared file mappings that are unmapped when their object is destroyed, and counts the
 * resident pages of a memory range through mincore.
 */
#include "core/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace quelm {

IoResult<std::shared_ptr<MappedFile>> MappedFile::map(int fd, uint64_t length, bool writable) {
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return io_fail(IoError::other("mapping length does not fit a signed 64-bit size", "InvalidInput"));
  }
  // mmap rejects a zero length, so this case gets a null pointer, which the destructor then leaves
  // alone.
  if (length == 0) return std::shared_ptr<MappedFile>(new MappedFile(nullptr, 0));
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return io_fail(IoError::from_errno(errno, "mmap"));
  return std::shared_ptr<MappedFile>(new MappedFile(static_cast<uint8_t*>(p), length));
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

std::optional<uint64_t> get_resident_bytes_impl(const void* start, size_t length) {
  if (start == nullptr || length == 0) return 0;
  long page_size = ::sysconf(_SC_PAGESIZE);
  const uintptr_t page = page_size < 1 ? 4096 : static_cast<uintptr_t>(page_size);
  // mincore needs a page-aligned start, so the range is widened to whole pages: with 4096-byte
  // pages, start 5000 and length 4000 cover 4096 to 12288, two pages.
  const uintptr_t first = reinterpret_cast<uintptr_t>(start) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length + page - 1) / page * page;
  const uintptr_t pages = (end - first) / page;
  constexpr uintptr_t kChunkPages = 65536;
  std::vector<unsigned char> status(std::min(pages, kChunkPages), 0);
  uint64_t resident = 0;
  for (uintptr_t done = 0; done < pages;) {
    const uintptr_t n = std::min(pages - done, kChunkPages);
    if (::mincore(reinterpret_cast<void*>(first + done * page), n * page, status.data()) != 0) return std::nullopt;
    // Only the lowest bit of a status byte tells residency, so the others are masked off.
    for (uintptr_t i = 0; i < n; ++i) resident += status[i] & 1;
    done += n;
  }
  return resident * page;
}

}  // namespace quelm
