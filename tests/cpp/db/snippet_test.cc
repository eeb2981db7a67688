#include "db/snippet.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace quelm::snippet_test {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::optional<std::string> marked(std::string_view payload, std::string_view query) {
  return generate_snippet_with_highlighting(payload, query, true);
}

std::optional<std::string> plain(std::string_view payload, std::string_view query) {
  return generate_snippet_with_highlighting(payload, query, false);
}

TEST(FoldTest, LatinOneTable) {
  // The table of folded letters, range by range.
  const struct {
    char32_t first, last;
    char to;
  } ranges[] = {
      {0xC0, 0xC5, 'a'}, {0xC7, 0xC7, 'c'}, {0xC8, 0xCB, 'e'}, {0xCC, 0xCF, 'i'}, {0xD1, 0xD1, 'n'},
      {0xD2, 0xD6, 'o'}, {0xD8, 0xD8, 'o'}, {0xD9, 0xDC, 'u'}, {0xDD, 0xDD, 'y'}, {0xE0, 0xE5, 'a'},
      {0xE7, 0xE7, 'c'}, {0xE8, 0xEB, 'e'}, {0xEC, 0xEF, 'i'}, {0xF1, 0xF1, 'n'}, {0xF2, 0xF6, 'o'},
      {0xF8, 0xF8, 'o'}, {0xF9, 0xFC, 'u'}, {0xFD, 0xFD, 'y'}, {0xFF, 0xFF, 'y'},
  };
  size_t mapped = 0;
  for (char32_t c = 0xC0; c <= 0xFF; ++c) {
    char32_t want = c;
    for (const auto& r : ranges) {
      if (c >= r.first && c <= r.last) want = static_cast<char32_t>(r.to);
    }
    mapped += want != c;
    EXPECT_EQ(fold_char(c), want) << std::hex << static_cast<uint32_t>(c);
    std::string text;
    append_utf8(text, c);
    EXPECT_EQ(fold_str(text), want == c ? text : std::string(1, static_cast<char>(want)));
  }
  EXPECT_EQ(mapped, 55u);
  EXPECT_EQ(fold_str("ÀÉÎõüÿ ÆÐ×Þßæðþ÷ Zebra ΑΒΓ İ"), "aeiouy ÆÐ×Þßæðþ÷ zebra ΑΒΓ İ");
  EXPECT_EQ(fold_str("\xC3 ok \xFF"), "\xC3 ok \xFF");  // ill-formed bytes are copied
  EXPECT_EQ(fold_str(""), "");
}

TEST(SnippetTest, NoTermsNoSnippet) {
  for (std::string_view query : {"", "   \t", "\"\"", "\" \""}) {
    EXPECT_FALSE(marked("some payload", query)) << query;
    EXPECT_FALSE(plain("some payload", query)) << query;
  }
}

TEST(SnippetTest, WholePayloadUpTo120Bytes) {
  const std::string p120(120, 'x');
  EXPECT_EQ(plain(p120, "absent"), p120);
  EXPECT_EQ(marked(p120, "absent"), p120);
  const std::string p121(121, 'x');
  EXPECT_EQ(plain(p121, "q"), std::string(73, 'x') + "...");  // anchor length 1 + 72
  EXPECT_EQ(marked("red fox", "FOX"), "red <strong>fox</strong>");
}

TEST(SnippetTest, WindowAroundTheSmallestTerm) {
  const std::string payload = std::string(60, 'a') + " needle " + std::string(100, 'b');
  // "needle" sorts before "zebra", so it anchors; it starts at byte 61.
  EXPECT_EQ(plain(payload, "zebra needle"), "..." + payload.substr(13, 126) + "...");
  EXPECT_EQ(marked(payload, "zebra needle"),
            "..." + std::string(47, 'a') + " <strong>needle</strong> " + std::string(71, 'b') + "...");
  // No cut mark on a side that reaches the payload's edge.
  const std::string head = "needle " + std::string(200, 'c');
  EXPECT_EQ(plain(head, "needle"), head.substr(0, 78) + "...");
  const std::string tail = std::string(200, 'c') + " needle";
  EXPECT_EQ(plain(tail, "needle"), "..." + tail.substr(153));
}

TEST(SnippetTest, AbsentAnchorWindowsThePayloadStart) {
  const std::string payload = "     " + std::string(200, 'b');
  EXPECT_EQ(plain(payload, "zzz"), std::string(70, 'b') + "...");  // bytes 0..75, trimmed
}

// Start and end are payload bytes around the match, however many folded letters precede it,
// and move outward to character boundaries.
TEST(SnippetTest, WindowEdgesInsideMultiByteCharacters) {
  const std::string payload = repeat("é", 40) + "x" + "needle" + "x" + repeat("é", 50);
  // Match at byte 81: start 33 lies inside the é at 32; end 159 inside the é at 158.
  EXPECT_EQ(plain(payload, "NEEDLE"), "..." + repeat("é", 24) + "xneedlex" + repeat("é", 36) + "...");
  // Anchored on the accented letters themselves ("ééx" at byte 76, 5 bytes long).
  EXPECT_EQ(plain(payload, "ÉÉX"), "..." + repeat("é", 26) + "xneedlex" + repeat("é", 33) + "...");
}

TEST(SnippetTest, CutMarksTouchTheTrimmedText) {
  const std::string payload = std::string(10, 'a') + std::string(50, ' ') + "needle" + std::string(100, 'b');
  EXPECT_EQ(plain(payload, "needle"), "...needle" + std::string(72, 'b') + "...");
}

TEST(SnippetTest, HighlightCases) {
  const struct {
    const char* what;
    const char* text;
    const char* query;
    const char* want;
  } cases[] = {
      {"accent and case folded, payload's letters kept", "Un Café crème", "CAFE creme",
       "Un <strong>Café</strong> <strong>crème</strong>"},
      {"Æ and æ are not folded", "Ærø", "ærø", "Ærø"},
      {"payload is not lower-cased outside the table", "ΑΒΓ δ", "ΑΒΓ", "ΑΒΓ δ"},
      {"terms match inside words", "concatenate", "cat", "con<strong>cat</strong>enate"},
      {"first term in byte order wins, not the longest", "category", "category cat",
       "<strong>cat</strong>egory"},
      {"adjacent matches", "catcat", "cat", "<strong>cat</strong><strong>cat</strong>"},
      {"with a phrase, single terms match whole words only", "red, red fox", "red \"fox\"",
       "red, <strong>red</strong> <strong>fox</strong>"},
      {"a phrase word is highlighted only inside its phrase", "fox and red fox", "fox \"red fox\"",
       "fox and <strong>red fox</strong>"},
      {"a phrase is highlighted at its first occurrence", "red fox red fox", "\"red fox\"",
       "<strong>red fox</strong> red fox"},
      {"punctuation is part of a phrase's word", "red fox, red fox", "\"red fox\"",
       "red fox, <strong>red fox</strong>"},
      {"white space inside a phrase match is kept", "the red \t fox", "\"RED FOX\"",
       "the <strong>red \t fox</strong>"},
      {"a single term before the phrase", "cat sat on red fox", "cat \"red fox\"",
       "<strong>cat</strong> sat on <strong>red fox</strong>"},
      {"overlapping phrases: the earlier match stands", "red fox jumps", "\"red fox\" \"fox jumps\"",
       "<strong>red fox</strong> jumps"},
      {"the same phrase twice", "red fox", "\"red fox\" \"red fox\"", "<strong>red fox</strong>"},
      {"no match", "nothing here", "\"red fox\"", "nothing here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highlight_snippet(c.text, literal_query_plan(c.query)), c.want) << c.what;
  }
}

// Highlighting a cut snippet sees only the window: a word cut at the edge no longer equals
// its term when matching is by words, while its remaining letters still match without phrases.
TEST(SnippetTest, HighlightSeesOnlyTheWindow) {
  // "sycophant" at bytes 62..71, needle at 114: the window starts at byte 66, inside "sycophant".
  const std::string payload =
      std::string(62, 'z') + "sycophant " + std::string(41, 'w') + " needle " + std::string(100, 'y');
  const std::string middle = std::string(41, 'w') + " <strong>needle</strong> " + std::string(71, 'y') + "...";
  EXPECT_EQ(marked(payload, "needle phant"), "...<strong>phant</strong> " + middle);
  EXPECT_EQ(marked(payload, "needle sycophant phant \"x\""), "...<strong>phant</strong> " + middle);
  EXPECT_EQ(marked(payload, "needle sycophant \"x\""), "...phant " + middle);
}

TEST(SnippetTest, HighlightedTextIsHtmlEscaped) {
  EXPECT_EQ(marked("a<b & c", "b"), "a&lt;<strong>b</strong> &amp; c");
  EXPECT_EQ(marked("a<b & c", "<B"), "a<strong>&lt;b</strong> &amp; c");
  EXPECT_EQ(marked("x > y & z", "\"&\""), "x &gt; y <strong>&amp;</strong> z");
  EXPECT_EQ(plain("a<b & c", "b"), "a<b & c");
  // The window and the 120-byte rule count the payload's own bytes, not the escaped ones.
  const std::string payload = std::string(100, '<') + " needle " + std::string(100, '&');
  EXPECT_EQ(marked(payload, "needle"), "..." + repeat("&lt;", 47) + " <strong>needle</strong> " +
                                           repeat("&amp;", 71) + "...");
  const std::string short_payload(120, '&');
  EXPECT_EQ(marked(short_payload, "q"), repeat("&amp;", 120));
}

}  // namespace
}  // namespace quelm::snippet_test
