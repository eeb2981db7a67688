/*
 * Pins how debug_quote wraps text in double quotes, escapes quotes, backslashes and newlines, and
 * spells out a combining accent while leaving a precomposed letter alone.
 */
#include "base/debug_quote.h"

#include <gtest/gtest.h>

namespace quelm::debug_quote_test {
namespace {

TEST(DebugQuoteTest, QuotesAndEscapes) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("from x"), "\"from x\"");
  EXPECT_EQ(debug_quote("say \"hi\"\\\n"), "\"say \\\"hi\\\"\\\\\\n\"");
  EXPECT_EQ(debug_quote("e\u0301\u00e9"), "\"e\\u{301}\u00e9\"");
}

}  // namespace
}  // namespace quelm::debug_quote_test
