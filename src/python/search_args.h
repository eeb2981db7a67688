// The arguments of the search methods: the top-k cap, the search-method and distance-metric
// names, the fourteen parameters `search` shares with `search_multi` and
// `explain_memory_search`, and the request objects of `search_batch_requests`.
//
// Binding (the *_bind functions) only type-checks and runs before the gate; the conversions
// into a MemorySearchRequest run inside it. Everything here needs the interpreter lock, except
// `clamp_top_k`, which touches no Python object and may run on any thread.
#pragma once

#include "py_ref.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/search_request.h"
#include "index/hnsw_node.h"

namespace quelm::py {

// The largest top_k any Python search passes to the engine.
inline constexpr uint64_t kMaxTopK = 10000;

// top_k, or kMaxTopK with the warning "top_k={} exceeds MAX_K={}; clamping to {} (ERR-022)"
// when it is larger.
uint64_t clamp_top_k(uint64_t top_k);

// None: the engine chooses. "hnsw", "ivf", "flat" and "scann", exactly; ValueError otherwise.
bool parse_search_method(const std::optional<std::string>& name, std::optional<IndexType>* out);
// None: cosine. "cosine" or "euclidean", exactly; ValueError otherwise.
bool parse_distance_metric(const std::optional<std::string>& name, DistanceMetric* out);

// The parameters of `search` after binding: texts and numbers owned, the objects converted
// inside the gate borrowed from the call's arguments.
struct SearchBinding {
  std::string namespace_;
  PyObject* query_vector = nullptr;
  PyObject* filters = nullptr;  // a dict, or nullptr
  std::optional<std::string> text_query;
  uint64_t top_k = kDefaultSearchTopK;
  std::optional<std::string> distance_metric;
  std::optional<std::string> method;
  bool explain = false;
  bool exclude_superseded = false;
  PyObject* query_sparse = nullptr;  // a dict, or nullptr
  std::optional<double> min_confidence;
  std::optional<uint64_t> as_of_ms;
  PyObject* valid_window = nullptr;  // a dict, or nullptr
  bool include_quarantined = false;
};

// A float parameter: anything the interpreter's float conversion takes; its exception with
// the note "while processing '<param>'" otherwise.
bool extract_real(PyObject* arg, const char* param, double* out);

// Type-checks one bound parameter of SearchBinding by its name.
bool bind_search_param(const char* name, PyObject* arg, SearchBinding* b);

// The request of `search` from its bound parameters, converted in the fixed order: metric,
// method (into `*method`; nullptr for the methods without one), vector, sparse vector,
// filters, the top-k cap, the window. nullopt with the Python error set.
std::optional<MemorySearchRequest> search_request_of(const SearchBinding& b, std::optional<IndexType>* method);

// One request of `search_batch_requests`: a dict read by key, or any object read by attribute.
struct BatchRequest {
  MemorySearchRequest request;
  std::optional<IndexType> method;
};
std::optional<BatchRequest> batch_request_of(PyObject* obj, uint64_t default_top_k);

// The items of a sequence argument (a str is refused), with the note of the parameter.
std::optional<std::vector<PyRef>> extract_items(PyObject* arg, const char* param);

}  // namespace quelm::py
