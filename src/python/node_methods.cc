/*
 * Turns the Python arguments of the node and edge methods of `Client` into owned C++ values, makes
 * one engine call with them and converts the outcome back into a Python object. The path is the
 * same in each method: parse the arguments, extract the plain values, then give `run_frame` the
 * client's gate, a step that builds the call's arguments, the engine call and the result
 * conversion. Simple arguments are converted before the gate, so a bad one is reported even on a
 * closing client; insert_node converts its vector and fields behind it. A failed conversion leaves
 * the Python error set and the engine is not called.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/graph_api.h"
#include "client.h"
#include "convert.h"
#include "frame.h"
#include "graph_methods.h"
#include "results.h"
#include "vector.h"

namespace quelm::py {

// CPython takes the text up to `--` as the method's `__text_signature__`. Nothing derives it from
// the parser, so names, order and defaults must be kept in step by hand with `kNames` and the
// format string in client_insert_node; the same holds for the docs below.
const char kInsertNodeDoc[] =
    "insert_node($self, id, content, vector, fields=None)\n--\n\n"
    "Insert a node with content and an optional embedding vector.\n\n"
    "A node of the same id is replaced whole, its edges included.\n\n"
    "Args:\n"
    "    id: the node id, an int in [0, 2**128).\n"
    "    content: str, stored as the node's \"content\" field (a \"content\" entry of fields wins).\n"
    "    vector: a sequence of numbers or a float32/float64 buffer; an empty vector, or one whose\n"
    "        components are all 0.0, stores no vector.\n"
    "    fields: None or a dict of str to str, int, float, bool, aware datetime, a list of one\n"
    "        of these, or None.\n\n"
    "GIL Policy: RELEASED while the node is written; other Python threads run meanwhile.";

const char kDeleteNodeDoc[] =
    "delete_node($self, id, reason=\"manual deletion\")\n--\n\n"
    "Delete a node by ID with an auditable reason (tombstone).\n\n"
    "An id that no node has is no error.\n\n"
    "GIL Policy: RELEASED while the node is deleted; other Python threads run meanwhile.";

const char kAddEdgeDoc[] =
    "add_edge($self, source_id, target_id, label, weight=None, created_at_ms=None)\n--\n\n"
    "Add a labeled edge between two nodes.\n\n"
    "The source lists the edge and the target a mirror of it; both nodes must exist.\n\n"
    "Args:\n"
    "    source_id, target_id: node ids, ints in [0, 2**128).\n"
    "    label: str, the edge's label.\n"
    "    weight: None (1.0) or a finite number within the 32-bit float range.\n"
    "    created_at_ms: None (now) or the creation time in milliseconds since the epoch.\n\n"
    "GIL Policy: RELEASED while the edge is written; other Python threads run meanwhile.";

const char kGetNodeDoc[] =
    "get_node($self, id)\n--\n\n"
    "Retrieve a node by ID. Returns a dict or None.\n\n"
    "The dict's keys: id, confidence_score, importance, hits, last_accessed, epoch, tier,\n"
    "is_alive, vector, vector_dims, fields, edges ((target, label, weight) tuples, mirrors of\n"
    "the edges that end at the node included).\n\n"
    "GIL Policy: RELEASED while the node is read; other Python threads run meanwhile.";

namespace {

// A call's owned parameters with its copy of the handle.
template <class Params>
struct Call {
  // The engine call works on this copy and so reads nothing from the Python object while the
  // interpreter lock is released.
  Embedded handle;
  Params p;
};

// The build step for methods whose arguments are already converted. It refuses nothing itself; the
// optional is the shape `run_frame` takes, where an empty one means that a Python error is set.
template <class Params>
std::optional<Call<Params>> with_handle(ClientBody& client, Params params) {
  return Call<Params>{client.handle, std::move(params)};
}

PyObject* none_result() { Py_RETURN_NONE; }

// --- insert_node ---------------------------------------------------------------------------

struct InsertArgs {
  Embedded handle;
  api::NodeInput input;
};

// The conversions after the gate, in order: the content, the vector, the fields.
std::optional<InsertArgs> convert_insert(ClientBody& client, u128 id, std::string content, PyObject* vector,
                                         PyObject* fields) {
  InsertArgs a{client.handle, {}};
  a.input.id = id;
  a.input.content = std::move(content);
  std::optional<std::vector<float>> values = extract_vector(vector);
  if (!values) return std::nullopt;
  // An empty vector leaves `input.vector` unset instead of passing on one of width 0. Only the
  // length is tested here, not the components.
  if (!values->empty()) a.input.vector = std::move(*values);
  std::optional<Metadata> converted = py_dict_to_fields(fields);
  if (!converted) return std::nullopt;
  a.input.fields = std::move(*converted);
  return a;
}

// --- add_edge --------------------------------------------------------------------------------

// None (or omitted) gives no weight. Anything else goes through the interpreter's float
// conversion and must stay a finite 32-bit float: a NaN or infinite weight would be stored
// and feed every PageRank over the node.
bool extract_weight(PyObject* arg, std::optional<float>* out) {
  // `*out` is left untouched, so the caller must pass in an empty optional.
  if (arg == nullptr || arg == Py_None) return true;
  const double d = PyFloat_AsDouble(arg);
  // -1.0 is also a legal weight; it means a failed conversion only together with a raised
  // exception.
  if (d == -1.0 && PyErr_Occurred()) {
    note_parameter("weight");
    return false;
  }
  // Narrowing comes before the test so that one check catches every bad case: 1e39 is a finite
  // double but becomes infinity as a float, and NaN stays NaN.
  const auto f = static_cast<float>(d);
  if (!std::isfinite(f)) {
    // A finite `d` means that the narrowing overflowed; otherwise the caller passed NaN or an
    // infinity.
    if (std::isfinite(d)) {
      PyErr_Format(PyExc_ValueError, "weight is out of range for f32 (got %s)", plain_decimal(d).c_str());
    } else {
      PyErr_Format(PyExc_ValueError, "weight must be finite, got %s", plain_decimal(d).c_str());
    }
    note_parameter("weight");
    return false;
  }
  *out = f;
  return true;
}

// An empty `weight` or `created_at_ms` records that the caller gave none and goes to the engine as
// such; the defaults named in kAddEdgeDoc are not filled in here.
struct EdgeArgs {
  u128 source_id = 0;
  u128 target_id = 0;
  std::string label;
  std::optional<float> weight;
  std::optional<uint64_t> created_at_ms;
};

// Shared by delete_node and get_node; the latter leaves `reason` empty and does not pass it on.
struct IdArgs {
  u128 id = 0;
  std::string reason;
};

}  // namespace

// Converts in two stages: the id, the content and the type of `fields` before the gate, the vector
// and the entries of `fields` inside the frame's build step. With both a bad id and a bad vector,
// the id's error is the one raised.
PyObject* client_insert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"id", "content", "vector", "fields", nullptr};
  PyObject* id_arg = nullptr;
  PyObject* content_arg = nullptr;
  PyObject* vector = nullptr;
  PyObject* fields_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:insert_node", const_cast<char**>(kNames), &id_arg,
                                   &content_arg, &vector, &fields_arg)) {
    return nullptr;
  }
  u128 id = 0;
  std::string content;
  PyObject* fields = nullptr;
  if (!extract_int(id_arg, "id", &id) || !extract_text(content_arg, "content", &content) ||
      !extract_optional_dict(fields_arg, "fields", &fields)) {
    return nullptr;
  }
  ClientBody& client = client_of(self);
  // The build lambda may capture by reference: `vector` and `fields` are borrowed pointers that
  // `args` and `kwargs` keep alive until this method returns. The engine lambda captures nothing
  // and sees only the owned InsertArgs.
  return run_frame(
      *client.gate, [&] { return convert_insert(client, id, std::move(content), vector, fields); },
      [](InsertArgs& a) { return api::insert_node(a.handle, std::move(a.input)); }, none_result);
}

PyObject* client_delete_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"id", "reason", nullptr};
  PyObject* id_arg = nullptr;
  PyObject* reason_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:delete_node", const_cast<char**>(kNames), &id_arg,
                                   &reason_arg)) {
    return nullptr;
  }
  IdArgs a;
  // Set before the extraction so that a reason given by the caller replaces it. The same text
  // stands in the signature in kDeleteNodeDoc.
  a.reason = "manual deletion";
  if (!extract_int(id_arg, "id", &a.id) || !extract_text(reason_arg, "reason", &a.reason)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&] { return with_handle(client, std::move(a)); },
      [](Call<IdArgs>& d) { return api::delete_node(d.handle, d.p.id, d.p.reason); }, none_result);
}

PyObject* client_add_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"source_id", "target_id", "label", "weight", "created_at_ms", nullptr};
  // Zeroed because the parser leaves the slots of omitted optional arguments untouched: after
  // add_edge(1, 2, "x"), bound[3] and bound[4] are still null. The indexes follow the order of
  // `kNames`.
  PyObject* bound[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:add_edge", const_cast<char**>(kNames), &bound[0],
                                   &bound[1], &bound[2], &bound[3], &bound[4])) {
    return nullptr;
  }
  EdgeArgs a;
  // The chain stops at the first failure, so the leftmost bad argument decides the exception and
  // later conversions do not run.
  if (!extract_int(bound[0], "source_id", &a.source_id) || !extract_int(bound[1], "target_id", &a.target_id) ||
      !extract_text(bound[2], "label", &a.label) || !extract_weight(bound[3], &a.weight) ||
      !extract_optional(bound[4], "created_at_ms", &a.created_at_ms, extract_int<uint64_t>)) {
    return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&] { return with_handle(client, std::move(a)); },
      [](Call<EdgeArgs>& e) {
        const EdgeArgs& p = e.p;
        return api::add_edge(e.handle, p.source_id, p.target_id, p.label, p.weight, p.created_at_ms);
      },
      none_result);
}

PyObject* client_get_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"id", nullptr};
  PyObject* id_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_node", const_cast<char**>(kNames), &id_arg)) return nullptr;
  IdArgs a;
  if (!extract_int(id_arg, "id", &a.id)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&] { return with_handle(client, std::move(a)); },
      [](Call<IdArgs>& g) { return api::get_node(g.handle, g.p.id); },
      [](std::optional<NodeRecord> node) -> PyObject* {
        // A missing node is a normal result, not an exception.
        if (!node) Py_RETURN_NONE;
        // `release` passes ownership to the caller. If building the dict failed it yields nullptr,
        // the sign for the interpreter to raise the error that is set.
        return node_to_pydict(*node).release();
      });
}

}  // namespace quelm::py
