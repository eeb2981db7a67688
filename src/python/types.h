// How the module's class objects come into being.
//
// Every class is a heap type built once per process from a static description (its
// PyType_Spec): base `object`, no instance `__dict__`, no weak-reference slot, not usable as
// a base class, with deallocation and the cyclic-GC hooks. Each class lives in a PyOnceCell
// behind an accessor that builds it on first use; the accessor is the only way to the class,
// for the module initialisation and for every place that makes an instance.
//
// Needs the interpreter lock throughout.
#pragma once

#include "py_ref.h"

#include <memory>
#include <new>
#include <utility>

namespace quelm::py {

// A process-wide cell holding one object, filled on first use and never emptied. The
// interpreter lock guards it. Should building release that lock and another thread fill the
// cell meanwhile, the first object stays and the later one is dropped, so every caller gets
// the same object. A failed build leaves the cell empty and a later call tries again.
class PyOnceCell {
 public:
  // `build` returns a new reference, or nullptr with the interpreter's error set. Returns a
  // borrowed reference (the cell keeps it for the life of the process), or nullptr.
  template <class Build>
  PyObject* get(Build&& build) {
    if (obj_ != nullptr) return obj_;
    PyObject* made = std::forward<Build>(build)();
    if (made == nullptr) return nullptr;
    if (obj_ != nullptr) {
      Py_DECREF(made);
      return obj_;
    }
    obj_ = made;
    return obj_;
  }

 private:
  PyObject* obj_ = nullptr;
};

// Builds a class from its description. `spec->flags` gets the flags every class of the module
// has (GC, not subclassable, not instantiable from Python unless the slots hold a
// constructor). The `Py_tp_doc` slot, text-signature line included, is kept whole as
// `__doc__`. Returns a new reference or nullptr with the error set.
PyObject* make_class(PyType_Spec* spec);

// The accessor body of a class kept in `cell`: a borrowed class object, or nullptr with the
// error set.
inline PyTypeObject* class_in_cell(PyOnceCell& cell, PyType_Spec* spec) {
  return reinterpret_cast<PyTypeObject*>(cell.get([spec] { return make_class(spec); }));
}

// Instances are C++ objects whose first member is `PyObject_HEAD`. These helpers make and
// end them; the slots below are shared by every class whose instances hold no Python
// references (the GC still has to see each instance's reference to its heap type).
template <class T, class... Args>
T* new_instance(PyTypeObject* type, Args&&... args) {
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  T* self = reinterpret_cast<T*>(raw);
  try {
    std::construct_at(&self->body, std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    // The body was never made: free the memory without running its destructor.
    PyObject_GC_UnTrack(raw);
    type->tp_free(raw);
    Py_DECREF(type);
    PyErr_NoMemory();
    return nullptr;
  }
  return self;
}

template <class T>
void dealloc_instance(PyObject* raw) {
  PyTypeObject* type = Py_TYPE(raw);
  PyObject_GC_UnTrack(raw);
  std::destroy_at(&reinterpret_cast<T*>(raw)->body);
  type->tp_free(raw);
  Py_DECREF(type);
}

inline int traverse_type_only(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}
inline int clear_nothing(PyObject*) { return 0; }

}  // namespace quelm::py
