#pragma once

// The log targets of packlet files's messages, one definition each.

#include <string_view>

namespace quelm::store::packlet {

inline constexpr std::string_view kErrorTarget = "runtree::error";
inline constexpr std::string_view kReaderTarget = "packlet::reader";
inline constexpr std::string_view kWriterTarget = "packlet::writer";

}  // namespace quelm::store::packlet
