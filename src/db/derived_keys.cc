/*
 * Turns a record's namespace, key and metadata into index keys and the batch operations that write
 * or remove them. One visitor feeds the single values of a field to overloads that append tagged
 * text, and both operation builders run the same key loop, so a delete names the keys its put
 * made. The lookup prefix uses the same text encoding, which keeps lookups matched to stored
 * entries. Nothing is shared between calls. A change to a text or to the join order would orphan
 * the entries already stored.
 */
#include "db/derived_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <variant>

#include "base/rfc3339.h"
#include "db/key_parts.h"

namespace quelm {

namespace {

// ---- Scalar texts of single values (the elements of to_index_values) ----

// Room for a payload key's separators and any scalar text but a long string's.
constexpr size_t kScalarTextReserve = 3 + 32;

void append_scalar_text(std::string& out, const std::string& s) {
  out += "s:";
  out += s;
}
void append_scalar_text(std::string& out, int64_t i) {
  out += "i:";
  out += fmt::format_int(i).c_str();
}
void append_scalar_text(std::string& out, double d) {
  // Both zeros get one text, as filter equality holds them equal; every other bit pattern,
  // NaNs included, is written as it is.
  const uint64_t bits = d == 0.0 ? 0 : std::bit_cast<uint64_t>(d);
  // Holds exactly the 16 zero-padded digits with no terminator, so the append below passes the
  // length. For example, 1.0 becomes f:3ff0000000000000.
  char hex[16];
  fmt::format_to(hex, "{:016x}", bits);
  out += "f:";
  out.append(hex, sizeof hex);
}
void append_scalar_text(std::string& out, bool b) { out += b ? "b:1" : "b:0"; }
// Timestamps that differ only below a microsecond get the same text, and so the same key.
void append_scalar_text(std::string& out, const Timestamp& t) {
  out += "d:";
  out += format_rfc3339(t, Rfc3339Fraction::kMicros);
}
void append_scalar_text(std::string& out, std::monostate) { out += "n:"; }

// Strings pick this overload over the template below, which answers false for the other element
// types, as their texts are plain ASCII.
bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }
template <class T>
bool holds_nul(const T&) {
  return false;
}

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// Calls f(element) for each single value under which v is indexed, in the order of
// Value::to_index_values, without copying them out.
template <class F>
void for_each_index_element(const Value& v, F&& f) {
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        // The elements of a vector<bool> are packed bits, so each is read out as a real bool and
        // reaches the bool overloads.
        if constexpr (std::is_same_v<T, std::vector<bool>>) {
          for (bool element : content) f(element);
        } else if constexpr (IsList<T>::value) {
          // An empty list never calls f, so it yields no key.
          for (const auto& element : content) f(element);
        } else {
          f(content);
        }
      },
      v.variant());
}

Error list_value_error() {
  return Error::validation("value", "Cannot encode list value as scalar index key");
}
Error nul_string_error() {
  return Error::validation("value", "Cannot encode a string holding a NUL byte as scalar index key");
}

std::string node_id_value(NodeId id) {
  const auto bytes = u128_to_le_bytes(id);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Appends one operation per payload-index key of the record, made by make(key).
template <class Make>
Status append_payload_ops(const MemoryRecord& r, std::vector<BackendWriteOp>& ops, Make&& make) {
  bool refused = false;
  for (const auto& entry : r.metadata) {
    const std::string& field = entry.first;  // named, not bound: lambdas capture it
    for_each_index_element(entry.second, [&](const auto& element) {
      // The return below leaves only the lambda, not the loop over the elements. The flag
      // therefore stays set once raised, and the outer loop turns it into the error.
      refused = refused || holds_nul(element);
      if (refused) return;
      std::string key;
      key.reserve(r.namespace_.size() + field.size() + r.key.size() + kScalarTextReserve);
      // The empty last part leaves a separator after the field. Namespace a, field n, integer 5
      // and key k give a 00 n 00 i:5 00 k.
      append_zero_joined(key, {r.namespace_, field, {}});
      append_scalar_text(key, element);
      key.push_back('\0');
      key += r.key;
      ops.push_back(make(std::move(key)));
    });
    if (refused) return fail(nul_string_error());
  }
  return ok();
}

size_t index_value_count(const Value& v) {
  size_t n = 0;
  for_each_index_element(v, [&](const auto&) { ++n; });
  return n;
}

}  // namespace

std::string namespace_index_key(std::string_view namespace_, std::string_view key) {
  return zero_joined({namespace_, key});
}

Result<std::string> scalar_text(const Value& value) {
  // Refused before the visit, which would otherwise run the texts of several elements together
  // into one.
  if (value.is_list()) return fail(list_value_error());
  std::string text;
  bool refused = false;
  for_each_index_element(value, [&](const auto& element) {
    refused = holds_nul(element);
    if (!refused) append_scalar_text(text, element);
  });
  if (refused) return fail(nul_string_error());
  return text;
}

Result<std::string> payload_index_prefix(std::string_view namespace_, std::string_view field, const Value& value) {
  const std::string text = QUELM_TRY(scalar_text(value));
  // The empty last part closes the text with a zero byte. Without it, a scan for s:ab would also
  // return the entries of s:abc.
  return zero_joined({namespace_, field, text, {}});
}

Result<std::vector<BackendWriteOp>> derived_put_ops(const MemoryRecord& record) {
  std::vector<BackendWriteOp> ops;
  // Exact when every field holds a single value; longer lists make the vector grow.
  ops.reserve(1 + record.metadata.size());
  const std::string id = node_id_value(record.node_id);
  ops.push_back(
      BackendWriteOp::put(BackendPartition::NamespaceIndex, namespace_index_key(record.namespace_, record.key), id));
  QUELM_TRY(append_payload_ops(record, ops, [&](std::string key) {
    return BackendWriteOp::put(BackendPartition::PayloadIndex, std::move(key), id);
  }));
  return ops;
}

Result<std::vector<BackendWriteOp>> derived_delete_ops(const MemoryRecord& record) {
  std::vector<BackendWriteOp> ops;
  ops.reserve(1 + record.metadata.size());
  ops.push_back(
      BackendWriteOp::del(BackendPartition::NamespaceIndex, namespace_index_key(record.namespace_, record.key)));
  QUELM_TRY(append_payload_ops(record, ops, [](std::string key) {
    return BackendWriteOp::del(BackendPartition::PayloadIndex, std::move(key));
  }));
  return ops;
}

uint64_t payload_key_count(const MemoryRecord& record) {
  uint64_t count = 0;
  std::vector<std::string> texts;
  for (const auto& [field, value] : record.metadata) {
    const size_t n = index_value_count(value);
    // A field with at most one element cannot repeat a text, so none is built.
    if (n <= 1) {
      count += n;
      continue;
    }
    // Equal elements (and both zeros) share a key; the texts tell which do.
    texts.clear();
    for_each_index_element(value, [&](const auto& element) { append_scalar_text(texts.emplace_back(), element); });
    // Sorting brings equal texts together, as unique drops only adjacent repeats: x, y, x sorts to
    // x, x, y and counts 2.
    std::sort(texts.begin(), texts.end());
    count += uint64_t(std::unique(texts.begin(), texts.end()) - texts.begin());
  }
  return count;
}

}  // namespace quelm
