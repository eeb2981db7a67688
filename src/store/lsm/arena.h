// Arena: the memory of one skip list's nodes, handed out from large blocks by bumping an
// offset and given back all at once when the arena is destroyed. Nodes never move and are
// never freed one by one, which is exactly how long a memtable keeps them.
//
// Blocks grow from 64 KiB to 2 MiB; each 2 MiB block is aligned to 2 MiB and offered to the
// kernel as a huge page, so a search through a large memtable takes far fewer TLB misses
// than through nodes scattered over the heap's 4 KiB pages. Blocks are mapped from the
// system, not the heap, so that a memtable's memory leaves the process with it.
//
// Thread-safety: `allocate` may be called from any number of threads at once without locks
// (an atomic add claims bytes of the current block; a full block is replaced by a
// compare-and-swap, the loser of a race freeing its own). Destruction requires that no other
// thread uses the arena.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quelm::store {

class Arena {
 public:
  static constexpr size_t kFirstBlockSize = size_t{64} << 10;
  static constexpr size_t kMaxBlockSize = size_t{2} << 20;
  static constexpr size_t kAlignment = alignof(std::max_align_t);

  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` (1 to kMaxBlockSize / 2) of uninitialised memory aligned to kAlignment, valid
  // until the arena is destroyed.
  void* allocate(size_t bytes);

  // Bytes of the blocks taken from the system so far.
  size_t reserved_bytes() const { return reserved_.load(std::memory_order_relaxed); }
  // The bytes handed out so far, with the unused ends of the blocks left behind: what the
  // arena makes resident, since the rest of its current block is never touched until used.
  // Racing a block's replacement it may be short by that block's use.
  size_t used_bytes() const;

 private:
  struct Block {
    Block* older;  // the block that was current before this one
    size_t capacity;
    size_t size;  // of the whole allocation, header included
    std::atomic<size_t> used;
  };
  static Block* new_block(size_t size, Block* older);
  static void free_block(Block* block);
  static char* data(Block* b) { return reinterpret_cast<char*>(b) + kHeaderSize; }
  static constexpr size_t kHeaderSize = (sizeof(Block) + kAlignment - 1) / kAlignment * kAlignment;

  std::atomic<Block*> current_{nullptr};
  std::atomic<size_t> reserved_{0};
};

}  // namespace quelm::store
