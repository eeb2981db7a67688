// The quelmdb_py extension module: multi-phase initialisation with a single exec slot.
//
// The exec step adds the exported names in their order, each appended to `__all__` before
// it is set: the classes, `connect`, the exception classes, then `__version__`. The private test hooks
// follow, outside `__all__`. Class objects are process-wide and built on first use by their
// accessors; the module keeps no state of its own.
#include "py_ref.h"

#include <string>

#include "client.h"
#include "errors.h"
#include "model/config.h"
#include "record_types.h"
#include "search_hit.h"
#include "test_hooks.h"
#include "vector.h"

namespace {

using quelm::py::PyRef;

// Appends `name` to the module's __all__ (creating it on first use), then sets the attribute.
// Steals no reference: `value` stays owned by the caller.
int add_exported(PyObject* module, const char* name, PyObject* value) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || quelm::py::add_object_ref(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef py_name(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all.get(), py_name.get()) < 0) return -1;
  return quelm::py::add_object_ref(module, name, value);
}

int add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return -1;  // the accessor's error stands: the import fails with it
  return add_exported(module, name, reinterpret_cast<PyObject*>(type));
}

int add_classes(PyObject* module) {
  namespace py = quelm::py;
  if (add_class(module, "Client", py::client_type()) < 0 || add_class(module, "Vector", py::vector_type()) < 0 ||
      add_class(module, "VectorIter", py::vector_iter_type()) < 0 ||
      add_class(module, "SearchHit", py::search_hit_type()) < 0 || add_class(module, "Record", py::record_type()) < 0 ||
      add_class(module, "ListResult", py::list_result_type()) < 0) {
    return -1;
  }
  PyRef connect = py::make_connect_function(module);
  return connect ? add_exported(module, "connect", connect.get()) : -1;
}

int add_exception_classes(PyObject* module) {
  for (size_t i = 0; i < quelm::py::kExcClassCount; ++i) {
    const auto c = static_cast<quelm::py::ExcClass>(i);
    PyObject* cls = quelm::py::exception_class(c);
    if (cls == nullptr || add_exported(module, quelm::py::exception_class_name(c), cls) < 0) return -1;
  }
  return 0;
}

int add_version(PyObject* module) {
  const std::string version = quelm::reported_version();
  PyRef py_version(PyUnicode_FromStringAndSize(version.data(), Py_ssize_t(version.size())));
  if (!py_version) return -1;
  return add_exported(module, "__version__", py_version.get());
}

int quelmdb_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "quelmdb_py: expected a module object");
    return -1;
  }
  if (add_classes(module) < 0 || add_exception_classes(module) < 0 || add_version(module) < 0) return -1;
  return quelm::py::add_test_hooks(module);
}

PyModuleDef_Slot quelmdb_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(quelmdb_exec)},
    {0, nullptr},
};

PyModuleDef quelmdb_module = {
    PyModuleDef_HEAD_INIT,
    "quelmdb_py",
    "The Python module for QuelmDB.\nUsage: `import quelmdb_py`",
    0,
    nullptr,
    quelmdb_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quelmdb_py(void) { return PyModuleDef_Init(&quelmdb_module); }
