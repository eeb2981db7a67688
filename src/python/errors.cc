#include "errors.h"

#include <string>

#include "types.h"

namespace quelm::py {
namespace {

constexpr std::array<const char*, kExcClassCount> kClassNames = {
    "Error",       "NotFoundError",      "ValidationError", "CorruptError",  "StorageError", "ConflictError",
    "UnsupportedError", "ResourceLimitError", "BusyError",  "NoVectorError", "TimeoutError",
};

PyOnceCell g_classes[kExcClassCount];  // guarded by the interpreter lock

PyObject* create_exception_class(ExcClass c) {
  PyObject* base = PyExc_RuntimeError;
  if (c != ExcClass::Error) {
    base = exception_class(ExcClass::Error);
    if (base == nullptr) return nullptr;
  }
  const std::string qualified = std::string("quelmdb_py.") + kClassNames[static_cast<size_t>(c)];
  // No docstring and no attribute dictionary: the attributes are set on each instance.
  return PyErr_NewExceptionWithDoc(qualified.c_str(), nullptr, base, nullptr);
}

constexpr const char* kNotFound = "QUELMDB_NOT_FOUND";
constexpr const char* kValidation = "QUELMDB_VALIDATION_ERROR";
constexpr const char* kIo = "QUELMDB_IO_ERROR";
constexpr const char* kCorrupt = "QUELMDB_CORRUPT";
constexpr const char* kBusy = "QUELMDB_BUSY";
constexpr const char* kResource = "QUELMDB_RESOURCE_LIMIT";
constexpr const char* kTimeout = "QUELMDB_TIMEOUT";
constexpr const char* kInvalidArgument = "QUELMDB_INVALID_ARGUMENT";
constexpr const char* kWasm = "QUELMDB_WASM_ERROR";

// What opens a database an open refused over a damaged file: every such refusal leaves the
// folder as it found it, so the file put back makes the folder whole again.
constexpr const char* kPutBackHint =
    "Put the file the message names back as it was (from a copy of it or of the database folder), then open the "
    "database again";

// Sets one attribute; a refused assignment is dropped so that the others are still made.
void set_attribute(PyObject* exc, const char* name, PyObject* value) {
  if (value == nullptr || PyObject_SetAttrString(exc, name, value) < 0) PyErr_Clear();
}

}  // namespace

// Class, code, retry flag and hint are independent columns: rows sharing a class may differ
// in code (a Wal error is a CorruptError with an I/O code that may be retried).
const std::array<ErrorRow, kErrorVariantCount> kErrorRows = {{
    /* 0 NodeNotFound */ {ExcClass::NotFound, kNotFound, false, "The node may have been deleted or never existed"},
    /* 1 DuplicateNode */ {ExcClass::Validation, kValidation, false, nullptr},
    /* 2 DimensionMismatch */ {ExcClass::Validation, kValidation, false, nullptr},
    // A Wal error refuses an open over damage and changes no file: a retry meets the same
    // damage, and what opens the database is the damaged file put back as it was.
    /* 3 Wal */
    {ExcClass::Corrupt, kIo, false, kPutBackHint},
    /* 4 WALVersionMismatch */
    {ExcClass::Corrupt, kCorrupt, false, "The WAL was written by a different version of QuelmDB"},
    /* 5 Serialization */ {ExcClass::Validation, kCorrupt, false, nullptr},
    /* 6 Io */ {ExcClass::Storage, kIo, false, nullptr},
    /* 7 IncompatibleFormat */
    {ExcClass::Corrupt, kCorrupt, false,
     "The file was written by a newer version of QuelmDB, or is damaged: open the database with the version that "
     "wrote it, or put the file back as it was (from a copy of it or of the database folder)"},
    /* 8 NotInitialized */ {ExcClass::Busy, kBusy, false, nullptr},
    /* 9 ResourceLimit */
    {ExcClass::ResourceLimit, kResource, true, "Reduce memory pressure or increase configured limits"},
    /* 10 NodeIdCollision */ {ExcClass::Validation, kValidation, false, nullptr},
    /* 11 CycleDetected */ {ExcClass::Conflict, kValidation, false, nullptr},
    /* 12 IqlParse */ {ExcClass::Validation, kValidation, false, nullptr},
    /* 13 NotFound */
    {ExcClass::NotFound, kNotFound, false, "Verify that the namespace or identifier is spelled correctly"},
    /* 14 Validation */ {ExcClass::Validation, kValidation, false, nullptr},
    /* 15 Timeout */ {ExcClass::Timeout, kTimeout, true, "Increase the timeout or reduce system load"},
    /* 16 UnsupportedOperation */ {ExcClass::Unsupported, kValidation, false, nullptr},
    /* 17 ExecutionConflict */ {ExcClass::Conflict, kValidation, false, nullptr},
    /* 18 Iql */ {ExcClass::Validation, kInvalidArgument, false, nullptr},
    /* 19 Cli */ {ExcClass::Error, kIo, false, nullptr},
    /* 20 Search */ {ExcClass::Error, kIo, false, nullptr},
    /* 21 Runtime */ {ExcClass::Error, kIo, false, nullptr},
    /* 22 Restore */ {ExcClass::Error, kCorrupt, false, "Check that the backup file exists and is readable"},
    /* 23 Backup */ {ExcClass::Error, kCorrupt, false, "Ensure the backup directory is writable and has free space"},
    /* 24 Generic */ {ExcClass::Error, kWasm, false, nullptr},
    /* 25 Backend */ {ExcClass::Storage, kIo, true, nullptr},
    /* 26 InvalidInput */ {ExcClass::Validation, kValidation, false, nullptr},
    /* 27 Schema */ {ExcClass::Validation, kCorrupt, false, "Reinitialize the database or restore from backup"},
    /* 28 DatabaseBusy */ {ExcClass::Busy, kBusy, true, "Wait for the lock to be released and retry"},
    /* 29 NoVectorForKey */ {ExcClass::NoVector, kValidation, false, nullptr},
    /* 30 VectorLenOverflow */
    {ExcClass::Error, kResource, false,
     "Reduce the vector dimensionality \u2014 it does not fit the on-disk header field"},
    /* 31 EdgeCountOverflow */
    {ExcClass::Error, kResource, false, "Reduce the node's outgoing edge fan-out below the persisted header limit"},
}};

const char* exception_class_name(ExcClass c) { return kClassNames[static_cast<size_t>(c)]; }

PyObject* exception_class(ExcClass c) {
  return g_classes[static_cast<size_t>(c)].get([c] { return create_exception_class(c); });
}

PyRef map_quelm_error(Error error) {
  if (!PyGILState_Check()) Py_FatalError("map_quelm_error called without the interpreter lock");
  const ErrorRow& row = kErrorRows[error.position()];
  const std::string text = error.message();
  PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return fetch_exception();
  PyObject* cls = exception_class(row.cls);
  if (cls == nullptr) return fetch_exception();
  PyRef exc(PyObject_CallOneArg(cls, message.get()));
  if (!exc) return fetch_exception();

  set_attribute(exc.get(), "code", PyRef(PyUnicode_FromString(row.code)).get());
  set_attribute(exc.get(), "retriable", row.retriable ? Py_True : Py_False);
  if (row.hint == nullptr) {
    set_attribute(exc.get(), "hint", Py_None);
  } else {
    set_attribute(exc.get(), "hint", PyRef(PyUnicode_FromString(row.hint)).get());
  }
  return exc;
}

}  // namespace quelm::py
