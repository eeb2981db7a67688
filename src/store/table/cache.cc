/*
 * Keeps decompressed blocks, blob values and open files in sharded caches, and loads blocks
 * through them. Both caches use one key type, whose kind field parts blocks from blob values in
 * one and table files from blob files in the other. Loading asks the block cache first, then finds
 * or opens the file, reads and checks the block, and only then caches what it obtained. The pinned
 * budget is a bare counter that holds no blocks, so its users must pair each reservation with a
 * release.
 */
#include "store/table/cache.h"

#include <fmt/format.h>

#include "base/log.h"

namespace quelm::store {

namespace {

constexpr uint64_t kBlockShardMinBytes = 1 << 20;
constexpr uint64_t kDescriptorShardMinFiles = 16;
// Settings of the two caches: estimated item counts (sizing the ghost lists at half a
// shard's share) and the share of each shard kept for frequently used entries.
constexpr size_t kBlockCacheItems = 10'000;
constexpr double kBlockCacheHotShare = 0.8;
constexpr size_t kDescriptorItems = 1'000;
constexpr double kDescriptorHotShare = 0.97;

// 1000 items over 4 shards give 1000 / 4 / 2 = 125 ghosts each.
size_t ghosts_per_shard(size_t items, size_t shards) { return items / shards / 2; }

// Folds the high bits into the low ones on both sides of the multiplication, so that nearby ids
// and offsets spread out.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

uint64_t weight_of(const Cache::Item& item) {
  if (const Block* b = std::get_if<Block>(&item)) return Cache::block_weight(*b);
  return std::get<Slice>(item).size();
}

}  // namespace

std::string GlobalTableId::debug() const { return fmt::format("GlobalTableId({}, {})", tree_id, table_id); }

size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  // Mixing between the fields keeps them from cancelling out: under a plain xor, file 1 at offset
  // 2 and file 2 at offset 1 would collide. The kind goes into the top byte, away from the low
  // bits of small tree ids.
  return static_cast<size_t>(mix(mix(mix(k.tree_id ^ (uint64_t{k.kind} << 56)) ^ k.file_id) ^ k.offset));
}

std::shared_ptr<Cache> Cache::with_capacity_bytes(uint64_t bytes, uint64_t pinned_bytes) {
  return std::make_shared<Cache>(bytes, default_shard_count(bytes, kBlockShardMinBytes), pinned_bytes);
}

Cache::Cache(uint64_t bytes, size_t shards, uint64_t pinned_bytes)
    : items_(bytes, shards, kBlockCacheHotShare, ghosts_per_shard(kBlockCacheItems, shards)),
      pinned_capacity_(pinned_bytes) {}

uint64_t Cache::block_weight(const Block& block) { return uint64_t{block.header.uncompressed_length} + Header::kSize; }

bool Cache::reserve_pinned(uint64_t bytes) {
  uint64_t used = pinned_.load(std::memory_order_relaxed);
  do {
    // Compares with what is left rather than adding first, as used + bytes could overflow: with 90
    // of 100 taken, 11 is refused and 10 fits. A failed exchange reloads used, so the fit is
    // tested again against the current value.
    if (bytes > pinned_capacity_ - used) return false;
  } while (!pinned_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// Must be given exactly what an earlier successful reserve_pinned took; releasing more would wrap
// the unsigned counter and upset the subtraction there.
void Cache::release_pinned(uint64_t bytes) { pinned_.fetch_sub(bytes, std::memory_order_relaxed); }

std::optional<Block> Cache::lookup_block(GlobalTableId id, BlockOffset offset) {
  auto item = items_.get(CacheKey{kCacheKindBlock, id.tree_id, id.table_id, offset});
  if (!item) return std::nullopt;
  // The kind in the key guarantees that this alternative is the one held; std::get would throw on
  // the other.
  return std::get<Block>(std::move(*item));
}

void Cache::store_block(GlobalTableId id, BlockOffset offset, Block block) {
  Item item(std::move(block));
  const uint64_t w = weight_of(item);
  items_.insert(CacheKey{kCacheKindBlock, id.tree_id, id.table_id, offset}, std::move(item), w);
}

std::optional<Slice> Cache::lookup_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset) {
  auto item = items_.get(CacheKey{kCacheKindBlob, tree_id, blob_file_id, offset});
  if (!item) return std::nullopt;
  return std::get<Slice>(std::move(*item));
}

void Cache::insert_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset, Slice value) {
  // Read before the move below: function arguments are evaluated in no fixed order, so the size
  // could otherwise be taken from a moved-from value.
  const uint64_t w = value.size();
  items_.insert(CacheKey{kCacheKindBlob, tree_id, blob_file_id, offset}, Item(std::move(value)), w);
}

DescriptorTable::DescriptorTable(size_t capacity)
    : DescriptorTable(capacity, default_shard_count(capacity, kDescriptorShardMinFiles)) {}

DescriptorTable::DescriptorTable(size_t capacity, size_t shards)
    : files_(capacity, shards, kDescriptorHotShare, ghosts_per_shard(kDescriptorItems, shards)) {}

std::shared_ptr<const File> DescriptorTable::lookup_file(GlobalTableId id, uint8_t kind) {
  // A file has no position within itself to tell apart, so the offset is 0 in each descriptor key;
  // store_file and forget_file must build the same key.
  auto f = files_.get(CacheKey{kind, id.tree_id, id.table_id, 0});
  return f ? std::move(*f) : nullptr;
}

void DescriptorTable::store_file(GlobalTableId id, uint8_t kind, std::shared_ptr<const File> file) {
  files_.insert(CacheKey{kind, id.tree_id, id.table_id, 0}, std::move(file), 1);
}

void DescriptorTable::forget_file(GlobalTableId id, uint8_t kind) { files_.remove(CacheKey{kind, id.tree_id, id.table_id, 0}); }

StoreResult<Block> load_block(uint64_t tree_id, uint64_t table_id, const std::string& path, const FileAccessor& accessor,
                         Cache& cache, BlockHandle handle, BlockType expected, CompressionType compression,
                         FileOps& ops) {
  if (log_enabled()) {
    log_event(LogLevel::Trace, "runtree::table::block", fmt::format("load {} block {}", block_type_name(expected), handle.debug()));
  }
  const GlobalTableId id{tree_id, table_id};
  // A hit returns before any file is looked up or opened.
  if (auto hit = cache.lookup_block(id, handle.offset)) return std::move(*hit);

  std::shared_ptr<const File> file;
  bool opened_here = false;
  if (const auto* own = std::get_if<std::shared_ptr<const File>>(&accessor)) {
    file = *own;
  } else {
    file = std::get<std::shared_ptr<DescriptorTable>>(accessor)->lookup_file(id, kDescriptorKindTable);
    if (!file) {
      // No lock spans the miss and the later store_file, so two threads may both open the same
      // file; each goes on with its own handle.
      File opened = QUELM_TRY(File::open_read(path, ops));
      file = std::make_shared<const File>(std::move(opened));
      opened_here = true;
    }
  }

  // A damaged block is named by its table's file: the file a reader must put back.
  Block block = QUELM_TRY(damage_in(path, Block::from_file(*file, handle, compression)));
  if (block.header.block_type != expected) {
    return store::fail(damage_in(path, Error::invalid_tag("BlockType", static_cast<uint8_t>(block.header.block_type))));
  }
  // A new handle is shared only after a block read from it has passed the checks. On an earlier
  // return its last reference goes and the file closes.
  if (opened_here) {
    std::get<std::shared_ptr<DescriptorTable>>(accessor)->store_file(id, kDescriptorKindTable, file);
  }
  // Passes a copy, so the caller's block stays usable whatever the cache does with its own.
  cache.store_block(id, handle.offset, block);
  return block;
}

}  // namespace quelm::store
