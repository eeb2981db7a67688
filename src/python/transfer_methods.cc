/*
 * Lets Python move records between a database and files or a bytes object. Each method first
 * parses and checks its arguments, so a wrong one returns before the frame is entered. It then
 * gives run_frame three steps: build a struct that owns the arguments, do the database work on
 * that struct, and turn the report into a Python dict. Methods with a single path share one struct
 * and one helper, while the namespace export and the bytes import bring their own.
 */
#include "transfer_methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "convert.h"
#include "db/bulk_import_stream.h"
#include "db/export_import.h"
#include "frame.h"
#include "results.h"

namespace quelm::py {

// The text up to the "--" line is the signature, which the interpreter splits off as
// `__text_signature__`; a change to its shape would put it back into the visible help. The
// header's extern declaration gives this const array external linkage, without which other sources
// could not link to it.
const char kExportAllDoc[] =
    "export_all($self, path)\n--\n\n"
    "Export all namespaces as JSONL.\n\n"
    "GIL Policy: RELEASED \xe2\x80\x94 allows Python threads to run during export.\n\n"
    "Writes every record of every namespace, one JSON object per line, to the file at path\n"
    "(a str). Missing parent directories are created; with QUELMDB_EXPORT_BASE_DIR set, a\n"
    "relative path counts from that directory and a path outside it is refused. The file is\n"
    "replaced whole or not at all. Works on a database opened read-only.\n\n"
    "Returns {\"records_exported\": int, \"namespaces\": list of str, \"path\": the resolved\n"
    "path, \"duration_ms\": int}.";

const char kExportNamespaceDoc[] =
    "export_namespace($self, path, namespace)\n--\n\n"
    "Export one namespace as JSONL.\n\n"
    "GIL Policy: RELEASED \xe2\x80\x94 allows Python threads to run during export.\n\n"
    "Writes the records of namespace to the file at path, as export_all does. A valid namespace\n"
    "without records writes an empty file; an invalid namespace raises ValidationError and\n"
    "writes nothing. The report's \"namespaces\" holds exactly the namespace asked for.";

const char kImportFileDoc[] =
    "import_file($self, path)\n--\n\n"
    "Import records from a QuelmDB memory JSONL export.\n\n"
    "GIL Policy: RELEASED while the file is read and the records written.\n\n"
    "Each record is written with its own times, version, validity and confidence, over a\n"
    "record of the same namespace and key; the derived indexes are rebuilt afterwards. Blank\n"
    "lines are skipped; a line that is not a valid record is counted in \"errors\" and the\n"
    "others are still imported. A file that is not UTF-8 raises StorageError and imports\n"
    "nothing. Refused on a database opened read-only.\n\n"
    "Returns {\"inserted\", \"updated\", \"skipped\", \"errors\", \"duration_ms\"}, all int, and\n"
    "\"failures\": the first 10 lines counted in \"errors\", by line number, each a dict\n"
    "{\"line\": int (from 1), \"reason\": str}.";

// The doubled backslash in the magic makes the help show a backslash and an n instead of breaking
// the line there.
const char kBulkImportDoc[] =
    "bulk_import($self, path)\n--\n\n"
    "Bulk-import records from a binary .qdbdump file.\n\n"
    "Returns a dict with total_records, batches_committed, duration_ms.\n\n"
    "GIL Policy: RELEASED during the import.\n\n"
    "The file holds the 8 bytes \"QDBJSON\\n\", a version byte (1), the record count as a\n"
    "little-endian u64 and a JSON array of records. Records before a failing one stay stored.";

const char kBulkImportBytesDoc[] =
    "bulk_import_bytes($self, data)\n--\n\n"
    "Bulk-import records from binary bytes (.qdbdump format).\n\n"
    "Returns a dict with total_records, batches_committed, duration_ms.\n\n"
    "GIL Policy: RELEASED during the import; data (bytes only) is copied first.\n\n"
    "data is a stream as bulk_import reads it from a file.";

namespace {

// What a path call works on once the interpreter lock is released: its own handle and string, with
// no pointer into a Python object.
struct PathArgs {
  Embedded handle;
  std::string path;
};

// Binds one text parameter named `name`; false with the error set.
bool bind_text(PyObject* args, PyObject* kwargs, const char* format, const char* name, std::string* out) {
  // The interpreter takes the keyword names as an array that ends in a null pointer; the
  // const_cast below is there because its signature asks for char**.
  const char* const names[] = {name, nullptr};
  PyObject* arg = nullptr;
  // "O" accepts any object and lends it without a new reference. The type check is left to
  // extract_text, which knows the parameter's name for its message.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &arg)) return false;
  return extract_text(arg, name, out);
}

// The frame of a method of one path argument.
template <class Call, class Finish>
PyObject* run_path_call(PyObject* self, std::string path, Call&& call, Finish&& finish) {
  ClientBody& client = client_of(self);
  // The first lambda moves `path` out, so it can serve only one run. It refers to locals of this
  // function, which is fine because run_frame returns before they go.
  return run_frame(
      *client.gate, [&]() -> std::optional<PathArgs> { return PathArgs{client.handle, std::move(path)}; },
      std::forward<Call>(call), std::forward<Finish>(finish));
}

// Adapts the converter to the raw pointer the frame returns: release() hands over the reference,
// and an empty result becomes nullptr.
PyObject* export_dict(ExportReport report) { return export_report_to_pydict(report).release(); }

PyObject* bulk_dict(BulkImportReport report) { return bulk_import_report_to_pydict(report).release(); }

// [{"line": int, "reason": str}, ...]: a new reference, or nullptr with the error set.
PyObject* import_failures_list(const std::vector<ImportLineFailure>& failures) {
  // The list starts with empty slots and is filled by index. If an entry fails, dropping the
  // half-filled list is allowed, since the interpreter skips empty slots when freeing it.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(failures.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < failures.size(); ++i) {
    PyRef entry(PyDict_New());
    if (!entry || !set_item(entry.get(), "line", py_u64(failures[i].line)) ||
        !set_item(entry.get(), "reason", py_text(failures[i].reason))) {
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it in `entry` as well
    // would free the dict twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  return list.release();
}

// Python dicts keep insertion order, so the order of this chain is the key order callers see. The
// chain stops at the first failure, and `dict` then frees whatever was already added.
PyObject* import_file_dict(ImportFileReport r) {
  PyRef dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "inserted", py_u64(r.inserted)) ||
      !set_item(dict.get(), "updated", py_u64(r.updated)) ||
      !set_item(dict.get(), "skipped", py_u64(r.skipped)) ||
      !set_item(dict.get(), "errors", py_u64(r.errors)) ||
      !set_item(dict.get(), "duration_ms", py_u64(r.duration_ms)) ||
      !set_item(dict.get(), "failures", import_failures_list(r.failures))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

// The files a caller names here are the process's own: the operating system's file layer reads and
// writes them (a fault double has no place in a Python process).
PyObject* client_export_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string path;
  // The part after the colon in the format is the method name the interpreter puts into its
  // argument errors.
  if (!bind_text(args, kwargs, "O:export_all", "path", &path)) return nullptr;
  return run_path_call(
      self, std::move(path), [](PathArgs& a) { return export_all(a.handle, a.path, a.handle.file_ops()); },
      export_dict);
}

PyObject* client_export_namespace(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"path", "namespace", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* ns_arg = nullptr;
  // Both arguments are required and may be given by position or by keyword, in the order of
  // kNames.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:export_namespace", const_cast<char**>(kNames), &path_arg,
                                   &ns_arg)) {
    return nullptr;
  }
  struct ExportNamespaceArgs {
    Embedded handle;
    std::string path;
    std::string namespace_;
  };
  std::string path, ns;
  // The path is checked first, so when both arguments are wrong the error is about the path.
  if (!extract_text(path_arg, "path", &path) || !extract_text(ns_arg, "namespace", &ns)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<ExportNamespaceArgs> {
        // Both strings are moved into the struct, leaving the locals empty; nothing after this may
        // read them.
        return ExportNamespaceArgs{client.handle, std::move(path), std::move(ns)};
      },
      [](ExportNamespaceArgs& a) {
        return export_namespace(a.handle, a.path, a.namespace_, a.handle.file_ops());
      },
      export_dict);
}

PyObject* client_import_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string path;
  if (!bind_text(args, kwargs, "O:import_file", "path", &path)) return nullptr;
  // Same path frame as the exports; only the work and the report's dict differ.
  return run_path_call(
      self, std::move(path), [](PathArgs& a) { return import_file(a.handle, a.path, a.handle.file_ops()); },
      import_file_dict);
}

PyObject* client_bulk_import(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string path;
  if (!bind_text(args, kwargs, "O:bulk_import", "path", &path)) return nullptr;
  // Shares bulk_dict with bulk_import_bytes, so a file and a bytes object give a report of the
  // same form.
  return run_path_call(
      self, std::move(path),
      [](PathArgs& a) { return bulk_import_file(a.handle, a.path, a.handle.file_ops()); }, bulk_dict);
}

PyObject* client_bulk_import_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:bulk_import_bytes", const_cast<char**>(kNames), &data)) {
    return nullptr;
  }
  // Subclasses of bytes pass; a bytearray or memoryview does not. The error is raised before
  // note_parameter runs, since that call adds to an error already set.
  if (!PyBytes_Check(data)) {
    raise_not_instance(data, "bytes");
    note_parameter("data");
    return nullptr;
  }
  struct BytesArgs {
    Embedded handle;
    std::vector<uint8_t> stream;
  };
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<BytesArgs> {
        // Owned like every argument of the frame before the interpreter lock is released.
        const auto* begin = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
        // The copy uses the object's size and not a terminator, so zero bytes inside the stream
        // are kept; empty bytes give an empty vector. Large input is held in memory twice while
        // the import runs.
        return BytesArgs{client.handle, std::vector<uint8_t>(begin, begin + PyBytes_GET_SIZE(data))};
      },
      [](BytesArgs& a) { return bulk_import_stream(a.handle, a.stream); }, bulk_dict);
}

}  // namespace quelm::py
