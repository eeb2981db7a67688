/*
 * Decides whether names, metadata, confidence data, edge weights and whole records may be
 * accepted. The helpers at the top answer narrow questions about one value or one group of fields,
 * and the public functions turn a refusal into a validation error that names the field. Checks run
 * in a fixed order and stop at the first failure, so a caller learns of one problem at a time.
 * validate_record_storable covers only what storage requires; key, namespace, confidence and node
 * id have their own functions, which it does not call.
 */
#include "db/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/rfc3339.h"
#include "db/index_key_fit.h"
#include "db/node_id.h"

namespace quelm {

namespace {

// Every byte from 0x80 up is refused, so a namespace is pure ASCII. The zero byte is refused as
// well, which matters because term statistics keys use it to end the namespace.
bool namespace_byte_allowed(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '_' ||
         b == '/' || b == '-';
}

bool all_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Only the two float kinds can hold NaN or an infinity; every other kind passes, and so does an
// empty list.
bool value_finite(const Value& v) {
  if (const double* d = v.get_if<ValueKind::Float>()) return std::isfinite(*d);
  if (const auto* list = v.get_if<ValueKind::ListFloat>()) {
    for (double d : *list) {
      if (!std::isfinite(d)) return false;
    }
  }
  return true;
}

// 9223372036854775807, the largest value an int64_t holds; one more would turn negative when
// converted.
constexpr uint64_t kMaxStoredInt = uint64_t{std::numeric_limits<int64_t>::max()};

Status check_storable_int(std::string_view name, uint64_t value) {
  if (value <= kMaxStoredInt) return ok();
  return fail(
      Error::validation(std::string(name), fmt::format("{} must be at most {}", name, kMaxStoredInt)));
}

// An absent value has nothing to store and passes. This overload lets the list below treat
// required and optional fields alike.
Status check_storable_int(std::string_view name, const std::optional<uint64_t>& value) {
  return value ? check_storable_int(name, *value) : ok();
}

// The version is no time but has the same upper bound. The order of the lines decides which field
// is reported when several are too large.
Status check_storable_times(const MemoryRecord& r) {
  QUELM_TRY(check_storable_int("created_at_ms", r.created_at_ms));
  QUELM_TRY(check_storable_int("updated_at_ms", r.updated_at_ms));
  QUELM_TRY(check_storable_int("version", r.version));
  QUELM_TRY(check_storable_int("superseded_at_ms", r.superseded_at_ms));
  QUELM_TRY(check_storable_int("valid_at_ms", r.valid_at_ms));
  QUELM_TRY(check_storable_int("invalid_at_ms", r.invalid_at_ms));
  QUELM_TRY(check_storable_int("last_validated_at_ms", r.last_validated_at_ms));
  QUELM_TRY(check_storable_int("quarantined_at_ms", r.quarantined_at_ms));
  return ok();
}

Status check_storable_numbers(const MemoryRecord& r) {
  // An absent vector passes, and so does an empty one, as there is no component to fail; its
  // length is not judged here.
  if (r.vector && !all_finite(*r.vector)) {
    return fail(Error::validation("vector", "vector components must be finite numbers"));
  }
  if (r.sparse_vector) {
    for (const auto& [index, weight] : *r.sparse_vector) {
      if (!std::isfinite(weight)) {
        return fail(Error::validation("sparse_vector", "sparse_vector weights must be finite numbers"));
      }
    }
  }
  for (const auto& [name, value] : r.metadata) {
    if (!value_finite(value)) {
      return fail(
          Error::validation("metadata", fmt::format("metadata field '{}' must hold finite numbers", name)));
    }
  }
  return ok();
}

bool holds_nul_string(const Value& v) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  // Only strings and lists of strings are searched; other kinds cannot hold such text.
  if (const auto* s = v.get_if<ValueKind::String>()) return has_nul(*s);
  if (const auto* list = v.get_if<ValueKind::ListString>()) return std::ranges::any_of(*list, has_nul);
  return false;
}

// A zero byte inside a string would end its payload-index text early and make its key a
// prefix match of a shorter string's lookup (db/derived_keys.h). Refused, never escaped, so
// every accepted value keeps its key bytes.
Status check_storable_strings(const MemoryRecord& r) {
  // This looks at the values only; zero bytes in field names are refused by validate_metadata.
  for (const auto& [name, value] : r.metadata) {
    if (holds_nul_string(value)) {
      return fail(Error::validation(
          "metadata", fmt::format("metadata field '{}' must not hold a NUL byte in a string value", name)));
    }
  }
  return ok();
}

}  // namespace

Status validate_key(std::string_view key) {
  if (key.empty()) return fail(Error::validation("key", "key must not be empty"));
  // The limit counts bytes, not characters: 300 two-byte characters make 600 and are too long. The
  // number in the message is written out, so it has to change together with kMaxKeyBytes.
  if (key.size() > kMaxKeyBytes) return fail(Error::validation("key", "key must be at most 512 bytes"));
  if (key.find('\0') != std::string_view::npos) {
    return fail(Error::validation("key", "key must not contain NUL bytes"));
  }
  return ok();
}

Status validate_namespace(std::string_view namespace_) {
  if (namespace_.empty()) return fail(Error::validation("namespace", "namespace must not be empty"));
  // The 128 in the message is fixed text too and must follow kMaxNamespaceBytes.
  if (namespace_.size() > kMaxNamespaceBytes) {
    return fail(Error::validation("namespace", "namespace must be at most 128 bytes"));
  }
  for (unsigned char b : namespace_) {
    if (!namespace_byte_allowed(b)) {
      return fail(
          Error::validation("namespace", "namespace may contain only A-Z, a-z, 0-9, '.', '_', '/', '-'"));
    }
  }
  return ok();
}

// Judges the keys only. Non-finite numbers and zero bytes in the values are left to
// validate_record_storable, so metadata needs both checks.
Status validate_metadata(const Metadata& metadata) {
  // A reserved key is reported even when a key with a NUL byte sorts before it.
  for (const auto& [key, value] : metadata) {
    if (key.starts_with(kReservedFieldPrefix)) {
      return fail(Error::validation("metadata",
                                    fmt::format("metadata key '{}' is reserved for QuelmDB internals", key)));
    }
  }
  for (const auto& [key, value] : metadata) {
    if (key.find('\0') != std::string::npos) {
      return fail(
          Error::validation("metadata", fmt::format("metadata key '{}' must not contain NUL bytes", key)));
    }
  }
  return ok();
}

Status validate_confidence_fields(float confidence, ConfidenceClass confidence_class,
                                  std::span<const std::string> derived_from) {
  // Written so that NaN fails too.
  if (!(std::isfinite(confidence) && confidence >= 0.0f && confidence <= 1.0f)) {
    return fail(Error::validation("confidence", "confidence must be a finite number in [0,1]"));
  }
  // Derived records need at least one parent and asserted ones must have none; for any other class
  // the list is not checked. Whether the parents exist is not checked either.
  if (confidence_class == ConfidenceClass::Derived && derived_from.empty()) {
    return fail(
        Error::validation("derived_from", "derived records require a non-empty derived_from parent list"));
  }
  if (confidence_class == ConfidenceClass::Asserted && !derived_from.empty()) {
    return fail(Error::validation("derived_from", "asserted records cannot declare derived_from parents"));
  }
  return ok();
}

Status validate_edge_weight(float weight) {
  // Zero and negative weights pass; only NaN and the infinities are refused.
  if (std::isfinite(weight)) return ok();
  return fail(Error::validation("weight", fmt::format("edge weight must be a finite number, got {}", weight)));
}

Status validate_record_node_id(const MemoryRecord& record) {
  // The id is computed again from namespace and key, so changing either without renewing node_id
  // makes the record fail here.
  if (memory_node_id(record.namespace_, record.key) == record.node_id) return ok();
  return fail(Error::validation(
      "node_id", fmt::format("node_id does not match deterministic namespace/key hash for namespace='{}' key='{}'",
                             record.namespace_, record.key)));
}

Status validate_record_storable(const MemoryRecord& record) {
  // A record with an oversized time and a NaN in its vector reports the time, because each failure
  // returns before the next check.
  QUELM_TRY(check_storable_times(record));
  QUELM_TRY(check_storable_numbers(record));
  QUELM_TRY(check_storable_strings(record));
  return check_index_keys_fit(record);
}

uint64_t now_ms() { return unix_ms_now(); }

}  // namespace quelm
