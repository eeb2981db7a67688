// The files of a store folder that are the store's own rather than a tree's: the version file,
// the folder syncs with their events, and the removal of a folder tree that never follows a
// symbolic link (a link is removed, not what it names).
//
// Thread-safety: plain functions over the file layer.
#pragma once

#include <optional>
#include <string>

#include "base/file_io.h"
#include "store/ostrel/error.h"

namespace quelm::ostrel {

// Opens the folder read-only, syncs it and closes it; an error event names a failure.
KeyspaceStatus fsync_directory(const std::string& path, FileOps& ops);

// Writes the version file at `path` ("OSV", then the format byte) so that a crash leaves
// either no file or the whole one: a temporary file, synced, renamed into place, the folder
// synced. An existing file is refused (AlreadyExists).
KeyspaceStatus write_version_file(const std::string& path, FileOps& ops);

// The format version the bytes of the version file at `path` declare: V3 (bytes after the
// fourth ignored) or the InvalidVersion error naming `path` (V1, V2 with its migration event,
// or none).
KeyspaceStatus check_version_bytes(std::string_view bytes, const std::string& path);

// Removes the folder at `path` and everything in it, depth first, without following links;
// nothing there is no failure.
KeyspaceStatus remove_tree(const std::string& path, FileOps& ops);

// Whether the keyspace folder at `path` holds data: a file in its "tables" or "blobs" folder.
// A folder that does not exist holds none.
KeyspaceResult<bool> keyspace_folder_holds_data(const std::string& path, FileOps& ops);

}  // namespace quelm::ostrel
