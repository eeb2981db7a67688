#include "store/lsm/arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "store/common/fatal.h"

namespace quelm::store {

Arena::~Arena() {
  Block* b = current_.load(std::memory_order_acquire);
  while (b != nullptr) {
    Block* older = b->older;
    free_block(b);
    b = older;
  }
}

// Blocks are mapped from the system and unmapped when the arena goes, not taken from the heap:
// freed heap blocks of this size stay in the allocator once its threshold for mapping has
// risen past them (it rises with every large block freed), so the memtables a long write
// stream rotates through left their blocks resident long after their flush.
Arena::Block* Arena::new_block(size_t size, Block* older) {
  // A block of the largest size is aligned to its size, so that it can be one huge page: a
  // mapping of twice the size, trimmed on both sides.
  const size_t slack = size == kMaxBlockSize ? kMaxBlockSize : 0;
  void* mapped = ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* mem = static_cast<char*>(mapped);
  if (slack != 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(mapped);
    const size_t head = (kMaxBlockSize - at % kMaxBlockSize) % kMaxBlockSize;
    if (head != 0) ::munmap(mapped, head);
    if (slack - head != 0) ::munmap(mem + head + size, slack - head);
    mem += head;
  }
#ifdef MADV_HUGEPAGE
  if (size == kMaxBlockSize) ::madvise(mem, size, MADV_HUGEPAGE);  // advice only; failure is harmless
#endif
  return new (mem) Block{older, size - kHeaderSize, size, {0}};
}

void Arena::free_block(Block* block) {
  const size_t size = block->size;
  block->~Block();
  ::munmap(block, size);
}

size_t Arena::used_bytes() const {
  Block* b = current_.load(std::memory_order_acquire);
  if (b == nullptr) return 0;
  const size_t used = b->used.load(std::memory_order_relaxed);
  const size_t unused = b->capacity - (used < b->capacity ? used : b->capacity);
  const size_t reserved = reserved_.load(std::memory_order_relaxed);
  // The block may be installed and not yet added to `reserved`.
  return reserved > unused ? reserved - unused : 0;
}

void* Arena::allocate(size_t bytes) {
  if (bytes == 0 || bytes > kMaxBlockSize / 2) fatal("arena allocation out of range");
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  for (;;) {
    Block* b = current_.load(std::memory_order_acquire);
    if (b != nullptr) {
      // Claims past the end of a full block are harmless: that block is never used again.
      const size_t offset = b->used.fetch_add(bytes, std::memory_order_relaxed);
      if (offset + bytes <= b->capacity) return data(b) + offset;
    }
    const size_t size = b == nullptr ? kFirstBlockSize : (b->size * 2 < kMaxBlockSize ? b->size * 2 : kMaxBlockSize);
    Block* fresh = new_block(size, b);
    if (current_.compare_exchange_strong(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      reserved_.fetch_add(size, std::memory_order_relaxed);
    } else {
      free_block(fresh);  // another thread replaced the block first; allocate from its block
    }
  }
}

}  // namespace quelm::store
