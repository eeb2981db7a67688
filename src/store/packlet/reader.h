// Reader: opens a container file and reads its table of contents, checked against the
// trailer's checksum. Only the trailer and the table of contents are read; the file is closed
// again before `open` returns. A Reader is a plain value, usable from any thread.
#pragma once

#include <string>

#include "store/packlet/error.h"
#include "store/packlet/toc.h"

namespace quelm::store::packlet {

class Reader {
 public:
  // Fails with Io (unreadable file, shorter than a trailer, a table of contents cut short
  // or with a count larger than the bytes left), InvalidHeader (no "PKL!"), InvalidVersion
  // (trailer version, or no "TOC!" at the recorded position), UnsupportedChecksumType, or
  // ChecksumMismatch { got: computed, expected: stored }.
  static Result<Reader> open(const std::string& path);

  const Toc& toc() const { return toc_; }

 private:
  explicit Reader(Toc toc) : toc_(std::move(toc)) {}
  Toc toc_;
};

}  // namespace quelm::store::packlet
