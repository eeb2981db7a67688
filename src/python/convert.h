// Conversion between Python objects and the engine's values: one object to a Value and
// back, metadata and filter dictionaries, sparse vectors, traversal directions and the
// length check of the parallel lists of a raw batch put.
//
// Every converter runs on the calling thread with the interpreter lock held, builds new
// values only (nothing is partly applied) and stops at the first failing element. Failure is
// reported as nullopt / false with the Python exception set: TypeError, ValueError or
// OverflowError with the texts callers see; none goes through the module's Error classes.
// Dictionaries are walked with their own references held, so Python code run by a
// conversion (`__index__`, `__float__`, `utcoffset`) cannot free an entry in use; a
// dictionary whose size changes meanwhile stops the conversion with RuntimeError.
#pragma once

#include "py_ref.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/id128.h"
#include "model/value.h"

namespace quelm::py {

// A sparse vector: weight by dimension id, in dimension order.
using SparseVector = std::map<uint32_t, float>;

// The traversal direction codes handed to the graph operations.
enum class Direction : uint8_t { Forward = 0, Reverse = 1, Both = 2 };

// The interpreter's bool, or NumPy's boolean scalar (recognised without importing NumPy).
bool is_bool_like(PyObject* obj);

// None, bool, timezone-aware datetime (with UTC or a fixed offset), list, str, an integer
// within the signed 64-bit range (anything with `__index__`), a finite float (anything with
// `__float__`), in that order of tests. An integer outside the 64-bit range raises
// OverflowError rather than turning into a float.
std::optional<Value> py_any_to_value(PyObject* obj);

// The Python form of a value (a new reference): date-times as aware datetimes in UTC, lists
// as new lists; nullptr with the error set (a date-time outside Python's datetime range).
PyRef value_to_python(const Value& value);

// Result values as new references (nullptr with the error set): a str from UTF-8 text, an int,
// None, an optional int or str (None when absent), a list of str.
PyObject* py_text(std::string_view s);
PyObject* py_u64(uint64_t v);
PyObject* py_none();
PyObject* py_optional_u64(const std::optional<uint64_t>& v);
PyObject* py_optional_text(const std::optional<std::string>& v);
PyObject* py_text_list(const std::vector<std::string>& items);

// An unsigned 128-bit integer (a node id) as an exact Python int.
PyRef u128_to_python(u128 v);

// dict[key] = the Python form of `value`.
bool set_python_value(PyObject* dict, std::string_view key, const Value& value);

// The metadata map of a dict (nullptr or None: empty). Keys must be str.
std::optional<Metadata> py_dict_to_metadata(PyObject* dict);

// The fields of a node (`insert_node`): like metadata, but a key that is not a str raises the
// TypeError of a text argument ("'int' object is not an instance of 'str'").
std::optional<Metadata> py_dict_to_fields(PyObject* dict);

// The filter items of a dict: a plain value is one Eq item; a dict value holds one item per
// operator ("$eq", "$neq", "$gt", "$gte", "$lt", "$lte"), in its order.
std::optional<std::vector<MemoryFilterItem>> py_dict_to_filter_ops(PyObject* dict);

// The sparse vector of a dict of u32 dimension to finite weight; none for nullptr, None or
// an empty dict. The weights are narrowed to 32-bit floats and must stay finite.
bool py_dict_to_sparse_vector(PyObject* dict, std::optional<SparseVector>* out);

// "Forward", "Reverse" or "Both", exactly; ValueError otherwise.
std::optional<Direction> parse_direction(std::string_view text);

// Each given list of a raw batch put must be as long as the keys list; ValueError naming the
// first that is not.
bool check_lens(size_t keys, std::optional<size_t> payloads, std::optional<size_t> metadatas,
                std::optional<size_t> namespaces, std::optional<size_t> ttls);

// Helpers shared by the converters of this module.

// A number in plain decimal notation with the fewest digits that read back to it, never an
// exponent ("1000000000000000000000000000000000000000", "0.1"); "NaN", "inf" and "-inf" for
// the special values.
std::string plain_decimal(double d);

// The UTF-8 form of a str (borrowed from the object); nullopt with UnicodeEncodeError for a
// string holding a lone surrogate.
std::optional<std::string_view> utf8_of(PyObject* str);

// The `__name__` of an object's type, or "unknown".
std::string type_name_of(PyObject* obj);

// str(obj), or "<unprintable>" when that fails (the failure is cleared).
std::string str_of(PyObject* obj);

// Raises TypeError "'<type>' object is not an instance of '<expected>'" ("'None' is not an
// instance of '<expected>'" for None).
void raise_not_instance(PyObject* obj, const char* expected);

}  // namespace quelm::py
