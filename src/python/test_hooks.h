// Private hooks through which the Python tests drive the conversion layer, the error
// mapping and the per-call frame with real threads. Their names start with an underscore and
// stay out of `__all__`:
//   _convert(kind, obj)      one converter ("value", "metadata", "filters", "sparse",
//                            "direction", "check_lens", "vector", "numpy"), "vector_logged"
//                            (the vector and the diagnostic messages its read emitted), or an
//                            integer parameter of a width ("u32", "u64", "i64", "u128")
//   _raise_error(position)   raises the mapped exception of an Error of that variant position
//   _logged(fn, *args, **kw) fn's result and the warnings emitted while it ran (search_methods.h)
//   _result_sample(kind)     a result converter's output for a fixed engine value (test_samples.cc)
//   _create_store(path, memtable_bytes)  a new keyspace store in the folder whose keyspaces seal
//                            their memtables past that size (a small one flushes in small steps)
//   _Probe()                 a gate of its own with a gated `call(text, hold_ms=0,
//                            metadata=None, error_position=None, upper=False)` that sleeps
//                            without the interpreter lock, a `close()` that drains, and the
//                            read-only `in_flight` and `closing`
#pragma once

#include "py_ref.h"

namespace quelm::py {

// `_result_sample`.
PyObject* result_sample(PyObject* module, PyObject* kind);

// Adds the hooks to the module; -1 with the error set on failure.
int add_test_hooks(PyObject* module);

}  // namespace quelm::py
