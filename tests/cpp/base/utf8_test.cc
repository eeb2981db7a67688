#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quelm::utf8_test {
namespace {

// Every length boundary encodes to the expected bytes and decodes back to itself.
TEST(Utf8Test, BoundaryCodePointsRoundTrip) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {U'\0', std::string(1, '\0')}, {0x7F, "\x7F"},          {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},           {0x800, "\xE0\xA0\x80"}, {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},      {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(uint32_t(c.cp));
    std::string out;
    append_utf8(out, c.cp);
    EXPECT_EQ(out, c.bytes);
    EXPECT_TRUE(is_valid_utf8(out));
    const std::string text = "a" + out + "b";
    EXPECT_EQ(utf8_sequence_length(text, 1), out.size());
    char32_t back = 0;
    EXPECT_EQ(decode_utf8_at(text, 1, &back), out.size());
    EXPECT_EQ(back, c.cp);
  }
}

TEST(Utf8Test, BytesThatStartNoSequenceDecodeAlone) {
  for (std::string bad : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                          "\xE2\x82"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_EQ(utf8_sequence_length(bad, 0), 0u);
    char32_t c = 0;
    EXPECT_EQ(decode_utf8_at(bad, 0, &c), 1u);
    EXPECT_EQ(c, char32_t(static_cast<uint8_t>(bad[0])));
  }
}

// One replacement per maximal ill-formed subsequence: a cut sequence is one, a stray byte one.
TEST(Utf8Test, LossyDecodingReplacesEachIllFormedSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xE2\x82", r},                       // cut at the end
      {"\xED\xA0\x80", r + r + r},          // a surrogate: the lead byte takes no continuation
      {"\xF0\x8F\xBF\xBF", r + r + r + r},  // overlong
      {"\xC0\xAF", r + r},
      {"\xF4\x8F\xBF", r},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(utf8_lossy(in), want);
  }
}

}  // namespace
}  // namespace quelm::utf8_test
