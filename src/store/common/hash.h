// The store's two hash functions, both XXH3 with seed 0 and the default secret, and a
// streaming 128-bit hasher. hash64 feeds bloom filters and the data-block hash index;
// hash128 gives block, record and file checksums. Stateless functions are thread-safe; a
// Hasher128 belongs to one thread at a time.
#pragma once

#include <xxhash.h>

#include <cstdint>

#include "core/codec.h"
#include "core/id128.h"
#include "store/common/checksum.h"

namespace quelm::store {

inline uint64_t hash64(ByteView bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// The algorithm's low half in the low 64 bits.
inline u128 hash128(ByteView bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return make_u128(h.high64, h.low64);
}

class Hasher128 {
 public:
  Hasher128();
  ~Hasher128();
  Hasher128(const Hasher128&) = delete;
  Hasher128& operator=(const Hasher128&) = delete;

  void update(ByteView bytes);
  u128 digest() const;
  Checksum checksum() const { return Checksum(digest()); }

 private:
  XXH3_state_t* state_;
};

}  // namespace quelm::store
