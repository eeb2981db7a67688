// The failure type of the keyspace store. Every fallible operation returns KeyspaceResult<T>,
// holding its value or one Error: the tree's BasicError shape (store/common/error.h) over the
// causes below. The debug form is what a user of the product reads for a failure that is no
// damage (the backend adapter puts it after "OstrelError: "), and damage_text what it reads for
// damage, so both are part of the interface, as are the positions of the causes.
//
// Values are immutable once built and may be moved and shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// The tree's error, unchanged: it records the layer that failed. Implicit, so that QUELM_TRY
// passes a tree error up as this cause.
struct Storage {
  Storage(store::Error e) : error(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  store::Error error;
};
struct JournalRecovery {
  RecoveryError kind;
};
struct InvalidVersion {
  std::optional<FormatVersion> version;  // none: no valid header at all
  std::string path;                      // the version file read; not in the debug form
  // The byte after "OSV" when it names no format this version knows (none of 1 to 3); not in
  // the debug form.
  std::optional<uint8_t> unknown_format;
};
// The same causes as the tree's, with the same debug forms. InvalidTag's `name` is here
// "JournalMarkerTag", "ValueType" or "CompressionType".
using store::err::Decompress;
using store::err::InvalidTag;
using store::err::InvalidTrailer;
using store::err::Unrecoverable;
// `cause`: the debug form of the failure that poisoned the store; empty when not known.
struct Poisoned {
  std::string cause;
};
struct KeyspaceDeleted {};
struct Locked {};

// Debug forms of the causes above that the tree does not have, e.g. JournalRecovery(TooManyItems).
std::string debug_form(const Storage& e);
std::string debug_form(const JournalRecovery& e);
std::string debug_form(const InvalidVersion& e);
std::string debug_form(const Poisoned& e);
std::string debug_form(const KeyspaceDeleted& e);
std::string debug_form(const Locked& e);
}  // namespace err

using Error = store::BasicError<err::Storage, IoError, err::JournalRecovery, err::InvalidVersion, err::Decompress,
                                err::InvalidTrailer, err::InvalidTag, err::Poisoned, err::KeyspaceDeleted, err::Locked,
                                err::Unrecoverable>;

// Whether the error reports damage to the store's files (store::is_damage for a tree's error
// or an I/O error; a journal that does not read back, a record of the store that does not
// decode; a version file, named, without a valid header, which the store writes only whole),
// rather than a failed call of the file system, a lock held elsewhere, a poisoned store or a
// folder of another format (a version file naming an older format). An Unrecoverable without
// a text names no file to put back and counts as no damage.
bool is_damage(const Error& e);

// The text the store gives a damage in: an Unrecoverable's detail or an I/O error's
// description (each naming the file), the version file's name with the debug form, else the
// debug form.
std::string damage_text(const Error& e);

template <class T>
using KeyspaceResult = tl::expected<T, Error>;
using KeyspaceStatus = KeyspaceResult<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace quelm::ostrel
