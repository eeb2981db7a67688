/*
 * Gives database records and result pages their Python classes. The table kRecordFields drives a
 * Record's attributes and its subscripts alike, so both reach a field through the same getter.
 * Each class is built on first use through its cell, and new_record and new_list_result wrap C++
 * values in instances. A page stores C++ records and creates a new Record object each time one is
 * asked for, whether by index, through its list or by its iterator, which walks its own copy of
 * the records.
 */
#include "record_types.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "convert.h"
#include "frame.h"
#include "types.h"
#include "vector.h"

namespace quelm::py {
namespace {

// --- the record getters --------------------------------------------------------------------

PyObject* metadata_dict(const MemoryRecord& r) {
  // A new dict is built on each access, so a change such as rec.metadata["a"] = 1 affects that
  // dict and not the record.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : r.metadata) {  // a std::map: ascending byte order
    // On failure the partly filled dict is freed by its PyRef, and the exception from the
    // conversion stays set.
    if (!set_python_value(dict.get(), key, value)) return nullptr;
  }
  return dict.release();
}

}  // namespace

// Tells three outcomes of try_numpy_array apart: nullopt is an error with an exception set, an
// engaged non-null reference is the array, and an engaged null reference leads to the fallback.
// Testing just the optional would return null without an exception.
PyObject* record_vector(const MemoryRecord& record) {
  if (!record.vector) Py_RETURN_NONE;
  std::optional<PyRef> array = try_numpy_array(*record.vector);
  if (!array) return nullptr;
  if (*array) return array->release();
  return new_vector(*record.vector).release();  // no NumPy: a Vector of the same values
}

// The rows have to match kRecordFieldCount: more rows do not compile, and fewer would leave rows
// without a name or getter at the end, which find_record_field and the attribute table would then
// read. The order of the rows is the order in which fill_record_getsets writes the attributes.
const std::array<RecordField, kRecordFieldCount> kRecordFields = {{
    {"namespace", [](const MemoryRecord& r) { return py_text(r.namespace_); }, nullptr},
    {"key", [](const MemoryRecord& r) { return py_text(r.key); }, nullptr},
    {"payload", [](const MemoryRecord& r) { return py_text(r.payload); }, nullptr},
    {"metadata", metadata_dict, nullptr},
    {"vector", record_vector, nullptr},
    {"created_at_ms", [](const MemoryRecord& r) { return py_u64(r.created_at_ms); }, nullptr},
    {"updated_at_ms", [](const MemoryRecord& r) { return py_u64(r.updated_at_ms); }, nullptr},
    {"version", [](const MemoryRecord& r) { return py_u64(r.version); }, nullptr},
    {"node_id", [](const MemoryRecord& r) { return u128_to_python(r.node_id).release(); }, nullptr},
    {"expires_at_ms", [](const MemoryRecord& r) { return py_optional_u64(r.expires_at_ms); }, nullptr},
    {"superseded_by", [](const MemoryRecord& r) { return py_optional_text(r.superseded_by); }, nullptr},
    {"superseded_at_ms", [](const MemoryRecord& r) { return py_optional_u64(r.superseded_at_ms); }, nullptr},
    {"confidence_class",
     [](const MemoryRecord& r) { return py_text(confidence_class_wire_str(r.confidence_class)); },
     "The provenance class: \"Asserted\" for a direct writer claim, \"Derived\" for a record\n"
     "computed by the engine from its `derived_from` parents."},
    {"confidence", [](const MemoryRecord& r) { return PyFloat_FromDouble(double{r.confidence}); },
     "The declared or computed confidence in [0, 1], not a calibrated probability; 1.0 by default for\n"
     "asserted records."},
    {"last_validated_at_ms", [](const MemoryRecord& r) { return py_optional_u64(r.last_validated_at_ms); },
     "The last successful re-validation time; None means never validated."},
    {"derived_from", [](const MemoryRecord& r) { return py_text_list(r.derived_from); },
     "The parent record keys of a derived record; empty for an asserted record."},
    {"valid_at_ms", [](const MemoryRecord& r) { return py_u64(r.valid_at_ms); },
     "The start of the validity window; records written before validity windows existed report\n"
     "their `created_at_ms`."},
    {"invalid_at_ms", [](const MemoryRecord& r) { return py_optional_u64(r.invalid_at_ms); },
     "The end of the validity window, exclusive; None means open-ended."},
    {"quarantined_at_ms", [](const MemoryRecord& r) { return py_optional_u64(r.quarantined_at_ms); },
     "The time the record entered quarantine; None means the record is active."},
    {"quarantine_reason", [](const MemoryRecord& r) { return py_optional_text(r.quarantine_reason); },
     "A stable reason code such as \"explicit_write\", \"unreviewed_import\", \"derived_promotion\" or\n"
     "\"policy_match\"; the set of codes may grow."},
    {"quarantined_by", [](const MemoryRecord& r) { return py_optional_text(r.quarantined_by); },
     "The principal that applied the quarantine, or \"system:\" followed by the operation name."},
    {"quarantine_review_due_ms",
     [](const MemoryRecord& r) { return py_optional_u64(r.quarantine_review_due_ms); },
     "The review deadline; None means no default deadline is configured."},
}};

// Compares names exactly, including case, by walking the table. The result points into static
// storage, so it stays valid; nullptr means that no field has the name.
const RecordField* find_record_field(std::string_view name) {
  for (const RecordField& f : kRecordFields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

namespace {

// --- Record ----------------------------------------------------------------------------------

struct RecordObject {
  // The Python header has to come first, because record_of casts the object pointer straight to
  // this struct.
  PyObject_HEAD
  MemoryRecord body;
};
// The cast is unchecked, so self must be an instance created by new_record; the class's own slots
// and getters guarantee that.
const MemoryRecord& record_of(PyObject* self) { return reinterpret_cast<RecordObject*>(self)->body; }

// field is the closure that fill_record_getsets stored, a pointer to the table row of the
// attribute.
PyObject* record_attr(PyObject* self, void* field) {
  return static_cast<const RecordField*>(field)->get(record_of(self));
}

// rec["payload"] runs the same getter as rec.payload. A key that is not text fails in
// extract_text, before the search for a field.
PyObject* record_subscript(PyObject* self, PyObject* key) {
  std::string name;
  if (!extract_text(key, "key", &name)) return nullptr;
  const RecordField* field = find_record_field(name);
  // PyErr_Format returns null, so this both sets the KeyError and ends the call.
  if (field == nullptr) return PyErr_Format(PyExc_KeyError, "Record has no field '%U'", key);
  return field->get(record_of(self));
}

PyObject* record_repr(PyObject* self) {
  const MemoryRecord& r = record_of(self);
  // dim is 0 for a record without a vector. A record with three values prints as
  // Record(namespace=agent/main, key=task-1, dim=3), the texts without quotes.
  const std::string s = fmt::format("Record(namespace={}, key={}, dim={})", r.namespace_, r.key,
                                    r.vector ? r.vector->size() : 0);
  return py_text(s);
}

// The extra element stays zeroed and ends the table for Python. The array is static because the
// class's attribute descriptors keep pointing into it.
PyGetSetDef g_record_getset[kRecordFieldCount + 1];  // filled before the class is built

PyType_Slot kRecordSlots[] = {
    {Py_tp_doc, const_cast<char*>("A Python-accessible memory record with typed getter properties.\n\n"
                                  "Wraps a `MemoryRecord` and exposes fields as individual properties\n"
                                  "instead of allocating a PyDict per record.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RecordObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
    {Py_mp_subscript, reinterpret_cast<void*>(record_subscript)},
    {Py_tp_getset, g_record_getset},
    {0, nullptr},
};
// Python takes the part of the name before the last dot as the class's `__module__`.
PyType_Spec kRecordSpec = {"quelmdb_py.Record", sizeof(RecordObject), 0, 0, kRecordSlots};
PyOnceCell g_record_class;  // guarded by the interpreter lock

// --- ListResult and its iterator -------------------------------------------------------------

struct ListResultBody {
  // Held as C++ values, so page[0] is page[0] is False: each access wraps its own copy.
  std::vector<MemoryRecord> records;
  std::optional<uint64_t> next_cursor;
};
struct ListResultObject {
  PyObject_HEAD
  ListResultBody body;
};
const ListResultBody& page_of(PyObject* self) { return reinterpret_cast<ListResultObject*>(self)->body; }

struct ListResultIterBody {
  std::vector<MemoryRecord> records;  // the page's records as they were when iteration began
  size_t position = 0;
  bool advancing = false;  // an advance in progress: a re-entrant one is refused
};
struct ListResultIterObject {
  PyObject_HEAD
  ListResultIterBody body;
};

// Copies every record of the page on each access. page.records[0] builds the whole list to reach
// one item, while page[0] creates a single Record.
PyObject* page_records(PyObject* self, void*) {
  const auto& records = page_of(self).records;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyRef item = new_record(records[i]);
    // The list may still have null slots at this point; list deallocation tolerates them, so
    // dropping it here is enough.
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it in item as well would
    // free the Record twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

PyObject* page_total_count(PyObject* self, void*) { return py_u64(page_of(self).records.size()); }
PyObject* page_next_cursor(PyObject* self, void*) { return py_optional_u64(page_of(self).next_cursor); }

// Also decides truth: a page without records is false in an if statement.
Py_ssize_t page_length(PyObject* self) { return static_cast<Py_ssize_t>(page_of(self).records.size()); }

// An int that fits 64 unsigned bits, read without raising; nullopt for anything else.
std::optional<uint64_t> as_index(PyObject* key) {
  // Lets text keys through to the name lookup in page_subscript without raising an exception
  // first.
  if (!PyIndex_Check(key)) return std::nullopt;
  PyRef index(PyNumber_Index(key));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The maximum value is also the error marker, so the exception decides. For page[-1] the
  // conversion fails and the result is nullopt, so there is no counting from the end.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Tries the key as an index first and as a field name second. A key that is neither, including an
// int that as_index turns down, ends in the TypeError.
PyObject* page_subscript(PyObject* self, PyObject* key) {
  const auto& page = page_of(self);
  if (std::optional<uint64_t> i = as_index(key)) {
    // With three records, 2 is the last valid index and 3 raises the IndexError.
    if (*i >= page.records.size()) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return nullptr;
    }
    return new_record(page.records[*i]).release();
  }
  if (!PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "ListResult indices must be integers or strings");
    return nullptr;
  }
  const std::optional<std::string_view> name = utf8_of(key);
  if (!name) return nullptr;
  if (*name == "records") return page_records(self, nullptr);
  if (*name == "next_cursor") return page_next_cursor(self, nullptr);
  if (*name == "total_count") return page_total_count(self, nullptr);
  return PyErr_Format(PyExc_KeyError, "ListResult has no field '%U'", key);
}

// Copies the records into the iterator, which therefore does not need the page to stay alive. Each
// call starts at position 0, so nested loops over one page do not disturb each other.
PyObject* page_iter(PyObject* self) {
  PyTypeObject* type = list_result_iter_type();
  if (type == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(
      new_instance<ListResultIterObject>(type, ListResultIterBody{page_of(self).records, 0, false}));
}

PyObject* page_repr(PyObject* self) {
  const auto& page = page_of(self);
  // A page of two records with cursor 40 prints as ListResult(count=2, next_cursor=Some(40)).
  const std::string cursor = page.next_cursor ? fmt::format("Some({})", *page.next_cursor) : "None";
  return py_text(fmt::format("ListResult(count={}, next_cursor={})", page.records.size(), cursor));
}

PyObject* iter_next(PyObject* self) {
  ListResultIterBody& it = reinterpret_cast<ListResultIterObject*>(self)->body;
  if (it.advancing) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }
  // The position stays at the end, so further calls keep raising StopIteration.
  if (it.position >= it.records.size()) {
    PyErr_SetString(PyExc_StopIteration, "end of iteration");
    return nullptr;
  }
  // Guards the creation of the Record. Without it, a nested advance at position 4 would return
  // record 4 and move to 5; the outer one would return record 4 again and move to 6, and record 5
  // would be lost.
  it.advancing = true;
  PyRef record = new_record(it.records[it.position]);
  it.advancing = false;
  // Moves on after success alone, so a failed creation leaves the same record for the next call.
  if (record) ++it.position;
  return record.release();
}

PyGetSetDef kListResultGetSet[] = {
    {"records", page_records, nullptr, "Return the list of records in this page.", nullptr},
    {"total_count", page_total_count, nullptr, "Return the number of records in this page.", nullptr},
    {"next_cursor", page_next_cursor, nullptr, "Cursor for the next page, or None if this was the last page.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kListResultSlots[] = {
    {Py_tp_doc, const_cast<char*>("A Python-accessible list result page.\n\n"
                                  "Wraps a page of memory records with pagination info.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ListResultObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(page_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(page_iter)},
    {Py_mp_length, reinterpret_cast<void*>(page_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(page_subscript)},
    {Py_tp_getset, kListResultGetSet},
    {0, nullptr},
};
PyType_Spec kListResultSpec = {"quelmdb_py.ListResult", sizeof(ListResultObject), 0, 0, kListResultSlots};
PyOnceCell g_list_result_class;  // guarded by the interpreter lock

PyType_Slot kListResultIterSlots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator for `QuelmListResult`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ListResultIterObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};
PyType_Spec kListResultIterSpec = {"quelmdb_py.ListResultIter", sizeof(ListResultIterObject), 0, 0,
                                   kListResultIterSlots};
PyOnceCell g_list_result_iter_class;  // guarded by the interpreter lock

}  // namespace

// Writes one entry per table row and no terminator, so out needs a further zeroed element. The
// null setter makes the attributes read-only. get receives the row as its closure and has to cast
// it back to a const RecordField.
void fill_record_getsets(PyGetSetDef* out, getter get) {
  for (size_t i = 0; i < kRecordFieldCount; ++i) {
    const RecordField& f = kRecordFields[i];
    out[i] = {f.name, get, nullptr, f.doc, const_cast<RecordField*>(&f)};
  }
}

PyTypeObject* record_type() {
  // The first name doubles as the mark that the table is filled. This has to precede
  // class_in_cell, because the attributes are read when the class is built.
  if (g_record_getset[0].name == nullptr) fill_record_getsets(g_record_getset, record_attr);
  return class_in_cell(g_record_class, &kRecordSpec);
}
PyTypeObject* list_result_type() { return class_in_cell(g_list_result_class, &kListResultSpec); }
PyTypeObject* list_result_iter_type() {
  return class_in_cell(g_list_result_iter_class, &kListResultIterSpec);
}

// Takes the record by value: a page passes an element and keeps its own through the copy, while
// put and get move theirs in. A null reference means that the class or the instance could not be
// created.
PyRef new_record(MemoryRecord record) {
  PyTypeObject* type = record_type();
  if (type == nullptr) return PyRef();
  return PyRef(reinterpret_cast<PyObject*>(new_instance<RecordObject>(type, std::move(record))));
}

// Takes over the records without copying them; an empty next_cursor later reads as None, which
// ends paging.
PyRef new_list_result(std::vector<MemoryRecord> records, std::optional<uint64_t> next_cursor) {
  PyTypeObject* type = list_result_type();
  if (type == nullptr) return PyRef();
  return PyRef(reinterpret_cast<PyObject*>(
      new_instance<ListResultObject>(type, ListResultBody{std::move(records), next_cursor})));
}

}  // namespace quelm::py
