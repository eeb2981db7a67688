/*
 * Turns engine results into Python objects and reads two integer sequences back the other way. The
 * dict converters share one pattern: a new dict is filled through `put` in a single || chain,
 * nested lists come from `list_of`, and a null from a helper travels up until the caller gets an
 * empty PyRef with the exception still pending. Search hits take another route: their records are
 * moved into hit objects instead of being spelled out as dicts. The two extract functions at the
 * end share one template, whose element type sets the accepted range.
 */
#include "results.h"

#include <string>
#include <utility>

#include "convert.h"
#include "frame.h"
#include "search_hit.h"

namespace quelm::py {
namespace {

// dict[key] = value, taking over `value` (a new reference or nullptr from a failed call).
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Ownership is taken before the test, so `value` is released whether or not the insert succeeds.
  // PyDict_SetItemString adds a reference of its own and does not steal this one.
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Builds a list with one converted item per element, in order. `convert` must return a new
// reference, or nullptr with the error set. An empty span gives an empty list, not None.
template <class T, class Convert>
PyObject* list_of(std::span<const T> items, Convert&& convert) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = convert(items[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals `item`, so it must not be released here. If a later conversion fails,
    // the list is freed with its remaining slots still null, which list deallocation allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}


PyObject* fields_dict(const std::map<std::string, Value>& fields) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : fields) {  // a std::map: field-name order
    if (!set_python_value(dict.get(), name, value)) return nullptr;
  }
  return dict.release();
}

PyObject* edge_tuple(const EdgeRecord& edge) {
  PyRef target = u128_to_python(edge.target);
  PyRef label(py_text(edge.label));
  // Widening float to double is exact, so Python shows the stored float: a weight of 0.1f reads as
  // 0.10000000149011612, not 0.1.
  PyRef weight(PyFloat_FromDouble(double{edge.weight}));
  if (!target || !label || !weight) return nullptr;
  // PyTuple_Pack takes its own references, so the three PyRefs still release theirs on return.
  return PyTuple_Pack(3, target.get(), label.get(), weight.get());
}

PyObject* term_dict(const Bm25TermContribution& t) {
  PyRef dict(PyDict_New());
  // The || chain runs left to right and stops at the first failure, so no later value is built
  // while an exception is pending. It also fixes the key order, because a dict keeps insertion
  // order.
  if (!dict || !put(dict.get(), "token", py_text(t.token)) || !put(dict.get(), "tf", py_u64(t.tf)) ||
      !put(dict.get(), "df", py_u64(t.df)) || !put(dict.get(), "doc_len", py_u64(t.doc_len)) ||
      !put(dict.get(), "contribution", PyFloat_FromDouble(double{t.contribution}))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* terms_list(const std::vector<Bm25TermContribution>& terms) {
  return list_of(std::span<const Bm25TermContribution>(terms), term_dict);
}

PyObject* explained_hit_dict(const SearchExplanationHit& h) {
  PyRef dict(PyDict_New());
  // A hit without a snippet still gets the key, with None as its value, so callers can index it
  // without testing for presence.
  if (!dict || !put(dict.get(), "identity", py_text(h.identity)) ||
      !put(dict.get(), "score", PyFloat_FromDouble(double{h.score})) ||
      !put(dict.get(), "snippet", h.snippet ? py_text(*h.snippet) : py_none()) ||
      !put(dict.get(), "matched_tokens", py_text_list(h.matched_tokens)) ||
      !put(dict.get(), "matched_phrases", py_text_list(h.matched_phrases)) ||
      !put(dict.get(), "bm25_terms", terms_list(h.bm25_terms)) ||
      !put(dict.get(), "rrf_text_rank", py_optional_u64(h.rrf_text_rank)) ||
      !put(dict.get(), "rrf_vector_rank", py_optional_u64(h.rrf_vector_rank))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* fusion_dict(const std::optional<FusionReport>& f) {
  // `put` takes over what it is given, so None has to arrive as a reference that may be released.
  if (!f) return py_none();
  PyRef dict(PyDict_New());
  if (!dict || !put(dict.get(), "text_candidates", py_u64(f->text_candidates)) ||
      !put(dict.get(), "vector_candidates", py_u64(f->vector_candidates)) ||
      !put(dict.get(), "fused_candidates", py_u64(f->fused_candidates)) ||
      !put(dict.get(), "rrf_k", py_u64(f->rrf_k))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyRef node_to_pydict(const NodeRecord& node) {
  PyRef dict(PyDict_New());
  const auto float_item = [](const float& f) { return PyFloat_FromDouble(double{f}); };
  // A tier other than Hot reads as "Cold". A vector that is present but empty becomes [], while
  // None means there is no vector; the floats are read through a span, without copying the vector
  // first.
  if (!dict || !put(dict.get(), "id", u128_to_python(node.id).release()) ||
      !put(dict.get(), "confidence_score", PyFloat_FromDouble(double{node.confidence_score})) ||
      !put(dict.get(), "importance", PyFloat_FromDouble(double{node.importance})) ||
      !put(dict.get(), "hits", py_u64(node.hits)) ||
      !put(dict.get(), "last_accessed", py_u64(node.last_accessed)) ||
      !put(dict.get(), "epoch", py_u64(node.epoch)) ||
      !put(dict.get(), "tier", py_text(node.tier == StorageTier::Hot ? "Hot" : "Cold")) ||
      !put(dict.get(), "is_alive", PyBool_FromLong(node.is_alive)) ||
      !put(dict.get(), "vector",
           node.vector ? list_of(std::span<const float>(*node.vector), float_item) : py_none()) ||
      !put(dict.get(), "vector_dims", py_u64(node.vector_dims)) ||
      !put(dict.get(), "fields", fields_dict(node.fields)) ||
      !put(dict.get(), "edges", list_of(std::span<const EdgeRecord>(node.edges), edge_tuple))) {
    return PyRef();
  }
  return dict;
}

PyRef export_report_to_pydict(const ExportReport& r) {
  PyRef dict(PyDict_New());
  if (!dict || !put(dict.get(), "records_exported", py_u64(r.records_exported)) ||
      !put(dict.get(), "namespaces", py_text_list(r.namespaces)) ||
      !put(dict.get(), "path", py_text(r.path)) ||
      !put(dict.get(), "duration_ms", py_u64(r.duration_ms))) {
    return PyRef();
  }
  return dict;
}

PyRef rebuild_report_to_pydict(const IndexRebuildReport& r) {
  PyRef dict(PyDict_New());
  // `success` is plain data: a report with success false still yields a dict holding False, and no
  // exception is raised for it.
  if (!dict || !put(dict.get(), "scanned_nodes", py_u64(r.scanned_nodes)) ||
      !put(dict.get(), "indexed_vectors", py_u64(r.indexed_vectors)) ||
      !put(dict.get(), "skipped_tombstones", py_u64(r.skipped_tombstones)) ||
      !put(dict.get(), "duration_ms", py_u64(r.duration_ms)) ||
      !put(dict.get(), "derived_rebuild_ms", py_u64(r.derived_rebuild_ms)) ||
      !put(dict.get(), "index_path", py_text(r.index_path)) ||
      !put(dict.get(), "success", PyBool_FromLong(r.success))) {
    return PyRef();
  }
  return dict;
}

PyRef bulk_import_counts_to_pydict(uint64_t total_records, uint64_t batches_committed, uint64_t duration_ms) {
  PyRef dict(PyDict_New());
  if (!dict || !put(dict.get(), "total_records", py_u64(total_records)) ||
      !put(dict.get(), "batches_committed", py_u64(batches_committed)) ||
      !put(dict.get(), "duration_ms", py_u64(duration_ms))) {
    return PyRef();
  }
  return dict;
}

PyRef search_explanation_parts_to_pydict(std::string_view route, std::span<const SearchExplanationHit> hits,
                                         const std::optional<FusionReport>& fusion_report) {
  PyRef dict(PyDict_New());
  // `hits` is already a span, so the caller's storage is read in place and has to stay alive until
  // this returns.
  if (!dict || !put(dict.get(), "route", py_text(route)) ||
      !put(dict.get(), "hits", list_of(hits, explained_hit_dict)) ||
      !put(dict.get(), "fusion_report", fusion_dict(fusion_report))) {
    return PyRef();
  }
  return dict;
}

PyRef search_hits_to_pylist(std::vector<MemorySearchHit> hits) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return PyRef();
  for (size_t i = 0; i < hits.size(); ++i) {
    // The record is moved out, so `hits` cannot be used for records afterwards. On failure the
    // list frees the hits built so far, and the by-value vector frees the rest.
    PyRef hit = new_search_hit(std::move(hits[i].record), hits[i].score);
    if (!hit) return PyRef();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), hit.release());
  }
  return list;
}

namespace {

// A sequence (not a str) of ints that fit T, in order; `what` names the items in the TypeError
// for a str. Every failure carries the note for `param`.
template <class T>
std::optional<std::vector<T>> extract_int_sequence(PyObject* obj, const char* param, const char* what) {
  // A str passes PySequence_Check, so it is refused first; otherwise "12" would be walked as the
  // items "1" and "2" and the error would concern a character.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'str' object cannot be read as a sequence of %s", what);
    note_parameter(param);
    return std::nullopt;
  }
  // Being iterable is not enough: a set or a generator stops here with a TypeError.
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name_of(obj).c_str());
    note_parameter(param);
    return std::nullopt;
  }
  PyRef iter(PyObject_GetIter(obj));
  if (!iter) {
    note_parameter(param);
    return std::nullopt;
  }
  std::vector<T> items;
  while (PyRef item{PyIter_Next(iter.get())}) {
    T value = 0;
    // T sets the range: 4294967296 (2^32) fits a u128 root but not a uint32_t label. `extract_int`
    // is given `param` so that it can add the note itself, which is why none is added here.
    if (!extract_int(item.get(), param, &value)) return std::nullopt;
    items.push_back(value);
  }
  // PyIter_Next returns null both at the end and when the iterator raises; only the pending error
  // tells them apart. Without this test a broken iteration would pass as a shorter list.
  if (PyErr_Occurred()) {
    note_parameter(param);
    return std::nullopt;
  }
  return items;
}

}  // namespace

std::optional<std::vector<u128>> extract_roots(PyObject* obj) {
  return extract_int_sequence<u128>(obj, "roots", "node ids");
}

std::optional<std::vector<uint32_t>> extract_labels(PyObject* obj) {
  return extract_int_sequence<uint32_t>(obj, "labels", "label ids");
}

}  // namespace quelm::py
