// Error: the one failure type of the store (container, table, blob and tree code). Every
// fallible store operation returns StoreResult<T>, holding its value or one Error; the names
// differ from core's Result and Status so that the two are never confused (they meet once, in
// the storage adapter). The debug form is what a user finally reads for a store failure (the
// adapter wraps it), so it is part of the interface, as are the positions of the variants.
//
// Values are immutable once built and may be moved and shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "base/error.h"
#include "base/result.h"  // IoResult
#include "store/common/checksum.h"
#include "store/common/compression.h"

namespace quelm::store {

namespace err {
struct Decompress {
  CompressionType type;
};
struct InvalidVersion {
  uint8_t version;
};
struct Unrecoverable {};
struct ChecksumMismatch {
  Checksum got;
  Checksum expected;
};
// `name` is a static text naming the code's type ("BlockType", "ValueType", ...).
struct InvalidTag {
  const char* name;
  uint8_t value;
};
struct InvalidTrailer {};
struct InvalidHeader {
  const char* name;
};
struct Utf8 {
  size_t valid_up_to;
  std::optional<uint8_t> error_len;
};
}  // namespace err

class Error {
 public:
  using Payload = std::variant<IoError, err::Decompress, err::InvalidVersion, err::Unrecoverable,
                               err::ChecksumMismatch, err::InvalidTag, err::InvalidTrailer,
                               err::InvalidHeader, err::Utf8>;

  // Implicit so that QUELM_TRY can pass an I/O failure straight up as the Io variant.
  Error(IoError e) : p_(std::make_shared<const Payload>(std::move(e))) {}  // NOLINT(google-explicit-constructor)
  template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, Error> &&
                                          std::is_constructible_v<Payload, T&&>, int> = 0>
  Error(T&& payload)  // NOLINT(google-explicit-constructor)
      : p_(std::make_shared<const Payload>(std::forward<T>(payload))) {}

  static Error unrecoverable() { return Error(err::Unrecoverable{}); }
  static Error checksum_mismatch(Checksum got, Checksum expected) {
    return Error(err::ChecksumMismatch{got, expected});
  }
  static Error invalid_tag(const char* name, uint8_t value) { return Error(err::InvalidTag{name, value}); }
  static Error invalid_header(const char* name) { return Error(err::InvalidHeader{name}); }
  static Error decompress(CompressionType type) { return Error(err::Decompress{type}); }

  size_t position() const { return p_->index(); }
  const Payload& payload() const { return *p_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(p_.get()); }

  // Variant name and payload, e.g. InvalidTag(("BlockType", 9)). There is no other text form.
  std::string debug() const;

 private:
  // Shared and immutable: moving an error through Results is a pointer move, whatever the
  // payload (and copies are cheap).
  std::shared_ptr<const Payload> p_;
};

template <class T>
using StoreResult = tl::expected<T, Error>;
using StoreStatus = StoreResult<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// I/O failures without an errno, with the kind names used across the store.
IoError unexpected_eof(std::string message);
IoError invalid_input(std::string message);
IoError invalid_data(std::string message);

// The I/O error for the current errno, with a context such as a path in front.
IoError last_os_error(std::string_view context = {});

}  // namespace quelm::store
