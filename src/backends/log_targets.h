#pragma once

// The log targets of the backends' messages, one definition each.

#include <string_view>

namespace quelm {

inline constexpr std::string_view kOstrelBackendTarget = "quelmdb::backends::ostrel_backend";

}  // namespace quelm
