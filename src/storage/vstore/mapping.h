// The memory mappings of the vector store, and the bus-error handler that knows them.
//
// A FileRegion reserves a large range of address space once (inaccessible, no memory
// committed) and maps a file at its start. Growing the file maps only the new tail, in place,
// so the base address never moves and a reader that took the base before a growth keeps
// reading valid memory: lock-free readers (graph searches through VectorStoreRef) never see a
// freed mapping. A file that outgrows its reservation is mapped again in a new, larger
// reservation; the owner keeps the old region alive (see File), so old bases stay valid too.
//
// Every reserved range is listed in a process-wide table that the SIGBUS handler reads: a bus
// error at an address inside one of our ranges (a mapped file shortened by another program)
// ends the process with status 135; any other bus error goes to the handler that was
// installed before ours.
//
// This file and mapping.cc are the only places of the store that call mmap, munmap, mprotect,
// msync or madvise.
//
// Thread-safety: a FileRegion requires external synchronisation for its changes (the
// segment's exclusive lock); its base and the bytes below mapped_len() may be read by any
// thread. install_sigbus_handler is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace quelm {

class FileRegion {
 public:
  // Address space reserved per region unless the file needs more (2x its length then).
  static constexpr uint64_t kDefaultReserve = uint64_t{256} << 30;  // 256 GiB

  FileRegion() = default;
  FileRegion(FileRegion&& o) noexcept;
  FileRegion& operator=(FileRegion&& o) noexcept;
  FileRegion(const FileRegion&) = delete;
  FileRegion& operator=(const FileRegion&) = delete;
  ~FileRegion();

  // Tests shrink the default reservation to make files outgrow it; 0 restores kDefaultReserve.
  static void set_default_reserve_for_testing(uint64_t bytes);

  // Reserves at least max(kDefaultReserve, 2 * len) bytes (less when the system refuses,
  // down to len) and maps the first `len` bytes of the file, shared.
  static IoResult<FileRegion> map(int fd, uint64_t len, bool writable);

  // Makes the mapping cover the first `len` bytes of the file, in place. False when `len`
  // does not fit the reservation (nothing changes then).
  IoResult<bool> extend(int fd, uint64_t len);

  // Writes the mapped bytes back to the file and waits (msync MS_SYNC).
  IoResult<void> sync() const;

  uint8_t* base() const { return base_; }
  uint64_t mapped_len() const { return mapped_; }  // whole pages
  uint64_t reserved_len() const { return reserved_; }

 private:
  void release();  // unmaps the whole reservation

  uint8_t* base_ = nullptr;
  uint64_t reserved_ = 0;
  uint64_t mapped_ = 0;
  bool writable_ = false;
};

// Installs the bus-error handler, at most once per process. A failure is logged as a warning
// "Failed to install SIGBUS handler: ..." and otherwise ignored.
void install_sigbus_handler();

// Whether `addr` lies inside a reserved region of this process's vector store; what the
// handler asks. Async-signal-safe.
bool is_vector_store_address(const void* addr);

}  // namespace quelm
