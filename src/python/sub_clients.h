// The four sub-client classes that group a `Client`'s methods: `MemoryClient` (db.memory),
// `GraphClient` (db.graph), `SystemClient` (db.system) and `WikiClient` (db.wiki).
//
// A sub-client holds one strong reference to its `Client` and nothing else. Its forwarding
// methods look the method of the same name up on the `Client` at every call and call it with
// the arguments as received, so the `Client` method does the binding, the gate and the
// engine call; a forwarder whose target the `Client` does not have raises AttributeError.
// `MemoryClient`'s own `get`, `list` and `delete` take their place in its table with the
// record methods. No class is instantiable from Python or a module attribute.
#pragma once

#include "py_ref.h"

#include <cstdint>

namespace quelm::py {

enum class SubClient : uint8_t { Memory, Graph, System, Wiki };

// The class object (borrowed), built on first use; nullptr with the error set.
PyTypeObject* sub_client_type(SubClient kind);

// A new sub-client of that kind holding `client`; empty with the error set.
PyRef new_sub_client(SubClient kind, PyObject* client);

// The `Client` a sub-client holds (borrowed); nullptr with RuntimeError set once the
// garbage collector has cleared it.
PyObject* sub_client_client(PyObject* self);

}  // namespace quelm::py
