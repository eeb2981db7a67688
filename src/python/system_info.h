// The system information methods of `Client`: `flush` and `operational_metrics` (gated),
// `capabilities` (ungated: it reads only the handle's configuration, so it answers on a
// closed client too) and `hardware_profile` (the capabilities followed by the memory
// figures of the metrics, so gated through its metrics step).
//
// The capability record says what the database can do as opened. "persistence" is false for
// the in-memory backend: a program deciding whether to keep its data elsewhere must not be
// told that memory-only data survives the process.
#pragma once

#include "py_ref.h"

#include "db/embedded.h"

namespace quelm::py {

struct Capabilities {
  bool read_only = false;
  bool persistence = true;
  bool vector_search = true;
  bool iql_queries = true;
};
// Reads the handle's configuration only: no engine, no lock, works on a closed handle.
Capabilities capabilities_of(const Embedded& handle);

// The `Client` methods (METH_NOARGS) and their docstrings.
PyObject* client_flush(PyObject* self, PyObject* unused);
PyObject* client_capabilities(PyObject* self, PyObject* unused);
PyObject* client_operational_metrics(PyObject* self, PyObject* unused);
PyObject* client_hardware_profile(PyObject* self, PyObject* unused);
extern const char kFlushDoc[];
extern const char kCapabilitiesDoc[];
extern const char kOperationalMetricsDoc[];
extern const char kHardwareProfileDoc[];

}  // namespace quelm::py
