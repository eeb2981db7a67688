// `Client`: one open database, its `Embedded` handle and its operation gate, and the module
// function `connect` that opens one.
//
// Both are set by the open and never replaced: a `Client` exists only after a successful
// open, and a closed one is one whose gate is closing and whose handle's engine slot is
// empty. Methods take shared access only, so any number of threads may call one `Client` at
// once; gated methods run in the per-call frame (frame.h), and `close` drains the gate
// without the interpreter lock before it closes the handle.
//
// The class's method table lists the members in their fixed order; each entry points at a
// function in the file of the method family (system_info.h for the system information, and
// the record, search, maintenance and graph families as they are added).
#pragma once

#include "py_ref.h"

#include <memory>

#include "db/embedded.h"
#include "op_gate.h"

namespace quelm::py {

struct ClientBody {
  Embedded handle;
  std::shared_ptr<OpGate> gate;
};

// The class object (borrowed), built on first use; nullptr with the error set.
PyTypeObject* client_type();

// The body of a `Client` object (the caller knows `self` is one).
ClientBody& client_of(PyObject* self);

// A new `connect` function object for `module`; empty with the error set.
PyRef make_connect_function(PyObject* module);

}  // namespace quelm::py
