/*
 * Renders each cause of a store error as text, builds I/O errors that carry a kind name, and
 * separates damage from other failures. BasicError::debug reaches the right debug_form by the type
 * of the cause. damage_in uses both parts: is_damage decides whether the path is added, and the
 * debug text serves as the cause when an error brings no wording of its own.
 */
#include "store/common/error.h"

#include <fmt/format.h>

#include <cerrno>

#include "store/common/compression.h"

namespace quelm::store {

std::string debug_form(const IoError& e) { return "Io(" + e.debug() + ")"; }
std::string debug_form(const err::Decompress& e) {
  return fmt::format("Decompress({})", compression_type_name(e.type));
}
std::string debug_form(const err::InvalidVersion& e) { return fmt::format("InvalidVersion({})", e.version); }
std::string debug_form(const err::Unrecoverable& e) {
  return e.detail.empty() ? "Unrecoverable" : fmt::format("Unrecoverable({:?})", e.detail);
}
std::string debug_form(const err::ChecksumMismatch& e) {
  return fmt::format("ChecksumMismatch {{ got: {}, expected: {} }}", e.got.debug(), e.expected.debug());
}
std::string debug_form(const err::InvalidTag& e) {
  return fmt::format("InvalidTag(({:?}, {}))", std::string_view(e.name), e.value);
}
std::string debug_form(const err::InvalidTrailer&) { return "InvalidTrailer"; }
std::string debug_form(const err::InvalidHeader& e) {
  return fmt::format("InvalidHeader({:?})", std::string_view(e.name));
}
std::string debug_form(const err::Utf8& e) {
  std::string len = e.error_len ? fmt::format("Some({})", *e.error_len) : "None";
  return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})", e.valid_up_to, len);
}

IoError unexpected_eof(std::string message) { return IoError::other(std::move(message), "UnexpectedEof"); }
IoError invalid_input(std::string message) { return IoError::other(std::move(message), "InvalidInput"); }
IoError invalid_data(std::string message) { return IoError::other(std::move(message), "InvalidData"); }

// A nonzero code means a system call failed, which is no damage whatever the kind says.
bool is_damage(const IoError& e) { return e.code == 0 && (e.kind == "InvalidData" || e.kind == "UnexpectedEof"); }

bool is_damage(const Error& e) {
  if (const IoError* io = e.get_if<IoError>()) return is_damage(*io);
  // Every cause other than I/O and InvalidVersion counts as damage, Unrecoverable included.
  return e.get_if<err::InvalidVersion>() == nullptr;
}

Error damage_in(std::string_view path, Error e) {
  if (!is_damage(e)) return e;
  const err::Unrecoverable* named = e.get_if<err::Unrecoverable>();
  // Callers at several levels may pass the same error through with the same path, and this keeps
  // the prefix from being added twice.
  if (named != nullptr && named->detail.find(path) != std::string::npos) return e;
  std::string cause = e.debug();
  // The bare detail or description replaces the debug form, so that no Unrecoverable(...) or
  // Io(...) wrapper ends up inside the new text. An InvalidTrailer keeps its debug form: for path
  // "t/7" the detail is "t/7 is damaged: InvalidTrailer".
  if (named != nullptr && !named->detail.empty()) cause = named->detail;
  if (const IoError* io = e.get_if<IoError>()) cause = io->description;
  return Error::unrecoverable(fmt::format("{} is damaged: {}", path, cause));
}

IoError out_of_memory(std::string_view what) { return IoError::from_errno(ENOMEM, what); }

IoError last_os_error(std::string_view context) { return IoError::from_errno(errno, context); }

}  // namespace quelm::store
