/*
 * Renders a container error as one line of text, choosing the form by the alternative its variant
 * holds; an I/O error's own text is nested inside.
 */
#include "store/packlet/error.h"

#include <fmt/format.h>

namespace quelm::store::packlet {

std::string Error::debug() const {
  struct V {
    std::string operator()(const IoError& e) const { return "Io(" + e.debug() + ")"; }
    std::string operator()(const err::InvalidHeader&) const { return "InvalidHeader"; }
    std::string operator()(const err::InvalidVersion&) const { return "InvalidVersion"; }
    std::string operator()(const err::UnsupportedChecksumType&) const { return "UnsupportedChecksumType"; }
    std::string operator()(const err::ChecksumMismatch& e) const {
      // Doubled braces are fmt's escape for a literal brace, so the output has single ones.
      return fmt::format("ChecksumMismatch {{ got: {}, expected: {} }}", e.got.debug(), e.expected.debug());
    }
  };
  return std::visit(V{}, v);
}

}  // namespace quelm::store::packlet
