// The block cache, the descriptor table and block loading.
//
// Cache: a byte-bounded cache of decompressed table blocks and separated blob values, shared
// by every tree and table of one configuration. A block weighs its uncompressed length plus
// 33 (its header); a blob value weighs its length. Beside it, a budget of bytes for the
// filter and index blocks that open tables keep pinned (PinnedBlocks), so that data blocks
// never evict them.
//
// DescriptorTable: a bounded cache of open read-only file handles of table and blob files;
// every entry weighs 1. Handles are shared, so evicting an entry never closes a file under a
// reader: the file closes when its last holder lets go.
//
// Both are thread-safe; load_block takes no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "store/common/file.h"
#include "store/table/block.h"
#include "store/table/sharded_lru_cache.h"

namespace quelm::store {

// The identity of a table (or blob file) across all trees sharing a cache.
struct GlobalTableId {
  uint64_t tree_id = 0;
  uint64_t table_id = 0;

  // "GlobalTableId(0, 17)".
  std::string debug() const;
  friend bool operator==(const GlobalTableId&, const GlobalTableId&) = default;
};

inline constexpr uint8_t kCacheKindBlock = 0;
inline constexpr uint8_t kCacheKindBlob = 1;

struct CacheKey {
  uint8_t kind = kCacheKindBlock;
  uint64_t tree_id = 0;
  uint64_t file_id = 0;
  uint64_t offset = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const noexcept;
};

// What open tables may keep of their filter and index blocks unless told otherwise: enough for
// the filters and indexes of several gigabytes of tables.
inline constexpr uint64_t kDefaultPinnedBlockBytes = 64 * 1024 * 1024;

class Cache {
 public:
  using Item = std::variant<Block, Slice>;

  // `pinned_bytes`: the budget of filter and index blocks kept by open tables, apart from
  // `bytes`.
  static std::shared_ptr<Cache> with_capacity_bytes(uint64_t bytes, uint64_t pinned_bytes = kDefaultPinnedBlockBytes);
  // With a fixed number of shards (tests).
  Cache(uint64_t bytes, size_t shards, uint64_t pinned_bytes = kDefaultPinnedBlockBytes);

  std::optional<Block> lookup_block(GlobalTableId id, BlockOffset offset);
  void store_block(GlobalTableId id, BlockOffset offset, Block block);
  // Blob values, keyed by tree, blob file and the record's offset in it.
  std::optional<Slice> lookup_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset);
  void insert_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset, Slice value);

  uint64_t capacity() const { return items_.capacity(); }
  // Total weight held and number of items.
  uint64_t size() const { return items_.weight(); }
  size_t len() const { return items_.len(); }
  size_t shard_count() const { return items_.shard_count(); }

  // The weight a block counts for, cached or pinned.
  static uint64_t block_weight(const Block& block);

  // Takes `bytes` of the pinned budget; false (taking nothing) when they do not fit.
  bool reserve_pinned(uint64_t bytes);
  void release_pinned(uint64_t bytes);
  uint64_t pinned_capacity() const { return pinned_capacity_; }
  uint64_t pinned_size() const { return pinned_.load(std::memory_order_relaxed); }

 private:
  ShardedLruCache<CacheKey, Item, CacheKeyHash> items_;
  uint64_t pinned_capacity_;
  std::atomic<uint64_t> pinned_{0};
};

inline constexpr uint8_t kDescriptorKindTable = 0;
inline constexpr uint8_t kDescriptorKindBlob = 1;

class DescriptorTable {
 public:
  // `capacity` open files.
  explicit DescriptorTable(size_t capacity);
  DescriptorTable(size_t capacity, size_t shards);

  std::shared_ptr<const File> lookup_file(GlobalTableId id, uint8_t kind);
  void store_file(GlobalTableId id, uint8_t kind, std::shared_ptr<const File> file);
  void forget_file(GlobalTableId id, uint8_t kind);

  size_t len() const { return files_.len(); }

 private:
  ShardedLruCache<CacheKey, std::shared_ptr<const File>, CacheKeyHash> files_;
};

// How a table reaches its file: its own open handle, or the shared descriptor table.
using FileAccessor = std::variant<std::shared_ptr<const File>, std::shared_ptr<DescriptorTable>>;

// Returns the block at `handle` of table (tree_id, table_id): from the cache, or read from
// the file (opened at `path` through `ops` on a descriptor-table miss), checked to be of type
// `expected` (else InvalidTag("BlockType", found)) and then cached. On any failure nothing is
// cached.
StoreResult<Block> load_block(uint64_t tree_id, uint64_t table_id, const std::string& path, const FileAccessor& accessor,
                         Cache& cache, BlockHandle handle, BlockType expected, CompressionType compression,
                         FileOps& ops);

}  // namespace quelm::store
