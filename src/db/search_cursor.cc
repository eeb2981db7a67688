/*
 * Turns the place where a search page stopped into a JSON token, and back again on the next
 * request. Encoding writes the values out directly. Decoding parses the text, picks out five
 * values by member name or array position, checks their types, and only then judges version, node
 * id and fingerprint. The fingerprint is recomputed from the request at hand, so a token fits only
 * a request whose hashed fields give the same digest. Nothing is kept between calls.
 */
#include "db/search_cursor.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <optional>

#include "base/hash.h"
#include "base/json.h"

namespace quelm {

namespace {

// UTF-8 text cannot contain this byte, so neighbouring pieces stay apart: "ab","c" gives 61 62 FF
// 63 FF, while "a","bc" gives 61 FF 62 63 FF.
constexpr uint8_t kPieceEnd = 0xFF;

void put_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(kPieceEnd);
}

// The bit pattern is hashed, not the numeric value, so 0.0 and -0.0 give different fingerprints
// although they compare equal.
void put_float_bits(Bytes& out, float v) { put_fixed32(out, std::bit_cast<uint32_t>(v)); }

// Absent: u64 0. Present: u64 1 and the value's bit pattern.
void put_optional_float(Bytes& out, const std::optional<float>& v) {
  put_fixed64(out, v ? 1 : 0);
  if (v) put_float_bits(out, *v);
}

tl::unexpected<Error> invalid_cursor(std::string_view detail) {
  return fail(Error::invalid_input(fmt::format("SEARCH_CURSOR_INVALID: {}", detail)));
}

tl::unexpected<Error> not_a_token() { return invalid_cursor("cursor is not a valid continuation token"); }

// The five values as read, before their meaning is checked.
struct CursorToken {
  uint64_t v = 0;
  uint64_t fp = 0;
  uint64_t offset = 0;
  std::string key;
  std::string node_id;
};

// The order is a contract: token_values fills its slots by these indexes, and read_token takes 0
// to 2 as integers and 3 and 4 as strings.
constexpr std::array<std::string_view, 5> kMemberNames = {"v", "fp", "offset", "key", "node_id"};

// The five values in member order (object form) or element order (array form); none when a
// member is missing or repeated, or the array does not hold exactly five.
std::optional<std::array<const JsonValue*, 5>> token_values(const JsonValue& doc) {
  // These point into doc and hold only while it lives. In object form a null slot means "not seen
  // yet", which is how both repeated and missing members are found.
  std::array<const JsonValue*, 5> values{};
  if (const JsonValue::Array* a = doc.as_array()) {
    if (a->size() != values.size()) return std::nullopt;
    for (size_t i = 0; i < values.size(); ++i) values[i] = &(*a)[i];
    return values;
  }
  const JsonValue::Object* o = doc.as_object();
  if (o == nullptr) return std::nullopt;
  for (const auto& [name, value] : *o) {
    for (size_t i = 0; i < kMemberNames.size(); ++i) {
      if (name != kMemberNames[i]) continue;
      if (values[i] != nullptr) return std::nullopt;
      values[i] = &value;
    }
  }
  for (const JsonValue* v : values) {
    if (v == nullptr) return std::nullopt;
  }
  return values;
}

std::optional<uint64_t> integer_of(const JsonValue* v) {
  const JsonNumber* n = v->as_number();
  return n ? n->as_u64() : std::nullopt;
}

// Every failure in here collapses to none, which decode_search_cursor reports with one text. The
// strings are copied into the result because doc ends with this call.
std::optional<CursorToken> read_token(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc) return std::nullopt;
  const auto values = token_values(*doc);
  if (!values) return std::nullopt;
  const auto v = integer_of((*values)[0]);
  const auto fp = integer_of((*values)[1]);
  const auto offset = integer_of((*values)[2]);
  const std::string* key = (*values)[3]->as_string();
  const std::string* node_id = (*values)[4]->as_string();
  // The limit is the range of the uint8_t version constant: v 256 is not a token at all, while v 2
  // is well formed and goes on to the "unsupported cursor version" failure.
  if (!v || *v > 255 || !fp || !offset || key == nullptr || node_id == nullptr) return std::nullopt;
  return CursorToken{*v, *fp, *offset, *key, *node_id};
}

// An optional "+", then decimal digits (leading zeros allowed) of a value below 2^128.
std::optional<NodeId> node_id_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return u128_from_string(text);
}

}  // namespace

Bytes plan_fingerprint_stream(const MemorySearchRequest& r) {
  Bytes out;
  out.reserve(64 + r.namespace_.size() + 4 * r.query_vector.size());
  put_text(out, r.namespace_);
  // The flag keeps an absent query apart from an empty one: absent is u64 0 alone, empty is u64 1
  // followed by 0xFF.
  put_fixed64(out, r.text_query ? 1 : 0);
  if (r.text_query) put_text(out, *r.text_query);
  for (float x : r.query_vector) put_float_bits(out, x);
  if (r.query_sparse) {
    for (const auto& [dimension, weight] : *r.query_sparse) {
      put_fixed32(out, dimension);
      put_float_bits(out, weight);
    }
  }
  for (const auto& [name, value] : r.filters) {
    put_text(out, name);
    put_text(out, value.debug());
  }
  put_text(out, r.distance_metric ? distance_metric_name(*r.distance_metric) : "None");
  out.push_back(r.explain ? 1 : 0);
  out.push_back(r.exclude_superseded ? 1 : 0);
  out.push_back(r.include_quarantined ? 1 : 0);
  put_optional_float(out, r.min_confidence);
  put_fixed64(out, r.as_of_ms ? 1 : 0);
  if (r.as_of_ms) put_fixed64(out, *r.as_of_ms);
  if (r.valid_window) {
    put_fixed64(out, r.valid_window->from_ms);
    put_fixed64(out, r.valid_window->to_ms);
  }
  if (r.search_profile) put_text(out, debug_string(*r.search_profile));
  if (r.range) {
    put_optional_float(out, r.range->min_score);
    put_optional_float(out, r.range->max_score);
  }
  return out;
}

uint64_t plan_fingerprint(const MemorySearchRequest& request) {
  return siphash13(0, 0, plan_fingerprint_stream(request));
}

std::string encode_search_cursor(uint64_t fingerprint, uint64_t offset, std::string_view key, NodeId node_id) {
  // Doubled braces are fmt's escape for a literal one. With fingerprint 7, offset 20, key "a" and
  // node id 5 the result is {"v":1,"fp":7,"offset":20,"key":"a","node_id":"5"}.
  std::string out = fmt::format(R"({{"v":{},"fp":{},"offset":{},"key":)", kSearchCursorVersion, fingerprint, offset);
  append_json_string(out, key);
  out += R"(,"node_id":")";
  out += u128_to_string(node_id);
  out += "\"}";
  return out;
}

Result<SearchCursorPosition> decode_search_cursor(std::string_view text, const MemorySearchRequest& request) {
  auto token = read_token(text);
  if (!token) return not_a_token();
  // The version comes first, so a token of another version is named as such before its other
  // values are judged by this version's rules.
  if (token->v != kSearchCursorVersion) {
    return invalid_cursor(fmt::format("unsupported cursor version {}", token->v));
  }
  const auto node_id = node_id_of(token->node_id);
  if (!node_id) return invalid_cursor("cursor carries an invalid node id");
  if (token->fp != plan_fingerprint(request)) {
    return invalid_cursor("cursor does not belong to this search request (plan fingerprint mismatch)");
  }
  return SearchCursorPosition{token->offset, std::move(token->key), *node_id};
}

}  // namespace quelm
