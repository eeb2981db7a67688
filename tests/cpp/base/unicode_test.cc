/*
 * Checks the Unicode helpers on UTF-8 text: classifying blanks, trimming, escaping for debug
 * output, decoding ill-formed input and lower-casing. Most tests compare one call with a
 * hand-written result, often at a range end or on broken bytes. Lower-casing is also compared with
 * ICU over all scalar values, which takes in both the per-character and the whole-string function.
 * The tests share no state; the small encoder in the middle turns a code point into the bytes
 * those comparisons need.
 */
#include "base/unicode.h"
#include "base/utf8.h"

#include "base/utf8.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <string_view>

namespace quelm::unicode::unicode_test {
namespace {

TEST(UnicodeTest, WhiteSpaceProperty) {
  // U+2000 and U+200A are the two ends of a run of spaces and stand for the whole run.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    // The cast makes a failure print the code point as a number; C++20 deletes narrow stream
    // output of char32_t.
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  // Zero-width space and the byte-order mark look blank but are not White_Space.
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'_'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace quelm::unicode::unicode_test

namespace quelm::unicode::unicode_test {
namespace {

TEST(UnicodeTest, DebugEscapes) {
  struct Case {
    std::string_view text, escaped;
  };
  // The NUL case needs an explicit length, since a string_view built from a plain literal would
  // end at the NUL. In the ill-formed case C3 expects a continuation byte but meets '(', so C3 is
  // escaped alone and '(' survives as text.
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
  EXPECT_EQ(trim_leading_white_space(" \xff x"), "\xff x");
  EXPECT_EQ(trim_leading_white_space("  "), "");
  // Lengths are in bytes: 3 for "ok ", 2 for U+00E9 and 4 for U+1F600 make 9.
  EXPECT_EQ(valid_utf8_prefix_length("ok \u00e9\U0001F600"), 9u);
  EXPECT_EQ(valid_utf8_prefix_length("ab\xc3"), 2u);
  // ED A0 would begin a surrogate, which UTF-8 forbids, so the prefix ends after the 'a'.
  EXPECT_EQ(valid_utf8_prefix_length("a\xed\xa0\x80"), 1u);
  EXPECT_EQ(valid_utf8_prefix_length("a\xc0\x80"), 1u);  // overlong NUL
  EXPECT_EQ(valid_utf8_prefix_length(""), 0u);
}

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

TEST(UnicodeTest, Utf8WalkReplacesEachIllFormedSubpart) {
  // After three well-formed characters come FF (one replacement), the cut sequence E2 82 (one for
  // both bytes) and ED A0 80 (one for each byte): five in all.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF\xE2\x82\xED\xA0\x80";
  std::u32string got;
  // The loop has no step of its own: next_scalar must move pos forward on ill-formed bytes too, or
  // it would never end.
  for (size_t pos = 0; pos < text.size();) got.push_back(next_scalar(text, pos));
  EXPECT_EQ(got, (std::u32string{U'a', U'\u00E9', U'\U0001F600', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf8(U'\U0001F600'), "\xF0\x9F\x98\x80");
}

TEST(UnicodeTest, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \t\u3000"), "");
  EXPECT_EQ(trim_white_space("\u00A0 a b\u2029\n"), "a b");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not blank
}

TEST(UnicodeTest, LowerCaseCharIsTheFullMappingWithoutContext) {
  char32_t out[kMaxLowerCaseLength];
  ASSERT_EQ(lower_case_char(U'\u0130', out), 2u);
  EXPECT_EQ(std::u32string(out, 2), U"i\u0307");
  // The Kelvin sign is outside ASCII but lowers to an ASCII letter.
  ASSERT_EQ(lower_case_char(U'\u212A', out), 1u);
  EXPECT_EQ(out[0], U'k');
  ASSERT_EQ(lower_case_char(U'\u03A3', out), 1u);  // alone, so never the final form
  EXPECT_EQ(out[0], U'\u03C3');
  ASSERT_EQ(lower_case_char(U'Q', out), 1u);
  EXPECT_EQ(out[0], U'q');
}

TEST(UnicodeTest, LowerCaseAppliesFinalSigmaAndAgreesWithIcuForEveryCharacter) {
  // The last sigma follows a letter and ends the word, so it becomes U+03C2; at the start of a
  // word, as in the next check, it becomes U+03C3.
  EXPECT_EQ(lower_case("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  EXPECT_EQ(lower_case("\u03A3\u039F"), "\u03C3\u03BF");
  EXPECT_EQ(lower_case("HeLLo, WORLD"), "hello, world");
  EXPECT_EQ(lower_case("I\u0130"), "ii\u0307");  // root locale: no Turkish dotless i
  // The ASCII fast paths agree with ICU itself on every scalar value.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(src, n, 2, static_cast<UChar32>(c), error);
    ASSERT_FALSE(error);
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    // The length comes back in UTF-16 units, so the loop below joins surrogate pairs before
    // comparing code points.
    const int32_t len = u_strToLower(lower, 8, src, n, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string expected;
    std::u32string expected32;
    for (int32_t i = 0; i < len;) {
      UChar32 d;
      U16_NEXT(lower, i, len, d);
      expected += utf8(static_cast<char32_t>(d));
      expected32.push_back(static_cast<char32_t>(d));
    }
    char32_t out[kMaxLowerCaseLength];
    const size_t count = lower_case_char(c, out);
    ASSERT_EQ(std::u32string(out, count), expected32) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(lower_case(utf8(c)), expected) << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace quelm::unicode::unicode_test
