/*
 * Checks the id made from a namespace and key, the rules a record must meet, and the millisecond
 * clock. Validators return a status, which is turned into text so that one table column can hold
 * either "ok" or the exact message. Where an input breaks two rules, the expected message fixes
 * which one is reported. Names and confidence have validators of their own, while the check for
 * storable records covers number ranges, finite values and zero bytes inside string values.
 */
#include "db/validation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "db/node_id.h"

namespace quelm::validation_test {
namespace {

// The oracle: libxxhash's one-shot XXH3-128 of the joined bytes.
NodeId oracle_id(std::string_view ns, std::string_view key) {
  // The zero byte keeps the boundary between the parts: "a" with "bc" and "ab" with "c" would
  // otherwise both join to "abc". A valid namespace holds no zero byte, so the first one marks the
  // split.
  std::string joined(ns);
  joined.push_back('\0');
  joined.append(key);
  const XXH128_hash_t h = XXH3_128bits(joined.data(), joined.size());
  return make_u128(h.high64, h.low64);
}

std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }

TEST(NodeIdTest, GoldenIdsMatchTheOneShotHashOfTheJoinedBytes) {
  // These constants are fixed, so a change that altered the function and the oracle in the same
  // way would still fail.
  const NodeId k1 = memory_node_id("agent/main", "k1");
  EXPECT_EQ(u128_hi(k1), 0x1bc1c583d268e829ULL);
  EXPECT_EQ(u128_lo(k1), 0x0b8db1aa893e253bULL);
  const NodeId task = memory_node_id("agent/main", "task-1");
  EXPECT_EQ(u128_hi(task), 0x47e22ce203c33d16ULL);
  EXPECT_EQ(u128_lo(task), 0xa624143832e3ad1fULL);

  EXPECT_NE(memory_node_id("a", "bc"), memory_node_id("ab", "c"));
  // Short names take the one-shot path, long ones the streaming path; both agree with the
  // oracle, also at the switch-over length and for empty pieces.
  for (size_t key_len : {0, 1, 511, 512, 894, 895, 896, 2000, 70000}) {
    // The joined length is namespace + 1 + key: with the 128-byte namespace, keys of 894, 895 and
    // 896 bytes give 1023, 1024 and 1025. Hashing applies no length rule, so keys that
    // validate_key refuses still get an id.
    const std::string key(key_len, 'k');
    for (const std::string& ns : {std::string(), std::string("agent/main"), std::string(128, 'n')}) {
      EXPECT_EQ(memory_node_id(ns, key), oracle_id(ns, key)) << ns.size() << " " << key_len;
    }
  }
}

TEST(ValidationTest, KeyRulesInOrder) {
  // Breaks two rules at once, with 600 bytes and a zero byte at index 10, to show which is
  // reported.
  std::string with_nul(600, 'x');
  with_nul[10] = '\0';
  const struct {
    std::string key;
    std::string message;
  } cases[] = {
      {"", "Validation error on key: key must not be empty"},
      {std::string(512, 'k'), "ok"},
      {std::string(513, 'k'), "Validation error on key: key must be at most 512 bytes"},
      {with_nul, "Validation error on key: key must be at most 512 bytes"},  // length first
      {std::string("a\0b", 3), "Validation error on key: key must not contain NUL bytes"},
      {"caf\xC3\xA9 \x01\xFF any bytes", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_key(c.key)), c.message) << c.key.size();
}

TEST(ValidationTest, NamespaceRulesInOrder) {
  const std::string bad_chars =
      "Validation error on namespace: namespace may contain only A-Z, a-z, 0-9, '.', '_', '/', '-'";
  // Length is tested before characters, as the 129 spaces show. A zero byte gets the general
  // character message, unlike in a key, and "a..b" and "/x/" pass because dots and slashes have no
  // path meaning here.
  const struct {
    std::string ns;
    std::string message;
  } cases[] = {
      {"", "Validation error on namespace: namespace must not be empty"},
      {std::string(128, 'n'), "ok"},
      {std::string(129, 'n'), "Validation error on namespace: namespace must be at most 128 bytes"},
      {std::string(129, ' '), "Validation error on namespace: namespace must be at most 128 bytes"},
      {"AZaz09._/-", "ok"},
      {"agent/main", "ok"},
      {"a..b", "ok"},
      {"/x/", "ok"},
      {"has space", bad_chars},
      {"caf\xC3\xA9", bad_chars},
      {std::string("a\0", 2), bad_chars},
      {"a:b", bad_chars},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_namespace(c.ns)), c.message) << c.ns;
}

// Reserved names are looked for across the whole map before a zero byte is reported. A NaN value
// passes this validator; validate_record_storable is the one that refuses it.
TEST(ValidationTest, MetadataReservedKeysBeforeNulKeys) {
  const std::string reserved =
      "Validation error on metadata: metadata key '__quelm_x' is reserved for QuelmDB internals";
  EXPECT_EQ(message_of(validate_metadata({})), "ok");
  EXPECT_EQ(message_of(validate_metadata({{"__quelm_x", Value::integer(1)}})), reserved);
  // The NUL key sorts first, but the reserved key is reported.
  EXPECT_EQ(message_of(validate_metadata({{std::string("\0a", 2), Value()}, {"__quelm_x", Value()}})),
            reserved);
  EXPECT_EQ(message_of(validate_metadata({{std::string("a\0", 2), Value()}})),
            "Validation error on metadata: metadata key 'a" + std::string(1, '\0') +
                "' must not contain NUL bytes");
  // The first 7 bytes of the prefix, the empty key and any value are fine.
  EXPECT_EQ(message_of(validate_metadata({{"__quelm", Value::float64(NAN)}, {"", Value::list_int({})}})),
            "ok");
}

TEST(ValidationTest, ConfidenceRangeBeforeClassRules) {
  const std::string range = "Validation error on confidence: confidence must be a finite number in [0,1]";
  const std::vector<std::string> none;
  const std::vector<std::string> parent = {"p"};
  // 1.0000001f becomes the next float above 1, so the upper bound is exact. NaN is neither below 0
  // nor above 1, so two plain comparisons for being out of range would let it through. The row
  // with 2.0 and no parents breaks both the range and the derived rule.
  const struct {
    float confidence;
    ConfidenceClass cls;
    const std::vector<std::string>* parents;
    std::string message;
  } cases[] = {
      {0.0f, ConfidenceClass::Asserted, &none, "ok"},
      {-0.0f, ConfidenceClass::Asserted, &none, "ok"},
      {1.0f, ConfidenceClass::Derived, &parent, "ok"},
      {1.0000001f, ConfidenceClass::Asserted, &none, range},
      {-0.001f, ConfidenceClass::Asserted, &none, range},
      {NAN, ConfidenceClass::Asserted, &none, range},
      {INFINITY, ConfidenceClass::Asserted, &none, range},
      {2.0f, ConfidenceClass::Derived, &none, range},
      {0.5f, ConfidenceClass::Derived, &none,
       "Validation error on derived_from: derived records require a non-empty derived_from parent list"},
      {0.5f, ConfidenceClass::Asserted, &parent,
       "Validation error on derived_from: asserted records cannot declare derived_from parents"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(validate_confidence_fields(c.confidence, c.cls, *c.parents)), c.message)
        << c.confidence;
  }
}

// This is 2^63 - 1, the largest signed 64-bit value.
constexpr uint64_t kMax = 9223372036854775807ULL;

TEST(ValidationTest, StorableRecordRefusesTimesAtOrAboveTwoToThe63) {
  // The limited fields all sit exactly at the limit, which proves it inclusive. Each case then
  // raises one of them in a copy, so the named field is the single cause of the refusal.
  const MemoryRecord base = [] {
    MemoryRecord r;
    r.created_at_ms = r.updated_at_ms = r.valid_at_ms = kMax;
    r.version = kMax;
    r.superseded_at_ms = r.invalid_at_ms = r.last_validated_at_ms = r.quarantined_at_ms = kMax;
    // Deadlines saturate to "never" and are not limited.
    r.expires_at_ms = r.quarantine_review_due_ms = UINT64_MAX;
    return r;
  }();
  EXPECT_EQ(message_of(validate_record_storable(base)), "ok");

  using Setter = void (*)(MemoryRecord&);
  const struct {
    const char* name;
    Setter set;
  } cases[] = {
      {"created_at_ms", [](MemoryRecord& r) { r.created_at_ms = kMax + 1; }},
      {"updated_at_ms", [](MemoryRecord& r) { r.updated_at_ms = UINT64_MAX; }},
      {"version", [](MemoryRecord& r) { r.version = kMax + 1; }},
      {"superseded_at_ms", [](MemoryRecord& r) { r.superseded_at_ms = kMax + 1; }},
      {"valid_at_ms", [](MemoryRecord& r) { r.valid_at_ms = kMax + 1; }},
      {"invalid_at_ms", [](MemoryRecord& r) { r.invalid_at_ms = kMax + 1; }},
      {"last_validated_at_ms", [](MemoryRecord& r) { r.last_validated_at_ms = kMax + 1; }},
      {"quarantined_at_ms", [](MemoryRecord& r) { r.quarantined_at_ms = kMax + 1; }},
  };
  for (const auto& c : cases) {
    MemoryRecord r = base;
    c.set(r);
    EXPECT_EQ(message_of(validate_record_storable(r)),
              fmt::format("Validation error on {0}: {0} must be at most 9223372036854775807", c.name));
  }
}

TEST(ValidationTest, StorableRecordRefusesNonFiniteNumbers) {
  MemoryRecord good;
  good.vector = std::vector<float>{0.0f, -1.5f, std::numeric_limits<float>::max()};
  good.sparse_vector = std::map<uint32_t, float>{{1, 0.5f}};
  // 1e308 is finite as a double but beyond a float's range, so metadata must not be narrowed
  // before the check. The string "NaN" is text, not a number.
  good.metadata = {
      {"f", Value::float64(1e308)}, {"l", Value::list_float({1.0, -2.0})}, {"s", Value::string("NaN")}};
  EXPECT_EQ(message_of(validate_record_storable(good)), "ok");

  // Each block starts again from the good record, since a bad value left by the block before could
  // be reported instead. The bad value follows a good one in the vector, the sparse map and the
  // list, so checking the first element alone would miss it.
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    MemoryRecord r = good;
    (*r.vector)[1] = bad;
    EXPECT_EQ(message_of(validate_record_storable(r)),
              "Validation error on vector: vector components must be finite numbers");
    r = good;
    (*r.sparse_vector)[7] = bad;
    EXPECT_EQ(message_of(validate_record_storable(r)),
              "Validation error on sparse_vector: sparse_vector weights must be finite numbers");
    r = good;
    r.metadata["f"] = Value::float64(bad);
    EXPECT_EQ(message_of(validate_record_storable(r)),
              "Validation error on metadata: metadata field 'f' must hold finite numbers");
    r = good;
    r.metadata["l"] = Value::list_float({1.0, bad});
    EXPECT_EQ(message_of(validate_record_storable(r)),
              "Validation error on metadata: metadata field 'l' must hold finite numbers");
  }
}

TEST(ValidationTest, StorableRecordRefusesNulBytesInStringValues) {
  using namespace std::string_literals;
  MemoryRecord good;
  good.metadata = {{"s", Value::string("a b")}, {"l", Value::list_string({"x", ""})}, {"n", Value::null()}};
  EXPECT_EQ(message_of(validate_record_storable(good)), "ok");
  // The s suffix keeps the zero bytes: a plain "\0" literal would turn into an empty string, which
  // is allowed.
  const struct {
    const char* field;
    Value value;
  } cases[] = {
      {"s", Value::string("\0"s)},
      {"s", Value::string("a\0b"s)},
      {"l", Value::list_string({"x", "y\0"s})},
  };
  for (const auto& c : cases) {
    MemoryRecord r = good;
    r.metadata[c.field] = c.value;
    EXPECT_EQ(message_of(validate_record_storable(r)),
              fmt::format("Validation error on metadata: metadata field '{}' must not hold a NUL byte in a string value",
                          c.field));
  }
}

TEST(ValidationTest, NowMsIsTheSystemClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The value is taken between two clock readings, each cut to whole milliseconds. All three may
  // fall in the same millisecond, so the bounds are inclusive; the order holds as long as the
  // system clock is not set back meanwhile.
  const uint64_t now = now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LE(now, static_cast<uint64_t>(after));
}

}  // namespace
}  // namespace quelm::validation_test
