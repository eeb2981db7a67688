#pragma once

#include <string>

namespace quelm {

inline constexpr const char* kDefaultReportedVersion = "0.8.0";

// The version the module reports: QUELMDB_REPORTED_VERSION with surrounding whitespace
// trimmed when it is set, valid UTF-8 and not blank; otherwise "0.8.0".
std::string reported_version();

}  // namespace quelm
