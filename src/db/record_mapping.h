// The one mapping between API records (MemoryRecord) and stored record nodes (UnifiedNode).
//
// A record becomes a node whose fields hold the record's metadata plus up to nineteen
// reserved fields named "__quelm_..." that carry the record's own attributes; the node's id,
// vector and confidence score carry three more. Times and versions are stored bit for bit
// as signed Int fields (validate_record_storable keeps them below 2^63). Reading is
// tolerant: a node that is not a live memory record yields no record, and a damaged
// optional attribute is dropped (sparse vector, with a warning) or defaulted (confidence
// class, with a warning) instead of failing the read.
//
// Pure functions, thread-safe; the warnings go to the log facade.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/validation.h"
#include "model/node.h"
#include "model/value.h"

namespace quelm {

// The reserved field names, in the order the forward mapping writes them.
namespace record_field {
inline constexpr std::string_view kNamespace = "__quelm_namespace";
inline constexpr std::string_view kKey = "__quelm_key";
inline constexpr std::string_view kPayload = "__quelm_payload";
inline constexpr std::string_view kCreatedAtMs = "__quelm_created_at_ms";
inline constexpr std::string_view kUpdatedAtMs = "__quelm_updated_at_ms";
inline constexpr std::string_view kVersion = "__quelm_version";
inline constexpr std::string_view kExpiresAtMs = "__quelm_expires_at_ms";
inline constexpr std::string_view kSupersededBy = "__quelm_superseded_by";
inline constexpr std::string_view kSupersededAtMs = "__quelm_superseded_at_ms";
inline constexpr std::string_view kValidAtMs = "__quelm_valid_at_ms";
inline constexpr std::string_view kInvalidAtMs = "__quelm_invalid_at_ms";
inline constexpr std::string_view kConfidenceClass = "__quelm_confidence_class";
inline constexpr std::string_view kLastValidatedAtMs = "__quelm_last_validated_at_ms";
inline constexpr std::string_view kDerivedFrom = "__quelm_derived_from";
inline constexpr std::string_view kQuarantinedAtMs = "__quelm_quarantined_at_ms";
inline constexpr std::string_view kQuarantineReason = "__quelm_quarantine_reason";
inline constexpr std::string_view kQuarantinedBy = "__quelm_quarantined_by";
inline constexpr std::string_view kQuarantineReviewDueMs = "__quelm_quarantine_review_due_ms";
inline constexpr std::string_view kSparseVector = "__quelm_sparse_vector";
}  // namespace record_field

// All nineteen, in write order. Only these are removed from a node's fields when its
// metadata is read back; any other "__quelm_" field stays metadata.
inline constexpr std::array<std::string_view, 19> kReservedFieldNames = {
    record_field::kNamespace,         record_field::kKey,           record_field::kPayload,
    record_field::kCreatedAtMs,       record_field::kUpdatedAtMs,   record_field::kVersion,
    record_field::kExpiresAtMs,       record_field::kSupersededBy,  record_field::kSupersededAtMs,
    record_field::kValidAtMs,         record_field::kInvalidAtMs,   record_field::kConfidenceClass,
    record_field::kLastValidatedAtMs, record_field::kDerivedFrom,   record_field::kQuarantinedAtMs,
    record_field::kQuarantineReason,  record_field::kQuarantinedBy, record_field::kQuarantineReviewDueMs,
    record_field::kSparseVector,
};

using SparseVector = std::map<uint32_t, float>;

// The node of a record: id record.node_id, reserved fields, confidence score, metadata
// fields, the vector as 32-bit floats when it has at least one component (flag bit 4 set),
// and the sparse vector as ListFloat (index, weight) pairs in index order. Cannot fail.
UnifiedNode memory_record_to_node_owned(const MemoryRecord& record);

using ClockMs = uint64_t (*)();

// The record a node holds, or none when the node is not a live memory record, or when
// `check_expiry` is set and now() is past its non-zero expires_at_ms (a record expiring in
// the current millisecond is still returned). `now` is read only then; tests replace it.
// Never an error.
std::optional<MemoryRecord> memory_record_from_node_inner(const UnifiedNode& node, bool check_expiry,
                                                          ClockMs now = now_ms);

// Whether the node carries the fields every memory record has (namespace, key and payload
// texts; created, updated and version times), live or not: the nodes whose visibility the
// record rules decide. Any other node is a plain graph node. Copies nothing.
bool is_memory_record_node(const UnifiedNode& node);

// The field's text when it exists with the String kind, else none.
std::optional<std::string> get_string_field(const FieldMap& fields, std::string_view name);
// The field's value when it exists with the Int kind and is not negative, else none.
std::optional<uint64_t> get_u64_field(const FieldMap& fields, std::string_view name);
// The __quelm_derived_from list when it exists as a ListString, else none.
std::optional<std::vector<std::string>> get_string_list_field(const FieldMap& fields);

// (index, weight) pairs to a sparse vector. None for an odd count or for an index that is
// not a whole number in [0, 2^32 - 1] (NaN and infinities included); weights are narrowed
// to 32-bit floats unchecked; a later pair with the same index wins. An empty list gives an
// empty (present) sparse vector.
std::optional<SparseVector> sparse_vector_from_field(std::span<const double> pairs);

}  // namespace quelm
