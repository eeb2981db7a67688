/*
 * Recognises, decodes, encodes and repairs UTF-8, one sequence at a time. The validity rules sit
 * in utf8_sequence_length, on which the prefix scan and the decoder both rest. utf8_lossy
 * alternates that scan with ill_formed_length, copying valid runs and replacing what lies between
 * them. The functions that take an index read s[i] without a bounds check, so i must be below
 * s.size().
 */
#include "base/utf8.h"

#include <cstdint>

namespace quelm {

size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of the text reads nothing past
  // it.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which fit in one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

size_t valid_utf8_prefix_length(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t decode_utf8_at(std::string_view s, size_t i, char32_t* out) {
  const auto b = static_cast<uint8_t>(s[i]);
  const size_t len = utf8_sequence_length(s, i);
  if (len <= 1) {
    *out = b;
    return 1;
  }
  // The lead byte holds 5, 4 or 3 payload bits and each continuation byte adds 6: 0xC3 0xA9 gives
  // 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  *out = c;
  return len;
}

namespace {

// The bytes of the ill-formed subsequence at s[i]: a lead byte and as many of the continuation
// bytes it asks for as are well placed; one byte where no sequence can start.
size_t ill_formed_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t need = 0;
  // Only the second byte can have a narrowed range. For 0xE0 0x80 the 0x80 lies below 0xA0, so the
  // length is 1 and 0x80 gets its own replacement.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  size_t n = 1;
  while (n <= need && i + n < s.size()) {
    const auto b = static_cast<uint8_t>(s[i + n]);
    if (b < lo || b > hi) break;
    ++n;
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t prefix = valid_utf8_prefix_length(s.substr(i));
    out.append(s.substr(i, prefix));
    i += prefix;
    if (i == s.size()) break;
    append_utf8(out, U'\uFFFD');
    // The length is at least 1, so the loop always advances.
    i += ill_formed_length(s, i);
  }
  return out;
}

}  // namespace quelm
