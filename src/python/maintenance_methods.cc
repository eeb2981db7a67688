/*
 * Offers a client's upkeep work to Python: log and layout compaction, index rebuilds, recovery of
 * archived nodes, and the audit and repair of the text index. Methods without parameters go
 * through run_handle_call; the others first turn their Python arguments into C++ values and then
 * enter run_frame with a small struct that owns them. In both cases the work runs on a copy of the
 * client's handle, and a finish function turns the report into Python objects once the lock is
 * held again. The test hook at the end goes straight to the storage engine without the frame.
 */
#include "maintenance_methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.h"
#include "convert.h"
#include "db/text_index_audit.h"
#include "db/text_index_keys.h"
#include "errors.h"
#include "frame.h"
#include "results.h"

namespace quelm::py {

const char kCompactWalDoc[] =
    "compact_wal($self)\n--\n\n"
    "Flush pending state and compact the write-ahead log.\n\n"
    "GIL Policy: RELEASED during the compaction.\n\n"
    "Flushes the engine, archives the current write-ahead log under a time-stamped name and\n"
    "starts a fresh one. Returns None. Raises ValidationError on a database opened read-only.";

const char kCompactLayoutDoc[] =
    "compact_layout($self)\n--\n\n"
    "Reorder the stored nodes in breadth-first order of the graph for locality.\n\n"
    "GIL Policy: RELEASED during the compaction.\n\n"
    "Returns the number of nodes compacted (0 when no node has a vector). Raises\n"
    "ValidationError on a database opened read-only.";

const char kRebuildIndexDoc[] =
    "rebuild_index($self)\n--\n\n"
    "Rebuild the vector index and the derived indexes from canonical storage.\n\n"
    "GIL Policy: RELEASED during the rebuild.\n\n"
    "Returns {\"scanned_nodes\", \"indexed_vectors\", \"skipped_tombstones\", \"duration_ms\",\n"
    "\"derived_rebuild_ms\": int, \"index_path\": str, \"success\": bool}. Raises ValidationError on a\n"
    "database opened read-only.";

const char kReindexHnswFromTextDoc[] =
    "reindex_hnsw_from_text($self, namespace, page_size=1000)\n--\n\n"
    "Rebuild the vector index after paging through one namespace's records.\n\n"
    "GIL Policy: RELEASED during the rebuild.\n\n"
    "The records of namespace are listed by pages of page_size (default 1000, at most 1000;\n"
    "0 pages by 1), then the whole vector index is rebuilt from the vector store. Returns the\n"
    "report dict of rebuild_index.";

const char kRecoverArchivedNodesDoc[] =
    "recover_archived_nodes($self, summary_id)\n--\n\n"
    "Restore the archived nodes that belonged to a summary node.\n\n"
    "GIL Policy: RELEASED during the recovery.\n\n"
    "summary_id is the summary node's id as a decimal string (digits, optionally after one\n"
    "\"+\"). The archived nodes with an edge labelled belonged_to pointing at it are restored and\n"
    "returned as a list of node dicts (as get_node returns them).";

const char kAuditTextIndexDoc[] =
    "audit_text_index($self, namespace=None, deep=False)\n--\n\n"
    "Run a read-only structural audit of the derived text index.\n\n"
    "GIL Policy: RELEASED during the audit.\n\n"
    "Compares the text index with what the stored records call for: by keys, and with\n"
    "deep=True (a bool) also by values. namespace=None audits every namespace. Works on a\n"
    "database opened read-only and never raises for an inconsistent index: read \"passed\" and\n"
    "\"status\" (\"ok\" or \"repair_recommended\") of the returned dict.";

const char kRepairTextIndexDoc[] =
    "repair_text_index($self)\n--\n\n"
    "Rebuild the text index from canonical storage as a repair primitive.\n\n"
    "GIL Policy: RELEASED during the rebuild.\n\n"
    "Returns {\"record_count\", \"posting_entries\", \"doc_stats_entries\", \"term_stats_entries\",\n"
    "\"namespace_stats_entries\", \"duration_ms\": int, \"success\": True}. Raises ValidationError on\n"
    "a database opened read-only.";

namespace {

// dict[key] = value, taking over `value` (a new reference or nullptr from a failed call).
bool put_entry(PyObject* dict, const char* key, PyObject* value) {
  // Owning the value first frees it on every path: PyDict_SetItemString takes a reference of its
  // own and does not steal this one. A nullptr value gives false and leaves the error of the
  // failed call in place, so calls can be chained with &&.
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* py_flag(bool v) { return PyBool_FromLong(v ? 1 : 0); }

// The frame of a method without parameters: the handle copy is its only argument.
template <class Call, class Finish>
PyObject* run_handle_call(PyObject* self, Call&& call, Finish&& finish) {
  // `call` gets the copied handle by reference, without the interpreter lock, so it must not touch
  // Python objects. `finish` gets the call's value, or no argument when there is none, as in
  // client_compact_wal, and returns a new reference or nullptr with the error set.
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<Embedded> { return client.handle; }, std::forward<Call>(call),
      std::forward<Finish>(finish));
}

PyObject* rebuild_dict(IndexRebuildReport report) { return rebuild_report_to_pydict(report).release(); }

// --- recover_archived_nodes ------------------------------------------------------------------

// The decimal text of a node id: one optional "+", then one or more ASCII digits, at most
// 2^128 - 1. Nothing else, not even white space.
std::optional<u128> parse_summary_id(std::string_view text) {
  // Only one sign is dropped: "+42" gives 42, while "++42" fails the digit test at the second
  // sign. A lone "+" becomes empty and is refused by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  u128 value = 0;
  for (const char c : text) {
    // Compares with the ASCII range directly, so the result depends on no locale, and bytes of
    // non-ASCII UTF-8 digits are refused whether char is signed or not. Leading zeros pass: "007"
    // gives 7.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently and yield another
    // node's id. kMax ends in ...211455: with ...21145 read so far, a last digit 5 gives the limit
    // (kMax - 5) / 10 = ...21145 and passes, while a 6 gives ...21144 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

PyObject* node_list(std::vector<NodeRecord> nodes) {
  // The list is created at full length with NULL slots, so each index must be filled exactly once
  // before the list reaches Python. If a conversion fails, `list` frees the nodes stored so far.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    PyRef node = node_to_pydict(nodes[i]);
    if (!node) return nullptr;
    // PyList_SET_ITEM steals the reference, hence release(); keeping it in `node` as well would
    // free the dict twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), node.release());
  }
  return list.release();
}

// --- the text-index audit and repair ---------------------------------------------------------

PyObject* audit_dict(const TextIndexAuditReport& r) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  PyObject* dict = d.get();
  // Each value is created only after the entry before it was stored. The first failure therefore
  // ends the chain, and no further Python call is made with an exception pending. The keys are
  // what callers read, so renaming one changes the Python interface.
  const bool ok = put_entry(dict, "schema_version", py_u64(r.schema_version)) &&
                  put_entry(dict, "tokenizer", py_text(r.tokenizer)) &&
                  put_entry(dict, "tokenizer_version", py_u64(r.tokenizer_version)) &&
                  put_entry(dict, "key_format", py_text(r.key_format)) &&
                  put_entry(dict, "namespace_filter", py_optional_text(r.namespace_filter)) &&
                  put_entry(dict, "namespaces_audited", py_text_list(r.namespaces_audited)) &&
                  put_entry(dict, "records_scanned", py_u64(r.records_scanned)) &&
                  put_entry(dict, "expected_entries", py_u64(r.expected_entries)) &&
                  put_entry(dict, "actual_entries", py_u64(r.actual_entries)) &&
                  put_entry(dict, "missing_entries", py_u64(r.missing_entries)) &&
                  put_entry(dict, "unexpected_entries", py_u64(r.unexpected_entries)) &&
                  put_entry(dict, "value_mismatches", py_u64(r.value_mismatches)) &&
                  put_entry(dict, "unreadable_entries", py_u64(r.unreadable_entries)) &&
                  put_entry(dict, "mismatches", py_u64(r.mismatches)) &&
                  put_entry(dict, "deep_audit", py_flag(r.deep_audit)) &&
                  put_entry(dict, "position_errors", py_u64(r.position_errors)) &&
                  put_entry(dict, "tf_errors", py_u64(r.tf_errors)) &&
                  put_entry(dict, "df_errors", py_u64(r.df_errors)) &&
                  put_entry(dict, "doc_len_errors", py_u64(r.doc_len_errors)) &&
                  put_entry(dict, "logical_corruptions", py_u64(r.logical_corruptions)) &&
                  put_entry(dict, "state_valid", py_flag(r.state_valid)) &&
                  put_entry(dict, "state_status", py_text(r.state_status)) &&
                  put_entry(dict, "duration_ms", py_u64(r.duration_ms)) &&
                  put_entry(dict, "passed", py_flag(r.passed)) &&
                  put_entry(dict, "status", py_text(r.status));
  // On failure `d` keeps ownership and frees the partial dict, and the caller gets nullptr with
  // the error still set.
  return ok ? d.release() : nullptr;
}

PyObject* repair_dict(const TextIndexRepairReport& r) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  PyObject* dict = d.get();
  // The counts come from the report, but "success" is a constant: this function is reached only
  // with a report that the repair has returned.
  const bool ok = put_entry(dict, "record_count", py_u64(r.record_count)) &&
                  put_entry(dict, "posting_entries", py_u64(r.posting_entries)) &&
                  put_entry(dict, "doc_stats_entries", py_u64(r.doc_stats_entries)) &&
                  put_entry(dict, "term_stats_entries", py_u64(r.term_stats_entries)) &&
                  put_entry(dict, "namespace_stats_entries", py_u64(r.namespace_stats_entries)) &&
                  put_entry(dict, "duration_ms", py_u64(r.duration_ms)) &&
                  put_entry(dict, "success", py_flag(true));
  return ok ? d.release() : nullptr;
}

}  // namespace

PyObject* client_compact_wal(PyObject* self, PyObject*) {
  // The finish step takes no parameter, since the compaction yields only success or an error.
  return run_handle_call(
      self, [](Embedded& handle) { return handle.compact_wal(); }, []() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* client_compact_layout(PyObject* self, PyObject*) {
  return run_handle_call(
      self, [](Embedded& handle) { return handle.compact_layout(); }, [](uint64_t n) { return py_u64(n); });
}

PyObject* client_rebuild_index(PyObject* self, PyObject*) {
  return run_handle_call(self, [](Embedded& handle) { return handle.rebuild_index(); }, rebuild_dict);
}

PyObject* client_reindex_hnsw_from_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The order must match both the "O|O" format and the pointers passed after it: namespace is
  // required, page_size, after the bar, is optional.
  static const char* const kNames[] = {"namespace", "page_size", nullptr};
  PyObject* ns_arg = nullptr;
  // The parser leaves the pointer of an omitted optional argument untouched, so it has to start as
  // nullptr for the omission to be recognised.
  PyObject* page_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:reindex_hnsw_from_text", const_cast<char**>(kNames),
                                   &ns_arg, &page_arg)) {
    return nullptr;
  }
  struct ReindexArgs {
    Embedded handle;
    std::string namespace_;
    uint64_t page_size;
  };
  std::string ns;
  // This is the default itself: with page_size omitted, extract_int is handed nullptr and the 1000
  // stands.
  uint64_t page_size = 1000;  // None is refused like any other non-integer
  // Checked in signature order, so with two bad arguments the error names namespace.
  if (!extract_text(ns_arg, "namespace", &ns) || !extract_int(page_arg, "page_size", &page_size))
    return nullptr;
  ClientBody& client = client_of(self);
  // `ns` is moved into the struct, so it must not be read after this call. page_size is passed on
  // as given, with no clamping at this level.
  return run_frame(
      *client.gate,
      [&]() -> std::optional<ReindexArgs> { return ReindexArgs{client.handle, std::move(ns), page_size}; },
      [](ReindexArgs& a) { return a.handle.reindex_hnsw_from_text(a.namespace_, a.page_size); },
      rebuild_dict);
}

PyObject* client_recover_archived_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"summary_id", nullptr};
  PyObject* id_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:recover_archived_nodes", const_cast<char**>(kNames),
                                   &id_arg)) {
    return nullptr;
  }
  std::string text;
  if (!extract_text(id_arg, "summary_id", &text)) return nullptr;
  // Read before the gate: a bad id is reported even while the client is closing.
  const std::optional<u128> id = parse_summary_id(text);
  // Reached for texts such as "", "-1", " 5" or a number of 2^128 and above. The error takes the
  // same route through map_quelm_error as one from the engine, so Python sees the exception type
  // mapped for invalid input.
  if (!id) {
    raise_exception(map_quelm_error(Error::invalid_input("Invalid summary_id: " + text)));
    return nullptr;
  }
  struct RecoverArgs {
    Embedded handle;
    u128 id;
  };
  ClientBody& client = client_of(self);
  // Dereferencing `id` is valid here because the empty case has returned above. The recovered
  // vector is handed to node_list, which builds the Python list.
  return run_frame(
      *client.gate, [&]() -> std::optional<RecoverArgs> { return RecoverArgs{client.handle, *id}; },
      [](RecoverArgs& a) { return a.handle.recover_archived_nodes(a.id); }, node_list);
}

PyObject* client_audit_text_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"namespace", "deep", nullptr};
  PyObject* ns_arg = nullptr;
  PyObject* deep_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:audit_text_index", const_cast<char**>(kNames), &ns_arg,
                                   &deep_arg)) {
    return nullptr;
  }
  struct AuditArgs {
    Embedded handle;
    std::optional<std::string> namespace_;
    bool deep;
  };
  // Stays empty both when namespace is omitted and when it is None, and an empty filter means
  // every namespace. An empty string is a value, so it is not the same as None.
  std::optional<std::string> ns;
  bool deep = false;
  // extract_text is passed as the converter for a value that is present, so a namespace that is
  // not None meets the same type check as in the other methods.
  if (!extract_optional(ns_arg, "namespace", &ns, extract_text) || !extract_flag(deep_arg, "deep", &deep)) {
    return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<AuditArgs> { return AuditArgs{client.handle, std::move(ns), deep}; },
      [](AuditArgs& a) {
        // Both audits must return the same type, as they share one conditional expression and one
        // finish step. An inconsistent index arrives as an ordinary report, not as an error.
        return a.deep ? audit_text_index_deep(a.handle, a.namespace_)
                      : audit_text_index(a.handle, a.namespace_);
      },
      [](TextIndexAuditReport report) { return audit_dict(report); });
}

PyObject* client_repair_text_index(PyObject* self, PyObject*) {
  return run_handle_call(
      self, [](Embedded& handle) { return repair_text_index(handle); },
      [](TextIndexRepairReport report) { return repair_dict(report); });
}

// --- test hook ----------------------------------------------------------------------------------

PyObject* drop_text_posting_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Deletes a single posting and leaves the stored record and the other index entries as they are.
  // It runs outside run_frame, so it does not pass the client's gate and holds the interpreter
  // lock throughout.
  PyTypeObject* type = client_type();
  if (type == nullptr) return nullptr;
  // The count is tested first, so args[0] is read only when it exists. The type check must come
  // before client_of below, which treats the object as a client.
  if (nargs != 4 || !PyObject_TypeCheck(args[0], type)) {
    PyErr_SetString(PyExc_TypeError, "_drop_text_posting(client, namespace, token, key)");
    return nullptr;
  }
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    // The offset skips the client at args[0]: parts[0] is the namespace, parts[1] the token and
    // parts[2] the key. All three are reported as "posting" when their type is wrong.
    if (!extract_text(args[i + 1], "posting", &parts[i])) return nullptr;
  }
  // Getting the engine can fail, so the result is tested before use. The shared_ptr inside it
  // keeps the engine alive until the delete below is done.
  Result<std::shared_ptr<StorageEngine>> engine = client_of(args[0]).handle.engine_handle();
  if (!engine) {
    raise_exception(map_quelm_error(std::move(engine).error()));
    return nullptr;
  }
  // The parts go to posting_key in the order namespace, token, key; swapping two of them would
  // still compile, as all are strings, but would address another entry.
  Status dropped =
      (*engine)->partitions().del(BackendPartition::TextIndex, posting_key(parts[0], parts[1], parts[2]));
  if (!dropped) {
    raise_exception(map_quelm_error(std::move(dropped).error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace quelm::py
