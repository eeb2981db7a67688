// The record methods: `Client.put`, `put_batch`, `put_batch_raw`, `supersede`, `count`,
// `delete_by_filter`, `purge_expired` and `list_namespaces`, and `MemoryClient`'s own `get`,
// `list` and `delete` (the `Client` has no methods of these names; they reach the handle
// and the gate of the sub-client's `Client`).
//
// Each binds and type-checks its arguments in signature order before the gate, converts the
// rest with the interpreter lock inside the gate, and makes one handle call without the lock
// (frame.h). A conversion failure raises before the handle is called, so nothing is written.
#pragma once

#include "py_ref.h"

#include <optional>

#include "model/value.h"

namespace quelm::py {

PyObject* client_put(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_put_batch(PyObject* self, PyObject* args, PyObject* kwargs);      // record_batch.cc
PyObject* client_put_batch_raw(PyObject* self, PyObject* args, PyObject* kwargs);  // record_batch.cc
PyObject* client_supersede(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_purge_expired(PyObject* self, PyObject* unused);
PyObject* client_list_namespaces(PyObject* self, PyObject* unused);
extern const char kPutDoc[];
extern const char kPutBatchDoc[];
extern const char kPutBatchRawDoc[];
extern const char kSupersedeDoc[];
extern const char kCountDoc[];
extern const char kDeleteByFilterDoc[];
extern const char kPurgeExpiredDoc[];
extern const char kListNamespacesDoc[];

// `MemoryClient` members: `self` is the sub-client.
PyObject* memory_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* memory_list(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* memory_delete(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kGetDoc[];
extern const char kListDoc[];
extern const char kDeleteDoc[];

// The `valid_window` argument of a listing or a search: nullptr or None gives no window;
// otherwise the dict's "from_ms" and "to_ms", each an unsigned 64-bit integer, other keys
// ignored. ValueError "valid_window requires 'from_ms'" (or 'to_ms') for a missing entry and
// "valid_window.from_ms must be a non-negative integer" (or to_ms) for one that does not
// convert; an exception raised by the lookup itself stays. The order of the two times is
// the handle's to check.
bool py_valid_window(PyObject* dict, std::optional<ValidWindow>* out);

}  // namespace quelm::py
