/*
 * Converts Python objects to the engine's values, filters and sparse vectors, and engine values
 * back to Python objects. On the way in, py_any_to_value picks the kind of one object and hands
 * lists to list_to_value, while the py_dict_to_ functions walk their entries through
 * for_each_entry; on the way out, value_to_python does the reverse. A failed conversion returns an
 * empty result or false with a Python error set, and callers pass it on without raising again. The
 * helpers that describe an object for a message swallow their own errors instead. Code that
 * touches Python objects here needs the interpreter lock held.
 */
#include "convert.h"

#include <datetime.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/rfc3339.h"

namespace quelm::py {
namespace {

constexpr const char* kIntOutOfRange = "Int field value out of range for a signed 64-bit integer.";

// The datetime C API, imported on first use (this translation unit's PyDateTimeAPI).
bool datetime_api_ready() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  // A failed import has already set its error, so callers return at once without raising another.
  return PyDateTimeAPI != nullptr;
}

// Python's bool is a subclass of int and passes this test, so code that must tell the two apart
// asks is_bool_like first. The second check admits other integer types, such as NumPy's, through
// `__index__`.
bool has_index(PyObject* obj) { return PyLong_Check(obj) || PyIndex_Check(obj); }

// Python's int passes this test too, as it can convert itself to float. Callers that choose a kind
// therefore ask has_index first; otherwise 3 would be stored as 3.0.
bool has_float(PyObject* obj) {
  if (PyFloat_Check(obj)) return true;
  const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  return nb != nullptr && nb->nb_float != nullptr;
}

// The value of an object with `__index__`; OverflowError outside the signed 64-bit range, the
// interpreter's TypeError for an object that is no integer.
std::optional<int64_t> index_to_i64(PyObject* obj) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  int overflow = 0;
  // Overflow is reported through the flag alone with no exception set, so the error is raised
  // here. For example 9223372036854775808, one above the largest signed 64-bit value, sets the
  // flag.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, kIntOutOfRange);
    return std::nullopt;
  }
  // -1 is a valid value as well as the failure mark, so only a pending error tells the two apart.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The interpreter's float conversion; nullopt with its error.
std::optional<double> to_double(PyObject* obj) {
  // An exact float is read directly, as its value cannot fail to convert. Subclasses and other
  // types go through the general call, which may run Python code.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
  return d;
}

void raise_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }
void raise_value_error(const std::string& text) { PyErr_SetString(PyExc_ValueError, text.c_str()); }

// --- date-times ---------------------------------------------------------------------------

enum class DateTimeKind { kInstant, kNotDateTime, kFailed };

// Returns a borrowed reference, Py_None for a naive datetime. Before Python 3.10 there is no
// accessor macro, and the flag has to be read first because a naive object is allocated without
// the tzinfo field.
PyObject* tzinfo_of(PyObject* dt) {
#if PY_VERSION_HEX >= 0x030A0000
  return PyDateTime_DATE_GET_TZINFO(dt);
#else
  auto* d = reinterpret_cast<PyDateTime_DateTime*>(dt);
  return d->hastzinfo ? d->tzinfo : Py_None;
#endif
}

// The UTC instant of a timezone-aware datetime whose tzinfo is UTC or gives a fixed offset
// (`utcoffset(None)`). A naive datetime, or one whose zone has no fixed offset, is no
// date-time here.
DateTimeKind aware_datetime(PyObject* obj, Timestamp* out) {
  // The type check below reads the datetime C API, so the API must be loaded before any object is
  // looked at, even one that is no datetime.
  if (!datetime_api_ready()) return DateTimeKind::kFailed;
  if (!PyDateTime_Check(obj)) return DateTimeKind::kNotDateTime;
  PyObject* tz = tzinfo_of(obj);
  if (tz == Py_None) return DateTimeKind::kNotDateTime;
  int64_t offset_us = 0;
  // The UTC singleton needs no call into Python, and its offset stays 0.
  if (tz != PyDateTime_TimeZone_UTC) {
    PyRef offset(PyObject_CallMethod(tz, "utcoffset", "O", Py_None));
    if (!offset) return DateTimeKind::kFailed;
    // A zone with daylight saving time, such as a zoneinfo region, answers None when asked without
    // a date. That is not an error: the caller goes on and treats the object as no date-time.
    if (!PyDelta_Check(offset.get())) return DateTimeKind::kNotDateTime;
    // A negative offset is stored with negative days and positive seconds, so both must be added.
    // For -05:00 the delta holds -1 day and 68400 seconds, giving -86400 + 68400 = -18000 seconds.
    offset_us = (int64_t{PyDateTime_DELTA_GET_DAYS(offset.get())} * 86400 +
                 PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1'000'000 +
                PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  }
  // The optional is read without a check because a datetime object can only hold a real calendar
  // date.
  const int64_t days = *days_from_civil(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj),
                                        PyDateTime_GET_DAY(obj));
  const int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(obj) * 3600 +
                          PyDateTime_DATE_GET_MINUTE(obj) * 60 + PyDateTime_DATE_GET_SECOND(obj);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  const int64_t utc_us = seconds * 1'000'000 + PyDateTime_DATE_GET_MICROSECOND(obj) - offset_us;
  int64_t whole = utc_us / 1'000'000;
  int64_t rest_us = utc_us % 1'000'000;
  // Division rounds toward zero, but the fraction of a Timestamp must not be negative. Half a
  // second before the epoch is -500000 microseconds: whole is 0 and the rest -500000, which
  // becomes whole -1 and rest 500000.
  if (rest_us < 0) {
    --whole;
    rest_us += 1'000'000;
  }
  *out = Timestamp{whole, static_cast<uint32_t>(rest_us * 1000)};
  return DateTimeKind::kInstant;
}

PyRef timestamp_to_python(const Timestamp& t) {
  if (!datetime_api_ready()) return PyRef();
  const CivilDate date = civil_from_days(t.days_since_epoch());
  // Python's datetime covers only the years 1 to 9999, so an engine timestamp outside them ends in
  // a ValueError here, before the year is narrowed to int.
  if (date.year < 1 || date.year > 9999) {
    PyErr_Format(PyExc_ValueError, "year %lld is out of range", static_cast<long long>(date.year));
    return PyRef();
  }
  const uint32_t sod = t.second_of_day();
  // Second 45296 of a day gives 12:34:56: 45296 / 3600 is 12, 754 % 60 is 34 and 45296 % 60 is 56.
  // Digits below a microsecond are dropped, so 1999 nanoseconds become 1 microsecond.
  return PyRef(PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(date.year), static_cast<int>(date.month), static_cast<int>(date.day),
      static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
      static_cast<int>(t.nanos / 1000), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
}

// --- values -------------------------------------------------------------------------------

std::optional<double> finite_field_float(PyObject* obj, const char* nan_text, const char* inf_text) {
  auto d = to_double(obj);
  if (!d) return std::nullopt;
  // Both refusals are TypeErrors. The texts come from the caller, so that a lone field and a list
  // element are reported differently.
  if (std::isnan(*d)) {
    PyErr_SetString(PyExc_TypeError, nan_text);
    return std::nullopt;
  }
  if (std::isinf(*d)) {
    PyErr_SetString(PyExc_TypeError, inf_text);
    return std::nullopt;
  }
  return d;
}

// Each element of a list by `one(item) -> optional<T>`. The list is re-measured on every
// step: a conversion running Python code may shrink it.
template <class T, class One>
std::optional<std::vector<T>> collect(PyObject* list, One&& one) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // The list lends its items, and the conversion may run Python code that removes this one, so a
    // reference is held until the item is converted.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    std::optional<T> v = one(item.get());
    // The first element that fails ends the walk with its error, and the elements collected so far
    // are thrown away.
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

std::optional<bool> list_bool(PyObject* item) {
  if (!is_bool_like(item)) {
    raise_type_error(fmt::format("List elements must all be bool, got '{}'", type_name_of(item)));
    return std::nullopt;
  }
  // The truth test of a NumPy scalar goes through its type and may fail, which is reported as -1.
  const int truth = PyObject_IsTrue(item);
  if (truth < 0) return std::nullopt;
  return truth == 1;
}

std::optional<Timestamp> list_date_time(PyObject* item) {
  Timestamp t;
  // A failed zone lookup keeps its own error; only an object that is no date-time, a naive
  // datetime included, gets the message below.
  switch (aware_datetime(item, &t)) {
    case DateTimeKind::kInstant: return t;
    case DateTimeKind::kFailed: return std::nullopt;
    case DateTimeKind::kNotDateTime: break;
  }
  PyErr_SetString(PyExc_TypeError, "List elements must be consistent datetime objects.");
  return std::nullopt;
}

std::optional<double> list_float(PyObject* item) {
  // Lets integers stand in a list that began with a float: [1.5, 2] gives 1.5 and 2.0. Booleans
  // count as integers here, so True gives 1.0.
  if (!PyFloat_Check(item) && has_index(item)) {
    // Integers keep their value check: one outside 64 bits is refused, not rounded.
    auto i = index_to_i64(item);
    if (!i) return std::nullopt;
    // An integer above 2^53 may still move to the nearest double: 9007199254740993 becomes
    // 9007199254740992.
    return static_cast<double>(*i);
  }
  return finite_field_float(item, "ListFloat elements cannot be NaN.", "ListFloat elements cannot be Infinity.");
}

std::optional<std::string> list_string(PyObject* item) {
  if (!PyUnicode_Check(item)) {
    raise_type_error(fmt::format("List elements must all be str, got '{}'", type_name_of(item)));
    return std::nullopt;
  }
  auto s = utf8_of(item);
  if (!s) return std::nullopt;
  // The view points into the Python string, so the text is copied before the string can go away.
  return std::string(*s);
}

// Passes a failed collect through with its error still set. T is deduced from both arguments, so a
// list factory that does not match the element type does not compile.
template <class T>
std::optional<Value> wrap(std::optional<std::vector<T>> items, Value (*make)(std::vector<T>)) {
  if (!items) return std::nullopt;
  return make(std::move(*items));
}

// The kind of a list is decided by its first element alone.
std::optional<Value> list_to_value(PyObject* list) {
  // With no element to decide the kind, an empty list is stored as a list of strings.
  if (PyList_GET_SIZE(list) == 0) return Value::list_string({});
  PyRef first = PyRef::borrow(PyList_GET_ITEM(list, 0));
  PyObject* f = first.get();
  if (f == Py_None) {
    PyErr_SetString(PyExc_TypeError, "List elements cannot be None.");
    return std::nullopt;
  }
  // Booleans are tested before integers because they would pass as integers too. The order shows
  // in mixed lists: [True, 2] is refused by list_bool, while [1, True] becomes the integers 1 and
  // 1.
  if (is_bool_like(f)) return wrap(collect<bool>(list, list_bool), Value::list_bool);
  if (has_index(f)) {
    if (!index_to_i64(f)) return std::nullopt;
    // An integer first element binds the rest: [1, 2.5] fails with a TypeError, because a float
    // has no `__index__`, whereas [2.5, 1] is accepted as floats.
    return wrap(collect<int64_t>(list, index_to_i64), Value::list_int);
  }
  Timestamp t;
  const DateTimeKind dt = aware_datetime(f, &t);
  if (dt == DateTimeKind::kFailed) return std::nullopt;
  if (dt == DateTimeKind::kInstant) return wrap(collect<Timestamp>(list, list_date_time), Value::list_date_time);
  if (has_float(f)) return wrap(collect<double>(list, list_float), Value::list_float);
  if (PyUnicode_Check(f)) return wrap(collect<std::string>(list, list_string), Value::list_string);
  raise_type_error(fmt::format(
      "Unsupported list element type '{}' (inferred from first element). All list elements must be the same "
      "type: bool, int, float, str, or datetime.",
      type_name_of(f)));
  return std::nullopt;
}

template <class T, class One>
PyRef list_to_python(const std::vector<T>& items, One&& one) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (size_t i = 0; i < items.size(); ++i) {
    // The list slot takes over the reference, so it is released from its PyRef first. If an item
    // cannot be made, the half-filled list is dropped; its empty slots are null, which a list
    // tolerates when freed.
    PyObject* item = one(items[i]).release();
    if (item == nullptr) return PyRef();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Bytes that are not valid UTF-8 do not fail the read; each becomes a lone surrogate, so the byte
// 0xFF turns into U+DCFF.
PyRef str_to_python(const std::string& s) {
  return PyRef(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}
PyRef int_to_python(int64_t v) { return PyRef(PyLong_FromLongLong(v)); }
PyRef float_to_python(double v) { return PyRef(PyFloat_FromDouble(v)); }
PyRef bool_to_python(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }

// Walks a dict in its order with owned references to each key and value (see the header).
template <class Fn>
bool for_each_entry(PyObject* dict, Fn&& fn) {
  // The size is noted before the walk because a dict that grows or shrinks makes the position of
  // PyDict_Next meaningless. It is compared after each callback, as a conversion can run Python
  // code that changes the dict.
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // PyDict_Next lends the key and value; holding references keeps both alive even if the
    // callback's Python code removes the entry.
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    if (!fn(key.get(), value.get())) return false;
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  return true;
}

// nullptr and None count as no dictionary; any other non-dict is a TypeError.
bool absent_or_dict(PyObject* obj, bool* absent) {
  *absent = obj == nullptr || obj == Py_None;
  // The return value reports only errors. A missing dictionary is a success, and the flag tells
  // the caller to use its empty result.
  if (*absent || PyDict_Check(obj)) return true;
  raise_not_instance(obj, "dict");
  return false;
}

std::optional<std::string> str_key(PyObject* key, const char* what) {
  if (!PyUnicode_Check(key)) {
    raise_type_error(fmt::format("{} must be str, got '{}'", what, type_name_of(key)));
    return std::nullopt;
  }
  auto s = utf8_of(key);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// An unknown name returns nullopt with no error set, since the caller knows the field and can
// write the fuller message. Names match exactly, with the dollar sign and in lower case.
std::optional<FilterOp> filter_op_named(std::string_view name) {
  static constexpr std::pair<std::string_view, FilterOp> kOps[] = {
      {"$eq", FilterOp::Eq}, {"$neq", FilterOp::Neq}, {"$gt", FilterOp::Gt},
      {"$gte", FilterOp::Gte}, {"$lt", FilterOp::Lt},   {"$lte", FilterOp::Lte},
  };
  for (const auto& [text, op] : kOps) {
    if (text == name) return op;
  }
  return std::nullopt;
}

// Adds one item per operator, in the dict's order: {"$gte": 18, "$lt": 65} on `age` adds two items
// for that field, and an empty dict adds none.
bool append_operator_items(const std::string& field, PyObject* ops, std::vector<MemoryFilterItem>* items) {
  return for_each_entry(ops, [&](PyObject* op_key, PyObject* operand) {
    auto name = str_key(op_key, "filter operators");
    if (!name) return false;
    auto op = filter_op_named(*name);
    if (!op) {
      raise_value_error(fmt::format(
          "Unknown filter operator '{}' for field '{}'. Supported: $eq, $neq, $gt, $gte, $lt, $lte", *name, field));
      return false;
    }
    auto value = py_any_to_value(operand);
    if (!value) return false;
    items->push_back(MemoryFilterItem{field, *op, std::move(*value)});
    return true;
  });
}

// A sparse dimension id: an integer 0 ..= 4294967295 (booleans included).
std::optional<uint32_t> sparse_dimension(PyObject* key) {
  if (has_index(key)) {
    PyRef index(PyNumber_Index(key));
    // Every kind of refusal falls through to the one ValueError below: -1, 4294967296 and the
    // string "7" all end there.
    if (index) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && v >= 0 && v <= 0xFFFFFFFFLL) return static_cast<uint32_t>(v);
    }
    // The error from `__index__` is cleared before str_of runs, because Python code must not be
    // called with an exception pending.
    PyErr_Clear();
  }
  raise_value_error(fmt::format("sparse_vector keys must be u32 dimension ids, got {}", str_of(key)));
  return std::nullopt;
}

std::optional<float> sparse_weight(uint32_t dim, PyObject* value) {
  auto d = to_double(value);
  if (!d) {
    // The original error, for instance a TypeError for a string, is replaced by one that names the
    // dimension.
    PyErr_Clear();
    raise_value_error(fmt::format("sparse_vector[{}] must be a float, got {}", dim, str_of(value)));
    return std::nullopt;
  }
  if (!std::isfinite(*d)) {
    raise_value_error(fmt::format("sparse_vector[{}] must be finite, got {}", dim, plain_decimal(*d)));
    return std::nullopt;
  }
  // A weight can be finite as a double and still too large for a float: 1e39 turns into infinity,
  // which the next check catches. A tiny one such as 1e-50 rounds to 0 and is accepted.
  const float f = static_cast<float>(*d);
  if (std::isinf(f)) {
    raise_value_error(fmt::format("sparse_vector[{}] is out of range for f32 (got {})", dim, plain_decimal(*d)));
    return std::nullopt;
  }
  return f;
}

}  // namespace

bool is_bool_like(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  // NumPy's scalar type is named "numpy.bool" (NumPy 2) or "numpy.bool_" (NumPy 1).
  const char* name = Py_TYPE(obj)->tp_name;
  // Comparing names avoids any need for NumPy's headers or for importing it.
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// The order of the tests decides the kind: booleans before integers, and integers before floats,
// since each would also pass the later test. A naive datetime, a tuple or a dict matches none of
// them and ends in the TypeError at the bottom.
std::optional<Value> py_any_to_value(PyObject* obj) {
  if (obj == Py_None) return Value::null();
  if (is_bool_like(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::nullopt;
    return Value::boolean(truth == 1);
  }
  Timestamp t;
  switch (aware_datetime(obj, &t)) {
    case DateTimeKind::kInstant: return Value::date_time(t);
    case DateTimeKind::kFailed: return std::nullopt;
    case DateTimeKind::kNotDateTime: break;
  }
  if (PyList_Check(obj)) return list_to_value(obj);
  if (PyUnicode_Check(obj)) {
    auto s = utf8_of(obj);
    if (!s) return std::nullopt;
    return Value::string(std::string(*s));
  }
  if (has_index(obj)) {
    auto i = index_to_i64(obj);
    if (!i) return std::nullopt;
    return Value::integer(*i);
  }
  if (has_float(obj)) {
    auto d = finite_field_float(obj, "Float field value cannot be NaN.", "Float field value cannot be Infinity.");
    if (!d) return std::nullopt;
    return Value::float64(*d);
  }
  PyErr_SetString(PyExc_TypeError, "Unsupported field value. Use str, int, float, bool, datetime, list, or None.");
  return std::nullopt;
}

// Decodes strictly, unlike str_to_python: bytes that are not UTF-8 give null with a
// UnicodeDecodeError.
PyObject* py_text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* py_none() { Py_RETURN_NONE; }
// An absent value becomes None. A null return from these helpers means failure, so callers can
// tell the two apart.
PyObject* py_optional_u64(const std::optional<uint64_t>& v) { return v ? py_u64(*v) : py_none(); }
PyObject* py_optional_text(const std::optional<std::string>& v) { return v ? py_text(*v) : py_none(); }

PyObject* py_text_list(const std::vector<std::string>& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = py_text(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyRef u128_to_python(u128 v) {
  const auto high = static_cast<uint64_t>(v >> 64);
  const auto low = static_cast<uint64_t>(v);
  // Values below 2^64 fit one machine word and take the direct conversion. 2^64 itself has a high
  // half of 1 and goes through the bytes.
  if (high == 0) return PyRef(PyLong_FromUnsignedLongLong(low));
  // One object made from the 16 bytes: joining two halves with a shift and an or makes five,
  // and a graph call returns an id per node it reached.
  const std::array<uint8_t, 16> bytes = u128_to_le_bytes(v);
  return PyRef(_PyLong_FromByteArray(bytes.data(), bytes.size(), /*little_endian=*/1, /*is_signed=*/0));
}

// Exactly one branch is compiled for each type the variant can hold. A type added to Value needs a
// branch of its own, or the lambda would reach its end without returning. Lists reuse the
// converter of their element type.
PyRef value_to_python(const Value& value) {
  return std::visit(
      [](const auto& v) -> PyRef {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return str_to_python(v);
        if constexpr (std::is_same_v<T, int64_t>) return int_to_python(v);
        if constexpr (std::is_same_v<T, double>) return float_to_python(v);
        if constexpr (std::is_same_v<T, bool>) return bool_to_python(v);
        if constexpr (std::is_same_v<T, Timestamp>) return timestamp_to_python(v);
        if constexpr (std::is_same_v<T, std::vector<std::string>>) return list_to_python(v, str_to_python);
        if constexpr (std::is_same_v<T, std::vector<int64_t>>) return list_to_python(v, int_to_python);
        if constexpr (std::is_same_v<T, std::vector<double>>) return list_to_python(v, float_to_python);
        if constexpr (std::is_same_v<T, std::vector<bool>>) {
          return list_to_python(v, [](bool b) { return bool_to_python(b); });
        }
        if constexpr (std::is_same_v<T, std::vector<Timestamp>>) return list_to_python(v, timestamp_to_python);
        if constexpr (std::is_same_v<T, std::monostate>) return PyRef::borrow(Py_None);
      },
      value.variant());
}

bool set_python_value(PyObject* dict, std::string_view key, const Value& value) {
  PyRef py_key(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogateescape"));
  if (!py_key) return false;
  PyRef py_value = value_to_python(value);
  if (!py_value) return false;
  // The dict takes its own references, so the two local ones are dropped as usual. A value already
  // stored under the key is replaced.
  return PyDict_SetItem(dict, py_key.get(), py_value.get()) == 0;
}

std::optional<Metadata> py_dict_to_metadata(PyObject* dict) {
  bool absent = false;
  if (!absent_or_dict(dict, &absent)) return std::nullopt;
  Metadata out;
  // None or no argument gives an empty map, which is not an error and differs from the nullopt of
  // a failure.
  if (absent) return out;
  const bool ok = for_each_entry(dict, [&](PyObject* key, PyObject* value) {
    auto name = str_key(key, "metadata keys");
    if (!name) return false;
    auto v = py_any_to_value(value);
    if (!v) return false;
    out.insert_or_assign(std::move(*name), std::move(*v));
    return true;
  });
  // Entries converted before the failing one are discarded with `out`, so callers never see a
  // partial map.
  if (!ok) return std::nullopt;
  return out;
}

// Follows the same steps as py_dict_to_metadata and differs in the error for a key that is no
// string: here 5 gives "'int' object is not an instance of 'str'", there "metadata keys must be
// str, got 'int'".
std::optional<Metadata> py_dict_to_fields(PyObject* dict) {
  bool absent = false;
  if (!absent_or_dict(dict, &absent)) return std::nullopt;
  Metadata out;
  if (absent) return out;
  const bool ok = for_each_entry(dict, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      raise_not_instance(key, "str");
      return false;
    }
    auto name = utf8_of(key);
    if (!name) return false;
    auto v = py_any_to_value(value);
    if (!v) return false;
    out.insert_or_assign(std::string(*name), std::move(*v));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<MemoryFilterItem>> py_dict_to_filter_ops(PyObject* dict) {
  bool absent = false;
  if (!absent_or_dict(dict, &absent)) return std::nullopt;
  std::vector<MemoryFilterItem> items;
  if (absent) return items;
  const bool ok = for_each_entry(dict, [&](PyObject* key, PyObject* value) {
    auto field = str_key(key, "filter field names");
    if (!field) return false;
    // A dict as the value is read as operators, anything else as a test for equality: {"kind":
    // "note"} gives one Eq item, and {"kind": None} compares with null.
    if (PyDict_Check(value)) return append_operator_items(*field, value, &items);
    auto v = py_any_to_value(value);
    if (!v) return false;
    items.push_back(MemoryFilterItem{std::move(*field), FilterOp::Eq, std::move(*v)});
    return true;
  });
  if (!ok) return std::nullopt;
  return items;
}

bool py_dict_to_sparse_vector(PyObject* dict, std::optional<SparseVector>* out) {
  // Cleared first, so the output is empty after a failure too and never keeps the vector of an
  // earlier call.
  out->reset();
  bool absent = false;
  if (!absent_or_dict(dict, &absent)) return false;
  // An empty dict counts as no sparse vector, just like None, so the caller sees an empty optional
  // instead of a vector without entries.
  if (absent || PyDict_Size(dict) == 0) return true;
  SparseVector sparse;
  const bool ok = for_each_entry(dict, [&](PyObject* key, PyObject* value) {
    auto dim = sparse_dimension(key);
    if (!dim) return false;
    auto weight = sparse_weight(*dim, value);
    if (!weight) return false;
    // Two different keys can name one dimension, such as 5 and an object whose `__index__` returns
    // 5; the later entry wins.
    sparse.insert_or_assign(*dim, *weight);
    return true;
  });
  if (!ok) return false;
  *out = std::move(sparse);
  return true;
}

// The match is exact, capital letter included, so "forward" is refused.
std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "Forward") return Direction::Forward;
  if (text == "Reverse") return Direction::Reverse;
  if (text == "Both") return Direction::Both;
  raise_value_error(fmt::format("invalid direction '{}': expected 'Forward', 'Reverse', or 'Both'", text));
  return std::nullopt;
}

bool check_lens(size_t keys, std::optional<size_t> payloads, std::optional<size_t> metadatas,
                std::optional<size_t> namespaces, std::optional<size_t> ttls) {
  const std::pair<const char*, std::optional<size_t>> lists[] = {
      {"payloads", payloads}, {"metadatas", metadatas}, {"namespaces", namespaces}, {"ttls", ttls}};
  // Lists that were not given are skipped, and the first mismatch in this order is the one
  // reported. With 3 keys and 2 ttls the text reads "ttls.len() (2) must equal keys.len() (3)".
  for (const auto& [name, len] : lists) {
    if (len && *len != keys) {
      raise_value_error(fmt::format("{}.len() ({}) must equal keys.len() ({})", name, *len, keys));
      return false;
    }
  }
  return true;
}

std::string plain_decimal(double d) {
  // NaN and the infinities go first, because their text has no exponent for the steps below to
  // parse.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest digits come from the scientific form ("-3.5e+38"); they are then placed
  // around the decimal point, padded with zeros, as in 350000000000000000000000000000000000000.
  char buf[64];
  // The longest such form of a double has 24 characters, so the buffer cannot run out and the
  // error code is not looked at.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // The scientific form has one digit before its point, hence the plus one: "3.5e+38" has the
  // digits 35 and 39 places before the point.
  const int point = std::stoi(std::string(text.substr(e + 1))) + 1;  // digits before the point
  std::string out = text[0] == '-' ? "-" : "";
  // 0.0015 arrives as "1.5e-03": the digits are 15 and point is -2, so two zeros go in front of
  // them. For 0.5, point is 0 and no zero is added.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // With 3.5e38, 39 places less 2 digits leave 37 zeros to append. Zero has one digit and one
    // place, and prints as "0".
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has the digits 125 and point 2, giving "12" and "5".
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// The caller must already know that the object is a str. The view points into a buffer kept by
// that object and is valid only while it lives. Text with lone surrogates has no UTF-8 form and
// gives nullopt with a UnicodeEncodeError set.
std::optional<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

std::string type_name_of(PyObject* obj) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    if (auto s = utf8_of(name.get())) return std::string(*s);
  }
  // The name only serves a message, so a failed lookup must not leave an error behind. This also
  // clears one that was pending before, so callers ask for the name before they raise.
  PyErr_Clear();
  return "unknown";
}

std::string str_of(PyObject* obj) {
  // This runs the object's own `__str__`, which may be any Python code; if it raises, the
  // placeholder is used and its error is dropped.
  PyRef text(PyObject_Str(obj));
  if (text) {
    if (auto s = utf8_of(text.get())) return std::string(*s);
  }
  PyErr_Clear();
  return "<unprintable>";
}

void raise_not_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    // The type name is worked out before the error is set, and its temporary string lives until
    // the call returns, so the pointer stays valid.
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name_of(obj).c_str(), expected);
  }
}

}  // namespace quelm::py
