// Shared memory mappings of files, the bus-error handler that knows them, and page residency.
// This file and mapped_file.cc are the only places that call mmap, munmap, msync, madvise or
// mincore:
// the vector index maps its file through here, the vector store its segments, the engine its
// own files.
//
// A MappedFile reserves a range of address space (inaccessible, no memory committed) and maps
// the file at its start. A fixed mapping (map) reserves just the file; a growable one
// (map_growable) reserves more, and extend() maps only the new tail of a longer file, in
// place, so the base address never moves and a reader that took the base before a growth
// keeps reading valid memory. A file that outgrows its reservation needs a new MappedFile; its
// owner keeps the old one alive for readers that still hold the old base.
//
// Every reservation is listed, with the name of its file, in a process-wide table that the
// SIGBUS handler reads: a bus error at an address inside one of them ends the process at once
// with status 135, after a line on stderr naming the file, the offset and the likely causes (a
// write into a hole of a file on a full disk, which has no block to give it; a file shortened
// by another program). Any other bus error goes to the handler that was installed before ours.
//
// Thread-safety: creating and dropping mappings, install_sigbus_handler,
// is_mapped_file_address and get_resident_bytes_impl are thread-safe. extend() and sync()
// require external synchronisation with each other (the owner's exclusive lock); data(),
// size() and the bytes below a size() already seen may be read by any thread at any time.
// Share a fixed mapping through shared_ptr: it lives until its last holder drops it, so a
// holder never reads a mapping whose file was replaced and unmapped under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace quelm {

class MappedFile {
 public:
  // Maps the first `length` bytes of `fd`, shared; writable or read-only. The descriptor may
  // be closed afterwards. A zero length maps nothing and gives an empty mapping. `name` (the
  // file's path) is what the bus-error handler's message names.
  static IoResult<std::shared_ptr<MappedFile>> map(int fd, uint64_t length, bool writable, std::string name = {});
  // The same, in a reservation of at least `reserve` bytes (less when the system refuses, down
  // to the file itself) that extend() can grow into.
  static IoResult<std::unique_ptr<MappedFile>> map_growable(int fd, uint64_t length, bool writable, uint64_t reserve,
                                                            std::string name = {});
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Makes the mapping cover the first `length` bytes of `fd` (the file it maps, now at least
  // that long), in place; pages already mapped are never replaced. False when `length` does
  // not fit the reservation (nothing changes then).
  IoResult<bool> extend(int fd, uint64_t length);
  // Writes the mapped bytes back to the file and waits (msync MS_SYNC); nothing when read-only.
  IoResult<void> sync() const;
  // Tells the kernel that the pages covering [offset, offset + length) are not needed now
  // (madvise MADV_DONTNEED): they leave this process's resident set. The mapping is shared, so
  // nothing is lost, written or not: the bytes stay in the file and the page cache, and the
  // next access maps them again. The range is widened to whole pages and cut at the mapped
  // length; an empty range does nothing. Any thread, beside readers of the same pages.
  IoResult<void> release_pages(uint64_t offset, uint64_t length) const;

  uint8_t* data() const { return base_; }
  // The length asked for by map or the longest extend.
  size_t size() const { return length_.load(std::memory_order_acquire); }
  std::span<const uint8_t> bytes() const { return {base_, size()}; }
  uint64_t reserved_size() const { return reserved_; }

 private:
  MappedFile(uint8_t* base, uint64_t reserved, bool writable, std::string name)
      : base_(base), reserved_(reserved), writable_(writable), name_(std::move(name)) {}
  static IoResult<MappedFile*> reserve_and_map(int fd, uint64_t length, bool writable, uint64_t reserve,
                                               std::string name);

  uint8_t* const base_;
  const uint64_t reserved_;
  const bool writable_;
  const std::string name_;  // read by the bus-error handler while the range is listed
  uint64_t mapped_ = 0;  // whole pages of the file mapped from base_; guarded by the owner's lock
  std::atomic<uint64_t> length_{0};
};

// Installs the bus-error handler, at most once per process. A failure is logged as a warning
// "Failed to install SIGBUS handler: ..." and otherwise ignored.
void install_sigbus_handler();

// Whether `addr` lies inside the reservation of a live MappedFile of this process; what the
// handler asks. Async-signal-safe.
bool is_mapped_file_address(const void* addr);

// Bytes of [start, start + length) resident in physical memory, counted in whole pages over
// the page-aligned cover of the range and asked in chunks of at most 65,536 pages; 0 for a
// null start or a zero length; nothing when the system refuses the query.
std::optional<uint64_t> get_resident_bytes_impl(const void* start, size_t length);

}  // namespace quelm
