/*
 * Turns the namespace and payload index counts into one untagged byte string and back, and loads
 * or stores it whole under a single metadata key.
 */
#include "db/derived_index_state.h"

#include "base/codec.h"
#include "storage/engine/partition_writes.h"

namespace quelm {

std::string encode_derived_index_state(const DerivedIndexState& state) {
  Encoder enc;
  // Fields carry no tags, so this order must match the decoder's: version 1 built at 300 with zero
  // counts gives 01 AC 02 00 00 00.
  enc.varint(state.version);
  enc.varint(state.built_at_ms);
  enc.varint(state.record_count);
  enc.varint(state.namespace_entries);
  enc.varint(state.payload_entries);
  return std::string(as_chars(enc.buf()));
}

Result<DerivedIndexState> decode_derived_index_state(std::string_view bytes) {
  Decoder dec(as_bytes(bytes));
  DerivedIndexState state;
  // Any version decodes; callers compare it, as derived_state_after does before adjusting counts.
  state.version = QUELM_TRY(dec.varint32());
  state.built_at_ms = QUELM_TRY(dec.varint64());
  state.record_count = QUELM_TRY(dec.varint64());
  state.namespace_entries = QUELM_TRY(dec.varint64());
  state.payload_entries = QUELM_TRY(dec.varint64());
  return state;
}

Result<std::optional<DerivedIndexState>> load_derived_index_state(const StorageBackend& backend) {
  const std::optional<std::string> bytes =
      QUELM_TRY(backend.get(BackendPartition::InternalMetadata, kDerivedIndexStateKey));
  if (!bytes) return std::nullopt;
  // An undecodable value is an error, not none, so append_state_puts fails before its batch is
  // written.
  return QUELM_TRY(decode_derived_index_state(*bytes));
}

Status write_derived_index_state(StorageBackend& backend, bool read_only, const DerivedIndexState& state) {
  return put_to_partition(backend, read_only, BackendPartition::InternalMetadata, kDerivedIndexStateKey,
                          encode_derived_index_state(state));
}

}  // namespace quelm
