/*
 * Keeps the history of SuperVersions, oldest at the front, and answers point reads from a single
 * one. A read picks the newest entry whose seqno lies below its own, then searches that entry's
 * memtables and tables from newest to oldest data, stopping at the first hit. The two collection
 * methods drop superseded entries and delete their version files, sparing those that the watermark
 * or the read points still need.
 */
#include "store/lsm/super_version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "base/log.h"
#include "store/common/hash.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/version_file.h"
#include "store/table/table.h"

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
  // Relies on the run's tables being sorted and not overlapping. With ranges [a, c] and [f, h],
  // key d skips the first table and lands on the second, whose min f is above d, so no table
  // matches.
  const auto it = std::partition_point(tables.begin(), tables.end(), [&](const TablePtr& t) {
    return Slice::compare_bytes(t->key_range().max.view(), key) < 0;
  });
  if (it == tables.end()) return nullptr;
  if (Slice::compare_bytes((*it)->key_range().min.view(), key) > 0) return nullptr;
  return it->get();
}

// Turns a tombstone into a miss. Callers must return this result at once: searching on into older
// data could bring the deleted value back.
std::optional<InternalValue> live(std::optional<InternalValue> entry) {
  if (entry && entry->is_tombstone()) return std::nullopt;
  return entry;
}

// The GC's deletion of a dropped entry's version file; one already gone is no error.
StoreStatus remove_version_file(const std::string& folder, const SuperVersion& entry, FileOps& ops) {
  log_event(LogLevel::Trace, kSuperVersionTarget,
            fmt::format("Removing version #{} (seqno={})", entry.version.id(), entry.seqno));
  const std::filesystem::path file = std::filesystem::path(folder) / version_file_name(entry.version.id());
  if (auto removed = remove_file(file, ops); !removed && removed.error().code != ENOENT) {
    return store::fail(removed.error());
  }
  return {};
}

}  // namespace

SuperVersions::SuperVersions(Version version) {
  // The first entry has seqno 0, so a read at 1 or above finds it.
  entries_.push_back(SuperVersion{std::make_shared<Memtable>(0), std::make_shared<const SealedMemtables>(),
                                  std::move(version), 0});
}

// Entries share memtables, so each is counted once, by address. The newest entry goes first: if it
// holds A and B and an older one holds B and C, B counts as newest and only C as superseded.
SuperVersions::MemtableMemory SuperVersions::memtable_memory() const {
  std::unordered_set<const Memtable*> seen;
  MemtableMemory memory;
  const auto count = [&](const MemtablePtr& m, uint64_t& into) {
    if (seen.insert(m.get()).second) into += m->memory_usage();
  };
  const SuperVersion& newest = entries_.back();
  count(newest.active_memtable, memory.newest);
  for (const MemtablePtr& m : *newest.sealed_memtables) count(m, memory.newest);
  for (size_t i = 0; i + 1 < entries_.size(); ++i) {
    count(entries_[i].active_memtable, memory.superseded);
    for (const MemtablePtr& m : *entries_[i].sealed_memtables) count(m, memory.superseded);
  }
  return memory;
}

StoreResult<SuperVersion> SuperVersions::get_version_for_snapshot(SeqNo seqno) const {
  if (seqno == 0 && !entries_.empty()) return entries_.front();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // The comparison is strict: with entries at 0, 5 and 9, a read at 9 takes entry 5 and a read
    // at 10 takes entry 9.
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
  // With entries at 0, 4, 8 and 12 and watermark 9, entry 8 is kept because a read at 9 needs it,
  // and 0 and 4 go. If none is below the watermark, nothing goes.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].seqno < gc_watermark) {
      keep_from = i;
      break;
    }
  }
  for (size_t dropped = 0; dropped < keep_from; ++dropped) {
    // The file goes before the entry, so after a failed removal the entry is still listed and a
    // later call tries again.
    QUELM_TRY(remove_version_file(folder, entries_.front(), ops));
    entries_.pop_front();
  }
  log_event(LogLevel::Trace, kSuperVersionTarget,
            fmt::format("Manifest GC done, version length now {}", entries_.size()));
  return {};
}

// Read points must be ascending, since the last is taken as the highest. With entries at 0, 3, 6,
// 9 and 12 and points 4 and 10, entries 3, 9 and 12 stay while 0 and 6 are dropped.
StoreStatus SuperVersions::keep_for_read_points(const std::string& folder, const std::vector<SeqNo>& read_points,
                                                FileOps& ops) {
  if (read_points.empty() || entries_.size() <= 1) return {};
  // The entry a read at `seqno` takes, as get_version_for_snapshot finds it.
  const auto entry_for = [&](SeqNo seqno) -> size_t {
    if (seqno == 0) return 0;
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].seqno < seqno) return i;
    }
    return 0;
  };
  std::vector<bool> keep(entries_.size(), false);
  for (size_t i = entry_for(read_points.back()); i < entries_.size(); ++i) keep[i] = true;
  for (size_t p = 0; p + 1 < read_points.size(); ++p) keep[entry_for(read_points[p])] = true;
  std::deque<SuperVersion> kept;
  StoreStatus status;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // After a failed removal the loop still runs to the end, because every remaining entry must be
    // moved into `kept` before it replaces the list.
    if (keep[i] || !status) {
      kept.push_back(std::move(entries_[i]));
      continue;
    }
    status = remove_version_file(folder, entries_[i], ops);
    if (!status) kept.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(kept);
  return status;
}

namespace {

StoreResult<std::optional<InternalValue>> get_entry(const SuperVersion& super_version, ByteView key, SeqNo seqno,
                                                    SortedReads* reads) {
  if (auto entry = super_version.active_memtable->get(key, seqno)) return live(std::move(entry));
  const SealedMemtables& sealed = *super_version.sealed_memtables;
  for (auto it = sealed.rbegin(); it != sealed.rend(); ++it) {
    if (auto entry = (*it)->get(key, seqno)) return live(std::move(entry));
  }
  // Computed only once the memtables have missed, then reused for every table probed.
  const uint64_t key_hash = hash64(key);
  for (const LevelPtr& level : super_version.version.levels()) {
    for (const RunPtr& run : level->runs()) {
      const TableHandle* table = candidate_table(*run, key);
      if (table == nullptr) continue;
      std::optional<InternalValue> entry = QUELM_TRY(
          reads != nullptr ? table->get(key, seqno, key_hash, reads->of(table)) : table->get(key, seqno, key_hash));
      if (entry) return live(std::move(entry));
    }
  }
  return std::nullopt;
}

}  // namespace

StoreResult<std::optional<InternalValue>> get_internal_entry_from_version(const SuperVersion& super_version,
                                                                         ByteView key, SeqNo seqno) {
  return get_entry(super_version, key, seqno, nullptr);
}

StoreResult<std::optional<InternalValue>> get_internal_entry_from_version(const SuperVersion& super_version,
                                                                         ByteView key, SeqNo seqno,
                                                                         SortedReads& reads) {
  return get_entry(super_version, key, seqno, &reads);
}

// Defined where table::LastDataBlock is a complete type, which destroying the owned blocks
// requires.
SortedReads::SortedReads() = default;
SortedReads::~SortedReads() = default;

// The tables a run meets are those of one version, some tens: looked up one after another.
table::LastDataBlock* SortedReads::of(const TableHandle* table) {
  // Tables are matched by handle address, so a handle must stay alive while this object is in use.
  for (auto& [handle, last] : tables_) {
    if (handle == table) return last.get();
  }
  // Each block has its own allocation, so pointers returned earlier stay valid as the list grows.
  return tables_.emplace_back(table, std::make_unique<table::LastDataBlock>()).second.get();
}

}  // namespace quelm::store
