// The search methods of `Client` that make one engine call each: `search` (hybrid search
// over one namespace), `search_multi`, `search_vector`, `similar_to_key`,
// `explain_memory_search` and `generate_snippet`. The two batch methods are in
// search_batch.h.
//
// Each runs in the per-call frame (frame.h): parameters are type-checked in signature order
// before the gate, the rest is converted inside it (except `explain_memory_search`, which
// converts everything before it), and the engine call runs without the interpreter lock.
#pragma once

#include "py_ref.h"

#include <vector>

#include "db/search_request.h"

namespace quelm::py {

PyObject* client_search(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_search_multi(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_search_vector(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_similar_to_key(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_explain_memory_search(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_generate_snippet(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kSearchDoc[];
extern const char kSearchMultiDoc[];
extern const char kSearchVectorDoc[];
extern const char kSimilarToKeyDoc[];
extern const char kExplainMemorySearchDoc[];
extern const char kGenerateSnippetDoc[];

// The (node id, distance) pairs of a direct vector search as a new list of (int, float) tuples;
// nullptr with the error set.
PyObject* neighbours_to_python(const std::vector<SearchHit>& hits);

// A test hook: calls `fn(*args, **kwargs)` while diagnostic events are collected and returns
// (its result, the messages of the warning events emitted meanwhile).
PyObject* logged_call(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quelm::py
