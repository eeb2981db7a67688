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

namespace {

struct DebugVisitor {
  std::string operator()(const err::Storage& e) const { return "Storage(" + e.error.debug() + ")"; }
  std::string operator()(const IoError& e) const { return "Io(" + e.debug() + ")"; }
  std::string operator()(const err::JournalRecovery& e) const {
    return fmt::format("JournalRecovery({})", recovery_error_name(e.kind));
  }
  std::string operator()(const err::InvalidVersion& e) const {
    if (!e.version) return "InvalidVersion(None)";
    return fmt::format("InvalidVersion(Some({}))", format_version_name(*e.version));
  }
  std::string operator()(const err::Decompress& e) const {
    return fmt::format("Decompress({})", store::compression_type_name(e.type));
  }
  std::string operator()(const err::InvalidTrailer&) const { return "InvalidTrailer"; }
  std::string operator()(const err::InvalidTag& e) const {
    return fmt::format("InvalidTag(({:?}, {}))", std::string_view(e.name), e.value);
  }
  std::string operator()(const err::Poisoned&) const { return "Poisoned"; }
  std::string operator()(const err::KeyspaceDeleted&) const { return "KeyspaceDeleted"; }
  std::string operator()(const err::Locked&) const { return "Locked"; }
  std::string operator()(const err::Unrecoverable&) const { return "Unrecoverable"; }
};

}  // namespace

std::string Error::debug() const { return std::visit(DebugVisitor{}, *p_); }

}  // namespace quelm::ostrel
