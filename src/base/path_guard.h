// The guard the engine puts on database paths and the handle on export paths: a path with a
// parent-directory component ("..") is refused. A name that merely begins with two dots
// ("..data") is an ordinary name; "." components and absolute paths pass.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quelm {

// Validation "path" / "Path '<path>' contains '..' traversal — rejected for security".
Status prevent_path_traversal(const std::filesystem::path& path);

}  // namespace quelm
