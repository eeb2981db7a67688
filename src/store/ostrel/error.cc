/*
 * Turns the keyspace store's errors into text and decides which of them mean damaged files. The
 * debug_form overloads give a cause its short form, with the nested failure's form inside where
 * there is one. Both is_damage and damage_text look inside a wrapped tree error, since the cause
 * that names the file may sit there.
 */
#include "store/ostrel/error.h"

#include <fmt/format.h>

namespace quelm::ostrel {

std::string_view recovery_error_name(RecoveryError e) {
  switch (e) {
    case RecoveryError::InsufficientLength: return "InsufficientLength";
    case RecoveryError::TooManyItems: return "TooManyItems";
    case RecoveryError::ChecksumMismatch: return "ChecksumMismatch";
    case RecoveryError::InvalidFileName: return "InvalidFileName";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when an enumerator is added without a name here.
  return "?";
}

std::string_view format_version_name(FormatVersion v) {
  switch (v) {
    case FormatVersion::V1: return "V1";
    case FormatVersion::V2: return "V2";
    case FormatVersion::V3: return "V3";
  }
  return "?";
}

namespace err {

std::string debug_form(const Storage& e) { return "Storage(" + e.error.debug() + ")"; }
std::string debug_form(const JournalRecovery& e) {
  return fmt::format("JournalRecovery({})", recovery_error_name(e.kind));
}
std::string debug_form(const InvalidVersion& e) {
  if (!e.version) return "InvalidVersion(None)";
  return fmt::format("InvalidVersion(Some({}))", format_version_name(*e.version));
}
std::string debug_form(const Poisoned& e) { return e.cause.empty() ? "Poisoned" : "Poisoned(" + e.cause + ")"; }
std::string debug_form(const KeyspaceDeleted&) { return "KeyspaceDeleted"; }
std::string debug_form(const Locked&) { return "Locked"; }

}  // namespace err

namespace {

// An Unrecoverable without a text is what the store gives where its own state disagrees with
// itself after the open (a snapshot it no longer holds, a table it did not open): no file to
// put back is known, so it is no damage a reader can mend. Every one the open finds carries the
// file's name (store::damage_in).
bool names_nothing(const err::Unrecoverable* e) { return e != nullptr && e->detail.empty(); }

}  // namespace

// Tests the causes one by one; those without a branch, such as Locked, Poisoned and
// KeyspaceDeleted, fall through to false.
bool is_damage(const Error& e) {
  if (const auto* tree = e.get_if<err::Storage>()) {
    return store::is_damage(tree->error) && !names_nothing(tree->error.get_if<err::Unrecoverable>());
  }
  if (const auto* io = e.get_if<IoError>()) return store::is_damage(*io);
  if (const auto* lost = e.get_if<err::Unrecoverable>()) return !names_nothing(lost);
  // A file naming an older format, say V2, has a version set and so is no damage. Without a
  // version the path must be set too, which ties the error to a file.
  if (const auto* version = e.get_if<err::InvalidVersion>()) return !version->version && !version->path.empty();
  return e.get_if<err::JournalRecovery>() != nullptr || e.get_if<err::Decompress>() != nullptr ||
         e.get_if<err::InvalidTrailer>() != nullptr || e.get_if<err::InvalidTag>() != nullptr;
}

std::string damage_text(const Error& e) {
  const store::Error* tree = nullptr;
  if (const auto* storage = e.get_if<err::Storage>()) tree = &storage->error;
  // An error holds one cause, so once it is a Storage only the tree error inside can supply the
  // IoError or, below, the Unrecoverable.
  const IoError* io = tree != nullptr ? tree->get_if<IoError>() : e.get_if<IoError>();
  if (io != nullptr) return io->description;
  const err::Unrecoverable* lost =
      tree != nullptr ? tree->get_if<err::Unrecoverable>() : e.get_if<err::Unrecoverable>();
  if (lost != nullptr && !lost->detail.empty()) return lost->detail;
  if (const auto* version = e.get_if<err::InvalidVersion>(); version != nullptr && !version->path.empty()) {
    // An unknown_format of 7 gives the first text, with 7 as the version found and 3 as the one
    // read; without it the file lacked even a usable header.
    if (version->unknown_format) {
      return fmt::format("the keyspace store's version file {} is damaged or from a newer release: {} (it begins with "
                         "\"OSV\" and format version {}, and this version reads format {}; 1 and 2 are older formats "
                         "that need a migration)",
                         version->path, e.debug(), *version->unknown_format, uint8_t(FormatVersion::V3));
    }
    return fmt::format("the keyspace store's version file {} is damaged: {} (it does not begin with \"OSV\" and a "
                       "format version)",
                       version->path, e.debug());
  }
  return e.debug();
}

}  // namespace quelm::ostrel
