// Error: the failure type of the keyspace store. Every fallible store operation returns
// Result<T>, holding its value or one Error. The debug form is what a user of the product
// reads (the backend adapter puts it after "OstrelError: "), so it is part of the interface,
// as are the positions of the variants.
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
#include "store/common/compression.h"
#include "store/common/error.h"

namespace quelm::ostrel {

// Why a journal could not be read back as whole batches, or named.
enum class RecoveryError : uint8_t { InsufficientLength, TooManyItems, ChecksumMismatch, InvalidFileName };

// The store's on-disk format versions.
enum class FormatVersion : uint8_t { V1 = 1, V2 = 2, V3 = 3 };

std::string_view recovery_error_name(RecoveryError e);
std::string_view format_version_name(FormatVersion v);

namespace err {
struct Storage {
  store::Error error;  // the tree's error, unchanged: it records the layer that failed
};
struct JournalRecovery {
  RecoveryError kind;
};
struct InvalidVersion {
  std::optional<FormatVersion> version;  // none: no valid header at all
};
struct Decompress {
  store::CompressionType type;
};
struct InvalidTrailer {};
// `name` is a static text: "JournalMarkerTag", "ValueType" or "CompressionType".
struct InvalidTag {
  const char* name;
  uint8_t value;
};
struct Poisoned {};
struct KeyspaceDeleted {};
struct Locked {};
struct Unrecoverable {};
}  // namespace err

class Error {
 public:
  using Payload = std::variant<err::Storage, IoError, err::JournalRecovery, err::InvalidVersion, err::Decompress,
                               err::InvalidTrailer, err::InvalidTag, err::Poisoned, err::KeyspaceDeleted, err::Locked,
                               err::Unrecoverable>;

  // Implicit, so that QUELM_TRY passes a tree error up as Storage and an I/O error as Io.
  Error(store::Error e) : Error(err::Storage{std::move(e)}) {}  // NOLINT(google-explicit-constructor)
  Error(IoError e) : p_(std::make_shared<const Payload>(std::move(e))) {}  // NOLINT(google-explicit-constructor)
  template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, Error> &&
                                          !std::is_same_v<std::decay_t<T>, store::Error> &&
                                          !std::is_same_v<std::decay_t<T>, IoError> &&
                                          std::is_constructible_v<Payload, T&&>, int> = 0>
  Error(T&& payload)  // NOLINT(google-explicit-constructor)
      : p_(std::make_shared<const Payload>(std::forward<T>(payload))) {}

  static Error journal_recovery(RecoveryError kind) { return Error(err::JournalRecovery{kind}); }
  static Error poisoned() { return Error(err::Poisoned{}); }
  static Error invalid_tag(const char* name, uint8_t value) { return Error(err::InvalidTag{name, value}); }

  size_t position() const { return p_->index(); }
  const Payload& payload() const { return *p_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(p_.get()); }

  // Variant name and payload, e.g. JournalRecovery(ChecksumMismatch) or
  // Storage(Io(...)). There is no other text form.
  std::string debug() const;

 private:
  std::shared_ptr<const Payload> p_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace quelm::ostrel
