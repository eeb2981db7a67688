/*
 * Reads the environment on each call and keeps no result, so a changed variable shows at the next
 * call.
 */
#include "core/version.h"

#include <cstdlib>
#include <string_view>

#include "core/codec.h"

namespace quelm {

std::string reported_version() {
  const char* raw = std::getenv("QUELMDB_REPORTED_VERSION");
  if (raw == nullptr) return kDefaultReportedVersion;
  std::string_view v(raw);
  if (!is_valid_utf8(v)) return kDefaultReportedVersion;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const size_t first = v.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return kDefaultReportedVersion;
  const size_t last = v.find_last_not_of(kBlank);
  // For " 1.2 " first is 1 and last is 3, so three characters stay.
  return std::string(v.substr(first, last - first + 1));
}

}  // namespace quelm
