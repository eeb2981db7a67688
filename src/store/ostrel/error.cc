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

}  // namespace quelm::ostrel
