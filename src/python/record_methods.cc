/*
 * Connects Python calls on memory records to the embedded database handle. Each entry point binds
 * its arguments into locals, finds the client body, and gives run_frame the client's gate and
 * three callables: the first builds an argument struct or returns nullopt with a Python error set,
 * the second makes the handle call on that struct, and the third turns the result into a Python
 * object. The structs own a copy of the handle and the converted values, so the second step
 * touches no Python object. Borrowed dicts and vectors are therefore read in the first step, while
 * the arguments are still alive.
 */
#include "record_methods.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "db/record_listing.h"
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
  // A nullptr answer is passed on with its exception, so each caller has to test the result before
  // using the gate or the handle.
  PyObject* client = sub_client_client(sub);
  return client == nullptr ? nullptr : &client_of(client);
}

// Adapts new_record to the raw pointer that the last step of run_frame returns: release() hands
// over the new reference, and a failed creation comes out as nullptr. client_put uses it directly,
// memory_get after its check for a missing record.
PyObject* new_record_object(MemoryRecord record) { return new_record(std::move(record)).release(); }

// --- put --------------------------------------------------------------------------------------

struct PutArgs {
  // A copy of the client's handle, made in the first step of run_frame, so the later call works on
  // its own object and does not read the client body.
  Embedded handle;
  MemoryInput input;
};

// The vector of a put: none for an omitted or None argument and for one that converts to no
// values.
bool put_vector(PyObject* vector, std::optional<std::vector<float>>* out) {
  // Leaves *out as it was, so the caller has to pass one that is still empty. The result true
  // means that no error occurred, not that a vector was given.
  if (vector == nullptr || vector == Py_None) return true;
  std::optional<std::vector<float>> values = extract_vector(vector);
  // nullopt is a failed conversion, which differs from an engaged but empty result: vector=[]
  // passes this test and stores no vector, while vector=[1.0, 0.0] moves two floats into *out.
  if (!values) return false;
  if (!values->empty()) *out = std::move(*values);
  return true;
}

// --- two keys ----------------------------------------------------------------------------------

struct Keys {
  // Owned copies, because the handle call runs without the interpreter lock and cannot lean on the
  // Python strings.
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
  // ns and key are borrowed from args and kwargs, which the caller keeps alive during the call.
  // The text after the colon in format, such as "get", is the function name that Python puts into
  // its argument errors.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kNames), &ns, &key)) return false;
  return extract_text(ns, "namespace", &out->namespace_) && extract_text(key, "key", &out->key);
}

}  // namespace

// Works in two stages: the texts, ttl_ms and the dict arguments themselves are checked before
// run_frame, while the contents of metadata, vector and sparse_vector are converted in its first
// step. A wrong ttl_ms is therefore reported ahead of a bad value inside metadata, although
// metadata comes earlier in the signature.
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
  // Three arguments are required and four optional. The parser does not touch the variable of an
  // omitted optional argument, so the nullptr initialisers above are what marks it as absent.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOO:put", const_cast<char**>(kNames), &ns, &key, &payload,
                                   &metadata_arg, &vector, &ttl_arg, &sparse_arg)) {
    return nullptr;
  }
  // Type checks first, in parameter order; the strings are copied inside the gate.
  std::string namespace_, key_text, payload_text;
  // Borrowed from the arguments; nullptr stands for no dict, and is handed to the converters below
  // as it is.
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
        // The strings are moved out of the enclosing locals, so this step can do its work once per
        // call and the locals must not be read afterwards.
        PutArgs a{client.handle, {}};
        a.input.namespace_ = std::move(namespace_);
        a.input.key = std::move(key_text);
        a.input.payload = std::move(payload_text);
        a.input.ttl_ms = ttl_ms;
        // The conversions run in the order metadata, vector, sparse_vector. The first one that
        // fails ends the step with nullopt and leaves its own exception, and the put on the handle
        // is not reached.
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
  // Groups the strings so that a single move carries them from the binding stage into
  // SupersedeArgs.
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
  // The texts are already converted, so the first step has no conversion left that could fail.
  // Superseding yields no value, which is why the last callable takes no parameter and just
  // returns None.
  return run_frame(
      *client.gate, [&]() -> std::optional<SupersedeArgs> { return SupersedeArgs{client.handle, std::move(t)}; },
      [](SupersedeArgs& a) { return a.handle.supersede(a.t.namespace_, a.t.old_key, a.t.new_key); },
      []() -> PyObject* { Py_RETURN_NONE; });
}

// Binds the arguments before it looks up the client, so a wrong argument is the error raised when
// both would fail. A missing record is not an error: the empty optional becomes None instead of an
// exception.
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

// Takes the same path as memory_get up to the handle call and shares its argument struct; the
// strings in it outlast the call, which reads them in place.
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
  // PyDict_GetItemWithError returns null both for an absent key and for a failed lookup, so
  // PyErr_Occurred decides whether the ValueError is raised here.
  if (entry == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "valid_window requires '%s'", name);
    return false;
  }
  PyRef held = PyRef::borrow(entry);  // `__index__` may run Python code that changes the dict
  // Admits ints and objects with `__index__`: True counts as 1, while 5.0 and "5" are refused
  // rather than rounded or parsed.
  PyRef index(PyNumber_Index(held.get()));
  // The 0 for a failed index is a filler; the next test rejects that case before v is used.
  const unsigned long long v = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
  // The conversion signals failure with the largest 64-bit value, which is also a legal input, so
  // the pending exception tells the two apart: 18446744073709551615 is accepted, while -1 and
  // 18446744073709551616 raise an OverflowError that the ValueError below replaces.
  if (!index || (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "valid_window.%s must be a non-negative integer", name);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// Reads into a local window and assigns *out as the last step, so *out is empty after a failure:
// {"from_ms": 1000} yields the first time, fails on to_ms and leaves no half-set window. true with
// an empty *out means that no window was asked for.
bool py_valid_window(PyObject* dict, std::optional<ValidWindow>* out) {
  out->reset();
  if (dict == nullptr || dict == Py_None) return true;
  ValidWindow window;
  if (!window_time(dict, "from_ms", &window.from_ms) || !window_time(dict, "to_ms", &window.to_ms)) return false;
  *out = window;
  return true;
}

// --- listing, counting and the namespace-wide operations ---------------------------------------

const char kListDoc[] =
    "list($self, namespace, filters=None, limit=100, cursor=None, exclude_superseded=False, as_of_ms=None, "
    "valid_window=None, include_quarantined=False, min_confidence=None)\n--\n\n"
    "List namespace-scoped persistent memory records.\n\n"
    "GIL Policy: RELEASED during the read.\n\n"
    "filters: None or a dict of metadata field to value; a record is listed when every field\n"
    "equals its value. limit: the page size (default 100). cursor: None for the first page, then\n"
    "the next_cursor of the previous page, until next_cursor is None. valid_window: None or\n"
    "{\"from_ms\": int, \"to_ms\": int}. min_confidence: None or the lowest confidence listed.\n\n"
    "Returns a ListResult of the page's records and its next_cursor.";

const char kCountDoc[] =
    "count($self, namespace, filters=None)\n--\n\n"
    "Count memory records in a namespace, optionally filtered by metadata.\n\n"
    "GIL Policy: RELEASED during the count.\n\n"
    "filters: None (or {}) counts every record; otherwise a dict of field to value (equality) or\n"
    "to an operator dict such as {\"$gte\": 50} ($eq, $neq, $gt, $gte, $lt, $lte).";

const char kDeleteByFilterDoc[] =
    "delete_by_filter($self, namespace, filters)\n--\n\n"
    "Delete all memory records in a namespace matching a metadata filter.\n\n"
    "GIL Policy: RELEASED during the deletes.\n\n"
    "filters: a dict of field to value or to an operator dict ($eq, $neq, $gt, $gte, $lt, $lte).\n"
    "The filter must not be empty: an empty one is refused, so that a namespace is never wiped by\n"
    "accident. Returns the number of records deleted.";

const char kPurgeExpiredDoc[] =
    "purge_expired($self)\n--\n\n"
    "Scan all memory records and physically delete expired ones.\n\n"
    "Returns the number of records purged.";

const char kListNamespacesDoc[] =
    "list_namespaces($self)\n--\n\n"
    "List all namespaces currently registered in the database.";

namespace {

struct ListArgs {
  Embedded handle;
  std::string namespace_;
  MemoryListOptions options;
};

// The bound arguments of list, before the gate.
struct ListBinding {
  std::string namespace_;
  PyObject* filters = nullptr;  // borrowed
  // The signature text in kListDoc states the same default, so the two have to change together.
  uint64_t limit = 100;
  std::optional<uint64_t> cursor;
  bool exclude_superseded = false;
  std::optional<uint64_t> as_of_ms;
  PyObject* valid_window = nullptr;  // borrowed
  bool include_quarantined = false;
  std::optional<double> min_confidence;
};

// Has the shape of extract_int, so that extract_optional can take it as the converter for
// min_confidence.
bool extract_double(PyObject* arg, const char* param, double* out) {
  const double v = PyFloat_AsDouble(arg);
  // -1.0 is both a possible argument and the error marker of PyFloat_AsDouble; it counts as a
  // failure here when an exception is pending as well.
  if (v == -1.0 && PyErr_Occurred()) {
    note_parameter(param);
    return false;
  }
  *out = v;
  return true;
}

// Arguments are matched by position: a[i] belongs to kNames[i], so a[6] is valid_window. A new
// parameter needs a name, a larger array, another O in the format, another address in the parser
// call and an extraction below.
bool bind_list(PyObject* args, PyObject* kwargs, ListBinding* b) {
  static const char* const kNames[] = {"namespace", "filters",      "limit",          "cursor",
                                       "exclude_superseded", "as_of_ms", "valid_window", "include_quarantined",
                                       "min_confidence",     nullptr};
  PyObject* a[9] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOO:list", const_cast<char**>(kNames), &a[0], &a[1],
                                   &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8])) {
    return false;
  }
  // The chain stops at the first failure, so when both limit and min_confidence are wrong, the
  // error for limit is the one raised. Dict arguments are stored as pointers here and converted
  // later by memory_list.
  return extract_text(a[0], "namespace", &b->namespace_) && extract_optional_dict(a[1], "filters", &b->filters) &&
         extract_int(a[2], "limit", &b->limit) &&
         extract_optional(a[3], "cursor", &b->cursor, extract_int<uint64_t>) &&
         extract_flag(a[4], "exclude_superseded", &b->exclude_superseded) &&
         extract_optional(a[5], "as_of_ms", &b->as_of_ms, extract_int<uint64_t>) &&
         extract_optional_dict(a[6], "valid_window", &b->valid_window) &&
         extract_flag(a[7], "include_quarantined", &b->include_quarantined) &&
         extract_optional(a[8], "min_confidence", &b->min_confidence, extract_double);
}

// The operator filter of count and delete_by_filter (nullptr: no items).
struct FilterArgs {
  Embedded handle;
  std::string namespace_;
  // Empty for an omitted filter as well as for one without entries; client_count and
  // client_delete_by_filter each decide what that means.
  std::vector<MemoryFilterItem> items;
};

// required has to agree with format: count passes "O|O" with false, delete_by_filter "OO" with
// true. An explicit None also satisfies "OO", so the format alone does not settle whether a dict
// was given.
bool bind_filter_call(PyObject* args, PyObject* kwargs, const char* format, bool required, std::string* ns,
                      PyObject** filters) {
  static const char* const kNames[] = {"namespace", "filters", nullptr};
  PyObject* ns_arg = nullptr;
  PyObject* filters_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kNames), &ns_arg, &filters_arg)) {
    return false;
  }
  if (!extract_text(ns_arg, "namespace", ns)) return false;
  return required ? extract_dict(filters_arg, "filters", filters)
                  : extract_optional_dict(filters_arg, "filters", filters);
}

// The common path of client_count and client_delete_by_filter, which differ in the handle call
// they pass as call. That call receives the FilterArgs and has to yield a number that fits the
// uint64_t of the last step.
template <class Call>
PyObject* run_filter_call(PyObject* self, std::string ns, PyObject* filters, Call&& call) {
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<FilterArgs> {
        FilterArgs a{client.handle, std::move(ns), {}};
        // Without a filter dict the converter is skipped and items stays empty.
        if (filters != nullptr) {
          auto items = py_dict_to_filter_ops(filters);
          if (!items) return std::nullopt;
          a.items = std::move(*items);
        }
        return a;
      },
      std::forward<Call>(call), [](uint64_t n) { return py_u64(n); });
}

}  // namespace

// The dict pointers in b are borrowed, but args and kwargs keep the dicts alive until this
// function returns, which covers their use inside run_frame.
PyObject* memory_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  ListBinding b;
  if (!bind_list(args, kwargs, &b)) return nullptr;
  ClientBody* client = body_of_memory(self);
  if (client == nullptr) return nullptr;
  return run_frame(
      *client->gate,
      [&]() -> std::optional<ListArgs> {
        ListArgs a{client->handle, std::move(b.namespace_), {}};
        // Filters of a listing are converted as plain metadata values for equality, unlike those
        // of count and delete_by_filter, which go through py_dict_to_filter_ops.
        std::optional<Metadata> filters = py_dict_to_metadata(b.filters);
        if (!filters) return std::nullopt;
        MemoryListOptions& o = a.options;
        o.filters = std::move(*filters);
        if (!py_valid_window(b.valid_window, &o.valid_window)) return std::nullopt;
        o.limit = b.limit;
        o.cursor = b.cursor;
        o.exclude_superseded = b.exclude_superseded;
        o.as_of_ms = b.as_of_ms;
        o.include_quarantined = b.include_quarantined;
        // Narrowed to float, so a bound of 0.9 is passed on as the nearest float, about
        // 0.89999998. Without an argument the option keeps its default.
        if (b.min_confidence) o.min_confidence = static_cast<float>(*b.min_confidence);
        return a;
      },
      [](ListArgs& a) { return a.handle.list(a.namespace_, a.options); },
      [](MemoryListPage page) -> PyObject* {
        return new_list_result(std::move(page.records), page.next_cursor).release();
      });
}

PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string ns;
  PyObject* filters = nullptr;
  if (!bind_filter_call(args, kwargs, "O|O:count", false, &ns, &filters)) return nullptr;
  return run_filter_call(self, std::move(ns), filters, [](FilterArgs& a) {
    // An empty filter counts every record: the handle is then given none at all.
    std::optional<std::vector<MemoryFilterItem>> items;
    if (!a.items.empty()) items = std::move(a.items);
    return a.handle.count(a.namespace_, items);
  });
}

PyObject* client_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string ns;
  PyObject* filters = nullptr;
  if (!bind_filter_call(args, kwargs, "OO:delete_by_filter", true, &ns, &filters)) return nullptr;
  // An empty filter is passed on: the handle refuses it, so a namespace is never wiped here.
  return run_filter_call(self, std::move(ns), filters,
                         [](FilterArgs& a) { return a.handle.delete_by_filter(a.namespace_, a.items); });
}

// The second parameter is the unused argument slot of a Python method without arguments. Nothing
// needs converting, so the copied handle itself serves as the argument struct.
PyObject* client_purge_expired(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<Embedded> { return client.handle; },
      [](Embedded& handle) { return handle.purge_expired(); }, [](uint64_t n) { return py_u64(n); });
}

// The names arrive as C++ strings and become Python objects in the last step, since the handle
// call runs without the interpreter lock.
PyObject* client_list_namespaces(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<Embedded> { return client.handle; },
      [](Embedded& handle) { return handle.list_namespaces(); },
      [](std::vector<std::string> names) { return py_text_list(names); });
}

}  // namespace quelm::py
