/*
 * Turns single bound arguments into C++ values and attaches the parameter note to whatever
 * exception a failed extraction raised. Each extractor leaves the output alone for an omitted
 * argument, checks or converts the object, and writes the output only on success. Integers first
 * become an exact Python int and then go through the `index_as` overload for the target width. All
 * of it works on the interpreter's current exception, so the lock must be held.
 */
#include "frame.h"

#include <cstdint>
#include <string>

#include "base/id128.h"
#include "convert.h"

namespace quelm::py {
namespace {

// Needs an exception already set; returning false lets an extractor add the note and fail in one
// statement.
bool failed_on(const char* param) {
  note_parameter(param);
  return false;
}

// The value of an index object as T; the interpreter's OverflowError when it does not fit.
bool index_as(PyObject* index, uint64_t* out) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  // The all-ones result is both the error marker and the valid value 2^64-1, so only a pending
  // exception tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool index_as(PyObject* index, uint32_t* out) {
  uint64_t v = 0;
  if (!index_as(index, &v)) return false;
  // 4294967296 passes the 64-bit read and is stopped here; the cast below would turn it into 0.
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool index_as(PyObject* index, int64_t* out) {
  const long long v = PyLong_AsLongLong(index);
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool index_as(PyObject* index, u128* out) {
  PyRef zero(PyLong_FromLong(0));
  if (!zero) return false;
  // The sign is tested before any bits are read, because the masked read further down would wrap a
  // negative number without an error.
  const int negative = PyObject_RichCompareBool(index, zero.get(), Py_LT);
  if (negative < 0) return false;
  if (negative == 1) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    return false;
  }
  PyRef shift(PyLong_FromLong(64));
  PyRef high_part(shift ? PyNumber_Rshift(index, shift.get()) : nullptr);
  if (!high_part) return false;
  uint64_t high = 0;
  if (!index_as(high_part.get(), &high)) return false;  // OverflowError beyond 128 bits
  // The masked read keeps the low 64 bits and ignores the rest: 2^64+5 gives high 1 and low 5,
  // joined again below.
  const unsigned long long low = PyLong_AsUnsignedLongLongMask(index);
  if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = (u128{high} << 64) | low;
  return true;
}

}  // namespace

void note_parameter(const char* param) {
  const std::string text = std::string("while processing '") + param + "'";
  add_exception_note(text.c_str());
}

void add_exception_note(const char* text) {
  // The exception is taken out first so that the calls below run with no error pending; the last
  // line raises it again.
  PyRef exc = fetch_exception();
  if (!exc) return;
  PyRef note(PyUnicode_FromString(text));
  if (note) {
#if PY_VERSION_HEX >= 0x030B0000
    PyRef added(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
#else
    PyRef notes(PyObject_GetAttrString(exc.get(), "__notes__"));
    if (!notes) {
      PyErr_Clear();
      notes = PyRef(PyList_New(0));
      if (notes && PyObject_SetAttrString(exc.get(), "__notes__", notes.get()) < 0) notes = PyRef();
    }
    if (notes && PyList_Check(notes.get())) PyList_Append(notes.get(), note.get());
#endif
  }
  PyErr_Clear();  // a note that cannot be added is dropped; the error itself stays
  raise_exception(std::move(exc));
}

bool extract_text(PyObject* arg, const char* param, std::string* out) {
  if (arg == nullptr) return true;
  if (!PyUnicode_Check(arg)) {
    raise_not_instance(arg, "str");
    return failed_on(param);
  }
  auto text = utf8_of(arg);
  if (!text) return failed_on(param);
  out->assign(text->data(), text->size());
  return true;
}

bool extract_flag(PyObject* arg, const char* param, bool* out) {
  if (arg == nullptr) return true;
  if (!is_bool_like(arg)) {
    raise_not_instance(arg, "bool");
    return failed_on(param);
  }
  const int truth = PyObject_IsTrue(arg);
  if (truth < 0) return failed_on(param);
  *out = truth == 1;
  return true;
}

bool extract_dict(PyObject* arg, const char* param, PyObject** out) {
  if (arg == nullptr) return true;
  if (!PyDict_Check(arg)) {
    raise_not_instance(arg, "dict");
    return failed_on(param);
  }
  *out = arg;
  return true;
}

template <class T>
bool extract_int(PyObject* arg, const char* param, T* out) {
  // `PyNumber_Index` refuses floats and strings, while True passes as 1.
  if (arg == nullptr) return true;
  PyRef index(PyNumber_Index(arg));
  if (!index) return failed_on(param);
  T value{};
  if (!index_as(index.get(), &value)) return failed_on(param);
  *out = value;
  return true;
}

// The template's body is visible only here, so a further integer type needs both an `index_as`
// overload and a line in this list.
template bool extract_int<uint32_t>(PyObject*, const char*, uint32_t*);
template bool extract_int<uint64_t>(PyObject*, const char*, uint64_t*);
template bool extract_int<int64_t>(PyObject*, const char*, int64_t*);
template bool extract_int<u128>(PyObject*, const char*, u128*);

}  // namespace quelm::py
