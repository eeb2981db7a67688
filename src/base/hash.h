// XXH3 with seed 0 and the default secret (libxxhash): the system's one non-cryptographic
// hash. hash64 feeds bloom filters and the data-block hash index; hash128 gives node ids and
// the store's block, record and file checksums.
//
// SipHash-c-d (64-bit output, 128-bit key): the keyed hash whose exact digest is part of a
// token handed to callers. SipHash-1-3 with the all-zero key fingerprints search requests for
// paging cursors; SipHash-2-4 exists to check the shared code against the published vectors.
//
// The stateless functions are thread-safe; a hasher belongs to one thread at a time.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <utility>

#include "base/codec.h"
#include "base/id128.h"

namespace quelm {

inline uint64_t hash64(ByteView bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// The algorithm's high half in the high 64 bits, its low half in the low 64 bits: the integer
// that XXH3-128's canonical big-endian form spells.
inline u128 hash128(ByteView bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return make_u128(h.high64, h.low64);
}

// Streaming XXH3-64: after any split of the same bytes into updates, the digest equals
// hash64 of their concatenation.
class Hasher64 {
 public:
  Hasher64();
  ~Hasher64();
  Hasher64(const Hasher64&) = delete;
  Hasher64& operator=(const Hasher64&) = delete;
  // A moved-from hasher may only be destroyed or assigned to.
  Hasher64(Hasher64&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
  Hasher64& operator=(Hasher64&& o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }

  void update(ByteView bytes);
  uint64_t digest() const;
  // Back to the fresh state.
  void reset();

 private:
  XXH3_state_t* state_;
};

// Streaming XXH3-128: feeding pieces one after another gives hash128 of their concatenation.
class Hasher128 {
 public:
  Hasher128();
  ~Hasher128();
  Hasher128(const Hasher128&) = delete;
  Hasher128& operator=(const Hasher128&) = delete;

  void update(ByteView bytes);
  u128 digest() const;
  // Back to the fresh state.
  void reset();

 private:
  XXH3_state_t* state_;
};

// Streaming SipHash with C compression and D finalisation rounds. The key is the 16 key bytes
// read as two little-endian words (k0 from bytes 0-7, k1 from bytes 8-15). After any split of
// the same bytes into updates, the digest equals the one-shot siphash of their concatenation.
// Defined for <1, 3> and <2, 4>.
template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0);

  void update(ByteView bytes);
  // The digest of everything fed so far; the hasher may go on taking bytes.
  uint64_t digest() const;

 private:
  void compress(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // the last length % 8 bytes, little-endian
  uint64_t length_ = 0;  // bytes fed so far (only its low byte enters the digest)
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

inline uint64_t siphash13(uint64_t k0, uint64_t k1, ByteView bytes) {
  SipHasher13 h(k0, k1);
  h.update(bytes);
  return h.digest();
}

inline uint64_t siphash24(uint64_t k0, uint64_t k1, ByteView bytes) {
  SipHasher24 h(k0, k1);
  h.update(bytes);
  return h.digest();
}

}  // namespace quelm
