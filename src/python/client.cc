/*
 * Builds the Python class `Client` and the module function `connect`, which share one way of
 * opening a database. Call arguments are bound into OpenArgs, open_quelmdb turns them into a
 * Config and opens the engine, and wrap puts the resulting handle and gate into a new object. The
 * methods and properties reach that pair through client_of; many of them are functions declared in
 * the included headers and are only listed in the table here. An explicit close, or the end of a
 * `with` block, drains the gate before closing the handle, while deallocation just lets both go.
 */
#include "client.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "errors.h"
#include "frame.h"
#include "graph_methods.h"
#include "maintenance_methods.h"
#include "model/config.h"
#include "record_methods.h"
#include "search_batch.h"
#include "search_methods.h"
#include "sub_clients.h"
#include "system_info.h"
#include "transfer_methods.h"
#include "types.h"

namespace quelm::py {
namespace {

// The header must come first, since the interpreter's PyObject pointer is cast to this type. The
// body is a C++ object inside memory the interpreter allocates, so its destructor runs only
// because client_dealloc calls it.
struct ClientObject {
  PyObject_HEAD
  ClientBody body;
};

// --- opening -----------------------------------------------------------------------------------

struct OpenArgs {
  std::string path;
  // Empty means no limit: open_quelmdb assigns it as it is, over whatever limit the environment
  // gave.
  std::optional<uint64_t> memory_limit;
  bool read_only = false;
  std::optional<std::string> backend;
};

// None selects the keyspace store; names are compared exactly.
std::optional<BackendKind> backend_kind(const std::optional<std::string>& name) {
  if (!name) return BackendKind::Ostrel;
  if (*name == "memory") return BackendKind::InMemory;
  // The name is accepted here, so a refusal of this backend can only come from the open itself.
  if (*name == "rocksdb") return BackendKind::RocksDb;
  const std::string message = fmt::format(
      "Unknown backend \"{}\" \u2014 known values: rocksdb, memory (or None for the default, ostrel)", *name);
  // The text is built with its length, so a name with a NUL byte inside does not cut the message
  // short. If building it fails, that error is already set and stands in place of the ValueError.
  PyRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return std::nullopt;
}

// The one open routine of `connect` and `Client`: the backend name is checked before the
// environment is read; the arguments then override the storage path, the memory limit (None
// clears it), the read-only flag and the backend; the open runs without the interpreter lock.
std::optional<ClientBody> open_quelmdb(OpenArgs args) {
  const std::optional<BackendKind> kind = backend_kind(args.backend);
  if (!kind) return std::nullopt;
  Config config = Config::from_env();
  config.storage_path = std::move(args.path);
  config.memory_limit = args.memory_limit;
  config.read_only = args.read_only;
  config.backend = *kind;

  // The block below opens a scope of its own, so a result declared inside it would be gone
  // afterwards. The empty optional lets the result be made there and read here.
  std::optional<Result<Embedded>> opened;
  Py_BEGIN_ALLOW_THREADS
  opened.emplace(Embedded::open_with_config(std::move(config)));
  Py_END_ALLOW_THREADS
  if (!*opened) {
    // The interpreter lock is held again at this point, which setting a Python exception requires.
    raise_exception(map_quelm_error(std::move(*opened).error()));
    return std::nullopt;
  }
  // Each open gets a gate of its own. It is shared by pointer, so that a caller such as
  // client_close can keep it alive apart from the object.
  return ClientBody{std::move(**opened), OpGate::make()};
}

// Binds (path, memory_limit=None, read_only=False, backend=None) under the given names.
bool bind_open_args(PyObject* args, PyObject* kwargs, const char* format, const char* const names[4],
                    OpenArgs* out) {
  // The parser leaves the slot of an omitted optional argument untouched, so the null set here is
  // what marks it as not given. The references are borrowed from args and kwargs and must not be
  // released. The names array needs a null entry after its four names, because the parser reads up
  // to it.
  PyObject* bound[4] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &bound[0], &bound[1],
                                   &bound[2], &bound[3])) {
    return false;
  }
  // The chain stops at the first argument that fails, leaving that one error set. Messages carry
  // the caller's own names: the second argument is memory_limit_bytes for Client and memory_limit
  // for connect.
  return extract_text(bound[0], names[0], &out->path) &&
         extract_optional(bound[1], names[1], &out->memory_limit, extract_int<uint64_t>) &&
         extract_flag(bound[2], names[2], &out->read_only) &&
         extract_optional(bound[3], names[3], &out->backend, extract_text);
}

// An empty body means that the open has failed and set its error, so null goes back without
// raising another.
PyObject* wrap(PyTypeObject* type, std::optional<ClientBody> body) {
  if (!body) return nullptr;
  // Should the object not be made, the handle and gate go without a close.
  return reinterpret_cast<PyObject*>(new_instance<ClientObject>(type, std::move(*body)));
}

// All the opening happens here and the class has no init slot. An object is therefore made only
// after a successful open, and calling `__init__` again cannot open a second engine over the
// first.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"db_path", "memory_limit_bytes", "read_only", "backend", nullptr};
  OpenArgs open;
  if (!bind_open_args(args, kwargs, "O|OOO:Client", kNames, &open)) return nullptr;
  return wrap(type, open_quelmdb(std::move(open)));  // an empty path goes to the engine as it is
}

PyObject* connect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"path", "memory_limit", "read_only", "backend", nullptr};
  OpenArgs open;
  if (!bind_open_args(args, kwargs, "O|OOO:connect", kNames, &open)) return nullptr;
  // Only connect makes this replacement, and it does so before the backend is looked at. With
  // connect("") the storage path becomes ":memory:" while the backend stays the persistent
  // default; the two are separate settings.
  if (open.path.empty()) open.path = ":memory:";
  // The class is fetched before the open, so a failure to build it does not leave a freshly opened
  // engine to be torn down.
  PyTypeObject* type = client_type();
  if (type == nullptr) return nullptr;
  return wrap(type, open_quelmdb(std::move(open)));
}

// --- lifecycle -------------------------------------------------------------------------------

// Drains the gate, then closes a copy of the handle, both without the interpreter lock.
// Never fails; a second close finds the gate drained and the slot empty.
PyObject* client_close(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  // The gate is drained before the handle is closed, so that gated calls still in flight finish
  // against an open engine. The local copy keeps the gate alive on its own while the interpreter
  // lock is released.
  std::shared_ptr<OpGate> gate = client.gate;
  Py_BEGIN_ALLOW_THREADS
  gate->drain();
  // The copy is dropped inside the unlocked block, so that if it is the last one, the gate is also
  // freed without the lock.
  gate.reset();
  Py_END_ALLOW_THREADS
  Embedded handle = client.handle;
  // The lock is taken back between the two blocks because the handle is copied out of the Python
  // object, and then released again so other threads run while the engine closes.
  Py_BEGIN_ALLOW_THREADS
  handle.close();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* client_enter(PyObject* self, PyObject*) {
  // The caller receives a new reference, as the protocol for returned objects demands; without the
  // increment the object would be freed too early.
  Py_INCREF(self);
  return self;
}

PyObject* client_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"_exc_type", "_exc_val", "_exc_tb", nullptr};
  PyObject* unused[3] = {};
  // The three values are parsed only to hold callers to the signature: all three are required, by
  // position or by name. They are borrowed and never read, so the client closes the same way
  // whether or not the block raised.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kNames), &unused[0],
                                   &unused[1], &unused[2])) {
    return nullptr;
  }
  return client_close(self, nullptr);  // None: the exception of the block goes on
}

PyObject* client_repr(PyObject* self) {
  // The handle is asked directly, with no gate entered in this function. The profile in the text
  // is a constant; the other three fields come from the capabilities.
  const Capabilities c = client_of(self).handle.capabilities();
  const std::string s =
      fmt::format("Client(profile=PERFORMANCE, read_only={}, vector_search={}, persistence={})", c.read_only,
                  c.vector_search, c.persistence);
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A Client dropped without close: its handle and gate go without a drain or a flush. The
// last handle reference may tear the engine down (its store's workers stopped and joined),
// so that runs without the interpreter lock, as close does.
void client_dealloc(PyObject* self) {
  // An instance of a class built from a spec owns a reference to that class. The pointer is saved
  // now because the object's memory is gone by the time the reference is given back.
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that the cyclic collector cannot visit the object while it is being
  // taken apart.
  PyObject_GC_UnTrack(self);
  // The body is moved to the stack so that the object can be finished with the lock held, and the
  // engine released afterwards without it. The moved-from body still needs its destructor, which
  // the next step runs in place before the memory is freed.
  std::optional<ClientBody> body(std::move(client_of(self)));
  std::destroy_at(&client_of(self));
  type->tp_free(self);
  // This changes a Python reference count, so it has to come before the lock is released below.
  Py_DECREF(type);
  Py_BEGIN_ALLOW_THREADS
  body.reset();
  Py_END_ALLOW_THREADS
}

// --- the sub-client properties -------------------------------------------------------------

PyObject* memory_property(PyObject* self, void*) { return new_sub_client(SubClient::Memory, self).release(); }
// Each read of the property asks for a sub-client again, as nothing is cached here. The new
// reference passes to the interpreter; a null result means that an error is set.
PyObject* graph_property(PyObject* self, void*) { return new_sub_client(SubClient::Graph, self).release(); }
PyObject* system_property(PyObject* self, void*) { return new_sub_client(SubClient::System, self).release(); }
PyObject* wiki_property(PyObject* self, void*) { return new_sub_client(SubClient::Wiki, self).release(); }

// --- the class -----------------------------------------------------------------------------------

#define QUELM_PY_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
// Expands to two initialisers, the function pointer and its flags, so a table entry needs only the
// name, this macro and the doc text.
#define QUELM_PY_NOARGS(fn) QUELM_PY_FN(fn), METH_NOARGS
// The flags must match the function's real parameters: this form for (self, args, kwargs), the
// other for (self, unused). The cast hides a mismatch from the compiler, and the interpreter would
// then call the function with the wrong arguments.
#define QUELM_PY_KWARGS(fn) QUELM_PY_FN(fn), METH_VARARGS | METH_KEYWORDS

// The members in their fixed order: insert_node, put_batch, put_batch_raw, put,
// delete_by_filter, count, similar_to_key, search, search_multi, rebuild_index,
// reindex_hnsw_from_text, export_namespace, export_all, import_file, bulk_import,
// bulk_import_bytes, audit_text_index, repair_text_index, operational_metrics,
// deferred_links_waiting, get_node, delete_node, search_vector, search_batch,
// search_batch_requests, query, query_structured, flush, compact_wal, purge_expired,
// supersede, capabilities, hardware_profile, add_edge, close, __enter__, __exit__, graph_bfs,
// graph_bfs_filtered, graph_dfs, graph_topological_sort, graph_is_dag, graph_page_rank,
// graph_degree_centrality, compact_layout, recover_archived_nodes, list_namespaces,
// generate_snippet, explain_memory_search. A family
// adds its entries at their places, pointing at the functions of its own file.
PyMethodDef kClientMethods[] = {
    {"insert_node", QUELM_PY_KWARGS(client_insert_node), kInsertNodeDoc},
    {"put_batch", QUELM_PY_KWARGS(client_put_batch), kPutBatchDoc},
    {"put_batch_raw", QUELM_PY_KWARGS(client_put_batch_raw), kPutBatchRawDoc},
    {"put", QUELM_PY_KWARGS(client_put), kPutDoc},
    {"delete_by_filter", QUELM_PY_KWARGS(client_delete_by_filter), kDeleteByFilterDoc},
    {"count", QUELM_PY_KWARGS(client_count), kCountDoc},
    {"similar_to_key", QUELM_PY_KWARGS(client_similar_to_key), kSimilarToKeyDoc},
    {"search", QUELM_PY_KWARGS(client_search), kSearchDoc},
    {"search_multi", QUELM_PY_KWARGS(client_search_multi), kSearchMultiDoc},
    {"rebuild_index", QUELM_PY_NOARGS(client_rebuild_index), kRebuildIndexDoc},
    {"reindex_hnsw_from_text", QUELM_PY_KWARGS(client_reindex_hnsw_from_text), kReindexHnswFromTextDoc},
    {"export_namespace", QUELM_PY_KWARGS(client_export_namespace), kExportNamespaceDoc},
    {"export_all", QUELM_PY_KWARGS(client_export_all), kExportAllDoc},
    {"import_file", QUELM_PY_KWARGS(client_import_file), kImportFileDoc},
    {"bulk_import", QUELM_PY_KWARGS(client_bulk_import), kBulkImportDoc},
    {"bulk_import_bytes", QUELM_PY_KWARGS(client_bulk_import_bytes), kBulkImportBytesDoc},
    {"audit_text_index", QUELM_PY_KWARGS(client_audit_text_index), kAuditTextIndexDoc},
    {"repair_text_index", QUELM_PY_NOARGS(client_repair_text_index), kRepairTextIndexDoc},
    {"operational_metrics", QUELM_PY_NOARGS(client_operational_metrics), kOperationalMetricsDoc},
    {"deferred_links_waiting", QUELM_PY_NOARGS(client_deferred_links_waiting), kDeferredLinksWaitingDoc},
    {"search_vector", QUELM_PY_KWARGS(client_search_vector), kSearchVectorDoc},
    {"search_batch", QUELM_PY_KWARGS(client_search_batch), kSearchBatchDoc},
    {"search_batch_requests", QUELM_PY_KWARGS(client_search_batch_requests), kSearchBatchRequestsDoc},
    {"get_node", QUELM_PY_KWARGS(client_get_node), kGetNodeDoc},
    {"delete_node", QUELM_PY_KWARGS(client_delete_node), kDeleteNodeDoc},
    {"query", QUELM_PY_KWARGS(client_query), kQueryDoc},
    {"query_structured", QUELM_PY_KWARGS(client_query_structured), kQueryStructuredDoc},
    {"flush", QUELM_PY_NOARGS(client_flush), kFlushDoc},
    {"compact_wal", QUELM_PY_NOARGS(client_compact_wal), kCompactWalDoc},
    {"purge_expired", QUELM_PY_NOARGS(client_purge_expired), kPurgeExpiredDoc},
    {"supersede", QUELM_PY_KWARGS(client_supersede), kSupersedeDoc},
    {"capabilities", QUELM_PY_NOARGS(client_capabilities), kCapabilitiesDoc},
    {"hardware_profile", QUELM_PY_NOARGS(client_hardware_profile), kHardwareProfileDoc},
    {"add_edge", QUELM_PY_KWARGS(client_add_edge), kAddEdgeDoc},
    {"close", QUELM_PY_NOARGS(client_close),
     "close($self)\n--\n\nFlush and close the embedded engine handle.\n\n"
     "Waits, without a time limit, for the calls in flight on other threads; calls started\n"
     "afterwards raise RuntimeError \"database is closing\". Closing twice is harmless."},
    {"__enter__", QUELM_PY_NOARGS(client_enter), "__enter__($self)\n--\n\nReturn the client itself."},
    {"__exit__", QUELM_PY_KWARGS(client_exit),
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
     "Close the client; an exception that ended the block propagates."},
    {"compact_layout", QUELM_PY_NOARGS(client_compact_layout), kCompactLayoutDoc},
    {"recover_archived_nodes", QUELM_PY_KWARGS(client_recover_archived_nodes), kRecoverArchivedNodesDoc},
    {"graph_bfs", QUELM_PY_KWARGS(client_graph_bfs), kGraphBfsDoc},
    {"graph_bfs_filtered", QUELM_PY_KWARGS(client_graph_bfs_filtered), kGraphBfsFilteredDoc},
    {"graph_dfs", QUELM_PY_KWARGS(client_graph_dfs), kGraphDfsDoc},
    {"graph_topological_sort", QUELM_PY_KWARGS(client_graph_topological_sort), kGraphTopologicalSortDoc},
    {"graph_is_dag", QUELM_PY_KWARGS(client_graph_is_dag), kGraphIsDagDoc},
    {"graph_page_rank", QUELM_PY_KWARGS(client_graph_page_rank), kGraphPageRankDoc},
    {"graph_degree_centrality", QUELM_PY_KWARGS(client_graph_degree_centrality), kGraphDegreeCentralityDoc},
    {"list_namespaces", QUELM_PY_NOARGS(client_list_namespaces), kListNamespacesDoc},
    {"generate_snippet", QUELM_PY_KWARGS(client_generate_snippet), kGenerateSnippetDoc},
    {"explain_memory_search", QUELM_PY_KWARGS(client_explain_memory_search), kExplainMemorySearchDoc},
    {nullptr, nullptr, 0, nullptr},
};

#undef QUELM_PY_NOARGS
#undef QUELM_PY_KWARGS
#undef QUELM_PY_FN

// The null after each getter is the missing setter, which makes these attributes read-only from
// Python. The all-null entry ends the table.
PyGetSetDef kClientGetSet[] = {
    {"memory", memory_property, nullptr, nullptr, nullptr},
    {"graph", graph_property, nullptr,
     "Grouped graph operations (``db.graph.*``) \xe2\x80\x94 node/edge CRUD + traversals.", nullptr},
    {"system", system_property, nullptr,
     "Catch-all system operations (``db.system.*``): lifecycle, metrics,\n"
     "IQL, index maintenance, import/export.",
     nullptr},
    {"wiki", wiki_property, nullptr, "Wiki summary-archive recovery (``db.wiki.*``).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In the doc text, the first line up to the "--" marker is read by the interpreter as the
// signature and left out of `__doc__`, so that layout has to stay when the text is edited.
PyType_Slot kClientSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Client(db_path, memory_limit_bytes=None, read_only=False, backend=None)\n--\n\n"
         "Python-accessible embedded QuelmDB engine.\n\n"
         "Opens (or creates) the database directory db_path. memory_limit_bytes caps the engine's\n"
         "memory (None: no limit, whatever QUELMDB_MEMORY_LIMIT says); read_only opens an existing\n"
         "database without writing to it; backend is None for the persistent keyspace store,\n"
         "\"memory\" for a database kept in memory only, or \"rocksdb\" (not built in: refused).\n"
         "Other settings come from the QUELMDB_* environment variables.\n\n"
         "Raises ValueError for an unknown backend name and the module's Error subclasses when the\n"
         "open fails. Use it as a context manager, or call close(), to flush and release it.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
    {Py_tp_methods, kClientMethods},
    {Py_tp_getset, kClientGetSet},
    {0, nullptr},
};
// The size covers header and body together. The part of the name before the last dot becomes the
// class's `__module__`.
PyType_Spec kClientSpec = {"quelmdb_py.Client", sizeof(ClientObject), 0, 0, kClientSlots};
PyOnceCell g_client_class;  // guarded by the interpreter lock

// The function object keeps a pointer to this definition instead of a copy, so it must live as
// long as the process, as a namespace-scope object does.
PyMethodDef kConnectDef = {
    "connect",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect)),
    METH_VARARGS | METH_KEYWORDS,
    "connect(path, memory_limit=None, read_only=False, backend=None)\n--\n\n"
    "Open the database at path and return a new Client.\n\n"
    "An empty path opens \":memory:\", which is an ordinary directory name unless backend=\"memory\".\n"
    "The other arguments are those of Client."};

}  // namespace

PyTypeObject* client_type() { return class_in_cell(g_client_class, &kClientSpec); }

// The cast is unchecked, and the reference lasts only as long as `self` does.
ClientBody& client_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->body; }

// The function is made without a self object, which is why connect ignores its first parameter.
// The module name becomes its `__module__`; the function object takes its own reference, so the
// local one may go.
PyRef make_connect_function(PyObject* module) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return PyRef();
  return PyRef(PyCFunction_NewEx(&kConnectDef, nullptr, module_name.get()));
}

}  // namespace quelm::py
