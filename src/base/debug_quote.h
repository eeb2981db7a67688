// The quoted debug form of a text, as error messages and debug strings show a value:
// "a\"b\n" with the quotes. One definition for every subsystem that prints texts this way.
#pragma once

#include <string>
#include <string_view>

namespace quelm {

// The text between double quotes, escaped as unicode::append_debug_escaped describes.
std::string debug_quote(std::string_view text);

}  // namespace quelm
