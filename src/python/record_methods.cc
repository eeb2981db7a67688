#include "record_methods.h"

#include <cstdint>
#include <string>
#include <utility>

#include "client.h"
#include "convert.h"
#include "frame.h"
#include "record_types.h"
#include "sub_clients.h"
#include "vector.h"

namespace quelm::py {

const char kPutDoc[] =
    "put($self, namespace, key, payload, metadata=None, vector=None, ttl_ms=None, sparse_vector=None)\n--\n\n"
    "Put or update a namespace-scoped persistent memory record.\n\n"
    "GIL Policy: RELEASED while the record is written; other Python threads run meanwhile.\n\n"
    "Args:\n"
    "    namespace, key, payload: str.\n"
    "    metadata: None or a dict of str to str, int, float, bool, aware datetime, a list of\n"
    "        one of these, or None.\n"
    "    vector: None, a sequence of numbers, or a float32/float64 buffer such as a NumPy array;\n"
    "        an empty vector is the same as None.\n"
    "    ttl_ms: None or a non-negative int, the time to live in milliseconds.\n"
    "    sparse_vector: None or a dict of u32 dimension to finite float weight.\n\n"
    "Returns:\n"
    "    The stored Record, with its id, version and timestamps.\n\n"
    "Raises:\n"
    "    TypeError / OverflowError for arguments of the wrong type or range, ValueError for\n"
    "    non-finite vector values, the module's Error subclasses for what the database refuses,\n"
    "    RuntimeError \"database is closing\" after close.\n\n"
    "Example:\n"
    "    rec = db.put(\"agent/main\", \"task-1\", \"organize the backlog\",\n"
    "                 metadata={\"category\": \"task\"}, vector=[1.0, 0.0, 0.0])";

const char kSupersedeDoc[] =
    "supersede($self, namespace, old_key, new_key)\n--\n\n"
    "Mark an existing record as superseded by another existing record.\n\n"
    "The old record keeps its data and gains superseded_by (new_key) and superseded_at_ms; search\n"
    "and list hide it with exclude_superseded=True. Returns None. Raises the module's Error\n"
    "subclasses (all RuntimeError) when the keys are equal, a key has no record, the old record\n"
    "is already superseded or the database is read-only.";

const char kGetDoc[] =
    "get($self, namespace, key)\n--\n\n"
    "Get a namespace-scoped persistent memory record.\n\n"
    "GIL Policy: RELEASED during the read.\n\n"
    "Returns the Record stored under namespace and key, or None when there is none.";

const char kDeleteDoc[] =
    "delete($self, namespace, key)\n--\n\n"
    "Delete a namespace-scoped persistent memory record.\n\n"
    "Returns True when a record was deleted, False when there was none.";

namespace {

// The body of a sub-client's `Client`; nullptr with the error set.
ClientBody* body_of_memory(PyObject* sub) {
  PyObject* client = sub_client_client(sub);
  return client == nullptr ? nullptr : &client_of(client);
}

PyObject* new_record_object(MemoryRecord record) { return new_record(std::move(record)).release(); }

// --- put --------------------------------------------------------------------------------------

struct PutArgs {
  Embedded handle;
  MemoryInput input;
};

// The vector of a put: none for an omitted or None argument and for one that converts to no
// values.
bool put_vector(PyObject* vector, std::optional<std::vector<float>>* out) {
  if (vector == nullptr || vector == Py_None) return true;
  std::optional<std::vector<float>> values = extract_vector(vector);
  if (!values) return false;
  if (!values->empty()) *out = std::move(*values);
  return true;
}

// --- two keys ----------------------------------------------------------------------------------

struct Keys {
  std::string namespace_;
  std::string key;
};
struct KeyArgs {
  Embedded handle;
  Keys keys;
};

// Binds and copies (namespace, key); false with the error set.
bool bind_key_args(PyObject* args, PyObject* kwargs, const char* format, Keys* out) {
  static const char* const kNames[] = {"namespace", "key", nullptr};
  PyObject* ns = nullptr;
  PyObject* key = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kNames), &ns, &key)) return false;
  return extract_text(ns, "namespace", &out->namespace_) && extract_text(key, "key", &out->key);
}

}  // namespace

PyObject* client_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"namespace", "key",    "payload",       "metadata",
                                       "vector",    "ttl_ms", "sparse_vector", nullptr};
  PyObject* ns = nullptr;
  PyObject* key = nullptr;
  PyObject* payload = nullptr;
  PyObject* metadata_arg = nullptr;
  PyObject* vector = nullptr;
  PyObject* ttl_arg = nullptr;
  PyObject* sparse_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOO:put", const_cast<char**>(kNames), &ns, &key, &payload,
                                   &metadata_arg, &vector, &ttl_arg, &sparse_arg)) {
    return nullptr;
  }
  // Type checks first, in parameter order; the strings are copied inside the gate.
  std::string namespace_, key_text, payload_text;
  PyObject* metadata = nullptr;
  PyObject* sparse = nullptr;
  std::optional<uint64_t> ttl_ms;
  if (!extract_text(ns, "namespace", &namespace_) || !extract_text(key, "key", &key_text) ||
      !extract_text(payload, "payload", &payload_text) || !extract_optional_dict(metadata_arg, "metadata", &metadata) ||
      !extract_optional(ttl_arg, "ttl_ms", &ttl_ms, extract_int<uint64_t>) ||
      !extract_optional_dict(sparse_arg, "sparse_vector", &sparse)) {
    return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<PutArgs> {
        PutArgs a{client.handle, {}};
        a.input.namespace_ = std::move(namespace_);
        a.input.key = std::move(key_text);
        a.input.payload = std::move(payload_text);
        a.input.ttl_ms = ttl_ms;
        std::optional<Metadata> converted = py_dict_to_metadata(metadata);
        if (!converted) return std::nullopt;
        a.input.metadata = std::move(*converted);
        if (!put_vector(vector, &a.input.vector)) return std::nullopt;
        if (!py_dict_to_sparse_vector(sparse, &a.input.sparse_vector)) return std::nullopt;
        return a;
      },
      [](PutArgs& a) { return a.handle.put(std::move(a.input)); }, new_record_object);
}

PyObject* client_supersede(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"namespace", "old_key", "new_key", nullptr};
  PyObject* ns = nullptr;
  PyObject* old_key = nullptr;
  PyObject* new_key = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:supersede", const_cast<char**>(kNames), &ns, &old_key,
                                   &new_key)) {
    return nullptr;
  }
  struct Texts {
    std::string namespace_, old_key, new_key;
  };
  struct SupersedeArgs {
    Embedded handle;
    Texts t;
  };
  Texts t;
  if (!extract_text(ns, "namespace", &t.namespace_) || !extract_text(old_key, "old_key", &t.old_key) ||
      !extract_text(new_key, "new_key", &t.new_key)) {
    return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<SupersedeArgs> { return SupersedeArgs{client.handle, std::move(t)}; },
      [](SupersedeArgs& a) { return a.handle.supersede(a.t.namespace_, a.t.old_key, a.t.new_key); },
      []() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* memory_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  Keys keys;
  if (!bind_key_args(args, kwargs, "OO:get", &keys)) return nullptr;
  ClientBody* client = body_of_memory(self);
  if (client == nullptr) return nullptr;
  return run_frame(
      *client->gate,
      [&]() -> std::optional<KeyArgs> { return KeyArgs{client->handle, std::move(keys)}; },
      [](KeyArgs& k) { return k.handle.get(k.keys.namespace_, k.keys.key); },
      [](std::optional<MemoryRecord> record) -> PyObject* {
        if (!record) Py_RETURN_NONE;
        return new_record_object(std::move(*record));
      });
}

PyObject* memory_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  Keys keys;
  if (!bind_key_args(args, kwargs, "OO:delete", &keys)) return nullptr;
  ClientBody* client = body_of_memory(self);
  if (client == nullptr) return nullptr;
  return run_frame(
      *client->gate,
      [&]() -> std::optional<KeyArgs> { return KeyArgs{client->handle, std::move(keys)}; },
      [](KeyArgs& k) { return k.handle.delete_(k.keys.namespace_, k.keys.key); },
      [](bool deleted) -> PyObject* { return PyBool_FromLong(deleted ? 1 : 0); });
}

namespace {

// One time of a validity window: the entry `name` of `dict` as a u64.
bool window_time(PyObject* dict, const char* name, uint64_t* out) {
  PyRef key(PyUnicode_FromString(name));
  if (!key) return false;
  PyObject* entry = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (entry == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "valid_window requires '%s'", name);
    return false;
  }
  PyRef held = PyRef::borrow(entry);  // `__index__` may run Python code that changes the dict
  PyRef index(PyNumber_Index(held.get()));
  const unsigned long long v = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
  if (!index || (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "valid_window.%s must be a non-negative integer", name);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool py_valid_window(PyObject* dict, std::optional<ValidWindow>* out) {
  out->reset();
  if (dict == nullptr || dict == Py_None) return true;
  ValidWindow window;
  if (!window_time(dict, "from_ms", &window.from_ms) || !window_time(dict, "to_ms", &window.to_ms)) return false;
  *out = window;
  return true;
}

}  // namespace quelm::py
