/*
 * Builds the storage keys and serialised bodies of record snapshots, and plans or applies the
 * writes that keep a record's history within a limit. Saving runs from snapshot_ops, which scans
 * the history and plans one put plus the evictions, to write_snapshot, which commits that plan as
 * a single batch. evict_overflow and purge_key scan the same prefix and hand the entries to
 * delete_entries. All of them rely on version_key starting with version_prefix and on the scan
 * returning keys in ascending order.
 */
#include "db/version_history.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/codec.h"
#include "storage/engine/partition_writes.h"

namespace quelm {

namespace {

void append_length_prefixed(std::string& out, std::string_view part) {
  uint8_t le[4];
  encode_fixed32(le, uint32_t(part.size()));
  out.append(reinterpret_cast<const char*>(le), 4);
  out.append(part);
}

// The tag is written even when there is no value, so an absent value and a present 0 give
// different bytes.
void encode_optional(Encoder& enc, const std::optional<uint64_t>& v) {
  enc.option_tag(v.has_value());
  if (v) enc.varint(*v);
}

void encode_optional(Encoder& enc, const std::optional<std::string>& v) {
  enc.option_tag(v.has_value());
  if (v) enc.string(*v);
}

void encode_metadata(Encoder& enc, const Metadata& metadata) {
  enc.varint(metadata.size());
  for (const auto& [name, value] : metadata) {
    enc.string(name);
    // A metadata value is stored exactly as a node field of the same kind.
    value.to_field_value().encode(enc);
  }
}

// Each vector carries its own tag, so one that is present but empty (tag, then count 0) stays
// distinct from an absent one.
void encode_vectors(Encoder& enc, const MemoryRecord& r) {
  enc.option_tag(r.vector.has_value());
  if (r.vector) {
    enc.varint(r.vector->size());
    for (float c : *r.vector) enc.f32(c);
  }
  enc.option_tag(r.sparse_vector.has_value());
  if (r.sparse_vector) {
    enc.varint(r.sparse_vector->size());
    for (const auto& [dimension, weight] : *r.sparse_vector) {
      enc.varint(dimension);
      enc.f32(weight);
    }
  }
}

// Deletes the given entries of partition versions in one batch; nothing when there are none.
Status delete_entries(StorageBackend& backend, bool read_only, std::span<const KeyValue> entries) {
  // This returns before the batch call sees read_only, so a handle with nothing to delete gets ok
  // either way.
  if (entries.empty()) return ok();
  std::vector<BackendWriteOp> ops;
  ops.reserve(entries.size());
  for (const auto& [key, value] : entries) ops.push_back(BackendWriteOp::del(BackendPartition::Versions, key));
  return write_backend_batch(backend, read_only, std::move(ops));
}

}  // namespace

std::string version_prefix(std::string_view namespace_, std::string_view key) {
  std::string out;
  // The 16 covers the two 4-byte lengths and the 8 version bytes that version_key appends to this
  // string.
  out.reserve(namespace_.size() + key.size() + 16);
  // The lengths keep the boundary between the parts: "ab" with "c" and "a" with "bc" would
  // otherwise give the same bytes.
  append_length_prefixed(out, namespace_);
  append_length_prefixed(out, key);
  return out;
}

std::string version_key(std::string_view namespace_, std::string_view key, uint64_t version) {
  std::string out = version_prefix(namespace_, key);
  uint8_t be[8];
  // Byte order must equal numeric order: 255 ends in 00 FF and 256 in 01 00, so 256 sorts later.
  // Little-endian bytes would put 256 first, and eviction would delete the wrong versions.
  encode_fixed64_be(be, version);
  out.append(reinterpret_cast<const char*>(be), 8);
  return out;
}

// The order of these calls is the stored format, with no field names or numbers in it; moving or
// inserting one changes the meaning of every byte after it.
std::string encode_snapshot(const SnapshotRecord& r) {
  Encoder enc;
  enc.string(r.namespace_);
  enc.string(r.key);
  enc.string(r.payload);
  encode_metadata(enc, r.metadata);
  enc.varint(r.created_at_ms);
  enc.varint(r.updated_at_ms);
  enc.varint(r.version);
  enc.string(u128_to_string(r.node_id));
  encode_vectors(enc, r);
  encode_optional(enc, r.expires_at_ms);
  encode_optional(enc, r.superseded_by);
  encode_optional(enc, r.superseded_at_ms);
  enc.varint(r.valid_at_ms);
  encode_optional(enc, r.invalid_at_ms);
  // The enumerator's numeric value is stored, so renumbering the enum would change what existing
  // snapshots say.
  enc.enum_index(static_cast<uint32_t>(r.confidence_class));
  enc.f32(r.confidence);
  encode_optional(enc, r.last_validated_at_ms);
  enc.varint(r.derived_from.size());
  for (const std::string& parent : r.derived_from) enc.string(parent);
  encode_optional(enc, r.quarantined_at_ms);
  encode_optional(enc, r.quarantine_reason);
  encode_optional(enc, r.quarantined_by);
  encode_optional(enc, r.quarantine_review_due_ms);
  return std::string(as_chars(enc.buf()));
}

Result<std::vector<BackendWriteOp>> snapshot_ops(const StorageBackend& backend, const MemoryRecord& record,
                                                 std::optional<uint32_t> limit) {
  std::string key = version_key(record.namespace_, record.key, record.version);
  std::vector<std::string> evicted;
  if (limit) {
    // The history as the put leaves it, ascending: the stored keys with the new one in its place.
    const std::vector<KeyValue> entries =
        QUELM_TRY(backend.scan_prefix(BackendPartition::Versions, version_prefix(record.namespace_, record.key)));
    std::vector<std::string_view> after;
    after.reserve(entries.size() + 1);
    for (const KeyValue& entry : entries) after.push_back(entry.first);
    const auto at = std::lower_bound(after.begin(), after.end(), std::string_view(key));
    // Rewriting a stored version replaces its entry, so its key must not be counted twice.
    if (at == after.end() || *at != key) after.insert(at, key);
    // With limit 3 and versions 1 to 4, only i = 0 satisfies i + 3 < 4, so version 1 goes. The sum
    // avoids a subtraction that would wrap for a history shorter than the limit. The keys are
    // copied because the views point into entries, which ends with this block, and into key, which
    // is moved below.
    for (size_t i = 0; i + *limit < after.size(); ++i) evicted.emplace_back(after[i]);
  }
  std::vector<BackendWriteOp> ops;
  ops.reserve(1 + evicted.size());
  ops.push_back(BackendWriteOp::put(BackendPartition::Versions, std::move(key), encode_snapshot(record)));
  for (std::string& old : evicted) ops.push_back(BackendWriteOp::del(BackendPartition::Versions, std::move(old)));
  return ops;
}

Status write_snapshot(StorageBackend& backend, bool read_only, const MemoryRecord& record,
                      std::optional<uint32_t> limit) {
  // Refusing here spares a read-only handle the history scan in snapshot_ops.
  if (read_only) return fail(read_only_error());
  return write_backend_batch(backend, read_only, QUELM_TRY(snapshot_ops(backend, record, limit)));
}

Status evict_overflow(StorageBackend& backend, bool read_only, std::string_view namespace_, std::string_view key,
                      std::optional<uint32_t> limit) {
  if (!limit) return ok();
  const std::vector<KeyValue> entries =
      QUELM_TRY(backend.scan_prefix(BackendPartition::Versions, version_prefix(namespace_, key)));
  // This also keeps the subtraction below from wrapping; 5 entries with limit 3 leave the first 2
  // to delete.
  if (entries.size() <= *limit) return ok();
  // The scan ascends by version, so the oldest come first.
  return delete_entries(backend, read_only, std::span(entries).first(entries.size() - *limit));
}

Status purge_key(StorageBackend& backend, bool read_only, std::string_view namespace_, std::string_view key) {
  const std::vector<KeyValue> entries =
      QUELM_TRY(backend.scan_prefix(BackendPartition::Versions, version_prefix(namespace_, key)));
  return delete_entries(backend, read_only, entries);
}

}  // namespace quelm
