// lsm::Config: how one LSM tree is opened and written: its folder, the block cache and
// descriptor table it shares with other trees, the store's sequence-number counters and
// sequence gate, and per-level policies for the tables written and opened at each level.
// (The product has two other configurations, model::Config and ostrel::Config; this one
// lives in its own namespace to keep them apart.)
//
// A per-level policy is a list of 1 to 255 entries: level L uses entry L, or the last entry
// when the list is shorter, so a one-entry policy applies to every level. An empty policy
// cannot be built.
//
// Thread-safety: a Config is built on one thread and only read after the tree is opened (the
// tree holds it behind a shared pointer). The shared objects it holds (cache, descriptor
// table, counters, gate) are themselves thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "store/common/compression.h"
#include "store/common/error.h"
#include "store/common/seqno.h"
#include "store/lsm/recovery.h"
#include "store/table/bloom_filter.h"
#include "store/table/cache.h"

namespace quelm::store::lsm {

using store::TreeType;

// "Standard" or "Blob".
std::string_view tree_type_name(TreeType t);

template <class T>
class LevelPolicy {
 public:
  static constexpr size_t kMaxEntries = 255;

  // At least one entry, by construction.
  template <class... Rest>
  explicit LevelPolicy(T first, Rest... rest) : entries_{first, static_cast<T>(rest)...} {}

  static LevelPolicy all(T value) { return LevelPolicy(value); }
  // A list read from elsewhere (stored keyspace options): empty or longer than 255 entries
  // is refused with InvalidInput "policy should not be empty" or "policy has too many entries".
  static StoreResult<LevelPolicy> of(std::vector<T> entries) {
    if (entries.empty()) return store::fail(invalid_input("policy should not be empty"));
    if (entries.size() > kMaxEntries) return store::fail(invalid_input("policy has too many entries"));
    LevelPolicy p(entries.front());
    p.entries_ = std::move(entries);
    return p;
  }

  T get(size_t level) const { return level < entries_.size() ? entries_[level] : entries_.back(); }
  const std::vector<T>& entries() const { return entries_; }

  friend bool operator==(const LevelPolicy&, const LevelPolicy&) = default;

 private:
  std::vector<T> entries_;
};

using CompressionPolicy = LevelPolicy<CompressionType>;
using RestartIntervalPolicy = LevelPolicy<uint8_t>;
using BlockSizePolicy = LevelPolicy<uint32_t>;
using PinningPolicy = LevelPolicy<bool>;
using PartitioningPolicy = LevelPolicy<bool>;
using HashRatioPolicy = LevelPolicy<float>;

// One level's bloom filter: sized by bits per key, by a false-positive rate, or none.
struct FilterPolicyEntry {
  enum class Kind : uint8_t { BitsPerKey, FalsePositiveRate, None };
  Kind kind = Kind::None;
  float value = 0.0f;

  static FilterPolicyEntry bits_per_key(float b) { return {Kind::BitsPerKey, b}; }
  static FilterPolicyEntry false_positive_rate(float p) { return {Kind::FalsePositiveRate, p}; }
  static FilterPolicyEntry none() { return {}; }

  // What a table writer receives; no filter is BitsPerKey 0.0.
  BloomConstructionPolicy bloom_policy() const;

  friend bool operator==(const FilterPolicyEntry&, const FilterPolicyEntry&) = default;
};

using FilterPolicy = LevelPolicy<FilterPolicyEntry>;

// Key-value separation: values of at least `separation_threshold` bytes go to blob files.
// A tree whose Config carries these is a blob tree. No defaults: the store supplies them.
struct KvSeparationOptions {
  uint64_t file_target_size = 0;
  uint32_t separation_threshold = 0;
  float staleness_threshold = 0.0f;
  float age_cutoff = 0.0f;
  CompressionType compression = CompressionType::None;

  friend bool operator==(const KvSeparationOptions&, const KvSeparationOptions&) = default;
};

// Makes a compaction filter for each compaction run of a tree; defined with compaction.
class CompactionFilterFactory;

inline constexpr uint64_t kDefaultCacheBytes = 16 * 1024 * 1024;
inline constexpr uint64_t kDefaultTableTargetSize = 64 * 1024 * 1024;
inline constexpr size_t kDefaultDescriptorTableFiles = 256;
inline constexpr uint8_t kDefaultLevelCount = 7;
inline constexpr std::string_view kDefaultFolder = ".lsm.data";

struct Config {
  std::string path;  // absolute
  std::shared_ptr<Cache> cache;
  std::shared_ptr<DescriptorTable> descriptor_table;  // may be null
  CompressionPolicy data_block_compression_policy{CompressionType::None, CompressionType::Lz4};
  CompressionPolicy index_block_compression_policy{CompressionType::None};
  RestartIntervalPolicy data_block_restart_interval_policy{uint8_t{16}};
  RestartIntervalPolicy index_block_restart_interval_policy{uint8_t{1}};
  BlockSizePolicy data_block_size_policy{uint32_t{4096}};
  PinningPolicy index_block_pinning_policy{true, true, false};
  PinningPolicy filter_block_pinning_policy{true, false};
  HashRatioPolicy data_block_hash_ratio_policy{0.0f};
  PartitioningPolicy index_block_partitioning_policy{false, false, false, true};
  PartitioningPolicy filter_block_partitioning_policy{false, false, false, true};
  FilterPolicy filter_policy{FilterPolicyEntry::bits_per_key(10.0f)};
  std::optional<KvSeparationOptions> kv_separation_opts;
  std::shared_ptr<CompactionFilterFactory> compaction_filter_factory;  // may be null
  bool expect_point_read_hits = false;
  // An open that changes no file and makes none: what no version refers to (stray version
  // files, orphaned tables and blob files) stays where it is, and missing folders stay
  // missing, for the next writable open to remove and make, or for Tree::clean_up_after_open
  // when this one goes on to write.
  bool read_only = false;
  uint8_t level_count = kDefaultLevelCount;
  // Flushes and ingestions cut their tables at this size. Always 64 MiB but in tests, which
  // lower it to get several tables out of a little data.
  uint64_t table_target_size = kDefaultTableTargetSize;
  // Sequence numbers of the store's writes and of the versions the tree publishes.
  SequenceNumberCounter seqno;
  // The store's visibility horizon: reads at it see every finished write.
  SequenceNumberCounter visible_seqno;
  // Held from drawing a sequence number to raising `visible_seqno` (seqno.h).
  std::shared_ptr<SeqnoGate> seqno_gate;
  // The calls the tree's files go through (tables, blob files, version files, folders,
  // deletions); never null. Tests fail them here.
  std::shared_ptr<FileOps> file_ops;

  // The defaults for the folder ".lsm.data" of the working directory, with a new 16 MiB
  // cache, a new 256-file descriptor table, new counters and a new gate.
  static StoreResult<Config> defaults(std::shared_ptr<FileOps> file_ops);
  // The defaults for `path` (made absolute against the working directory; the file system
  // is not consulted), sharing the given counters, its files going through `file_ops`. An
  // empty path is refused ("should be absolute path").
  static StoreResult<Config> create(std::string path, SequenceNumberCounter seqno, SequenceNumberCounter visible_seqno,
                                    std::shared_ptr<FileOps> file_ops);

  Config& use_cache(std::shared_ptr<Cache> c) {
    cache = std::move(c);
    return *this;
  }
  Config& use_descriptor_table(std::shared_ptr<DescriptorTable> t) {
    descriptor_table = std::move(t);
    return *this;
  }

  TreeType tree_type() const { return kv_separation_opts ? TreeType::Blob : TreeType::Standard; }

  // The filter of tables written at `level`; no filter comes back as BitsPerKey 0.0.
  BloomConstructionPolicy bloom_policy(size_t level) const { return filter_policy.get(level).bloom_policy(); }

  // The checks an open makes before touching the folder: an absolute path, a cache, a
  // counter gate, the calls its files go through, the 7 levels every version has, and filter entries that size a real filter
  // (bits per key of 0, or from 1 to 64; a false-positive rate strictly between 0 and 1).
  // A failure is an InvalidInput I/O error naming the setting.
  StoreStatus validate() const;
};

}  // namespace quelm::store::lsm
