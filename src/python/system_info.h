// The system information methods of `Client`: `flush`, `operational_metrics` and
// `deferred_links_waiting` (gated),
// `capabilities` (ungated: it reads only the handle's configuration, so it answers on a
// closed client too) and `hardware_profile` (the capabilities followed by the memory
// figures of the metrics, so gated through its metrics step).
//
// The capability record and the figures are the handle's (Embedded::capabilities,
// Embedded::operational_metrics), as dictionaries; the count of nodes waiting for links is
// Embedded::deferred_links_waiting's.
#pragma once

#include "py_ref.h"

namespace quelm::py {

// The `Client` methods (METH_NOARGS) and their docstrings.
PyObject* client_flush(PyObject* self, PyObject* unused);
PyObject* client_capabilities(PyObject* self, PyObject* unused);
PyObject* client_operational_metrics(PyObject* self, PyObject* unused);
PyObject* client_hardware_profile(PyObject* self, PyObject* unused);
PyObject* client_deferred_links_waiting(PyObject* self, PyObject* unused);
extern const char kFlushDoc[];
extern const char kCapabilitiesDoc[];
extern const char kOperationalMetricsDoc[];
extern const char kHardwareProfileDoc[];
extern const char kDeferredLinksWaitingDoc[];

}  // namespace quelm::py
