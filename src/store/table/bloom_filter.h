// Standard Bloom filters over user-key hashes (hash64): the construction policy that sizes
// them, the builder and its serialised payload, and the probe run on a loaded filter block.
// Payload layout in docs/block_format.md.
//
// Policies and FilterBlocks are immutable values usable from any thread; a builder belongs to
// one thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/codec.h"
#include "store/common/error.h"
#include "store/table/block.h"

namespace quelm::store {

class BloomBuilder;

// Bounds that keep a filter's work small. The builder never writes more probes than its
// largest bits-per-key allows (44 at 64 bits per key; at most 22 from a false-positive
// rate), and the probe refuses a filter claiming more than kMaxBloomProbes as corrupt rather
// than looping on a crafted count.
inline constexpr float kMaxBloomBitsPerKey = 64.0f;
inline constexpr uint64_t kMaxBloomProbes = 64;

// How a filter is sized: bits per key, or a wanted false-positive rate. A BitsPerKey
// parameter of 0 or less means "no filter".
struct BloomConstructionPolicy {
  enum class Kind : uint8_t { BitsPerKey = 0, FalsePositiveRate = 1 };
  Kind kind = Kind::BitsPerKey;
  float param = 10.0f;

  static BloomConstructionPolicy bits_per_key(float b) { return {Kind::BitsPerKey, b}; }
  static BloomConstructionPolicy false_positive_rate(float p) { return {Kind::FalsePositiveRate, p}; }

  // Whether a filter is built at all.
  bool is_active() const { return kind == Kind::FalsePositiveRate || param > 0.0f; }
  // Refuses a policy that would size an active filter to zero bits or absurdly: bits per key
  // between 0 and 1, above kMaxBloomBitsPerKey or not a number; a false-positive rate of 0 or
  // less, of 1 or more, or not a number. Checked where the policy is configured.
  StoreStatus validate() const;

  // A builder sized for `n` keys (n >= 1). Fails for a policy that validate() refuses, so a
  // zero-bit filter is never built.
  StoreResult<BloomBuilder> init(uint64_t n) const;

  // What the partitioned filter writer takes a filter over n keys to weigh, in bytes: b x n
  // bits for BitsPerKey b; for a false-positive rate, init's bit count (without its floor on
  // the rate) rounded down to a multiple of n. Single precision, as the writer has always
  // computed it, so that partitions are cut at the same keys.
  uint64_t estimated_bytes(uint64_t n) const;

  // "BitsPerKey(10.0)", "FalsePositiveRate(0.01)".
  std::string debug() const;
};

class BloomBuilder {
 public:
  BloomBuilder(uint64_t m, uint64_t k) : bits_((m + 7) / 8, 0), m_(m), k_(k) {}

  void insert_hash(uint64_t h);
  // The filter payload: 22-byte header, then the bit array.
  Bytes build() const;

  uint64_t bit_count() const { return m_; }
  uint64_t probe_count() const { return k_; }

 private:
  Bytes bits_;
  uint64_t m_;
  uint64_t k_;
};

// A loaded block of type Filter.
class FilterBlock {
 public:
  explicit FilterBlock(Block block) : block_(std::move(block)) {}

  // False when the key whose hash is `h` is certainly absent. A malformed filter is an
  // error: a short payload (UnexpectedEof), a wrong magic (InvalidHeader("BloomFilter")), an
  // unknown filter type (InvalidTag("FilterType")), or an unsupported or inconsistent filter
  // (InvalidData: blocked filters, other hash types, zero bits with probes, more than
  // kMaxBloomProbes probes, a bit array shorter than its bit count).
  StoreResult<bool> maybe_contains_hash(uint64_t h) const { return maybe_contains_hash(block_.data.view(), h); }
  static StoreResult<bool> maybe_contains_hash(ByteView payload, uint64_t h);

  const Block& block() const { return block_; }

 private:
  Block block_;
};

}  // namespace quelm::store
