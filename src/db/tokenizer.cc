/*
 * Turns text into index tokens and into query words, by two separate scanners. for_each_token
 * walks the text once and hands each token to a callback; tokenize, record_terms, token_counts and
 * unique_tokens differ only in what they collect. append_words cuts at white space alone and feeds
 * the query plans and literal_token_positions. Since the first drops punctuation and the second
 * keeps it, "fox," is the token "fox" in the index but the word "fox," in a query.
 */
#include "db/tokenizer.h"

#include <algorithm>
#include <limits>

#include "base/unicode.h"

namespace quelm {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Upper case is missing because callers pass characters that are already lower-cased.
bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

uint32_t saturated_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

// Calls emit(token) for each token in text order.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  std::string token;
  auto end_token = [&] {
    if (!token.empty()) {
      // The callback sees the working buffer, which is cleared right after, so it must copy what
      // it keeps.
      emit(token);
      token.clear();
    }
  };
  for (size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {  // ASCII lower-cases to itself or its letter alone
      ++pos;
      // The 0xFF mark cannot come back for a byte below 0x80, so anything but 0 is a letter or
      // digit.
      if (const uint8_t lower = ascii_token_byte(static_cast<char>(b)); lower != 0) {
        token.push_back(static_cast<char>(lower));
      } else {
        end_token();
      }
      continue;
    }
    // A few non-ASCII characters lower-case to ASCII letters (U+212A KELVIN SIGN to "k").
    char32_t lower[unicode::kMaxLowerCaseLength];
    // next_scalar moves pos past the whole character. One character may become several: U+0130
    // lower-cases to "i" and a combining dot, so the "i" joins the token and the dot ends it.
    const size_t n = unicode::lower_case_char(unicode::next_scalar(text, pos), lower);
    for (size_t i = 0; i < n; ++i) {
      if (is_ascii_alnum(lower[i])) {
        token.push_back(static_cast<char>(lower[i]));
      } else {
        end_token();
      }
    }
  }
  // Text that ends inside a token has no separator to close it.
  end_token();
}

// Appends the lower-cased white-space words of `text` to `out`.
void append_words(std::string_view text, std::vector<std::string>& out) {
  size_t start = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    // Remembers where the character begins, since next_scalar moves pos beyond it; a word must end
    // before the blank, not after.
    const size_t here = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    const bool blank = unicode::is_white_space(c);
    if (blank && in_word) {
      out.push_back(unicode::lower_case(text.substr(start, here - start)));
      in_word = false;
    } else if (!blank && !in_word) {
      start = here;
      in_word = true;
    }
  }
  if (in_word) out.push_back(unicode::lower_case(text.substr(start)));
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  append_words(text, out);
  return out;
}

void add_terms(std::vector<std::string> ws, TextQueryPlan& plan) {
  for (std::string& w : ws) plan.terms.insert(std::move(w));
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](const std::string& t) { tokens.push_back(t); });
  return tokens;
}

TextRecordTerms record_terms(std::string_view payload) {
  TextRecordTerms terms;
  for_each_token(payload, [&](const std::string& t) {
    // Taken before the increment, so positions start at 0: "a b a" gives a the positions 0 and 2,
    // b the position 1, and a token_count of 3.
    const uint32_t position = saturated_u32(terms.token_count);
    uint32_t& count = terms.term_counts[t];
    // Holds at the maximum instead of wrapping to 0.
    if (count < kU32Max) ++count;
    terms.term_positions[t].push_back(position);
    ++terms.token_count;
  });
  return terms;
}

std::map<std::string, uint32_t> token_counts(std::string_view text) {
  std::map<std::string, uint32_t> counts;
  for_each_token(text, [&](const std::string& t) {
    uint32_t& count = counts[t];
    if (count < kU32Max) ++count;
  });
  return counts;
}

std::set<std::string> unique_tokens(std::string_view text) {
  std::set<std::string> tokens;
  for_each_token(text, [&](const std::string& t) { tokens.insert(t); });
  return tokens;
}

// The query red "big fox" run gives the terms big, fox, red and run and the one phrase big, fox;
// words of a phrase are terms as well.
TextQueryPlan query_plan(std::string_view query) {
  TextQueryPlan plan;
  std::string loose;
  std::string phrase;
  bool quote_open = false;
  // The quote is ASCII, so it can be found byte-wise: no other character's UTF-8 form
  // contains the byte 0x22.
  for (char c : query) {
    if (c != '"') {
      (quote_open ? phrase : loose).push_back(c);
    } else if (!quote_open) {
      // An opening quote also ends the word before it, so foo"bar" yields foo and bar separately.
      add_terms(words(loose), plan);
      loose.clear();
      quote_open = true;
    } else {
      std::vector<std::string> ws = words(phrase);
      if (!ws.empty()) {
        plan.terms.insert(ws.begin(), ws.end());
        plan.phrases.push_back(std::move(ws));
      }
      phrase.clear();
      quote_open = false;
    }
  }
  // loose was emptied at the opening quote and has gained nothing since, so the unclosed text
  // cannot fuse with an earlier word.
  if (quote_open) loose += phrase;
  add_terms(words(loose), plan);
  return plan;
}

TextQueryPlan literal_query_plan(std::string_view text) { return query_plan(text); }

std::map<std::string, std::vector<uint32_t>> literal_token_positions(std::string_view text) {
  std::map<std::string, std::vector<uint32_t>> positions;
  uint64_t number = 0;
  // Repeats advance the number too: "to be to" gives to the positions 0 and 2.
  for (std::string& w : words(text)) positions[std::move(w)].push_back(saturated_u32(number++));
  return positions;
}

}  // namespace quelm
