/*
 * Visits the container's error variant and picks a store error for each alternative. The checksum
 * mismatch and I/O cases carry their values on; the other three return the same bare unrecoverable
 * error, so only the log line tells them apart.
 */
#include "store/table/archive_error.h"

#include "core/log.h"

namespace quelm::store {

namespace {
constexpr std::string_view kTarget = "runtree::error";
}

// Taken by value so that the visitor can move the I/O error out.
Error from_archive_error(packlet::Error e) {
  struct V {
    Error operator()(IoError& io) const { return Error(std::move(io)); }
    Error operator()(packlet::err::InvalidHeader&) const {
      log_error(kTarget, "Invalid archive header");
      return Error::unrecoverable();
    }
    Error operator()(packlet::err::InvalidVersion&) const {
      log_error(kTarget, "Invalid archive version");
      return Error::unrecoverable();
    }
    Error operator()(packlet::err::UnsupportedChecksumType&) const {
      log_error(kTarget, "Invalid archive checksum type");
      return Error::unrecoverable();
    }
    Error operator()(packlet::err::ChecksumMismatch& m) const {
      log_error(kTarget, "Archive ToC checksum mismatch");
      return Error::checksum_mismatch(m.got, m.expected);
    }
  };
  return std::visit(V{}, e.v);
}

}  // namespace quelm::store
