// A StorageBackend for tests of the backend's users: an in-memory backend underneath, a chosen
// kind of call made to fail with a given error, and a record of the batches written. One test
// thread at a time for the failure settings and the get hook; the calls themselves (the record
// of batches included) are as thread-safe as the in-memory backend.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/backend/in_memory_backend.h"

namespace quelm::testing {

class FailingBackend final : public StorageBackend {
 public:
  enum class Call : uint8_t { Scan, ScanPrefix, Put, Get, GetMany, Delete, WriteBatch };

  // Every later call of that kind fails with `error` until cleared.
  void fail(Call call, Error error) { failures_.insert_or_assign(call, std::move(error)); }
  void clear_failures() {
    failures_.clear();
    fault = nullptr;
  }

  // Consulted after the kinds above: an error for this call (a batch is named by its first
  // operation, a get_many by each key it asks, in request order) or none. Lets a test fail one
  // partition or one key of a kind of call.
  std::function<std::optional<Error>(Call, BackendPartition, std::string_view key)> fault;

  // The operations of every batch that reached the backend (failed ones excluded), in order.
  // Appended under batches_mu, so writers may run on several threads; read it once they end.
  std::vector<std::vector<BackendWriteOp>> batches;
  std::mutex batches_mu;

  // A pair added to every answer of get_many, as a damaged backend might answer with a key it
  // was not asked for.
  std::optional<KeyValue> extra_get_many_pair;

  // Called by get after the inner backend answered and before the answer is returned: a
  // test's way to let a writer run between a reader's backend read and what it does next.
  std::function<void(BackendPartition, std::string_view key)> after_get;

  InMemoryBackend& inner() { return inner_; }

  Result<std::vector<KeyValue>> scan(BackendPartition p) const override {
    if (auto e = failure(Call::Scan, p, {})) return fail_with(*e);
    return inner_.scan(p);
  }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    if (auto e = failure(Call::ScanPrefix, p, prefix)) return fail_with(*e);
    return inner_.scan_prefix_iter(p, prefix);
  }
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (auto e = failure(Call::Put, p, key)) return fail_with(*e);
    return inner_.put(p, key, value);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    if (auto e = failure(Call::Get, p, key)) return fail_with(*e);
    Result<std::optional<std::string>> found = inner_.get(p, key);
    if (after_get) after_get(p, key);
    return found;
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    if (keys.empty()) {
      if (auto e = failure(Call::GetMany, p, {})) return fail_with(*e);
    }
    for (const std::string& key : keys) {
      if (auto e = failure(Call::GetMany, p, key)) return fail_with(*e);
    }
    Result<std::vector<KeyValue>> found = inner_.get_many(p, keys);
    if (found && extra_get_many_pair) found->push_back(*extra_get_many_pair);
    return found;
  }
  Status del(BackendPartition p, std::string_view key) override {
    if (auto e = failure(Call::Delete, p, key)) return fail_with(*e);
    return inner_.del(p, key);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    const auto [first_partition, first_key] = first_target(ops);
    if (auto e = failure(Call::WriteBatch, first_partition, first_key)) return fail_with(*e);
    std::unique_lock lock(batches_mu);
    batches.push_back(ops);
    lock.unlock();
    return inner_.write_batch(std::move(ops));
  }
  uint32_t capabilities() const override { return inner_.capabilities(); }

 private:
  static std::pair<BackendPartition, std::string_view> first_target(const std::vector<BackendWriteOp>& ops) {
    if (ops.empty()) return {BackendPartition::Default, {}};
    return std::visit([](const auto& op) { return std::pair<BackendPartition, std::string_view>(op.partition, op.key); },
                      ops.front().op);
  }
  std::optional<Error> failure(Call call, BackendPartition p, std::string_view key) const {
    if (const auto it = failures_.find(call); it != failures_.end()) return it->second;
    return fault ? fault(call, p, key) : std::nullopt;
  }
  static tl::unexpected<Error> fail_with(const Error& e) { return quelm::fail(e); }

  InMemoryBackend inner_;
  std::map<Call, Error> failures_;
};

}  // namespace quelm::testing
