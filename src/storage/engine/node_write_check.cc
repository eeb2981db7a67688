#include "storage/engine/node_write_check.h"

#include <span>

#include <fmt/format.h>

#include "storage/engine/pending_index_queue.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "storage/wal/wal_format.h"

namespace quelm {

namespace {

// The node an Insert or an Update writes, under the id it is written to; none for other records.
const UnifiedNode* written_node(const WalRecord& record, u128& id) {
  if (const auto* insert = record.get_if<WalRecord::Insert>()) {
    id = insert->node.id;
    return &insert->node;
  }
  if (const auto* update = record.get_if<WalRecord::Update>()) {
    id = update->id;
    return &update->node;
  }
  return nullptr;
}

Status check_stored_node(const IndexPort& index, u128 id, const UnifiedNode& node) {
  QUELM_TRY(check_node_record_limits(node));
  QUELM_TRY(validate_index_vector(index, id, node.vector));
  return ok();
}

Status date_times_read_back(const UnifiedNode& node) {
  for (const auto& [name, value] : node.fields) {
    if (value.kind() != FieldKind::DateTime && value.kind() != FieldKind::ListDateTime) continue;
    Encoder enc;
    value.encode(enc);
    const Bytes bytes = enc.take();
    Decoder dec(bytes);
    QUELM_TRY(FieldValue::decode(dec));
  }
  return ok();
}

}  // namespace

Status check_node_write(const IndexPort& index, const WalRecord& record) {
  u128 id = 0;
  const UnifiedNode* node = written_node(record, id);
  if (node == nullptr) return ok();
  QUELM_TRY(check_stored_node(index, id, *node));
  // The node's metadata value is its fields and edges in the encoding the log payload holds
  // them in, plus a few bytes, so a payload the log takes is a value the metadata decoder takes.
  static_assert(kWalMaxRecordLen + 64 < kMaxNodeMetadataBytes);
  QUELM_TRY(encode_wal_payloads(std::span<const WalRecord>(&record, 1)));
  return ok();
}

Status check_logged_node_write(const IndexPort& index, const WalRecord& record) {
  u128 id = 0;
  const UnifiedNode* node = written_node(record, id);
  if (node == nullptr) return ok();
  QUELM_TRY(check_stored_node(index, id, *node));
  return date_times_read_back(*node);
}

Status check_new_node_write(const IndexPort& index, const WalRecord& record) {
  const UnifiedNode* node = nullptr;
  if (const auto* insert = record.get_if<WalRecord::Insert>()) node = &insert->node;
  if (const auto* update = record.get_if<WalRecord::Update>()) node = &update->node;
  if (node != nullptr && !node->byte_fields.empty()) {
    return fail(Error::validation(
        "byte_fields", fmt::format("node {} carries {} byte field(s), which a stored node has no place for; "
                                   "refusing the write rather than dropping them (store the bytes in a field)",
                                   u128_to_string(node->id), node->byte_fields.size())));
  }
  return check_node_write(index, record);
}

}  // namespace quelm
