// The `Client` methods over the graph of stored nodes: IQL statements (`query`,
// `query_structured`; iql_methods.cc), the node and edge members (`insert_node`,
// `delete_node`, `add_edge`, `get_node`; node_methods.cc) and the read-only traversals and
// analytics (`graph_bfs` ... `graph_degree_centrality`; graph_methods.cc).
//
// Each runs in the per-call frame (frame.h): arguments are bound and type-checked in
// signature order before the gate; the traversals also parse their direction there, so a bad
// name is reported even on a closing client. The handle call runs without the interpreter
// lock. Node ids are unsigned 128-bit ints both ways, except in `query_structured`, which
// gives them as decimal str.
#pragma once

#include "py_ref.h"

namespace quelm::py {

PyObject* client_query(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_query_structured(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kQueryDoc[];
extern const char kQueryStructuredDoc[];

PyObject* client_insert_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_delete_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_add_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_get_node(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kInsertNodeDoc[];
extern const char kDeleteNodeDoc[];
extern const char kAddEdgeDoc[];
extern const char kGetNodeDoc[];

PyObject* client_graph_bfs(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_dfs(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_bfs_filtered(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_topological_sort(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_is_dag(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_page_rank(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_graph_degree_centrality(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kGraphBfsDoc[];
extern const char kGraphDfsDoc[];
extern const char kGraphBfsFilteredDoc[];
extern const char kGraphTopologicalSortDoc[];
extern const char kGraphIsDagDoc[];
extern const char kGraphPageRankDoc[];
extern const char kGraphDegreeCentralityDoc[];

}  // namespace quelm::py
