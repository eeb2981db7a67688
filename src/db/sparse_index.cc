/*
 * Turns a record's sparse vector into puts and deletes of postings, and keeps a state record whose
 * counts follow those writes. Puts and deletes build their keys with the same function, so a
 * delete made from a stored record names exactly the keys its puts wrote. The counts move in two
 * ways: sparse_index_state_after shifts them by the difference between an old and a new record,
 * while a rebuild counts afresh from the live records. A rebuild is planned without touching
 * storage, then committed.
 */
#include "db/sparse_index.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "base/codec.h"
#include "db/saturating.h"
#include "storage/engine/partition_writes.h"

namespace quelm {

namespace {

// A null record and one without a sparse vector both count as zero postings, so either side of a
// replacement can be passed unchecked.
uint64_t dims(const MemoryRecord* r) { return r && r->sparse_vector ? r->sparse_vector->size() : 0; }

// The node id as one varint, the start of every posting value of a record.
Bytes node_id_varint(NodeId node_id) {
  Bytes id;
  Encoder(id).varint128(node_id);
  return id;
}

std::string posting_value(const Bytes& node_id_varint, float weight) {
  std::string value;
  value.reserve(node_id_varint.size() + 4);
  value.append(as_chars(node_id_varint));
  uint8_t le[4];
  encode_fixed32(le, std::bit_cast<uint32_t>(weight));
  value.append(reinterpret_cast<const char*>(le), 4);
  return value;
}

}  // namespace

// With an empty key the result is the scan prefix of one dimension. The 9 reserved bytes are "v1",
// three zero bytes and the dimension. The dimension may itself contain zero bytes (258 is 02 01 00
// 00), so a key cannot be taken apart by splitting at zeros.
std::string sparse_posting_key(std::string_view namespace_, uint32_t dimension, std::string_view key) {
  std::string out;
  out.reserve(namespace_.size() + key.size() + 9);
  out.append("v1", 2);
  out.push_back('\0');
  out.append(namespace_);
  out.push_back('\0');
  uint8_t le[4];
  encode_fixed32(le, dimension);
  out.append(reinterpret_cast<const char*>(le), 4);
  out.push_back('\0');
  out.append(key);
  return out;
}

std::vector<BackendWriteOp> sparse_put_ops(const MemoryRecord& record) {
  std::vector<BackendWriteOp> ops;
  if (!record.sparse_vector) return ops;
  ops.reserve(record.sparse_vector->size());
  // The id is the same in every posting of the record, so it is encoded once, outside the loop.
  const Bytes id = node_id_varint(record.node_id);
  for (const auto& [dimension, weight] : *record.sparse_vector) {
    ops.push_back(BackendWriteOp::put(BackendPartition::SparseIndex,
                                      sparse_posting_key(record.namespace_, dimension, record.key),
                                      posting_value(id, weight)));
  }
  return ops;
}

// The keys come from the dimensions of the record passed in, so clearing a replaced record's
// postings takes the old record, not the new one.
std::vector<BackendWriteOp> sparse_delete_ops(const MemoryRecord& record) {
  std::vector<BackendWriteOp> ops;
  if (!record.sparse_vector) return ops;
  ops.reserve(record.sparse_vector->size());
  for (const auto& [dimension, weight] : *record.sparse_vector) {
    ops.push_back(BackendWriteOp::del(BackendPartition::SparseIndex,
                                      sparse_posting_key(record.namespace_, dimension, record.key)));
  }
  return ops;
}

// The fields carry no tags or lengths: their order here must stay the order in which
// decode_sparse_index_state reads them.
std::string encode_sparse_index_state(const SparseIndexState& state) {
  Encoder enc;
  enc.varint(state.version);
  enc.varint(state.built_at_ms);
  enc.varint(state.record_count);
  enc.varint(state.posting_count);
  return std::string(as_chars(enc.buf()));
}

Result<SparseIndexState> decode_sparse_index_state(std::string_view bytes) {
  Decoder dec(as_bytes(bytes));
  SparseIndexState state;
  // The version is only read here, not checked; sparse_index_state_after turns other versions
  // away.
  state.version = QUELM_TRY(dec.varint32());
  state.built_at_ms = QUELM_TRY(dec.varint64());
  state.record_count = QUELM_TRY(dec.varint64());
  state.posting_count = QUELM_TRY(dec.varint64());
  return state;
}

Result<std::optional<SparseIndexState>> load_sparse_index_state(const StorageBackend& backend) {
  const std::optional<std::string> bytes =
      QUELM_TRY(backend.get(BackendPartition::InternalMetadata, kSparseIndexStateKey));
  // An absent key is a success without a value, while bytes that do not decode are an error.
  if (!bytes) return std::nullopt;
  return QUELM_TRY(decode_sparse_index_state(*bytes));
}

Status write_sparse_index_state(StorageBackend& backend, bool read_only, const SparseIndexState& state) {
  return put_to_partition(backend, read_only, BackendPartition::InternalMetadata, kSparseIndexStateKey,
                          encode_sparse_index_state(state));
}

std::optional<SparseIndexState> sparse_index_state_after(std::optional<SparseIndexState> state,
                                                        const MemoryRecord* old_record, const MemoryRecord* new_record) {
  if (!state || state->version != kSparseIndexStateVersion) return std::nullopt;
  // The record count moves only when one side is missing; replacing a record by another leaves it
  // alone.
  if (old_record && !new_record) state->record_count = saturating_sub(state->record_count, 1);
  if (!old_record && new_record) state->record_count = saturating_add(state->record_count, 1);
  // The old postings come off before the new ones go on: 10 postings, 3 replaced by 5, give 12. If
  // the stored count is too low, say 2, it stops at 0 and ends at 5.
  state->posting_count = saturating_add(saturating_sub(state->posting_count, dims(old_record)), dims(new_record));
  return state;
}

Status adjust_sparse_index_state_after_replace(StorageBackend& backend, bool read_only, const MemoryRecord* old_record,
                                               const MemoryRecord* new_record) {
  std::optional<SparseIndexState> state =
      sparse_index_state_after(QUELM_TRY(load_sparse_index_state(backend)), old_record, new_record);
  if (!state) return ok();
  return write_sparse_index_state(backend, read_only, *state);
}

// With 3 stored postings and two live records, one of 2 dimensions and one without a vector, the
// plan holds 5 operations, a posting count of 2 and a record count of 2.
SparseIndexRebuild plan_sparse_index_rebuild(std::span<const KeyValue> stored_postings,
                                             std::span<const MemoryRecord> live_records) {
  SparseIndexRebuild rebuild;
  rebuild.ops.reserve(stored_postings.size());
  for (const auto& [key, value] : stored_postings) {
    rebuild.ops.push_back(BackendWriteOp::del(BackendPartition::SparseIndex, key));
  }
  for (const MemoryRecord& record : live_records) {
    std::vector<BackendWriteOp> puts = sparse_put_ops(record);
    rebuild.posting_count += puts.size();
    ++rebuild.record_count;
    std::move(puts.begin(), puts.end(), std::back_inserter(rebuild.ops));
  }
  return rebuild;
}

Result<SparseIndexState> commit_sparse_index_rebuild(StorageBackend& backend, bool read_only,
                                                     SparseIndexRebuild rebuild, uint64_t built_at_ms) {
  // Only the operations are moved out; the two counts stay readable for the state below. A failed
  // batch returns here, so the state is not written for postings that were not.
  if (!rebuild.ops.empty()) QUELM_TRY(write_backend_batch(backend, read_only, std::move(rebuild.ops)));
  const SparseIndexState state{kSparseIndexStateVersion, built_at_ms, rebuild.record_count, rebuild.posting_count};
  QUELM_TRY(write_sparse_index_state(backend, read_only, state));
  return state;
}

}  // namespace quelm
