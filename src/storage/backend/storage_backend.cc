/*
 * Backend-independent parts of the storage interface: lock error text, partition names, node key
 * encoding, and default scans and checks that a backend may override. The defaults rest on
 * scan_prefix_iter, whose pairs come in ascending key order, and pass its first error on to their
 * caller. The numbered put rests instead on the sequence numbers a backend reports.
 */
#include "storage/backend/storage_backend.h"

#include <fmt/format.h>

namespace quelm {

Error database_busy(const std::filesystem::path& folder, bool read_only) {
  return err::DatabaseBusy{
      read_only ? fmt::format("Database at '{}' is locked exclusively by another process (writer). Cannot acquire "
                              "shared read-only lock within timeout.",
                              folder.string())
                : fmt::format("Database at '{}' is locked by another process. Cannot acquire exclusive writer lock "
                              "within timeout.",
                              folder.string())};
}

Status StorageBackend::check_kept_journal(const KeptJournal& kept) const {
  return fail(Error::generic(fmt::format(
      "corrupt storage: a clean close left writes in journal {} ({} bytes), which this backend does not keep",
      kept.id, kept.length)));
}

Result<bool> StorageBackend::put_numbered(BackendPartition p, std::string_view key, uint64_t since,
                                          const std::function<std::string(uint64_t)>& value_of) {
  // The number is read before the put and nothing here reserves it, so another write in between
  // would make the value name the wrong number. With both sequences at 7 and `since` 7,
  // value_of(7) is stored; with `since` 6 a write has intervened and nothing is written.
  const std::optional<uint64_t> next = write_sequence();
  if (!next || written_sequence() != since) return false;
  QUELM_TRY(put(p, key, value_of(*next)));
  return true;
}

Status StorageBackend::check_partition_files(BackendPartition p) const {
  // The empty prefix matches every key. Each pair is dropped once read, so only one is held here
  // at a time, and the first error item becomes the returned status.
  const std::unique_ptr<KeyValueIterator> pairs = QUELM_TRY(scan_prefix_iter(p, ""));
  while (std::optional<Result<KeyValue>> item = pairs->next()) QUELM_TRY(std::move(*item));
  return ok();
}

std::string_view partition_name(BackendPartition p) {
  switch (p) {
    case BackendPartition::Default: return "default";
    case BackendPartition::TombstoneStorage: return "tombstone_storage";
    case BackendPartition::CompressedArchive: return "compressed_archive";
    case BackendPartition::Tombstones: return "tombstones";
    case BackendPartition::NamespaceIndex: return "namespace_index";
    case BackendPartition::PayloadIndex: return "payload_index";
    case BackendPartition::TextIndex: return "text_index";
    case BackendPartition::SparseIndex: return "sparse_index";
    case BackendPartition::InternalMetadata: return "internal_metadata";
    case BackendPartition::Versions: return "versions";
  }
  // Reached only by a value outside the ten enumerators, such as a bad cast from a stored byte.
  return "unknown";
}

std::string node_key(NodeId id) {
  const auto bytes = u128_to_le_bytes(id);
  return std::string(bytes.begin(), bytes.end());
}

// Reversing 16 bytes means reversing each 8-byte half and exchanging the halves. Id 1 becomes
// 2^120 and id 256 becomes 2^112, so 256 ranks below 1, just as its key (00 01 ...) sorts before
// 01 00 ....
NodeId node_key_rank(NodeId id) {
  const uint64_t low = __builtin_bswap64(static_cast<uint64_t>(id));
  const uint64_t high = __builtin_bswap64(static_cast<uint64_t>(id >> 64));
  return (static_cast<NodeId>(low) << 64) | high;
}

std::optional<Result<KeyValue>> VectorKeyValueIterator::next() {
  if (pos_ >= items_.size()) return std::nullopt;
  // The pair is moved out, so each can be handed out only once; calls after the last keep giving
  // nullopt.
  return Result<KeyValue>(std::move(items_[pos_++]));
}

namespace {

// The pairs of `inner` above `after`; an error item is passed on.
class SkippingIterator final : public KeyValueIterator {
 public:
  SkippingIterator(std::unique_ptr<KeyValueIterator> inner, std::string_view after)
      : inner_(std::move(inner)), after_(after) {}
  std::optional<Result<KeyValue>> next() override {
    while (true) {
      std::optional<Result<KeyValue>> item = inner_->next();
      // The order of these tests matters: the end and an error item carry no key, so both must
      // leave before the key is read below.
      if (!item || !*item || passed_) return item;
      if ((*item)->first > after_) {
        passed_ = true;
        return item;
      }
    }
  }

 private:
  std::unique_ptr<KeyValueIterator> inner_;
  // An owned copy, because the caller's string_view may be gone before the iterator is read.
  std::string after_;
  bool passed_ = false;  // keys ascend: once one is above, all that follow are
};

}  // namespace

Result<std::unique_ptr<KeyValueIterator>> Scannable::scan_after_iter(BackendPartition p, std::string_view after) const {
  auto all = QUELM_TRY(scan_prefix_iter(p, ""));
  return std::unique_ptr<KeyValueIterator>(std::make_unique<SkippingIterator>(std::move(all), after));
}

Result<std::vector<KeyValue>> Scannable::scan_prefix(BackendPartition p, std::string_view prefix) const {
  auto it = QUELM_TRY(scan_prefix_iter(p, prefix));
  std::vector<KeyValue> out;
  while (auto item = it->next()) {
    // An error part way discards the pairs collected so far, so a caller never takes a partial
    // list for a whole one.
    if (!*item) return tl::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace quelm
