/*
 * Answers character-property questions through ICU and builds an escaped text form for debugging.
 * The functions that walk text step through next_code_point, whose negative result marks
 * ill-formed input. Each decides for itself what follows: the escaper prints the byte in
 * hexadecimal and goes on, while the others stop there.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quelm::unicode {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// ---- Debug text form ----

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes the well-formed UTF-8 sequence at text[*pos], advancing *pos past it; a negative
// result (with *pos advanced by one byte at least) marks an ill-formed sequence.
UChar32 next_code_point(std::string_view text, size_t* pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = static_cast<int32_t>(*pos);
  UChar32 c;
  U8_NEXT(s, i, length, c);
  *pos = static_cast<size_t>(i);
  return c;
}

// Skips leading zero digits, then prints the rest. For U+200B the shift falls from 28 to 12 and
// "200b" follows; stopping at 0 guarantees at least one digit.
void append_hex_escape(std::string& out, char32_t c) {
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
  out += '}';
}

}  // namespace

bool needs_debug_escape(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Tested before the category, because combining marks have mark categories that the switch would
  // let through.
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      // Other spaces, such as U+00A0, look like a plain space when printed, so only U+0020 stays
      // as it is.
      return c != U' ';
    default:
      return false;
  }
}

void append_debug_escaped(std::string& out, std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    const UChar32 c = next_code_point(utf8, &pos);
    if (c < 0) {
      // Only the first byte is reported; the rest are examined again on their own.
      const auto byte = static_cast<uint8_t>(utf8[start]);
      // The decoder may have moved past several bytes. For a cut 0xE2 0x82, stepping back yields
      // "\xe2" and then "\x82", so no byte is lost.
      pos = start + 1;
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (needs_debug_escape(static_cast<char32_t>(c))) {
          append_hex_escape(out, static_cast<char32_t>(c));
        } else {
          out.append(utf8.substr(start, pos - start));
        }
    }
  }
}

size_t valid_utf8_prefix_length(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (next_code_point(text, &next) < 0) break;
    pos = next;
  }
  return pos;
}

std::string_view trim_leading_white_space(std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t next = pos;
    const UChar32 c = next_code_point(utf8, &next);
    // The sign is tested first, since a negative value is no character and must not reach the
    // property lookup.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    pos = next;
  }
  return utf8.substr(pos);
}

}  // namespace quelm::unicode
