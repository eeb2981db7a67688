/*
 * Computes XXH3 and SipHash digests over bytes fed in pieces. Each XXH3 hasher owns a library
 * state, allocated in its constructor and freed in its destructor, and forwards calls to it.
 * SipHasher carries four words between calls: update cuts the input into 8-byte words for compress
 * and keeps the remainder in tail_, while digest finishes on a copy, so feeding can continue.
 */
#include "base/hash.h"

#include <bit>
#include <new>

namespace quelm {

Hasher64::Hasher64() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state_);
}

Hasher64::~Hasher64() { XXH3_freeState(state_); }

// An empty view may hold a null pointer, so it is not passed to the library.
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

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::compress(uint64_t m) {
  SipState s{v0_, v1_, v2_, v3_ ^ m};
  s.rounds(C);
  v0_ = s.v0 ^ m;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

template <int C, int D>
void SipHasher<C, D>::update(ByteView bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // Bytes already waiting in tail_: after 11 bytes 3 wait, so 6 more complete a word with 5 and
  // leave 1.
  size_t filled = length_ % 8;
  length_ += n;
  // Complete a word begun by an earlier update.
  while (filled != 0 && n != 0) {
    tail_ |= uint64_t{*p++} << (8 * filled);
    --n;
    if (++filled == 8) {
      compress(tail_);
      tail_ = 0;
      filled = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) compress(decode_fixed64(p));
  // Either filled is 0 here or no bytes remain, so the shift stays below 64.
  for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * (filled + i));
}

template <int C, int D>
uint64_t SipHasher<C, D>::digest() const {
  // The tail takes at most 7 bytes, leaving the top one for the length modulo 256: 259 bytes put 3
  // there.
  const uint64_t b = (length_ << 56) | tail_;
  SipState s{v0_, v1_, v2_, v3_ ^ b};
  s.rounds(C);
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.rounds(D);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The members are defined in this file, so another C, D pair needs its own line here to link.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace quelm
