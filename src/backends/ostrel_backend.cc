#include "backends/ostrel_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backends/log_targets.h"
#include "base/log.h"
#include "store/common/internal_key.h"
#include "store/ostrel/write_batch.h"

namespace quelm {

static_assert(kMaxBackendKeyBytes == store::kMaxUserKeyLen, "the engine's key limit is the keyspace store's");

namespace {

// The journal's widest value length field.
constexpr size_t kMaxValueLength = UINT32_MAX;

Status check_value(std::string_view value) {
  if (value.size() > kMaxValueLength) {
    return fail(Error::invalid_input(fmt::format("a value is at most {} bytes long, not {}", kMaxValueLength, value.size())));
  }
  return ok();
}

template <class T>
Result<T> mapped(ostrel::KeyspaceResult<T> r) {
  if (!r) return fail(ostrel_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return std::move(*r);
  }
}

KeyValue copy_pair(const store::KvPair& pair) { return {std::string(pair.key.str()), std::string(pair.value.str())}; }

// The pairs of one keyspace from a key on, ending before the first key without the prefix.
class PrefixIterator final : public KeyValueIterator {
 public:
  PrefixIterator(std::string prefix, ostrel::KeyspaceIter iter) : prefix_(std::move(prefix)), iter_(std::move(iter)) {}

  std::optional<Result<KeyValue>> next() override {
    if (done_) return std::nullopt;
    std::optional<ostrel::KeyspaceResult<store::KvPair>> item = iter_.next();
    if (!item) {
      done_ = true;
      return std::nullopt;
    }
    if (!*item) return Result<KeyValue>(fail(ostrel_error(item->error())));
    if (!(*item)->key.str().starts_with(prefix_)) {
      done_ = true;
      return std::nullopt;
    }
    return Result<KeyValue>(copy_pair(**item));
  }

 private:
  std::string prefix_;
  ostrel::KeyspaceIter iter_;
  bool done_ = false;
};

}  // namespace

Error ostrel_error(const ostrel::Error& e) {
  // The file a damage's text names, put back as it was, opens the store again (what a Wal error
  // advises): the store reads its journals, tree pointers and version files only at the open,
  // which changes no file before its checks pass, and a table, which a read may find damaged
  // later, never changes once written.
  if (ostrel::is_damage(e)) return Error::wal_error(ostrel::damage_text(e));
  return Error::io_other("OstrelError: " + e.debug());
}

Result<std::shared_ptr<OstrelBackend>> OstrelBackend::open(ostrel::Config config) {
  std::shared_ptr<OstrelBackend> backend = QUELM_TRY(open_before_writing(std::move(config)));
  QUELM_TRY(backend->begin_writing());
  return backend;
}

Result<std::shared_ptr<OstrelBackend>> OstrelBackend::open_before_writing(ostrel::Config config) {
  const std::string path = config.path;
  const bool read_only = config.read_only;
  ostrel::KeyspaceResult<ostrel::Database> opened = ostrel::Database::open_before_writing(std::move(config));
  // The store's lock held elsewhere is the engine's busy folder, whichever lock met it.
  if (!opened && opened.error().get_if<ostrel::err::Locked>() != nullptr) {
    return fail(database_busy(path, read_only));
  }
  ostrel::Database db = QUELM_TRY(mapped(std::move(opened)));
  // All ten in one call: a new database registers them with one write of the meta keyspace.
  std::vector<std::string_view> names;
  for (size_t p = 0; p < kBackendPartitionCount; ++p) names.push_back(partition_name(BackendPartition(p)));
  std::vector<ostrel::Keyspace> keyspaces = QUELM_TRY(mapped(db.keyspaces(names)));
  log_info(kOstrelBackendTarget, fmt::format("Ostrel database opened at '{}'", path));
  return std::make_shared<OstrelBackend>(std::move(db), std::move(keyspaces));
}

namespace {

// The active journal's rotation threshold (the store's is 64,000,000 bytes). The journal
// holds every write since its rotation, those the tables hold too, and the open after a
// crash reads all of it: a session whose memtables stayed under the write buffer never
// rotated it, and 30,000 single puts (about 1.3 KB of journal each, the derived indexes'
// entries included) left 40 MB to read again. A rotation lists the sealed journal with its
// 64 MiB file, which alone reaches kMaxJournalingBytes, so the keyspaces holding its writes
// in memtables are asked to flush them at once and the journal is let go after their tables
// (the release's own order: marks raised, head rewritten and synced, then the deletion).
// Each rotation so costs a small table in each of those keyspaces, which compaction merges,
// and the journals on disk stay within about twice this beyond the tables.
constexpr uint64_t kJournalRotationBytes = uint64_t{16} << 20;

std::atomic<uint64_t> g_journal_rotation_for_testing{0};

}  // namespace

void OstrelBackend::set_journal_rotation_for_testing(uint64_t bytes) { g_journal_rotation_for_testing.store(bytes); }

Result<ostrel::Config> OstrelBackend::store_config(const std::filesystem::path& dir,
                                                   const std::shared_ptr<FileOps>& file_ops) {
  ostrel::Config config = QUELM_TRY(mapped(ostrel::Config::create(dir.string(), file_ops)));
  config.max_journaling_size_in_bytes = kMaxJournalingBytes;
  const uint64_t rotation = g_journal_rotation_for_testing.load();
  config.journal_rotation_threshold = rotation != 0 ? rotation : kJournalRotationBytes;
  config.write_buffer_limit = kWriteBufferBytes;
  config.data_block_compression = [](std::string_view) -> std::optional<store::lsm::CompressionPolicy> {
    return store::lsm::CompressionPolicy::all(store::CompressionType::Lz4);
  };
  return config;
}

Result<std::shared_ptr<StorageBackend>> ostrel_factory(const std::filesystem::path& dir, const Config& engine,
                                                       const std::shared_ptr<FileOps>& file_ops) {
  ostrel::Config config = QUELM_TRY(OstrelBackend::store_config(dir, file_ops));
  // A read-only database leaves the store's files as they are, the journals a clean close kept
  // among them; a writable one changes none of them until the engine's checks have passed
  // (begin_writing).
  config.read_only = engine.read_only;
  // The engine passes what is left of its open's lock deadline: the store's lock waits end
  // there too. Its own attempts span 200 ms, so a minute bounds it as well as any longer wait.
  config.lock_deadline = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(std::min<uint64_t>(engine.file_lock_timeout_ms, 60'000));
  return std::shared_ptr<StorageBackend>(QUELM_TRY(OstrelBackend::open_before_writing(std::move(config))));
}

Result<std::vector<KeyValue>> OstrelBackend::scan(BackendPartition p) const {
  ostrel::KeyspaceIter iter =
      QUELM_TRY(mapped(keyspace(p).range(store::Bound::unbounded(), store::Bound::unbounded())));
  std::vector<KeyValue> out;
  while (std::optional<ostrel::KeyspaceResult<store::KvPair>> item = iter.next()) {
    if (!*item) return fail(ostrel_error(item->error()));
    out.push_back(copy_pair(**item));
  }
  return out;
}

Result<std::unique_ptr<KeyValueIterator>> OstrelBackend::scan_prefix_iter(BackendPartition p,
                                                                          std::string_view prefix) const {
  // No key begins with a prefix longer than any key (a filter on a value too long to index);
  // the store would refuse the bound rather than find nothing.
  if (prefix.size() > kMaxBackendKeyBytes) {
    return std::unique_ptr<KeyValueIterator>(std::make_unique<VectorKeyValueIterator>(std::vector<KeyValue>{}));
  }
  const store::Bound start =
      prefix.empty() ? store::Bound::unbounded() : store::Bound::included(store::Slice(prefix));
  ostrel::KeyspaceIter iter = QUELM_TRY(mapped(keyspace(p).range(start, store::Bound::unbounded())));
  return std::unique_ptr<KeyValueIterator>(std::make_unique<PrefixIterator>(std::string(prefix), std::move(iter)));
}

Result<std::unique_ptr<KeyValueIterator>> OstrelBackend::scan_after_iter(BackendPartition p,
                                                                         std::string_view after) const {
  ostrel::KeyspaceIter iter = QUELM_TRY(
      mapped(keyspace(p).range(store::Bound::excluded(store::Slice(after)), store::Bound::unbounded())));
  return std::unique_ptr<KeyValueIterator>(std::make_unique<PrefixIterator>(std::string(), std::move(iter)));
}

Status OstrelBackend::put(BackendPartition p, std::string_view key, std::string_view value) {
  QUELM_TRY(check_value(value));
  return mapped(keyspace(p).insert(as_bytes(key), as_bytes(value)));
}

Result<bool> OstrelBackend::put_numbered(BackendPartition p, std::string_view key, uint64_t since,
                                         const std::function<std::string(uint64_t)>& value_of) {
  const auto bytes_of = [&](uint64_t n) {
    const std::string value = value_of(n);
    return Bytes(value.begin(), value.end());
  };
  return mapped(keyspace(p).insert_numbered(as_bytes(key), since, bytes_of));
}

Result<std::optional<std::string>> OstrelBackend::get(BackendPartition p, std::string_view key) const {
  std::optional<store::Slice> value = QUELM_TRY(mapped(keyspace(p).get(as_bytes(key))));
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(std::string(value->str()));
}

Result<std::vector<KeyValue>> OstrelBackend::get_many(BackendPartition p, const std::vector<std::string>& keys) const {
  // The keys are looked up in key order, at one read point, so that neighbouring lookups walk
  // the same memtable nodes and read in the table blocks they have loaded; the pairs are then
  // given back in request order. Keys given in order (the open's sorted reads) are not sorted
  // again.
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!std::is_sorted(keys.begin(), keys.end())) {
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  }
  std::vector<ByteView> sorted;
  sorted.reserve(keys.size());
  for (uint32_t i : order) sorted.push_back(as_bytes(keys[i]));
  std::vector<std::optional<std::string>> values(keys.size());
  QUELM_TRY(mapped(keyspace(p).get_many(sorted, [&](size_t j, std::optional<store::Slice> value) {
    if (value) values[order[j]].emplace(value->str());
  })));
  std::vector<KeyValue> out;
  for (size_t i = 0; i < keys.size(); ++i)
    if (values[i]) out.emplace_back(keys[i], std::move(*values[i]));
  return out;
}

Status OstrelBackend::del(BackendPartition p, std::string_view key) {
  return mapped(keyspace(p).remove(as_bytes(key)));
}

Status OstrelBackend::write_batch(std::vector<BackendWriteOp> ops) {
  ostrel::WriteBatch batch(db_);
  for (const BackendWriteOp& op : ops) {
    if (const auto* put = std::get_if<BackendWriteOp::Put>(&op.op)) {
      QUELM_TRY(check_value(put->value));
      batch.insert(keyspace(put->partition), as_bytes(put->key), as_bytes(put->value));
    } else {
      const auto& del = std::get<BackendWriteOp::Delete>(op.op);
      batch.remove(keyspace(del.partition), as_bytes(del.key));
    }
  }
  return mapped(std::move(batch).commit());
}

Status OstrelBackend::hold_writes_behind(LogDurability log) {
  auto gate = std::make_shared<ostrel::journal::WriteOutGate>();
  gate->log_durable = log.durable;
  gate->make_log_durable = [make = std::move(log.make_durable)]() -> std::optional<std::string> {
    Status s = make();
    if (s) return std::nullopt;
    return s.error().message();
  };
  return mapped(db_.hold_journal_behind(std::move(gate)));
}

Result<std::optional<HeldWrites>> OstrelBackend::held_writes() const {
  const std::optional<ostrel::journal::JournalMark> mark = QUELM_TRY(mapped(db_.held_journal_mark()));
  if (!mark) return std::optional<HeldWrites>();
  return std::optional<HeldWrites>(HeldWrites{mark->file, mark->position});
}

Status OstrelBackend::write_out_held(const HeldWrites& through) {
  return mapped(db_.write_out_journal_through({through.file, through.position}));
}

Status OstrelBackend::begin_writing() { return mapped(db_.begin_writing()); }

Status OstrelBackend::flush() { return mapped(db_.persist(ostrel::journal::PersistMode::SyncAll)); }

Status OstrelBackend::flush_to_tables() { return mapped(db_.flush_to_tables()); }

Status OstrelBackend::flush_for_close() { return mapped(db_.flush_for_close(0)); }

Result<std::optional<KeptJournal>> OstrelBackend::keep_journal_for_close(uint64_t max_bytes) {
  ostrel::KeyspaceResult<std::optional<ostrel::KeptJournal>> kept = db_.keep_journal_for_close(max_bytes);
  if (!kept) return fail(ostrel_error(kept.error()));
  if (!*kept) return std::optional<KeptJournal>();
  return std::optional<KeptJournal>(KeptJournal{(*kept)->id, (*kept)->length, (*kept)->checksum});
}

Status OstrelBackend::flush_internal_metadata_to_tables() {
  return mapped(db_.flush_keyspace_to_tables(keyspace(BackendPartition::InternalMetadata)));
}

std::string OstrelBackend::journal_description() const {
  return fmt::format("The keyspace store's journal (the \"<n>.jnl\" files in {})", db_.inner().config.path);
}

Status OstrelBackend::check_partition_files(BackendPartition p) const {
  const ostrel::Keyspace& space = keyspace(p);
  if (space.tree().is_blob()) return StorageBackend::check_partition_files(p);
  return mapped(space.check_table_blocks());
}

Status OstrelBackend::check_kept_journal(const KeptJournal& kept) const {
  return mapped(db_.check_kept_journal(ostrel::KeptJournal{kept.id, kept.length, kept.checksum}));
}

}  // namespace quelm
