// The module's exception classes and the mapping of engine errors onto them.
//
// `Error` ("quelmdb_py.Error", based on RuntimeError) and its ten subclasses are created once
// per process, on first use, and never replaced, so every client and thread sees the same
// class objects. `map_quelm_error` turns an engine Error into a ready-to-raise instance: the
// class, `code`, `retriable` and `hint` come from one row per variant position, the message
// is the error's display text unchanged.
//
// Everything here needs the interpreter lock; `map_quelm_error` stops the process when called
// without it (an engine error crossing an unlocked section travels as an Error value and is
// mapped by the calling thread once the lock is back).
#pragma once

#include "py_ref.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace quelm::py {

// The exception classes, in declaration order.
enum class ExcClass : uint8_t {
  Error,
  NotFound,
  Validation,
  Corrupt,
  Storage,
  Conflict,
  Unsupported,
  ResourceLimit,
  Busy,
  NoVector,
  Timeout,
};
inline constexpr size_t kExcClassCount = 11;

// The class's bare Python name ("Error", "NotFoundError", ...).
const char* exception_class_name(ExcClass c);

// The class object (a borrowed reference), created on first use; nullptr with the
// interpreter's error set when it cannot be created (a later call tries again).
PyObject* exception_class(ExcClass c);

// One row of the mapping, chosen by the Error variant's position.
struct ErrorRow {
  ExcClass cls;
  const char* code;
  bool retriable;
  const char* hint;  // nullptr: the attribute is None
};
extern const std::array<ErrorRow, kErrorVariantCount> kErrorRows;

// The exception instance to raise for `error` (never empty). Should the class itself not be
// creatable (out of memory), the interpreter's own error of that attempt is returned instead.
PyRef map_quelm_error(Error error);

}  // namespace quelm::py
