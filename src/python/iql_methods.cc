/*
 * Runs an IQL or LISP statement for Python and hands the outcome back either as one text or as
 * nested dicts. Both entry points bind the one string argument, put a copy of the client's handle
 * and the moved text into a QueryArgs inside the frame, and call api::query. They part at the
 * result: the text is formatted in the call step, without the interpreter lock, while the dicts
 * are Python objects and so are built in the finish step. Both renderers test for a write first
 * and take what is left as a read.
 */
#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/graph_api.h"
#include "client.h"
#include "convert.h"
#include "frame.h"
#include "graph_methods.h"

namespace quelm::py {

// CPython takes the first line as the signature only if `--` and a blank line follow it; keep that
// layout, or help() shows the line as plain text.
const char kQueryDoc[] =
    "query($self, iql_query)\n--\n\n"
    "Execute an IQL or LISP query string.\n\n"
    "Returns the result as one text, node ids in decimal:\n"
    "    read:  [{id: 5, tier: Hot, confidence: 0.50, hits: 0}, ...]  ([] when nothing matched)\n"
    "    write: {affected: 1, message: \"Node 5 inserted.\", node_id: Some(5)}  (node_id: None\n"
    "           when the statement names no node)\n\n"
    "GIL Policy: RELEASED while the query runs; other Python threads run meanwhile.";

const char kQueryStructuredDoc[] =
    "query_structured($self, iql_query)\n--\n\n"
    "Execute an IQL or LISP query string.\n\n"
    "Returns the result as a dict, node ids as decimal str:\n"
    "    read:  {\"kind\": \"read\", \"nodes\": [{\"id\": str, \"tier\": \"Hot\" | \"Cold\",\n"
    "            \"confidence\": float, \"hits\": int}, ...]}\n"
    "    write: {\"kind\": \"write\", \"affected_nodes\": int, \"message\": str,\n"
    "            \"node_id\": str or None}\n\n"
    "GIL Policy: RELEASED while the query runs; other Python threads run meanwhile.";

namespace {

using api::NodeQueryResult;

// Whatever is not Hot reads as "Cold", so a new tier needs its own case here.
const char* tier_name(StorageTier tier) { return tier == StorageTier::Hot ? "Hot" : "Cold"; }

// Owns its handle and text, so the call step touches no Python object while the lock is released.
struct QueryArgs {
  Embedded handle;
  std::string text;
};

// Binds `iql_query`; false with the error set.
bool bind_query(PyObject* args, PyObject* kwargs, const char* format, std::string* text) {
  static const char* const kNames[] = {"iql_query", nullptr};
  PyObject* arg = nullptr;
  // `arg` is borrowed and must not be released. "O" accepts any object and leaves the type check
  // to extract_text; the name after the colon in `format` appears in the parser's errors.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kNames), &arg)) return false;
  return extract_text(arg, "iql_query", text);
}

// The text form of a result; built without the interpreter lock.
std::string query_text(const NodeQueryResult& result) {
  if (const auto* write = std::get_if<NodeQueryResult::Write>(&result.kind)) {
    const std::string node_id = write->node_id ? "Some(" + u128_to_string(*write->node_id) + ")" : "None";
    return fmt::format("{{affected: {}, message: \"{}\", node_id: {}}}", write->affected_nodes, write->message,
                       node_id);
  }
  std::string out = "[";
  // std::get throws on any other alternative, so a new result kind needs a branch before this
  // line.
  const auto& nodes = std::get<NodeQueryResult::Read>(result.kind).nodes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeRecord& n = nodes[i];
    if (i > 0) out += ", ";
    // Doubled braces print as single ones. Confidence is rounded to two decimals here, 0.126
    // giving 0.13; the dict form keeps the unrounded value.
    fmt::format_to(std::back_inserter(out), "{{id: {}, tier: {}, confidence: {:.2f}, hits: {}}}",
                   u128_to_string(n.id), tier_name(n.tier), double{n.confidence_score}, n.hits);
  }
  out += "]";
  return out;
}

PyObject* id_text(NodeId id) { return py_text(u128_to_string(id)); }

PyObject* read_node_dict(const NodeRecord& n) {
  PyRef dict(PyDict_New());
  // The chain stops at the first failure, and `dict` then frees the partly filled dict on return.
  if (!dict || !set_item(dict.get(), "id", id_text(n.id)) || !set_item(dict.get(), "tier", py_text(tier_name(n.tier))) ||
      !set_item(dict.get(), "confidence", PyFloat_FromDouble(double{n.confidence_score})) ||
      !set_item(dict.get(), "hits", py_u64(n.hits))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* structured(const NodeQueryResult& result) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (const auto* write = std::get_if<NodeQueryResult::Write>(&result.kind)) {
    if (!set_item(dict.get(), "kind", py_text("write")) ||
        !set_item(dict.get(), "affected_nodes", py_u64(write->affected_nodes)) ||
        !set_item(dict.get(), "message", py_text(write->message)) ||
        !set_item(dict.get(), "node_id", write->node_id ? id_text(*write->node_id) : py_none())) {
      return nullptr;
    }
    return dict.release();
  }
  const auto& nodes = std::get<NodeQueryResult::Read>(result.kind).nodes;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    PyObject* item = read_node_dict(nodes[i]);
    if (item == nullptr) return nullptr;
    // Steals the reference to `item`. After an early return the unfilled slots are still NULL,
    // which list deallocation allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  // The list is released only once "kind" is stored; if that fails, `list` still owns it and frees
  // it.
  if (!set_item(dict.get(), "kind", py_text("read")) || !set_item(dict.get(), "nodes", list.release())) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* client_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string text;
  if (!bind_query(args, kwargs, "O:query", &text)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<QueryArgs> { return QueryArgs{client.handle, std::move(text)}; },
      [](QueryArgs& a) -> Result<std::string> {
        NodeQueryResult result = QUELM_TRY(api::query(a.handle, a.text));
        return query_text(result);
      },
      [](std::string formatted) { return py_text(formatted); });
}

PyObject* client_query_structured(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string text;
  if (!bind_query(args, kwargs, "O:query_structured", &text)) return nullptr;
  ClientBody& client = client_of(self);
  return run_frame(
      *client.gate, [&]() -> std::optional<QueryArgs> { return QueryArgs{client.handle, std::move(text)}; },
      [](QueryArgs& a) { return api::query(a.handle, a.text); },
      [](NodeQueryResult result) { return structured(result); });
}

}  // namespace quelm::py
