// Reader: opens a container file and reads its table of contents, checked against the
// trailer's checksum. Only the trailer and the table of contents are read; the file is closed
// again before `open` returns. A Reader is a plain value, usable from any thread.
#pragma once

#include <string>

#include "store/common/error.h"
#include "store/packlet/toc.h"

namespace quelm::store::packlet {

class Reader {
 public:
  // Fails with Io (unreadable file, shorter than a trailer, a table of contents cut short
  // or with a count larger than the bytes left), Unrecoverable (no "PKL!", a trailer version
  // other than 1, no "TOC!" at the recorded position, or a checksum type other than 0; each
  // logged as an error naming the problem), or ChecksumMismatch { got: computed, expected:
  // stored } (also logged). Reads through `ops`.
  static StoreResult<Reader> open(const std::string& path, FileOps& ops);

  const Toc& toc() const { return toc_; }

 private:
  explicit Reader(Toc toc) : toc_(std::move(toc)) {}
  Toc toc_;
};

}  // namespace quelm::store::packlet
