// Result<T>: the value of a fallible operation or the Error that stopped it. No C++
// exception crosses a subsystem boundary; failures travel in these values.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace quelm {

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// The value of an I/O operation or the IoError that stopped it; core and store errors both
// take an IoError as it is.
template <class T>
using IoResult = tl::expected<T, IoError>;
inline tl::unexpected<IoError> io_fail(IoError e) { return tl::unexpected<IoError>(std::move(e)); }

namespace detail {
// The value of a successful result; nothing for a void one (tl::expected<void> has no value()).
template <class T, class E>
T try_unwrap(tl::expected<T, E>&& r) { return std::move(r).value(); }
template <class E>
void try_unwrap(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace quelm

// Evaluates a Result-returning expression; on failure returns its error from the enclosing
// function (which may use any tl::expected whose error type accepts it), otherwise yields
// the value. Works for Result<void> too. Never after the first element of a braced
// initialiser: GCC does not destroy the members already built when the statement expression
// returns, so whatever they own leaks; take the value into a local first.
#define QUELM_TRY(expr)                                                  \
  ({                                                                     \
    auto&& quelm_try_result_ = (expr);                                   \
    if (!quelm_try_result_) [[unlikely]]                                 \
      return ::tl::unexpected(std::move(quelm_try_result_).error());     \
    ::quelm::detail::try_unwrap(std::move(quelm_try_result_));           \
  })
