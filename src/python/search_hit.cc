/*
 * Builds the Python class around one stored record and its score. An instance holds both inline in
 * engine form, and a Python value is made when an attribute is read, not when the hit is created.
 * The attribute table is assembled at run time from the shared record getters and the ones defined
 * here, and it has to be full before the class is first built; search_hit_type keeps that order,
 * and new_search_hit goes through it.
 */
#include "search_hit.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "convert.h"
#include "record_types.h"
#include "types.h"
#include "vector.h"

namespace quelm::py {
namespace {

struct SearchHitBody {
  MemoryRecord record;
  float score = 0.0f;
};
struct SearchHitObject {
  PyObject_HEAD
  SearchHitBody body;
};
const SearchHitBody& hit_of(PyObject* self) { return reinterpret_cast<SearchHitObject*>(self)->body; }

// One getter serves the record attributes: the closure pointer of the table entry says which field
// to read, so it must point at a RecordField.
PyObject* hit_record_attr(PyObject* self, void* field) {
  return static_cast<const RecordField*>(field)->get(hit_of(self).record);
}

// Widening to double is exact, so a stored 0.1f reads in Python as 0.10000000149011612.
PyObject* hit_score(PyObject* self, void*) { return PyFloat_FromDouble(double{hit_of(self).score}); }
PyObject* hit_id(PyObject* self, void*) { return u128_to_python(hit_of(self).record.node_id).release(); }

PyObject* hit_array_interface(PyObject* self, void*) {
  const MemoryRecord& r = hit_of(self).record;
  // The error is a RuntimeError, which hasattr() lets through, since it swallows AttributeError
  // only.
  if (!r.vector) {
    PyErr_SetString(PyExc_RuntimeError, "SearchHit has no vector");
    return nullptr;
  }
  return array_interface_dict(*r.vector).release();
}

// A hit without a vector shows dim=0. The score is rounded to four places, so 0.87654 prints as
// 0.8765.
PyObject* hit_repr(PyObject* self) {
  const SearchHitBody& h = hit_of(self);
  const size_t dim = h.record.vector ? h.record.vector->size() : 0;
  const std::string s = fmt::format("SearchHit(namespace={}, key={}, score={:.4f}, dim={})",
                                    h.record.namespace_, h.record.key, h.score, dim);
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// namespace, key, payload, metadata, vector, score, id, then the other 17 record attributes
// and `__array_interface__`.
constexpr size_t kLeadingFields = 5;
// The four extra places are for score, id, __array_interface__ and the null entry that ends the
// table. CPython's attribute descriptors keep pointers into this array, so it needs static
// lifetime.
PyGetSetDef g_hit_getset[kRecordFieldCount + 4];  // filled before the class is built

void fill_hit_getset() {
  PyGetSetDef record_fields[kRecordFieldCount];
  fill_record_getsets(record_fields, hit_record_attr);
  size_t n = 0;
  for (size_t i = 0; i < kLeadingFields; ++i) g_hit_getset[n++] = record_fields[i];
  g_hit_getset[n++] = {"score", hit_score, nullptr, nullptr, nullptr};
  g_hit_getset[n++] = {"id", hit_id, nullptr, nullptr, nullptr};
  for (size_t i = kLeadingFields; i < kRecordFieldCount; ++i) g_hit_getset[n++] = record_fields[i];
  g_hit_getset[n++] = {"__array_interface__", hit_array_interface, nullptr,
                       "The NumPy array-interface protocol: an owned copy of the vector as `bytes`, so an\n"
                       "array made from it never refers to the hit's own memory.",
                       nullptr};
  g_hit_getset[n] = {nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyType_Slot kSearchHitSlots[] = {
    {Py_tp_doc, const_cast<char*>("A Python-accessible search hit returned by `search`.\n\n"
                                  "Wraps a `MemoryRecord` plus the relevance score as typed getters,\n"
                                  "avoiding per-hit PyDict allocation in the hot path.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SearchHitObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_getset, g_hit_getset},
    {0, nullptr},
};
PyType_Spec kSearchHitSpec = {"quelmdb_py.SearchHit", sizeof(SearchHitObject), 0, 0, kSearchHitSlots};
PyOnceCell g_search_hit_class;  // guarded by the interpreter lock

}  // namespace

PyTypeObject* search_hit_type() {
  // Static storage starts zeroed, so a null first name means the table is still unfilled. Once
  // filled it is not written again.
  if (g_hit_getset[0].name == nullptr) fill_hit_getset();
  return class_in_cell(g_search_hit_class, &kSearchHitSpec);
}

PyRef new_search_hit(MemoryRecord record, float score) {
  PyTypeObject* type = search_hit_type();
  if (type == nullptr) return PyRef();
  auto* self = new_instance<SearchHitObject>(type, SearchHitBody{std::move(record), score});
  return PyRef(reinterpret_cast<PyObject*>(self));
}

}  // namespace quelm::py
