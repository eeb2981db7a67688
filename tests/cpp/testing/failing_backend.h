// A StorageBackend for tests of the backend's users: an in-memory backend underneath, a chosen
// kind of call made to fail with a given error, and a record of the batches written. One test
// thread at a time for the failure settings and the record; the calls themselves are as
// thread-safe as the in-memory backend.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "storage/backend/in_memory_backend.h"

namespace quelm::testing {

class FailingBackend final : public StorageBackend {
 public:
  enum class Call : uint8_t { Scan, ScanPrefix, Put, Get, GetMany, Delete, WriteBatch };

  // Every later call of that kind fails with `error` until cleared.
  void fail(Call call, Error error) { failures_.insert_or_assign(call, std::move(error)); }
  void clear_failures() { failures_.clear(); }

  // The operations of every batch that reached the backend (failed ones excluded), in order.
  std::vector<std::vector<BackendWriteOp>> batches;

  // A pair added to every answer of get_many, as a damaged backend might answer with a key it
  // was not asked for.
  std::optional<KeyValue> extra_get_many_pair;

  InMemoryBackend& inner() { return inner_; }

  Result<std::vector<KeyValue>> scan(BackendPartition p) const override {
    if (auto e = failure(Call::Scan)) return fail_with(*e);
    return inner_.scan(p);
  }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    if (auto e = failure(Call::ScanPrefix)) return fail_with(*e);
    return inner_.scan_prefix_iter(p, prefix);
  }
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (auto e = failure(Call::Put)) return fail_with(*e);
    return inner_.put(p, key, value);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    if (auto e = failure(Call::Get)) return fail_with(*e);
    return inner_.get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    if (auto e = failure(Call::GetMany)) return fail_with(*e);
    Result<std::vector<KeyValue>> found = inner_.get_many(p, keys);
    if (found && extra_get_many_pair) found->push_back(*extra_get_many_pair);
    return found;
  }
  Status del(BackendPartition p, std::string_view key) override {
    if (auto e = failure(Call::Delete)) return fail_with(*e);
    return inner_.del(p, key);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    if (auto e = failure(Call::WriteBatch)) return fail_with(*e);
    batches.push_back(ops);
    return inner_.write_batch(std::move(ops));
  }
  uint32_t capabilities() const override { return inner_.capabilities(); }

 private:
  std::optional<Error> failure(Call call) const {
    const auto it = failures_.find(call);
    return it == failures_.end() ? std::nullopt : std::optional<Error>(it->second);
  }
  static tl::unexpected<Error> fail_with(const Error& e) { return quelm::fail(e); }

  InMemoryBackend inner_;
  std::map<Call, Error> failures_;
};

}  // namespace quelm::testing
