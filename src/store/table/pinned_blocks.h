// PinnedBlocks: the filter and index blocks that one open table keeps once it has read them.
// A point read consults a table's filter and index on every call; through the block cache
// alone they compete with data blocks (and a filter larger than a cache shard is never kept),
// so each read would load and checksum them from the file again. The tables of one cache draw
// on its pinned budget (Cache::reserve_pinned); a block that does not fit is loaded through
// the cache as before. The blocks and their reservation go when the table's last holder lets
// go (compaction retires a table; its readers may still hold it).
//
// Thread-safe: `find` takes a shared lock, `keep` an exclusive one (mu_); the budget is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "store/table/block.h"
#include "store/table/cache.h"

namespace quelm::store {

class PinnedBlocks {
 public:
  explicit PinnedBlocks(std::shared_ptr<Cache> cache) : cache_(std::move(cache)) {}
  ~PinnedBlocks();
  PinnedBlocks(const PinnedBlocks&) = delete;
  PinnedBlocks& operator=(const PinnedBlocks&) = delete;

  // The block kept at `offset`, if any.
  std::optional<Block> find(BlockOffset offset) const;
  // Keeps `block` (read at `offset`) when the cache's pinned budget has room for its weight;
  // a block already kept at that offset stays as it is.
  void keep(BlockOffset offset, const Block& block);

  // Bytes kept (weights as the cache counts them).
  uint64_t bytes() const;

 private:
  std::shared_ptr<Cache> cache_;
  mutable std::shared_mutex mu_;
  std::unordered_map<BlockOffset, Block> blocks_;  // guarded by mu_
  uint64_t bytes_ = 0;                             // guarded by mu_
};

}  // namespace quelm::store
