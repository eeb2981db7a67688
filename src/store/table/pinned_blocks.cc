/*
 * Maps block offsets to blocks and charges each block's weight to the cache's pinned budget; the
 * destructor gives the whole sum back.
 */
#include "store/table/pinned_blocks.h"

#include <mutex>

namespace quelm::store {

PinnedBlocks::~PinnedBlocks() { cache_->release_pinned(bytes_); }

std::optional<Block> PinnedBlocks::find(BlockOffset offset) const {
  std::shared_lock lock(mu_);
  const auto it = blocks_.find(offset);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

void PinnedBlocks::keep(BlockOffset offset, const Block& block) {
  const uint64_t weight = Cache::block_weight(block);
  std::unique_lock lock(mu_);
  if (blocks_.contains(offset)) return;  // another reader kept it first
  // Reserved only after the duplicate check, so one offset is never charged twice.
  if (!cache_->reserve_pinned(weight)) return;
  blocks_.emplace(offset, block);
  bytes_ += weight;
}

uint64_t PinnedBlocks::bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

}  // namespace quelm::store
