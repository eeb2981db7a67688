// The state record of the namespace and payload indexes: when they were last built from
// scratch and how many entries they should hold. Stored in partition internal_metadata under
// "derived_index_state" as five LEB128 varints in this order (docs/derived_index_format.md):
// version (32-bit), built_at_ms, record_count, namespace_entries, payload_entries (64-bit).
//
// Writers: the rebuild of both indexes (a fresh count), the check at open on an empty
// database (zeros), and the write path and the expiry purge, which adjust the counts with
// saturating arithmetic while a record of version 1 exists. payload_entries counts
// payload-index keys, and every writer counts them with payload_key_count (db/derived_keys.h).
// A state of another version is never adjusted, only replaced by a rebuild.
//
// The functions take no lock; concurrent writers of the record are ordered by the backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

inline constexpr std::string_view kDerivedIndexStateKey = "derived_index_state";
inline constexpr uint32_t kDerivedIndexStateVersion = 1;

struct DerivedIndexState {
  uint32_t version = kDerivedIndexStateVersion;
  uint64_t built_at_ms = 0;        // wall clock of the last build from scratch; 0 before the epoch
  uint64_t record_count = 0;       // records whose entries the two indexes hold
  uint64_t namespace_entries = 0;  // keys of partition namespace_index
  uint64_t payload_entries = 0;    // keys of partition payload_index

  // The state of an empty database built at `built_at_ms`.
  static DerivedIndexState fresh(uint64_t built_at_ms) { return {kDerivedIndexStateVersion, built_at_ms, 0, 0, 0}; }

  friend bool operator==(const DerivedIndexState&, const DerivedIndexState&) = default;
};

std::string encode_derived_index_state(const DerivedIndexState& state);
// Strict varints; bytes after the fifth field are ignored. A failure is Error::Serialization
// with the decoder's own description.
Result<DerivedIndexState> decode_derived_index_state(std::string_view bytes);

// None when the key is absent; a backend error is returned unchanged.
Result<std::optional<DerivedIndexState>> load_derived_index_state(const StorageBackend& backend);
// One put of the encoded state; a read-only engine refuses it (put_to_partition).
Status write_derived_index_state(StorageBackend& backend, bool read_only, const DerivedIndexState& state);

}  // namespace quelm
