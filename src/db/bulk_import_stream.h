// The bulk import: records of a framed stream (db/bulk_import.h) written as new version-1
// records, as put would store them but without its bookkeeping of versions.
//
// The body is read twice, in place: a first pass counts and checks its JSON, so that a body
// the reader refuses or whose count differs from the frame's writes nothing; the second pass
// writes. No parsed copy of the body is kept, and a file is mapped rather than read.
//
// The records are written in chunks of the bulk commit interval, each as a batch put writes
// one: one engine batch of its nodes, one batch of their shredded rows, one batch of their
// derived entries (a key given twice in a chunk splits it there, so that the second record
// replaces the first). A chunk whose records reach kBulkGroupBytes is split there too, so that
// the memory an import holds is bounded whatever its records' size; the log is still synced
// once per chunk.
//
// Thread-safety: may run beside any other operation of the handle. Each chunk is written under
// the engine's derived-index writer lock, from its first read of a stored node to its last
// derived-index update, so a writer of a key the chunk holds lands wholly before or after the
// chunk; other writers interleave between chunks (a chunk holds the lock for as long as a
// put_batch of its records would). Nothing makes the import atomic. The log is
// synced once per chunk, after the writer lock is let go: every record counted in the report,
// and every record before a failing one, is durable on return.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"
#include "model/config.h"
#include "model/value.h"

namespace quelm {

class Embedded;

// The chunk size when the configuration sets no bulk commit interval.
inline constexpr uint64_t kDefaultBulkCommitInterval = 10'000;

// The bulk commit interval, or kDefaultBulkCommitInterval when it is unset or 0.
uint64_t bulk_chunk_size(const Config& config);

// The bytes of records at which a chunk is split into one more write: 4 MiB, about 2,500
// records of 384 floats and a short text.
inline constexpr uint64_t kBulkGroupBytes = uint64_t{4} << 20;
// What a metadata field or a sparse entry counts besides its name (a map node and its value).
inline constexpr uint64_t kBulkGroupBytesPerEntry = 64;

// What a record counts towards kBulkGroupBytes: its texts, its vector's floats, its sparse
// entries and metadata fields.
uint64_t bulk_group_bytes(const MemoryRecord& r);

struct BulkImportReport {
  uint64_t total_records = 0;      // records imported: the declared count
  uint64_t batches_committed = 0;  // total_records / chunk size, rounded up
  uint64_t quarantined = 0;        // records imported with quarantine asked for
  uint64_t duration_ms = 0;        // monotonic, from the start to the end of the last write
  friend bool operator==(const BulkImportReport&, const BulkImportReport&) = default;
};

// Imports the stream held in `stream`. In order: the read-only refusal (Validation
// "read_only"), the frame (read_bulk_import_header's errors), the checking pass (Validation
// "body"), the count ("declared {} records but got {}"), the engine, then every record.
// Before its node is built a record passes put's namespace, key and metadata checks, then
// these: derived records are refused ("confidence_class"), a confidence outside [0, 1]
// ("confidence") and a valid_at_ms of 0 ("valid_at_ms"); then the storable check. A record
// is stored with version 1, the import time (one reading of the handle's clock) as its
// creation, update and default validity time, the class Asserted, its confidence (1.0 when
// none), metadata, vector (none without a non-zero component, as put stores it) and sparse
// vector, and an expiry of the clock read again plus its ttl_ms. Asked quarantine is entered as "explicit_write" by "system:bulk_import" (review due
// after the configured days, none for 0); otherwise the quarantine of the stored record under
// the id is kept. A record replaces the stored record of its key (expired or not: its
// version history is purged first) and takes its derived entries over; a node of another key
// or no record is NodeIdCollision. The first record that fails a check ends the import with
// its error, the records before it stored, and no audit record. A write that fails ends it
// with its error and no audit record: the earlier chunks stored, the failing chunk's records
// stored in part or not at all (the derived indexes rebuilt then, so that what is stored is
// indexed). Success audits "bulk_import" N/A/N/A ok,
// with the reason "{} quarantined" when any was.
Result<BulkImportReport> bulk_import_stream(const Embedded& db, std::span<const uint8_t> stream);

// Resolves `path` under the configured export base directory and opens it (open_import_file:
// its errors come first, even on a read-only handle), maps it and imports it.
Result<BulkImportReport> bulk_import_file(const Embedded& db, std::string_view path, FileOps& ops);

}  // namespace quelm
