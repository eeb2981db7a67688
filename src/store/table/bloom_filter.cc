/*
 * Sizes Bloom filters, fills and serialises them, and probes serialised ones. A policy's init
 * turns a key count into a bit count m and a probe count k for a BloomBuilder; its build puts a
 * header holding both before the bit array, and the lookup takes them back from there. Insertion
 * and lookup share for_each_probe and the bit order within a byte: changing either would make
 * filters already written miss keys they hold.
 */
#include "store/table/bloom_filter.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace quelm::store {

namespace {

constexpr uint8_t kMagic[4] = {'L', 'S', 'M', 3};
// 4 magic bytes, the filter type, the hash type, then m and k: 4 + 1 + 1 + 8 + 8 = 22.
constexpr size_t kHeaderSize = 22;
constexpr float kLn2 = 0.6931472f;
constexpr float kNegLn2Squared = -0.480453f;
constexpr uint64_t kProbeMultiplier = 0x517cc1b727220a95ULL;

// Float to integer, truncating toward zero and saturating.
uint64_t to_u64(float f) {
  // Written as a negation so that NaN gives 0 too; casting NaN, or a float of 2^64 and more, to an
  // integer is undefined.
  if (!(f > 0.0f)) return 0;
  if (f >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(f);
}

// Calls `probe(bit)` for each of the k bits of h until it returns false.
template <class F>
bool for_each_probe(uint64_t h, uint64_t m, uint64_t k, F probe) {
  uint64_t h1 = h;
  // The step grows by a factor of i each round. With s for the first step, the probes fall on h, h
  // + s, h + 2s, h + 4s and h + 10s, wrapping at 64 bits before the modulo.
  uint64_t h2 = (h >> 32) * kProbeMultiplier;
  for (uint64_t i = 1; i <= k; ++i) {
    if (!probe(h1 % m)) return false;
    h1 += h2;
    h2 *= i;
  }
  return true;
}

std::string float_text(float f) {
  std::string s = fmt::format("{}", f);
  // A whole number prints without a fraction, so 10 becomes 10.0.
  if (std::isfinite(f) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The bit count for n keys at false-positive rate p.
uint64_t fpr_bit_count(float p, uint64_t n) {
  // Rounds up to whole bytes: p = 0.01 and n = 1000 need about 9585 bits, or 1198.1 bytes, which
  // gives 1199 bytes and 9592 bits.
  const float bytes = std::ceil(std::log(p) * static_cast<float>(n) / kNegLn2Squared * 0.125f);
  return to_u64(bytes * 8.0f);
}

IoError short_filter() { return unexpected_eof("filter payload ends early"); }

}  // namespace

StoreStatus BloomConstructionPolicy::validate() const {
  if (kind == Kind::BitsPerKey) {
    // A value between 0 and 1 would truncate to 0 bits per key in init. Zero and negative values
    // pass here, as they stand for no filter.
    if (std::isnan(param) || (param > 0.0f && param < 1.0f)) {
      return store::fail(Error(invalid_input(fmt::format("bloom filter bits per key must be at least 1, got {}",
                                                         float_text(param)))));
    }
    if (param > kMaxBloomBitsPerKey) {
      return store::fail(Error(invalid_input(fmt::format("bloom filter bits per key must be at most {}, got {}",
                                                         float_text(kMaxBloomBitsPerKey), float_text(param)))));
    }
  } else if (!(param > 0.0f && param < 1.0f)) {
    return store::fail(Error(invalid_input(fmt::format(
        "bloom filter false positive rate must be above 0 and below 1, got {}", float_text(param)))));
  }
  return {};
}

StoreResult<BloomBuilder> BloomConstructionPolicy::init(uint64_t n) const {
  QUELM_TRY(validate());
  if (n == 0) n = 1;
  uint64_t m = 0;
  uint64_t k = 0;
  if (kind == Kind::FalsePositiveRate) {
    const float p = std::isnan(param) ? 1e-7f : std::max(param, 1e-7f);
    m = fpr_bit_count(p, n);
    // The division is an integer one: 9592 bits for 1000 keys count as 9 per key, and 9 * 0.693 =
    // 6.2 gives 6 probes.
    k = to_u64(static_cast<float>(m / n) * kLn2);
  } else {
    const uint64_t m0 = to_u64(param) * n;
    // Rounds up to whole bytes: 10 bits per key for 3 keys is 30 bits, 3.75 bytes, so 32 bits.
    m = to_u64(std::ceil(static_cast<float>(m0) * 0.125f)) * 8;
    k = to_u64(param * kLn2);
  }
  if (k == 0) k = 1;
  // A bits-per-key policy of 0 or less gets past validate and ends here, so callers should test
  // is_active() first.
  if (m == 0) return store::fail(Error(invalid_input("bloom filter policy gives a filter of zero bits")));
  return BloomBuilder(m, k);
}

uint64_t BloomConstructionPolicy::estimated_bytes(uint64_t n) const {
  if (n == 0) return 0;
  if (kind == Kind::BitsPerKey) return to_u64(param * static_cast<float>(n)) / 8;
  // For a rate of 0.01 and 1000 keys this is 9592 / 1000 = 9 bits per key, so 9000 bits or 1125
  // bytes, against the 1199 that init allocates.
  const uint64_t per_key = fpr_bit_count(param, n) / n;
  return to_u64(static_cast<float>(per_key) * static_cast<float>(n)) / 8;
}

std::string BloomConstructionPolicy::debug() const {
  return fmt::format("{}({})", kind == Kind::BitsPerKey ? "BitsPerKey" : "FalsePositiveRate", float_text(param));
}

void BloomBuilder::insert_hash(uint64_t h) {
  for_each_probe(h, m_, k_, [this](uint64_t bit) {
    // Bit 0 is the highest bit of byte 0; bit 10 is mask 0x20 of byte 1.
    bits_[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    return true;
  });
}

Bytes BloomBuilder::build() const {
  Bytes out(kMagic, kMagic + 4);
  out.push_back(0);  // standard Bloom
  out.push_back(0);  // hash type: XXH3-64 of the user key
  put_fixed64(out, m_);
  put_fixed64(out, k_);
  out.insert(out.end(), bits_.begin(), bits_.end());
  return out;
}

StoreResult<bool> FilterBlock::maybe_contains_hash(ByteView p, uint64_t h) {
  // The length is checked anew before each field, so a payload that is both cut short and of a
  // wrong type is reported by whichever problem comes first.
  if (p.size() < 4) return store::fail(short_filter());
  if (std::memcmp(p.data(), kMagic, 4) != 0) return store::fail(Error::invalid_header("BloomFilter"));
  if (p.size() < 5) return store::fail(short_filter());
  if (p[4] > 1) return store::fail(Error::invalid_tag("FilterType", p[4]));
  if (p[4] == 1) return store::fail(Error(invalid_data("blocked bloom filters are not supported")));
  if (p.size() < 6) return store::fail(short_filter());
  if (p[5] != 0) return store::fail(Error(invalid_data("unsupported filter hash type")));
  if (p.size() < kHeaderSize) return store::fail(short_filter());
  const uint64_t m = decode_fixed64(p.data() + 6);
  const uint64_t k = decode_fixed64(p.data() + 14);
  // Without probes nothing can be ruled out. This comes before the check of m, so a filter with
  // neither probes nor bits is accepted.
  if (k == 0) return true;
  if (k > kMaxBloomProbes) {
    return store::fail(Error(invalid_data(fmt::format("bloom filter claims {} probes, more than {}", k, kMaxBloomProbes))));
  }
  if (m == 0) return store::fail(Error(invalid_data("bloom filter with probes but no bits")));
  const ByteView bits = p.subspan(kHeaderSize);
  // Rounds up without adding to m, since m + 7 could wrap for a huge claimed count. Each probed
  // bit is below m, so this one check covers all reads of the array.
  if (m / 8 + (m % 8 != 0) > bits.size()) {
    return store::fail(Error(invalid_data("bloom filter bit array shorter than its bit count")));
  }
  return for_each_probe(h, m, k, [&](uint64_t bit) { return (bits[bit / 8] & (0x80 >> (bit % 8))) != 0; });
}

}  // namespace quelm::store
