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

}  // namespace quelm
