/*
 * Checks white-space classification, debug escaping, leading trims and the length of the
 * well-formed UTF-8 prefix against fixed expectations. Each test stands alone and pairs ordinary
 * text with edge cases such as format characters, embedded NULs and broken byte sequences.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quelm::unicode {
namespace {

TEST(UnicodeTest, WhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  // Zero-width space and the byte-order mark look blank but are not White_Space.
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'_'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace quelm::unicode

namespace quelm::unicode {
namespace {

TEST(UnicodeTest, DebugEscapes) {
  struct Case {
    // Views carry their own length, which lets the "a\0b" case hold a NUL in the middle.
    std::string_view text, escaped;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\\ \" \t \r \n", "\\\\ \\\" \\t \\r \\n"},
      {std::string_view("a\0b", 3), "a\\0b"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},              // controls
      {"\u0085\u00a0\u2028\u2029\u3000", "\\u{85}\\u{a0}\\u{2028}\\u{2029}\\u{3000}"},  // separators
      {"\u200b\u00ad\ufeff", "\\u{200b}\\u{ad}\\u{feff}"},   // format characters
      {"e\u0301 \u20dd", "e\\u{301} \\u{20dd}"},             // combining marks
      {"\ue000\U0010FFFF", "\\u{e000}\\u{10ffff}"},          // private use, a noncharacter
      {"caf\u00e9 \u4e16 \U0001F600 '", "caf\u00e9 \u4e16 \U0001F600 '"},
      {"\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},  // ill-formed bytes one by one
      {"ab\xe4\xb8", "ab\\xe4\\xb8"},                       // truncated at the end
  };
  for (const Case& k : cases) {
    // The function appends, so each case starts from a fresh string.
    std::string out;
    append_debug_escaped(out, k.text);
    EXPECT_EQ(out, k.escaped);
  }
  EXPECT_FALSE(needs_debug_escape(U' '));
  EXPECT_TRUE(needs_debug_escape(U'\u0378'));  // unassigned
}

TEST(UnicodeTest, LeadingWhiteSpaceAndWellFormedPrefix) {
  EXPECT_EQ(trim_leading_white_space(" \t\u3000\u00a0\u2028x y "), "x y ");
  EXPECT_EQ(trim_leading_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  // Trimming stops at the ill-formed byte and keeps it, along with the space after it.
  EXPECT_EQ(trim_leading_white_space(" \xff x"), "\xff x");
  EXPECT_EQ(trim_leading_white_space("  "), "");
  EXPECT_EQ(valid_utf8_prefix_length("ok \u00e9\U0001F600"), 9u);
  // C3 opens a two-byte sequence that the end of the text cuts off, so only "ab" counts.
  EXPECT_EQ(valid_utf8_prefix_length("ab\xc3"), 2u);
  // The count stops before the whole bad sequence: ED is a legal lead byte, but A0 after it would
  // encode a surrogate.
  EXPECT_EQ(valid_utf8_prefix_length("a\xed\xa0\x80"), 1u);
  EXPECT_EQ(valid_utf8_prefix_length("a\xc0\x80"), 1u);  // overlong NUL
  EXPECT_EQ(valid_utf8_prefix_length(""), 0u);
}

}  // namespace
}  // namespace quelm::unicode
