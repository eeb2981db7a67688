/*
 * Turns the state of an open database into Python objects and runs two small engine calls, a flush
 * and a count of unlinked nodes. Those two go through run_frame, each with one lambda to prepare,
 * one to call the engine and one to build the result. The metrics read enters the gate by hand and
 * returns a dictionary, which lets two methods share it. The hardware profile is joined from the
 * capability and metrics dictionaries, so it uses the same keys and values as the methods that
 * return them alone.
 */
#include "system_info.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "client.h"
#include "convert.h"
#include "db/embedded.h"
#include "frame.h"

namespace quelm::py {

const char kFlushDoc[] =
    "flush($self)\n--\n\n"
    "Flush WAL and HNSW index to disk for durability.\n\n"
    "Makes every accepted write durable. Raises ValidationError on a read-only database and\n"
    "RuntimeError \"database is closing\" once close has begun.";
const char kCapabilitiesDoc[] =
    "capabilities($self)\n--\n\n"
    "Introspect the stable runtime capabilities exposed by the SDK boundary.\n\n"
    "Returns {\"profile\", \"read_only\", \"persistence\", \"vector_search\", \"iql_queries\"}. Reads only\n"
    "the configuration the database was opened with, so it also works after close.";
const char kOperationalMetricsDoc[] =
    "operational_metrics($self)\n--\n\n"
    "Return operational metrics for startup, replay, rebuild, export, and import.\n\n"
    "A dict of 40 process-wide figures (durations in ms, sizes in bytes, counts, the vector\n"
    "searches by the index route that served them); figures the engine does not measure are None.";
const char kDeferredLinksWaitingDoc[] =
    "deferred_links_waiting($self)\n--\n\n"
    "Return how many vector-index nodes still wait for their graph links.\n\n"
    "GIL Policy: RELEASED for the read.\n\n"
    "An open that replayed or rebuilt many records registers their nodes without links and\n"
    "links them in the background; searches find them exactly meanwhile. Returns this\n"
    "database's count of nodes still waiting, 0 once every one is linked. One atomic read, cheap\n"
    "enough to poll. Raises RuntimeError \"database is closing\" once close has begun.";
const char kHardwareProfileDoc[] =
    "hardware_profile($self)\n--\n\n"
    "Return capabilities and system memory telemetry.\n\n"
    "The capabilities() entries followed by the process and index memory figures of\n"
    "operational_metrics().";

namespace {

// The keys of the metrics that hardware_profile adds to the capabilities, in order.
constexpr const char* kHardwareKeys[] = {
    "process_rss_bytes",  "process_virtual_bytes",  "hnsw_nodes_count",        "hnsw_logical_bytes",
    "mmap_resident_bytes", "volatile_cache_entries", "volatile_cache_cap_bytes",
};

// The figures in the report's key order; an absent one is None.
PyRef metrics_dict(const OperationalMetrics& m) {
  PyRef dict(PyDict_New());
  if (!dict) return PyRef();
  for (const auto& [key, figure] : m.fields()) {
    // PyRef takes over the reference it is given. PyLong_FromUnsignedLongLong returns a new one,
    // but Py_None is only borrowed here, so it needs a reference of its own first.
    if (!figure) Py_INCREF(Py_None);
    PyRef value(figure ? PyLong_FromUnsignedLongLong(*figure) : Py_None);
    // The key is copied into a std::string because PyDict_SetItemString needs text that ends in a
    // zero. The dictionary takes its own reference, so value can release its one at the end of
    // each round.
    if (!value || PyDict_SetItemString(dict.get(), std::string(key).c_str(), value.get()) < 0) return PyRef();
  }
  return dict;
}

PyRef capabilities_dict(const Capabilities& c) {
  PyRef dict(PyDict_New());
  if (!dict) return PyRef();
  // All five values are created before the loop starts. One that could not be created is null here
  // and is found by the test of owned below.
  const std::pair<const char*, PyObject*> entries[] = {
      {"profile", PyUnicode_FromString("PERFORMANCE")},  {"read_only", PyBool_FromLong(c.read_only)},
      {"persistence", PyBool_FromLong(c.persistence)},   {"vector_search", PyBool_FromLong(c.vector_search)},
      {"iql_queries", PyBool_FromLong(c.iql_queries)},
  };
  bool ok = true;
  for (const auto& [key, value] : entries) {
    PyRef owned(value);  // every value is taken over, also after a failure
    // After the first failure ok stays false and the dictionary is not touched again, so the first
    // exception is the one the caller sees.
    ok = ok && owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  return ok ? std::move(dict) : PyRef();
}

// The handle is copied with the interpreter lock held, and the engine call then works on that
// copy.
struct NoArgs {
  Embedded handle;
};

// The gated metrics read; the dict is built while the guard is still held.
PyRef gated_metrics(ClientBody& client) {
  // The guard lives until the function returns, on the error paths too. An empty one means that
  // close has begun, and the engine is then not called.
  std::optional<OpGuard> guard = client.gate->try_enter();
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError, "database is closing");
    return PyRef();
  }
  // Declared before the macro because Py_BEGIN_ALLOW_THREADS opens a block that
  // Py_END_ALLOW_THREADS closes. A variable declared between them would be gone when the
  // dictionary is built.
  OperationalMetrics metrics;
  Embedded handle = client.handle;
  Py_BEGIN_ALLOW_THREADS
  metrics = handle.operational_metrics();
  Py_END_ALLOW_THREADS
  return metrics_dict(metrics);
}

}  // namespace

PyObject* client_flush(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  // The first lambda has no arguments to convert, so it never returns the empty optional that
  // stands for a failed conversion.
  return run_frame(
      *client.gate, [&]() -> std::optional<NoArgs> { return NoArgs{client.handle}; },
      [](NoArgs& a) { return a.handle.flush(); }, []() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* client_capabilities(PyObject* self, PyObject*) {
  // release hands the new reference to the interpreter, or a null pointer if the dictionary could
  // not be built.
  return capabilities_dict(client_of(self).handle.capabilities()).release();
}

PyObject* client_operational_metrics(PyObject* self, PyObject*) {
  return gated_metrics(client_of(self)).release();
}

PyObject* client_deferred_links_waiting(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<NoArgs> { return NoArgs{client.handle}; },
      [](NoArgs& a) { return a.handle.deferred_links_waiting(); }, [](uint64_t n) { return py_u64(n); });
}

PyObject* client_hardware_profile(PyObject* self, PyObject*) {
  ClientBody& client = client_of(self);
  PyRef profile = capabilities_dict(client.handle.capabilities());
  if (!profile) return nullptr;
  // On a closing database this step fails, and the capabilities gathered so far are dropped with
  // it: the caller gets the whole profile or an exception.
  PyRef metrics = gated_metrics(client);
  if (!metrics) return nullptr;
  for (const char* key : kHardwareKeys) {
    PyObject* value = PyDict_GetItemString(metrics.get(), key);  // borrowed
    // The new entry takes its own reference before metrics releases the borrowed value. A key
    // missing from the metrics is left out, while a figure that was not measured is copied as
    // None. With all seven keys present the profile has 5 + 7 = 12 entries.
    if (value != nullptr && PyDict_SetItemString(profile.get(), key, value) < 0) return nullptr;
  }
  return profile.release();
}

}  // namespace quelm::py
