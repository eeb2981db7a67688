// Unicode character properties and case mapping, backed by ICU. Every use of Unicode data in
// the system (the text tokeniser, the query language's whitespace and escapes) goes through
// this one module so that all of them agree on the same Unicode version. Texts are UTF-8; all
// functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelm::unicode {

// The White_Space property (UAX #44), e.g. U+0020, U+0085, U+00A0, U+3000.
bool is_white_space(char32_t c);

// ---- Debug text form (error messages, debug strings of records) ----

// Whether the debug text form writes c as "\u{hex}": characters that do not print (controls,
// format characters, separators other than U+0020, surrogates, private use, unassigned code
// points) and grapheme extenders (combining marks), which would otherwise attach to the
// character before them.
bool needs_debug_escape(char32_t c);

// Appends the debug text form of UTF-8 text, without surrounding quotes: backslash, double
// quote, NUL, tab, carriage return and line feed as "\\", "\"", "\0", "\t", "\r", "\n"; the
// characters of needs_debug_escape as "\u{...}" in lower-case hexadecimal without leading
// zeros; every other character unchanged. A byte that does not start a well-formed UTF-8
// sequence is written as "\x" and two lower-case hexadecimal digits, so the form never
// hides or invents a character.
void append_debug_escaped(std::string& out, std::string_view utf8);

// The text after its leading White_Space characters. Stops at the first byte that does not
// start a well-formed UTF-8 sequence.
std::string_view trim_leading_white_space(std::string_view utf8);

// ---- UTF-8 walking, white space and lower-casing (text tokeniser and query planner) ----
// These read an ill-formed sequence as one U+FFFD per maximal ill-formed subpart (the
// W3C/WHATWG practice ICU follows).

// The scalar value starting at byte `pos` of `text` (pos < text.size()), U+FFFD for an
// ill-formed subpart; advances `pos` past it.
char32_t next_scalar(std::string_view text, size_t& pos);
// (Encoding a scalar value is base/utf8.h's append_utf8.)

// The bytes read as UTF-8 with every ill-formed subpart replaced by U+FFFD: how a file path
// or other byte string is shown as text.
std::string utf8_with_replacement(std::string_view bytes);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The full lower-case mapping (UnicodeData plus SpecialCasing, no language rules) of one
// character taken alone, so no context rule applies: U+0130 gives "i\u0307", U+212A gives
// "k", U+03A3 gives U+03C3. Writes at most kMaxLowerCaseLength scalar values to `out` and
// returns their number.
inline constexpr size_t kMaxLowerCaseLength = 3;
size_t lower_case_char(char32_t c, char32_t out[kMaxLowerCaseLength]);

// The full lower-case mapping of a whole text with the standard's context rules, among them
// Final_Sigma: a capital sigma that ends a word becomes U+03C2 ("ΟΔΟΣ" gives "οδος" with a
// final sigma).
std::string lower_case(std::string_view text);

}  // namespace quelm::unicode
