/*
 * Implements a typed metadata value (five scalar kinds, a list kind for each, and null) and the
 * filters that compare against it. A value can be ordered, split into index entries, converted to
 * and from FieldValue, printed for debugging and carried through JSON, and each of these chooses
 * its path by the alternative held. In JSON a value is an object whose single key names the kind,
 * with null as a bare string; write_json() and to_json() must keep producing the shape from_json()
 * reads. The readers report failure as plain text, which read_json() and parse_json_text() turn
 * into the error types of their callers.
 */
#include "model/value.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

namespace quelm {
namespace {

// Indexed by the number of the ValueKind and searched to go back from name to kind, so the order
// must follow the enum. The names are also the JSON keys, so changing one makes JSON already
// written unreadable.
constexpr std::array<std::string_view, 11> kKindNames = {
    "String",   "Int",     "Float",     "Bool",     "DateTime", "ListString",
    "ListInt",  "ListFloat", "ListBool", "ListDateTime", "Null",
};

// The match is exact and case-sensitive: "Int" is found, "int" gives nullopt.
std::optional<ValueKind> kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ValueKind>(i);
  }
  return std::nullopt;
}

std::string unknown_variant_message(std::string_view name) {
  std::string expected;
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (i > 0) expected += ", ";
    fmt::format_to(std::back_inserter(expected), "`{}`", kKindNames[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

// The result is a partial ordering because of doubles: if either side is NaN it is unordered,
// which is neither less, greater nor equivalent.
template <class T>
std::partial_ordering cmp_scalar(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::string>) {
    // char_traits<char> compares bytes as unsigned, which is byte order.
    const int c = std::string_view(a).compare(std::string_view(b));
    return c < 0 ? std::partial_ordering::less
                 : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
  } else {
    return a <=> b;
  }
}

// Lexicographic order. The first pair that is not equivalent decides, and unordered counts as
// deciding, so [NaN, 1] against [NaN, 2] is unordered at the first pair. When one list is a prefix
// of the other the length decides: [1, 2] is less than [1, 2, 3], and an empty list is less than a
// non-empty one.
template <class T>
std::partial_ordering cmp_list(const std::vector<T>& a, const std::vector<T>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    std::partial_ordering c = std::partial_ordering::equivalent;
    if constexpr (std::is_same_v<T, bool>) {
      c = cmp_scalar<bool>(a[i], b[i]);  // vector<bool> hands out proxies
    } else {
      c = cmp_scalar<T>(a[i], b[i]);
    }
    if (c != std::partial_ordering::equivalent) return c;
  }
  return a.size() <=> b.size();
}

// Debug text of a float: shortest round-trip digits, ".0" for integral values, NaN, inf.
std::string float_debug(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest round-trip text of a double has at most 24 characters, so to_chars has room
  // enough and its error code is not looked at.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  std::string s(buf, static_cast<size_t>(r.ptr - buf));
  // to_chars writes 3.0 as "3", which becomes "3.0" here; 0.1 and 1e+30 already hold a '.' or an
  // 'e' and stay as they are.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string quoted_text(std::string_view s) { return fmt::format("{:?}", s); }

template <class T, class F>
std::string list_debug(const std::vector<T>& v, F&& one) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast turns a vector<bool> element into a plain bool, so that `one` gets a T for every
    // element type.
    out += one(static_cast<T>(v[i]));
  }
  out += "]";
  return out;
}

// The one spelling of timestamps, shared by debug(), write_json() and to_json() so that their
// texts agree.
std::string date_time_text(const Timestamp& t) { return format_rfc3339(t, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ); }

using ReadResult = tl::expected<Value, std::string>;

tl::expected<std::string, std::string> read_string(const JsonValue& j) {
  if (const std::string* s = j.as_string()) return *s;
  return tl::unexpected(json_invalid_type_message(j, "a string"));
}

// Refuses a number held as a float instead of rounding it. An integer too large for int64_t, such
// as 9223372036854775808, gets its own message; the dereference of as_u64() there relies on an
// integer that is not an i64 being a u64.
tl::expected<int64_t, std::string> read_i64(const JsonValue& j) {
  const JsonNumber* n = j.as_number();
  if (!n) return tl::unexpected(json_invalid_type_message(j, "i64"));
  if (n->is_float()) return tl::unexpected(json_invalid_type_message(j, "i64"));
  if (auto i = n->as_i64()) return *i;
  return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i64", *n->as_u64()));
}

tl::expected<double, std::string> read_f64(const JsonValue& j) {
  const JsonNumber* n = j.as_number();
  if (!n) return tl::unexpected(json_invalid_type_message(j, "f64"));
  // An integer is accepted too, so {"Float": 3} gives 3.0, whereas read_i64 refuses a float for an
  // Int.
  return n->as_f64();
}

tl::expected<bool, std::string> read_bool(const JsonValue& j) {
  if (const bool* b = j.as_bool()) return *b;
  return tl::unexpected(json_invalid_type_message(j, "a boolean"));
}

constexpr std::string_view kDateTimeExpectation = "an RFC 3339 formatted date and time string";

tl::expected<Timestamp, std::string> read_date_time(const JsonValue& j) {
  const std::string* s = j.as_string();
  if (!s) return tl::unexpected(json_invalid_type_message(j, kDateTimeExpectation));
  auto t = parse_rfc3339_text(*s);
  // The text is a string but not a valid date and time, so the message is "invalid value" rather
  // than "invalid type", with the parser's reason in parentheses.
  if (!t) {
    return tl::unexpected(fmt::format("invalid value: {}, expected {} ({})", json_unexpected_description(j),
                                      kDateTimeExpectation, t.error().reason));
  }
  return *t;
}

// All or nothing: the first element that `one` refuses ends the read and the elements before it
// are dropped. For a ListInt, [1, "a", 2] fails with read_i64's message for "a", which does not
// give the position. An empty array gives an empty list.
template <class T, class F>
tl::expected<std::vector<T>, std::string> read_list(const JsonValue& j, F&& one) {
  const JsonValue::Array* a = j.as_array();
  if (!a) return tl::unexpected(json_invalid_type_message(j, "a sequence"));
  std::vector<T> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto v = one(item);
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Joins a reader to a Value factory: an error text passes through unchanged, and a value that was
// read is moved into `make`.
template <class T>
ReadResult wrap(tl::expected<T, std::string> r, Value (*make)(T)) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return make(std::move(*r));
}

}  // namespace

// A range test, so the five list kinds must stay next to each other in the enum, with ListString
// first and ListDateTime last.
bool Value::is_list() const {
  const auto k = kind();
  return k >= ValueKind::ListString && k <= ValueKind::ListDateTime;
}

std::string_view Value::value_kind_name(ValueKind k) { return kKindNames[static_cast<size_t>(k)]; }

std::partial_ordering operator<=>(const Value& a, const Value& b) {
  // Different alternatives are ordered by their position in the variant, whatever they hold, so
  // Int 1 and Float 1.0 are never equivalent. Past this line both sides hold the same alternative,
  // so the std::get below cannot throw.
  if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
  return std::visit(
      [&](const auto& x) -> std::partial_ordering {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        // Having a value_type is what marks a list here. std::string has one as well and is
        // therefore excluded by name; a new scalar type with a value_type would need the same
        // exclusion.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::partial_ordering::equivalent;
        } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
          return cmp_list(x, y);
        } else {
          return cmp_scalar(x, y);
        }
      },
      a.v_);
}

// Gives the single values under which this value is indexed: ListInt [4, 4, 7] yields Int 4, Int 4
// and Int 7, with duplicates kept. An empty list yields nothing, while a scalar or Null yields
// itself once.
std::vector<Value> Value::to_index_values() const {
  std::vector<Value> out;
  switch (kind()) {
    case ValueKind::ListString:
      for (const auto& s : *get_if<ValueKind::ListString>()) out.push_back(Value::string(s));
      break;
    case ValueKind::ListInt:
      for (int64_t i : *get_if<ValueKind::ListInt>()) out.push_back(Value::integer(i));
      break;
    case ValueKind::ListFloat:
      for (double d : *get_if<ValueKind::ListFloat>()) out.push_back(Value::float64(d));
      break;
    case ValueKind::ListBool:
      for (bool b : *get_if<ValueKind::ListBool>()) out.push_back(Value::boolean(b));
      break;
    case ValueKind::ListDateTime:
      for (const auto& t : *get_if<ValueKind::ListDateTime>()) out.push_back(Value::date_time(t));
      break;
    default:
      out.push_back(*this);
      break;
  }
  return out;
}

// Chosen by C++ type at compile time. The last branch is meant for the null alternative but takes
// whatever the chain does not list, so a new alternative without a branch of its own would turn
// into null with no error.
FieldValue Value::to_field_value() const {
  return std::visit(
      [](const auto& x) -> FieldValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return FieldValue::string(x);
        else if constexpr (std::is_same_v<T, int64_t>) return FieldValue::integer(x);
        else if constexpr (std::is_same_v<T, double>) return FieldValue::float64(x);
        else if constexpr (std::is_same_v<T, bool>) return FieldValue::boolean(x);
        else if constexpr (std::is_same_v<T, Timestamp>) return FieldValue::date_time(x);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return FieldValue::list_string(x);
        else if constexpr (std::is_same_v<T, std::vector<int64_t>>) return FieldValue::list_int(x);
        else if constexpr (std::is_same_v<T, std::vector<double>>) return FieldValue::list_float(x);
        else if constexpr (std::is_same_v<T, std::vector<bool>>) return FieldValue::list_bool(x);
        else if constexpr (std::is_same_v<T, std::vector<Timestamp>>) return FieldValue::list_date_time(x);
        else return FieldValue::null();
      },
      v_);
}

// The mirror of to_field_value(), with the same catch-all at the end: a FieldValue alternative not
// listed here becomes Null. The two chains have to be extended together.
Value Value::from_field_value(const FieldValue& f) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return Value::string(x);
        else if constexpr (std::is_same_v<T, int64_t>) return Value::integer(x);
        else if constexpr (std::is_same_v<T, double>) return Value::float64(x);
        else if constexpr (std::is_same_v<T, bool>) return Value::boolean(x);
        else if constexpr (std::is_same_v<T, Timestamp>) return Value::date_time(x);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Value::list_string(x);
        else if constexpr (std::is_same_v<T, std::vector<int64_t>>) return Value::list_int(x);
        else if constexpr (std::is_same_v<T, std::vector<double>>) return Value::list_float(x);
        else if constexpr (std::is_same_v<T, std::vector<bool>>) return Value::list_bool(x);
        else if constexpr (std::is_same_v<T, std::vector<Timestamp>>) return Value::list_date_time(x);
        else return Value::null();
      },
      f.variant());
}

// Gives the kind name with the content in parentheses: Int 5 is Int(5) and ListFloat [1, 2.5] is
// ListFloat([1.0, 2.5]).
std::string Value::debug() const {
  std::string content;
  switch (kind()) {
    case ValueKind::String:
      content = quoted_text(*get_if<ValueKind::String>());
      break;
    case ValueKind::Int:
      content = std::to_string(*get_if<ValueKind::Int>());
      break;
    case ValueKind::Float:
      content = float_debug(*get_if<ValueKind::Float>());
      break;
    case ValueKind::Bool:
      content = *get_if<ValueKind::Bool>() ? "true" : "false";
      break;
    case ValueKind::DateTime:
      content = date_time_text(*get_if<ValueKind::DateTime>());
      break;
    case ValueKind::ListString:
      content = list_debug(*get_if<ValueKind::ListString>(), [](const std::string& s) { return quoted_text(s); });
      break;
    case ValueKind::ListInt:
      content = list_debug(*get_if<ValueKind::ListInt>(), [](int64_t i) { return std::to_string(i); });
      break;
    case ValueKind::ListFloat:
      content = list_debug(*get_if<ValueKind::ListFloat>(), float_debug);
      break;
    case ValueKind::ListBool:
      content = list_debug(*get_if<ValueKind::ListBool>(), [](bool b) { return std::string(b ? "true" : "false"); });
      break;
    case ValueKind::ListDateTime:
      content = list_debug(*get_if<ValueKind::ListDateTime>(), date_time_text);
      break;
    case ValueKind::Null:
      // Null has no content, so it returns before the parentheses are added.
      return "Null";
  }
  return fmt::format("{}({})", kind_name(), content);
}

// Writes straight to the writer: Int 5 becomes {"Int": 5} and Null the bare string "Null".
// to_json() builds the same shape as a tree, so a change to one belongs in the other.
void Value::write_json(JsonWriter& w) const {
  if (is_null()) {
    w.string("Null");
    return;
  }
  w.begin_object().key(kind_name());
  switch (kind()) {
    case ValueKind::String:
      w.string(*get_if<ValueKind::String>());
      break;
    case ValueKind::Int:
      w.i64(*get_if<ValueKind::Int>());
      break;
    case ValueKind::Float:
      w.f64(*get_if<ValueKind::Float>());
      break;
    case ValueKind::Bool:
      w.boolean(*get_if<ValueKind::Bool>());
      break;
    case ValueKind::DateTime:
      w.string(date_time_text(*get_if<ValueKind::DateTime>()));
      break;
    case ValueKind::ListString:
      w.begin_array();
      for (const auto& s : *get_if<ValueKind::ListString>()) w.string(s);
      w.end_array();
      break;
    case ValueKind::ListInt:
      w.begin_array();
      for (int64_t i : *get_if<ValueKind::ListInt>()) w.i64(i);
      w.end_array();
      break;
    case ValueKind::ListFloat:
      w.begin_array();
      for (double d : *get_if<ValueKind::ListFloat>()) w.f64(d);
      w.end_array();
      break;
    case ValueKind::ListBool:
      w.begin_array();
      for (bool b : *get_if<ValueKind::ListBool>()) w.boolean(b);
      w.end_array();
      break;
    case ValueKind::ListDateTime:
      w.begin_array();
      for (const auto& t : *get_if<ValueKind::ListDateTime>()) w.string(date_time_text(t));
      w.end_array();
      break;
    // Null has already returned above; the case keeps the switch covering every kind.
    case ValueKind::Null:
      break;
  }
  w.end_object();
}

namespace {

// `one` turns each element into a JsonValue and the order is kept; the cast serves vector<bool>,
// as in list_debug.
template <class T, class F>
JsonValue json_array(const std::vector<T>& v, F&& one) {
  JsonValue::Array out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) out.push_back(one(static_cast<T>(v[i])));
  return out;
}

JsonValue json_date_time(const Timestamp& t) { return JsonValue(date_time_text(t)); }

}  // namespace

// The tree counterpart of write_json(): `content` is built by kind and then stored under the
// kind's name as the only key.
JsonValue Value::to_json() const {
  if (is_null()) return JsonValue("Null");
  JsonValue content;
  switch (kind()) {
    case ValueKind::String:
      content = JsonValue(*get_if<ValueKind::String>());
      break;
    case ValueKind::Int:
      content = JsonValue::from_i64(*get_if<ValueKind::Int>());
      break;
    case ValueKind::Float:
      content = JsonValue::from_f64(*get_if<ValueKind::Float>());
      break;
    case ValueKind::Bool:
      content = JsonValue(*get_if<ValueKind::Bool>());
      break;
    case ValueKind::DateTime:
      content = json_date_time(*get_if<ValueKind::DateTime>());
      break;
    case ValueKind::ListString:
      content = json_array(*get_if<ValueKind::ListString>(), [](const std::string& s) { return JsonValue(s); });
      break;
    case ValueKind::ListInt:
      content = json_array(*get_if<ValueKind::ListInt>(), [](int64_t i) { return JsonValue::from_i64(i); });
      break;
    case ValueKind::ListFloat:
      content = json_array(*get_if<ValueKind::ListFloat>(), [](double d) { return JsonValue::from_f64(d); });
      break;
    case ValueKind::ListBool:
      content = json_array(*get_if<ValueKind::ListBool>(), [](bool b) { return JsonValue(b); });
      break;
    case ValueKind::ListDateTime:
      content = json_array(*get_if<ValueKind::ListDateTime>(), json_date_time);
      break;
    case ValueKind::Null:
      break;
  }
  JsonValue::Object obj;
  obj.emplace_back(std::string(kind_name()), std::move(content));
  return obj;
}

// Takes two forms: a bare string, which can only stand for Null, and an object with one key that
// names the kind. The key picks the reader, and the content has to suit that kind: {"Int": "5"} is
// refused, not converted.
tl::expected<Value, std::string> Value::from_json(const JsonValue& j) {
  if (const std::string* name = j.as_string()) {
    auto kind = kind_from_name(*name);
    if (!kind) return tl::unexpected(unknown_variant_message(*name));
    // A known kind other than Null needs content, so the bare string "Int" gets this message,
    // while an unknown name gets the list of valid ones.
    if (*kind != ValueKind::Null) return tl::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    return Value::null();
  }
  const JsonValue::Object* obj = j.as_object();
  if (!obj) return tl::unexpected(json_invalid_type_message(j, "enum Value"));
  // Checked before front() is used, which needs at least one entry; {} and an object with two keys
  // are both refused.
  if (obj->size() != 1) {
    return tl::unexpected(fmt::format("invalid length {}, expected map with a single key", obj->size()));
  }
  const auto& [name, content] = obj->front();
  auto kind = kind_from_name(name);
  if (!kind) return tl::unexpected(unknown_variant_message(name));
  switch (*kind) {
    case ValueKind::String:
      return wrap<std::string>(read_string(content), &Value::string);
    case ValueKind::Int:
      return wrap<int64_t>(read_i64(content), &Value::integer);
    case ValueKind::Float:
      return wrap<double>(read_f64(content), &Value::float64);
    case ValueKind::Bool:
      return wrap<bool>(read_bool(content), &Value::boolean);
    case ValueKind::DateTime:
      return wrap<Timestamp>(read_date_time(content), &Value::date_time);
    case ValueKind::ListString:
      return wrap<std::vector<std::string>>(read_list<std::string>(content, read_string), &Value::list_string);
    case ValueKind::ListInt:
      return wrap<std::vector<int64_t>>(read_list<int64_t>(content, read_i64), &Value::list_int);
    case ValueKind::ListFloat:
      return wrap<std::vector<double>>(read_list<double>(content, read_f64), &Value::list_float);
    case ValueKind::ListBool:
      return wrap<std::vector<bool>>(read_list<bool>(content, read_bool), &Value::list_bool);
    case ValueKind::ListDateTime:
      return wrap<std::vector<Timestamp>>(read_list<Timestamp>(content, read_date_time), &Value::list_date_time);
    case ValueKind::Null:
      // {"Null": null} is accepted as well as the bare string, but {"Null": 0} is not.
      if (!content.is_null()) return tl::unexpected(json_invalid_type_message(content, "unit"));
      return Value::null();
  }
  // Reached only if kind_from_name() returns a kind that has no case above.
  return tl::unexpected(unknown_variant_message(name));
}

// Reads one whole JSON value first and converts it afterwards. A conversion error is therefore
// raised when the reader has already passed the value, not at the element that caused it.
JsonResult<Value> Value::read_json(JsonReader& r) {
  auto doc = r.read_value();
  if (!doc) return tl::unexpected(doc.error());
  auto v = from_json(*doc);
  if (!v) return tl::unexpected(r.error_here(std::move(v.error())));
  return std::move(*v);
}

Result<Value> Value::parse_json_text(std::string_view text) {
  JsonReader r(text);
  auto v = read_json(r);
  if (!v) return fail(v.error().to_error());
  // read_json() reads a single value and leaves the rest to its caller; finish() checks what
  // follows it in the text.
  if (auto f = r.finish(); !f) return fail(f.error().to_error());
  return std::move(*v);
}

// Entries come out in the iteration order of the map, each as a tagged value, so an Int field n of
// 5 is written as {"n": {"Int": 5}}.
void write_metadata_json(JsonWriter& w, const Metadata& m) {
  w.begin_object();
  for (const auto& [name, value] : m) {
    w.key(name);
    value.write_json(w);
  }
  w.end_object();
}

// The first entry that does not convert fails the whole map, with a text that does not name the
// field. If a name is repeated in the object, the later value wins.
tl::expected<Metadata, std::string> metadata_from_json(const JsonValue& j) {
  const JsonValue::Object* obj = j.as_object();
  if (!obj) return tl::unexpected(json_invalid_type_message(j, "a map"));
  Metadata out;
  for (const auto& [name, content] : *obj) {
    auto v = Value::from_json(content);
    if (!v) return tl::unexpected(std::move(v.error()));
    out.insert_or_assign(name, std::move(*v));
  }
  return out;
}

// Whatever is not Asserted is written as "Derived", so a third class would need a branch here and
// in confidence_class_from_wire_str().
std::string_view confidence_class_wire_str(ConfidenceClass c) {
  return c == ConfidenceClass::Asserted ? "Asserted" : "Derived";
}

std::optional<ConfidenceClass> confidence_class_from_wire_str(std::string_view s) {
  if (s == "Asserted") return ConfidenceClass::Asserted;
  if (s == "Derived") return ConfidenceClass::Derived;
  return std::nullopt;
}

// Takes the class as a bare string or as the only key of an object whose content is null:
// "Derived" and {"Derived": null} give the same result. Both forms share one message for an
// unknown name.
tl::expected<ConfidenceClass, std::string> confidence_class_from_json(const JsonValue& j) {
  auto unknown = [](std::string_view name) {
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `Asserted` or `Derived`", name));
  };
  if (const std::string* s = j.as_string()) {
    if (auto c = confidence_class_from_wire_str(*s)) return *c;
    return unknown(*s);
  }
  const JsonValue::Object* obj = j.as_object();
  if (!obj) return tl::unexpected(json_invalid_type_message(j, "enum ConfidenceClass"));
  if (obj->size() != 1) {
    return tl::unexpected(fmt::format("invalid length {}, expected map with a single key", obj->size()));
  }
  const auto& [name, content] = obj->front();
  auto c = confidence_class_from_wire_str(name);
  if (!c) return unknown(name);
  if (!content.is_null()) return tl::unexpected(json_invalid_type_message(content, "unit"));
  return *c;
}

// Indexed by the number of the operator, so the names must keep the order of the FilterOp enum.
std::string_view filter_op_name(FilterOp op) {
  static constexpr std::array<std::string_view, 6> kNames = {"Eq", "Neq", "Gt", "Lt", "Gte", "Lte"};
  return kNames[static_cast<size_t>(op)];
}

// Equality uses ==, and the other four use the ordering. Operands of different kinds are not
// refused: Gt, Lt, Gte and Lte then go by the position of the kinds, so Float 2.5 against Int 2 is
// decided without looking at the numbers.
bool filter_op_admits(FilterOp op, const Value& v, const Value& operand) {
  switch (op) {
    case FilterOp::Eq:
      return v == operand;
    case FilterOp::Neq:
      return !(v == operand);
    case FilterOp::Gt:
      return (v <=> operand) == std::partial_ordering::greater;
    case FilterOp::Lt:
      return (v <=> operand) == std::partial_ordering::less;
    // Written as two tests rather than as "not less", because a NaN on either side is unordered:
    // it must fail Gte, and a negated Lt would let it through. Lte follows the same rule.
    case FilterOp::Gte: {
      auto c = v <=> operand;
      return c == std::partial_ordering::greater || c == std::partial_ordering::equivalent;
    }
    case FilterOp::Lte: {
      auto c = v <=> operand;
      return c == std::partial_ordering::less || c == std::partial_ordering::equivalent;
    }
  }
  // Reached only for a value of `op` outside the six enumerators, which then admits nothing.
  return false;
}

// A field that is absent matches no operator, not even Neq: metadata without the field "lang"
// fails the filter lang Neq "en".
bool MemoryFilterItem::matches(const Metadata& metadata) const {
  auto it = metadata.find(field);
  if (it == metadata.end()) return false;
  return filter_op_admits(op, it->second, value);
}

// Doubled braces are fmt's escape for a literal brace, so the text reads MemoryFilterItem { field:
// "n", op: Gt, value: Int(5) }.
std::string MemoryFilterItem::debug() const {
  return fmt::format("MemoryFilterItem {{ field: {}, op: {}, value: {} }}", quoted_text(field), filter_op_name(op),
                     value.debug());
}

}  // namespace quelm
