#include "store/table/bloom_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "store/common/hash.h"

namespace quelm::store::bloom_filter_test {
namespace {

using Policy = BloomConstructionPolicy;

TEST(BloomPolicyTest, SizingMatchesTheWorkedValues) {
  struct Case {
    Policy policy;
    uint64_t n, m, k;
  };
  const Case cases[] = {
      {Policy::bits_per_key(10.0f), 1000, 10000, 6},
      {Policy::bits_per_key(9.9f), 1000, 9000, 6},  // whole bits per key, but k from 9.9
      {Policy::bits_per_key(1.0f), 3, 8, 1},
      {Policy::false_positive_rate(0.0001f), 1000, 19176, 13},
      {Policy::false_positive_rate(0.01f), 1000, 9592, 6},
      {Policy::false_positive_rate(1e-7f), 1000, 33552, 22},
      {Policy::false_positive_rate(1e-9f), 1000, 33552, 22},  // clamped to 1e-7
  };
  for (const Case& c : cases) {
    auto b = c.policy.init(c.n);
    ASSERT_TRUE(b) << c.policy.debug();
    EXPECT_EQ(b->bit_count(), c.m) << c.policy.debug();
    EXPECT_EQ(b->probe_count(), c.k) << c.policy.debug();
    EXPECT_EQ(b->build().size(), 22 + c.m / 8) << c.policy.debug();
  }
  EXPECT_EQ(Policy::bits_per_key(10.0f).debug(), "BitsPerKey(10.0)");
  EXPECT_EQ(Policy::false_positive_rate(0.01f).debug(), "FalsePositiveRate(0.01)");
}

TEST(BloomPolicyTest, PoliciesThatWouldGiveZeroBitsAreRefused) {
  for (Policy bad : {Policy::bits_per_key(0.5f), Policy::bits_per_key(std::nanf("")),
                     Policy::false_positive_rate(1.0f), Policy::false_positive_rate(3.0f)}) {
    EXPECT_FALSE(bad.validate()) << bad.debug();
    auto b = bad.init(1000);
    ASSERT_FALSE(b) << bad.debug();
    EXPECT_EQ(b.error().get_if<IoError>()->kind, "InvalidInput");
  }
  for (Policy good : {Policy::bits_per_key(0.0f), Policy::bits_per_key(1.0f), Policy::false_positive_rate(0.5f),
                      Policy::bits_per_key(kMaxBloomBitsPerKey), Policy::false_positive_rate(1e-30f)}) {
    EXPECT_TRUE(good.validate()) << good.debug();
  }
  EXPECT_FALSE(Policy::bits_per_key(0.0f).is_active());
}

TEST(BloomPolicyTest, AbsurdSizesAreRefusedBeforeAnythingIsAllocated) {
  const float inf = std::numeric_limits<float>::infinity();
  for (Policy bad : {Policy::bits_per_key(1e9f), Policy::bits_per_key(inf), Policy::bits_per_key(64.5f),
                     Policy::false_positive_rate(0.0f), Policy::false_positive_rate(-0.0f),
                     Policy::false_positive_rate(-0.5f), Policy::false_positive_rate(std::nanf("")),
                     Policy::false_positive_rate(-inf)}) {
    EXPECT_FALSE(bad.validate()) << bad.debug();
    auto b = bad.init(1'000'000);
    ASSERT_FALSE(b) << bad.debug();
    EXPECT_EQ(b.error().get_if<IoError>()->kind, "InvalidInput") << bad.debug();
  }
  // The largest policy the builder accepts stays within the probe bound the reader enforces.
  EXPECT_LE(Policy::bits_per_key(kMaxBloomBitsPerKey).init(10)->probe_count(), kMaxBloomProbes);
  EXPECT_LE(Policy::false_positive_rate(1e-30f).init(10)->probe_count(), kMaxBloomProbes);
}

double measured_fpr(const Policy& policy, size_t n) {
  BloomBuilder b = *policy.init(n);
  for (size_t i = 0; i < n; ++i) b.insert_hash(hash64(as_bytes(fmt::format("key-{}", i))));
  const Bytes payload = b.build();
  for (size_t i = 0; i < n; i += 97) {
    EXPECT_TRUE(*FilterBlock::maybe_contains_hash(payload, hash64(as_bytes(fmt::format("key-{}", i))))) << i;
  }
  size_t false_positives = 0;
  for (size_t i = 0; i < n; ++i) {
    false_positives += *FilterBlock::maybe_contains_hash(payload, hash64(as_bytes(fmt::format("absent-{}", i))));
  }
  return double(false_positives) / double(n);
}

TEST(BloomFilterTest, FalsePositiveRateOn100000KeysStaysWithinThePolicy) {
  // 10 bits per key with 6 probes: about 0.84% in theory.
  EXPECT_LT(measured_fpr(Policy::bits_per_key(10.0f), 100000), 0.0125);
  EXPECT_LT(measured_fpr(Policy::false_positive_rate(0.01f), 100000), 0.0125);
  EXPECT_LT(measured_fpr(Policy::false_positive_rate(0.001f), 100000), 0.00125);
}

TEST(BloomFilterTest, ProbeBitOrderAndSequence) {
  // One probe into a 64-bit filter sets exactly bit h % 64, most significant bit first.
  BloomBuilder b(64, 1);
  b.insert_hash(9);
  const Bytes payload = b.build();
  EXPECT_EQ(payload[22 + 1], 0x40);
  // k = 0 answers true for everything.
  Bytes none = BloomBuilder(64, 1).build();
  encode_fixed64(none.data() + 14, 0);
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(none, 12345));
}

TEST(BloomFilterTest, ProbeSequenceIsPinnedByGoldenBytes) {
  // Six probes of two hashes into 128 bits. The bytes follow from the probe rule h1 += h2,
  // then h2 *= i; any other order or multiplier sets other bits, and filters already written
  // would then answer "absent" for keys they hold.
  BloomBuilder b(128, 6);
  b.insert_hash(0x0123456789abcdefULL);  // bits 111, 98, 85, 59, 109, 53
  b.insert_hash(0xfedcba9876543210ULL);  // bits 16, 8, 0, 112, 64, 0
  const Bytes payload = b.build();
  const Bytes expected = {'L', 'S', 'M', 3, 0, 0,                     // magic, standard, XXH3
                          128, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,  // m, k
                          0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x04, 0x10,
                          0x80, 0x00, 0x04, 0x00, 0x20, 0x05, 0x80, 0x00};
  EXPECT_EQ(payload, expected);
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(payload, 0x0123456789abcdefULL));
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(payload, 0xfedcba9876543210ULL));
  // A filter holding only the first hash's bits answers "absent" for a hash whose sixth probe
  // alone misses: the probe walks all k bits.
  Bytes one = BloomBuilder(128, 6).build();
  for (uint64_t bit : {111, 98, 85, 59, 109}) one[22 + bit / 8] |= uint8_t(0x80 >> (bit % 8));
  EXPECT_FALSE(*FilterBlock::maybe_contains_hash(one, 0x0123456789abcdefULL));
  one[22 + 53 / 8] |= uint8_t(0x80 >> (53 % 8));
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(one, 0x0123456789abcdefULL));
}

TEST(BloomFilterTest, AProbeCountAboveTheBoundIsCorruption) {
  Bytes payload = BloomBuilder(64, 1).build();
  for (int i = 0; i < 8; ++i) payload[22 + i] = 0xFF;  // every probe would hit
  encode_fixed64(payload.data() + 14, kMaxBloomProbes);
  EXPECT_TRUE(*FilterBlock::maybe_contains_hash(payload, 5));
  for (const uint64_t k : {kMaxBloomProbes + 1, uint64_t{1} << 40, UINT64_MAX}) {
    encode_fixed64(payload.data() + 14, k);
    auto r = FilterBlock::maybe_contains_hash(payload, 5);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().get_if<IoError>()->kind, "InvalidData") << k;
  }
}

TEST(BloomFilterTest, MalformedPayloadsAreErrors) {
  const Bytes good = BloomBuilder(64, 3).build();
  // 68 bits take 9 bytes: the last one holds 4 of them.
  const Bytes odd_bits = BloomBuilder(68, 3).build();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string debug_prefix;
    const Bytes* filter = nullptr;  // the good filter damaged, by default the 64-bit one
  };
  const Case cases[] = {
      {"3 bytes", [](Bytes& p) { p.resize(3); }, "Io(Os { code: 0, kind: UnexpectedEof"},
      {"21 bytes", [](Bytes& p) { p.resize(21); }, "Io(Os { code: 0, kind: UnexpectedEof"},
      {"magic", [](Bytes& p) { p[0] = 0x4D; }, R"(InvalidHeader("BloomFilter"))"},
      {"filter type 2", [](Bytes& p) { p[4] = 2; }, R"(InvalidTag(("FilterType", 2)))"},
      {"blocked filter", [](Bytes& p) { p[4] = 1; }, "Io(Os { code: 0, kind: InvalidData"},
      {"hash type", [](Bytes& p) { p[5] = 1; }, "Io(Os { code: 0, kind: InvalidData"},
      {"zero bits", [](Bytes& p) { encode_fixed64(p.data() + 6, 0); }, "Io(Os { code: 0, kind: InvalidData"},
      {"bits past the array", [](Bytes& p) { encode_fixed64(p.data() + 6, 1 << 20); },
       "Io(Os { code: 0, kind: InvalidData"},
      {"the bit array one byte short of its bit count", [](Bytes& p) { p.pop_back(); },
       "Io(Os { code: 0, kind: InvalidData"},
      {"a bit count not a multiple of eight, its array one byte short", [](Bytes& p) { p.pop_back(); },
       "Io(Os { code: 0, kind: InvalidData", &odd_bits},
  };
  for (const Case& c : cases) {
    Bytes damaged = c.filter ? *c.filter : good;
    c.damage(damaged);
    const Bytes bad(damaged.begin(), damaged.end());  // exactly as long: ASan sees a read past it
    auto r = FilterBlock::maybe_contains_hash(bad, 77);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().debug().substr(0, c.debug_prefix.size()), c.debug_prefix) << c.what;
  }
}

}  // namespace
}  // namespace quelm::store::bloom_filter_test
