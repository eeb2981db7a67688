/*
 * Gives Python four small classes whose instances pass their calls on to one client object. Each
 * method table is a constant list of forwarders, one template instance per method name, beside a
 * few members with functions of their own. The first request for a class fills in the missing
 * docstrings, the slots and the spec of its record, and the class object then comes from that
 * record's cell. A call runs from the forwarder to forward, which fetches the client, looks the
 * method up and calls it. The class records and the docstrings are global and are changed with the
 * interpreter lock held.
 */
#include "sub_clients.h"

#include <array>
#include <deque>
#include <string>

#include "record_methods.h"
#include "types.h"

namespace quelm::py {
namespace {

struct SubClientBody {
  PyRef client;  // emptied only by the GC's clear
};
// The object header has to come first: sub_of casts a plain PyObject pointer to this struct, which
// works only if both start at the same address.
struct SubClientObject {
  PyObject_HEAD
  SubClientBody body;
};
SubClientBody& sub_of(PyObject* self) { return reinterpret_cast<SubClientObject*>(self)->body; }

// The type is visited because an instance of a heap type owns a reference to it. The client is
// visited so that the collector can find a cycle that runs through it. Py_VISIT skips a null
// pointer, so an instance that was already cleared can be traversed again.
int sub_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(sub_of(self).client.get());
  return 0;
}

// Dropping the client breaks such a cycle. The instance may still be reached afterwards, and
// client_or_error then answers with RuntimeError instead of handing out a null pointer.
int sub_clear(PyObject* self) {
  sub_of(self).client = PyRef();
  return 0;
}

PyObject* client_or_error(PyObject* self) {
  PyObject* client = sub_of(self).client.get();
  if (client == nullptr) PyErr_SetString(PyExc_RuntimeError, "the sub-client's client is gone");
  return client;
}

// The call of the `Client` method `name` with the arguments as received.
PyObject* forward(PyObject* self, const char* name, PyObject* args, PyObject* kwargs) {
  PyObject* client = client_or_error(self);
  if (client == nullptr) return nullptr;
  // A lookup at each call means that a method replaced on the client takes effect at once. The
  // result is an owned reference, so the method stays alive for the whole call.
  PyRef method(PyObject_GetAttrString(client, name));
  if (!method) return nullptr;
  // kwargs is null when the call had no keywords, which PyObject_Call accepts. An exception of the
  // method passes through as the null result.
  return PyObject_Call(method.get(), args, kwargs);
}

// One forwarding function per name: the interpreter does not tell a C method its own name.
template <size_t N>
struct Name {
  // N counts the closing zero, so "put" gives N = 4 and text is a complete C string. The member
  // has to be public for the struct to serve as a template parameter type.
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit, so a literal is a template argument
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <Name N>
PyObject* forwarder(PyObject* self, PyObject* args, PyObject* kwargs) {
  return forward(self, N.text, args, kwargs);
}

// The name pointer stays valid because a template argument of class type has static storage. The
// null docstring marks the entry for document_forwarders.
template <Name N>
constexpr PyMethodDef fwd() {
  return {N.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forwarder<N>)),
          METH_VARARGS | METH_KEYWORDS, nullptr};
}

// The null name ends a table, both for the interpreter and for the loop in document_forwarders.
constexpr PyMethodDef kEnd = {nullptr, nullptr, 0, nullptr};

// Each class's members in their declaration order.
PyMethodDef g_memory_methods[] = {
    fwd<"put">(),
    fwd<"put_batch">(),
    fwd<"put_batch_raw">(),
    fwd<"delete_by_filter">(),
    fwd<"count">(),
    fwd<"similar_to_key">(),
    fwd<"search">(),
    fwd<"search_multi">(),
    fwd<"search_vector">(),
    fwd<"search_batch">(),
    fwd<"search_batch_requests">(),
    fwd<"explain_memory_search">(),
    fwd<"supersede">(),
    fwd<"generate_snippet">(),
    fwd<"purge_expired">(),
    fwd<"list_namespaces">(),
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_get)), METH_VARARGS | METH_KEYWORDS,
     kGetDoc},
    {"list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_list)), METH_VARARGS | METH_KEYWORDS,
     kListDoc},
    {"delete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_delete)),
     METH_VARARGS | METH_KEYWORDS, kDeleteDoc},
    kEnd,
};
PyMethodDef g_graph_methods[] = {
    fwd<"insert_node">(),
    fwd<"get_node">(),
    fwd<"delete_node">(),
    fwd<"add_edge">(),
    fwd<"graph_bfs">(),
    fwd<"graph_bfs_filtered">(),
    fwd<"graph_dfs">(),
    fwd<"graph_topological_sort">(),
    fwd<"graph_is_dag">(),
    fwd<"graph_page_rank">(),
    fwd<"graph_degree_centrality">(),
    kEnd,
};
PyMethodDef g_system_methods[] = {
    fwd<"capabilities">(),
    fwd<"hardware_profile">(),
    fwd<"operational_metrics">(),
    fwd<"deferred_links_waiting">(),
    fwd<"query">(),
    fwd<"query_structured">(),
    fwd<"flush">(),
    fwd<"compact_wal">(),
    fwd<"compact_layout">(),
    fwd<"rebuild_index">(),
    fwd<"reindex_hnsw_from_text">(),
    fwd<"repair_text_index">(),
    fwd<"audit_text_index">(),
    fwd<"export_namespace">(),
    fwd<"export_all">(),
    fwd<"import_file">(),
    fwd<"bulk_import">(),
    fwd<"bulk_import_bytes">(),
    fwd<"close">(),
    kEnd,
};
PyMethodDef g_wiki_methods[] = {
    fwd<"recover_archived_nodes">(),
    kEnd,
};

// Each forwarder's docstring, "put($self, *args, **kwargs)\n--\n\nDelegates to ``Client.put``
// — same signature, same result.", built from its name before its class is.
std::deque<std::string> g_forwarder_docs;  // guarded by the interpreter lock; never shrinks

void document_forwarders(PyMethodDef* methods) {
  for (PyMethodDef* m = methods; m->ml_name != nullptr; ++m) {
    // Members with a docstring of their own, such as get, list and delete, keep it. The same test
    // makes a second pass over a table harmless.
    if (m->ml_doc != nullptr) continue;
    const std::string name = m->ml_name;
    // A deque does not move its elements when it grows at the end, so the pointers given out
    // earlier stay valid. In a vector, short strings would move together with their characters.
    m->ml_doc = g_forwarder_docs
                    .emplace_back(name + "($self, *args, **kwargs)\n--\n\nDelegates to ``Client." + name +
                                  "`` \xe2\x80\x94 same signature, same result.")
                    .c_str();
  }
}

// One sub-client class: its docstring and member table, the slots and description it is built
// from (filled on first use) and its cell.
struct SubClientClass {
  SubClientClass(const char* class_name, const char* class_doc, PyMethodDef* members)
      : name(class_name), doc(class_doc), methods(members) {}

  const char* name;
  const char* doc;
  PyMethodDef* methods;
  // Five slots and the zero entry that ends them.
  std::array<PyType_Slot, 6> slots{};
  PyType_Spec spec{};
  PyOnceCell cell;  // guarded by the interpreter lock
};

// The part of the name before the last dot becomes the class's __module__ and the rest its
// __name__, here quelmdb_py and MemoryClient.
SubClientClass g_memory_class = {
    "quelmdb_py.MemoryClient",
    "Grouped memory-record operations (``db.memory.*``): namespace+key records,\n"
    "hybrid and pure-ANN search, supersede, snippets, TTL housekeeping.",
    g_memory_methods};
SubClientClass g_graph_class = {
    "quelmdb_py.GraphClient",
    "Grouped graph operations (``db.graph.*``): node/edge CRUD and traversals.\n\n"
    "The node methods keep their Client names (insert_node, get_node, delete_node,\n"
    "add_edge); the traversals and analytics keep their graph_ prefix.",
    g_graph_methods};
SubClientClass g_system_class = {
    "quelmdb_py.SystemClient",
    "Catch-all system operations (``db.system.*``): lifecycle, capabilities,\n"
    "hardware profile, metrics, IQL query engine, index maintenance, import/export.",
    g_system_methods};
SubClientClass g_wiki_class = {"quelmdb_py.WikiClient", "Wiki summary-archive recovery (``db.wiki.*``).",
                               g_wiki_methods};

// Fills the slots and the description of a class the first time it is needed.
void describe(SubClientClass& c) {
  document_forwarders(c.methods);
  c.slots = {{
      {Py_tp_doc, const_cast<char*>(c.doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SubClientObject>)},
      {Py_tp_traverse, reinterpret_cast<void*>(sub_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(sub_clear)},
      {Py_tp_methods, c.methods},
      {0, nullptr},
  }};
  // Setting the slots pointer also marks the class as described. It points into this same record,
  // so the record has to stay in place: a copy would still refer to the slots of the original.
  c.spec = {c.name, sizeof(SubClientObject), 0, 0, c.slots.data()};
}

SubClientClass& class_of(SubClient kind) {
  switch (kind) {
    case SubClient::Memory: return g_memory_class;
    case SubClient::Graph: return g_graph_class;
    case SubClient::System: return g_system_class;
    // Wiki leaves the switch for the last return, so the function has a result on every path
    // without a default case.
    case SubClient::Wiki: break;
  }
  return g_wiki_class;
}

}  // namespace

PyTypeObject* sub_client_type(SubClient kind) {
  SubClientClass& c = class_of(kind);
  // The check and the filling are two steps, so the caller must hold the interpreter lock. Later
  // calls skip describe and go straight to the cell.
  if (c.spec.slots == nullptr) describe(c);
  return class_in_cell(c.cell, &c.spec);
}

PyObject* sub_client_client(PyObject* self) { return client_or_error(self); }

PyRef new_sub_client(SubClient kind, PyObject* client) {
  PyTypeObject* type = sub_client_type(kind);
  if (type == nullptr) return PyRef();
  auto* self = new_instance<SubClientObject>(type, SubClientBody{PyRef::borrow(client)});
  return PyRef(reinterpret_cast<PyObject*>(self));
}

}  // namespace quelm::py
