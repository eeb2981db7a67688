// CreateOptions: a keyspace's creation options (block sizes, compression, filters, pinning,
// partitioning, compaction strategy, memtable size, key-value separation), chosen once when
// the keyspace is created and stored in the meta keyspace (meta_keyspace.h), one value per
// option. This file holds their defaults, the byte encodings of the stored values with their
// decoders, and their application to a tree configuration.
//
// Stored encodings, all little-endian, floats as IEEE 754 32-bit:
//   size policy            count byte N (1..255), N x u32
//   ratio policy           N, N x f32
//   compression policy     N, N bytes: 0 none, 1 LZ4
//   restart interval       N, N x u8
//   boolean policy         N, N bytes: true exactly when 1
//   filter policy          N, N entries: 0 (no filter) | 1, kind (0 bits per key, 1 FP rate), f32
// Bytes after the N-th entry are ignored. docs/keyspace_options.md lists every stored key.
//
// Thread-safety: plain values; the strategy and the filter factory are shared and immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/codec.h"
#include "store/lsm/config.h"
#include "store/lsm/leveled_strategy.h"
#include "store/ostrel/error.h"

namespace quelm::ostrel {

using store::lsm::BlockSizePolicy;
using store::lsm::CompressionPolicy;
using store::lsm::FilterPolicy;
using store::lsm::FilterPolicyEntry;
using store::lsm::HashRatioPolicy;
using store::lsm::KvSeparationOptions;
using store::lsm::PinningPolicy;
using store::lsm::RestartIntervalPolicy;

inline constexpr uint64_t kDefaultMaxMemtableSize = 64 * 1024 * 1024;
// The "version" option: the format of a keyspace's stored options.
inline constexpr uint8_t kOptionsFormatVersion = 3;

struct CreateOptions {
  HashRatioPolicy data_block_hash_ratio_policy{0.0f};
  BlockSizePolicy data_block_size_policy{uint32_t{4096}};
  RestartIntervalPolicy data_block_restart_interval_policy{uint8_t{10}, uint8_t{16}};
  RestartIntervalPolicy index_block_restart_interval_policy{uint8_t{1}};
  PinningPolicy index_block_pinning_policy{true, true, false};
  PinningPolicy filter_block_pinning_policy{true, false};
  PinningPolicy filter_block_partitioning_policy{false, false, false, true};
  PinningPolicy index_block_partitioning_policy{false, false, false, true};
  FilterPolicy filter_policy{FilterPolicyEntry::false_positive_rate(0.0001f), FilterPolicyEntry::bits_per_key(10.0f)};
  CompressionPolicy data_block_compression_policy{store::CompressionType::None, store::CompressionType::None,
                                                  store::CompressionType::Lz4};
  CompressionPolicy index_block_compression_policy{store::CompressionType::None};
  std::optional<KvSeparationOptions> kv_separation_opts;
  std::shared_ptr<const store::CompactionStrategy> compaction_strategy =
      std::make_shared<const store::leveled::Strategy>();
  uint64_t max_memtable_size = kDefaultMaxMemtableSize;
  std::shared_ptr<store::lsm::CompactionFilterFactory> compaction_filter_factory;  // not stored
  bool expect_point_read_hits = false;
  bool manual_journal_persist = false;
  uint8_t level_count = store::lsm::kDefaultLevelCount;
};

// ---- Encoders ----
Bytes encode_policy(const BlockSizePolicy& p);
Bytes encode_policy(const HashRatioPolicy& p);
Bytes encode_policy(const CompressionPolicy& p);
Bytes encode_policy(const RestartIntervalPolicy& p);
Bytes encode_policy(const PinningPolicy& p);
Bytes encode_policy(const FilterPolicy& p);

// ---- Decoders ----
// An empty value, or one too short for its count, is Io(UnexpectedEof "failed to fill whole
// buffer"); for a compression policy that error is the tree's, carried as Storage. A count of
// 0 is Io(InvalidData). A compression byte above 1 is Storage(InvalidTag("CompressionType")).
// A filter entry or kind byte other than 0 or 1 is Io(InvalidData).
KeyspaceResult<BlockSizePolicy> decode_block_size_policy(ByteView bytes);
KeyspaceResult<HashRatioPolicy> decode_hash_ratio_policy(ByteView bytes);
KeyspaceResult<CompressionPolicy> decode_compression_policy(ByteView bytes);
KeyspaceResult<RestartIntervalPolicy> decode_restart_interval_policy(ByteView bytes);
KeyspaceResult<PinningPolicy> decode_bool_policy(ByteView bytes);
KeyspaceResult<FilterPolicy> decode_filter_policy(ByteView bytes);
// The leveled strategy's "leveled_level_ratio_policy": the ratio policy's bytes.
KeyspaceResult<std::vector<float>> decode_ratio_list(ByteView bytes);

// Scalars as stored: a boolean is true exactly when the value is the single byte 1; the
// numbers need at least their width (extra bytes are ignored).
bool decode_bool(ByteView bytes);
KeyspaceResult<uint32_t> decode_u32(ByteView bytes);
KeyspaceResult<uint64_t> decode_u64(ByteView bytes);
KeyspaceResult<float> decode_f32(ByteView bytes);
KeyspaceResult<store::CompressionType> decode_compression_type(ByteView bytes);

// The base tree configuration with the options' table and filter settings, key-value
// separation and compaction filter factory. The index restart interval and the level count
// are not applied: index blocks keep the interval of 1 the table reader needs.
store::lsm::Config apply_to_base_config(store::lsm::Config base, const CreateOptions& options);

}  // namespace quelm::ostrel
