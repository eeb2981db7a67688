// The guards the engine puts on database paths and the handle on export paths: a path with a
// parent-directory component ("..") is refused, and so is one holding a NUL byte. A name that
// merely begins with two dots ("..data") is an ordinary name; "." components and absolute
// paths pass.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quelm {

// Validation "path" / "Path '<path>' contains '..' traversal — rejected for security".
Status prevent_path_traversal(const std::filesystem::path& path);

// Io of kind InvalidInput / "path '<path>' contains a NUL byte, which no file name can hold",
// the NUL shown as \0. The operating system would see the name cut at the NUL ("a\0b" opens
// "a"), so the check comes before anything is created or opened.
Status refuse_nul_in_path(std::string_view path);

}  // namespace quelm
