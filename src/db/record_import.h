// Import of whole records, as an export wrote them, under their own node ids: every attribute
// the export carried is kept (times, version, validity, confidence and parents, supersession,
// quarantine), nothing is recomputed, and no snapshot, shredded row or audit record is written
// for an imported record.
//
// Thread-safety: may run beside any other operation of the handle. Each record is written
// under the engine's derived-index writer lock, from its read of the stored node to its
// derived-index update, so a put of the same key lands wholly before or after it; the lock is
// not held across records, and the two rebuilds at the end take it themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/value.h"

namespace quelm {

class Embedded;
class StorageEngine;

// How many failures an import names; its error count counts them all.
inline constexpr size_t kImportFailuresNamed = 10;

// A record an import did not write: its place in the list (from 0) and the error's text.
struct ImportFailure {
  uint64_t index = 0;
  std::string reason;
  friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};

struct ImportReport {
  uint64_t inserted = 0;  // written, and the handle's get found no record of the key before
  uint64_t updated = 0;   // written over a record the handle's get found
  uint64_t errors = 0;    // not written
  std::vector<ImportFailure> failures;  // the first kImportFailuresNamed of them, in list order
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// Writes the records in list order; a record that fails a check or a write counts in errors
// (the first few are named in failures) and the next one follows. A record is checked for its namespace,
// key, metadata, confidence fields, validity window ("valid_at_ms ({}) must be <=
// invalid_at_ms ({})"), node id and storable form. The node stored under its id must be a
// record of the same namespace and key (else NodeIdCollision); an expired one counts as
// deleted. Replacing a stored record purges that key's version history first, since the
// imported version restarts the count. A record without quarantine keeps the stored record's.
// After the last record the namespace and payload indexes and then the text index are rebuilt
// (either's error is the call's, with the counters lost). Adds to RECORDS_IMPORTED_TOTAL and
// IMPORT_ERRORS_TOTAL. A read-only handle is refused first: Validation "read_only".
Result<ImportReport> import_records_inner(const Embedded& db, std::vector<MemoryRecord> records);

// The checks of one record before anything is read: namespace, key, metadata, confidence
// fields, the validity window, the node id, the storable form, the first failure returned.
Status check_imported_record(const MemoryRecord& record);

// Whether the record's non-zero expiry has passed at `now` (a record expiring this very
// millisecond is still live), as the handle's reads decide it.
bool imported_over_expired(const MemoryRecord& replaced, uint64_t now);

// ---- the imports' record writes; the caller holds the engine's derived-index writer lock ----

// The record an import replaces under `id`: none when no node is stored there; the stored
// record, expired or not (an expired one is replaced as if it had been deleted); and
// NodeIdCollision when the node is no record or another namespace's or key's.
Result<std::optional<MemoryRecord>> read_replaced_record(const StorageEngine& engine, NodeId id,
                                                         std::string_view namespace_, std::string_view key);

// Writes an imported record over `replaced` (null when none): the replaced key's version
// history is purged first (the imported version does not continue it), then the node, the
// shredded row of its metadata (so no row of the replaced record remains) and its derived
// index entries, each error returned as it comes. Returns the log sequence of the node's
// write, which the caller passes to StorageEngine::await_log_sync once it lets the writer lock
// go and before it acknowledges the record.
Result<uint64_t> write_imported_record_locked(StorageEngine& engine, const MemoryRecord* replaced,
                                              const MemoryRecord& record);

}  // namespace quelm
