/*
 * Builds engine search requests from Python input by two routes. For a method call,
 * `bind_search_param` stores one named argument at a time in a SearchBinding, and
 * `search_request_of` converts the finished binding. For a batch, `extract_items` takes the
 * elements out of the sequence and `batch_request_of` reads the fields of one dict or object
 * through `request_field` and `with_field`. Both routes end in the same name parsers and the same
 * `top_k` clamp, so a metric, a method or a limit means the same in either. A failure leaves a
 * Python exception pending and returns false or nullopt.
 */
#include "search_args.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "convert.h"
#include "frame.h"
#include "record_methods.h"
#include "vector.h"

namespace quelm::py {
namespace {

constexpr const char* kSearchLogTarget = "quelmdb_py::search";

void raise_name_error(const std::string& message) {
  PyRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  // If the text could not be decoded, that error is already pending and stays in place, so callers
  // can return false either way.
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

// --- the request objects of search_batch_requests ----------------------------------------------
//
// A field's value, or an empty PyRef when it is absent (missing or None). A dict's own lookup
// may raise, and that is raised; an attribute read that raises counts as absent, whatever it
// raised. `*failed` tells the two empty cases apart.
PyRef request_field(PyObject* obj, const char* name, bool* failed) {
  *failed = false;
  PyRef value;
  if (PyDict_Check(obj)) {
    PyRef key(PyUnicode_FromString(name));
    if (!key) {
      *failed = true;
      return PyRef();
    }
    // The lookup reads the dict's storage directly, so a subclass's `__getitem__` or `__missing__`
    // is not consulted. It yields a borrowed reference.
    value = PyRef::borrow(PyDict_GetItemWithError(obj, key.get()));
    // A missing key returns null without an error; a key hash or comparison that raises returns
    // null with one. Only the second is a failure.
    if (!value && PyErr_Occurred()) {
      *failed = true;
      return PyRef();
    }
  } else {
    value = PyRef(PyObject_GetAttrString(obj, name));
    // The error must be cleared: a pending exception left behind would be mistaken for a failure
    // by the PyErr_Occurred tests of later fields.
    if (!value) PyErr_Clear();
  }
  if (value.get() == Py_None) return PyRef();
  return value;
}

// The typed readers of a request field. Unlike a method's parameters, their errors carry no
// note: the request's position is not known to the reader.
bool request_text(PyObject* v, std::string* out) {
  if (!PyUnicode_Check(v)) {
    raise_not_instance(v, "str");
    return false;
  }
  const std::optional<std::string_view> text = utf8_of(v);
  if (!text) return false;
  // Copying by length keeps embedded NUL characters, and the string no longer depends on the
  // Python object.
  out->assign(text->data(), text->size());
  return true;
}

bool request_flag(PyObject* v, bool* out) {
  if (!is_bool_like(v)) {
    raise_not_instance(v, "bool");
    return false;
  }
  // The truth test may run Python code and raise, which gives -1; `out` then keeps its old value.
  const int truth = PyObject_IsTrue(v);
  if (truth < 0) return false;
  *out = truth == 1;
  return true;
}

bool request_u64(PyObject* v, uint64_t* out) {
  // PyNumber_Index accepts an int or an object with `__index__` and refuses a float, so 5.0 raises
  // TypeError rather than being truncated.
  PyRef index(PyNumber_Index(v));
  if (!index) return false;
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // The error value -1 equals 2^64 - 1, which is also a valid input, so the pending error has to
  // decide. Negative numbers and values from 2^64 up raise OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = n;
  return true;
}

bool request_dict(PyObject* v, const char* message) {
  if (PyDict_Check(v)) return true;
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

// Reads the field `name` with `read` when present. False with the error set.
template <class Read>
bool with_field(PyObject* obj, const char* name, Read&& read) {
  bool failed = false;
  PyRef value = request_field(obj, name, &failed);
  if (failed) return false;
  // An absent field counts as success and `read` is not called, so the target keeps the value it
  // had before; callers set their defaults first.
  if (!value) return true;
  return read(value.get());
}

bool read_request_vector(PyObject* obj, MemorySearchRequest& r) {
  return with_field(obj, "query_vector", [&](PyObject* v) {
    std::optional<std::vector<float>> values = extract_vector(v);
    if (!values) return false;
    r.query_vector = std::move(*values);
    return true;
  });
}

// "filters" and "query_sparse" must be dicts: a filter that were dropped silently would widen
// the search to records the caller meant to exclude.
bool read_request_filters(PyObject* obj, MemorySearchRequest& r) {
  return with_field(obj, "filters", [&](PyObject* v) {
    if (!request_dict(v, "search request 'filters' must be a dict")) return false;
    std::optional<Metadata> filters = py_dict_to_metadata(v);
    if (!filters) return false;
    r.filters = std::move(*filters);
    return true;
  });
}

bool read_request_sparse(PyObject* obj, MemorySearchRequest& r) {
  return with_field(obj, "query_sparse", [&](PyObject* v) {
    // The dict test runs first, so a wrong type gets this message and the converter sees only a
    // dict.
    return request_dict(v, "search request 'query_sparse' must be a dict of dimension\xe2\x86\x92weight") &&
           py_dict_to_sparse_vector(v, &r.query_sparse);
  });
}

// The life-cycle options, read as `search` reads its arguments of the same names.
bool read_request_lifecycle(PyObject* obj, MemorySearchRequest& r) {
  // The && chain reads the options in this order and stops at the first bad one, so a request with
  // several wrong values reports only the earliest. Options read before it are already stored in
  // `r`, which the caller then discards.
  return with_field(obj, "exclude_superseded", [&](PyObject* v) { return request_flag(v, &r.exclude_superseded); }) &&
         with_field(obj, "include_quarantined",
                    [&](PyObject* v) { return request_flag(v, &r.include_quarantined); }) &&
         with_field(obj, "min_confidence",
                    [&](PyObject* v) {
                      const double d = PyFloat_AsDouble(v);
                      // -1.0 is both the error value and a legal number, so it is an error only
                      // when an exception is pending.
                      if (d == -1.0 && PyErr_Occurred()) return false;
                      r.min_confidence = static_cast<float>(d);
                      return true;
                    }) &&
         with_field(obj, "as_of_ms",
                    [&](PyObject* v) {
                      uint64_t t = 0;
                      if (!request_u64(v, &t)) return false;
                      r.as_of_ms = t;
                      return true;
                    }) &&
         with_field(obj, "valid_window", [&](PyObject* v) {
           if (!PyDict_Check(v)) {
             raise_not_instance(v, "dict");
             return false;
           }
           return py_valid_window(v, &r.valid_window);
         });
}

bool read_optional_text(PyObject* obj, const char* name, std::optional<std::string>* out) {
  return with_field(obj, name, [&](PyObject* v) {
    // Reading into a local string keeps `out` unset when the value is not a valid str.
    std::string text;
    if (!request_text(v, &text)) return false;
    *out = std::move(text);
    return true;
  });
}

}  // namespace

uint64_t clamp_top_k(uint64_t top_k) {
  // The limit itself is allowed and zero passes through unchanged; only larger values are lowered,
  // with a warning instead of an exception.
  if (top_k <= kMaxTopK) return top_k;
  if (log_enabled()) {
    log_warn(kSearchLogTarget,
             fmt::format("top_k={} exceeds MAX_K={}; clamping to {} (ERR-022)", top_k, kMaxTopK, kMaxTopK));
  }
  return kMaxTopK;
}

bool parse_search_method(const std::optional<std::string>& name, std::optional<IndexType>* out) {
  // The reset comes first, so an absent or unknown name leaves `out` empty and no earlier choice
  // survives.
  out->reset();
  if (!name) return true;
  static constexpr std::pair<std::string_view, IndexType> kMethods[] = {
      {"hnsw", IndexType::Hnsw}, {"ivf", IndexType::Ivf}, {"flat", IndexType::Flat}, {"scann", IndexType::Scann}};
  for (const auto& [text, type] : kMethods) {
    // The match is exact and case-sensitive: "hnsw" selects Hnsw, while "HNSW" falls through to
    // the ValueError.
    if (*name == text) {
      *out = type;
      return true;
    }
  }
  raise_name_error(
      fmt::format("Unknown search method \"{}\" \xe2\x80\x94 known values: ivf, scann, hnsw, flat", *name));
  return false;
}

bool parse_distance_metric(const std::optional<std::string>& name, DistanceMetric* out) {
  // No name means cosine. With an unknown name `out` is left as it was.
  if (!name || *name == "cosine") {
    *out = DistanceMetric::Cosine;
    return true;
  }
  if (*name == "euclidean") {
    *out = DistanceMetric::Euclidean;
    return true;
  }
  raise_name_error(fmt::format("Unknown distance_metric \"{}\" \xe2\x80\x94 known values: cosine, euclidean", *name));
  return false;
}

// Accepts what PyFloat_AsDouble does, so an int such as 1 is read as 1.0. The signature follows
// the reader form that `extract_optional` is given below.
bool extract_real(PyObject* arg, const char* param, double* out) {
  const double v = PyFloat_AsDouble(arg);
  if (v == -1.0 && PyErr_Occurred()) {
    note_parameter(param);
    return false;
  }
  *out = v;
  return true;
}

bool bind_search_param(const char* name, PyObject* arg, SearchBinding* b) {
  const std::string_view n = name;
  if (n == "namespace") return extract_text(arg, name, &b->namespace_);
  if (n == "query_vector") {
    // The vector is stored unconverted; `search_request_of` reads its numbers later, so a bad
    // vector is reported there and not while binding.
    b->query_vector = arg;
    return true;
  }
  if (n == "filters") return extract_optional_dict(arg, name, &b->filters);
  if (n == "text_query") return extract_optional(arg, name, &b->text_query, extract_text);
  if (n == "top_k") return extract_int(arg, name, &b->top_k);
  if (n == "distance_metric") return extract_optional(arg, name, &b->distance_metric, extract_text);
  if (n == "method") return extract_optional(arg, name, &b->method, extract_text);
  if (n == "explain") return extract_flag(arg, name, &b->explain);
  if (n == "exclude_superseded") return extract_flag(arg, name, &b->exclude_superseded);
  if (n == "query_sparse") return extract_optional_dict(arg, name, &b->query_sparse);
  if (n == "min_confidence") return extract_optional(arg, name, &b->min_confidence, extract_real);
  if (n == "as_of_ms") return extract_optional(arg, name, &b->as_of_ms, extract_int<uint64_t>);
  if (n == "valid_window") return extract_optional_dict(arg, name, &b->valid_window);
  if (n == "include_quarantined") return extract_flag(arg, name, &b->include_quarantined);
  // Reached when a caller's parameter name has no branch above. A new search parameter needs a
  // branch here as well as a field in SearchBinding.
  PyErr_Format(PyExc_SystemError, "no search parameter named '%s'", name);
  return false;
}

std::optional<MemorySearchRequest> search_request_of(const SearchBinding& b, std::optional<IndexType>* method) {
  MemorySearchRequest r;
  DistanceMetric metric = DistanceMetric::Cosine;
  // The names are checked before the vector and dicts are converted, so a misspelt metric fails
  // early and is the error reported when several arguments are wrong.
  if (!parse_distance_metric(b.distance_metric, &metric)) return std::nullopt;
  r.distance_metric = metric;
  // A null `method` means the caller does not want the index choice; `b.method` is then not
  // parsed, so its name is not checked either.
  if (method != nullptr && !parse_search_method(b.method, method)) return std::nullopt;
  r.namespace_ = b.namespace_;
  std::optional<std::vector<float>> vector = extract_vector(b.query_vector);
  if (!vector) return std::nullopt;
  r.query_vector = std::move(*vector);
  if (!py_dict_to_sparse_vector(b.query_sparse, &r.query_sparse)) return std::nullopt;
  std::optional<Metadata> filters = py_dict_to_metadata(b.filters);
  if (!filters) return std::nullopt;
  r.filters = std::move(*filters);
  r.top_k = clamp_top_k(b.top_k);
  if (!py_valid_window(b.valid_window, &r.valid_window)) return std::nullopt;
  r.text_query = b.text_query;
  r.explain = b.explain;
  r.exclude_superseded = b.exclude_superseded;
  r.include_quarantined = b.include_quarantined;
  // Assigned only when given, so otherwise the request keeps its own default. The double is
  // narrowed to float, so 0.1 becomes about 0.1000000015.
  if (b.min_confidence) r.min_confidence = static_cast<float>(*b.min_confidence);
  r.as_of_ms = b.as_of_ms;
  return r;
}

std::optional<BatchRequest> batch_request_of(PyObject* obj, uint64_t default_top_k) {
  BatchRequest out;
  // `r` refers into `out`, so the field readers fill the object that is returned.
  MemorySearchRequest& r = out.request;
  bool failed = false;
  PyRef ns = request_field(obj, "namespace", &failed);
  if (failed) return std::nullopt;
  // A namespace given as None, or an attribute whose read raised, also ends here, because
  // `request_field` reports both as absent.
  if (!ns) {
    PyErr_SetString(PyExc_ValueError, "search request missing required field 'namespace'");
    return std::nullopt;
  }
  if (!request_text(ns.get(), &r.namespace_)) return std::nullopt;
  if (!read_request_vector(obj, r) || !read_request_filters(obj, r) || !read_request_sparse(obj, r) ||
      !read_optional_text(obj, "text_query", &r.text_query)) {
    return std::nullopt;
  }
  // The default is put in place first and overwritten only when the request has its own value. The
  // clamp follows, so it covers the default too.
  uint64_t top_k = default_top_k;
  if (!with_field(obj, "top_k", [&](PyObject* v) { return request_u64(v, &top_k); })) return std::nullopt;
  r.top_k = clamp_top_k(top_k);
  std::optional<std::string> metric_name;
  DistanceMetric metric = DistanceMetric::Cosine;
  if (!read_optional_text(obj, "distance_metric", &metric_name) || !parse_distance_metric(metric_name, &metric)) {
    return std::nullopt;
  }
  r.distance_metric = metric;
  std::optional<std::string> method_name;
  // `parse_search_method` must follow the read of `method_name`; the || order guarantees that. An
  // absent method leaves `out.method` empty.
  if (!with_field(obj, "explain", [&](PyObject* v) { return request_flag(v, &r.explain); }) ||
      !read_optional_text(obj, "method", &method_name) || !parse_search_method(method_name, &out.method) ||
      !read_request_lifecycle(obj, r)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<PyRef>> extract_items(PyObject* arg, const char* param) {
  // A str is itself a sequence and would otherwise be split into characters. A dict or a set fails
  // the sequence test.
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name_of(arg).c_str());
    note_parameter(param);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(arg);
  // A `__len__` that raises gives -1; cast to size_t before this test, it would ask `reserve` for
  // an enormous size.
  if (n < 0) {
    note_parameter(param);
    return std::nullopt;
  }
  std::vector<PyRef> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, so the items stay alive even if the caller's
    // list changes later. The length is read once: a sequence that shrinks during the loop raises
    // IndexError, and items added meanwhile are not read.
    PyRef item(PySequence_GetItem(arg, i));
    if (!item) {
      note_parameter(param);
      return std::nullopt;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace quelm::py
