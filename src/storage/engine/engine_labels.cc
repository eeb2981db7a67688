// The edge-label table, kept in the internal-metadata partition so that a label keeps its id
// and name across reopens: one entry per label, "edge_label/" and the id in ten decimal digits
// (so that entries list in id order), the name as value. A new label's entry is durable before
// its id is handed out, so no logged edge ever names an id whose label a crash could lose, and
// the next session never hands that id to another label.
#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

constexpr std::string_view kLabelKeyPrefix = "edge_label/";

std::string label_key(uint32_t id) { return fmt::format("{}{:010}", kLabelKeyPrefix, id); }

std::optional<uint32_t> label_id_of(std::string_view key) {
  const std::string_view digits = key.substr(kLabelKeyPrefix.size());
  uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.size() != 10) return std::nullopt;
  return id;
}

}  // namespace

Result<uint32_t> StorageEngine::intern_label(std::string_view label) {
  std::lock_guard lock(labels_mu_);
  if (std::optional<uint32_t> id = labels_.find(label)) return *id;
  // A read-only engine writes no edge, so a label it meets needs no entry.
  if (!read_only_) {
    const auto id = static_cast<uint32_t>(labels_.size());
    QUELM_TRY(backend_->put(BackendPartition::InternalMetadata, label_key(id), label));
    QUELM_TRY(backend_->flush());
  }
  return labels_.intern(label);
}

Result<LabelIntern> StorageEngine::read_labels(const StorageBackend& backend) {
  std::unique_ptr<KeyValueIterator> entries =
      QUELM_TRY(backend.scan_prefix_iter(BackendPartition::InternalMetadata, kLabelKeyPrefix));
  LabelIntern labels;
  while (std::optional<Result<KeyValue>> item = entries->next()) {
    const KeyValue entry = QUELM_TRY(std::move(*item));
    const std::optional<uint32_t> id = label_id_of(entry.first);
    if (!id || *id < labels.size()) {
      log_warn(kStorageTarget, "ignoring a malformed edge-label entry", {{"key", entry.first}});
      continue;
    }
    // Ids are handed out densely; a missing entry keeps its id taken, under a name no caller
    // gives, so that the labels after it keep theirs.
    while (labels.size() < *id) labels.restore(fmt::format("<missing label {}>", labels.size()));
    labels.restore(entry.second);
  }
  return labels;
}

}  // namespace quelm
