/*
 * Adds functions and one class to the extension module through which Python tests reach internal
 * code directly. One group runs a single converter and hands its result back as Python objects,
 * another raises the exception that belongs to a chosen engine error. The probe class sends a
 * sleeping call through the same gate and frame that real methods use, so that tests can watch
 * calls overlap with a close. The last group creates or alters database folders on disk or changes
 * a process-wide store setting. add_test_hooks registers all of this when it is given the module.
 */
#include "test_hooks.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "backends/ostrel_backend.h"
#include "base/codec.h"
#include "base/log.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/folder_stamps.h"
#include "storage/engine/wal_replay.h"
#include "convert.h"
#include "errors.h"
#include "frame.h"
#include "maintenance_methods.h"
#include "op_gate.h"
#include "results.h"
#include "search_methods.h"
#include "types.h"
#include "vector.h"

namespace quelm::py {
namespace {

// The position is part of the type, so it selects the alternative of the error variant.
// chained<18>("x") and chained<19>("x") carry the same text and still are different errors.
template <size_t Pos>
Error chained(const char* text) {
  return err::Chained<Pos>{ChainedError::from_message(text)};
}

template <size_t Pos>
Error plain(const char* text) {
  return err::Text<Pos>{text};
}

// An Error of each variant position with a fixed text.
Error sample_error(size_t position) {
  constexpr NodeId kId = 42;
  // The default covers 31 and also any higher number, so callers check the number with
  // position_in_range first. The last two samples hold values just of the kind they report:
  // 5000000000 is above the limit 4294967295, and 70000 is above 65535.
  switch (position) {
    case 0: return err::NodeNotFound{kId};
    case 1: return err::DuplicateNode{kId};
    case 2: return err::DimensionMismatch{3, 4};
    case 3: return chained<3>("segment 7 is damaged");
    case 4: return err::WALVersionMismatch{2, 1, "upgrade"};
    case 5: return Error::serialization(make_dyn_error("Json", "bad json"));
    case 6: return Error::io_other("disk gone");
    case 7: return err::IncompatibleFormat{{'Q', 'M', 'D', 'B'}, 1, {'X', 'X', 'X', 'X'}, 2, "migrate"};
    case 8: return err::NotInitialized{};
    case 9: return plain<9>("memory");
    case 10: return err::NodeIdCollision{kId};
    case 11: return err::CycleDetected{};
    case 12: return err::IqlParse{"unexpected token", 1, 5};
    case 13: return Error::not_found("namespace", "agent/main");
    case 14: return Error::validation("key", "must not be empty");
    case 15: return Error::timeout("insert", 5000);
    case 16: return Error::unsupported("rocksdb", "not built in");
    case 17: return err::ExecutionConflict{"node 42", "busy"};
    case 18: return chained<18>("x");
    case 19: return chained<19>("x");
    case 20: return chained<20>("x");
    case 21: return chained<21>("x");
    case 22: return chained<22>("x");
    case 23: return chained<23>("x");
    case 24: return chained<24>("x");
    case 25: return chained<25>("x");
    case 26: return plain<26>("bad");
    case 27: return plain<27>("bad header");
    case 28: return plain<28>("locked");
    case 29: return plain<29>("agent/main/k");
    case 30: return err::VectorLenOverflow{kId, 5000000000ULL, 4294967295U};
    default: return err::EdgeCountOverflow{kId, 70000, 65535};
  }
}

// Sets ValueError when it returns false, so the caller only has to stop. The bound itself is
// already out of range, as positions count from 0.
bool position_in_range(uint64_t position) {
  if (position < kErrorVariantCount) return true;
  // The cast matches the argument to %llu, since uint64_t may be a different type from unsigned
  // long long and variadic arguments are not converted.
  PyErr_Format(PyExc_ValueError, "position must be below %zu, got %llu", kErrorVariantCount,
               static_cast<unsigned long long>(position));
  return false;
}

// --- _raise_error --------------------------------------------------------------------------

PyObject* raise_error(PyObject*, PyObject* arg) {
  uint64_t position = 0;
  if (!extract_int(arg, "position", &position) || !position_in_range(position)) return nullptr;
  // This is the hook's normal outcome: it returns null on every path, with either the mapped
  // exception or an argument error set.
  raise_exception(map_quelm_error(sample_error(position)));
  return nullptr;
}

// --- _convert ------------------------------------------------------------------------------

PyObject* convert_value(PyObject* obj) {
  auto value = py_any_to_value(obj);
  if (!value) return nullptr;
  // set_python_value writes into a dictionary under a key, so a throwaway dictionary receives the
  // value on its way back to Python.
  PyRef scratch(PyDict_New());
  if (!scratch || !set_python_value(scratch.get(), "value", *value)) return nullptr;
  const std::string kind(value->kind_name());
  // The looked-up value is borrowed from scratch. The O format adds a reference for the tuple, so
  // the value outlives the dictionary.
  return Py_BuildValue("(s#O)", kind.data(), static_cast<Py_ssize_t>(kind.size()),
                       PyDict_GetItemString(scratch.get(), "value"));
}

// Sends the metadata through the engine's form and back, so a test can compare what went in with
// what a stored record would hold.
PyObject* convert_metadata(PyObject* obj) {
  auto metadata = py_dict_to_metadata(obj);
  if (!metadata) return nullptr;
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, value] : *metadata) {
    if (!set_python_value(out.get(), key, value)) return nullptr;
  }
  return out.release();
}

PyObject* convert_filters(PyObject* obj) {
  auto items = py_dict_to_filter_ops(obj);
  if (!items) return nullptr;
  PyRef out(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& item : *items) {
    PyRef value = value_to_python(item.value);
    const std::string_view op = filter_op_name(item.op);
    // The s# format reads a pointer and a Py_ssize_t length, so op needs no closing zero. The
    // casts are required because a variadic call does not convert a size_t by itself.
    PyRef entry(value ? Py_BuildValue("(s#s#O)", item.field.data(), static_cast<Py_ssize_t>(item.field.size()),
                                      op.data(), static_cast<Py_ssize_t>(op.size()), value.get())
                      : nullptr);
    // One test covers both failures: if the value could not be converted, entry was set to null
    // without calling Py_BuildValue.
    if (!entry || PyList_Append(out.get(), entry.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* convert_sparse(PyObject* obj) {
  std::optional<SparseVector> sparse;
  // Failure and absence are reported separately. A false result means that an exception is set,
  // while success with an empty optional means no sparse vector and becomes None.
  if (!py_dict_to_sparse_vector(obj, &sparse)) return nullptr;
  if (!sparse) Py_RETURN_NONE;
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [dim, weight] : *sparse) {
    PyRef key(PyLong_FromUnsignedLong(dim));
    PyRef value(PyFloat_FromDouble(weight));
    if (!key || !value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* convert_direction(PyObject* obj) {
  std::string text;
  if (!extract_text(obj, "direction", &text)) return nullptr;
  auto direction = parse_direction(text);
  if (!direction) return nullptr;
  // Returns the number of the enumerator, so tests that compare it depend on the order in which
  // the directions are declared.
  return PyLong_FromLong(static_cast<long>(*direction));
}

// An integer parameter of width T, read by the frame's rules and handed back.
template <class T>
PyObject* convert_int(PyObject* obj) {
  T value{};
  if (!extract_int(obj, "value", &value)) return nullptr;
  // The 128-bit type is split off first because the 64-bit constructors in the other branches
  // cannot carry its whole range.
  if constexpr (std::is_same_v<T, u128>) {
    return u128_to_python(value).release();
  } else if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(value);
  } else {
    return PyLong_FromUnsignedLongLong(value);
  }
}

// (keys, payloads, metadatas, namespaces, ttls), the lengths, None for a list not given.
PyObject* convert_check_lens(PyObject* obj) {
  // The five entries are borrowed from the tuple, which the caller keeps alive during the call.
  PyObject* parts[5] = {};
  if (!PyArg_ParseTuple(obj, "OOOOO:check_lens", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4])) {
    return nullptr;
  }
  uint64_t keys = 0;
  std::optional<uint64_t> lens[4];
  if (!extract_int(parts[0], "keys", &keys)) return nullptr;
  for (int i = 0; i < 4; ++i) {
    // Entry 0 is the required key count, so the optional lengths are shifted by one: parts[1], the
    // payloads, goes to lens[0], and parts[4], the ttls, goes to lens[3].
    if (!extract_optional(parts[i + 1], "len", &lens[i], extract_int<uint64_t>)) return nullptr;
  }
  if (!check_lens(keys, lens[0], lens[1], lens[2], lens[3])) return nullptr;
  Py_RETURN_NONE;
}

PyObject* convert_vector(PyObject* obj) {
  auto values = extract_vector(obj);
  if (!values) return nullptr;
  return new_vector(std::move(*values)).release();
}

// (the Vector, the messages of the diagnostic events the read emitted).
PyObject* convert_vector_logged(PyObject* obj) {
  std::vector<std::string> messages;
  std::optional<std::vector<float>> values;
  {
    // The capture lasts only for this block, so events emitted while the result is built below are
    // not recorded. The messages are copied out before the capture ends.
    ScopedLogCapture capture;
    values = extract_vector(obj);
    for (const LogEvent& e : capture.events()) messages.push_back(e.message);
  }
  // When the read fails the caller gets only its exception, and the collected messages are
  // dropped.
  if (!values) return nullptr;
  PyRef vector = new_vector(std::move(*values));
  PyRef list(PyList_New(0));
  if (!vector || !list) return nullptr;
  for (const std::string& m : messages) {
    PyRef text(PyUnicode_FromStringAndSize(m.data(), static_cast<Py_ssize_t>(m.size())));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  // PyTuple_Pack takes its own references, so both PyRefs can release theirs on return.
  return PyTuple_Pack(2, vector.get(), list.get());
}

PyObject* convert_roots(PyObject* obj) {
  auto ids = extract_roots(obj);
  if (!ids) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const u128 id : *ids) {
    PyRef item = u128_to_python(id);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* convert_numpy(PyObject* obj) {
  auto values = extract_vector(obj);
  if (!values) return nullptr;
  // There are three outcomes: an empty optional is an error with the exception set, an empty
  // reference inside it means that no array was made and gives None, and otherwise the array is
  // returned.
  auto array = try_numpy_array(*values);
  if (!array) return nullptr;
  if (!*array) Py_RETURN_NONE;
  return array->release();
}

// A fast call: the benchmark of vector reads goes through here.
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // A fast call passes a plain C array without a parsed tuple, so the number of arguments has to
  // be checked before args is read.
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_convert() takes 2 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* kind_arg = args[0];
  PyObject* obj = args[1];
  if (!PyUnicode_Check(kind_arg)) {
    raise_not_instance(kind_arg, "str");
    return nullptr;
  }
  const std::optional<std::string_view> kind = utf8_of(kind_arg);
  if (!kind) return nullptr;
  // Every entry has the same signature, one borrowed object in and a new reference or null out. A
  // new kind needs only a function of that form and a line here.
  static constexpr std::pair<std::string_view, PyObject* (*)(PyObject*)> kConverters[] = {
      {"value", convert_value},         {"metadata", convert_metadata},     {"filters", convert_filters},
      {"sparse", convert_sparse},       {"direction", convert_direction},   {"check_lens", convert_check_lens},
      {"vector", convert_vector},       {"vector_logged", convert_vector_logged},
      {"numpy", convert_numpy},         {"u32", convert_int<uint32_t>},     {"u64", convert_int<uint64_t>},
      {"i64", convert_int<int64_t>},    {"u128", convert_int<u128>},       {"roots", convert_roots},
  };
  for (const auto& [name, fn] : kConverters) {
    if (name == *kind) return fn(obj);
  }
  // %U takes the str object itself, so the message shows the kind exactly as the caller wrote it.
  PyErr_Format(PyExc_ValueError, "unknown conversion kind '%U'", kind_arg);
  return nullptr;
}

// --- _Probe --------------------------------------------------------------------------------

struct ProbeBody {
  std::shared_ptr<OpGate> gate = OpGate::make();
  // Atomic because it is raised while the interpreter lock is not held, so several calls may do so
  // at the same moment.
  std::atomic<uint64_t> completed{0};  // engine sections run to their end
};
struct ProbeObject {
  PyObject_HEAD
  ProbeBody body;
};

ProbeBody& probe_of(PyObject* self) { return reinterpret_cast<ProbeObject*>(self)->body; }

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // PyArg_ParseTuple sees only the positional arguments, so keywords need the second test.
  if (!PyArg_ParseTuple(args, ":_Probe") || (kwds != nullptr && PyDict_Size(kwds) > 0)) {
    // Surplus positional arguments have already set an exception. Only the keyword case arrives
    // here without one and gets its message now.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_Probe() takes no arguments");
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(new_instance<ProbeObject>(type));
}

// The initial values match the defaults in the docstring of call. fields is not a parameter: the
// conversion step fills it with the number of metadata entries.
struct ProbeArgs {
  std::string text;
  uint64_t hold_ms = 0;
  size_t fields = 0;
  std::optional<uint64_t> error_position;
  bool upper = false;
};

PyObject* probe_call(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kKeywords[] = {"text", "hold_ms", "metadata", "error_position", "upper", nullptr};
  // The entries stay null for parameters that were not given. Those that were given are borrowed
  // from args and kwds.
  PyObject* bound[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOO:call", const_cast<char**>(kKeywords), &bound[0], &bound[1],
                                   &bound[2], &bound[3], &bound[4])) {
    return nullptr;
  }
  ProbeArgs a;
  PyObject* metadata = nullptr;
  // The chain stops at the first parameter of a wrong type, in signature order. It runs before the
  // gate is entered, so such an error is reported on a closed probe as well.
  if (!extract_text(bound[0], "text", &a.text) || !extract_int(bound[1], "hold_ms", &a.hold_ms) ||
      !extract_optional_dict(bound[2], "metadata", &metadata) ||
      !extract_optional(bound[3], "error_position", &a.error_position, extract_int<uint64_t>) ||
      !extract_flag(bound[4], "upper", &a.upper)) {
    return nullptr;
  }
  ProbeBody& probe = probe_of(self);
  return run_frame(
      *probe.gate,
      [&]() -> std::optional<ProbeArgs> {
        // The range is checked here because sample_error would turn a number that is too high into
        // its last sample instead of refusing it.
        if (a.error_position && !position_in_range(*a.error_position)) return std::nullopt;
        auto converted = py_dict_to_metadata(metadata);
        if (!converted) return std::nullopt;
        a.fields = converted->size();
        // The arguments are moved into the frame, so a must not be read after this point.
        return std::move(a);
      },
      [&probe](ProbeArgs& call) -> Result<std::pair<std::string, size_t>> {
        // This section runs without the interpreter lock and must not touch Python objects. The
        // sleep keeps the call inside the gate for a chosen time, so that a test can start a close
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(call.hold_ms));
        // Counted before the error is returned, so a call that is told to fail counts as completed
        // too.
        probe.completed.fetch_add(1);
        if (call.error_position) return fail(sample_error(*call.error_position));
        if (call.upper) {
          // The cast to unsigned char is needed because toupper is undefined for negative values,
          // which bytes of non-ASCII text have where char is signed.
          for (char& c : call.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return std::pair{std::move(call.text), call.fields};
      },
      [](std::pair<std::string, size_t> out) {
        return Py_BuildValue("(s#n)", out.first.data(), static_cast<Py_ssize_t>(out.first.size()),
                             static_cast<Py_ssize_t>(out.second));
      });
}

PyObject* probe_close(PyObject* self, PyObject*) {
  ProbeBody& probe = probe_of(self);
  // The local pointer keeps the gate alive through the wait, whatever happens to the probe's own
  // one.
  std::shared_ptr<OpGate> gate = probe.gate;
  // Waiting with the interpreter lock held would stop every other Python thread, among them the
  // calls that the drain waits for. The count is read after the wait, so it includes them.
  Py_BEGIN_ALLOW_THREADS
  gate->drain();
  Py_END_ALLOW_THREADS
  return PyLong_FromUnsignedLongLong(probe.completed.load());
}

// Both getters read the gate without entering it, so they still answer while a close is waiting or
// after it is done.
PyObject* probe_in_flight(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(probe_of(self).gate->in_flight()); }
PyObject* probe_closing(PyObject* self, void*) { return PyBool_FromLong(probe_of(self).gate->closing()); }

// `_create_store(path, memtable_bytes)`: a new keyspace store in the folder `path` whose
// keyspaces seal a memtable once it holds more than `memtable_bytes`, with the engine's ten
// keyspaces in it, closed again. A keyspace keeps the limit it was made with, so a database
// opened on the folder afterwards flushes its writes to tables in small steps, one keyspace at
// a time: the tests of damage at rest see that layout without writing megabytes.
PyObject* create_store(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_create_store() takes 2 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  std::string path;
  uint64_t memtable_bytes = 0;
  if (!extract_text(args[0], "path", &path) || !extract_int(args[1], "memtable_bytes", &memtable_bytes)) {
    return nullptr;
  }
  Status made = ok();
  // The work sits in a lambda so that an early return from QUELM_TRY leaves only the lambda.
  // Returning from the outer function here would skip the end macro and go back to Python without
  // the interpreter lock.
  Py_BEGIN_ALLOW_THREADS
  made = [&]() -> Status {
    ostrel::Config config = QUELM_TRY(OstrelBackend::store_config(path, FileOps::system()));
    // Set before the store is opened, because the keyspaces take their limit when they are made.
    config.max_memtable_size = memtable_bytes;
    // The opened store is not kept in a variable, so it is gone at the end of this statement and
    // the folder is free for the database that the test opens next.
    QUELM_TRY(OstrelBackend::open(std::move(config)));
    return ok();
  }();
  Py_END_ALLOW_THREADS
  if (!made) {
    // Raised only now because creating a Python exception needs the interpreter lock, which the
    // end macro has just taken back.
    raise_exception(map_quelm_error(std::move(made).error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// `_store_unstamped_checkpoint(path)`: the checkpoint of the closed database folder `path`
// stored again as the release before flush stamps stores it, its log position alone; returns
// the flush stamp it carried. The tests of older folders plant that release's last flush with it
// (its segment headers and index file are plain bytes the tests write themselves).
PyObject* store_unstamped_checkpoint(PyObject*, PyObject* arg) {
  std::string path;
  if (!extract_text(arg, "path", &path)) return nullptr;
  // Both variables are declared outside the unlocked block: the lambda fills them by reference,
  // and they are read once the lock is held again.
  uint64_t stamp = 0;
  Status stored = ok();
  Py_BEGIN_ALLOW_THREADS
  stored = [&]() -> Status {
    auto store = QUELM_TRY(OstrelBackend::open(QUELM_TRY(OstrelBackend::store_config(path, FileOps::system()))));
    const std::optional<std::string> checkpoint =
        QUELM_TRY(store->get(BackendPartition::InternalMetadata, kCheckpointKey));
    // A folder whose store has no checkpoint gives a not-found error, and nothing is written to
    // it.
    if (!checkpoint) return fail(Error::not_found("checkpoint", path));
    // The stamp is read from the old bytes first, as the record is overwritten below and the
    // caller needs the value it carried.
    stamp = decode_flush_stamp(checkpoint);
    // Only the decoded log position is carried over; the 0 takes the place of the stamp.
    const Bytes unstamped = encode_checkpoint(decode_checkpoint(checkpoint), 0);
    QUELM_TRY(store->put(BackendPartition::InternalMetadata, kCheckpointKey, as_chars(unstamped)));
    // The flush result is the result of the whole step, so a flush that fails raises an exception
    // instead of returning the stamp.
    return store->flush_for_close();
  }();
  Py_END_ALLOW_THREADS
  if (!stored) {
    raise_exception(map_quelm_error(std::move(stored).error()));
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(stamp);
}

// `_remove_log_reach(path)`: the log's reach taken out of the store of the closed database
// folder `path`, as in a folder that only the release before flush stamps wrote (it never
// stores one, and leaves one a later release stored where it was). Returns whether one was
// stored.
PyObject* remove_log_reach(PyObject*, PyObject* arg) {
  std::string path;
  if (!extract_text(arg, "path", &path)) return nullptr;
  bool stored = false;
  Status removed = ok();
  Py_BEGIN_ALLOW_THREADS
  removed = [&]() -> Status {
    auto store = QUELM_TRY(OstrelBackend::open(QUELM_TRY(OstrelBackend::store_config(path, FileOps::system()))));
    stored = QUELM_TRY(store->get(BackendPartition::InternalMetadata, kLogReachKey)).has_value();
    // The delete is skipped when there is no such entry, so a second call on the same folder
    // succeeds and returns False.
    if (stored) QUELM_TRY(store->del(BackendPartition::InternalMetadata, kLogReachKey));
    return store->flush_for_close();
  }();
  Py_END_ALLOW_THREADS
  if (!removed) {
    raise_exception(map_quelm_error(std::move(removed).error()));
    return nullptr;
  }
  return PyBool_FromLong(stored ? 1 : 0);
}

// `_set_journal_rotation(bytes)`: the journal rotation threshold of every keyspace store this
// process opens from now on (0: the product's own, 16 MiB: OstrelBackend::store_config), so
// that a test through connect seals and lets journals go after a few writes rather than 16 MiB
// of them.
PyObject* set_journal_rotation(PyObject*, PyObject* arg) {
  uint64_t bytes = 0;
  if (!extract_int(arg, "bytes", &bytes)) return nullptr;
  // The setting belongs to the process and not to one database. It stays until it is set again, so
  // a test that lowers it affects later tests unless it puts 0 back.
  OstrelBackend::set_journal_rotation_for_testing(bytes);
  Py_RETURN_NONE;
}

// The class keeps pointers into this table and the next one, so both need static storage.
PyMethodDef kProbeMethods[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_call)), METH_VARARGS | METH_KEYWORDS,
     "call($self, text, hold_ms=0, metadata=None, error_position=None, upper=False)\n--\n\n"
     "A gated call: converts metadata, sleeps hold_ms without the interpreter lock, then returns\n"
     "(text, number of metadata fields) or raises the mapped error of error_position."},
    {"close", probe_close, METH_NOARGS,
     "close($self, /)\n--\n\nDrains the gate; returns how many calls had finished their sleep by then."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes an attribute read-only: assigning to it raises AttributeError.
PyGetSetDef kProbeGetSet[] = {
    {"in_flight", probe_in_flight, nullptr, "Calls inside the gate.", nullptr},
    {"closing", probe_closing, nullptr, "Whether close has begun.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The probe's body holds no Python objects, only a gate and a counter. The collector therefore has
// nothing to visit but the type, and nothing to clear.
PyType_Slot kProbeSlots[] = {
    {Py_tp_doc, const_cast<char*>("_Probe()\n--\n\nTest hook: a gate and a gated call, for the frame's tests.")},
    {Py_tp_new, reinterpret_cast<void*>(probe_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ProbeObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_methods, kProbeMethods},
    {Py_tp_getset, kProbeGetSet},
    {0, nullptr},
};
PyType_Spec kProbeSpec = {"quelmdb_py._Probe", sizeof(ProbeObject), 0, 0, kProbeSlots};
PyOnceCell g_probe_class;  // guarded by the interpreter lock

// The function objects point to these entries for as long as they live, so the table must not be a
// local. The flag of an entry has to fit its function: METH_O passes one object, while
// METH_FASTCALL passes an array and its length.
PyMethodDef kHookFunctions[] = {
    {"_convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert)), METH_FASTCALL,
     "_convert(kind, obj, /)\n--\n\nTest hook: runs one converter and returns its result as Python objects."},
    {"_result_sample", result_sample, METH_O,
     "_result_sample(kind, /)\n--\n\nTest hook: a result converter's output for a fixed engine value."},
    {"_raise_error", raise_error, METH_O,
     "_raise_error(position, /)\n--\n\nTest hook: raises the mapped exception of an error of that position."},
    {"_logged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(logged_call)),
     METH_VARARGS | METH_KEYWORDS,
     "_logged(fn, /, *args, **kwargs)\n--\n\n"
     "Test hook: fn(*args, **kwargs) and the messages of the warnings emitted meanwhile."},
    {"_drop_text_posting", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(drop_text_posting_hook)),
     METH_FASTCALL,
     "_drop_text_posting(client, namespace, token, key, /)\n--\n\nTest hook: deletes one text-index posting."},
    {"_create_store", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create_store)), METH_FASTCALL,
     "_create_store(path, memtable_bytes, /)\n--\n\n"
     "Test hook: a new keyspace store in the folder whose keyspaces seal memtables past that size."},
    {"_set_journal_rotation", set_journal_rotation, METH_O,
     "_set_journal_rotation(bytes, /)\n--\n\n"
     "Test hook: the journal rotation threshold of the keyspace stores opened from now on (0: the default)."},
    {"_store_unstamped_checkpoint", store_unstamped_checkpoint, METH_O,
     "_store_unstamped_checkpoint(path, /)\n--\n\n"
     "Test hook: the closed folder's checkpoint stored without its flush stamp; returns the stamp."},
    {"_remove_log_reach", remove_log_reach, METH_O,
     "_remove_log_reach(path, /)\n--\n\n"
     "Test hook: the closed folder's log reach taken out of its store; returns whether one was stored."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with the exception set. The functions are added first, so they are already in
// the module if building the class fails, and the caller should then give up the module as a
// whole.
int add_test_hooks(PyObject* module) {
  if (PyModule_AddFunctions(module, kHookFunctions) < 0) return -1;
  PyTypeObject* probe = class_in_cell(g_probe_class, &kProbeSpec);
  if (probe == nullptr) return -1;
  return add_object_ref(module, "_Probe", reinterpret_cast<PyObject*>(probe));
}

}  // namespace quelm::py
