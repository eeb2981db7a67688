#include "vector.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/log.h"
#include "convert.h"
#include "types.h"

// `__array_interface__` declares "<f4" and hands out the floats' bytes as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the vector buffers assume a little-endian machine");

namespace quelm::py {

bool native_format(const char* format, char code) {
  if (format == nullptr) return false;
  if (format[0] == '@' || format[0] == '=' || format[0] == '<') ++format;
  return format[0] == code && format[1] == '\0';
}

namespace {

constexpr const char* kLogTarget = "quelmdb_py::vector";

// --- reading numbers ----------------------------------------------------------------------

// Whether every float is finite: one pass over the bits (an all-ones exponent is an
// infinity or a NaN) that the compiler turns into vector instructions.
bool all_finite(const float* values, size_t n) {
  uint32_t special = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto bits = std::bit_cast<uint32_t>(values[i]);
    special |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return special == 0;
}

// Raises ValueError for the first element that is not finite; `source` gives the value read
// for that element (a double, printed in plain decimal).
template <class Source>
bool check_finite(const std::vector<float>& values, Source&& source) {
  if (all_finite(values.data(), values.size())) return true;
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    const double d = source(i);
    if (std::isfinite(d)) {
      PyErr_Format(PyExc_ValueError, "vector[%zu] is out of range for f32 (got %s)", i, plain_decimal(d).c_str());
    } else {
      PyErr_Format(PyExc_ValueError, "vector[%zu] must be finite, got %s", i, plain_decimal(d).c_str());
    }
    return false;
  }
  return true;
}

double f64_at(const char* base, size_t i) {
  double d;
  std::memcpy(&d, base + i * sizeof d, sizeof d);  // the buffer need not be aligned
  return d;
}

void log_precision_loss(const char* base, const std::vector<float>& narrowed) {
  if (!log_enabled()) return;
  for (size_t i = 0; i < narrowed.size(); ++i) {
    const double d = f64_at(base, i);
    const double delta = std::fabs(static_cast<double>(narrowed[i]) - d);
    if (delta > 1e-7) {
      log_debug(kLogTarget, fmt::format("Precision loss casting f64 {} to f32: delta={}", plain_decimal(d),
                                        plain_decimal(delta)));
    }
  }
}

enum class BufferRead { kDone, kFailed, kNotFloat };

constexpr const char kExpectedVector[] = "Expected a list of floats or a NumPy array (buffer protocol). Got: ";

// Raw bytes would pass for a sequence of small integers: b"\x00\x00\x80\x3f" is four
// numbers, not the float 1.0 a caller may mean. `what` names the object.
void refuse_raw_bytes(const std::string& what) {
  PyErr_Format(PyExc_TypeError, "%s%s (raw bytes are not read as floats; pass numpy.frombuffer(data, "
               "numpy.float32) for packed floats)", kExpectedVector, what.c_str());
}

// Whether a buffer format names single bytes ("b", "B" or "c"; byte order means nothing to
// them).
bool byte_format(const char* format) {
  if (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' || format[0] == '!') ++format;
  return (format[0] == 'b' || format[0] == 'B' || format[0] == 'c') && format[1] == '\0';
}

// Reads a one-dimensional buffer of native 32-bit floats, or a C-contiguous one of native
// 64-bit floats. A buffer of more dimensions is refused whatever it holds: flattened, a
// matrix would pass for one long vector; so is a memoryview of bytes, as raw bytes are. Any
// other buffer is left to the sequence reader.
BufferRead read_float_buffer(PyObject* obj, std::vector<float>* out) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    return BufferRead::kNotFloat;
  }
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  if (view.ndim > 1) {
    PyErr_Format(PyExc_TypeError, "%san array of %d dimensions (a vector has one)", kExpectedVector, view.ndim);
    return BufferRead::kFailed;
  }
  // A view of raw bytes, the usual way to hand over data without a copy, is bytes as much as
  // bytes are. An array of 8-bit integers (a NumPy int8 embedding) holds numbers, as its type
  // says, and is read as a sequence of them.
  const char* format = view.format == nullptr ? "B" : view.format;  // none given: unsigned bytes
  if (PyMemoryView_Check(obj) && view.itemsize == 1 && byte_format(format)) {
    refuse_raw_bytes(fmt::format("{} of format '{}'", type_name_of(obj), format));
    return BufferRead::kFailed;
  }
  const bool contiguous = PyBuffer_IsContiguous(&view, 'C') != 0;

  if (view.itemsize == 4 && native_format(view.format, 'f')) {
    out->resize(static_cast<size_t>(view.len) / 4);
    if (out->empty()) {
      // Nothing to copy; an empty vector's data() may be null, which memcpy must not get.
    } else if (contiguous) {
      std::memcpy(out->data(), view.buf, out->size() * 4);
    } else if (PyBuffer_ToContiguous(out->data(), &view, view.len, 'C') < 0) {
      PyErr_Clear();
      return BufferRead::kNotFloat;
    }
    return check_finite(*out, [&](size_t i) { return double{(*out)[i]}; }) ? BufferRead::kDone
                                                                          : BufferRead::kFailed;
  }
  if (view.itemsize == 8 && native_format(view.format, 'd') && contiguous) {
    const auto* base = static_cast<const char*>(view.buf);
    out->resize(static_cast<size_t>(view.len) / 8);
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<float>(f64_at(base, i));
    if (!check_finite(*out, [&](size_t i) { return f64_at(base, i); })) return BufferRead::kFailed;
    log_precision_loss(base, *out);
    return BufferRead::kDone;
  }
  return BufferRead::kNotFloat;
}

// Each element of a sequence (not a str) through the interpreter's float conversion. The
// sequence is re-measured on every step: a `__float__` may shrink it.
bool read_numbers(PyObject* obj, std::vector<double>* out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of numbers");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name_of(obj).c_str());
    return false;
  }
  PyRef seq(PySequence_Fast(obj, "expected a sequence of numbers"));
  if (!seq) return false;
  out->reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
    const double d = PyFloat_AsDouble(item.get());
    if (d == -1.0 && PyErr_Occurred()) return false;
    out->push_back(d);
  }
  return true;
}

// Re-raises the current error as TypeError "<lead><type>: <text>".
void rewrap_current_error(const char* lead) {
  PyRef exc = fetch_exception();
  PyRef qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), "__qualname__"));
  std::string name = qualname ? str_of(qualname.get()) : type_name_of(exc.get());
  PyErr_Clear();
  PyRef text(PyObject_Str(exc.get()));
  std::string message;
  if (text) {
    auto s = utf8_of(text.get());
    if (s) message = std::string(*s);
  }
  if (!text || PyErr_Occurred()) {
    PyErr_Clear();
    message = "<exception str() failed>";
  }
  PyErr_Format(PyExc_TypeError, "%s%s: %s", lead, name.c_str(), message.c_str());
}

// Re-raises the current error with the same type, its message led by "argument '<name>': ".
void name_argument_in_error(const char* argument) {
  PyRef exc = fetch_exception();
  const std::string message = str_of(exc.get());
  PyErr_Format(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), "argument '%s': %s", argument, message.c_str());
}

std::optional<std::vector<float>> from_sequence(PyObject* obj) {
  std::vector<double> numbers;
  if (!read_numbers(obj, &numbers)) {
    rewrap_current_error(kExpectedVector);
    return std::nullopt;
  }
  std::vector<float> out(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) out[i] = static_cast<float>(numbers[i]);
  if (!check_finite(out, [&](size_t i) { return numbers[i]; })) return std::nullopt;
  return out;
}

// The floats of a constructor or `__setstate__` argument: any sequence of numbers, narrowed,
// with no finiteness check (a Vector only carries what it is given).
std::optional<std::vector<float>> floats_of_argument(PyObject* obj, const char* argument) {
  std::vector<double> numbers;
  if (!read_numbers(obj, &numbers)) {
    name_argument_in_error(argument);
    return std::nullopt;
  }
  return std::vector<float>(numbers.begin(), numbers.end());
}

// --- the classes --------------------------------------------------------------------------

// Re-entrance guard of one object: many shared borrows or one exclusive borrow at a time.
class Borrow {
 public:
  enum Mode { kShared, kExclusive };
  Borrow(int& flag, Mode mode) : flag_(flag), mode_(mode) {
    if (mode == kShared ? flag < 0 : flag != 0) {
      PyErr_SetString(PyExc_RuntimeError, mode == kShared ? "Already mutably borrowed" : "Already borrowed");
      return;
    }
    flag = mode == kShared ? flag + 1 : -1;
    held_ = true;
  }
  ~Borrow() {
    if (held_) flag_ = mode_ == kShared ? flag_ - 1 : 0;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool held() const { return held_; }

 private:
  int& flag_;
  Mode mode_;
  bool held_ = false;
};

struct VectorBody {
  explicit VectorBody(std::vector<float> values) : data(std::move(values)) {}
  std::vector<float> data;
  int borrow = 0;  // >0: shared borrows, -1: exclusively borrowed
};
struct VectorObject {
  PyObject_HEAD
  VectorBody body;
};

struct VectorIterBody {
  explicit VectorIterBody(std::vector<float> values) : data(std::move(values)) {}
  std::vector<float> data;
  size_t next = 0;
  int borrow = 0;
};
struct VectorIterObject {
  PyObject_HEAD
  VectorIterBody body;
};

VectorBody& body_of(PyObject* self) { return reinterpret_cast<VectorObject*>(self)->body; }

// The shortest text that reads back to the same 32-bit value, whole numbers with ".0".
std::string short_float(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

PyObject* vector_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kKeywords[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:Vector", const_cast<char**>(kKeywords), &data)) return nullptr;
  // Without `data` the Vector starts empty: that is how pickle and copy recreate one before
  // `__setstate__` restores its elements.
  std::vector<float> values;
  if (data != nullptr) {
    auto read = floats_of_argument(data, "data");
    if (!read) return nullptr;
    values = std::move(*read);
  }
  return reinterpret_cast<PyObject*>(new_instance<VectorObject>(type, std::move(values)));
}

Py_ssize_t vector_len(PyObject* self) {
  Borrow borrow(body_of(self).borrow, Borrow::kShared);
  if (!borrow.held()) return -1;
  return static_cast<Py_ssize_t>(body_of(self).data.size());
}

PyObject* vector_subscript(PyObject* self, PyObject* idx) {
  PyRef index(PyNumber_Index(idx));
  Py_ssize_t i = index ? PyLong_AsSsize_t(index.get()) : -1;
  if (PyErr_Occurred()) {
    name_argument_in_error("idx");
    return nullptr;
  }
  Borrow borrow(body_of(self).borrow, Borrow::kShared);
  if (!borrow.held()) return nullptr;
  const auto& data = body_of(self).data;
  const auto n = static_cast<Py_ssize_t>(data.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "vector index out of range");
    return nullptr;
  }
  return PyFloat_FromDouble(data[static_cast<size_t>(i)]);
}

PyObject* vector_iter(PyObject* self) {
  Borrow borrow(body_of(self).borrow, Borrow::kShared);
  if (!borrow.held()) return nullptr;
  PyTypeObject* type = vector_iter_type();
  if (type == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(new_instance<VectorIterObject>(type, body_of(self).data));
}

PyObject* vector_repr(PyObject* self) {
  Borrow borrow(body_of(self).borrow, Borrow::kShared);
  if (!borrow.held()) return nullptr;
  const auto& data = body_of(self).data;
  std::string text;
  if (data.size() <= 6) {
    text = "Vector([";
    for (size_t i = 0; i < data.size(); ++i) {
      if (i > 0) text += ", ";
      text += short_float(data[i]);
    }
    text += "])";
  } else {
    text = fmt::format("Vector([{:.4f}, ..., {:.4f}], dim={})", data.front(), data.back(), data.size());
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* vector_getstate(PyObject* self, PyObject*) {
  Borrow borrow(body_of(self).borrow, Borrow::kShared);
  if (!borrow.held()) return nullptr;
  const auto& data = body_of(self).data;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(data.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < data.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(data[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* vector_setstate(PyObject* self, PyObject* state) {
  Borrow borrow(body_of(self).borrow, Borrow::kExclusive);
  if (!borrow.held()) return nullptr;
  auto values = floats_of_argument(state, "state");
  if (!values) return nullptr;  // the old elements stay
  body_of(self).data.swap(*values);
  Py_RETURN_NONE;
}

PyObject* vector_array_interface(PyObject* self, void*) {
  Borrow borrow(body_of(self).borrow, Borrow::kShared);
  if (!borrow.held()) return nullptr;
  return array_interface_dict(body_of(self).data).release();
}

PyObject* vector_iter_next(PyObject* self) {
  auto& body = reinterpret_cast<VectorIterObject*>(self)->body;
  Borrow borrow(body.borrow, Borrow::kExclusive);
  if (!borrow.held()) return nullptr;
  if (body.next >= body.data.size()) {
    PyErr_SetString(PyExc_StopIteration, "end of iteration");
    return nullptr;
  }
  return PyFloat_FromDouble(body.data[body.next++]);
}

PyMethodDef kVectorMethods[] = {
    {"__getstate__", vector_getstate, METH_NOARGS,
     "__getstate__($self, /)\n--\n\nSupport ``__getstate__`` / ``__setstate__`` for pickle compatibility."},
    {"__setstate__", vector_setstate, METH_O,
     "__setstate__($self, state, /)\n--\n\nReplace the elements with ``state``, a sequence of numbers."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kVectorGetSet[] = {
    {"__array_interface__", vector_array_interface, nullptr,
     "The NumPy array interface. NumPy receives an owned copy of the data as ``bytes``, so the\n"
     "resulting array never aliases this Vector's memory.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kVectorSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Vector(data)\n--\n\n"
                    "A vector wrapper that exposes f32 data to NumPy via `__array_interface__`\n"
                    "with an *owned* buffer copy (safe under drop/mutation), while remaining\n"
                    "sequence-iterable for pure-Python consumers.")},
    {Py_tp_new, reinterpret_cast<void*>(vector_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<VectorObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_mp_length, reinterpret_cast<void*>(vector_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(vector_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(vector_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(vector_repr)},
    {Py_tp_methods, kVectorMethods},
    {Py_tp_getset, kVectorGetSet},
    {0, nullptr},
};
PyType_Spec kVectorSpec = {"quelmdb_py.Vector", sizeof(VectorObject), 0, 0, kVectorSlots};

PyType_Slot kVectorIterSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Iterator for ``Vector`` that lets Python iterate over the elements\n"
                    "without first converting the whole vector to a list.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<VectorIterObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(vector_iter_next)},
    {0, nullptr},
};
PyType_Spec kVectorIterSpec = {"quelmdb_py.VectorIter", sizeof(VectorIterObject), 0, 0, kVectorIterSlots};

PyOnceCell g_vector_class;       // guarded by the interpreter lock
PyOnceCell g_vector_iter_class;  // guarded by the interpreter lock

}  // namespace

PyRef array_interface_dict(std::span<const float> values) {
  PyRef dict(PyDict_New());
  PyRef shape(Py_BuildValue("(n)", static_cast<Py_ssize_t>(values.size())));
  PyRef typestr(PyUnicode_FromString("<f4"));
  PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                        static_cast<Py_ssize_t>(values.size() * sizeof(float))));
  PyRef version(PyLong_FromLong(3));
  if (!dict || !shape || !typestr || !bytes || !version) return PyRef();
  if (PyDict_SetItemString(dict.get(), "shape", shape.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "typestr", typestr.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "data", bytes.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "version", version.get()) < 0) {
    return PyRef();
  }
  return dict;
}

PyTypeObject* vector_type() { return class_in_cell(g_vector_class, &kVectorSpec); }
PyTypeObject* vector_iter_type() { return class_in_cell(g_vector_iter_class, &kVectorIterSpec); }

PyRef new_vector(std::vector<float> values) {
  PyTypeObject* type = vector_type();
  if (type == nullptr) return PyRef();
  return PyRef(reinterpret_cast<PyObject*>(new_instance<VectorObject>(type, std::move(values))));
}

std::optional<std::vector<float>> extract_vector(PyObject* obj) {
  PyTypeObject* vector_class = vector_type();
  if (vector_class == nullptr) return std::nullopt;
  if (Py_TYPE(obj) == vector_class) {
    Borrow borrow(body_of(obj).borrow, Borrow::kShared);
    if (!borrow.held()) return std::nullopt;
    std::vector<float> values = body_of(obj).data;
    if (!check_finite(values, [&](size_t i) { return double{values[i]}; })) return std::nullopt;
    return values;
  }
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    refuse_raw_bytes(type_name_of(obj));
    return std::nullopt;
  }
  if (PyObject_CheckBuffer(obj)) {
    std::vector<float> values;
    switch (read_float_buffer(obj, &values)) {
      case BufferRead::kDone: return values;
      case BufferRead::kFailed: return std::nullopt;
      case BufferRead::kNotFloat: break;
    }
  }
  return from_sequence(obj);
}

std::optional<PyRef> try_numpy_array(std::span<const float> values) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return std::nullopt;
    PyErr_Clear();
    return PyRef();
  }
  PyRef array(PyObject_GetAttrString(numpy.get(), "array"));
  if (!array) return std::nullopt;
  PyRef vector = new_vector(std::vector<float>(values.begin(), values.end()));
  if (!vector) return std::nullopt;
  PyRef result(PyObject_CallOneArg(array.get(), vector.get()));
  if (!result) return std::nullopt;
  return result;
}

}  // namespace quelm::py
