#pragma once

// The log targets of the storage engine's messages, one definition each.

#include <string_view>

namespace quelm {

inline constexpr std::string_view kStorageTarget = "quelmdb::storage";

}  // namespace quelm
