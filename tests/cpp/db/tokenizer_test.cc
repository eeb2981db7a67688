#include "db/tokenizer.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace quelm::tokenizer_test {
namespace {

using Strings = std::vector<std::string>;

TEST(TokenizerTest, TokensAreLowerCaseAsciiAlnumRuns) {
  const struct {
    std::string text;
    Strings tokens;
  } cases[] = {
      {"", {}},
      {"!?, ...", {}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {}},  // Japanese only
      {"Hello, World! 42", {"hello", "world", "42"}},
      {"e-mail", {"e", "mail"}},
      {"na\xC3\xAFve caf\xC3\xA9", {"na", "ve", "caf"}},
      {"don't", {"don", "t"}},
      {"MiXeD123abc", {"mixed123abc"}},
      {"\u212Aelvin", {"kelvin"}},            // U+212A KELVIN SIGN lower-cases to k
      {"\xC4\xB0stanbul", {"i", "stanbul"}},  // U+0130: i and a combining dot, which separates
      {"a\xFF\x62", {"a", "b"}},              // an ill-formed byte (between a and b) separates
      {"tab\tnew\nline", {"tab", "new", "line"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(TokenizerTest, RecordTermsCountsAndPositions) {
  const TextRecordTerms t = record_terms("a b a");
  EXPECT_EQ(t.term_counts, (std::map<std::string, uint32_t>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(t.term_positions, (std::map<std::string, std::vector<uint32_t>>{{"a", {0, 2}}, {"b", {1}}}));
  EXPECT_EQ(t.token_count, 3u);
  EXPECT_EQ(record_terms("...  "), TextRecordTerms{});

  EXPECT_EQ(token_counts("B a b, B"), (std::map<std::string, uint32_t>{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(unique_tokens("B a b, B"), (std::set<std::string>{"a", "b"}));
}

// The tokeniser lower-cases ASCII itself and asks ICU only for other characters: over every
// scalar value it must give what ICU's full lower-case mapping of that character alone gives.
TEST(TokenizerTest, AgreesWithIcuOverEveryScalarValue) {
  size_t ascii_producing = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(src, n, 2, static_cast<UChar32>(c), error);
    ASSERT_FALSE(error);
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(lower, 8, src, n, "", &status);
    ASSERT_TRUE(U_SUCCESS(status)) << static_cast<uint32_t>(c);
    Strings expected;
    std::string token;
    for (int32_t i = 0; i < len;) {
      UChar32 d;
      U16_NEXT(lower, i, len, d);
      if ((d >= 'a' && d <= 'z') || (d >= '0' && d <= '9')) {
        token.push_back(static_cast<char>(d));
      } else if (!token.empty()) {
        expected.push_back(token);
        token.clear();
      }
    }
    if (!token.empty()) expected.push_back(token);
    if (c >= 0x80 && !expected.empty()) ++ascii_producing;

    std::string text;
    append_utf8(text, c);
    ASSERT_EQ(tokenize(text), expected) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_GE(ascii_producing, 2u);  // at least U+0130 and U+212A
}

TEST(QueryPlanTest, TermsAndPhrases) {
  using Phrases = std::vector<Strings>;
  const struct {
    std::string query;
    std::set<std::string> terms;
    Phrases phrases;
  } cases[] = {
      {R"(red "big dog" cat)", {"big", "cat", "dog", "red"}, {{"big", "dog"}}},
      {R"("Big big")", {"big"}, {{"big", "big"}}},
      {R"(a"b c"d)", {"a", "b", "c", "d"}, {{"b", "c"}}},
      {R"(x "unclosed phrase)", {"phrase", "unclosed", "x"}, {}},
      {R"(x"un)", {"un", "x"}, {}},  // the quote ends the loose word before it
      {R"(a "" b "   " c)", {"a", "b", "c"}, {}},
      {" \t\n\xE3\x80\x80 ", {}, {}},
      {"", {}, {}},
      {"Hello, World", {"hello,", "world"}, {}},
      {"\u201Cbig dog\u201D", {"\u201Cbig", "dog\u201D"}, {}},  // typographic quotes are ordinary
      {"a\u00A0b\u200Bc", {"a", "b\u200Bc"}, {}},               // NBSP splits, ZWSP does not
      // Final_Sigma: a capital sigma that ends a word becomes the final form.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCF\x83"}, {}},
      {"\xC4\xB0", {"i\xCC\x87"}, {}},
  };
  for (const auto& c : cases) {
    const TextQueryPlan plan = query_plan(c.query);
    EXPECT_EQ(plan.terms, c.terms) << c.query;
    EXPECT_EQ(plan.phrases, c.phrases) << c.query;
    EXPECT_EQ(literal_query_plan(c.query), plan);
  }
}

TEST(QueryPlanTest, LiteralTokenPositions) {
  EXPECT_EQ(literal_token_positions("The cat the"),
            (std::map<std::string, std::vector<uint32_t>>{{"cat", {1}}, {"the", {0, 2}}}));
  EXPECT_EQ(literal_token_positions("  "), (std::map<std::string, std::vector<uint32_t>>{}));
  EXPECT_EQ(literal_token_positions("Hi, hi"),
            (std::map<std::string, std::vector<uint32_t>>{{"hi", {1}}, {"hi,", {0}}}));
}

}  // namespace
}  // namespace quelm::tokenizer_test
