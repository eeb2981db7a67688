#include "store/lsm/super_version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "store/common/hash.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/version_file.h"

namespace quelm::store {

namespace {

void log_missing_snapshot(const std::deque<SuperVersion>& entries, SeqNo seqno) {
  if (!log_enabled()) return;
  log_error(kSuperVersionTarget, fmt::format("Failed to find a SuperVersion for snapshot with seqno={}", seqno));
  log_error(kSuperVersionTarget, "SuperVersions:");
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    log_error(kSuperVersionTarget, fmt::format("-> {}, seqno={}", it->version.id(), it->seqno));
  }
}

// The one table of `run` whose range can hold `key`, or nullptr.
const TableHandle* candidate_table(const Run& run, ByteView key) {
  const std::vector<TablePtr>& tables = run.tables();
  const auto it = std::partition_point(tables.begin(), tables.end(), [&](const TablePtr& t) {
    return Slice::compare_bytes(t->key_range().max.view(), key) < 0;
  });
  if (it == tables.end()) return nullptr;
  if (Slice::compare_bytes((*it)->key_range().min.view(), key) > 0) return nullptr;
  return it->get();
}

std::optional<InternalValue> live(std::optional<InternalValue> entry) {
  if (entry && entry->is_tombstone()) return std::nullopt;
  return entry;
}

}  // namespace

SuperVersions::SuperVersions(Version version) {
  entries_.push_back(SuperVersion{std::make_shared<Memtable>(0), std::make_shared<const SealedMemtables>(),
                                  std::move(version), 0});
}

StoreResult<SuperVersion> SuperVersions::get_version_for_snapshot(SeqNo seqno) const {
  if (seqno == 0 && !entries_.empty()) return entries_.front();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->seqno < seqno) return *it;
  }
  log_missing_snapshot(entries_, seqno);
  return store::fail(Error::unrecoverable());
}

StoreStatus SuperVersions::maintenance(const std::string& folder, SeqNo gc_watermark, FileOps& ops) {
  if (gc_watermark == 0 || entries_.size() <= 1) return {};
  log_event(LogLevel::Trace, kSuperVersionTarget, fmt::format("Running manifest GC with watermark={}", gc_watermark));
  // Position of the newest entry below the watermark; everything in front of it goes.
  size_t keep_from = 0;
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].seqno < gc_watermark) {
      keep_from = i;
      break;
    }
  }
  for (size_t dropped = 0; dropped < keep_from; ++dropped) {
    const SuperVersion& oldest = entries_.front();
    log_event(LogLevel::Trace, kSuperVersionTarget,
              fmt::format("Removing version #{} (seqno={})", oldest.version.id(), oldest.seqno));
    const std::filesystem::path file = std::filesystem::path(folder) / version_file_name(oldest.version.id());
    if (auto removed = remove_file(file, ops); !removed && removed.error().code != ENOENT) {
      return store::fail(removed.error());
    }
    entries_.pop_front();
  }
  log_event(LogLevel::Trace, kSuperVersionTarget,
            fmt::format("Manifest GC done, version length now {}", entries_.size()));
  return {};
}

StoreResult<std::optional<InternalValue>> get_internal_entry_from_version(const SuperVersion& super_version,
                                                                         ByteView key, SeqNo seqno) {
  if (auto entry = super_version.active_memtable->get(key, seqno)) return live(std::move(entry));
  const SealedMemtables& sealed = *super_version.sealed_memtables;
  for (auto it = sealed.rbegin(); it != sealed.rend(); ++it) {
    if (auto entry = (*it)->get(key, seqno)) return live(std::move(entry));
  }
  const uint64_t key_hash = hash64(key);
  for (const LevelPtr& level : super_version.version.levels()) {
    for (const RunPtr& run : level->runs()) {
      const TableHandle* table = candidate_table(*run, key);
      if (table == nullptr) continue;
      std::optional<InternalValue> entry = QUELM_TRY(table->get(key, seqno, key_hash));
      if (entry) return live(std::move(entry));
    }
  }
  return std::nullopt;
}

}  // namespace quelm::store
