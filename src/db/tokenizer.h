// The two ways text is cut into words:
//
//  - the index tokeniser ("lowercase-ascii-alnum"): each character is lower-cased alone by
//    the Unicode full mapping, and runs of ASCII letters and digits are the tokens;
//    everything else (punctuation, white space, every non-ASCII letter) separates them.
//    Posting keys, term statistics and document lengths are made by it alone.
//  - the query planner: a search text is split at White_Space into words, each lower-cased
//    as a whole (Final_Sigma applies); ASCII double quotes delimit phrases. Punctuation stays
//    part of a word, so only words that already are single tokens can match postings.
//
// Pure functions returning fresh values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

// The terms of one payload. Both maps hold the same tokens, in byte order.
struct TextRecordTerms {
  std::map<std::string, uint32_t> term_counts;
  std::map<std::string, std::vector<uint32_t>> term_positions;  // ascending token positions
  uint64_t token_count = 0;                                     // the document length, duplicates counted

  friend bool operator==(const TextRecordTerms&, const TextRecordTerms&) = default;
};

struct TextQueryPlan {
  std::set<std::string> terms;
  std::vector<std::vector<std::string>> phrases;  // query order; words in order, repeats kept

  friend bool operator==(const TextQueryPlan&, const TextQueryPlan&) = default;
};

// The index tokeniser's rule for one byte of text: 0 for a separator, the lower-case letter or
// digit for an ASCII letter or digit, and 0xFF for a byte of a non-ASCII character (which may
// lower-case into ASCII letters, so only the whole character can say). A reader that counts the
// tokens of ASCII text in place of tokenize follows exactly this table.
inline constexpr std::array<uint8_t, 256> kAsciiTokenBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = uint8_t(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = uint8_t(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = uint8_t(c - 'A' + 'a');
  for (int c = 0x80; c < 0x100; ++c) t[c] = 0xFF;
  return t;
}();
inline uint8_t ascii_token_byte(char c) { return kAsciiTokenBytes[static_cast<unsigned char>(c)]; }
// Whether the byte is an ASCII letter or digit, a byte of a token by itself.
inline bool ascii_token_char(char c) { return ascii_token_byte(c) != 0 && ascii_token_byte(c) != 0xFF; }

// The tokens of a text in order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);
// Counts and positions of every token (positions and counts stop at 2^32 - 1).
TextRecordTerms record_terms(std::string_view payload);
// Occurrences of each token, stopping at 2^32 - 1.
std::map<std::string, uint32_t> token_counts(std::string_view text);
std::set<std::string> unique_tokens(std::string_view text);

// Terms and quoted phrases of a query. An unclosed quote's text counts as loose words; an
// empty phrase adds nothing.
TextQueryPlan query_plan(std::string_view query);
// The same rules, for highlighting and the query language's text filter.
TextQueryPlan literal_query_plan(std::string_view text);
// Each lower-cased white-space word with the ascending list of its word numbers (positions
// above 2^32 - 1 are stored as 2^32 - 1).
std::map<std::string, std::vector<uint32_t>> literal_token_positions(std::string_view text);

}  // namespace quelm
