// The bounds of a proximity-graph configuration from outside: CPIndex::init and the index
// file refuse what would search badly or exhaust memory, with a Validation error naming the
// field, and never abort.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/level.h"

namespace quelm::hnsw_config_test {
namespace {

using VR = VectorRepresentations;

TEST(HnswConfigBounds, OutOfBoundsConfigurationsAreValidationErrors) {
  struct Case {
    const char* what;
    uint64_t m;
    uint64_t m_max0;
    double ml;
    const char* field;  // null: accepted
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"defaults", 32, 64, CPIndex::kDefaultMl, nullptr},
      {"smallest m", 2, 2, 1 / std::log(2.0), nullptr},
      {"ml at the level cap", 16, 32, 6.9, nullptr},  // 53 ln 2 x 6.9 = 253.5
      {"m 0", 0, 64, CPIndex::kDefaultMl, "m"},
      {"m 1", 1, 64, CPIndex::kDefaultMl, "m"},
      {"layer-0 bound below m", 32, 31, CPIndex::kDefaultMl, "m_max0"},
      {"ml 1e30", 32, 64, 1e30, "ml"},
      {"ml +inf", 32, 64, inf, "ml"},
      {"ml -inf", 32, 64, -inf, "ml"},
      {"ml NaN", 32, 64, nan, "ml"},
      {"ml negative", 32, 64, -0.5, "ml"},
      {"ml 0", 32, 64, 0.0, "ml"},
      {"ml just past the level cap", 32, 64, 7.0, "ml"},  // 53 ln 2 x 7 = 257.2
  };
  for (const Case& c : cases) {
    HnswConfig config;
    config.m = c.m;
    config.m_max0 = c.m_max0;
    config.ml = c.ml;
    auto ix = CPIndex::init(config, IndexBackend::in_memory());
    if (c.field == nullptr) {
      ASSERT_TRUE(ix) << c.what << ": " << ix.error().message();
      // The highest level the configuration can draw is added without trouble.
      const uint64_t top = level_from_draw(UINT64_MAX, c.ml);
      EXPECT_LE(top, kMaxHnswLevel) << c.what;
      EXPECT_TRUE((*ix)->add_with_level(1, FilterBitset{}, VR::full({1, 2}), 0, top)) << c.what;
      continue;
    }
    ASSERT_FALSE(ix) << c.what;
    const auto* v = ix.error().get_if<err::Validation>();
    ASSERT_NE(v, nullptr) << c.what << ": " << ix.error().message();
    EXPECT_EQ(v->field, c.field) << c.what;
  }
}

// The constructor is not reachable from outside: a caller's configuration can only come in
// through init, which refuses m = 0 above.
static_assert(!std::is_constructible_v<CPIndex, HnswConfig, IndexBackend>);

// An index whose configuration was sound when saved but reads back out of bounds (a damaged
// file) is refused like any other damage: the caller rebuilds.
TEST(HnswConfigBounds, IndexFileWithAnOutOfBoundsConfigurationIsDamage) {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(ix->add(i + 1, FilterBitset{}, VR::full({float(i), 1}), i));
  const Bytes good = *serialize_to_bytes(*ix, 1);
  ASSERT_TRUE(deserialize_from_bytes(good));
  struct Patch {
    const char* what;
    size_t offset;
    uint64_t value;
  };
  const Patch patches[] = {
      {"m 0", 24, 0},
      {"m_max0 below m", 32, 3},
      {"ml 1e30", 56, std::bit_cast<uint64_t>(1e30)},
      {"ml NaN", 56, std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN())},
      {"ml negative", 56, std::bit_cast<uint64_t>(-1.0)},
  };
  for (const Patch& p : patches) {
    Bytes b = good;
    encode_fixed64(b.data() + p.offset, p.value);
    auto back = deserialize_from_bytes(b);
    ASSERT_FALSE(back) << p.what;
    EXPECT_NE(back.error().message().find("config out of bounds"), std::string::npos)
        << p.what << ": " << back.error().message();
  }
}

}  // namespace
}  // namespace quelm::hnsw_config_test
