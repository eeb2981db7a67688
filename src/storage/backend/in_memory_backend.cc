/*
 * Stores key-value pairs in ordered maps, one picked by map(p) for a partition, under a single
 * mutex that readers share and writers hold alone. Reads return copies, so a result stays
 * unchanged by later writes. scan and scan_prefix copy everything under one lock and so show a
 * single state, whereas the iterators lock once per page and can show writes made between pages.
 */
#include "storage/backend/in_memory_backend.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// The caller must hold mu_. Keys sharing a prefix lie next to each other, so the walk stops at the
// first mismatch: with prefix "ab", the keys "aa", "ab", "abc", "b" give "ab" and "abc".
std::vector<KeyValue> InMemoryBackend::copy_prefix_locked(BackendPartition p, std::string_view prefix) const {
  std::vector<KeyValue> out;
  const PartitionMap& m = map(p);
  for (auto it = m.lower_bound(prefix); it != m.end() && starts_with(it->first, prefix); ++it) out.push_back(*it);
  return out;
}

// The pairs with a prefix, from the start or after a key, a page at a time: each refill takes
// the shared lock, finds its place again by the last key returned, and copies one page.
class InMemoryBackend::PagedIterator final : public KeyValueIterator {
 public:
  static constexpr size_t kPageSize = 256;

  PagedIterator(const InMemoryBackend& backend, BackendPartition p, std::string_view prefix,
                std::optional<std::string> after)
      : backend_(backend), partition_(p), prefix_(prefix), last_(std::move(after)) {
    // The first page is copied at construction, so writes made after that do not show in it.
    refill();
  }

  std::optional<Result<KeyValue>> next() override {
    if (pos_ == page_.size()) {
      if (ended_) return std::nullopt;
      refill();
      // Keys that were there when the last page filled may have been deleted since, so a refill
      // can come back empty.
      if (page_.empty()) return std::nullopt;
    }
    // Must come before the move below, which empties the pair that the key is copied from.
    last_ = page_[pos_].first;
    return Result<KeyValue>(std::move(page_[pos_++]));
  }

 private:
  void refill() {
    page_.clear();
    pos_ = 0;
    std::shared_lock lock(backend_.mu_);
    const PartitionMap& m = backend_.map(partition_);
    // upper_bound needs no exact match, so the iteration resumes correctly even when the last key
    // has since been deleted. A key inserted behind that point is not shown.
    auto it = last_ ? m.upper_bound(*last_) : m.lower_bound(prefix_);
    for (; it != m.end() && starts_with(it->first, prefix_); ++it) {
      // Reached with a full page only when another match follows, so ended_ stays false. Exactly
      // 256 matches finish in one page; 257 need a second.
      if (page_.size() == kPageSize) return;
      page_.push_back(*it);
    }
    ended_ = true;
  }

  // Held by reference, so the backend must outlive its iterators.
  const InMemoryBackend& backend_;
  const BackendPartition partition_;
  const std::string prefix_;
  std::optional<std::string> last_;  // the key returned last (or to resume after)
  std::vector<KeyValue> page_;
  size_t pos_ = 0;
  bool ended_ = false;  // the page in hand is the last
};

Result<std::unique_ptr<KeyValueIterator>> InMemoryBackend::scan_prefix_iter(BackendPartition p,
                                                                            std::string_view prefix) const {
  return std::unique_ptr<KeyValueIterator>(std::make_unique<PagedIterator>(*this, p, prefix, std::nullopt));
}

Result<std::unique_ptr<KeyValueIterator>> InMemoryBackend::scan_after_iter(BackendPartition p,
                                                                           std::string_view after) const {
  return std::unique_ptr<KeyValueIterator>(std::make_unique<PagedIterator>(*this, p, "", std::string(after)));
}

Result<std::vector<KeyValue>> InMemoryBackend::scan_prefix(BackendPartition p, std::string_view prefix) const {
  std::shared_lock lock(mu_);
  return copy_prefix_locked(p, prefix);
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
  // A missing key is a success with an empty optional, distinct from a stored empty value.
  if (it == m.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<std::vector<KeyValue>> InMemoryBackend::get_many(BackendPartition p, const std::vector<std::string>& keys) const {
  std::vector<KeyValue> out;
  std::shared_lock lock(mu_);
  const PartitionMap& m = map(p);
  // Results follow the order of keys, not the map's: absent keys are left out, and a key listed
  // twice is returned twice.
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
  // Deleting a key that is not stored still succeeds.
  if (it != m.end()) m.erase(it);
  return ok();
}

Status InMemoryBackend::write_batch(std::vector<BackendWriteOp> ops) {
  // One lock covers the whole batch, so readers see none or all of it. Operations apply in order:
  // a put followed by a delete of the same key leaves it absent.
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
