#include "storage/engine/node_write_check.h"

#include <span>

#include <fmt/format.h>

#include "storage/engine/pending_index_queue.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "storage/wal/wal_format.h"

namespace quelm {

Status check_node_write(const IndexPort& index, const WalRecord& record) {
  u128 id = 0;
  const UnifiedNode* node = nullptr;
  if (const auto* insert = record.get_if<WalRecord::Insert>()) {
    id = insert->node.id;
    node = &insert->node;
  } else if (const auto* update = record.get_if<WalRecord::Update>()) {
    id = update->id;
    node = &update->node;
  } else {
    return ok();
  }
  QUELM_TRY(check_node_record_limits(*node));
  QUELM_TRY(validate_index_vector(index, id, node->vector));
  // The node's metadata value is its fields and edges in the encoding the log payload holds
  // them in, plus a few bytes, so a payload the log takes is a value the metadata decoder takes.
  static_assert(kWalMaxRecordLen + 64 < kMaxNodeMetadataBytes);
  QUELM_TRY(encode_wal_payloads(std::span<const WalRecord>(&record, 1)));
  return ok();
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
