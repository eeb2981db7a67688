#include "db/phrase.h"

#include <gtest/gtest.h>

#include "db/tokenizer.h"

namespace quelm::phrase_test {
namespace {

constexpr uint32_t kMax = 4294967295u;

TEST(Phrase, MatchesConsecutivePositions) {
  const TokenPositions positions = {{"red", {4, 0}}, {"apple", {1, 9}}, {"pie", {10}}, {"ripe", {}}, {"a", {2, 3}}};
  const struct {
    std::vector<std::string> phrase;
    bool want;
  } cases[] = {
      {{}, true},
      {{"pie"}, true},
      {{"ripe"}, false},  // a token without positions
      {{"pear"}, false},
      {{"red", "apple"}, true},  // start 0, though 4 is listed first: membership, not order
      {{"apple", "pie"}, true},  // 9 then 10
      {{"red", "pear"}, false},  // the second token is missing
      {{"apple", "red"}, false},
      {{"a", "a"}, true},  // 2 and 3
      {{"pie", "pie"}, false},  // one occurrence is not two
      {{"red", "apple", "a", "a"}, true},
      {{"ripe", "apple"}, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& t : c.phrase) text += t + " ";
    EXPECT_EQ(text_positions_match_phrase(positions, c.phrase), c.want) << text;
  }
  EXPECT_TRUE(text_positions_match_phrase({}, {}));
  EXPECT_FALSE(text_positions_match_phrase({}, {"x"}));
  EXPECT_EQ(find_positions(positions, "red"), &positions.at("red"));
  EXPECT_EQ(find_positions(positions, "Red"), nullptr);
}

// Positions neither wrap nor saturate: nothing follows the largest position.
TEST(Phrase, NothingFollowsTheLargestPosition) {
  const TokenPositions at_max = {{"x", {kMax}}, {"y", {kMax, 0}}, {"z", {kMax - 1}}};
  EXPECT_TRUE(text_positions_match_phrase(at_max, {"x"}));
  EXPECT_FALSE(text_positions_match_phrase(at_max, {"x", "x"}));       // would saturate onto itself
  EXPECT_FALSE(text_positions_match_phrase(at_max, {"x", "y"}));       // nor wrap to 0
  EXPECT_TRUE(text_positions_match_phrase(at_max, {"z", "x"}));        // max - 1, max
  EXPECT_FALSE(text_positions_match_phrase(at_max, {"z", "x", "y"}));  // max + 1 is past the end
}

TEST(Phrase, OverTheLiteralWordPositions) {
  const TokenPositions positions = literal_token_positions("The red  apple, red apple pie");
  EXPECT_TRUE(text_positions_match_phrase(positions, {"red", "apple"}));
  EXPECT_TRUE(text_positions_match_phrase(positions, {"the", "red", "apple,"}));
  EXPECT_FALSE(text_positions_match_phrase(positions, {"apple", "red", "apple", "red"}));
}

}  // namespace
}  // namespace quelm::phrase_test
