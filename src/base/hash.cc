#include "base/hash.h"

#include <new>

namespace quelm {

Hasher64::Hasher64() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state_);
}

Hasher64::~Hasher64() { XXH3_freeState(state_); }

void Hasher64::update(ByteView bytes) {
  if (!bytes.empty()) XXH3_64bits_update(state_, bytes.data(), bytes.size());
}

uint64_t Hasher64::digest() const { return XXH3_64bits_digest(state_); }

void Hasher64::reset() { XXH3_64bits_reset(state_); }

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

void Hasher128::reset() { XXH3_128bits_reset(state_); }

}  // namespace quelm
