// The quelmdb_py extension module: multi-phase initialisation with a single exec slot.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "model/config.h"

namespace {

// Appends `name` to the module's __all__ (creating it on first use), then sets the attribute.
// Steals no reference: `value` stays owned by the caller.
int add_exported(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* py_name = PyUnicode_FromString(name);
  const int rc = py_name == nullptr ? -1 : PyList_Append(all, py_name);
  Py_XDECREF(py_name);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyModule_AddObjectRef(module, name, value);
}

int quelmdb_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "quelmdb_py: expected a module object");
    return -1;
  }
  const std::string version = quelm::reported_version();
  PyObject* py_version = PyUnicode_FromStringAndSize(version.data(), Py_ssize_t(version.size()));
  if (py_version == nullptr) return -1;
  const int rc = add_exported(module, "__version__", py_version);
  Py_DECREF(py_version);
  return rc;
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
