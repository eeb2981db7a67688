// Version history: every write of a record through put, batch put and supersede also stores a
// full copy of the record as written under its namespace, key and version, in partition
// versions. The history is bounded by the handle's version-history limit
// (QUELMDB_VERSION_HISTORY_LIMIT, Config::version_history_limit: 32 by default, absent for 0
// meaning no limit); deleting or purging a record deletes its whole history. Nothing in the
// system decodes a snapshot. Byte layouts: docs/version_history_format.md.
//
//   key     namespace length (u32 LE), namespace, key length (u32 LE), key, version (u64 BE)
// Both lengths are in the record prefix, so one record's prefix is never a prefix of another
// record's keys, and the big-endian version makes a prefix scan ascend by version.
//
// Concurrency contract: a snapshot's key is built from the version it is given, never from a
// clock or a counter, so two snapshots of one record must carry distinct versions or the
// later overwrites the earlier. The record API assigns versions under a per-id lock, so that
// distinct writes of one id have distinct versions; validate_record_storable keeps versions
// below 2^63, so a version never saturates into reusing a key. These functions take no lock of
// their own: two snapshots of one record written at once each scan and evict on their own,
// which may delete an entry twice (harmless) or leave one entry too many until the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

std::string version_key(std::string_view namespace_, std::string_view key, uint64_t version);
// The key without the version: a prefix scan with it returns exactly one record's history.
std::string version_prefix(std::string_view namespace_, std::string_view key);

// A snapshot is a copy of every field of the record; encode_snapshot fixes the stored order.
using SnapshotRecord = MemoryRecord;

// The record in the compact varint serialisation, 23 fields in this order: namespace, key,
// payload, metadata (count, then name and tagged value per entry in name order), created_at_ms,
// updated_at_ms, version, node_id (decimal digits as a string), vector, sparse_vector,
// expires_at_ms, superseded_by, superseded_at_ms, valid_at_ms, invalid_at_ms,
// confidence_class, confidence (f32), last_validated_at_ms, derived_from, quarantined_at_ms,
// quarantine_reason, quarantined_by, quarantine_review_due_ms. Cannot fail: every value,
// date-times included, has a text form.
std::string encode_snapshot(const SnapshotRecord& record);

// The writes that save the snapshot, for a caller that commits them in its own batch: the put
// under version_key(namespace, key, record.version), replacing an entry of that key, then the
// deletes of the lowest versions the limit leaves no room for once it is stored. Reads the
// record's history; its scan error is returned and nothing is planned.
Result<std::vector<BackendWriteOp>> snapshot_ops(const StorageBackend& backend, const MemoryRecord& record,
                                                 std::optional<uint32_t> limit);

// snapshot_ops applied as one batch: the snapshot and its evictions land together or not at
// all.
[[nodiscard]] Status write_snapshot(StorageBackend& backend, bool read_only, const MemoryRecord& record,
                                    std::optional<uint32_t> limit);

// With a limit, deletes the lowest versions beyond it in one batch (none when within it).
// Scan and batch errors are returned: a caller must fail or report them, never drop them.
[[nodiscard]] Status evict_overflow(StorageBackend& backend, bool read_only, std::string_view namespace_,
                                    std::string_view key, std::optional<uint32_t> limit);

// Deletes the record's whole history in one batch; no batch when it has none. Scan and batch
// errors are returned: a delete that drops them would report a record gone while its
// snapshots remain.
[[nodiscard]] Status purge_key(StorageBackend& backend, bool read_only, std::string_view namespace_,
                               std::string_view key);

}  // namespace quelm
