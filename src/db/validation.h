// The input checks that every write, read, listing, search and import applies to
// namespaces, keys, metadata keys and record attributes, and the clock of the record layer.
// Each check returns the first failure as Error::Validation (field, message) and has no
// other effect; on success it allocates nothing. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/value.h"

namespace quelm {

inline constexpr size_t kMaxKeyBytes = 512;
inline constexpr size_t kMaxNamespaceBytes = 128;
// Metadata keys with this prefix are the record layer's own node fields.
inline constexpr std::string_view kReservedFieldPrefix = "__quelm_";

// Field "key": not empty, at most 512 bytes, no NUL byte (in that order).
Status validate_key(std::string_view key);
// Field "namespace": not empty, at most 128 bytes, only A-Z a-z 0-9 . _ / - (bytes).
Status validate_namespace(std::string_view namespace_);
// Field "metadata": no key with the reserved prefix (checked over all keys first), then no
// key with a NUL byte. Values are not examined, so filter maps may use it too.
Status validate_metadata(const Metadata& metadata);
// Field "confidence": finite and within [0, 1]; then field "derived_from": Derived needs
// parents, Asserted must have none.
Status validate_confidence_fields(float confidence, ConfidenceClass confidence_class,
                                  std::span<const std::string> derived_from);

// Field "weight": "edge weight must be a finite number, got {}". Negative weights are taken.
// The one rule for every writer of an edge (the handle's add_edge and IQL RELATE), since
// traversal and analytics sum weights and a NaN would poison every total it joins.
Status validate_edge_weight(float weight);

// What the stored form can hold, checked by every write path before the record is mapped to
// a node (a record that fails would be unreadable or lose attributes once stored):
//  - times and versions are stored as signed 64-bit integers, so created_at_ms,
//    updated_at_ms, version, valid_at_ms and a present superseded_at_ms, invalid_at_ms,
//    last_validated_at_ms or quarantined_at_ms must be below 2^63 (field: the attribute's
//    name). expires_at_ms and quarantine_review_due_ms are deadlines whose saturated value
//    reads back as "never", so they are not limited;
//  - vector components, sparse weights and Float / ListFloat metadata must be finite, since
//    the export form writes non-finite numbers as null and import refuses them (fields
//    "vector", "sparse_vector", "metadata");
//  - String and ListString metadata must hold no NUL byte (field "metadata"): the
//    payload-index key of such a string would be found by a lookup of a shorter one;
//  - every derived-index key of the record must fit a backend key (check_index_keys_fit,
//    fields "key", "metadata", "payload"), or the derived batch would fail after the node is
//    stored.
Status validate_record_storable(const MemoryRecord& record);

// The record's node id must be the one its namespace and key derive (memory_node_id): every
// read, put and delete finds a record by that id alone, so a record stored under another id
// would be addressed by no name and would block the name whose id it took. Validation on
// "node_id" otherwise.
Status validate_record_node_id(const MemoryRecord& record);

// Milliseconds since the Unix epoch on the system clock; 0 before the epoch. Never fails.
uint64_t now_ms();

}  // namespace quelm
