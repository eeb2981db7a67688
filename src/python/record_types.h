// The classes that carry stored records back to Python: `Record` (one record), `ListResult`
// (one page of a listing with its cursor) and `ListResultIter` (its iterator, not exported).
//
// A record stays in its engine form, a `MemoryRecord` owned by value; each attribute is
// converted when it is read, so a page of many records builds no dict per record. The 22
// record attributes are one table (`kRecordFields`) of getters over a `MemoryRecord`: the
// `Record` properties, its subscription by name and the record attributes of `SearchHit` all
// read through it.
//
// Instances are made only by the module (the accessors below); none of the classes can be
// instantiated or subclassed from Python. Everything here needs the interpreter lock and
// never releases it.
#pragma once

#include "py_ref.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/value.h"

namespace quelm::py {

// One record attribute: its name, its getter (a new reference, or nullptr with the error
// set) and its docstring (nullptr: none).
struct RecordField {
  const char* name;
  PyObject* (*get)(const MemoryRecord& record);
  const char* doc;
};
inline constexpr size_t kRecordFieldCount = 22;
// In the order `Record` defines them.
extern const std::array<RecordField, kRecordFieldCount> kRecordFields;

// The field of that name (exact match), or nullptr.
const RecordField* find_record_field(std::string_view name);

// The `vector` attribute: None, a float32 NumPy array, or a `Vector` without NumPy.
PyObject* record_vector(const MemoryRecord& record);

// Writes the kRecordFieldCount property entries of the record attributes, in table order, each
// with `get` as its getter and its RecordField as the closure. The record classes build their
// property tables with it, each with a getter that finds the record in its own object.
void fill_record_getsets(PyGetSetDef* out, getter get);

// The class objects (borrowed), built on first use; nullptr with the error set.
PyTypeObject* record_type();
PyTypeObject* list_result_type();
PyTypeObject* list_result_iter_type();

// A new `Record` taking over `record`; empty with the error set (the record is then released).
PyRef new_record(MemoryRecord record);

// A new `ListResult` taking over a listing page.
PyRef new_list_result(std::vector<MemoryRecord> records, std::optional<uint64_t> next_cursor);

}  // namespace quelm::py
