// `_result_sample(kind)`: the result converters applied to fixed engine values, so that the
// tests see the Python form of every result before the methods that return it exist.
#include <string>
#include <string_view>
#include <utility>

#include "convert.h"
#include "record_types.h"
#include "results.h"
#include "test_hooks.h"
#include "types.h"

namespace quelm::py {
namespace {

constexpr u128 kBigId = (u128{1} << 100) + 7;  // above 2^64: must come back exact

// The flag changes more than the vector: true gives two floats, vector_dims 2, the Hot tier and a
// live node, while false gives no vector, vector_dims 64, the Cold tier and a node that is not
// alive. The two samples so cover both sides of each of these fields.
NodeRecord sample_node(bool with_vector) {
  NodeRecord n;
  n.fields = {{"b", Value::integer(2)}, {"a", Value::string("x")}, {"list", Value::list_float({0.5})}};
  if (with_vector) n.vector = std::vector<float>{1.0f, 2.5f};
  // The second edge puts kBigId where the first has 5, so an edge must carry a value above 64 bits
  // too, and it takes its label from kUnknownEdgeLabel.
  n.edges = {{5, "cites", 10, 0.5f, 0}, {kBigId, std::string(kUnknownEdgeLabel), 11, 1.0f, 1}};
  n.id = kBigId;
  // Without a vector the count is still 64, which shows that the converter has to take it from
  // this field and not from the length of the vector.
  n.vector_dims = with_vector ? 2 : 64;
  n.last_accessed = 1234;
  n.confidence_score = 0.5f;
  n.importance = 0.25f;
  n.hits = 3;
  n.epoch = 4;
  n.tier = with_vector ? StorageTier::Hot : StorageTier::Cold;
  n.is_alive = with_vector;
  return n;
}

// Every optional field set; metadata given out of key order.
MemoryRecord full_record() {
  MemoryRecord r;
  r.node_id = kBigId;
  r.namespace_ = "agent/main";
  r.key = "task-1";
  r.payload = "ship the release";
  r.metadata = {{"zeta", Value::integer(-3)}, {"category", Value::string("work")}, {"alpha", Value::boolean(true)}};
  r.vector = std::vector<float>{0.5f, 1.5f, 2.5f};
  r.sparse_vector = std::map<uint32_t, float>{{7, 0.5f}};
  // The times set in this record all differ, so a converter that mixed up two of them would show
  // it in the output. Keep them distinct when adding one.
  r.created_at_ms = 1000;
  r.updated_at_ms = 2000;
  r.version = 3;
  r.expires_at_ms = 9000;
  r.superseded_by = "task-2";
  r.superseded_at_ms = 3000;
  r.valid_at_ms = 500;
  r.invalid_at_ms = 8000;
  r.confidence_class = ConfidenceClass::Derived;
  r.confidence = 0.75f;
  r.last_validated_at_ms = 2500;
  r.derived_from = {"p1", "p2"};
  r.quarantined_at_ms = 2600;
  r.quarantine_reason = "explicit_write";
  r.quarantined_by = "system:put";
  r.quarantine_review_due_ms = 99000;
  return r;
}

// What a plain put of a text-only record gives: no vector, every optional absent.
MemoryRecord bare_record(std::string key) {
  MemoryRecord r;
  r.node_id = 1;
  r.namespace_ = "agent/main";
  r.key = std::move(key);
  r.payload = "";
  // One value for all three times; the optional times stay unset, unlike in full_record.
  r.created_at_ms = r.updated_at_ms = r.valid_at_ms = 100;
  r.version = 1;
  return r;
}

SearchExplanationHit explained_hit(bool full) {
  SearchExplanationHit h;
  // The identity is namespace, a zero byte, then key: 10 + 1 + 6 = 17 bytes here. The zero is
  // appended as a char because a C string literal would be cut off at it.
  h.identity = std::string("agent/main") + '\0' + (full ? "task-1" : "task-2");
  h.score = full ? 0.5f : 0.25f;
  if (full) {
    h.snippet = "ship the release";
    h.matched_tokens = {"ship", "release"};
    h.matched_phrases = {"the release"};
    h.bm25_terms = {{"ship", 1, 2, 3, 0.75f}};
    h.rrf_text_rank = 1;
  }
  // The full hit has text rank 1 and vector rank 2; the other has vector rank 1 and no text rank,
  // as a hit found by the vector side alone.
  h.rrf_vector_rank = full ? 2 : 1;
  return h;
}

// A class the interpreter refuses to build (a slot id it does not know): its accessor must
// hand the interpreter's error back, as every class accessor does, instead of stopping.
constexpr int kUnknownSlot = 10000;
// The closing zero entry is needed: slot_of in make_class walks the table up to it before the
// interpreter ever sees the unknown slot.
PyType_Slot kUnbuildableSlots[] = {{kUnknownSlot, nullptr}, {0, nullptr}};
PyType_Spec kUnbuildableSpec = {"quelmdb_py._Unbuildable", sizeof(PyObject), 0, 0, kUnbuildableSlots};
PyOnceCell g_unbuildable_class;  // guarded by the interpreter lock; stays empty

// Each branch passes on a new reference through release(), or nullptr when the converter failed.
PyObject* sample(std::string_view kind) {
  if (kind == "unbuildable_class") {
    PyTypeObject* type = class_in_cell(g_unbuildable_class, &kUnbuildableSpec);
    if (type == nullptr) return nullptr;
    // The cell only lends its class, while the caller of this function owns what it gets, so a
    // reference is added.
    Py_INCREF(type);
    return reinterpret_cast<PyObject*>(type);
  }
  if (kind == "node") return node_to_pydict(sample_node(true)).release();
  if (kind == "node_without_vector") return node_to_pydict(sample_node(false)).release();
  if (kind == "export") return export_report_to_pydict({3, {"a", "b/c"}, "/tmp/out.jsonl", 12}).release();
  if (kind == "rebuild") {
    return rebuild_report_to_pydict({10, 8, 2, 5, 6, "/db/data/vector_index.bin", true}).release();
  }
  if (kind == "bulk_import") return bulk_import_counts_to_pydict(20000, 2, 40).release();
  // Both hits are built for every kind tested from here on, though only "explanation" reads the
  // array.
  const SearchExplanationHit hits[] = {explained_hit(true), explained_hit(false)};
  if (kind == "explanation") {
    return search_explanation_parts_to_pydict("hybrid", hits, FusionReport{4, 5, 6, 60}).release();
  }
  if (kind == "explanation_without_fusion") {
    return search_explanation_parts_to_pydict("vector-only", {}, std::nullopt).release();
  }
  if (kind == "record") return new_record(full_record()).release();
  if (kind == "bare_record") return new_record(bare_record("k")).release();
  if (kind == "list") return new_list_result({full_record(), bare_record("k")}, 2).release();
  if (kind == "empty_list") return new_list_result({}, std::nullopt).release();
  if (kind == "hits") {
    // Filled by push_back and then moved, so the finished records are handed over without another
    // copy of the list.
    std::vector<MemorySearchHit> found;
    found.push_back({full_record(), explained_hit(true), 0.99234f});
    found.push_back({bare_record("k"), std::nullopt, 0.5f});
    return search_hits_to_pylist(std::move(found)).release();
  }
  if (kind == "no_hits") return search_hits_to_pylist({}).release();
  const std::string message = "unknown sample kind '" + std::string(kind) + "'";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

}  // namespace

PyObject* result_sample(PyObject*, PyObject* kind) {
  if (!PyUnicode_Check(kind)) {
    raise_not_instance(kind, "str");
    return nullptr;
  }
  // The view does not own its characters; it is used only during this call, while the caller holds
  // `kind`.
  const std::optional<std::string_view> text = utf8_of(kind);
  return text ? sample(*text) : nullptr;
}

}  // namespace quelm::py
