#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/utf8.h"

namespace quelm::unicode {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// ---- Debug text form ----

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes the valid UTF-8 sequence at text[*pos], advancing *pos past it; a negative result
// (with *pos advanced by one byte) marks a byte that starts no valid sequence.
int32_t next_code_point(std::string_view text, size_t* pos) {
  const size_t len = utf8_sequence_length(text, *pos);
  if (len == 0) {
    *pos += 1;
    return -1;
  }
  char32_t c;
  decode_utf8_at(text, *pos, &c);
  *pos += len;
  return static_cast<int32_t>(c);
}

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
      return c != U' ';
    default:
      return false;
  }
}

void append_debug_escaped(std::string& out, std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    const int32_t c = next_code_point(utf8, &pos);
    if (c < 0) {
      // Only the first byte is reported; the rest are examined again on their own.
      const auto byte = static_cast<uint8_t>(utf8[start]);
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

std::string_view trim_leading_white_space(std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t next = pos;
    const int32_t c = next_code_point(utf8, &next);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    pos = next;
  }
  return utf8.substr(pos);
}

// ---- UTF-8 walking, white space and lower-casing ----

char32_t next_scalar(std::string_view text, size_t& pos) {
  UChar32 c;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT_OR_FFFD(s, i, length, c);
  pos = static_cast<size_t>(i);
  return static_cast<char32_t>(c);
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) append_utf8(out, next_scalar(bytes, pos));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  // Scan forward, remembering where the last non-blank character ends, so that multi-byte
  // characters are never split from the back.
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (!is_white_space(next_scalar(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

namespace {

// Root-locale lower-casing of UTF-16 text; "" names the root locale (nullptr would be the
// process's default locale, which could make Turkish or Lithuanian rules apply).
std::u16string lower_case_utf16(const char16_t* src, int32_t length) {
  std::u16string out(static_cast<size_t>(length) + 8, u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(src), length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
    return out;
  }
}

}  // namespace

size_t lower_case_char(char32_t c, char32_t out[kMaxLowerCaseLength]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return 1;
  }
  // Most characters do not change; a property lookup is far cheaper than a case mapping.
  // (The tests hold this shortcut to ICU's mapping over every scalar value.)
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    out[0] = c;
    return 1;
  }
  char16_t src[2];
  int32_t n = 0;
  UBool error = false;
  U16_APPEND(src, n, 2, static_cast<UChar32>(c), error);
  if (error) {  // not a scalar value: it maps to itself
    out[0] = c;
    return 1;
  }
  const std::u16string lower = lower_case_utf16(src, n);
  size_t count = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(lower.size()) && count < kMaxLowerCaseLength;) {
    UChar32 d;
    U16_NEXT(lower.data(), i, static_cast<int32_t>(lower.size()), d);
    out[count++] = static_cast<char32_t>(d);
  }
  return count;
}

std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (unsigned char b : text) ascii = ascii && b < 0x80;
  std::string out(text);
  if (ascii) {
    for (char& b : out) {
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
    }
    return out;
  }
  std::u16string utf16;
  utf16.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    char16_t units[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(units, n, 2, static_cast<UChar32>(c), error);  // cannot fail: c is a scalar value
    (void)error;
    utf16.append(units, static_cast<size_t>(n));
  }
  const std::u16string lower = lower_case_utf16(utf16.data(), static_cast<int32_t>(utf16.size()));
  out.clear();
  for (int32_t i = 0; i < static_cast<int32_t>(lower.size());) {
    UChar32 d;
    U16_NEXT(lower.data(), i, static_cast<int32_t>(lower.size()), d);
    append_utf8(out, static_cast<char32_t>(d));
  }
  return out;
}

}  // namespace quelm::unicode
