// Turns a container failure into a store error, wherever a table, blob or version file is
// opened or finished through the container: trailer magic, version and checksum-type
// problems become Unrecoverable (with an error diagnostic), a table-of-contents checksum
// mismatch keeps its values, and I/O errors pass through.
#pragma once

#include "store/common/error.h"
#include "store/packlet/error.h"

namespace quelm::store {

Error from_archive_error(packlet::Error e);

template <class T>
Result<T> from_archive_result(packlet::Result<T> r) {
  if (r) return std::move(*r);
  return store::fail(from_archive_error(std::move(r.error())));
}

}  // namespace quelm::store
