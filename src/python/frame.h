// The per-call frame of every gated method: how a method reads its arguments and how it
// runs one engine call.
//
// A method binds its arguments (PyArg_ParseTupleAndKeywords, so binding errors read as the
// interpreter's), extracts them in signature order with the extract_* functions below, and
// hands the rest to `run_frame`:
//   1. enter the gate, or raise RuntimeError "database is closing";
//   2. `convert()` with the interpreter lock: the method's complex arguments into owned
//      engine values (and its handle copy);
//   3. `call(args)` with the lock released; it touches no Python object and returns a
//      Result, whose Error travels as a value;
//   4. drop the owned arguments, take the lock back, map an Error to its exception here, on
//      the calling thread, and leave the gate;
//   5. `finish(value)` with the lock: the result as Python objects.
// The guard leaves the gate on every way out, so a failed call never keeps `close` waiting.
//
// Everything here runs on the calling Python thread.
#pragma once

#include "py_ref.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "errors.h"
#include "op_gate.h"

namespace quelm::py {

// --- parameter extraction ---------------------------------------------------------------
//
// `arg` is a bound argument, or nullptr when it was omitted: then the output keeps its
// default. A wrong type raises TypeError "'<type>' object is not an instance of '<type>'"
// ("'None' is not an instance of '<type>'"), an integer raises the interpreter's TypeError
// or OverflowError; every failure carries the note "while processing '<param>'".

// A str (or subclass), as owned UTF-8 text; a lone surrogate raises UnicodeEncodeError.
bool extract_text(PyObject* arg, const char* param, std::string* out);
// A bool, or NumPy's boolean scalar.
bool extract_flag(PyObject* arg, const char* param, bool* out);
// A dict (or subclass); `out` borrows it.
bool extract_dict(PyObject* arg, const char* param, PyObject** out);
// An int, or an object with `__index__`, that fits T: uint32_t, uint64_t, int64_t or u128.
template <class T>
bool extract_int(PyObject* arg, const char* param, T* out);

// A parameter whose default is None: omitted or None gives nullopt.
template <class T, class Extract>
bool extract_optional(PyObject* arg, const char* param, std::optional<T>* out, Extract&& extract) {
  if (arg == nullptr || arg == Py_None) {
    out->reset();
    return true;
  }
  T value{};
  if (!extract(arg, param, &value)) return false;
  *out = std::move(value);
  return true;
}
// The same for a dict: omitted or None leaves `*out` nullptr.
inline bool extract_optional_dict(PyObject* arg, const char* param, PyObject** out) {
  if (arg == nullptr || arg == Py_None) {
    *out = nullptr;
    return true;
  }
  return extract_dict(arg, param, out);
}

// Adds "while processing '<param>'" to the raised exception (`add_note`, or the `__notes__`
// list before Python 3.11). The exception stays raised.
void note_parameter(const char* param);
// The same with the note's whole text.
void add_exception_note(const char* text);

// --- the call ----------------------------------------------------------------------------

namespace detail {

// Runs `fn` (which needs the interpreter lock); a C++ exception escaping it becomes the
// matching Python error and R{} is returned.
template <class R, class Fn>
R catch_cpp(Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return R{};
}

inline void describe(const std::exception& e, std::string* out) noexcept {
  try {
    *out = e.what();
  } catch (...) {
    // Out of memory: the message stays empty.
  }
}

}  // namespace detail

// One gated engine call (see the top of this file). `convert` returns std::optional<Args>
// (nullopt: a Python error is set); `call` takes Args& and returns Result<T>; `finish` takes
// T (or nothing for Result<void>) and returns a new reference or nullptr with an error set.
template <class Convert, class Call, class Finish>
PyObject* run_frame(OpGate& gate, Convert&& convert, Call&& call, Finish&& finish) {
  std::optional<OpGuard> guard = gate.try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return nullptr;
  }
  using ArgsOpt = std::invoke_result_t<Convert&>;
  ArgsOpt args = detail::catch_cpp<ArgsOpt>(convert);
  if (!args) return nullptr;

  using R = std::invoke_result_t<Call&, typename ArgsOpt::value_type&>;
  std::optional<R> result;
  bool out_of_memory = false;
  std::string failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    result.emplace(call(*args));
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const std::exception& e) {
    detail::describe(e, &failure);
  } catch (...) {
    // Not a std::exception: the message stays empty.
  }
  args.reset();  // the owned arguments go before the lock is taken back
  Py_END_ALLOW_THREADS

  if (!result) {
    guard.reset();
    if (out_of_memory) {
      PyErr_NoMemory();
    } else {
      PyErr_SetString(PyExc_RuntimeError, failure.empty() ? "the engine call failed" : failure.c_str());
    }
    return nullptr;
  }
  if (!*result) {
    PyRef exc = map_quelm_error(std::move(*result).error());
    guard.reset();
    raise_exception(std::move(exc));
    return nullptr;
  }
  guard.reset();
  if constexpr (std::is_void_v<typename R::value_type>) {
    return detail::catch_cpp<PyObject*>([&] { return finish(); });
  } else {
    return detail::catch_cpp<PyObject*>([&] { return finish(std::move(**result)); });
  }
}

}  // namespace quelm::py
