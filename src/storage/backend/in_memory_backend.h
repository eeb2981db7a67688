#pragma once

// The in-memory backend: the ten partitions as ordered maps, lost when the last owner drops it.
//
// Thread-safety: one reader-writer lock guards all ten maps. Reads take it shared, writes and
// batches exclusive, each for the copying work of one call only. Every result is a copy, so no
// caller ever holds a reference or iterator into a map a writer may change, and a scan sees all
// or none of a concurrent batch. The iterators are the exception to the last: they copy a page
// of pairs at a time, each under the lock (the first as the iterator is made, the next when
// it is used up), so that a scan's memory stays flat however large the partition; what a
// write changes after a page was copied shows in the pages after it.

#include <array>
#include <map>
#include <shared_mutex>

#include "storage/backend/storage_backend.h"

namespace quelm {

class InMemoryBackend final : public StorageBackend {
 public:
  static constexpr uint32_t kCapabilities = 0x20000;

  InMemoryBackend() = default;

  Result<std::vector<KeyValue>> scan(BackendPartition p) const override;
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override;
  Result<std::unique_ptr<KeyValueIterator>> scan_after_iter(BackendPartition p, std::string_view after) const override;
  // One copy under the lock, as scan does.
  Result<std::vector<KeyValue>> scan_prefix(BackendPartition p, std::string_view prefix) const override;
  Status put(BackendPartition p, std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override;
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override;
  Status del(BackendPartition p, std::string_view key) override;
  Status write_batch(std::vector<BackendWriteOp> ops) override;
  uint32_t capabilities() const override { return kCapabilities; }

 private:
  // std::less<> over std::string compares unsigned bytewise, a proper prefix first.
  using PartitionMap = std::map<std::string, std::string, std::less<>>;
  class PagedIterator;

  const PartitionMap& map(BackendPartition p) const { return maps_[static_cast<size_t>(p)]; }
  PartitionMap& map(BackendPartition p) { return maps_[static_cast<size_t>(p)]; }
  std::vector<KeyValue> copy_prefix_locked(BackendPartition p, std::string_view prefix) const;

  mutable std::shared_mutex mu_;
  std::array<PartitionMap, kBackendPartitionCount> maps_;  // guarded by mu_
};

}  // namespace quelm
