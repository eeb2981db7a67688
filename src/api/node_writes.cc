#include "api/node_writes.h"

#include <array>
#include <utility>

#include "db/derived_index_writer.h"
#include "db/record_mapping.h"
#include "db/validation.h"
#include "storage/engine/storage_engine.h"

namespace quelm::api {

namespace {

std::array<std::mutex, kNodeLockStripes>& node_lock_table() {
  static std::array<std::mutex, kNodeLockStripes> stripes;
  return stripes;
}

std::optional<MemoryRecord> record_of(const std::optional<UnifiedNode>& node) {
  if (!node) return std::nullopt;
  return memory_record_from_node_inner(*node, /*check_expiry=*/false);
}

Status store_or_delete(StorageEngine& engine, NodeId id, const std::optional<UnifiedNode>& next,
                       std::string_view delete_reason) {
  return next ? engine.insert(*next) : engine.del(id, delete_reason);
}

// The derived update from `before` to `after`. Two different records under one id (a node
// rewritten by hand) are one removal and one addition.
Status sync_records(const StorageEngine& engine, const std::optional<MemoryRecord>& before,
                    const std::optional<MemoryRecord>& after) {
  const MemoryRecord* old_record = before ? &*before : nullptr;
  const MemoryRecord* new_record = after ? &*after : nullptr;
  if (old_record && new_record &&
      (old_record->namespace_ != new_record->namespace_ || old_record->key != new_record->key)) {
    QUELM_TRY(replace_derived_indexes_locked(engine, old_record, nullptr));
    old_record = nullptr;
  }
  return replace_derived_indexes_locked(engine, old_record, new_record);
}

}  // namespace

size_t node_lock_stripe(NodeId id) {
  uint64_t h = static_cast<uint64_t>(id) ^ static_cast<uint64_t>(id >> 64);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<size_t>(h % kNodeLockStripes);
}

NodeLockGuard::NodeLockGuard(NodeId id) : first_(node_lock_table()[node_lock_stripe(id)]) {}

NodeLockGuard::NodeLockGuard(NodeId a, NodeId b) {
  size_t lo = node_lock_stripe(a);
  size_t hi = node_lock_stripe(b);
  if (hi < lo) std::swap(lo, hi);
  first_ = std::unique_lock(node_lock_table()[lo]);
  if (hi != lo) second_ = std::unique_lock(node_lock_table()[hi]);
}

Status write_node(StorageEngine& engine, NodeId id, const NodeChange& change,
                  std::string_view delete_reason) {
  const std::unique_lock writer = engine.lock_derived_index_writer();
  std::optional<UnifiedNode> stored = QUELM_TRY(engine.get(id));
  const std::optional<MemoryRecord> before = record_of(stored);
  const std::optional<UnifiedNode> next = QUELM_TRY(change(std::move(stored)));
  const std::optional<MemoryRecord> after = record_of(next);
  // As every writer of records checks it, before the node is stored: a record the derived
  // indexes cannot hold would leave the node written and its entries not.
  if (after) QUELM_TRY(validate_record_storable(*after));
  // Nor may a write give a record a name that does not derive its id (a node already stored so
  // stays editable under its name): no get, put or delete of either name would reach it.
  if (after && (!before || before->namespace_ != after->namespace_ || before->key != after->key)) {
    QUELM_TRY(validate_record_node_id(*after));
  }
  DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("a node write");
  QUELM_TRY(store_or_delete(engine, id, next, delete_reason));
  if (before || after) QUELM_TRY(sync_records(engine, before, after));
  debt.settle();
  return ok();
}

Status edit_node(StorageEngine& engine, NodeId id, const NodeChange& change, std::string_view delete_reason) {
  std::optional<UnifiedNode> stored = QUELM_TRY(engine.get(id));
  const bool was_record = record_of(stored).has_value();
  if (!was_record) {
    const std::optional<UnifiedNode> next = QUELM_TRY(change(std::move(stored)));
    if (!record_of(next)) {
      // A node that is no record before or after: no derived entry follows it.
      DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("a node write");
      QUELM_TRY(store_or_delete(engine, id, next, delete_reason));
      debt.settle();
      return ok();
    }
  }
  return write_node(engine, id, change, delete_reason);
}

Status edit_node_pair(StorageEngine& engine, NodeId a, const NodeChange& change_a, NodeId b,
                      const NodeChange& change_b, std::string_view delete_reason) {
  std::optional<UnifiedNode> stored_a = QUELM_TRY(engine.get(a));
  std::optional<UnifiedNode> stored_b = QUELM_TRY(engine.get(b));
  if (!record_of(stored_a) && !record_of(stored_b)) {
    std::optional<UnifiedNode> next_a = QUELM_TRY(change_a(std::move(stored_a)));
    Result<std::optional<UnifiedNode>> changed_b = change_b(std::move(stored_b));
    if (!changed_b) {
      // As editing them in turn would: `a` is stored, then b's error returned.
      QUELM_TRY(edit_node(engine, a, change_a, delete_reason));
      return fail(std::move(changed_b.error()));
    }
    std::optional<UnifiedNode> next_b = std::move(*changed_b);
    if (next_a && next_b && !record_of(next_a) && !record_of(next_b)) {
      // Nodes that are no records: no derived entry follows them.
      std::vector<UnifiedNode> both;
      both.reserve(2);
      both.push_back(std::move(*next_a));
      both.push_back(std::move(*next_b));
      DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("a node write");
      QUELM_TRY(engine.insert_all(both));
      debt.settle();
      return ok();
    }
  }
  QUELM_TRY(edit_node(engine, a, change_a, delete_reason));
  return edit_node(engine, b, change_b, delete_reason);
}

}  // namespace quelm::api
