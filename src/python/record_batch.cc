// The batch writers: `put_batch` (one dict per record) and `put_batch_raw` (one 2-D float
// buffer of vectors beside parallel lists). Every input is built with the interpreter lock
// before the one handle call, so a failing item leaves nothing written.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "convert.h"
#include "errors.h"
#include "frame.h"
#include "record_methods.h"
#include "record_types.h"
#include "vector.h"

namespace quelm::py {

// The entry names listed here are repeated in `kRecordEntries` and in the message of
// refuse_unknown_entries; a new entry needs all three, and a reading step in
// record_to_memory_input.
const char kPutBatchDoc[] =
    "put_batch($self, records)\n--\n\n"
    "Insert or update multiple namespace-scoped records from a list of dicts.\n\n"
    "GIL Policy: RELEASED during the write; the dicts are read before it.\n\n"
    "Each record is a dict {\"namespace\", \"key\", \"payload\", \"metadata\", \"vector\", \"ttl_ms\",\n"
    "\"sparse_vector\"} with the meaning of put's arguments; only \"key\" is required. A missing or\n"
    "None \"namespace\" is \"default\", a missing \"payload\" the empty string. Any other entry is\n"
    "refused with ValidationError naming it and the record's index. If any record cannot be\n"
    "converted nothing is written and the exception carries the note \"while processing\n"
    "records[i]\". For many vectors of one width, put_batch_raw takes them as one 2D buffer\n"
    "instead.\n\n"
    "Returns the stored Records in input order.";

const char kPutBatchRawDoc[] =
    "put_batch_raw($self, vectors, keys, payloads=None, metadatas=None, namespaces=None, ttls=None)\n--\n\n"
    "Insert or update multiple namespace-scoped records using a 2D NumPy array of vectors.\n\n"
    "GIL Policy: RELEASED during the write; the rows are copied out of the buffer before it.\n\n"
    "vectors is any buffer of native-order float32 or float64 values of shape [N, D]; every list\n"
    "(keys, and payloads, metadatas, namespaces, ttls when given) must have the length N of\n"
    "vectors.shape[0]. metadatas and ttls entries may be None. Every value must be finite and fit\n"
    "a 32-bit float. Nothing is written when any row or entry is refused.\n\n"
    "Returns the stored Records in row order.";

namespace {

// Used by both writers. In put_batch it stands in for a missing or None entry; in put_batch_raw
// only for a `namespaces` list that is omitted or None as a whole, since a None inside the list is
// refused as not being a str.
constexpr const char kDefaultNamespace[] = "default";

// Owns all that the write needs, with no pointer into Python objects, so it can be used while the
// interpreter lock is released.
struct BatchArgs {
  Embedded handle;
  std::vector<MemoryInput> inputs;
};

// The result step of both writers: wraps the stored records in the order the engine returned them.
// On a failure the half-filled list is dropped by `list`; its unfilled slots are null, which list
// deallocation allows.
PyObject* records_to_pylist(std::vector<MemoryRecord> records) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    PyRef record = new_record(std::move(records[i]));
    if (!record) return nullptr;
    // PyList_SET_ITEM steals the reference, hence `release`. It neither checks bounds nor frees an
    // old item, which is fine just because the list is new and has exactly records.size() slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record.release());
  }
  return list.release();
}

// One handle call of the inputs built by `build` (which returns false with the error set).
template <class Build>
PyObject* run_batch(PyObject* self, Build&& build) {
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<BatchArgs> {
        BatchArgs a{client.handle, {}};
        // A build that stops halfway leaves its inputs in `a`, which is destroyed here, so no part
        // of the batch reaches the engine.
        if (!build(&a.inputs)) return std::nullopt;
        return a;
      },
      [](BatchArgs& a) { return a.handle.put_batch(std::move(a.inputs)); }, records_to_pylist);
}

// A sequence argument that is not a str, as a tuple of its items: a snapshot, since the
// conversions run Python code (`__index__`, `__float__`) that could shrink a list in use.
PyRef bind_sequence(PyObject* arg, const char* param) {
  // A str is itself a sequence in Python: without this test keys="abc" would be taken as the three
  // keys "a", "b" and "c". Sets and generators fail the sequence check and are refused too.
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name_of(arg).c_str());
    note_parameter(param);
    return PyRef();
  }
  // The tuple holds a reference to each item, so items stay alive even if the caller's list is
  // emptied meanwhile. Building it iterates over `arg` and can raise.
  PyRef items(PySequence_Tuple(arg));
  if (!items) note_parameter(param);
  return items;
}

// The macros behind these two helpers check nothing: `fast` must be a tuple or list, here a tuple
// from bind_sequence. seq_item returns a borrowed reference and needs an index below seq_len.
Py_ssize_t seq_len(PyObject* fast) { return PySequence_Fast_GET_SIZE(fast); }
PyObject* seq_item(PyObject* fast, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(fast, i); }

// Goes through `__index__`, so integer-like objects such as NumPy integers are accepted while a
// float is a TypeError, even 5.0. Negative numbers and those from 2**64 up raise OverflowError.
bool u64_of(PyObject* obj, uint64_t* out) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // 2**64 - 1 is a valid value with the same bits as the error marker, so the raised exception has
  // to decide.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// Takes a str as it is and does not call `str()` on other objects, so a key given as 5 is an error
// and not "5".
bool text_of(PyObject* obj, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    return false;
  }
  auto text = utf8_of(obj);
  if (!text) return false;
  // Copied with its length, so a NUL character inside the text does not cut it short.
  out->assign(text->data(), text->size());
  return true;
}

// --- put_batch ---------------------------------------------------------------------------------

// The entry `name` of a record dict, held (conversions may run Python code that changes the
// dict); empty for a missing or None entry; `failed` when the lookup raised.
PyRef entry_of(PyObject* dict, const char* name, bool* failed) {
  // PyDict_GetItemString would swallow an error raised during the lookup; a key object with
  // PyDict_GetItemWithError keeps it apart from a missing entry.
  PyRef key(PyUnicode_FromString(name));
  PyObject* found = key ? PyDict_GetItemWithError(dict, key.get()) : nullptr;
  *failed = found == nullptr && PyErr_Occurred() != nullptr;
  // Empty is returned for a failed lookup as well, so callers must test `failed` before they treat
  // the entry as absent.
  if (found == nullptr || found == Py_None) return PyRef();
  return PyRef::borrow(found);
}

// The names record_to_memory_input reads. A name that is read there but not listed here would be
// refused before it is reached.
constexpr const char* kRecordEntries[] = {"namespace", "key",    "payload",      "metadata",
                                         "vector",    "ttl_ms", "sparse_vector"};

// A misspelt entry ("metdata", "vectr") would drop what it holds without a word, so every
// entry must be one of kRecordEntries.
bool refuse_unknown_entries(PyObject* dict, Py_ssize_t index) {
  Py_ssize_t pos = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next gives borrowed references and needs a dict that does not change during the walk.
  // The name is turned into message text only on the way out of the loop.
  while (PyDict_Next(dict, &pos, &name, &value)) {
    if (PyUnicode_Check(name)) {
      const std::optional<std::string_view> text = utf8_of(name);
      if (text && std::ranges::find(kRecordEntries, *text) != std::end(kRecordEntries)) continue;
      PyErr_Clear();  // a name that is no UTF-8 is unknown too
    }
    raise_exception(map_quelm_error(Error::validation(
        "records", fmt::format("records[{}] has an unknown field '{}' (known: namespace, key, payload, metadata, "
                               "vector, ttl_ms, sparse_vector)",
                               index, str_of(name)))));
    return false;
  }
  return true;
}

// Fills `input` from one dict, stopping at the first entry that fails with the Python error set.
// What was already filled in may stay, since the caller then drops the whole batch. `index` serves
// the unknown-entry message; the note with the record's position is added by client_put_batch.
bool record_to_memory_input(PyObject* item, Py_ssize_t index, MemoryInput* input) {
  if (!PyDict_Check(item)) {
    PyErr_SetString(PyExc_TypeError,
                    "put_batch: each record must be a dict, e.g. {\"namespace\": \"ns\", \"key\": \"k\", \"payload\": \"p\"}");
    return false;
  }
  if (!refuse_unknown_entries(item, index)) return false;
  bool failed = false;
  // Looked up without entry_of, which would treat None like a missing entry. Here a missing key is
  // a ValueError, while a None key reaches text_of and is refused as not being a str.
  PyRef key(PyUnicode_FromString("key"));
  PyObject* key_value = key ? PyDict_GetItemWithError(item, key.get()) : nullptr;
  if (key_value == nullptr) {
    // An error raised by the lookup itself is kept and not overwritten by the message about the
    // missing key.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "put_batch: record is missing required key 'key'");
    return false;
  }
  if (!text_of(PyRef::borrow(key_value).get(), &input->key)) return false;

  // Set first, so that a missing or None entry simply leaves it: {"key": "k"} ends up in namespace
  // "default".
  input->namespace_ = kDefaultNamespace;
  PyRef ns = entry_of(item, "namespace", &failed);
  if (failed || (ns && !text_of(ns.get(), &input->namespace_))) return false;
  PyRef payload = entry_of(item, "payload", &failed);
  if (failed || (payload && !text_of(payload.get(), &input->payload))) return false;

  PyRef metadata = entry_of(item, "metadata", &failed);
  if (failed) return false;
  if (metadata) {
    if (!PyDict_Check(metadata.get())) {
      PyErr_SetString(PyExc_TypeError, "put_batch: record 'metadata' must be a dict");
      return false;
    }
    std::optional<Metadata> converted = py_dict_to_metadata(metadata.get());
    if (!converted) return false;
    input->metadata = std::move(*converted);
  }
  PyRef vector = entry_of(item, "vector", &failed);
  if (failed) return false;
  if (vector) {
    // A missing or None entry leaves `input->vector` unset, which differs from the empty vector
    // that [] gives.
    input->vector = extract_vector(vector.get());  // an empty vector stays an empty vector
    if (!input->vector) return false;
  }
  PyRef ttl = entry_of(item, "ttl_ms", &failed);
  if (failed) return false;
  if (ttl) {
    uint64_t ttl_ms = 0;
    if (!u64_of(ttl.get(), &ttl_ms)) return false;
    input->ttl_ms = ttl_ms;
  }
  PyRef sparse = entry_of(item, "sparse_vector", &failed);
  if (failed) return false;
  if (sparse && !PyDict_Check(sparse.get())) {
    PyErr_SetString(PyExc_TypeError, "put_batch: record 'sparse_vector' must be a dict");
    return false;
  }
  // Also called for a missing or None entry, then with a null pointer, so py_dict_to_sparse_vector
  // has to accept null as no sparse vector.
  return py_dict_to_sparse_vector(sparse.get(), &input->sparse_vector);
}

// --- put_batch_raw ------------------------------------------------------------------------------

// The optional lists of a raw batch, bound before the gate.
struct RawLists {
  std::vector<std::string> keys;
  // Unset means the argument was omitted or None. An empty list is set with length 0 and has to
  // pass the length check like any other.
  std::optional<std::vector<std::string>> payloads;
  PyRef metadatas;  // a tuple; entries are checked while the inputs are built
  std::optional<std::vector<std::string>> namespaces;
  // Two levels: the outer optional says whether the list was given, the inner one whether that row
  // has a ttl.
  std::optional<std::vector<std::optional<uint64_t>>> ttls;
};

// Copies the texts into C++ strings before the gate; a failure names the parameter, not the
// position of the item.
bool bind_texts(PyObject* arg, const char* param, std::vector<std::string>* out) {
  PyRef items = bind_sequence(arg, param);
  if (!items) return false;
  out->resize(static_cast<size_t>(seq_len(items.get())));
  for (Py_ssize_t i = 0; i < seq_len(items.get()); ++i) {
    if (!text_of(seq_item(items.get(), i), &(*out)[static_cast<size_t>(i)])) {
      note_parameter(param);
      return false;
    }
  }
  return true;
}

bool bind_ttls(PyObject* arg, std::vector<std::optional<uint64_t>>* out) {
  PyRef items = bind_sequence(arg, "ttls");
  if (!items) return false;
  out->resize(static_cast<size_t>(seq_len(items.get())));
  for (Py_ssize_t i = 0; i < seq_len(items.get()); ++i) {
    PyObject* item = seq_item(items.get(), i);
    // The resize left this slot empty, which stands for no ttl: [60000, None] becomes 60000 and an
    // empty slot.
    if (item == Py_None) continue;
    uint64_t ttl = 0;
    if (!u64_of(item, &ttl)) {
      note_parameter("ttls");
      return false;
    }
    (*out)[static_cast<size_t>(i)] = ttl;
  }
  return true;
}

// Binds the lists in a fixed order and stops at the first bad one. Lengths are not compared here,
// because the number of rows is known only once the buffer has been taken in build_raw_inputs.
bool bind_raw_lists(PyObject* keys, PyObject* payloads, PyObject* metadatas, PyObject* namespaces, PyObject* ttls,
                    RawLists* out) {
  if (!bind_texts(keys, "keys", &out->keys)) return false;
  // `emplace` runs only when the argument was given, so an omitted list stays unset and is later
  // told apart from an empty one.
  if (payloads != nullptr && payloads != Py_None && !bind_texts(payloads, "payloads", &out->payloads.emplace())) {
    return false;
  }
  if (metadatas != nullptr && metadatas != Py_None) {
    out->metadatas = bind_sequence(metadatas, "metadatas");
    if (!out->metadatas) return false;
  }
  if (namespaces != nullptr && namespaces != Py_None &&
      !bind_texts(namespaces, "namespaces", &out->namespaces.emplace())) {
    return false;
  }
  return ttls == nullptr || ttls == Py_None || bind_ttls(ttls, &out->ttls.emplace());
}

// A held buffer of the vectors, released with the interpreter lock when the call ends.
struct HeldBuffer {
  Py_buffer view{};
  // Set once PyObject_GetBuffer has succeeded; without it the destructor would release a view that
  // was never filled.
  bool held = false;
  // Tells copy_row the element width: 8-byte doubles if true, else 4-byte floats.
  bool f64 = false;
  HeldBuffer() = default;
  // A copy would release the same view twice.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held) PyBuffer_Release(&view);
  }
};

// Takes a native float32 or float64 buffer of `vectors`: anything else (byte-swapped floats,
// integers, half floats, an object without the buffer protocol) is refused, since reading
// its bytes as native floats would store garbage.
bool take_float_buffer(PyObject* vectors, HeldBuffer* buffer) {
  // The flags ask for strides and format and accept read-only memory. Sliced or transposed arrays
  // are therefore taken, and copy_row can rely on `strides` being filled in.
  if (PyObject_GetBuffer(vectors, &buffer->view, PyBUF_RECORDS_RO) == 0) {
    // Marked before the format is checked, so that a buffer of a refused type is released as well.
    buffer->held = true;
    const Py_buffer& v = buffer->view;
    // Size and format are both needed: an int32 array also has 4-byte items, and only its format
    // tells it from float32.
    if (v.itemsize == 4 && native_format(v.format, 'f')) return true;
    if (v.itemsize == 8 && native_format(v.format, 'd')) {
      buffer->f64 = true;
      return true;
    }
  }
  // Replaces the error of an object without a buffer, so both kinds of refusal end in the same
  // TypeError.
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, "Expected a 2D NumPy array (buffer protocol)");
  return false;
}

// Raises the error for one bad value and returns false, so that copy_row can return the call
// directly. `value` is the number before narrowing: a float64 1e39 is shown as itself, not as
// infinity.
bool refuse_value(size_t row, size_t col, double value) {
  const std::string shown = plain_decimal(value);
  const std::string message =
      std::isfinite(value) ? fmt::format("vectors[{}][{}] is out of range for f32 (got {})", row, col, shown)
                           : fmt::format("vectors[{}][{}] must be finite, got {}", row, col, shown);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// Row `row` of the buffer, copied once from its memory, every value checked.
bool copy_row(const HeldBuffer& buffer, size_t row, size_t dims, std::vector<float>* out) {
  const Py_buffer& v = buffer.view;
  // Strides are signed byte distances. A contiguous float32 array of width 4 has strides (16, 4),
  // so row 2 starts at byte 32; a row-reversed view has -16 and walks backwards from `buf`, hence
  // the signed cast.
  const char* base = static_cast<const char*>(v.buf) + static_cast<Py_ssize_t>(row) * v.strides[0];
  const Py_ssize_t step = v.strides[1];
  out->resize(dims);
  // Adjacent floats can be copied in one block. `dims > 0` keeps memcpy away from the possibly
  // null data() of an empty vector.
  if (!buffer.f64 && step == 4 && dims > 0) {
    std::memcpy(out->data(), base, dims * 4);
  } else {
    for (size_t j = 0; j < dims; ++j) {
      const char* at = base + static_cast<Py_ssize_t>(j) * step;
      if (buffer.f64) {
        // memcpy and not a pointer cast, since a buffer need not be aligned for double.
        double d = 0;
        std::memcpy(&d, at, sizeof d);
        (*out)[j] = static_cast<float>(d);
        // Checked here while `d` is at hand; after the loop only the narrowed value is left and
        // the message could not show the original number.
        if (!std::isfinite((*out)[j])) return refuse_value(row, j, d);
      } else {
        std::memcpy(&(*out)[j], at, sizeof(float));
      }
    }
  }
  // The check for float32 rows, whichever way they were copied. It reads the copy, so the values
  // tested are the ones handed to the engine.
  for (size_t j = 0; j < dims; ++j) {
    if (!std::isfinite((*out)[j])) return refuse_value(row, j, double{(*out)[j]});
  }
  return true;
}

// The inputs of a raw batch, row by row (the buffer's shape and the lists' lengths are
// checked first).
bool build_raw_inputs(const HeldBuffer& buffer, RawLists& lists, std::vector<MemoryInput>* inputs) {
  const Py_buffer& v = buffer.view;
  // Must come first: shape[1] and strides[1] exist only with two dimensions.
  if (v.ndim != 2) {
    PyErr_SetString(PyExc_ValueError, "vectors must be a 2D array (shape [N, D])");
    return false;
  }
  const auto rows = static_cast<size_t>(v.shape[0]);
  const auto dims = static_cast<size_t>(v.shape[1]);
  if (rows != lists.keys.size()) {
    const std::string message =
        fmt::format("vectors.shape[0] ({}) must equal keys.len() ({})", rows, lists.keys.size());
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  // An omitted list gives no length instead of 0, so that check_lens can tell it from an empty
  // list, which is wrong for a batch with rows.
  auto len = [](const auto& list) -> std::optional<size_t> {
    if (!list) return std::nullopt;
    return list->size();
  };
  // Handled apart from the others because it is a Python tuple in a PyRef, not an optional vector.
  const std::optional<size_t> metadatas =
      lists.metadatas ? std::optional<size_t>(static_cast<size_t>(seq_len(lists.metadatas.get()))) : std::nullopt;
  if (!check_lens(rows, len(lists.payloads), metadatas, len(lists.namespaces), len(lists.ttls))) return false;

  // From here on the row index is valid in every list that was given, so the loop does no bounds
  // checks.
  inputs->resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    MemoryInput& input = (*inputs)[i];
    // The texts are moved out of `lists`, which can therefore be used for one build only.
    input.key = std::move(lists.keys[i]);
    input.namespace_ = lists.namespaces ? std::move((*lists.namespaces)[i]) : std::string(kDefaultNamespace);
    if (lists.payloads) input.payload = std::move((*lists.payloads)[i]);
    if (lists.ttls) input.ttl_ms = (*lists.ttls)[i];
    if (lists.metadatas) {
      // Borrowed from the tuple, which keeps the dict alive while its conversion runs.
      PyObject* entry = seq_item(lists.metadatas.get(), static_cast<Py_ssize_t>(i));
      if (entry != Py_None) {
        if (!PyDict_Check(entry)) {
          raise_not_instance(entry, "dict");
          return false;
        }
        std::optional<Metadata> converted = py_dict_to_metadata(entry);
        if (!converted) return false;
        input.metadata = std::move(*converted);
      }
    }
    // `emplace` sets the vector for every row, so an array of shape [N, 0] gives empty vectors,
    // not missing ones.
    if (!copy_row(buffer, i, dims, &input.vector.emplace())) return false;
  }
  return true;
}

}  // namespace

// Takes the snapshot of the list before the gate and reads the dicts inside the frame's build
// step, all of them before the write starts.
PyObject* client_put_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"records", nullptr};
  PyObject* records_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:put_batch", const_cast<char**>(kNames), &records_arg)) {
    return nullptr;
  }
  PyRef records = bind_sequence(records_arg, "records");
  if (!records) return nullptr;
  return run_batch(self, [&](std::vector<MemoryInput>* inputs) {
    const Py_ssize_t n = seq_len(records.get());
    inputs->resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::borrow(seq_item(records.get(), i));
      if (!record_to_memory_input(item.get(), i, &(*inputs)[static_cast<size_t>(i)])) {
        // The note is attached to the exception already raised, so its type and message stay as
        // the conversion set them.
        const std::string note = fmt::format("while processing records[{}]", i);
        add_exception_note(note.c_str());
        return false;
      }
    }
    return true;
  });
}

// The lists are bound before the gate and the buffer is taken behind it, so a bad `keys` argument
// is reported ahead of a bad `vectors`.
PyObject* client_put_batch_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"vectors", "keys", "payloads", "metadatas", "namespaces", "ttls", nullptr};
  PyObject* vectors = nullptr;
  PyObject* keys = nullptr;
  PyObject* payloads = nullptr;
  PyObject* metadatas = nullptr;
  PyObject* namespaces = nullptr;
  PyObject* ttls = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:put_batch_raw", const_cast<char**>(kNames), &vectors,
                                   &keys, &payloads, &metadatas, &namespaces, &ttls)) {
    return nullptr;
  }
  RawLists lists;
  if (!bind_raw_lists(keys, payloads, metadatas, namespaces, ttls, &lists)) return nullptr;
  // Declared before the call so that it is released after it, with the interpreter lock.
  HeldBuffer buffer;
  // `buffer` and `lists` are captured by reference and outlive the call. The rows have been copied
  // out by the time the engine runs, so the write does not read the caller's array.
  return run_batch(self, [&](std::vector<MemoryInput>* inputs) {
    return take_float_buffer(vectors, &buffer) && build_raw_inputs(buffer, lists, inputs);
  });
}

}  // namespace quelm::py
