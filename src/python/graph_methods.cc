/*
 * Implements the client's graph methods: walks, topological sort, DAG check, PageRank and degree
 * counts. Each method binds its Python arguments into an owned `GraphArgs` while the interpreter
 * lock is held, before the gate is entered. `run_graph` then pairs those arguments with a copy of
 * the client's handle and passes them to `run_frame`, which makes the engine call without the
 * lock. The finishing step builds the Python list, dict or bool once the lock is back. An argument
 * error therefore surfaces before the gate is tried, even on a client that is closing.
 */
#include "graph_methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/graph_ops.h"
#include "client.h"
#include "convert.h"
#include "frame.h"
#include "results.h"

namespace quelm::py {

// Joined by literal concatenation, so `activity` must be a string literal; the escaped bytes are a
// dash in UTF-8.
#define QUELM_GIL_LINE(activity) "GIL Policy: RELEASED \xe2\x80\x94 allows Python threads to run during " activity "."

// The first line up to `--` follows CPython's convention for a text signature, which
// `inspect.signature` reads. The defaults shown there are only text: the values in force come from
// `GraphArgs` and `bind_walk`, so a change has to be made in both places.
const char kGraphBfsDoc[] =
    "graph_bfs($self, roots, max_depth=999999, direction=\"Forward\")\n--\n\n"
    "Breadth-First-Search starting from a designated set of root IDs,\n"
    "up to a maximum depth, returning the discovered distinct Node IDs.\n\n"
    QUELM_GIL_LINE("graph traversal");

const char kGraphDfsDoc[] =
    "graph_dfs($self, roots, max_depth=999999, direction=\"Forward\")\n--\n\n"
    "Depth-First-Search starting from a designated set of root IDs,\n"
    "up to a maximum depth, returning the discovered distinct Node IDs.\n\n"
    QUELM_GIL_LINE("graph traversal");

const char kGraphBfsFilteredDoc[] =
    "graph_bfs_filtered($self, roots, max_depth=999999, direction=\"Forward\", labels=None, time_range=None)\n--\n\n"
    "Breadth-First-Search with optional edge label and time filtering.\n\n"
    QUELM_GIL_LINE("graph traversal")
    "\n\n"
    "Args:\n"
    "    roots: Starting node IDs for traversal.\n"
    "    max_depth: Maximum traversal depth (default: effectively unlimited).\n"
    "    direction: Traversal direction \xe2\x80\x94 \"Forward\", \"Reverse\", or \"Both\" (default: \"Forward\").\n"
    "    labels: Edge label IDs to follow. Empty list disables label filtering.\n"
    "    time_range: Optional inclusive (from_ms, to_ms) window for edge creation time.\n\n"
    "Returns:\n"
    "    list[int]: Visited node IDs in BFS order.\n\n"
    "Raises:\n"
    "    ValueError: If direction is invalid or time_range is malformed.\n"
    "    RuntimeError: For any engine-level failure.";

const char kGraphTopologicalSortDoc[] =
    "graph_topological_sort($self, roots)\n--\n\n"
    "Performs a topological sort on the subgraph reachable from the given roots.\n"
    "Returns an error if a cycle is detected.\n\n"
    QUELM_GIL_LINE("topological sort");

const char kGraphIsDagDoc[] =
    "graph_is_dag($self, roots)\n--\n\n"
    "Checks if the subgraph reachable from the given roots is a Directed Acyclic Graph (DAG).\n\n"
    QUELM_GIL_LINE("cycle detection");

// The three defaults repeat the initialisers in `GraphArgs` and must be changed together with
// them.
const char kGraphPageRankDoc[] =
    "graph_page_rank($self, roots, max_iterations=100, damping=0.85, tolerance=1e-6)\n--\n\n"
    "Compute PageRank for the subgraph reachable from the given roots.\n\n"
    "Args:\n"
    "    roots: Starting node IDs for edge discovery.\n"
    "    max_iterations: Maximum iterations (default: 100).\n"
    "    damping: PageRank damping factor (default: 0.85).\n"
    "    tolerance: Convergence threshold (default: 1e-6).\n\n"
    "Returns:\n"
    "    A dict mapping node_id \xe2\x86\x92 rank.\n\n"
    QUELM_GIL_LINE("PageRank computation");

const char kGraphDegreeCentralityDoc[] =
    "graph_degree_centrality($self, roots)\n--\n\n"
    "Compute degree centrality (in/out degree counts) for the subgraph\n"
    "reachable from the given roots.\n\n"
    "Args:\n"
    "    roots: Starting node IDs for edge discovery.\n\n"
    "Returns:\n"
    "    A dict mapping node_id \xe2\x86\x92 (in_degree, out_degree).\n\n"
    QUELM_GIL_LINE("centrality computation");

#undef QUELM_GIL_LINE

namespace {

// `bind_direction` converts between the two enums by number. If either were reordered, a walk
// would go the wrong way without any error; this check makes that a build failure instead.
static_assert(static_cast<uint8_t>(Direction::Forward) == static_cast<uint8_t>(query::Direction::Forward) &&
              static_cast<uint8_t>(Direction::Reverse) == static_cast<uint8_t>(query::Direction::Reverse) &&
              static_cast<uint8_t>(Direction::Both) == static_cast<uint8_t>(query::Direction::Both));

constexpr uint64_t kDefaultMaxDepth = 999999;

// The parameters of every graph call, those it does not take left at their defaults.
struct GraphArgs {
  std::vector<u128> roots;
  uint64_t max_depth = kDefaultMaxDepth;
  query::Direction direction = query::Direction::Forward;
  // Omitted, None and an empty list all end up as an empty vector, so the engine call cannot tell
  // them apart.
  std::vector<uint32_t> labels;
  // Stays nullopt when the argument is omitted or None.
  std::optional<query::TimeWindow> time_range;
  uint64_t max_iterations = 100;
  double damping = 0.85;
  double tolerance = 1e-6;
};

// The owned arguments that `run_frame` keeps for the engine call. They are used and destroyed
// while the interpreter lock is released, so no Python reference may be added here or to
// `GraphArgs`.
struct GraphCall {
  Embedded handle;
  GraphArgs a;
};

// Replaces the roots only when the whole list was converted; on failure `out` is unchanged.
bool bind_roots(PyObject* arg, GraphArgs* out) {
  std::optional<std::vector<u128>> roots = extract_roots(arg);
  if (!roots) return false;
  out->roots = std::move(*roots);
  return true;
}

// The direction name, which is parsed before the gate.
bool bind_direction(const std::string& name, GraphArgs* out) {
  // The match is exact, so "forward" raises ValueError. Unlike the other binders, this one adds no
  // parameter note.
  const std::optional<Direction> d = parse_direction(name);
  if (!d) return false;
  out->direction = static_cast<query::Direction>(static_cast<uint8_t>(*d));
  return true;
}

bool bind_labels(PyObject* arg, GraphArgs* out) {
  if (arg == nullptr || arg == Py_None) return true;
  std::optional<std::vector<uint32_t>> labels = extract_labels(arg);
  if (!labels) return false;
  out->labels = std::move(*labels);
  return true;
}

// None, or a tuple (from_ms, to_ms) of two u64; the two are not compared.
bool bind_time_range(PyObject* arg, GraphArgs* out) {
  if (arg == nullptr || arg == Py_None) return true;
  // A list such as [1, 2] is refused with TypeError; a tuple subclass, for instance a named tuple,
  // is accepted.
  if (!PyTuple_Check(arg)) {
    raise_not_instance(arg, "tuple");
    note_parameter("time_range");
    return false;
  }
  // The length has to be settled before the items are read, because `PyTuple_GET_ITEM` does no
  // bounds check.
  const Py_ssize_t size = PyTuple_GET_SIZE(arg);
  if (size != 2) {
    PyErr_Format(PyExc_ValueError, "time_range must be a tuple of two ints (from_ms, to_ms), got %zd items", size);
    note_parameter("time_range");
    return false;
  }
  query::TimeWindow window;
  // Both items go into a local window, so a bad second item leaves `out` without a half-filled
  // range. For (1, -1) the second read raises OverflowError with the note for `time_range`.
  if (!extract_int(PyTuple_GET_ITEM(arg, 0), "time_range", &window.from_ms) ||
      !extract_int(PyTuple_GET_ITEM(arg, 1), "time_range", &window.to_ms)) {
    return false;
  }
  out->time_range = window;
  return true;
}

// The interpreter's float conversion of a number argument.
bool bind_float(PyObject* arg, const char* param, double* out) {
  if (arg == nullptr) return true;
  // Integers are accepted too, so damping=1 becomes 1.0. Since -1.0 is also the error marker, a
  // real -1.0 is recognised by there being no pending exception.
  const double d = PyFloat_AsDouble(arg);
  if (d == -1.0 && PyErr_Occurred()) {
    note_parameter(param);
    return false;
  }
  *out = d;
  return true;
}

// Binds (roots, max_depth, direction[, labels, time_range]); the direction is parsed last.
bool bind_walk(PyObject* args, PyObject* kwargs, const char* format, bool filtered, GraphArgs* out) {
  static const char* const kFilteredNames[] = {"roots", "max_depth", "direction", "labels", "time_range", nullptr};
  static const char* const kNames[] = {"roots", "max_depth", "direction", nullptr};
  const char* const* names = filtered ? kFilteredNames : kNames;
  // Starts as nullptr because the parser does not touch the slots of omitted arguments, and
  // nullptr is how the extractors recognise them. The objects are borrowed from `args` and
  // `kwargs`, so they are used only during binding.
  PyObject* bound[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &bound[0], &bound[1],
                                   &bound[2], &bound[3], &bound[4])) {
    return false;
  }
  // `bind_direction` overwrites the default in `GraphArgs`, so the name used for an omitted
  // argument is set here.
  std::string direction = "Forward";
  // Evaluation stops at the first failure, so with several bad arguments the earliest in signature
  // order is reported and only one exception is set.
  if (!bind_roots(bound[0], out) || !extract_int(bound[1], "max_depth", &out->max_depth) ||
      !extract_text(bound[2], "direction", &direction)) {
    return false;
  }
  if (filtered && (!bind_labels(bound[3], out) || !bind_time_range(bound[4], out))) return false;
  // Only the text's type was checked above. With direction="up" and a bad label, the caller sees
  // the label's error.
  return bind_direction(direction, out);
}

// Expects a format with one required object, so `roots` is not nullptr once parsing succeeds.
bool bind_roots_only(PyObject* args, PyObject* kwargs, const char* format, GraphArgs* out) {
  static const char* const kNames[] = {"roots", nullptr};
  PyObject* roots = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kNames), &roots)) return false;
  return bind_roots(roots, out);
}

// --- results ---------------------------------------------------------------------------------

PyObject* id_list(const std::vector<NodeId>& ids) {
  // The new list has empty slots until the loop fills them. On an early return the list is freed
  // with some slots still empty, which CPython allows, but it must not reach Python code in that
  // state.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyRef id = u128_to_python(ids[i]);
    if (!id) return nullptr;
    // `PyList_SET_ITEM` takes over the reference, hence `release`; keeping it in `id` as well
    // would free the integer twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id.release());
  }
  return list.release();
}

// A new dict of node id to the Python value of each entry of `map`.
template <class Map, class Convert>
PyObject* id_dict(const Map& map, Convert&& convert) {
  // `map` can be any range of id and entry pairs, and the dict keeps its order of iteration.
  // `convert` must return a new reference, or nullptr with an error set.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [id, entry] : map) {
    PyRef key = u128_to_python(id);
    PyRef value(convert(entry));
    // `PyDict_SetItem` takes references of its own, so `key` and `value` still release theirs,
    // unlike the list case above. Should an id occur twice, the later entry replaces the earlier
    // one.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* rank_dict(const query::PageRankScores& scores) {
  return id_dict(scores, [](double rank) { return PyFloat_FromDouble(rank); });
}

PyObject* degree_dict(const query::DegreeList& degrees) {
  // The pair built directly: a format string parsed for each of many nodes costs more than
  // the tuple.
  return id_dict(degrees, [](const query::DegreeCounts& d) -> PyObject* {
    PyRef in(PyLong_FromUnsignedLongLong(d.in_degree));
    PyRef out(PyLong_FromUnsignedLongLong(d.out_degree));
    if (!in || !out) return nullptr;
    // `PyTuple_Pack` adds its own references, so the two locals drop theirs normally. A node with
    // two incoming and three outgoing edges gives (2, 3).
    return PyTuple_Pack(2, in.get(), out.get());
  });
}

// Common path of all the graph methods. `call` runs without the interpreter lock and may use only
// the `GraphCall` it is given; `finish` runs with the lock and returns a new reference.
template <class Call, class Finish>
PyObject* run_graph(PyObject* self, GraphArgs args, Call&& call, Finish&& finish) {
  ClientBody& client = client_of(self);
  // The convert step runs after the gate has been entered, so a refused call never copies the
  // handle. It captures `args` by reference and moves out of it, which works because `run_frame`
  // invokes it once, before this function returns.
  return run_frame(
      *client.gate,
      [&]() -> std::optional<GraphCall> { return GraphCall{client.handle, std::move(args)}; },
      std::forward<Call>(call), std::forward<Finish>(finish));
}

// Shared by the two unfiltered walks, which differ only in the engine function and in the name
// inside the format. The format must describe exactly roots, max_depth and direction.
PyObject* walk(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
               Result<std::vector<NodeId>> (*op)(const Embedded&, std::span<const NodeId>, uint64_t,
                                                 query::Direction)) {
  GraphArgs a;
  if (!bind_walk(args, kwargs, format, false, &a)) return nullptr;
  // `op` is captured by value as a plain function pointer, so nothing Python owns is reached while
  // the lock is released.
  return run_graph(
      self, std::move(a), [op](GraphCall& g) { return op(g.handle, g.a.roots, g.a.max_depth, g.a.direction); },
      [](std::vector<NodeId> ids) { return id_list(ids); });
}

}  // namespace

PyObject* client_graph_bfs(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Only `roots` is required, as the objects after `|` are optional. The name after the colon is
  // the one the interpreter puts in its binding errors.
  return walk(self, args, kwargs, "O|OO:graph_bfs", api::graph_bfs);
}

PyObject* client_graph_dfs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return walk(self, args, kwargs, "O|OO:graph_dfs", api::graph_dfs);
}

PyObject* client_graph_bfs_filtered(PyObject* self, PyObject* args, PyObject* kwargs) {
  GraphArgs a;
  // Five objects, matching the five names and slots that `bind_walk` uses when `filtered` is true.
  if (!bind_walk(args, kwargs, "O|OOOO:graph_bfs_filtered", true, &a)) return nullptr;
  return run_graph(
      self, std::move(a),
      [](GraphCall& g) {
        return api::graph_bfs_filtered(g.handle, g.a.roots, g.a.max_depth, g.a.direction, g.a.labels, g.a.time_range);
      },
      [](std::vector<NodeId> ids) { return id_list(ids); });
}

PyObject* client_graph_topological_sort(PyObject* self, PyObject* args, PyObject* kwargs) {
  GraphArgs a;
  if (!bind_roots_only(args, kwargs, "O:graph_topological_sort", &a)) return nullptr;
  // An Error from the engine is raised by `run_frame`, so the list is built only from a successful
  // result.
  return run_graph(
      self, std::move(a), [](GraphCall& g) { return api::graph_topological_sort(g.handle, g.a.roots); },
      [](std::vector<NodeId> ids) { return id_list(ids); });
}

PyObject* client_graph_is_dag(PyObject* self, PyObject* args, PyObject* kwargs) {
  GraphArgs a;
  if (!bind_roots_only(args, kwargs, "O:graph_is_dag", &a)) return nullptr;
  // The bool is the result of a successful call; an engine failure raises and is not reported as
  // False.
  return run_graph(
      self, std::move(a), [](GraphCall& g) { return api::graph_is_dag(g.handle, g.a.roots); },
      [](bool dag) { return PyBool_FromLong(dag ? 1 : 0); });
}

PyObject* client_graph_page_rank(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"roots", "max_iterations", "damping", "tolerance", nullptr};
  PyObject* bound[4] = {};
  // Bound here rather than in `bind_walk` because the options differ. Omitted ones keep the values
  // of `GraphArgs`: 100 iterations, damping 0.85 and tolerance 1e-6.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:graph_page_rank", const_cast<char**>(kNames), &bound[0],
                                   &bound[1], &bound[2], &bound[3])) {
    return nullptr;
  }
  GraphArgs a;
  // Bound in signature order, and the first failure ends the chain with its exception set.
  if (!bind_roots(bound[0], &a) || !extract_int(bound[1], "max_iterations", &a.max_iterations) ||
      !bind_float(bound[2], "damping", &a.damping) || !bind_float(bound[3], "tolerance", &a.tolerance)) {
    return nullptr;
  }
  return run_graph(
      self, std::move(a),
      [](GraphCall& g) { return api::graph_page_rank(g.handle, g.a.roots, g.a.max_iterations, g.a.damping, g.a.tolerance); },
      [](query::PageRankScores scores) { return rank_dict(scores); });
}

PyObject* client_graph_degree_centrality(PyObject* self, PyObject* args, PyObject* kwargs) {
  GraphArgs a;
  if (!bind_roots_only(args, kwargs, "O:graph_degree_centrality", &a)) return nullptr;
  // The engine returns a sequence of id and count pairs; `degree_dict` makes it a dict after the
  // lock is back, since creating Python objects needs it.
  return run_graph(
      self, std::move(a), [](GraphCall& g) { return api::graph_degree_list(g.handle, g.a.roots); },
      [](query::DegreeList degrees) { return degree_dict(degrees); });
}

}  // namespace quelm::py
