/*
 * Carries the single-query searches, the snippet helper and a warning-collecting call wrapper from
 * Python into the engine. A client method parses its arguments into borrowed pointers, binds them
 * to C++ values and gives run_frame three steps: build a struct with a handle copy and the
 * engine's input, call the engine with it, and convert the outcome to Python. The methods differ
 * in how much they convert before run_frame and how much in its first step, which decides the
 * error a caller sees on a closing client. logged_call stands apart and uses no client.
 */
#include "search_methods.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "client.h"
#include "convert.h"
#include "db/search_explain.h"
#include "frame.h"
#include "results.h"
#include "search_args.h"
#include "vector.h"

namespace quelm::py {

// CPython builds __text_signature__ from the text before the "--" line. A parameter added to
// kSearchNames has to be added here at the same position, or help() and inspect show a wrong call.
const char kSearchDoc[] =
    "search($self, namespace, query_vector, filters=None, text_query=None, top_k=10, distance_metric=None, "
    "method=None, explain=False, exclude_superseded=False, query_sparse=None, min_confidence=None, as_of_ms=None, "
    "valid_window=None, include_quarantined=False)\n--\n\n"
    "Search namespace-scoped persistent memory records by vector + filters.\n\n"
    "Hybrid search: a dense query vector, a BM25 text query and a sparse query vector may be given\n"
    "together; their result lists are fused by reciprocal rank. An empty query_vector with a\n"
    "text_query runs a text-only search.\n\n"
    "GIL Policy: RELEASED while the search runs; other Python threads run meanwhile.\n\n"
    "Args:\n"
    "    namespace: str.\n"
    "    query_vector: a sequence of numbers or a float32/float64 buffer such as a NumPy array.\n"
    "    filters: None or a dict of metadata field to value; every field must be equal.\n"
    "    text_query: None or the text of a BM25 query; double quotes mark phrases.\n"
    "    top_k: the number of hits, at most 10000 (larger values are clamped with a warning).\n"
    "    distance_metric: None or \"cosine\" (the default), or \"euclidean\".\n"
    "    method: None (the engine chooses), \"hnsw\", \"ivf\", \"flat\" or \"scann\".\n"
    "    explain: whether the pipeline explains its hits (the hits returned carry no explanation;\n"
    "        use explain_memory_search).\n"
    "    exclude_superseded: hide superseded records.\n"
    "    query_sparse: None or a dict of u32 dimension to weight.\n"
    "    min_confidence: None or the lowest confidence returned, in [0, 1].\n"
    "    as_of_ms: None or a point in time (ms) at which the records must be valid.\n"
    "    valid_window: None or {\"from_ms\": int, \"to_ms\": int}; the records must be valid in it.\n"
    "    include_quarantined: also return quarantined records.\n\n"
    "Returns:\n"
    "    A list of SearchHit, best first.\n\n"
    "Raises:\n"
    "    TypeError / OverflowError for arguments of the wrong type or range, ValueError for an\n"
    "    unknown metric or method name or a bad window, the module's Error subclasses for what the\n"
    "    database refuses, RuntimeError \"database is closing\" after close.";

const char kGenerateSnippetDoc[] =
    "generate_snippet($self, payload, text_query, with_highlighting=False)\n--\n\n"
    "Generate a text snippet from a payload, highlighting matched query terms.\n\n"
    "A payload of at most 120 bytes is returned whole; a longer one is cut around the first\n"
    "match. With with_highlighting, matches are wrapped in <strong> and </strong> and the text is\n"
    "HTML-escaped. Returns None when the query has no terms. Reads no stored record.";

const char kSearchMultiDoc[] =
    "search_multi($self, namespaces, query_vector, filters=None, text_query=None, top_k=10, distance_metric=None, "
    "explain=False, exclude_superseded=False, query_sparse=None, min_confidence=None, as_of_ms=None, "
    "valid_window=None, include_quarantined=False)\n--\n\n"
    "Hybrid memory search across multiple namespaces in a single call.\n\n"
    "GIL Policy: RELEASED while the searches run.\n\n"
    "namespaces: a non-empty list of str; a name that is not a valid namespace contributes no hits.\n"
    "The other arguments are those of search() (the engine chooses the index path). The hits of\n"
    "all namespaces are merged by score, best first (equal scores in the order of the namespaces),\n"
    "and cut to top_k. Returns a list of SearchHit.";

const char kSearchVectorDoc[] =
    "search_vector($self, vector, top_k=10)\n--\n\n"
    "K-NN vector search. Returns a list of (node_id, distance) tuples.\n\n"
    "GIL Policy: RELEASED while the index is searched.\n\n"
    "Searches the whole vector index, across namespaces, nearest first; top_k is at most 10000.\n"
    "An empty vector or top_k=0 gives []. Under the cosine metric the distance is 1 - similarity\n"
    "and a query without direction (all zeros) is refused.";

const char kSimilarToKeyDoc[] =
    "similar_to_key($self, namespace, key, top_k=10)\n--\n\n"
    "Search namespace-scoped memory records by vector similarity from an\n"
    "existing key, without supplying a query vector.\n\n"
    "GIL Policy: RELEASED while the index is searched.\n\n"
    "Returns a list of SearchHit of the same namespace, most similar first, never the record itself,\n"
    "each scored 1 - distance. Only the top_k + 1 nearest vectors of the whole index are considered,\n"
    "so fewer than top_k hits may come back. Raises NotFoundError when there is no record under the\n"
    "key and NoVectorError when it has no vector.";

// The three hex escapes are the UTF-8 bytes of a dash. The space after them matters: a hex digit
// directly behind the last escape would be read as part of it.
const char kExplainMemorySearchDoc[] =
    "explain_memory_search($self, namespace, query_vector, filters=None, text_query=None, top_k=10, "
    "distance_metric=None, query_sparse=None)\n--\n\n"
    "Explain how a memory search arrives at its results \xe2\x80\x94 returns a detailed\n"
    "breakdown of the search route, fusion, and per-hit explanation.\n\n"
    "GIL Policy: RELEASED while the search runs.\n\n"
    "The arguments are those of search(); they are all checked before anything else, also on a\n"
    "closing client. Returns {\"route\", \"hits\", \"fusion_report\"}: the route is \"empty\",\n"
    "\"vector-only\", \"text-only\", \"sparse-only\" or \"hybrid\"; each hit is {\"identity\"\n"
    "(namespace, NUL, key), \"score\", \"snippet\", \"matched_tokens\", \"matched_phrases\",\n"
    "\"bm25_terms\", \"rrf_text_rank\", \"rrf_vector_rank\"}; the fusion report is None unless a text\n"
    "and a vector leg were fused.";

namespace {

// Has to agree with the names below without the closing nullptr, and with the format string of
// client_search: 2 required and 12 optional codes make 14, with one address passed for each.
constexpr size_t kSearchParamCount = 14;
// The position of a name decides which slot of a[] its argument lands in, and the name itself
// decides how bind_search_param treats it. Reordering the names therefore changes the positional
// signature of search() but not the binding.
const char* const kSearchNames[] = {"namespace",          "query_vector", "filters",  "text_query",
                                    "top_k",              "distance_metric", "method", "explain",
                                    "exclude_superseded", "query_sparse", "min_confidence", "as_of_ms",
                                    "valid_window",       "include_quarantined", nullptr};

// Filled inside the gate and then used by the search step. Unlike SearchBinding, whose vector and
// dict members are borrowed Python pointers, it has to be usable without the interpreter lock.
struct SearchArgs {
  Embedded handle;
  MemorySearchRequest request;
  std::optional<IndexType> method;
};

// Taking the hits by value lets their records be moved on instead of copied; release() passes the
// new list's reference to the caller.
PyObject* hits_to_python(std::vector<MemorySearchHit> hits) { return search_hits_to_pylist(std::move(hits)).release(); }

// One less than kSearchParamCount: method has no counterpart here, and namespaces stands in the
// place of namespace. The format string of client_search_multi has the matching 2 + 11 codes.
constexpr size_t kMultiParamCount = 13;
const char* const kMultiNames[] = {"namespaces",      "query_vector",       "filters",      "text_query",
                                   "top_k",           "distance_metric",    "explain",      "exclude_superseded",
                                   "query_sparse",    "min_confidence",     "as_of_ms",     "valid_window",
                                   "include_quarantined", nullptr};

// The list says where to search, since the namespace inside the request is left empty.
struct MultiArgs {
  Embedded handle;
  std::vector<std::string> namespaces;
  MemorySearchRequest request;
};

// The `namespaces` argument: a sequence (not a str) of str.
std::optional<std::vector<std::string>> extract_namespaces(PyObject* arg) {
  std::optional<std::vector<PyRef>> items = extract_items(arg, "namespaces");
  if (!items) return std::nullopt;
  // Sized up front so that each text is written straight into its own slot. Order and duplicates
  // are kept: ["b", "a", "b"] gives three entries. An empty sequence passes here and is refused
  // later, inside the gate.
  std::vector<std::string> out(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    if (!extract_text((*items)[i].get(), "namespaces", &out[i])) return std::nullopt;
  }
  return out;
}

// top_k is held as the caller gave it; the cap is applied in the search step.
struct VectorArgs {
  Embedded handle;
  std::vector<float> vector;
  uint64_t top_k = kDefaultSearchTopK;
};

// Kept apart from the handle so that the arguments can be read in full before the gate;
// SimilarArgs adds the handle inside it.
struct KeyQuery {
  std::string namespace_;
  std::string key;
  uint64_t top_k = kDefaultSearchTopK;
};
struct SimilarArgs {
  Embedded handle;
  KeyQuery query;
};

// Split from SnippetArgs for the same reason as KeyQuery from SimilarArgs: the texts are bound
// before the gate, the handle is copied inside it.
struct SnippetQuery {
  std::string payload;
  std::string text_query;
  bool with_highlighting = false;
};
struct SnippetArgs {
  Embedded handle;
  SnippetQuery query;
};

// There is no method member, because explain_memory_search gives the caller no choice of index.
struct ExplainArgs {
  Embedded handle;
  MemorySearchRequest request;
};

}  // namespace

// Serves search_vector directly and search_batch once per inner list. The order of the hits is
// kept, and no hits give an empty list, not None.
PyObject* neighbours_to_python(const std::vector<SearchHit>& hits) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < hits.size(); ++i) {
    PyRef id = u128_to_python(hits[i].node_id);
    PyRef distance(PyFloat_FromDouble(double{hits[i].distance}));
    if (!id || !distance) return nullptr;
    // PyTuple_Pack takes references of its own, so id and distance drop theirs at the end of each
    // turn. The reference to pair goes to the list.
    PyObject* pair = PyTuple_Pack(2, id.get(), distance.get());
    if (pair == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* client_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Slots of parameters the caller left out stay null. The parser stores borrowed references,
  // which hold for this call because args and kwargs keep the objects alive.
  PyObject* a[kSearchParamCount] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOOOOOOOO:search", const_cast<char**>(kSearchNames), &a[0],
                                   &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                   &a[12], &a[13])) {
    return nullptr;
  }
  SearchBinding b;
  // Checks run in signature order, so when several arguments have a wrong type the first in that
  // order is reported, however the keywords were written.
  for (size_t i = 0; i < kSearchParamCount; ++i) {
    if (!bind_search_param(kSearchNames[i], a[i], &b)) return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<SearchArgs> {
        std::optional<IndexType> method;
        // Names are looked up here, inside the gate: an unknown metric string raises at this
        // point, while a metric that is not a string has already failed in the loop above.
        std::optional<MemorySearchRequest> request = search_request_of(b, &method);
        if (!request) return std::nullopt;
        return SearchArgs{client.handle, std::move(*request), method};
      },
      [](SearchArgs& s) { return s.handle.search_with_method(std::move(s.request), s.method); }, hits_to_python);
}

PyObject* client_search_multi(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[kMultiParamCount] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOOOOOOO:search_multi", const_cast<char**>(kMultiNames),
                                   &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                                   &a[11], &a[12])) {
    return nullptr;
  }
  std::optional<std::vector<std::string>> namespaces = extract_namespaces(a[0]);
  if (!namespaces) return nullptr;
  SearchBinding b;
  // Starts at 1 because slot 0 holds the namespaces, which extract_namespaces has read and for
  // which SearchBinding has no member.
  for (size_t i = 1; i < kMultiParamCount; ++i) {
    if (!bind_search_param(kMultiNames[i], a[i], &b)) return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<MultiArgs> {
        // Comes before the request is converted, so an empty list together with an unknown metric
        // reports the empty list. Being inside the gate, it is not reached on a closing client.
        if (namespaces->empty()) {
          PyErr_SetString(PyExc_ValueError, "search_multi: namespaces must be a non-empty list");
          return std::nullopt;
        }
        std::optional<MemorySearchRequest> request = search_request_of(b, nullptr);  // its namespace stays empty
        if (!request) return std::nullopt;
        return MultiArgs{client.handle, std::move(*namespaces), std::move(*request)};
      },
      [](MultiArgs& m) { return m.handle.search_multi(m.namespaces, std::move(m.request)); }, hits_to_python);
}

// The cap is applied in the search step, which clamp_top_k allows because it touches no Python
// object: top_k=20000 reaches the engine as 10000.
PyObject* client_search_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"vector", "top_k", nullptr};
  PyObject* vector = nullptr;
  PyObject* top_k_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:search_vector", const_cast<char**>(kNames), &vector,
                                   &top_k_arg)) {
    return nullptr;
  }
  uint64_t top_k = kDefaultSearchTopK;
  // Read before the vector, so when both arguments are bad the error is about top_k.
  if (!extract_int(top_k_arg, "top_k", &top_k)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<VectorArgs> {
        // Converted inside the gate, so no vector is copied for a client that is already closing.
        std::optional<std::vector<float>> values = extract_vector(vector);
        if (!values) return std::nullopt;
        return VectorArgs{client.handle, std::move(*values), top_k};
      },
      [](VectorArgs& v) { return v.handle.search_vector(v.vector, clamp_top_k(v.top_k)); }, neighbours_to_python);
}

// All arguments are bound before run_frame, so its first step only joins the query with the handle
// and has no conversion left that could fail.
PyObject* client_similar_to_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"namespace", "key", "top_k", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:similar_to_key", const_cast<char**>(kNames), &a[0], &a[1],
                                   &a[2])) {
    return nullptr;
  }
  KeyQuery k;
  // The chain stops at the first failure, so errors come in the order namespace, key, top_k, and
  // no further conversion runs with a Python error pending.
  if (!extract_text(a[0], "namespace", &k.namespace_) || !extract_text(a[1], "key", &k.key) ||
      !extract_int(a[2], "top_k", &k.top_k)) {
    return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<SimilarArgs> { return SimilarArgs{client.handle, std::move(k)}; },
      [](SimilarArgs& x) {
        // The cap limits what the caller may ask for: top_k=10001 is passed on as 10000.
        return x.handle.similar_to_key(x.query.namespace_, x.query.key, clamp_top_k(x.query.top_k));
      },
      hits_to_python);
}

// Accepts seven of the fourteen parameters of search(). The others, such as exclude_superseded and
// min_confidence, keep their SearchBinding defaults, and method is passed as nullptr.
PyObject* client_explain_memory_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"namespace", "query_vector", "filters",     "text_query",
                                       "top_k",     "distance_metric", "query_sparse", nullptr};
  PyObject* a[7] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOO:explain_memory_search", const_cast<char**>(kNames),
                                   &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6])) {
    return nullptr;
  }
  SearchBinding b;
  // The bound has to follow kNames and a: one turn more would pass the closing nullptr as a name
  // and read past the end of a.
  for (size_t i = 0; i < 7; ++i) {
    if (!bind_search_param(kNames[i], a[i], &b)) return nullptr;
  }
  // Every conversion before the gate: a bad argument is reported even while closing.
  std::optional<MemorySearchRequest> request = search_request_of(b, nullptr);
  if (!request) return nullptr;
  // Set by hand because this method has no explain parameter, so the binding leaves the flag at
  // false.
  request->explain = true;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<ExplainArgs> { return ExplainArgs{client.handle, std::move(*request)}; },
      [](ExplainArgs& e) { return e.handle.explain_memory_search(std::move(e.request)); },
      [](SearchExplanation explanation) { return search_explanation_to_pydict(explanation).release(); });
}

PyObject* client_generate_snippet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"payload", "text_query", "with_highlighting", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:generate_snippet", const_cast<char**>(kNames), &a[0], &a[1],
                                   &a[2])) {
    return nullptr;
  }
  // Both texts are copied into strings here, so the snippet step can work without the Python
  // arguments.
  SnippetQuery s;
  if (!extract_text(a[0], "payload", &s.payload) || !extract_text(a[1], "text_query", &s.text_query) ||
      !extract_flag(a[2], "with_highlighting", &s.with_highlighting)) {
    return nullptr;
  }
  // Reads no stored data, but is gated like every method: a closing client refuses it.
  ClientBody& client = client_of(self);
  // The middle step returns two layers: the Result carries a failure, and the optional inside it
  // says whether there is a snippet at all. The last step turns a missing one into None.
  return run_frame(
      *client.gate,
      [&]() -> std::optional<SnippetArgs> { return SnippetArgs{client.handle, std::move(s)}; },
      [](SnippetArgs& x) -> Result<std::optional<std::string>> {
        const SnippetQuery& q = x.query;
        return x.handle.generate_snippet(q.payload, q.text_query, q.with_highlighting);
      },
      [](std::optional<std::string> snippet) { return py_optional_text(snippet); });
}

// Calls its first argument with the remaining ones and returns a pair of the result and the list
// of warnings logged meanwhile: _logged(f, 1, x=2) runs f(1, x=2).
PyObject* logged_call(PyObject*, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_Size(args);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "_logged() needs a callable");
    return nullptr;
  }
  // With the callable alone, n is 1 and the slice is an empty tuple. PyObject_Call needs a tuple
  // even when there is nothing to pass.
  PyRef rest(PyTuple_GetSlice(args, 1, n));
  if (!rest) return nullptr;
  // Held as C++ strings at first, because the callable may have left a Python error pending;
  // Python strings are made only after that is ruled out.
  std::vector<std::string> warnings;
  PyRef result;
  {
    // The inner block limits the capture to the call and the copying of its events, so the list
    // building below lies outside it.
    ScopedLogCapture capture;
    // kwargs is null when no keywords were given, which PyObject_Call accepts.
    result = PyRef(PyObject_Call(PyTuple_GET_ITEM(args, 0), rest.get(), kwargs));
    for (const LogEvent& e : capture.events()) {
      // The level is compared for equality, so events of other levels are left out, more severe
      // ones included.
      if (e.level == LogLevel::Warn) warnings.push_back(e.message);
    }
  }
  // The callable's own exception goes on to the caller, and the collected warnings are dropped
  // with it.
  if (!result) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& m : warnings) {
    PyRef text(py_text(m));
    // PyList_Append takes a reference of its own, unlike PyList_SET_ITEM, so text keeps its
    // reference and drops it normally.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(2, result.get(), list.get());
}

}  // namespace quelm::py
