#include "storage/engine/partition_port.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quelm {
namespace {

Status refuse_if_engine_owned(BackendPartition p) {
  if (partition_written_above_engine(p)) return ok();
  return fail(
      Error::generic(fmt::format("partition {} is written by the storage engine alone", partition_name(p))));
}

// The partitions the check at open compares with the records (the derived indexes and their
// state records): a write to one of them by a thread that owes the ledger nothing keeps the
// clean-close mark away.
bool checked_against_records(BackendPartition p) {
  return p == BackendPartition::NamespaceIndex || p == BackendPartition::PayloadIndex ||
         p == BackendPartition::TextIndex || p == BackendPartition::SparseIndex ||
         p == BackendPartition::InternalMetadata;
}

}  // namespace

bool PartitionPort::unclaims(BackendPartition p) const {
  if (ledger_ == nullptr || !checked_against_records(p) || ledger_->owed_on_this_thread()) return false;
  ledger_->note_behind("a derived partition written outside a derived-index writer");
  // A backend that keeps nothing across opens has no reach to take back.
  return backend_.persistent();
}

namespace {

// No log record names a write the ledger does not follow: the derived indexes' reach goes in the
// same batch, so that the open after a crash checks every family whole (clean_close.h).
BackendWriteOp reach_delete() {
  return BackendWriteOp::del(BackendPartition::InternalMetadata, std::string(kDerivedReachKey));
}

}  // namespace

bool partition_written_above_engine(BackendPartition p) {
  switch (p) {
    case BackendPartition::Default:
    case BackendPartition::TombstoneStorage:
    case BackendPartition::CompressedArchive:
    case BackendPartition::Tombstones:
      return false;
    case BackendPartition::NamespaceIndex:
    case BackendPartition::PayloadIndex:
    case BackendPartition::TextIndex:
    case BackendPartition::SparseIndex:
    case BackendPartition::InternalMetadata:
    case BackendPartition::Versions:
      return true;
  }
  return false;
}

Status PartitionPort::put(BackendPartition p, std::string_view key, std::string_view value) {
  QUELM_TRY(refuse_if_engine_owned(p));
  if (unclaims(p)) {
    return backend_.write_batch({reach_delete(), BackendWriteOp::put(p, std::string(key), std::string(value))});
  }
  return backend_.put(p, key, value);
}

Result<bool> PartitionPort::put_numbered(BackendPartition p, std::string_view key, uint64_t since,
                                         const std::function<std::string(uint64_t)>& value_of) {
  (void)key, (void)since, (void)value_of;
  return fail(Error::generic(fmt::format("a numbered write to partition {} is the storage engine's alone",
                                         partition_name(p))));
}

Status PartitionPort::del(BackendPartition p, std::string_view key) {
  QUELM_TRY(refuse_if_engine_owned(p));
  if (unclaims(p)) return backend_.write_batch({reach_delete(), BackendWriteOp::del(p, std::string(key))});
  return backend_.del(p, key);
}

Status PartitionPort::write_batch(std::vector<BackendWriteOp> ops) {
  bool unclaim = false;
  for (const BackendWriteOp& op : ops) {
    const BackendPartition p = std::visit([](const auto& o) { return o.partition; }, op.op);
    QUELM_TRY(refuse_if_engine_owned(p));
  }
  for (const BackendWriteOp& op : ops) unclaim |= unclaims(std::visit([](const auto& o) { return o.partition; }, op.op));
  if (unclaim) ops.insert(ops.begin(), reach_delete());
  return backend_.write_batch(std::move(ops));
}

}  // namespace quelm
