// Unicode character properties and case mapping, backed by ICU. Every use of Unicode data in
// the system (the text tokeniser, the query language's whitespace and escapes) goes through
// this one module so that all of them agree on the same Unicode version.
#pragma once

namespace quelm::unicode {

// The White_Space property (UAX #44), e.g. U+0020, U+0085, U+00A0, U+3000.
bool is_white_space(char32_t c);

}  // namespace quelm::unicode
