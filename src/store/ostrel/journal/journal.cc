#include "store/ostrel/journal/journal.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <shared_mutex>

#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel::journal {

namespace {

namespace fs = std::filesystem;

// A file left at `path` by a crash during creation, or by a rotation whose preallocation or
// sync failed, was never written to: it holds no complete batch. Only such a file may be
// replaced; one holding a batch is refused (EEXIST).
KeyspaceStatus remove_if_unused(const std::string& path, FileOps& ops, const std::shared_ptr<FileOps>& shared) {
  if (!QUELM_TRY(path_exists(path, ops))) return {};
  if (QUELM_TRY(may_hold_batch(path, shared))) {
    const IoError e = IoError::from_errno(EEXIST, path);
    log_error("ostrel::journal::writer", fmt::format("Failed to create journal file at {}: {}", path, e.debug()));
    return ostrel::fail(e);
  }
  // Whatever it holds besides zeros and its head (which the new file gets again) is a torn
  // first batch: never acknowledged, but set aside all the same rather than destroyed.
  const uint64_t head_end = QUELM_TRY(read_journal_head(path, shared)) ? kHeadSize : 0;
  const ScopedFd fd = QUELM_TRY(open_fd(path, O_RDONLY, 0, ops));
  const uint64_t length = QUELM_TRY(fd_size(fd.get(), path, ops));
  if (const uint64_t written = QUELM_TRY(end_of_nonzero_bytes(fd.get(), 0, length, path, ops)); written > head_end) {
    const std::string copy = QUELM_TRY(copy_to_quarantine(path, 0, written, ops)).string();
    log_warn(kJournalTarget, "Set aside a journal file without a complete batch before replacing it",
             {{"path", path}, {"bytes", written}, {"copy", copy}});
  }
  log_debug(kJournalTarget, fmt::format("Replacing journal file without batches at {}", path));
  QUELM_TRY(remove_file(path, ops));
  return {};
}

// Creates a new journal file at `path`, replacing a leftover that holds no batch.
KeyspaceResult<Writer> create_journal_file(const std::string& path, const std::shared_ptr<FileOps>& ops,
                                           const std::optional<Entry::Head>& head = std::nullopt) {
  QUELM_TRY(remove_if_unused(path, *ops, ops));
  return Writer::create_new(path, ops, head);
}

// The id of the journal after the one at `path`.
KeyspaceResult<uint64_t> next_journal_id(const std::string& path) {
  const uint64_t id = QUELM_TRY(journal_id_of(path));
  if (id == UINT64_MAX) {
    log_error(kJournalTarget, fmt::format("Invalid journal file name: {}", path));
    return ostrel::fail(Error(err::JournalRecovery{RecoveryError::InvalidFileName}));
  }
  return id + 1;
}

}  // namespace

std::string journal_file_name(uint64_t id) { return fmt::format("{}.jnl", id); }

KeyspaceResult<uint64_t> journal_id_of(const std::string& path) {
  const std::optional<uint64_t> id = parse_journal_id(std::filesystem::path(path).filename().string());
  if (!id) {
    log_error(kJournalTarget, fmt::format("Invalid journal file name: {}", path));
    return ostrel::fail(Error(err::JournalRecovery{RecoveryError::InvalidFileName}));
  }
  return *id;
}

KeyspaceResult<bool> may_hold_batch(const std::string& path, const std::shared_ptr<FileOps>& ops) {
  JournalBatchReader reader(QUELM_TRY(JournalReader::open(path, ops)), JournalMode::Sealed);
  auto first = reader.next();
  return !first || first->has_value();
}

std::optional<uint64_t> parse_journal_id(std::string_view name) {
  constexpr std::string_view kSuffix = ".jnl";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  // Only the name journal_file_name gives: no sign, no leading zero.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

KeyspaceResult<std::shared_ptr<Journal>> Journal::create_new(const std::string& path, std::shared_ptr<FileOps> ops) {
  log_event(LogLevel::Trace, kJournalTarget, fmt::format("Creating new journal at {}", path));
  const fs::path folder = fs::path(path).parent_path();
  if (auto made = create_dirs(folder.empty() ? fs::path(".") : folder, *ops); !made) {
    const IoError e = IoError::from_errno(made.error().code, folder.string());
    log_error(kJournalTarget, fmt::format("Failed to create journal folder at {}: {}", folder.string(), e.debug()));
    return ostrel::fail(e);
  }
  Writer writer = QUELM_TRY(create_journal_file(path, ops));
  QUELM_TRY(sync_dir(folder.empty() ? fs::path(".") : folder, *ops));
  return std::make_shared<Journal>(std::move(writer));
}

std::shared_ptr<Journal> Journal::from_writer(Writer writer) { return std::make_shared<Journal>(std::move(writer)); }

Journal::~Journal() {
  log_event(LogLevel::Trace, kJournalTarget, "Dropping journal, trying to flush");
  if (auto r = persist(PersistMode::SyncAll); !r) {
    log_error(kJournalTarget, fmt::format("Flush error on drop: {}", r.error().debug()));
  } else {
    log_event(LogLevel::Trace, kJournalTarget, "Flushed journal successfully");
  }
}

KeyspaceStatus Journal::with_compression(store::CompressionType type, size_t threshold) {
  return with_writer([&](Writer& w) { w.set_compression(type, threshold); });
}

KeyspaceResult<std::string> Journal::path() const {
  Lock lock(*this);
  if (lock.poisoned()) return ostrel::fail(Error(err::Poisoned{}));
  return lock.writer().path();
}

KeyspaceStatus Journal::persist(PersistMode mode) {
  auto r = with_writer([mode](Writer& w) { return w.persist(mode); });
  if (!r) return ostrel::fail(r.error());
  return *r;
}

KeyspaceResult<JournalBatchReader> Journal::get_reader() const {
  const std::string active = QUELM_TRY(path());
  Lock lock(*this);
  return JournalBatchReader(QUELM_TRY(JournalReader::open(active, lock.writer().shared_ops())),
                            JournalMode::Active);
}

std::string Journal::debug() const {
  auto p = path();
  return p ? *p : std::string("<failed to read path>");
}

KeyspaceResult<bool> Journal::maybe_rotate(SharedJournalManager& manager, std::span<const KeyspaceRef> keyspaces,
                                           uint64_t max_journaling_size) {
  const WatermarkSource watermarks = [&] {
    std::vector<EvictionWatermark> out;
    for (const KeyspaceRef& ks : keyspaces) {
      if (const std::optional<uint64_t> seqno = ks->highest_memtable_seqno()) out.push_back({ks, *seqno});
    }
    return out;
  };
  return maybe_rotate_with(manager, watermarks, max_journaling_size);
}

KeyspaceResult<bool> Journal::maybe_rotate_with(SharedJournalManager& manager, const WatermarkSource& watermarks,
                                                uint64_t max_journaling_size, uint64_t rotation_threshold,
                                                WhileSealedListed while_listed) {
  Lock lock(*this);
  if (lock.poisoned()) return ostrel::fail(Error(err::Poisoned{}));
  Writer& writer = lock.writer();
  QUELM_TRY(writer.flush_buffer());
  if (writer.batch_bytes() <= rotation_threshold) return false;
  {
    // The journal a close keeps stays the active one (JournalManager::keep).
    const std::shared_lock<std::shared_mutex> manager_lock(manager.lock);
    if (manager.manager.keeps(writer.path())) return false;
    if (while_listed == WhileSealedListed::kWait && !manager.manager.sealed_journals().empty()) return false;
  }
  QUELM_TRY(rotate(writer, manager, watermarks, max_journaling_size));
  return true;
}

KeyspaceStatus Journal::rotate(Writer& writer, SharedJournalManager& shared, const WatermarkSource& source,
                               uint64_t max_journaling_size) {
  std::unique_lock<std::shared_mutex> manager_lock(shared.lock);
  std::vector<EvictionWatermark> watermarks = source();
  // The sync writes out whatever a gate held back (after making the log durable).
  QUELM_TRY(writer.persist(PersistMode::SyncAll));
  const uint64_t sealed_size = QUELM_TRY(fd_size(writer.file().fd(), writer.path(), writer.ops()));
  log_debug(kJournalTarget, fmt::format("Sealing active journal at {}, len={}B", writer.path(), sealed_size));
  const std::string sealed_path = writer.path();
  const uint64_t next_id = QUELM_TRY(next_journal_id(sealed_path));
  const std::string next_path = (fs::path(sealed_path).parent_path() / journal_file_name(next_id)).string();
  log_debug(kJournalTarget, fmt::format("Rotating active journal to {}", next_path));
  // The next file says where this one ends, so that recovery finds this one cut or emptied,
  // and which journal is the oldest needed: the oldest one listed, or this one.
  const uint64_t oldest_needed = shared.manager.sealed_journals().empty()
                                     ? next_id - 1
                                     : QUELM_TRY(journal_id_of(shared.manager.sealed_journals().front().path));
  const Entry::Head head{next_id, writer.position(), writer.last_seqno(), oldest_needed};
  // A failed earlier rotation may have left the next file behind; no batch ever went there.
  auto next = create_journal_file(next_path, writer.shared_ops(), head);
  // The next file's entry is durable before this one says it is sealed: a journal found newest
  // with a seal lost its successor. On a failure the writes go on here, after the seal if it
  // was written, and the next file is left for the next rotation to replace.
  if (!next) {
    writer.set_next_file_left();
    return ostrel::fail(next.error());
  }
  if (auto synced = sync_parent_dir(next_path, writer.ops()); !synced) {
    writer.set_next_file_left();
    return ostrel::fail(synced.error());
  }
  if (auto sealed = writer.write_seal(next_id - 1); !sealed) {
    writer.set_next_file_left();
    return sealed;
  }
  writer.replace_file(std::move(*next));
  shared.manager.enqueue(manager::Item{sealed_path, std::move(watermarks), sealed_size});
  if (!ask_to_release_oldest(shared.manager, max_journaling_size)) shared.release_dropped.store(true);
  return {};
}

KeyspaceStatus Journal::release_flushed(SharedJournalManager& shared) {
  Lock lock(*this);
  if (lock.poisoned()) return ostrel::fail(Error(err::Poisoned{}));
  Writer& writer = lock.writer();
  const std::unique_lock<std::shared_mutex> manager_lock(shared.lock);
  return shared.manager.maintenance([&](const manager::Item* kept) -> KeyspaceResult<bool> {
    if (!writer.has_head() && writer.next_file_left()) return false;
    const uint64_t oldest_needed = kept ? QUELM_TRY(journal_id_of(kept->path)) : QUELM_TRY(journal_id_of(writer.path()));
    // The trees' marks first: once a journal is gone, a tree whose mark names it would read
    // as older than the journals.
    QUELM_TRY(shared.manager.raise_marks(oldest_needed));
    if (writer.has_head()) QUELM_TRY(writer.record_oldest_needed(oldest_needed));
    return true;
  });
}

bool ask_to_release_oldest(const JournalManager& manager, uint64_t max_journaling_size) {
  if (manager.disk_space_in_bytes() < max_journaling_size || manager.sealed_journals().empty()) return true;
  bool offered = true;
  for (const EvictionWatermark& w : manager.sealed_journals().front().watermarks) {
    const std::optional<uint64_t> persisted = w.keyspace->highest_persisted_seqno();
    if (persisted && *persisted >= w.seqno) continue;
    log_info(kJournalTarget, fmt::format("Rotating {:?} to try to reduce journal size", w.keyspace->name()));
    offered = w.keyspace->request_rotation() && offered;
  }
  return offered;
}

void ask_again_to_release_oldest(SharedJournalManager& shared, uint64_t max_journaling_size) {
  if (!shared.release_dropped.load(std::memory_order_relaxed) || !shared.release_dropped.exchange(false)) return;
  const std::shared_lock lock(shared.lock);
  if (!ask_to_release_oldest(shared.manager, max_journaling_size)) shared.release_dropped.store(true);
}

std::string RecoveryResult::debug() const {
  std::string sealed_list;
  for (const auto& [id, path] : sealed) {
    if (!sealed_list.empty()) sealed_list += ", ";
    sealed_list += fmt::format("({}, {:?})", id, path);
  }
  return fmt::format("RecoveryResult {{ active: {}, sealed: [{}], was_active_created: {} }}",
                     active ? active->debug() : std::string("<failed to read path>"), sealed_list, was_active_created);
}

}  // namespace quelm::ostrel::journal
