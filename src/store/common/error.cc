#include "store/common/error.h"

#include <fmt/format.h>

#include <cerrno>

namespace quelm::store {

namespace {

struct DebugVisitor {
  std::string operator()(const IoError& e) const { return "Io(" + e.debug() + ")"; }
  std::string operator()(const err::Decompress& e) const {
    return fmt::format("Decompress({})", compression_type_name(e.type));
  }
  std::string operator()(const err::InvalidVersion& e) const {
    return fmt::format("InvalidVersion({})", e.version);
  }
  std::string operator()(const err::Unrecoverable&) const { return "Unrecoverable"; }
  std::string operator()(const err::ChecksumMismatch& e) const {
    return fmt::format("ChecksumMismatch {{ got: {}, expected: {} }}", e.got.debug(), e.expected.debug());
  }
  std::string operator()(const err::InvalidTag& e) const {
    return fmt::format("InvalidTag(({:?}, {}))", std::string_view(e.name), e.value);
  }
  std::string operator()(const err::InvalidTrailer&) const { return "InvalidTrailer"; }
  std::string operator()(const err::InvalidHeader& e) const {
    return fmt::format("InvalidHeader({:?})", std::string_view(e.name));
  }
  std::string operator()(const err::Utf8& e) const {
    std::string len = e.error_len ? fmt::format("Some({})", *e.error_len) : "None";
    return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})", e.valid_up_to, len);
  }
};

}  // namespace

std::string Error::debug() const { return std::visit(DebugVisitor{}, *p_); }

IoError unexpected_eof(std::string message) { return IoError::other(std::move(message), "UnexpectedEof"); }
IoError invalid_input(std::string message) { return IoError::other(std::move(message), "InvalidInput"); }
IoError invalid_data(std::string message) { return IoError::other(std::move(message), "InvalidData"); }

IoError last_os_error(std::string_view context) { return IoError::from_errno(errno, context); }

}  // namespace quelm::store
