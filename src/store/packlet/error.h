// The container's own failures. The LSM code turns them into store errors
// (store/table/archive_error.h).
#pragma once

#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "core/error.h"
#include "store/common/checksum.h"

namespace quelm::store::packlet {

namespace err {
struct InvalidHeader {};            // the trailer does not start with "PKL!"
struct InvalidVersion {};           // trailer version is not 1, or the ToC lacks "TOC!"
struct UnsupportedChecksumType {};  // trailer checksum type is not 0
struct ChecksumMismatch {
  Checksum got;
  Checksum expected;
};
}  // namespace err

struct Error {
  std::variant<IoError, err::InvalidHeader, err::InvalidVersion, err::UnsupportedChecksumType,
               err::ChecksumMismatch>
      v;

  Error(IoError e) : v(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Error(err::InvalidHeader e) : v(e) {}  // NOLINT(google-explicit-constructor)
  Error(err::InvalidVersion e) : v(e) {}  // NOLINT(google-explicit-constructor)
  Error(err::UnsupportedChecksumType e) : v(e) {}  // NOLINT(google-explicit-constructor)
  Error(err::ChecksumMismatch e) : v(e) {}  // NOLINT(google-explicit-constructor)

  std::string debug() const;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace quelm::store::packlet
