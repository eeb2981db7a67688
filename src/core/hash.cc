/*
 * Feeds bytes into an XXH3 state, which the constructor allocates and the destructor frees, and
 * joins both 64-bit digest halves into one u128.
 */
#include "core/hash.h"

#include <new>

namespace quelm {

Hasher128::Hasher128() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state_);
}

Hasher128::~Hasher128() { XXH3_freeState(state_); }

void Hasher128::update(ByteView bytes) {
  if (!bytes.empty()) XXH3_128bits_update(state_, bytes.data(), bytes.size());
}

u128 Hasher128::digest() const {
  const XXH128_hash_t h = XXH3_128bits_digest(state_);
  return make_u128(h.high64, h.low64);
}

}  // namespace quelm
