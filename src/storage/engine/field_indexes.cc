/*
 * Fills the cardinality counts and the scalar index by decoding stored node metadata in one loop,
 * shared by the direct fill and the background one. The background pass takes the counts' mutex
 * anew for each pair, so writers get in between pairs. The two sides split the nodes by key:
 * reached_ marks how far the pass has come, and claimed_ holds nodes beyond it that writers have
 * taken over. A separate mutex guards only the end of the pass and its outcome.
 */
#include "storage/engine/field_indexes.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "storage/vstore/node_metadata.h"

namespace quelm {

Status fill_field_indexes(const StorageBackend& backend, CardinalityCounts* counts, ScalarIndex& scalar) {
  std::unique_ptr<KeyValueIterator> pairs = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::Default, ""));
  return fill_field_indexes_from(*pairs, counts, scalar);
}

namespace {

// Calls take_in(key, metadata) for each pair of `pairs` whose value decodes as node metadata,
// in their order, until they end, one fails (returned), or `stop` is set.
template <typename TakeIn>
Status for_each_node_metadata(KeyValueIterator& pairs, const std::atomic<bool>* stop, TakeIn&& take_in) {
  while (std::optional<Result<KeyValue>> item = pairs.next()) {
    // Tested after the fetch, so a pair read once stop is set is dropped and the pass still ends
    // with ok.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    const KeyValue pair = QUELM_TRY(std::move(*item));
    Result<NodeMetadata> metadata = deserialize_node_payload(as_bytes(pair.second));
    if (metadata) take_in(pair.first, *metadata);
  }
  return ok();
}

// The node id a key of the default partition names, when it is one.
std::optional<u128> node_id_of(std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  return u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data()));
}

void take_in(std::string_view key, const NodeMetadata& metadata, CardinalityCounts* counts, ScalarIndex& scalar) {
  // Counted before the key is looked at: metadata under a key that is not 16 bytes long is counted
  // but not indexed.
  if (counts != nullptr) counts->add(metadata.fields);
  if (const std::optional<u128> id = node_id_of(key)) {
    for (const auto& [name, field] : metadata.fields) scalar.insert(name, field, *id);
  }
}

}  // namespace

Status fill_field_indexes_from(KeyValueIterator& pairs, CardinalityCounts* counts, ScalarIndex& scalar,
                               const std::atomic<bool>* stop) {
  // A failed read returns here, before the cap below.
  QUELM_TRY(for_each_node_metadata(pairs, stop, [&](std::string_view key, const NodeMetadata& metadata) {
    take_in(key, metadata, counts, scalar);
  }));
  if (counts != nullptr) counts->cap();
  return ok();
}

void FieldIndexFill::start(std::unique_ptr<KeyValueIterator> pairs, std::shared_mutex& counts_mu,
                           CardinalityCounts& counts, ScalarIndex& scalar) {
  {
    std::lock_guard lock(mu_);
    ended_ = false;
  }
  {
    std::unique_lock lock(counts_mu);
    // Set before the thread exists, so a writer arriving ahead of the first pair already claims
    // its node.
    passing_ = true;
  }
  thread_ = std::thread([this, pairs = std::move(pairs), &counts_mu, &counts, &scalar] {
    Status outcome = run(*pairs, counts_mu, counts, scalar);
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    ended_ = true;
    ended_cv_.notify_all();
  });
}

Status FieldIndexFill::run(KeyValueIterator& pairs, std::shared_mutex& counts_mu, CardinalityCounts& counts,
                           ScalarIndex& scalar) {
  Status passed = for_each_node_metadata(pairs, &stop_, [&](std::string_view key, const NodeMetadata& metadata) {
    std::unique_lock lock(counts_mu);
    // Moves on for claimed nodes and other keys too, under the same lock as the fill, so a writer
    // never sees one without the other.
    reached_.assign(key);
    const std::optional<u128> id = node_id_of(key);
    if (id && claimed_.contains(*id)) return;  // written since the open: the writers list it
    take_in(key, metadata, &counts, scalar);
  });
  std::unique_lock lock(counts_mu);
  // Unlike the direct fill, this caps and ends the pass after a failure or a stop as well.
  counts.cap();
  passing_ = false;
  claimed_ = {};
  return passed;
}

bool FieldIndexFill::lists_stored_version(u128 id) {
  if (!passing_) return true;
  const std::array<uint8_t, 16> key = u128_to_le_bytes(id);
  // Compares key bytes, as the scan orders them, not ids: id 256 (bytes 0, 1, ...) sorts before id
  // 1 (bytes 1, 0, ...). While reached_ is empty, no node counts as reached.
  if (std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) <= std::string_view(reached_)) {
    return true;
  }
  // The first call for an id inserts it and returns false; a repeat returns true, since the first
  // writer has listed its version by then.
  return !claimed_.insert(id).second;
}

Status FieldIndexFill::wait() const {
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [this] { return ended_; });
  return outcome_;
}

std::optional<Status> FieldIndexFill::outcome() const {
  std::lock_guard lock(mu_);
  if (!ended_) return std::nullopt;
  return outcome_;
}

FieldIndexFill::~FieldIndexFill() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quelm
