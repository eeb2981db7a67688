/*
 * Converts a record to a node and back. Going out, the record's attributes are written as reserved
 * fields, then its metadata, dense vector and sparse vector are added. Coming back, a chain of
 * gates runs first (alive, required fields, expiry), and only a node that passes has its metadata
 * and vectors converted. The typed getters at the end carry the tolerance: a field of the wrong
 * kind reads the same as a missing one, so the callers decide whether that drops the record, takes
 * a default or leaves an attribute empty. Nothing is shared between calls.
 */
#include "db/record_mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/log.h"
#include "db/log_targets.h"

namespace quelm {

namespace rf = record_field;

namespace {

// ---- forward mapping ----

void set_string(UnifiedNode& node, std::string_view name, const std::string& value) {
  node.set_field(name, FieldValue::string(value));
}
// A value of 2^63 or more turns negative here, and get_u64_field then reads it as missing. For a
// required field such as the version, that would make the whole record unreadable, so callers must
// pass smaller values.
void set_u64(UnifiedNode& node, std::string_view name, uint64_t value) {
  node.set_field(name, FieldValue::integer(static_cast<int64_t>(value)));  // same bits
}
// An empty optional writes no field at all, and the getters turn a missing field back into an
// empty optional.
void set_optional(UnifiedNode& node, std::string_view name, const std::optional<uint64_t>& value) {
  if (value) set_u64(node, name, *value);
}
void set_optional(UnifiedNode& node, std::string_view name, const std::optional<std::string>& value) {
  if (value) set_string(node, name, *value);
}

// Leaves out the sparse vector field, which memory_record_to_node_owned sets itself.
void write_reserved_fields(const MemoryRecord& r, UnifiedNode& node) {
  set_string(node, rf::kNamespace, r.namespace_);
  set_string(node, rf::kKey, r.key);
  set_string(node, rf::kPayload, r.payload);
  set_u64(node, rf::kCreatedAtMs, r.created_at_ms);
  set_u64(node, rf::kUpdatedAtMs, r.updated_at_ms);
  set_u64(node, rf::kVersion, r.version);
  set_optional(node, rf::kExpiresAtMs, r.expires_at_ms);
  set_optional(node, rf::kSupersededBy, r.superseded_by);
  set_optional(node, rf::kSupersededAtMs, r.superseded_at_ms);
  // Written unconditionally, even when 0, because the reader uses the presence of this field to
  // tell whether the node's score is a confidence. Without it, a record stored with confidence 0.3
  // would read back as 1.0.
  set_u64(node, rf::kValidAtMs, r.valid_at_ms);
  set_optional(node, rf::kInvalidAtMs, r.invalid_at_ms);
  node.set_field(rf::kConfidenceClass,
                 FieldValue::string(std::string(confidence_class_wire_str(r.confidence_class))));
  set_optional(node, rf::kLastValidatedAtMs, r.last_validated_at_ms);
  // An empty list is not stored. It still reads back as an empty list, since read_optional_fields
  // defaults a missing field to one.
  if (!r.derived_from.empty()) node.set_field(rf::kDerivedFrom, FieldValue::list_string(r.derived_from));
  set_optional(node, rf::kQuarantinedAtMs, r.quarantined_at_ms);
  set_optional(node, rf::kQuarantineReason, r.quarantine_reason);
  set_optional(node, rf::kQuarantinedBy, r.quarantined_by);
  set_optional(node, rf::kQuarantineReviewDueMs, r.quarantine_review_due_ms);
}

// Flattens the map in index order: {3: 0.5, 7: 1.25} becomes [3, 0.5, 7, 1.25]. A double holds
// every 32-bit index and every float weight exactly, so sparse_vector_from_field restores the same
// values.
FieldValue sparse_vector_field(const SparseVector& sparse) {
  std::vector<double> pairs;
  pairs.reserve(sparse.size() * 2);
  for (const auto& [index, weight] : sparse) {
    pairs.push_back(static_cast<double>(index));
    pairs.push_back(static_cast<double>(weight));
  }
  return FieldValue::list_float(std::move(pairs));
}

// ---- reverse mapping ----

bool is_reserved_field(std::string_view name) {
  // The prefix test spares ordinary metadata names the linear search. It also means that a name
  // added to kReservedFieldNames must start with the prefix, or it would come back as metadata.
  return name.starts_with(kReservedFieldPrefix) &&
         std::find(kReservedFieldNames.begin(), kReservedFieldNames.end(), name) != kReservedFieldNames.end();
}

std::optional<int64_t> get_int(const FieldMap& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  const int64_t* v = it->second.get_if<FieldKind::Int>();
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// Namespace, key, payload, the two times and the version; false when one is missing.
bool read_required_fields(const FieldMap& fields, MemoryRecord& r) {
  auto ns = get_string_field(fields, rf::kNamespace);
  auto key = get_string_field(fields, rf::kKey);
  auto payload = get_string_field(fields, rf::kPayload);
  auto created = get_u64_field(fields, rf::kCreatedAtMs);
  auto updated = get_u64_field(fields, rf::kUpdatedAtMs);
  auto version = get_u64_field(fields, rf::kVersion);
  // Tests presence only: an empty text or a zero time passes. The record is filled after this
  // check, so a false result leaves it untouched.
  if (!ns || !key || !payload || !created || !updated || !version) return false;
  r.namespace_ = std::move(*ns);
  r.key = std::move(*key);
  r.payload = std::move(*payload);
  r.created_at_ms = *created;
  r.updated_at_ms = *updated;
  r.version = *version;
  return true;
}

// Must run after read_required_fields, because the valid_at fallback takes created_at_ms from the
// record. A damaged field becomes absent here without a warning.
void read_optional_fields(const FieldMap& fields, MemoryRecord& r) {
  r.expires_at_ms = get_u64_field(fields, rf::kExpiresAtMs);
  r.superseded_by = get_string_field(fields, rf::kSupersededBy);
  r.superseded_at_ms = get_u64_field(fields, rf::kSupersededAtMs);
  r.invalid_at_ms = get_u64_field(fields, rf::kInvalidAtMs);
  r.last_validated_at_ms = get_u64_field(fields, rf::kLastValidatedAtMs);
  r.quarantined_at_ms = get_u64_field(fields, rf::kQuarantinedAtMs);
  r.quarantine_reason = get_string_field(fields, rf::kQuarantineReason);
  r.quarantined_by = get_string_field(fields, rf::kQuarantinedBy);
  r.quarantine_review_due_ms = get_u64_field(fields, rf::kQuarantineReviewDueMs);
  const auto valid_at = get_u64_field(fields, rf::kValidAtMs);
  // Missing and 0 both mean "valid since creation": with created_at_ms 1000 and a stored 0, the
  // record gets 1000.
  r.valid_at_ms = (valid_at && *valid_at != 0) ? *valid_at : r.created_at_ms;
  r.derived_from = get_string_list_field(fields).value_or(std::vector<std::string>{});
}

// A missing class, or one of another kind than String, gives Asserted silently; only a text that
// names no known class is logged.
ConfidenceClass read_confidence_class(const UnifiedNode& node) {
  const auto text = get_string_field(node.fields, rf::kConfidenceClass);
  if (!text) return ConfidenceClass::Asserted;
  if (auto c = confidence_class_from_wire_str(*text)) return *c;
  log_warn(kRecordTarget, "unknown confidence_class value ignored during read",
           {{"node_id", u128_to_string(node.id)}, {"value", *text}});
  return ConfidenceClass::Asserted;
}

Metadata read_metadata(const FieldMap& fields) {
  Metadata metadata;
  for (const auto& [name, value] : fields) {
    // The hint affects speed only, so a wrong position would still insert correctly.
    if (!is_reserved_field(name)) metadata.emplace_hint(metadata.end(), name, Value::from_field_value(value));
  }
  return metadata;
}

// The older JSON text form: null, or {"<index>": <weight>, ...}.
tl::expected<std::optional<SparseVector>, std::string> parse_sparse_vector_json(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return tl::unexpected(doc.error().message());
  // A success holding no vector, so the caller returns none without logging corruption.
  if (doc->is_null()) return std::nullopt;
  const JsonValue::Object* object = doc->as_object();
  if (object == nullptr) return tl::unexpected(std::string("expected an object of index to weight or null"));
  SparseVector sparse;
  for (const auto& [name, value] : *object) {
    const auto index = u128_from_string(name);
    // Parsed wider than 32 bits and then bounded, so that 4294967296 is refused instead of
    // wrapping to index 0. One bad entry rejects the whole vector.
    if (!index || *index > UINT32_MAX) {
      return tl::unexpected(fmt::format("invalid sparse index '{}'", name));
    }
    const JsonNumber* weight = value.as_number();
    if (weight == nullptr)
      return tl::unexpected(fmt::format("sparse weight of index {} is not a number", name));
    sparse[static_cast<uint32_t>(*index)] = static_cast<float>(weight->as_f64());
  }
  return sparse;
}

// Accepts both stored forms, the ListFloat pairs that the forward mapping writes and the JSON
// text. A field of any other kind gives none without a warning.
std::optional<SparseVector> read_sparse_vector(const UnifiedNode& node) {
  auto it = node.fields.find(rf::kSparseVector);
  if (it == node.fields.end()) return std::nullopt;
  if (const auto* pairs = it->second.get_if<FieldKind::ListFloat>()) {
    auto sparse = sparse_vector_from_field(*pairs);
    if (!sparse) {
      log_warn(kRecordTarget, "corrupt sparse vector payload (malformed ListFloat pairs) ignored during read",
               {{"node_id", u128_to_string(node.id)}});
    }
    return sparse;
  }
  if (const auto* text = it->second.get_if<FieldKind::String>()) {
    auto parsed = parse_sparse_vector_json(*text);
    if (!parsed) {
      log_warn(kRecordTarget, "corrupt sparse vector payload ignored during read",
               {{"node_id", u128_to_string(node.id)}, {"error", parsed.error()}});
      return std::nullopt;
    }
    return std::move(*parsed);
  }
  return std::nullopt;
}

}  // namespace

UnifiedNode memory_record_to_node_owned(const MemoryRecord& record) {
  UnifiedNode node(record.node_id);
  write_reserved_fields(record, node);
  node.confidence_score = record.confidence;
  for (const auto& [name, value] : record.metadata) node.set_field(name, value.to_field_value());
  // An empty dense vector is stored as no vector and so reads back as none.
  if (record.vector && !record.vector->empty()) {
    node.vector = VectorRepresentations::full(*record.vector);
    node.flags |= UnifiedNode::kFlagKeepVector;
  }
  // Unlike the dense vector, a present but empty sparse vector is stored, as an empty list, and
  // reads back as present and empty.
  if (record.sparse_vector) node.set_field(rf::kSparseVector, sparse_vector_field(*record.sparse_vector));
  return node;
}

std::optional<MemoryRecord> memory_record_from_node_inner(const UnifiedNode& node, bool check_expiry,
                                                          ClockMs now) {
  if (!node.is_alive()) return std::nullopt;
  MemoryRecord r;
  if (!read_required_fields(node.fields, r)) return std::nullopt;
  read_optional_fields(node.fields, r);
  r.confidence_class = read_confidence_class(node);
  // Expiry before the costlier conversions: an expired record is never built.
  if (check_expiry && r.expires_at_ms && *r.expires_at_ms != 0 && now() > *r.expires_at_ms)
    return std::nullopt;
  // Nodes written before confidence existed have no valid_at field; their score is not a
  // confidence.
  r.confidence = node.fields.contains(rf::kValidAtMs) ? node.confidence_score : 1.0f;
  r.metadata = read_metadata(node.fields);
  // Only the full representation fills the record's vector; with any other, the record is returned
  // without one.
  if (const auto* full = node.vector.get_if<vec::Full>()) r.vector = full->values;
  r.sparse_vector = read_sparse_vector(node);
  r.node_id = node.id;
  return r;
}

// Must test the same six fields and kinds as read_required_fields. If the two drift apart, a node
// could count as a record here and yet never yield one, or the reverse.
bool is_memory_record_node(const UnifiedNode& node) {
  const FieldMap& f = node.fields;
  auto has = [&f](std::string_view name, FieldKind kind) {
    auto it = f.find(name);
    return it != f.end() && it->second.kind() == kind;
  };
  auto has_u64 = [&f](std::string_view name) { return get_u64_field(f, name).has_value(); };
  return has(rf::kNamespace, FieldKind::String) && has(rf::kKey, FieldKind::String) &&
         has(rf::kPayload, FieldKind::String) && has_u64(rf::kCreatedAtMs) && has_u64(rf::kUpdatedAtMs) &&
         has_u64(rf::kVersion);
}

std::optional<std::string> get_string_field(const FieldMap& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  const std::string* v = it->second.get_if<FieldKind::String>();
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<uint64_t> get_u64_field(const FieldMap& fields, std::string_view name) {
  const auto v = get_int(fields, name);
  // Refuses negatives before the cast, which would turn -1 into 2^64 - 1.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// Takes no field name: it reads the derived-from field only.
std::optional<std::vector<std::string>> get_string_list_field(const FieldMap& fields) {
  auto it = fields.find(rf::kDerivedFrom);
  if (it == fields.end()) return std::nullopt;
  const auto* v = it->second.get_if<FieldKind::ListString>();
  return v ? std::optional<std::vector<std::string>>(*v) : std::nullopt;
}

std::optional<SparseVector> sparse_vector_from_field(std::span<const double> pairs) {
  // An even count also keeps the pairs[i + 1] read in the loop within bounds.
  if (pairs.size() % 2 != 0) return std::nullopt;
  SparseVector sparse;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const double index = pairs[i];
    // NaN fails every comparison, so it is refused with the rest.
    if (!(index >= 0.0 && index <= 4294967295.0 && std::trunc(index) == index)) return std::nullopt;
    // The range check above has to come first, since converting an out-of-range double to uint32_t
    // is undefined behaviour. Assignment lets a repeated index overwrite: [3, 0.5, 3, 2.0] gives
    // {3: 2.0}.
    sparse[static_cast<uint32_t>(index)] = static_cast<float>(pairs[i + 1]);
  }
  return sparse;
}

}  // namespace quelm
