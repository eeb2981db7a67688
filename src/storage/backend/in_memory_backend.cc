#include "storage/backend/in_memory_backend.h"

#include <mutex>

namespace quelm {

namespace {
bool starts_with(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

Result<std::vector<KeyValue>> InMemoryBackend::scan(BackendPartition p) const {
  std::shared_lock lock(mu_);
  const PartitionMap& m = map(p);
  return std::vector<KeyValue>(m.begin(), m.end());
}

std::vector<KeyValue> InMemoryBackend::copy_prefix_locked(BackendPartition p, std::string_view prefix) const {
  std::vector<KeyValue> out;
  const PartitionMap& m = map(p);
  for (auto it = m.lower_bound(prefix); it != m.end() && starts_with(it->first, prefix); ++it) out.push_back(*it);
  return out;
}

Result<std::unique_ptr<KeyValueIterator>> InMemoryBackend::scan_prefix_iter(BackendPartition p,
                                                                            std::string_view prefix) const {
  std::vector<KeyValue> items;
  {
    std::shared_lock lock(mu_);
    items = copy_prefix_locked(p, prefix);
  }
  return std::unique_ptr<KeyValueIterator>(std::make_unique<VectorKeyValueIterator>(std::move(items)));
}

Status InMemoryBackend::put(BackendPartition p, std::string_view key, std::string_view value) {
  std::string k(key), v(value);  // copy before taking the lock
  std::unique_lock lock(mu_);
  map(p).insert_or_assign(std::move(k), std::move(v));
  return ok();
}

Result<std::optional<std::string>> InMemoryBackend::get(BackendPartition p, std::string_view key) const {
  std::shared_lock lock(mu_);
  const PartitionMap& m = map(p);
  auto it = m.find(key);
  if (it == m.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<std::vector<KeyValue>> InMemoryBackend::get_many(BackendPartition p, const std::vector<std::string>& keys) const {
  std::vector<KeyValue> out;
  std::shared_lock lock(mu_);
  const PartitionMap& m = map(p);
  for (const std::string& key : keys) {
    auto it = m.find(key);
    if (it != m.end()) out.emplace_back(key, it->second);
  }
  return out;
}

Status InMemoryBackend::del(BackendPartition p, std::string_view key) {
  std::unique_lock lock(mu_);
  PartitionMap& m = map(p);
  auto it = m.find(key);
  if (it != m.end()) m.erase(it);
  return ok();
}

Status InMemoryBackend::write_batch(std::vector<BackendWriteOp> ops) {
  std::unique_lock lock(mu_);
  for (BackendWriteOp& op : ops) {
    if (auto* put = std::get_if<BackendWriteOp::Put>(&op.op)) {
      map(put->partition).insert_or_assign(std::move(put->key), std::move(put->value));
    } else {
      const auto& d = std::get<BackendWriteOp::Delete>(op.op);
      PartitionMap& m = map(d.partition);
      auto it = m.find(d.key);
      if (it != m.end()) m.erase(it);
    }
  }
  return ok();
}

}  // namespace quelm
