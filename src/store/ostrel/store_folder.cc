/*
 * File-system steps for a store folder: syncing a directory, writing and checking the version
 * marker, deleting a folder with its contents, and telling whether a keyspace folder holds data.
 * The marker is a magic prefix followed by one format byte, which the writer and the checker must
 * agree on. File access goes through the caller's FileOps, and failures are returned to the
 * caller.
 */
#include "store/ostrel/store_folder.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/database.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel {

namespace {
// Where the page on older store formats is.
constexpr std::string_view kMigrationLink = "docs/store_folder.md#format-versions";
}  // namespace

// Syncing a file does not by itself make its name in the parent directory durable, so the
// directory is synced through a descriptor of its own.
KeyspaceStatus fsync_directory(const std::string& path, FileOps& ops) {
  auto dir = open_dir(path, ops);
  if (!dir) {
    log_error(kFileTarget, fmt::format("Failed to open directory at {}: {}", path, dir.error().debug()));
    return ostrel::fail(dir.error());
  }
  if (auto synced = sync_fd(dir->get(), SyncKind::All, path, ops); !synced) {
    log_error(kFileTarget, fmt::format("Failed to fsync directory at {}: {}", path, synced.error().debug()));
    return ostrel::fail(synced.error());
  }
  return {};
}

KeyspaceStatus write_version_file(const std::string& path, FileOps& ops) {
  // An existing version file is refused with EEXIST and left as it is.
  if (QUELM_TRY(path_exists(path, ops))) return ostrel::fail(IoError::from_errno(EEXIST, path));
  Bytes header(kVersionMagic.begin(), kVersionMagic.end());
  header.push_back(uint8_t(kFormatVersion));
  ReplaceOptions options;
  options.temp = TempNaming::Unique;
  auto written = replace_atomically(path, header, options, ops);
  if (!written) return ostrel::fail(written.error().error);
  return {};
}

KeyspaceStatus check_version_bytes(std::string_view bytes, const std::string& path) {
  // The length test also keeps the read of the fourth byte below in range. Bytes after the fourth
  // are not looked at.
  if (bytes.size() < 4 || bytes.substr(0, 3) != kVersionMagic) {
    return ostrel::fail(Error(err::InvalidVersion{std::nullopt, path, std::nullopt}));
  }
  // A known older format is reported in the error's first field, while an unknown byte, such as 9,
  // goes in the last one with the first left empty.
  switch (uint8_t(bytes[3])) {
    case uint8_t(FormatVersion::V3): return {};
    case uint8_t(FormatVersion::V2):
      log_error(kDbTarget, fmt::format("It looks like you are trying to open a V2 database - the database needs a manual "
                                       "migration, a tool is available at {}.",
                                       kMigrationLink));
      return ostrel::fail(Error(err::InvalidVersion{FormatVersion::V2, path, std::nullopt}));
    case uint8_t(FormatVersion::V1): return ostrel::fail(Error(err::InvalidVersion{FormatVersion::V1, path, std::nullopt}));
    default: return ostrel::fail(Error(err::InvalidVersion{std::nullopt, path, uint8_t(bytes[3])}));
  }
}

KeyspaceStatus remove_tree(const std::string& path, FileOps& ops) {
  // Links are not followed, so a symbolic link takes the non-directory branch and the folder it
  // points to is not descended into.
  const std::optional<FileStatus> status = QUELM_TRY(file_status(path, ops, /*follow_links=*/false));
  if (!status) return {};
  if (status->kind != FileKind::Directory) {
    QUELM_TRY(remove_file(path, ops));
    return {};
  }
  // Children go first because AT_REMOVEDIR removes only an empty directory. An error stops the
  // walk with earlier entries already gone; a later call can carry on, since a missing path counts
  // as success.
  for (const DirEntry& entry : QUELM_TRY(list_dir(path, ops))) {
    QUELM_TRY(remove_tree(join_path(path, entry.name), ops));
  }
  if (ops.unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return ostrel::fail(IoError::from_errno(errno, path));
  }
  return {};
}

KeyspaceResult<bool> keyspace_folder_holds_data(const std::string& path, FileOps& ops) {
  for (const char* sub : {"tables", "blobs"}) {
    const std::string folder = join_path(path, sub);
    const std::optional<FileStatus> status = QUELM_TRY(file_status(folder, ops, /*follow_links=*/false));
    if (!status) continue;
    // Anything but a folder there is not what a tree writes: count it as data, to be safe.
    if (status->kind != FileKind::Directory) return true;
    // One entry of any name is enough. A missing or empty `tables` moves on to `blobs`, and the
    // answer is false only when neither holds anything.
    if (!QUELM_TRY(list_dir(folder, ops)).empty()) return true;
  }
  return false;
}

}  // namespace quelm::ostrel
