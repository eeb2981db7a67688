#include "core/unicode.h"

#include <unicode/uchar.h>

namespace quelm::unicode {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace quelm::unicode
