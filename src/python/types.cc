#include "types.h"

namespace quelm::py {
namespace {

const void* slot_of(const PyType_Spec* spec, int id) {
  for (const PyType_Slot* s = spec->slots; s->slot != 0; ++s) {
    if (s->slot == id) return s->pfunc;
  }
  return nullptr;
}

}  // namespace

PyObject* make_class(PyType_Spec* spec) {
  const bool constructible = slot_of(spec, Py_tp_new) != nullptr;
  spec->flags |= Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  spec->flags &= ~static_cast<unsigned int>(Py_TPFLAGS_BASETYPE);
#if PY_VERSION_HEX >= 0x030A0000
  if (!constructible) spec->flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
  PyRef type(PyType_FromSpec(spec));
  if (!type) return nullptr;
#if PY_VERSION_HEX < 0x030A0000
  if (!constructible) reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
  // The interpreter keeps the text-signature line out of a heap type's `__doc__` (it serves
  // `__text_signature__`); the class docstring shows it, as the built-in classes' help does.
  const auto* doc = static_cast<const char*>(slot_of(spec, Py_tp_doc));
  if (doc != nullptr) {
    PyRef text(PyUnicode_FromString(doc));
    if (!text || PyObject_SetAttrString(type.get(), "__doc__", text.get()) < 0) return nullptr;
  }
  return type.release();
}

}  // namespace quelm::py
