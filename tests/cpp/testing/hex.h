// Bytes as spaced upper-case hex ("01 AC 02") and back, so golden layouts read as they are
// written down.
#pragma once

#include <string>
#include <string_view>

namespace quelm::testing {

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The inverse: "01 ac 02" (pairs of hex digits, blanks between them) to bytes.
inline std::string bytes_of_hex(std::string_view text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(char(digit(text[i]) * 16 + digit(text[i + 1])));
  return out;
}

}  // namespace quelm::testing
