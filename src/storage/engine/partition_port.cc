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

void PartitionPort::note_write(BackendPartition p) const {
  if (ledger_ != nullptr && checked_against_records(p)) {
    ledger_->note_write("a derived partition written outside a derived-index writer");
  }
}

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
  note_write(p);
  return backend_.put(p, key, value);
}

Status PartitionPort::del(BackendPartition p, std::string_view key) {
  QUELM_TRY(refuse_if_engine_owned(p));
  note_write(p);
  return backend_.del(p, key);
}

Status PartitionPort::write_batch(std::vector<BackendWriteOp> ops) {
  for (const BackendWriteOp& op : ops) {
    const BackendPartition p = std::visit([](const auto& o) { return o.partition; }, op.op);
    QUELM_TRY(refuse_if_engine_owned(p));
  }
  for (const BackendWriteOp& op : ops)
    note_write(std::visit([](const auto& o) { return o.partition; }, op.op));
  return backend_.write_batch(std::move(ops));
}

}  // namespace quelm
