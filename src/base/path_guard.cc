/*
 * Both guards look at the path text alone, without touching the file system, and return an error
 * for the first offending part they meet.
 */
#include "base/path_guard.h"

#include <fmt/format.h>

namespace quelm {

Status prevent_path_traversal(const std::filesystem::path& path) {
  for (const auto& component : path) {
    if (component == "..") {
      return fail(Error::validation(
          "path", fmt::format("Path '{}' contains '..' traversal — rejected for security", path.string())));
    }
  }
  return ok();
}

Status refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return ok();
  std::string shown;
  // Spells each NUL as a backslash and a zero, so the message shows the whole path.
  for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return fail(Error(err::Io{IoError::other(
      fmt::format("path '{}' contains a NUL byte, which no file name can hold", shown), "InvalidInput")}));
}

}  // namespace quelm
