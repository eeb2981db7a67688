/*
 * Turns the two batch entry points of the client into parallel searches, one over bare query
 * vectors and one over full search requests. Both split the given sequence into items and hand
 * run_frame three steps: convert every item into engine data, run the searches through
 * run_search_batch, and build a list of lists from the results. The middle step sees nothing but
 * the converted struct, which is why it can do without the interpreter lock. A bad item ends the
 * first step, so no search starts on a partly read batch.
 */
#include "search_batch.h"

#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "frame.h"
#include "results.h"
#include "search_args.h"
#include "search_methods.h"
#include "vector.h"

namespace quelm::py {

// The text before the "--" line is in the form from which CPython builds __text_signature__, so
// its names and defaults have to match the parsing in client_search_batch.
const char kSearchBatchDoc[] =
    "search_batch($self, vectors, top_k=10)\n--\n\n"
    "K-NN vector search for a batch of vectors.\n\n"
    "GIL Policy: RELEASED while the searches run, spread over the shared worker pool.\n\n"
    "vectors: a sequence of query vectors (lists of numbers or float buffers such as NumPy rows);\n"
    "each is read before any search runs. Returns one list of (node_id, distance) tuples per vector,\n"
    "in input order, as search_vector gives them (top_k at most 10000). When a search fails, the\n"
    "batch raises that failure (the earliest failing vector's when several fail) and returns nothing.";

const char kSearchBatchRequestsDoc[] =
    "search_batch_requests($self, requests, top_k=10)\n--\n\n"
    "Hybrid memory search for a batch of full search requests.\n\n"
    "GIL Policy: RELEASED while the searches run, spread over the shared worker pool.\n\n"
    "Each request is a dict, or an object with attributes of the same names (a dataclass):\n"
    "namespace (required), query_vector, filters, query_sparse, text_query, top_k (default: the\n"
    "call's top_k; at most 10000), distance_metric, explain, method, exclude_superseded,\n"
    "include_quarantined, min_confidence, as_of_ms and valid_window, with the meanings and\n"
    "defaults of search(). A missing or None field takes its default. filters and query_sparse\n"
    "must be dicts.\n\n"
    "Every request is read before any search runs; a bad one raises and nothing is searched.\n\n"
    "Returns one list of SearchHit per request, in input order. When a search fails, the batch\n"
    "raises that failure (the earliest failing request's when several fail) and returns nothing.";

namespace {

// What the search step needs, with no pointer back into Python objects: the vectors are copies
// made by extract_vector. All jobs share one instance, job i reading vectors[i].
struct BatchVectorsArgs {
  Embedded handle;
  std::vector<std::vector<float>> vectors;
  uint64_t top_k = kDefaultSearchTopK;
};

PyObject* neighbour_lists_to_python(std::vector<std::vector<SearchHit>> lists) {
  PyRef out(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < lists.size(); ++i) {
    PyObject* pairs = neighbours_to_python(lists[i]);
    if (pairs == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to pairs. If a later turn fails, out frees the list
    // with its remaining slots still null, which list deallocation accepts.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pairs);
  }
  return out.release();
}

// The call's top_k has no member here, because batch_request_of has already used it as the default
// of each request.
struct BatchRequestsArgs {
  Embedded handle;
  std::vector<BatchRequest> requests;
};

// A list of lists of SearchHit, in input order.
PyObject* hit_lists_to_python(std::vector<std::vector<MemorySearchHit>> lists) {
  PyRef out(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < lists.size(); ++i) {
    // Each inner list is used once, so it is moved and its records need not be copied.
    PyRef hits = search_hits_to_pylist(std::move(lists[i]));
    if (!hits) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), hits.release());
  }
  return out.release();
}

}  // namespace

PyObject* client_search_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"vectors", "top_k", nullptr};
  PyObject* vectors_arg = nullptr;
  PyObject* top_k_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:search_batch", const_cast<char**>(kNames), &vectors_arg,
                                   &top_k_arg)) {
    return nullptr;
  }
  // Splitting the sequence and reading top_k come before run_frame, so a wrong type in either is
  // reported before the gate is consulted.
  std::optional<std::vector<PyRef>> items = extract_items(vectors_arg, "vectors");
  uint64_t top_k = kDefaultSearchTopK;
  if (!items || !extract_int(top_k_arg, "top_k", &top_k)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<BatchVectorsArgs> {
        // top_k is stored as the caller gave it. With three vectors and top_k=20000, clamp_top_k
        // runs once per search and each search gets 10000.
        BatchVectorsArgs a{client.handle, {}, top_k};
        a.vectors.reserve(items->size());
        for (const PyRef& item : *items) {
          std::optional<std::vector<float>> values = extract_vector(item.get());
          if (!values) return std::nullopt;
          a.vectors.push_back(std::move(*values));
        }
        return a;
      },
      [](BatchVectorsArgs& a) {
        return run_search_batch<std::vector<SearchHit>>(a.vectors.size(), [&a](size_t i) {
          // The cap, with its warning, applies per query.
          return a.handle.search_vector(a.vectors[i], clamp_top_k(a.top_k));
        });
      },
      neighbour_lists_to_python);
}

PyObject* client_search_batch_requests(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"requests", "top_k", nullptr};
  PyObject* requests_arg = nullptr;
  PyObject* top_k_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:search_batch_requests", const_cast<char**>(kNames),
                                   &requests_arg, &top_k_arg)) {
    return nullptr;
  }
  // Reading a request by attribute can run Python code that changes the caller's list; the loop
  // below walks this private vector of references instead.
  std::optional<std::vector<PyRef>> items = extract_items(requests_arg, "requests");
  uint64_t top_k = kDefaultSearchTopK;
  if (!items || !extract_int(top_k_arg, "top_k", &top_k)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate,
      [&]() -> std::optional<BatchRequestsArgs> {
        BatchRequestsArgs a{client.handle, {}};
        a.requests.reserve(items->size());
        for (const PyRef& item : *items) {
          // The call's top_k fills in where a request names none: with 10 on the call, a request
          // saying 3 asks for 3 and one saying nothing asks for 10.
          std::optional<BatchRequest> request = batch_request_of(item.get(), top_k);
          if (!request) return std::nullopt;
          a.requests.push_back(std::move(*request));
        }
        return a;
      },
      [](BatchRequestsArgs& a) {
        return run_search_batch<std::vector<MemorySearchHit>>(a.requests.size(), [&a](size_t i) {
          BatchRequest& r = a.requests[i];
          // The request can be consumed because run_search_batch calls the job of index i at most
          // once and no other job touches a.requests[i].
          return a.handle.search_with_method(std::move(r.request), r.method);
        });
      },
      hit_lists_to_python);
}

}  // namespace quelm::py
