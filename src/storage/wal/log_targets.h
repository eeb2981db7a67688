#pragma once

// The log targets of the write-ahead log's messages, one definition each.

#include <string_view>

namespace quelm {

inline constexpr std::string_view kWalTarget = "storage::wal";

}  // namespace quelm
