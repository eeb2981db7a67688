// The store's failure types. Every fallible operation of the container, table, blob and tree
// code returns StoreResult<T>, holding its value or one Error; the keyspace store above them
// (store/ostrel/error.h) has its own list of causes in the same shape, BasicError. The names
// differ from base's Result and Status so that the two are never confused. The debug form is
// what a user finally reads for a store failure (the backend adapter wraps it), so it is part
// of the interface, as are the positions of the causes.
//
// Values are immutable once built and may be moved and shared between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <tl/expected.hpp>

#include "base/error.h"
#include "base/result.h"  // IoResult
#include "store/common/checksum.h"

namespace quelm::store {

enum class CompressionType : uint8_t;  // store/common/compression.h, which needs this file

namespace err {
struct Decompress {
  CompressionType type;
};
struct InvalidVersion {
  uint8_t version;
};
// `detail`: what could not be used and why, naming the file; empty where the cause says enough.
struct Unrecoverable {
  std::string detail;
};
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

// The debug form of each cause, e.g. InvalidTag(("BlockType", 9)). A layer with causes of its
// own declares their forms in the namespace of the cause types, where BasicError finds them.
std::string debug_form(const IoError& e);
std::string debug_form(const err::Decompress& e);
std::string debug_form(const err::InvalidVersion& e);
std::string debug_form(const err::Unrecoverable& e);
std::string debug_form(const err::ChecksumMismatch& e);
std::string debug_form(const err::InvalidTag& e);
std::string debug_form(const err::InvalidTrailer& e);
std::string debug_form(const err::InvalidHeader& e);
std::string debug_form(const err::Utf8& e);

template <class C, class... Causes>
inline constexpr bool is_one_of = (std::same_as<C, Causes> || ...);

// One cause out of a fixed list; its position in the list is part of the interface.
template <class... Causes>
class BasicError {
 public:
  using Payload = std::variant<Causes...>;

  // Implicit, so that QUELM_TRY passes a cause straight up: an I/O failure as the Io cause, and
  // (in the keyspace store) a tree error as the cause that wraps it.
  template <class C>
    requires(!std::same_as<std::remove_cvref_t<C>, BasicError> && std::constructible_from<Payload, C &&>)
  BasicError(C&& cause)  // NOLINT(google-explicit-constructor)
      : p_(std::make_shared<const Payload>(std::forward<C>(cause))) {}

  // Named constructors of the causes the store layers share.
  static BasicError unrecoverable(std::string detail = {})
    requires is_one_of<err::Unrecoverable, Causes...>
  {
    return BasicError(err::Unrecoverable{std::move(detail)});
  }
  static BasicError invalid_tag(const char* name, uint8_t value)
    requires is_one_of<err::InvalidTag, Causes...>
  {
    return BasicError(err::InvalidTag{name, value});
  }
  static BasicError decompress(CompressionType type)
    requires is_one_of<err::Decompress, Causes...>
  {
    return BasicError(err::Decompress{type});
  }
  static BasicError checksum_mismatch(Checksum got, Checksum expected)
    requires is_one_of<err::ChecksumMismatch, Causes...>
  {
    return BasicError(err::ChecksumMismatch{got, expected});
  }
  static BasicError invalid_header(const char* name)
    requires is_one_of<err::InvalidHeader, Causes...>
  {
    return BasicError(err::InvalidHeader{name});
  }

  size_t position() const { return p_->index(); }
  const Payload& payload() const { return *p_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(p_.get()); }

  // The cause's debug form. There is no other text form.
  std::string debug() const {
    return std::visit([](const auto& cause) { return debug_form(cause); }, *p_);
  }

 private:
  // Shared and immutable: moving an error through results is a pointer move, whatever the
  // cause (and copies are cheap).
  std::shared_ptr<const Payload> p_;
};

using Error = BasicError<IoError, err::Decompress, err::InvalidVersion, err::Unrecoverable, err::ChecksumMismatch,
                         err::InvalidTag, err::InvalidTrailer, err::InvalidHeader, err::Utf8>;

template <class T>
using StoreResult = tl::expected<T, Error>;
using StoreStatus = StoreResult<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// I/O failures without an errno, with the kind names used across the store.
IoError unexpected_eof(std::string message);
IoError invalid_input(std::string message);
IoError invalid_data(std::string message);

// Whether the error reports damage to a stored file (bytes that fail a check, a file cut short
// of what it holds, a layout no writer makes) rather than a failed call of the file system: an
// I/O error counts only as the kinds a read of damaged bytes gives, InvalidData and
// UnexpectedEof. A version byte of another format is no damage.
bool is_damage(const IoError& e);
bool is_damage(const Error& e);

// Damage found in the file at `path`, named: Unrecoverable("<path> is damaged: <the cause>"),
// so that whoever reads the error learns which file to put back. An error that is no damage,
// or an Unrecoverable whose text names the file already, passes unchanged.
Error damage_in(std::string_view path, Error e);

// The result with its damage named by damage_in.
template <class T>
StoreResult<T> damage_in(std::string_view path, StoreResult<T> r) {
  if (!r) return tl::unexpected<Error>(damage_in(path, std::move(r.error())));
  return r;
}
// The store's resource error: memory for `what` was refused (ENOMEM, kind OutOfMemory).
IoError out_of_memory(std::string_view what);

// The I/O error for the current errno, with a context such as a path in front.
IoError last_os_error(std::string_view context = {});

}  // namespace quelm::store
