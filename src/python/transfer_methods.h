// The export and import methods of `Client`: `export_all`, `export_namespace`, `import_file`,
// `bulk_import` and `bulk_import_bytes`.
//
// Each runs in the per-call frame (frame.h): one handle operation without the interpreter
// lock, its report as a dict with fixed keys in a fixed order. Exports also work on a
// database opened read-only; the imports are refused there.
#pragma once

#include "py_ref.h"

namespace quelm::py {

PyObject* client_export_all(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_export_namespace(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_import_file(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_bulk_import(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_bulk_import_bytes(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kExportAllDoc[];
extern const char kExportNamespaceDoc[];
extern const char kImportFileDoc[];
extern const char kBulkImportDoc[];
extern const char kBulkImportBytesDoc[];

}  // namespace quelm::py
