// A StorageBackend that hands every call to another one: the base of a test's backend that
// changes a few calls (numbers them, fails some) and keeps the rest as the backend underneath
// answers them. The calls StorageBackend gives a version of its own built on these (the whole
// prefix scan, the scan after a key, the check of a partition's files, compaction) keep that
// version: a scan that fails fails them too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/backend/storage_backend.h"

namespace quelm::testing {

class ForwardingBackend : public StorageBackend {
 public:
  explicit ForwardingBackend(std::shared_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}

  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return inner_->scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return inner_->scan_prefix_iter(p, prefix);
  }
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    return inner_->put(p, key, value);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    return inner_->get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    return inner_->get_many(p, keys);
  }
  Status del(BackendPartition p, std::string_view key) override { return inner_->del(p, key); }
  Status write_batch(std::vector<BackendWriteOp> ops) override { return inner_->write_batch(std::move(ops)); }
  Status begin_writing() override { return inner_->begin_writing(); }
  Status flush() override { return inner_->flush(); }
  Status flush_to_tables() override { return inner_->flush_to_tables(); }
  Status flush_for_close() override { return inner_->flush_for_close(); }
  Result<std::optional<KeptJournal>> keep_journal_for_close(uint64_t max_bytes) override {
    return inner_->keep_journal_for_close(max_bytes);
  }
  Status flush_internal_metadata_to_tables() override { return inner_->flush_internal_metadata_to_tables(); }
  Status check_kept_journal(const KeptJournal& kept) const override { return inner_->check_kept_journal(kept); }
  std::optional<uint64_t> write_sequence() const override { return inner_->write_sequence(); }
  bool persistent() const override { return inner_->persistent(); }
  std::string journal_description() const override { return inner_->journal_description(); }
  uint32_t capabilities() const override { return inner_->capabilities(); }
  bool scans_hold_a_snapshot() const override { return inner_->scans_hold_a_snapshot(); }

 private:
  std::shared_ptr<StorageBackend> inner_;
};

}  // namespace quelm::testing
