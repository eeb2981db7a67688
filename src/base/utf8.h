// UTF-8 byte patterns, known in this one place: validation, the length of one sequence, and
// the encoding and decoding of code points. Overlong forms, surrogates and values beyond
// U+10FFFF are not UTF-8.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelm {

// The length (1 to 4) of the valid UTF-8 sequence starting at s[i], or 0 when none starts
// there (a stray continuation byte, a bad lead byte, a cut or malformed sequence).
size_t utf8_sequence_length(std::string_view s, size_t i);

// The length of the longest prefix of `s` that is valid UTF-8: the offset of the first byte
// that starts no valid sequence, or s.size().
size_t valid_utf8_prefix_length(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix_length(s) == s.size(); }

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Appends the encoding of `cp`, which must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point starting at s[i] into *out and returns its length; where no valid
// sequence starts, the byte alone (its value as the code point, length 1).
size_t decode_utf8_at(std::string_view s, size_t i, char32_t* out);

// `s` with every maximal ill-formed subsequence replaced by U+FFFD (the Unicode practice that
// most decoders follow: a sequence cut short is one replacement, a stray byte one each).
std::string utf8_lossy(std::string_view s);

}  // namespace quelm
