// The keys of the derived indexes are their parts joined by one zero byte each. Which parts,
// and why a zero byte cannot occur inside them, is told by each index's header.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quelm {

// Appends the parts to `out`, one zero byte between two parts.
inline void append_zero_joined(std::string& out, std::initializer_list<std::string_view> parts) {
  if (parts.size() == 0) return;
  size_t size = out.size() + parts.size() - 1;
  for (std::string_view p : parts) size += p.size();
  out.reserve(size);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    out.append(p);
    first = false;
  }
}

inline std::string zero_joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  append_zero_joined(out, parts);
  return out;
}

// Whether `s` begins with the parts, each followed by one zero byte. Allocates nothing.
inline bool begins_with_terminated(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (s.size() <= p.size() || !s.starts_with(p) || s[p.size()] != '\0') return false;
    s.remove_prefix(p.size() + 1);
  }
  return true;
}

}  // namespace quelm
