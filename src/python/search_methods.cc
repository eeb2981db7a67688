#include "search_methods.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "client.h"
#include "convert.h"
#include "db/snippet.h"
#include "frame.h"
#include "results.h"
#include "search_args.h"

namespace quelm::py {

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

namespace {

constexpr size_t kSearchParamCount = 14;
const char* const kSearchNames[] = {"namespace",          "query_vector", "filters",  "text_query",
                                    "top_k",              "distance_metric", "method", "explain",
                                    "exclude_superseded", "query_sparse", "min_confidence", "as_of_ms",
                                    "valid_window",       "include_quarantined", nullptr};

struct SearchArgs {
  Embedded handle;
  MemorySearchRequest request;
  std::optional<IndexType> method;
};

PyObject* hits_to_python(std::vector<MemorySearchHit> hits) { return search_hits_to_pylist(std::move(hits)).release(); }

}  // namespace

PyObject* client_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[kSearchParamCount] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOOOOOOOO:search", const_cast<char**>(kSearchNames), &a[0],
                                   &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                   &a[12], &a[13])) {
    return nullptr;
  }
  SearchBinding b;
  for (size_t i = 0; i < kSearchParamCount; ++i) {
    if (!bind_search_param(kSearchNames[i], a[i], &b)) return nullptr;
  }
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<SearchArgs> {
        std::optional<IndexType> method;
        std::optional<MemorySearchRequest> request = search_request_of(b, &method);
        if (!request) return std::nullopt;
        return SearchArgs{client.handle, std::move(*request), method};
      },
      [](SearchArgs& s) { return s.handle.search_with_method(std::move(s.request), s.method); }, hits_to_python);
}

PyObject* client_generate_snippet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"payload", "text_query", "with_highlighting", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:generate_snippet", const_cast<char**>(kNames), &a[0], &a[1],
                                   &a[2])) {
    return nullptr;
  }
  struct SnippetArgs {
    std::string payload;
    std::string text_query;
    bool with_highlighting = false;
  };
  SnippetArgs s;
  if (!extract_text(a[0], "payload", &s.payload) || !extract_text(a[1], "text_query", &s.text_query) ||
      !extract_flag(a[2], "with_highlighting", &s.with_highlighting)) {
    return nullptr;
  }
  // Reads no stored data, but is gated like every method: a closing client refuses it.
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<SnippetArgs> { return std::move(s); },
      [](SnippetArgs& x) -> Result<std::optional<std::string>> {
        return generate_snippet_with_highlighting(x.payload, x.text_query, x.with_highlighting);
      },
      [](std::optional<std::string> snippet) { return py_optional_text(snippet); });
}

PyObject* logged_call(PyObject*, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_Size(args);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "_logged() needs a callable");
    return nullptr;
  }
  PyRef rest(PyTuple_GetSlice(args, 1, n));
  if (!rest) return nullptr;
  std::vector<std::string> warnings;
  PyRef result;
  {
    ScopedLogCapture capture;
    result = PyRef(PyObject_Call(PyTuple_GET_ITEM(args, 0), rest.get(), kwargs));
    for (const LogEvent& e : capture.events()) {
      if (e.level == LogLevel::Warn) warnings.push_back(e.message);
    }
  }
  if (!result) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& m : warnings) {
    PyRef text(py_text(m));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(2, result.get(), list.get());
}

}  // namespace quelm::py
