/*
 * Puts double quotes around a text and leaves its escaping to the unicode helper.
 */
#include "base/debug_quote.h"

#include "base/unicode.h"

namespace quelm {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  unicode::append_debug_escaped(out, text);
  out += '"';
  return out;
}

}  // namespace quelm
