// The maintenance methods of `Client`: `compact_wal`, `compact_layout`, `rebuild_index`,
// `reindex_hnsw_from_text`, `recover_archived_nodes`, `audit_text_index` and
// `repair_text_index`.
//
// Each runs in the per-call frame (frame.h): one handle operation without the interpreter
// lock, its result as None, an int, a list or a dict with fixed keys in a fixed order. The
// audit also works on a database opened read-only; the others are refused there.
// `recover_archived_nodes` reads its id before the gate, so a bad id is reported even while
// the client is closing.
#pragma once

#include "py_ref.h"

namespace quelm::py {

PyObject* client_compact_wal(PyObject* self, PyObject* unused);
PyObject* client_compact_layout(PyObject* self, PyObject* unused);
PyObject* client_rebuild_index(PyObject* self, PyObject* unused);
PyObject* client_reindex_hnsw_from_text(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_recover_archived_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_audit_text_index(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_repair_text_index(PyObject* self, PyObject* unused);
extern const char kCompactWalDoc[];
extern const char kCompactLayoutDoc[];
extern const char kRebuildIndexDoc[];
extern const char kReindexHnswFromTextDoc[];
extern const char kRecoverArchivedNodesDoc[];
extern const char kAuditTextIndexDoc[];
extern const char kRepairTextIndexDoc[];

// Test hook `_drop_text_posting(client, namespace, token, key)`: deletes one posting entry of
// the text index behind the handle's back, so that the tests can show an audit failing and a
// repair mending it.
PyObject* drop_text_posting_hook(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace quelm::py
