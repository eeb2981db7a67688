#pragma once

// PartitionPort: the key-value partitions as the libraries above the engine reach them. They
// read every partition (the query layer scans the node metadata; the
// database layer reads a node's stored bytes), and write only the partitions they keep their
// own indexes in: the namespace, payload, text and sparse indexes, the version history and the
// internal metadata (index states, shredded rows). The partitions of the node write road
// (default, tombstone_storage, compressed_archive, tombstones) change only through the engine's
// own operations, which keep the log, the vector store and the caches in step with them; a
// write to one of them through the port is refused before it reaches the backend, and a batch
// holding one is refused whole.
//
// A port given the engine's ledger (clean_close.h) tells it of every write to a partition the
// check at open compares with the records (the four derived partitions and the internal
// metadata that holds their states) made by a thread that owes it nothing, and deletes the
// derived indexes' reach in the same backend write: no log record names such a write, so the
// open after a crash must check every family whole.
//
// Thread-safety: as the backend it wraps; the port holds no state of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/clean_close.h"

namespace quelm {

// Whether the libraries above the engine may write `p` (through PartitionPort).
bool partition_written_above_engine(BackendPartition p);

class PartitionPort final : public StorageBackend {
 public:
  // `backend` outlives the port (the engine owns both).
  explicit PartitionPort(StorageBackend& backend, DerivedIndexLedger* ledger = nullptr)
      : backend_(backend), ledger_(ledger) {}

  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return backend_.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return backend_.scan_prefix_iter(p, prefix);
  }
  Result<std::vector<KeyValue>> scan_prefix(BackendPartition p, std::string_view prefix) const override {
    return backend_.scan_prefix(p, prefix);
  }
  Result<std::unique_ptr<KeyValueIterator>> scan_after_iter(BackendPartition p,
                                                            std::string_view after) const override {
    return backend_.scan_after_iter(p, after);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    return backend_.get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p,
                                         const std::vector<std::string>& keys) const override {
    return backend_.get_many(p, keys);
  }
  uint32_t capabilities() const override { return backend_.capabilities(); }
  bool scans_hold_a_snapshot() const override { return backend_.scans_hold_a_snapshot(); }
  std::optional<uint64_t> write_sequence() const override { return backend_.write_sequence(); }
  std::optional<uint64_t> written_sequence() const override { return backend_.written_sequence(); }
  // The clean-close mark, the one write that names itself by its number, is the engine's: refused.
  Result<bool> put_numbered(BackendPartition p, std::string_view key, uint64_t since,
                            const std::function<std::string(uint64_t)>& value_of) override;

  // Generic "partition {name} is written by the storage engine alone" for a partition of the
  // node write road; otherwise the backend's own result.
  Status put(BackendPartition p, std::string_view key, std::string_view value) override;
  Status del(BackendPartition p, std::string_view key) override;
  Status write_batch(std::vector<BackendWriteOp> ops) override;
  // Flushing and compacting the backend are the engine's (flush, compact_layout_bfs): the port
  // leaves flush a no-op and offers no compaction.

 private:
  // Whether a write to `p` is one the ledger does not follow (by a thread that owes it nothing):
  // it is told so, and the write then takes back the derived indexes' reach in its own batch.
  bool unclaims(BackendPartition p) const;

  StorageBackend& backend_;
  DerivedIndexLedger* ledger_;  // may be null: tells nobody
};

}  // namespace quelm
