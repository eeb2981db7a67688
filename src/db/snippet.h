// Snippets: a short extract of a record's payload around the first match of a text query,
// optionally with the matching words wrapped in "<strong>" and "</strong>".
//
// Matching ignores ASCII case and the accents of Latin-1 letters (fold_str); the query is
// planned by literal_query_plan (white-space words, lower-cased, double-quoted phrases).
// A payload of at most 120 bytes is used whole; a longer one is cut to a window from 48
// bytes before the first match of the query's smallest term to 72 bytes after its end,
// widened to character boundaries, trimmed of white space, and marked "..." on each cut side.
//
// Highlighted text is HTML-escaped ("&" as "&amp;", "<" as "&lt;", ">" as "&gt;"), inside
// and outside the markup, so a page that renders a snippet never runs markup from a
// payload; the marks "..." and the markup are not escaped. Folding, matching, the 120-byte
// rule and the window all work on the payload's own bytes before escaping. Without
// highlighting (the snippet of a hit explanation) the extract is the payload's text as it is.
//
// Pure text functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/tokenizer.h"

namespace quelm {

inline constexpr size_t kSnippetWholePayloadBytes = 120;
inline constexpr size_t kSnippetBytesBefore = 48;
inline constexpr size_t kSnippetBytesAfter = 72;

// Folds one character: the 55 accented Latin-1 letters of U+00C0..U+00FF to their ASCII base
// letter in lower case (Æ, Ð, ×, Þ, ß, æ, ð, ÷, þ stay), A-Z to a-z; every other character
// is itself.
char32_t fold_char(char32_t c);

// Folds every character of the text; a character that folds to itself (and every byte of an
// ill-formed sequence) is copied unchanged, so the n-th character of the result stands for
// the n-th of the text.
std::string fold_str(std::string_view text);

// Wraps the matches of the plan in the text, HTML-escaping the text. Without phrases, a term
// matches anywhere (inside words too), the first term in byte order winning at each place.
// With phrases, matching is by whole white-space words (punctuation included): each phrase
// at its first occurrence, then single terms that are not phrase words, on words outside the
// phrase matches. A phrase whose first occurrence overlaps an earlier phrase's match is not
// highlighted.
std::string highlight_snippet(std::string_view text, const TextQueryPlan& plan);

// The snippet of a payload for a query, or none when the query has no terms.
std::optional<std::string> generate_snippet_with_highlighting(std::string_view payload, std::string_view text_query,
                                                              bool with_highlighting);

}  // namespace quelm
