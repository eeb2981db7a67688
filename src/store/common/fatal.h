// Stops the process for a broken caller precondition that the store cannot report as an
// error value (for example a byte string longer than 4 GiB). Never used for bad input read
// from a file.
#pragma once

#include <string_view>

namespace quelm::store {

[[noreturn]] void fatal(std::string_view message);

}  // namespace quelm::store
