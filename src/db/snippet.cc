/*
 * Cuts a short window out of a payload around a query term and marks the matching parts, escaping
 * the text for HTML. The query becomes a plan of terms and phrases; without phrases, terms match
 * anywhere inside words, and with phrases only whole words match. Matching runs on case- and
 * accent-folded characters while output is copied from the original bytes, so tables of byte
 * offsets link the two. The window is chosen first and highlighted afterwards.
 */
#include "db/snippet.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace quelm {

namespace {

constexpr std::string_view kOpen = "<strong>";
constexpr std::string_view kClose = "</strong>";
constexpr std::string_view kCutMark = "...";

// A text as characters: the folded form of each and where each begins; starts has one more
// entry, the text's length.
struct FoldedChars {
  std::vector<char32_t> folded;
  std::vector<size_t> starts;

  size_t size() const { return folded.size(); }
};

FoldedChars fold_chars(std::string_view text) {
  FoldedChars out;
  // The byte count is an upper bound on the characters, as each takes at least one byte.
  out.folded.reserve(text.size());
  out.starts.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    out.starts.push_back(pos);
    out.folded.push_back(fold_char(unicode::next_scalar(text, pos)));
  }
  // The extra entry lets a piece that ends with the last character find its end as starts[i +
  // length].
  out.starts.push_back(text.size());
  return out;
}

// Working byte by byte is sound in UTF-8, where these three ASCII characters never occur inside a
// longer sequence.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void append_marked(std::string& out, std::string_view text) {
  out += kOpen;
  append_escaped(out, text);
  out += kClose;
}

// Terms match anywhere; at each place the first term in byte order that matches wins.
std::string highlight_terms(std::string_view text, const TextQueryPlan& plan) {
  const FoldedChars chars = fold_chars(text);
  std::vector<std::vector<char32_t>> terms;
  for (const std::string& term : plan.terms) {
    terms.push_back(fold_chars(term).folded);
    // An empty term would match everywhere with length 0 and end the search before later terms got
    // a try.
    if (terms.back().empty()) terms.pop_back();
  }
  std::string out;
  const size_t n = chars.size();
  for (size_t i = 0; i < n;) {
    size_t matched = 0;
    for (const auto& term : terms) {
      // The length test comes first so that the comparison cannot run past the end of the text.
      // With terms "ca" and "cat", the text "Cat" gets "Ca" marked and "t" left plain, as the
      // earlier term wins over the longer one.
      if (term.size() <= n - i && std::equal(term.begin(), term.end(), chars.folded.begin() + i)) {
        matched = term.size();
        break;
      }
    }
    // Without a match one character is still consumed, so the loop always advances.
    const size_t next = i + std::max<size_t>(matched, 1);
    const std::string_view piece = text.substr(chars.starts[i], chars.starts[next] - chars.starts[i]);
    if (matched > 0) {
      append_marked(out, piece);
    } else {
      append_escaped(out, piece);
    }
    i = next;
  }
  return out;
}

struct Word {
  size_t begin;  // byte range in the text
  size_t end;
  std::string folded;
};

// The maximal runs of characters that are not White_Space.
std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  size_t begin = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    const bool space = unicode::is_white_space(unicode::next_scalar(text, pos));
    if (!space && !in_word) begin = at;
    if (space && in_word) words.push_back({begin, at, fold_str(text.substr(begin, at - begin))});
    in_word = !space;
  }
  // A word that reaches the end of the text has no space after it to close it in the loop.
  if (in_word) words.push_back({begin, text.size(), fold_str(text.substr(begin))});
  return words;
}

using WordRange = std::pair<size_t, size_t>;  // first and last word, inclusive

// Both ends are inclusive, so words 2 to 4 and words 4 to 5 overlap.
bool overlaps(const std::vector<WordRange>& ranges, size_t first, size_t last) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const WordRange& r) { return first <= r.second && r.first <= last; });
}

// The first place where the words equal the phrase's folded words one by one.
std::optional<size_t> find_phrase(const std::vector<Word>& words, const std::vector<std::string>& phrase) {
  // An empty phrase must find nothing: the caller computes the last word as start + size - 1.
  if (phrase.empty() || phrase.size() > words.size()) return std::nullopt;
  for (size_t i = 0; i + phrase.size() <= words.size(); ++i) {
    bool all = true;
    for (size_t j = 0; j < phrase.size() && all; ++j) all = words[i + j].folded == phrase[j];
    if (all) return i;
  }
  return std::nullopt;
}

// Whole-word matching: phrases first, then single terms on the words left.
std::string highlight_words(std::string_view text, const TextQueryPlan& plan) {
  const std::vector<Word> words = split_words(text);
  std::set<std::string> phrase_words;
  std::vector<WordRange> ranges;
  for (const auto& phrase : plan.phrases) {
    std::vector<std::string> folded;
    for (const std::string& w : phrase) {
      phrase_words.insert(w);
      folded.push_back(fold_str(w));
    }
    const auto at = find_phrase(words, folded);
    // Only a phrase's first place is tried. If an earlier phrase already covers part of it, this
    // phrase is not marked at all.
    if (at && !overlaps(ranges, *at, *at + folded.size() - 1)) ranges.emplace_back(*at, *at + folded.size() - 1);
  }
  std::vector<std::string> single_terms;
  for (const std::string& term : plan.terms) {
    // A term that is a word of some phrase is not marked on its own, even where that phrase was
    // not found.
    if (!phrase_words.contains(term)) single_terms.push_back(fold_str(term));
  }
  for (size_t w = 0; w < words.size(); ++w) {
    const bool is_term = std::find(single_terms.begin(), single_terms.end(), words[w].folded) != single_terms.end();
    if (is_term && !overlaps(ranges, w, w)) ranges.emplace_back(w, w);
  }
  // Phrases and terms were added in plan order. The copy below needs ranges that ascend and do not
  // overlap, otherwise the lengths it subtracts would wrap.
  std::sort(ranges.begin(), ranges.end());

  std::string out;
  size_t copied = 0;
  for (const auto& [first, last] : ranges) {
    append_escaped(out, text.substr(copied, words[first].begin - copied));
    append_marked(out, text.substr(words[first].begin, words[last].end - words[first].begin));
    copied = words[last].end;
  }
  append_escaped(out, text.substr(copied));
  return out;
}

// Byte offset in the payload of the first match of the folded anchor, or 0.
size_t anchor_offset(const FoldedChars& payload, std::string_view anchor) {
  // The match is found as a character index and turned into a byte offset through starts, since
  // folding can shorten the encoded text.
  const std::vector<char32_t> needle = fold_chars(anchor).folded;
  const auto it = std::search(payload.folded.begin(), payload.folded.end(), needle.begin(), needle.end());
  if (it == payload.folded.end()) return 0;
  return payload.starts[static_cast<size_t>(it - payload.folded.begin())];
}

}  // namespace

// Always maps one character to one character, which keeps folded positions aligned with the
// original ones.
char32_t fold_char(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c < 0xC0 || c > 0xFF) return c;
  // U+00C0..U+00FF, one letter each; '.' marks the nine characters that stay.
  static constexpr std::string_view kLatin1 =
      "aaaaaa.ceeeeiiii.nooooo.ouuuuy.."   // U+00C0..U+00DF
      "aaaaaa.ceeeeiiii.nooooo.ouuuuy.y";  // U+00E0..U+00FF
  // U+00C9 is entry 9 of the table, an 'e'.
  const char folded = kLatin1[c - 0xC0];
  return folded == '.' ? c : static_cast<char32_t>(folded);
}

std::string fold_str(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    const char32_t folded = fold_char(c);
    if (folded == c) {
      // An unchanged character is copied from its source bytes rather than encoded again.
      out.append(text.substr(at, pos - at));
    } else {
      append_utf8(out, folded);
    }
  }
  return out;
}

std::string highlight_snippet(std::string_view text, const TextQueryPlan& plan) {
  return plan.phrases.empty() ? highlight_terms(text, plan) : highlight_words(text, plan);
}

// Returns no snippet when the query yields no terms. A payload within kSnippetWholePayloadBytes
// comes back whole, without trimming or cut marks.
std::optional<std::string> generate_snippet_with_highlighting(std::string_view payload, std::string_view text_query,
                                                              bool with_highlighting) {
  const TextQueryPlan plan = literal_query_plan(text_query);
  if (plan.terms.empty()) return std::nullopt;
  if (payload.size() <= kSnippetWholePayloadBytes) {
    return with_highlighting ? highlight_snippet(payload, plan) : std::string(payload);
  }
  // The window is placed by the plan's first term alone. If that term does not occur in the
  // payload, the window starts at the beginning.
  const std::string& anchor = *plan.terms.begin();
  const FoldedChars chars = fold_chars(payload);
  const size_t p = anchor_offset(chars, anchor);
  // The comparison guards the unsigned subtraction, which would wrap near the start of the
  // payload.
  size_t start = p >= kSnippetBytesBefore ? p - kSnippetBytesBefore : 0;
  size_t end = std::min(payload.size(), p + anchor.size() + kSnippetBytesAfter);
  // Outward to character boundaries: the last start at or before, the first at or after.
  start = *(std::upper_bound(chars.starts.begin(), chars.starts.end(), start) - 1);
  // Both lookups always find an entry, because starts begins with 0 and ends with the payload's
  // length.
  end = *std::lower_bound(chars.starts.begin(), chars.starts.end(), end);

  const std::string_view window = unicode::trim_white_space(payload.substr(start, end - start));
  std::string out;
  // Cut marks follow the window's bounds before trimming, so blanks trimmed off an edge do not
  // cause one.
  if (start > 0) out += kCutMark;
  if (with_highlighting) {
    // Highlighting sees only the window, so a phrase that the cut splits is not marked.
    out += highlight_snippet(window, plan);
  } else {
    out += window;
  }
  if (end < payload.size()) out += kCutMark;
  return out;
}

}  // namespace quelm
