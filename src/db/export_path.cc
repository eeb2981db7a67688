#include "db/export_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/path_guard.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

// ---- What the resolution asks of the file system (it opens nothing) ----

enum class EntryKind : uint8_t { Missing, Regular, Directory, Symlink, Other };

// What stands at a path that is not a regular file, in the words of the error.
std::string_view special_kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "a special file";
}

Error not_a_regular_file(const fs::path& path, mode_t mode) {
  if (S_ISDIR(mode)) return Error::io_errno(EISDIR, path.string());
  return Error::io_other(fmt::format("{}: {}, not a regular file", path.string(), special_kind_name(mode)));
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

EntryKind kind_of(FileKind kind) {
  switch (kind) {
    case FileKind::Regular:
      return EntryKind::Regular;
    case FileKind::Directory:
      return EntryKind::Directory;
    case FileKind::Symlink:
      return EntryKind::Symlink;
    case FileKind::Other:
      break;
  }
  return EntryKind::Other;
}

// The entry at `path`, links followed (`follow`) or not; Missing when nothing stands there.
Result<EntryKind> entry_kind(const fs::path& path, bool follow, FileOps& ops) {
  const auto status = QUELM_TRY(file_status(path, ops, follow));
  return status ? kind_of(status->kind) : EntryKind::Missing;
}

// The canonical form, as the operating system's realpath gives it.
Result<fs::path> real_path(const fs::path& path, FileOps& ops) { return QUELM_TRY(canonical_path(path, {}, ops)); }

Error dangling_link(std::string_view path) {
  return Error::validation(
      "path", fmt::format("Path '{}' is a symbolic link whose target does not exist — rejected for security", path));
}

// ---- Resolution ----

struct Resolution {
  fs::path path;               // what resolve_export_path returns
  std::optional<fs::path> base;  // the canonical base, when confined
};

Error outside(std::string_view path, const Resolution& r) {
  return Error::validation("path", fmt::format("Path '{}' resolves to '{}' which is outside the allowed directory '{}'",
                                               path, r.path.string(), r.base->string()));
}

// Whether every component of `base` begins `path` (so "/b" holds "/b" and "/b/x", not "/b2").
bool within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& component : base) {
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

// The candidate's resolved form: canonical when it exists, else its canonical parent joined
// with its file name.
Result<fs::path> resolve_candidate(const fs::path& candidate, std::string_view path, FileOps& ops) {
  if (QUELM_TRY(entry_kind(candidate, true, ops)) != EntryKind::Missing) return real_path(candidate, ops);
  if (QUELM_TRY(entry_kind(candidate, false, ops)) == EntryKind::Symlink) return fail(dangling_link(path));
  const fs::path name = candidate.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::validation(
        "path", fmt::format("Path '{}' has no filename component — cannot resolve against base", path)));
  }
  fs::path parent = candidate.parent_path();
  if (parent.empty()) parent = ".";
  return QUELM_TRY(real_path(parent, ops)) / name;
}

Result<Resolution> resolve(const std::optional<fs::path>& base_dir, std::string_view path, FileOps& ops) {
  QUELM_TRY(refuse_nul_in_path(path));
  const fs::path input(path);
  QUELM_TRY(prevent_path_traversal(input));
  if (!base_dir) return Resolution{input, std::nullopt};
  const fs::path candidate = path.starts_with('/') ? input : *base_dir / input;
  Resolution r;
  r.path = QUELM_TRY(resolve_candidate(candidate, path, ops));
  r.base = QUELM_TRY(real_path(*base_dir, ops));
  if (!within(r.path, *r.base)) return fail(outside(path, r));
  return r;
}

// ---- The walk ----

// The mode of the entry `name` of the open folder `dir`, without following a link at it;
// none when nothing stands there.
Result<std::optional<mode_t>> entry_mode_at(int dir, const char* name, FileOps& ops) {
  auto fd = open_at(dir, name, O_PATH | O_NOFOLLOW, 0, name, ops);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<mode_t>();
    return fail(std::move(fd.error()));
  }
  struct stat st;
  if (ops.fstat(fd->get(), &st) != 0) return fail(Error::io_errno(errno, name));
  return std::optional<mode_t>(st.st_mode);
}

Result<EntryKind> entry_kind_at(int dir, const char* name, FileOps& ops) {
  const std::optional<mode_t> mode = QUELM_TRY(entry_mode_at(dir, name, ops));
  return mode ? kind_of(*mode) : EntryKind::Missing;
}

// An import reads regular files only: a FIFO would block its reader for ever, and a folder
// or a device is no export. Opened without blocking, so that a FIFO is refused at once.
Result<ScopedFd> check_regular(ScopedFd fd, const fs::path& path, FileOps& ops) {
  struct stat st;
  if (ops.fstat(fd.get(), &st) != 0) return fail(Error::io_errno(errno, path.string()));
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(path, st.st_mode));
  return fd;
}

// The folder `name` inside `dir`, opened without following a link; a link there is refused
// as lying outside the base.
Result<ScopedFd> open_folder_no_follow(int dir, const std::string& name, const fs::path& shown, std::string_view path,
                                       const Resolution& r, FileOps& ops) {
  auto fd = open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown.string(), ops);
  if (fd) return std::move(*fd);
  // A link opened with O_NOFOLLOW | O_DIRECTORY fails as "not a directory", like a file does.
  if (fd.error().code == ENOTDIR || fd.error().code == ELOOP) {
    if (QUELM_TRY(entry_kind_at(dir, name.c_str(), ops)) == EntryKind::Symlink) return fail(outside(path, r));
  }
  return fail(std::move(fd.error()));
}

// The folder holding a confined file, reached from the base folder one component at a time,
// and the file's name in it.
struct Walked {
  ScopedFd dir;
  std::string name;
};

Result<Walked> walk_confined(const Resolution& r, std::string_view path, FileOps& ops) {
  std::vector<std::string> below;
  auto p = r.path.begin();
  for (auto b = r.base->begin(); b != r.base->end(); ++b) ++p;
  for (; p != r.path.end(); ++p) below.push_back(p->string());
  if (below.empty()) return fail(Error::io_errno(EISDIR, r.path.string()));

  fs::path shown = *r.base;
  ScopedFd dir = QUELM_TRY(open_folder_no_follow(AT_FDCWD, r.base->string(), shown, path, r, ops));
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    shown /= below[i];
    dir = QUELM_TRY(open_folder_no_follow(dir.get(), below[i], shown, path, r, ops));
  }
  return Walked{std::move(dir), std::move(below.back())};
}

// The folder holding an unconfined file, created where missing, links followed.
Result<Walked> walk_creating(const fs::path& file, FileOps& ops) {
  const std::string name = file.filename().string();
  if (name.empty() || name == ".") return fail(Error::io_errno(EISDIR, file.string()));
  ScopedFd dir = QUELM_TRY(open_dir(file.is_absolute() ? fs::path("/") : fs::path("."), ops));
  fs::path shown = file.is_absolute() ? fs::path("/") : fs::path();
  for (const auto& component : file.parent_path().relative_path()) {
    const std::string c = component.string();
    if (c.empty() || c == ".") continue;
    shown /= c;
    if (ops.mkdirat(dir.get(), c.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(Error::io_errno(errno, shown.string()));
    }
    dir = QUELM_TRY(open_at(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY, 0, shown.string(), ops));
  }
  return Walked{std::move(dir), name};
}

// An unconfined export into a link writes where the link points, as opening the path would.
Result<fs::path> follow_final_link(const fs::path& file, std::string_view path, FileOps& ops) {
  if (QUELM_TRY(entry_kind(file, false, ops)) != EntryKind::Symlink) return file;
  if (QUELM_TRY(entry_kind(file, true, ops)) == EntryKind::Missing) return fail(dangling_link(path));
  return real_path(file, ops);
}

}  // namespace

Result<fs::path> resolve_export_path(const std::optional<fs::path>& base_dir, std::string_view path, FileOps& ops) {
  return QUELM_TRY(resolve(base_dir, path, ops)).path;
}

Result<ExportLocation> open_export_location(const std::optional<fs::path>& base_dir, std::string_view path,
                                            FileOps& ops) {
  const Resolution r = QUELM_TRY(resolve(base_dir, path, ops));
  Walked w;
  if (r.base) {
    w = QUELM_TRY(walk_confined(r, path, ops));
  } else {
    const fs::path file = QUELM_TRY(follow_final_link(r.path, path, ops));
    w = QUELM_TRY(walk_creating(file, ops));
  }
  ExportLocation out{std::move(w.dir), std::move(w.name), r.path, false};
  const std::optional<mode_t> mode = QUELM_TRY(entry_mode_at(out.dir.get(), out.name.c_str(), ops));
  switch (mode ? kind_of(*mode) : EntryKind::Missing) {
    case EntryKind::Missing:
      break;
    case EntryKind::Regular:
      out.replaces = true;
      break;
    case EntryKind::Symlink:
      // Only a link put there after the resolution, which followed any link it found.
      if (r.base) return fail(outside(path, r));
      out.replaces = true;
      break;
    case EntryKind::Directory:
    case EntryKind::Other:
      return fail(not_a_regular_file(r.path, *mode));
  }
  return out;
}

Result<ScopedFd> open_import_file(const std::optional<fs::path>& base_dir, std::string_view path, FileOps& ops) {
  const Resolution r = QUELM_TRY(resolve(base_dir, path, ops));
  if (!r.base) return check_regular(QUELM_TRY(open_fd(r.path, O_RDONLY | O_NONBLOCK, 0, ops)), r.path, ops);
  Walked w = QUELM_TRY(walk_confined(r, path, ops));
  auto fd = open_at(w.dir.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, r.path.string(), ops);
  if (!fd && fd.error().code == ELOOP) return fail(outside(path, r));
  if (!fd) return fail(std::move(fd.error()));
  return check_regular(std::move(*fd), r.path, ops);
}

}  // namespace quelm
