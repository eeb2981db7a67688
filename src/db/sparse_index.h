// The sparse-vector index: one posting per (record, dimension) in partition sparse_index,
// which the sparse leg of search reads by prefix, and its state record. Byte layouts:
// docs/derived_index_format.md.
//
//   posting key     "v1" 00 namespace 00 dimension (4 bytes, little-endian) 00 key
//   posting value   node id (one LEB128 varint), weight (32-bit float, little-endian)
// The first six parts are the prefix of one dimension in one namespace. As the dimension is
// little-endian, a namespace's keys are not ordered by dimension value.
//
// SparseIndexState lives in partition internal_metadata under "sparse_index_state": four
// LEB128 varints, version (32-bit), built_at_ms, record_count, posting_count (64-bit).
// record_count counts the records taken into account, with or without a sparse vector.
//
// Nothing here takes a lock; writes are ordered by the backend. The rebuild reads and writes
// in separate backend calls, so a write landing between them leaves counts that the check at
// the next writable open finds out of step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

inline constexpr std::string_view kSparseIndexStateKey = "sparse_index_state";
inline constexpr uint32_t kSparseIndexStateVersion = 1;

std::string sparse_posting_key(std::string_view namespace_, uint32_t dimension, std::string_view key);
// One put per dimension of the record's sparse vector, ascending; none without one.
std::vector<BackendWriteOp> sparse_put_ops(const MemoryRecord& record);
// The deletes of the same keys, ascending.
std::vector<BackendWriteOp> sparse_delete_ops(const MemoryRecord& record);

struct SparseIndexState {
  uint32_t version = kSparseIndexStateVersion;
  uint64_t built_at_ms = 0;    // wall clock of the last build from scratch; 0 before the epoch
  uint64_t record_count = 0;   // live records, with or without a sparse vector
  uint64_t posting_count = 0;  // keys of partition sparse_index

  static SparseIndexState fresh(uint64_t built_at_ms) { return {kSparseIndexStateVersion, built_at_ms, 0, 0}; }

  friend bool operator==(const SparseIndexState&, const SparseIndexState&) = default;
};

std::string encode_sparse_index_state(const SparseIndexState& state);
// Strict varints; bytes after the fourth field are ignored. A failure is
// Error::Serialization with the decoder's own description.
Result<SparseIndexState> decode_sparse_index_state(std::string_view bytes);
// None when the key is absent; a backend error is returned unchanged.
Result<std::optional<SparseIndexState>> load_sparse_index_state(const StorageBackend& backend);
// One put of the encoded state; a read-only engine refuses it (put_to_partition).
Status write_sparse_index_state(StorageBackend& backend, bool read_only, const SparseIndexState& state);

// After a write's batch: moves the counts of a version-1 state by the replaced and the new
// record (either may be null), saturating at 0 and 2^64 - 1, and writes it back. An absent
// state or one of another version is left alone: only a rebuild replaces it.
Status adjust_sparse_index_state_after_replace(StorageBackend& backend, bool read_only, const MemoryRecord* old_record,
                                               const MemoryRecord* new_record);
// The state it would write, for a caller that writes it itself; none when `state` is absent or
// of another version.
std::optional<SparseIndexState> sparse_index_state_after(std::optional<SparseIndexState> state,
                                                        const MemoryRecord* old_record, const MemoryRecord* new_record);

// What a rebuild reports.
struct SparseIndexRebuildReport {
  uint64_t record_count = 0;
  uint64_t posting_count = 0;
  uint64_t duration_ms = 0;
};

// The batch of a full rebuild and the counts it establishes.
struct SparseIndexRebuild {
  std::vector<BackendWriteOp> ops;  // every delete before every put
  uint64_t record_count = 0;
  uint64_t posting_count = 0;
};

// The core of a rebuild: a delete of every key the partition held (as scanned, in scan order),
// then the postings of every live record, in record order. A posting both deleted and put
// remains, as the backend applies a batch in list order.
SparseIndexRebuild plan_sparse_index_rebuild(std::span<const KeyValue> stored_postings,
                                             std::span<const MemoryRecord> live_records);
// Writes the batch as one atomic batch when it holds anything, then the state (version 1,
// built_at_ms and the counts), and returns that state. A failure of the state write leaves
// the new postings under the old state.
Result<SparseIndexState> commit_sparse_index_rebuild(StorageBackend& backend, bool read_only,
                                                     SparseIndexRebuild rebuild, uint64_t built_at_ms);

}  // namespace quelm
