// StorageEngine::open_with_config: a directory (or nothing, for a database kept in memory)
// becomes a running engine. Each step is a function below, in the order the open runs them.
//
// Three stages: init_storage (directory, lock file, schema, backend), init_indexes (index file,
// segments, rebuild of an empty index from segment 0) and recover_state (replay of the
// write-ahead log beyond the last checkpoint); then the cardinality counts and the scalar index
// are rebuilt from the default partition, on a thread of their own when the store's scans hold a
// snapshot (field_indexes.h), and an index a writable open rebuilt from records is saved once
// the engine stands (save_rebuilt_index). There is no half-open engine: a failed open releases
// everything it opened (files and directories it created stay).
//
// A writable open changes no file of an existing database before every check that can refuse it
// has passed: the backend recovers into memory, the segments are first opened to be checked
// only, the log inspected, the records read for replay, a segment cut short of its stored cursor
// judged, the stored records checked, and what is read after the first write (the edge labels,
// the partitions the check of the derived indexes reads) read once before it; only then are a
// missing schema file and data folder made, the backend's own writes begun
// (StorageBackend::begin_writing), the clean-close mark taken out, the index file's sum a save
// left pending put in place (the load only reads it), the segments opened to write,
// a cut segment's tail set aside, the log's crash tail repaired and the replay applied.
//
// What each phase of a writable open on disk needs (<-), in the order their verdicts are taken:
//   1 keyspace store recovered                         <- the locks
//   2 index file loaded; segments checked;             <- the locks             [beside 1]
//     without an index file, the log inspected from 0
//   3 clean-close mark; data folder; folder parts;     <- 1, 2
//     index offsets
//   4 plan: checkpoint read, the log inspected again   <- 1, 2
//     unless 2 guessed its checkpoint, replay read
//   5 log in step; cut tails judged                    <- 3, 4 (the index as loaded)
//   6 empty index rebuilt; then the stored records     <- 5 (the index), 1, 4's ids
//     checked against it, and the unplaced nodes
//   7 stored nodes of the replayed ids; the derived    <- 1, 4                 [beside 6]
//     partitions read for the check after the open
//   8 edge labels; then the first write and the replay <- every verdict
// A phase run beside another only reads, and its verdict waits for the one before it: a folder
// damaged in two places is refused for the one the one-by-one order meets first, and a refused
// open changes no file, whichever phase finished first.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "base/log.h"
#include "base/mapped_file.h"
#include "base/path_guard.h"
#include "index/index_persist.h"
#include "model/metrics.h"
#include "model/schema_file.h"
#include "model/vector_store_format.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/field_indexes.h"
#include "storage/engine/folder_stamps.h"
#include "storage/engine/index_rebuild.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/log_inspection.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/open_folders.h"
#include "storage/engine/record_locator.h"
#include "storage/engine/record_marks.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The pause between two attempts at a lock another open holds.
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);
// The open's own estimate of an index too large for the budget.
constexpr uint64_t kLargeIndexNodes = 10'000;

uint64_t ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

uint64_t ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// Step 5: read-only, the database must exist; writable, it is created with its parents, each
// synced into the folder above it: a power cut after the first acknowledged write must not
// take the new database's name (and every file in it) away.
Status prepare_database_dir(const fs::path& path, bool read_only, FileOps& ops) {
  if (read_only) {
    if (!QUELM_TRY(path_exists(path, ops))) return fail(Error::not_found("database_path", path.string()));
    return ok();
  }
  QUELM_TRY(create_dirs_durably(path, ops, 0777));  // under the umask
  return ok();
}

// Steps 6 and 7: opens `.quelm.lock` (a read-only open never creates it) and the database
// folder, and locks both, exclusive for a writer and shared for a reader, trying again while
// another open holds a conflicting lock until the open's lock `deadline` (past: one attempt).
// The folder's lock is what holds when the lock file was deleted and made again under a live
// writer (DatabaseLock).
Result<DatabaseLock> acquire_database_lock(const fs::path& path, bool read_only, Clock::time_point deadline,
                                           FileOps& ops) {
  const fs::path lock_path = path / kLockFileName;
  auto fd = read_only ? open_fd(lock_path, O_RDONLY, 0, ops) : open_fd(lock_path, O_RDWR | O_CREAT, 0666, ops);
  if (!fd) {
    if (read_only) return fail(Error::not_found("lock_file", lock_path.string()));
    return fail(Error(std::move(fd.error())));
  }
  DatabaseLock lock{std::move(*fd), QUELM_TRY(open_dir(path, ops))};
  const LockKind kind = read_only ? LockKind::Shared : LockKind::Exclusive;
  for (;;) {
    // Taking a lock this descriptor already holds again succeeds, so a retry after the file's
    // lock was had and the folder's was not is no different from the first attempt.
    if (QUELM_TRY(try_lock_fd(lock.file.get(), kind, lock_path.string(), ops)) &&
        QUELM_TRY(try_lock_fd(lock.folder.get(), kind, path.string(), ops))) {
      return lock;
    }
    const auto now = Clock::now();
    if (now >= deadline) return fail(database_busy(path, read_only));
    std::this_thread::sleep_for(std::min<Clock::duration>(kLockRetryPause, deadline - now));
  }
}

// Step 9. Whether the schema file is missing: a writable open makes it (make_missing_names)
// once nothing can refuse the open any more, so that a refused open of a database that lost
// it leaves it lost.
Result<bool> check_schema(const fs::path& path, bool read_only, FileOps& ops) {
  if (read_only) {
    QUELM_TRY(check_schema_compatibility(path, ops));
    return false;
  }
  const bool missing = !QUELM_TRY(read_schema_if_present(path, ops));
  log_info(kStorageTarget, fmt::format("Storage schema: version={} flags=0", kMaxSchemaVersion));
  return missing;
}

// Step 11. Whether the folder is missing, which a writable open makes with the schema file.
Result<bool> check_data_dir(const fs::path& data_dir, bool read_only, FileOps& ops) {
  const bool exists = QUELM_TRY(path_exists(data_dir, ops));
  if (read_only && !exists) return fail(Error::not_found("data_directory", data_dir.string()));
  return !exists;
}

// Whether the store holds a record (a node's metadata under its id).
Result<bool> store_holds_records(const StorageBackend& backend) {
  const std::unique_ptr<KeyValueIterator> pairs = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::Default, ""));
  while (std::optional<Result<KeyValue>> item = pairs->next()) {
    const KeyValue pair = QUELM_TRY(std::move(*item));
    if (pair.first.size() == kNodeKeySize) return true;
  }
  return false;
}

// A writable open of a database whose data folder is gone while its store holds records: every
// record's vector-store record lay in that folder, and a new empty one would serve none of them
// (an index rebuilt from empty segments finds none either). Refused before anything is made.
Status refuse_lost_data_dir(const StorageBackend& backend, const fs::path& data_dir) {
  if (!QUELM_TRY(store_holds_records(backend))) return ok();
  return fail(Error::wal_error(fmt::format(
      "the data folder {} is missing, but the store holds records whose vector-store records lay in it; restore "
      "the folder from a copy made before it was lost (no file was changed)",
      data_dir.string())));
}

// The schema file and the data folder when missing (a new database, or one that lost them),
// made at a writable open's first write. One sync of the database's folder makes both new
// names durable, before any file in the data folder can hold a record a later open needs.
Status make_missing_names(const fs::path& path, const fs::path& data_dir, bool schema_missing, bool data_dir_missing,
                          FileOps& ops) {
  if (!schema_missing && !data_dir_missing) return ok();
  if (schema_missing) QUELM_TRY(load_or_create_schema(path, ops));
  if (data_dir_missing) QUELM_TRY(create_dirs(data_dir, ops, 0777));  // under the umask
  QUELM_TRY(sync_dir(path, ops));
  return ok();
}

// What the open loaded of the index file.
struct IndexLoad {
  bool from_file = false;    // the index came from the file
  bool sum_pending = false;  // by the sum a save left pending, put in place at the first write
};

// Step 12: the saved index, else a fresh one. The file is mapped rather than read when the
// budget is under 16 GiB or the machine is a low-resource one. Changes no file.
std::shared_ptr<IndexPort> load_index(const fs::path& index_path, const Config& config, uint64_t budget,
                                      HardwareProfile profile, FileOps& ops, IndexLoad& load) {
  const bool map = config.index_mmap && (config.index_mmap_force || (budget >> 34) == 0 ||
                                         profile == HardwareProfile::LowResource);
  std::shared_ptr<IndexPort> index;
  LoadedIndexFile loaded = load_index_file(index_path, map, ops);
  load = IndexLoad{bool(loaded.index), loaded.sum_pending};
  if (loaded.index) {
    index = port_over(std::move(loaded.index));
    if (map) log_info(kStorageTarget, "HNSW Resource Governance: MMap backend activated (cold-start)",
                      {{"backend", "mmap"}});
  } else if (!map) {
    log_info(kStorageTarget, "HNSW Performance Mode: InMemory backend", {{"backend", "in-memory"}});
    index = new_in_memory_port();
  } else {
    log_info(kStorageTarget, "HNSW Resource Governance: MMap backend activated (fresh)", {{"backend", "mmap"}});
    index = port_over(CPIndex::init_default(IndexBackend::mmap_fresh(index_path)));
  }
  if (config.flat_threshold) index->set_flat_threshold(uint64_t{*config.flat_threshold});
  return index;
}

// Whether the worker pool has a thread to run a phase beside the opening one.
bool side_by_side_helps() { return tbb::this_task_arena::max_concurrency() > 1; }

// Runs `first` on the worker pool while the calling thread runs `second`, and returns once both
// are done: `first`'s failure, else `second`'s (`first` comes before `second` in the open's
// order). `second` is the phase whose memory goes before the open returns: glibc's malloc gives
// each thread an arena of its own, what a thread frees only a thread of that arena takes again,
// and the replay, the check after the open and the caller's own calls all run on the calling
// thread. With the two the other way round, a crash of 100,000 puts left some 30 MB free in a
// worker's arena that the replay could not use, and the open's peak was higher by about as much.
// Each is run isolated, so that a thread waiting for its own phase's loop slices never takes up a
// task of the other phase and holds its own phase back behind it: the calling thread never takes
// up `first` whole (before a worker has), nor the worker running `first` a slice of `second`.
// Alone (`together` false), `second` runs after `first`, and not at all when `first` failed.
Status side_by_side(bool together, const std::function<Status()>& first, const std::function<Status()>& second) {
  if (!together) {
    QUELM_TRY(first());
    return second();
  }
  Status earlier = ok();
  tbb::task_group group;
  group.run([&] { earlier = tbb::this_task_arena::isolate(first); });
  Status later = tbb::this_task_arena::isolate(second);
  group.wait();
  QUELM_TRY(std::move(earlier));
  return later;
}

// What a writable open reads of the data folder that needs nothing of the keyspace store, read
// beside the store's recovery: the index file, the segments checked as a writer would open them
// (changing nothing) and, without an index file, the log inspected from checkpoint 0, which a
// folder that never saved an index almost always stores (plan_recovery inspects again when it
// does not). Failures are kept, for the open to judge where the one-by-one order meets them.
struct DataFolderRead {
  std::shared_ptr<IndexPort> index;
  IndexLoad index_load;
  std::optional<Result<std::vector<std::unique_ptr<File>>>> segments;
  std::optional<LogInspection> log;
};

void read_data_folder(const fs::path& data_dir, const Config& config, uint64_t budget, HardwareProfile profile,
                      const std::shared_ptr<FileOps>& ops, DataFolderRead& out) {
  out.index = load_index(data_dir / kIndexFileName, config, budget, profile, *ops, out.index_load);
  // A segment shorter than its stored cursor is left to the verdict of judge_cut_tails.
  out.segments = SegmentRegistry::check_for_writer(data_dir, *ops, CutTail::Defer);
  if (!out.index_load.from_file) out.log = inspect_log(data_dir, config, ops, 0);
}

// After step 13: every record the loaded index places lies among its segment's records, and in
// segment 0 below its synced cursor. The index file is saved only after the segments are
// synced (their synced cursors stored), and a layout compaction removes it before it moves
// records, so an offset past a segment's records means the segment lost them: removed, or cut
// so short that its open took it for an unfinished creation and initialised it empty; and one
// past segment 0's synced cursor means that cursor was moved back (damage its header cannot
// show, in one an older release stored without the checksum) or the segment is from another
// moment, where the open would take the records the index places for a crash's tail. A
// writable open refuses the database (segment_damaged, naming the segment, a node and the
// offset) rather than lose those vectors without a word and append over them; a read-only open
// warns and reads what it can. A segment number beyond the four
// segment files is no offset any writer stores: the index file at `index_path` is refused.
Status check_index_offsets(const IndexPort& index, VstoreSegments& segments, const fs::path& index_path,
                           bool read_only) {
  std::vector<uint64_t> ends(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) ends[i] = segments.read(i)->cursor();
  // Segment 0's synced cursor when records lie past it: the records an index file places lay
  // below the synced cursor when it was saved, and the cursor only moves on.
  std::optional<uint64_t> synced;
  if (const std::optional<std::pair<uint64_t, uint64_t>> tail = segment0_crash_tail(segments)) synced = tail->first;
  for (u128 id : index.all_node_ids()) {
    const std::optional<uint64_t> offset = index.storage_offset_of(id);
    if (!offset) continue;
    const uint32_t segment = segment_of(*offset);
    const uint64_t record = record_offset_of(*offset);
    if (segment >= ends.size()) {
      if (read_only) continue;  // the read-only open opens only the segment files that exist
      return fail(Error::wal_error(fmt::format(
          "the index file {} is damaged: it places node {} in segment {}, and the vector store has {} segments; "
          "restore the file from a copy made before the damage (no file was changed)",
          index_path.string(), u128_to_string(id), segment, ends.size())));
    }
    const bool past_synced = segment == 0 && synced && record >= *synced;
    if (record >= kFirstRecordOffset && record < ends[segment] && !past_synced) continue;
    const std::string what =
        past_synced && record < ends[segment]
            ? fmt::format("the index places node {} at offset {}, past the segment's synced cursor {} (the records "
                          "end at {}), and an index file is saved only after the sync that stores it: the synced "
                          "cursor or the segment is wrong",
                          u128_to_string(id), record, *synced, ends[segment])
            : fmt::format("the index places node {} at offset {}, outside its records [{}, {}): the segment lost "
                          "records it held",
                          u128_to_string(id), record, kFirstRecordOffset, ends[segment]);
    const fs::path path = segments.read(segment)->path();
    if (!read_only) return fail(segment_damaged(path, what));
    log_warn(kStorageTarget,
             past_synced && record < ends[segment]
                 ? "the index places records past segment 0's synced cursor; they are read where it places them"
                 : "the index places records the vector store does not hold; they read as absent",
             {{"path", path.string()}, {"problem", what}});
    return ok();
  }
  return ok();
}

// Segment 0's records past its synced cursor that an index rebuild passed over as a crash's
// tail, by position and id.
using PassedOver = std::vector<std::pair<uint64_t, u128>>;

// What a walk of a segment's records found of one node.
struct RecordsOf {
  uint32_t count = 0;        // records naming it, live, dead or damaged
  uint64_t newest = 0;       // the position of the last of them
  bool newest_dead = false;  // that one verifies and carries a dead mark
  // The position of the newest verified record of the write the node's stored metadata names,
  // where the walk was given that write (NodeMetadata::spare_seq).
  std::optional<uint64_t> of_stored_write;
};

// A stored node an index rebuilt from segment 0 does not place, with the write its stored
// metadata names (0: none).
struct UnplacedNode {
  u128 id = 0;
  uint64_t stored_write = 0;
};

// Notes in seen[i] each record of `segment` in [from, end) that names ids[i] (`ids` sorted),
// and, where `stored_writes` is given (beside `ids`, 0 for none), the records of the write
// stored_writes[i]; `from` is a record's start.
void note_records(const File& segment, uint64_t from, uint64_t end, std::span<const u128> ids,
                  std::vector<RecordsOf>& seen, std::span<const uint64_t> stored_writes = {}) {
  bool strict = false;
  for (uint64_t r = from; r < end && end - r >= DiskNodeHeader::kSize;) {
    const RecordScanStep step = scan_step(segment, r, end, strict);
    if (step.record) {
      const auto it = std::lower_bound(ids.begin(), ids.end(), step.record->header.id);
      if (it != ids.end() && *it == step.record->header.id) {
        const size_t i = size_t(it - ids.begin());
        RecordsOf& of = seen[i];
        ++of.count;
        of.newest = step.record->offset;
        of.newest_dead = step.verified && step.record->header.is_deleted();
        if (step.verified && i < stored_writes.size() && stored_writes[i] != 0 &&
            step.record->header.write_seq == stored_writes[i]) {
          of.of_stored_write = step.record->offset;
        }
      }
    }
    r = step.next;
  }
}

// A folder whose parts are of one moment (segment_vouches_moment) can still hold a node whose
// records name no write (a release before records named them) and whose record of its stored
// write no segment keeps below the synced cursor: an open that could not place the node (every
// record of it behind a lost delete's mark, or a lost write's record taken for it) left it to
// read as absent, and a layout compaction, which copies only the records it places, left its
// records behind. It read as absent from then on, and reads so here.
constexpr std::string_view kRecordLostByOlderRelease =
    "stored nodes whose records name no write, of which no segment keeps the record of their stored write (a layout "
    "compaction left them behind): they read as absent, as they did before";

// Whether segment 0's header shows the folder's parts of one moment: sealed by a checksum over
// its synced cursor (version 3 on) and stamped by every flush, beside a store's checkpoint that
// carries a stamp, which the open compared with it (folder_stamps.h). Its synced cursor is then
// the last flush's, and the segment no older copy.
bool segment_vouches_moment(const File& segment0, uint64_t store_stamp) {
  return store_stamp != 0 && segment0.stored_version() >= kVectorStoreUnnamedVersion &&
         !segment0.written_by_older_release() && !segment0.header_doubted();
}

// The keyspace store takes a write only once the log has made it durable (its writes wait for
// the log's sync, StorageEngine::hold_backend_behind_log), and such a write either lies past the
// checkpoint, where the replay writes it again, or was made durable in segment 0 by the flush
// that stored the checkpoint, below the synced cursor that flush stored. So a node the store
// holds, that the replay does not write again, has a record below the synced cursor. One whose
// records all lie past it (the rebuild passed them over, `passed`) and none below, live, dead or
// damaged, shows that the synced cursor or the segment is wrong: a synced cursor moved back by
// damage the header cannot show (one an older release stored without the checksum), or a
// segment from another moment of the folder. Taken for a crash's tail, those records would be
// left out and marked dead: acknowledged writes gone without a word. A writable open refuses
// naming segment 0; a read-only open warns and serves those nodes from their newest records
// there. Only the records passed over are looked up in the store, and segment 0 below the tail
// is walked only for the nodes the store holds: a crash's tail holds none (the writes whose
// records it keeps were never durable in the log, so never in the store), and costs nothing.
// Where segment 0 vouches for the folder's moment (`moment_vouched`), neither a moved cursor nor
// another moment explains such nodes (kRecordLostByOlderRelease): left unplaced with a warning.
Status check_tail_vouched_for(IndexPort& index, VstoreSegments& segments, const StorageBackend& backend,
                              std::pair<uint64_t, uint64_t> tail, PassedOver passed, bool read_only,
                              bool moment_vouched) {
  // The newest record of each node the rebuild placed nowhere else.
  std::sort(passed.begin(), passed.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first > b.first;
  });
  PassedOver unplaced;
  for (size_t i = 0; i < passed.size(); ++i) {
    if (i > 0 && passed[i].second == passed[i - 1].second) continue;
    if (!index.storage_offset_of(passed[i].second)) unplaced.push_back(passed[i]);
  }
  if (unplaced.empty()) return ok();
  std::vector<std::string> keys;
  keys.reserve(unplaced.size());
  for (const auto& [position, id] : unplaced) keys.push_back(node_key(id));
  const std::vector<KeyValue> found = QUELM_TRY(backend.get_many(BackendPartition::Default, keys));
  // In request order: one pass pairs the answers with the keys.
  PassedOver stored;
  for (size_t i = 0, f = 0; i < unplaced.size(); ++i) {
    if (f < found.size() && found[f].first == keys[i]) {
      stored.push_back(unplaced[i]);
      ++f;
    }
  }
  if (stored.empty()) return ok();
  SegmentReadGuard seg0 = segments.read(0);
  {
    // A record of the node below the tail, whatever its state, leaves the tail's record possibly
    // of a write the log lost (a delete's dead mark that reached the disk without its log record,
    // a record the index refused): no verdict.
    std::vector<u128> ids;
    ids.reserve(stored.size());
    for (const auto& [position, id] : stored) ids.push_back(id);
    std::vector<RecordsOf> older(ids.size());
    note_records(*seg0, kFirstRecordOffset, tail.first, ids, older);
    PassedOver only_past;
    for (size_t i = 0; i < stored.size(); ++i) {
      if (older[i].count == 0) only_past.push_back(stored[i]);
    }
    stored = std::move(only_past);
  }
  if (stored.empty()) return ok();
  std::sort(stored.begin(), stored.end());
  const auto& [position, id] = stored.front();
  const std::string what = fmt::format(
      "the keyspace store holds node {}{} as written, and the log's replay does not write it again, but no record "
      "of it lies below the synced cursor {}: its newest lies at offset {} (the records end at {}); the store takes "
      "a write only once the log made it durable, and a write the replay does not make again was made durable "
      "below the synced cursor, so the synced cursor or the segment is wrong",
      u128_to_string(id), stored.size() > 1 ? fmt::format(" (and {} more nodes alike)", stored.size() - 1) : "",
      tail.first, position, tail.second);
  if (moment_vouched) {
    log_warn(kStorageTarget, kRecordLostByOlderRelease, {{"path", seg0->path().string()}, {"problem", what}});
    return ok();
  }
  if (!read_only) return fail(segment_damaged(seg0->path(), what));
  log_warn(kStorageTarget, "the records past segment 0's synced cursor are of writes the store holds; served as stored",
           {{"path", seg0->path().string()}, {"problem", what}});
  for (const auto& [at, node] : stored) {
    std::optional<HnswEntry> e = rebuild_entry_at(*seg0, node, make_index_offset(at, 0));
    if (!e) continue;
    QUELM_TRY(add_stored_node(index, e->id, std::move(e->bitset), std::move(e->vector), e->position, std::nullopt));
  }
  return ok();
}

// The keyspace store takes a write only once the log has made it durable, and a write the
// replay does not make again was made durable in segment 0 by the flush that stored the
// checkpoint. So a stored node that names its write, which the replay does not write again, has
// that write's record in segment 0: where none is (while records of the node name other
// writes), the segment lost it, or is from another moment of the folder than the store. A
// writable open refuses naming segment 0; a read-only open warns (the rebuild gave those nodes
// no vector).
Status check_named_writes_found(VstoreSegments& segments, std::vector<NamedWriteMissing> missing,
                                std::span<const u128> rewritten, bool read_only) {
  std::erase_if(missing, [&](const NamedWriteMissing& m) {
    return std::binary_search(rewritten.begin(), rewritten.end(), m.id);
  });
  if (missing.empty()) return ok();
  SegmentReadGuard seg0 = segments.read(0);
  const NamedWriteMissing& first = missing.front();
  const std::string what = fmt::format(
      "the keyspace store holds node {}{} as written by the write logged at position {}, and the log's replay does "
      "not write it again, but no record of that write is in the segment, though records of the node name other "
      "writes (the records end at {}, synced to {}); the store takes a write only once the log made it durable, and "
      "a write the replay does not make again was made durable in the segment, so the segment lost the record or is "
      "from another moment of the folder",
      u128_to_string(first.id), missing.size() > 1 ? fmt::format(" (and {} more nodes alike)", missing.size() - 1) : "",
      first.write_seq - 1, seg0->cursor(), seg0->stored_synced_cursor());
  if (!read_only) return fail(segment_damaged(seg0->path(), what));
  log_warn(kStorageTarget, "stored nodes without the record of their write: served without a vector",
           {{"path", seg0->path().string()}, {"problem", what}});
  return ok();
}

// Step 14: an index with no node is rebuilt from segment 0; whether the rebuild read a record
// (a writable open then saves the index, save_rebuilt_index).
//
// Segment 0's records past its synced cursor of nodes the replay does not write again
// (`rewritten`, sorted) belong to writes a crash lost: they are passed over, as the replay
// marks them dead after (so that a node's newest record is that of its acknowledged write),
// unless the keyspace store holds their nodes (check_tail_vouched_for).
Result<bool> rebuild_empty_index(IndexPort& index, VstoreSegments& segments, const StorageBackend& backend,
                                 const fs::path& index_path, std::span<const u128> rewritten, bool read_only,
                                 bool moment_vouched) {
  if (index.node_count() != 0) return false;
  const std::optional<std::pair<uint64_t, uint64_t>> tail = segment0_crash_tail(segments);
  IgnoredRecord lost;
  PassedOver passed;
  if (tail) {
    // Called in record order, from one thread.
    lost = [&](uint64_t position, u128 id) {
      if (position < tail->first || position >= tail->second ||
          std::binary_search(rewritten.begin(), rewritten.end(), id)) {
        return false;
      }
      passed.emplace_back(position, id);
      return true;
    };
  }
  storage::IndexRebuildReport report;
  std::vector<NamedWriteMissing> named_missing;
  {
    SegmentWriteGuard seg0 = QUELM_TRY(segments.vstore0());
    // Registered without links from kDeferredRebuildEntries nodes on: the engine's background
    // linker links them once the open has returned (start_deferred_links).
    report = QUELM_TRY(rebuild_hnsw_from_vstore_with_segment(index, *seg0, backend, index_path.string(), lost,
                                                             RebuildLinks::Deferred, &named_missing));
  }
  QUELM_TRY(check_named_writes_found(segments, std::move(named_missing), rewritten, read_only));
  if (tail && !passed.empty()) {
    QUELM_TRY(check_tail_vouched_for(index, segments, backend, *tail, std::move(passed), read_only, moment_vouched));
  }
  // Nothing shares the index yet: its nodes take the order a load of its file would give them,
  // where a search finds a node's neighbours close by (unless they wait for their links).
  renumber_breadth_first(index);
  metrics::raise_to_max(metrics::LAST_ANN_REBUILD_MS, report.duration_ms);
  metrics::raise_to_max(metrics::LAST_ANN_REBUILD_SCANNED_NODES, report.scanned_nodes);
  if (report.scanned_nodes > 0) {
    log_info(kStorageTarget, "Index reconstructed from File",
             {{"scanned_nodes", report.scanned_nodes},
              {"indexed_vectors", report.indexed_vectors},
              {"skipped_tombstones", report.skipped_tombstones},
              {"skipped_refused", report.skipped_refused},
              {"duration_ms", report.duration_ms}});
  }
  return report.scanned_nodes > 0;
}

// An older version's rotation, cut short after its intent, may have left the checkpoint of the
// files it replaced, above the fresh files' end: stored again as 0 before anything is appended,
// which it would otherwise hide from the next replay.
Status reset_checkpoint(StorageBackend& backend) {
  QUELM_TRY(backend.put(BackendPartition::InternalMetadata, kCheckpointKey, kZeroCheckpoint));
  return backend.flush();
}

// The log's options for the engine's writers. Every mode but 0 defers its syncs (group commit):
// the log counts which of its records are durable, a writer waits for a shared sync out of the
// insert lock when its mode asks it (ShardedWal::sync_due: threshold 1 always, threshold N once
// N records per shard are unsynced, mode 2 never), and the keyspace store is held behind the log
// (hold_backend_behind_log). Mode 0 syncs each append before it returns, ahead of every write
// that follows from it: the store is behind the log there by construction.
ShardedWalOptions wal_writer_options(const Config& config, const std::shared_ptr<FileOps>& ops) {
  ShardedWalOptions options;
  options.requested_shards = std::max<uint64_t>(config.wal_shards, 1);
  options.sync_mode = config.wal_sync_mode;
  options.buffer_size = config.wal_buffer_size ? *config.wal_buffer_size : kDefaultWalBufferSize;
  if (config.flush_threshold) options.flush_threshold = *config.flush_threshold;
  options.group_commit = true;
  options.file_ops = ops;
  return options;
}

// Fails the open when the clean-close mark names a journal the backend no longer holds as that
// close left it (clean_close.h): those writes are in no other file. A mark of that format that
// does not decode fails too: it cannot say what the journal held, and the journal may hold
// writes that no table does.
Status check_kept_journal(StorageBackend& backend, std::string_view mark) {
  const std::optional<CleanCloseMark> decoded = decode_clean_close_mark(mark);
  if (!decoded) {
    if (!clean_close_mark_may_name_journal(mark)) return ok();
    return fail(Error::wal_error(
        "the clean-close mark is damaged; the close that left it kept writes in a journal it no longer describes. The "
        "mark lies in the keyspace store's internal metadata: restore the database folder from a copy made after "
        "that close (no file was changed)"));
  }
  if (!decoded->journal) return ok();
  return backend.check_kept_journal(*decoded->journal);
}

// What the clean-close mark said of the store at the open.
struct CleanCloseAtOpen {
  bool present = false;  // a mark is stored: a writable open takes it out
  bool valid = false;    // the mark vouches for the store as it is: nothing was written since
  bool trusted = false;  // valid, and to be taken out by a writable open that may skip its checks
  std::optional<ClosedParts> parts;  // what a valid mark of format 3 records of the other parts
  // The journal the mark names, gone or changed (check_kept_journal): refused once the parts
  // of the folder were compared, so that a store older than the rest (whose older mark names a
  // journal a later session let go) is refused as that, with advice that works.
  std::optional<Error> kept_journal_lost;
};

// Reads the clean-close mark (clean_close.h): the mark and the backend's next number are read
// before anything is written, and the journal it names checked (a failure kept for the open to
// refuse with, kept_journal_lost). A mark that cannot be read fails the open, as it may name a
// journal; a damaged one that names none is ignored (and taken out all the same by a writable
// open).
Result<CleanCloseAtOpen> read_clean_close_mark(StorageBackend& backend, bool read_only) {
  const std::optional<uint64_t> next = backend.written_sequence();
  if (!next) return CleanCloseAtOpen{};
  const std::optional<std::string> mark =
      QUELM_TRY(backend.get(BackendPartition::InternalMetadata, kCleanCloseMarkKey));
  if (!mark) return CleanCloseAtOpen{};
  const bool valid = clean_close_mark_matches(*mark, *next);
  CleanCloseAtOpen out{true, valid, valid && !read_only, std::nullopt, std::nullopt};
  if (valid) out.parts = decode_clean_close_mark(*mark)->parts;
  if (Status kept = check_kept_journal(backend, *mark); !kept) out.kept_journal_lost = std::move(kept.error());
  return out;
}

// The refusal of a journal the clean-close mark names that is gone or changed. A mark that is
// not the store's last write was never the last close's (every open takes the mark out before
// it writes): the store's trees that hold it are older than its journals, put back from an
// older copy of the folder, and the journal it names was let go by a later session. The
// refusal then says so, since no journal put back would open the folder.
Error kept_journal_refusal(const CleanCloseAtOpen& closed, const fs::path& folder) {
  const Error& lost = *closed.kept_journal_lost;
  const auto* wal = lost.get_if<err::Wal>();
  if (closed.valid || wal == nullptr) return lost;
  return Error::wal_error(fmt::format(
      "{}. But the clean-close mark that names it is not the keyspace store's last write: the store's trees (the "
      "keyspaces folder {}) are from an older copy of the folder than its journals, and a later session let that "
      "journal go. Put the keyspaces folder back as it was before it was replaced, or restore the whole folder from "
      "one copy (no file was changed)",
      wal->error.msg, (folder / "keyspaces").string()));
}

// The parts of the folder as found before the first write, to be checked to be of one moment
// (folder_stamps.h): the store's flush stamp, each segment's stamp and cursors, and the loaded
// index file's stamp.
Result<FolderFound> find_folder_parts(const StorageBackend& backend, const fs::path& folder, VstoreSegments& segments,
                                      const fs::path& index_path, const IndexPort* loaded_index) {
  FolderFound found;
  found.folder = folder;
  found.store_stamp =
      decode_flush_stamp(QUELM_TRY(backend.get(BackendPartition::InternalMetadata, kCheckpointKey)));
  for (size_t i = 0; i < segments.size(); ++i) {
    SegmentReadGuard segment = segments.read(i);
    found.segments.push_back(SegmentFound{segment->path(), segment->stored_stamp(), segment->cursor(),
                                          segment->stored_synced_cursor(), segment->mode() != FileMode::Heap,
                                          segment->header_doubted(), segment->synced_cursor_checked(),
                                          segment->written_by_older_release(),
                                          segment->stored_version() < kVectorStoreUnnamedVersion});
  }
  found.index_path = index_path;
  if (loaded_index) {
    found.index_stamp = index_file_stamp(*loaded_index);
    found.index_by_older_release = !found.index_stamp;
    if (found.index_by_older_release) {
      log_warn(kStorageTarget,
               "index file written by an older release: it carries no flush stamp, so it is not compared with the "
               "rest of the folder; the next flush saves it at the current version",
               {{"path", index_path.string()}});
    }
  }
  return found;
}

// Takes the mark out of a writable store, the delete made durable, so that no later crash finds
// it: the open's first write, once every check has passed.
Status take_clean_close_mark(StorageBackend& backend, const CleanCloseAtOpen& closed) {
  if (!closed.present) return ok();
  if (!closed.valid) log_warn(kStorageTarget, "clean-close mark ignored: damaged or of another state");
  QUELM_TRY(backend.del(BackendPartition::InternalMetadata, kCleanCloseMarkKey));
  return backend.flush();
}

// Calls `take` with each node the default partition holds (a pair under a node key), in key
// order, until it fails; then the scan's own failure, if any.
Status for_each_stored_node(const StorageBackend& backend, const std::function<Status(u128, std::string)>& take) {
  const std::unique_ptr<KeyValueIterator> pairs = QUELM_TRY(backend.scan_prefix_iter(BackendPartition::Default, ""));
  while (std::optional<Result<KeyValue>> item = pairs->next()) {
    if (!*item) return fail(std::move(item->error()));
    KeyValue pair = std::move(**item);
    if (pair.first.size() != kNodeKeySize) continue;
    QUELM_TRY(take(u128_from_le_bytes(reinterpret_cast<const uint8_t*>(pair.first.data())), std::move(pair.second)));
  }
  return ok();
}

// Whether the record the store's node `id` reads at `index_offset` carries a dead mark; a live
// one is checked as a read of the node checks it.
Result<bool> check_stored_record(VstoreSegments& segments, const IndexPort& index, u128 id, uint64_t index_offset) {
  const std::optional<SharedRecord> record = QUELM_TRY(locate_record_shared(segments, index, id, index_offset));
  if (!record) return false;
  if (record->header.is_deleted()) return true;
  QUELM_TRY(verify_located_record(*record));
  return false;
}

// Before a writable open's first write: the records that the check of the derived indexes
// after it reads (every node of the store joined with its record, as a scan joins them) are
// whole, except those of the nodes the replay writes anew or deletes. Damage that check would
// meet only after the replay had appended records and the log been repaired would refuse an open
// that had changed files; here it refuses first, naming the segment file and the offset.
//
// Returns the stored nodes whose record the index points at carries a dead mark: deletes the
// crash cut short (lost_dead_marks). It passes the nodes the replay writes (`rewritten`); the
// stored nodes the index does not place, of the others, go to `unplaced` when given, each with
// the write its stored metadata names (0: none).
Result<std::vector<u128>> check_records_before_writes(const StorageBackend& backend, const IndexPort& index,
                                                      VstoreSegments& segments, std::span<const u128> rewritten,
                                                      std::vector<UnplacedNode>* unplaced) {
  // The pairs are scanned in key order, one window at a time; each window's records are checked
  // in slices side by side on the worker pool, and what the slices find is taken in key order:
  // the error is the one a pass over the pairs one by one meets first (a failed scan after the
  // pairs it gave, which are checked before it is reported).
  constexpr size_t kWindow = kRecordCheckWindow;
  constexpr size_t kSlice = kRecordCheckSlice;
  struct Slice {
    std::vector<u128> marked;
    std::vector<UnplacedNode> unplaced;
    std::optional<Error> error;
  };
  std::vector<u128> marked;
  std::vector<std::pair<u128, std::string>> window;
  const auto check_window = [&]() -> Status {
    std::vector<Slice> slices((window.size() + kSlice - 1) / kSlice);
    tbb::parallel_for(size_t{0}, slices.size(), [&](size_t i) {
      Slice& slice = slices[i];
      const size_t end = std::min(window.size(), (i + 1) * kSlice);
      for (size_t k = i * kSlice; k < end; ++k) {
        const auto& [id, value] = window[k];
        if (!deserialize_node_payload(as_bytes(value))) continue;
        const std::optional<uint64_t> offset = index.storage_offset_of(id);
        if (!offset) {
          if (unplaced != nullptr) slice.unplaced.push_back({id, named_write_of(as_bytes(value)).value_or(0)});
          continue;
        }
        // A damaged record is refused naming the segment's file and the offset (read_checked_record).
        Result<bool> dead = check_stored_record(segments, index, id, *offset);
        if (!dead) {
          slice.error = std::move(dead.error());
          return;
        }
        if (*dead) slice.marked.push_back(id);
      }
    });
    window.clear();
    for (Slice& slice : slices) {
      marked.insert(marked.end(), slice.marked.begin(), slice.marked.end());
      if (unplaced != nullptr) unplaced->insert(unplaced->end(), slice.unplaced.begin(), slice.unplaced.end());
      if (slice.error) return fail(std::move(*slice.error));
    }
    return ok();
  };
  Status scanned = for_each_stored_node(backend, [&](u128 id, std::string value) -> Status {
    if (std::binary_search(rewritten.begin(), rewritten.end(), id)) return ok();
    window.emplace_back(id, std::move(value));
    return window.size() == kWindow ? check_window() : ok();
  });
  // The pairs a failed scan gave are checked before its failure is reported.
  QUELM_TRY(check_window());
  QUELM_TRY(std::move(scanned));
  return marked;
}

// The nodes the default partition holds of those the replay writes (`rewritten`), each id with
// its node key's value, in key order: what the check of the derived indexes reads of the store's
// nodes (ReplayedWrites). A scan of its own, so that it can run beside the rebuild and the check
// of the records (check_records_before_writes), whose scan fails as this one does, first.
Result<std::vector<std::pair<u128, std::string>>> read_rewritten_stored(const StorageBackend& backend,
                                                                        std::span<const u128> rewritten) {
  std::vector<std::pair<u128, std::string>> stored;
  stored.reserve(rewritten.size());
  QUELM_TRY(for_each_stored_node(backend, [&](u128 id, std::string value) -> Status {
    if (std::binary_search(rewritten.begin(), rewritten.end(), id)) stored.emplace_back(id, std::move(value));
    return ok();
  }));
  return stored;
}

// What the segments hold of the stored nodes an index rebuilt from segment 0 leaves unplaced:
// segment 0's records below its synced cursor (all of them without a crash's tail), its records
// past it, and the other segments' records.
struct UnplacedRecords {
  std::vector<u128> ids;  // sorted
  std::vector<uint64_t> stored_writes;  // beside `ids`: the write each stored node names (0: none)
  std::vector<RecordsOf> below;
  std::vector<RecordsOf> past;
  std::vector<RecordsOf> elsewhere;
};

UnplacedRecords find_unplaced_records(VstoreSegments& segments, std::vector<UnplacedNode> unplaced) {
  UnplacedRecords found;
  std::sort(unplaced.begin(), unplaced.end(),
            [](const UnplacedNode& a, const UnplacedNode& b) { return a.id < b.id; });
  found.ids.reserve(unplaced.size());
  found.stored_writes.reserve(unplaced.size());
  for (const UnplacedNode& n : unplaced) {
    found.ids.push_back(n.id);
    found.stored_writes.push_back(n.stored_write);
  }
  found.below.resize(found.ids.size());
  found.past.resize(found.ids.size());
  found.elsewhere.resize(found.ids.size());
  const std::optional<std::pair<uint64_t, uint64_t>> tail = segment0_crash_tail(segments);
  for (size_t i = 0; i < segments.size(); ++i) {
    SegmentReadGuard segment = segments.read(i);
    const uint64_t end = segment->cursor();
    if (i != 0) {
      note_records(*segment, kFirstRecordOffset, end, found.ids, found.elsewhere);
      continue;
    }
    // The synced cursor is a record's start (File::recover_after_sync checks it).
    const uint64_t synced = tail ? tail->first : end;
    note_records(*segment, kFirstRecordOffset, synced, found.ids, found.below, found.stored_writes);
    note_records(*segment, synced, end, found.ids, found.past);
  }
  return found;
}

// Each unplaced node was written by a write whose log record was durable, and every write
// appends a record: the one the rebuild did not take is a record the index refused, one a dead
// mark hides (a delete cut at its log's sync: place_lost_deletes), one in a segment the rebuild
// does not read (the older layout's), or one past the synced cursor that check_tail_vouched_for
// judged. A node of which no segment holds any record at all shows a segment 0 from before the
// node's write (put back from an older copy of a folder whose checkpoint carries no flush stamp
// to show it) or records lost: refused naming segment 0, rather than open with the node's fields
// and no record.
Status check_unplaced_have_records(VstoreSegments& segments, const UnplacedRecords& found, bool moment_vouched) {
  size_t missing = 0;
  std::optional<u128> first;
  for (size_t i = 0; i < found.ids.size(); ++i) {
    if (found.below[i].count + found.past[i].count + found.elsewhere[i].count != 0) continue;
    if (!first) first = found.ids[i];
    ++missing;
  }
  if (!first) return ok();
  SegmentReadGuard seg0 = segments.read(0);
  const std::string what =
      fmt::format("the keyspace store holds node {}{} as written, and the log's replay does not write it again, but "
                  "no segment holds a record of it (segment 0's records end at {}, synced to {}): the segment lost "
                  "records, or is from an older copy of the folder than the store",
                  u128_to_string(*first), missing > 1 ? fmt::format(" (and {} more nodes alike)", missing - 1) : "",
                  seg0->cursor(), seg0->stored_synced_cursor());
  if (moment_vouched) {
    log_warn(kStorageTarget, kRecordLostByOlderRelease, {{"path", seg0->path().string()}, {"problem", what}});
    return ok();
  }
  return fail(segment_damaged(seg0->path(), what));
}

// An unplaced node whose only record below segment 0's synced cursor carries a dead mark, and
// of which no other segment holds a record, lost a delete cut at its log's sync: the store holds
// the node, so its write was made durable below the synced cursor, in that record, and the
// delete whose mark the page kept never was (the store's removal waits for the log). The index
// file would place that record, and the open take the mark back; without it the rebuild, which
// takes only live records, left the node to read as absent. It is placed there, and returned
// for take_back_lost_dead_marks. Its records past the cursor are of writes the log lost, which
// the replay marks dead.
//
// A node whose stored metadata names its write is placed at the newest record of that write
// below the cursor, however many of its records there carry marks: the store holds that write,
// so its record was made durable, and the delete that marked it never was (a failed write's undo
// marks only the record of the write the store did not take). The rebuild applies the same rule
// (place_named_writes), but only to the nodes it found a live record of, and a node deleted
// durably and written again, whose newer record a lost delete then marked, has none: left
// unplaced, it read as absent while the writes before that delete could be lost with it.
//
// A node whose records name no write, with more dead records below the cursor, is left
// unplaced, with a warning: a write that failed after appending its record has its undo mark
// that record dead and leaves the node's older record as the node, which a delete cut at its
// log's sync may then have marked too; only the index file says which record the store's fields
// belong to, and taking the newest could serve them beside another write's vector.
Result<std::vector<u128>> place_lost_deletes(IndexPort& index, VstoreSegments& segments,
                                             const UnplacedRecords& found) {
  RebuildScan scan;
  size_t undecided = 0;
  std::optional<u128> first_undecided;
  {
    SegmentReadGuard seg0 = segments.read(0);
    for (size_t i = 0; i < found.ids.size(); ++i) {
      const RecordsOf& below = found.below[i];
      uint64_t at = 0;
      if (below.of_stored_write) {
        at = *below.of_stored_write;
      } else {
        if (!below.newest_dead || found.elsewhere[i].count != 0) continue;
        if (below.count > 1) {
          if (!first_undecided) first_undecided = found.ids[i];
          ++undecided;
          continue;
        }
        at = below.newest;
      }
      std::optional<HnswEntry> e =
          rebuild_entry_at(*seg0, found.ids[i], make_index_offset(at, 0), DeadMarked::Taken);
      if (!e) continue;
      if (!e->vector.is_none()) ++scan.counts.indexed_vectors;
      scan.entries.push_back(std::move(*e));
    }
  }
  if (first_undecided) {
    log_warn(kStorageTarget,
             "open: a stored node whose records below the synced cursor carry dead marks reads as absent: without the "
             "index file nothing tells which of them its stored fields belong to",
             {{"id", u128_to_string(*first_undecided)}, {"nodes", undecided}});
  }
  std::vector<u128> placed;
  if (scan.entries.empty()) return placed;
  placed.reserve(scan.entries.size());
  for (const HnswEntry& e : scan.entries) placed.push_back(e.id);
  // A record whose vector the index refuses is left out, as the rebuild leaves it out.
  QUELM_TRY(add_rebuild_entries(index, std::move(scan)));
  std::erase_if(placed, [&](u128 id) { return !index.storage_offset_of(id); });
  return placed;
}

// After an index rebuilt from segment 0, the stored nodes (of those the replay does not write
// again) that it does not place, `unplaced`: checked to have records
// (check_unplaced_have_records), and those a lost delete's mark hid placed (place_lost_deletes),
// returned for the take-back. The segments are walked only when such a node is stored, which an
// undamaged folder gives only by a record the index refused or a lost delete's mark.
Result<std::vector<u128>> settle_unplaced(IndexPort& index, VstoreSegments& segments,
                                          std::vector<UnplacedNode> unplaced, bool moment_vouched) {
  if (unplaced.empty() || segments.size() == 0) return std::vector<u128>{};
  const UnplacedRecords found = find_unplaced_records(segments, std::move(unplaced));
  QUELM_TRY(check_unplaced_have_records(segments, found, moment_vouched));
  return place_lost_deletes(index, segments, found);
}

// A delete marks the node's record dead through the segment's mapping before its log record is
// synced, and the store waits for the log (hold_backend_behind_log). A crash before that sync
// loses the log record and the store's removal, while the kernel may have written the marked
// page back: the node is still stored, and its record reads as dead. That delete was never
// acknowledged and did not happen: its mark is taken back, as the delete's own undo takes it
// back when a step after the mark fails. Left in place, the record would read as absent until
// a layout compaction or an index rebuild took the node's older live record for it (a dead
// record never hides an older live one), serving the node's fields with an older vector.
Status take_back_lost_dead_marks(VstoreSegments& segments, const IndexPort& index, std::span<const u128> ids) {
  for (const u128 id : ids) {
    const std::optional<uint64_t> offset = index.storage_offset_of(id);
    if (!offset || segment_of(*offset) >= segments.size()) continue;
    const uint32_t segment = segment_of(*offset);
    const uint64_t position = record_offset_of(*offset);
    std::optional<DiskNodeHeader> h = segments.read(segment)->read_header(position);
    if (!h || h->id != id || !h->is_deleted()) continue;
    log_warn(kStorageTarget, "open: taking back the dead mark of a delete the log does not hold",
             {{"id", u128_to_string(id)}, {"offset", *offset}});
    h->flags &= ~kNodeFlagDeleted;
    QUELM_TRY(unmark_record(segments, DeadMark{segment, position, *h}));
  }
  return ok();
}

// Before a writable open's first write, when the check of the derived indexes runs after it:
// the files of the partitions that check reads (the four derived ones, and the internal
// metadata where their state records lie) checked as a read of each whole partition would
// find them. A table block damaged in them then refuses the open here, naming the table's file,
// rather than after the replay and the mark's removal wrote. The backend reads of its files what
// such a read would (the keyspace store: every block of the partition's tables), not what it
// holds in memory, and decodes no pair: the check after the first write reads the pairs.
//
// A caller that reads the four derived partitions after the open reads here instead what it will
// read of them (EngineOpenOptions::read_derived_partitions): whole, or after a crash only the
// entries of the keys the replay writes, failing alike, each block read once.
Status check_derived_partitions_before_writes(
    const StorageBackend& backend, const ReplayedWrites& replayed,
    const std::function<Status(const StorageBackend&, const ReplayedWrites&)>& read_derived) {
  if (read_derived) {
    QUELM_TRY(read_derived(backend, replayed));
  } else {
    for (const BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                                     BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
      QUELM_TRY(backend.check_partition_files(p));
    }
  }
  return backend.check_partition_files(BackendPartition::InternalMetadata);
}

}  // namespace

// Everything the open gathers before the record exists. Declared in release order, like the
// engine, so that a failed open releases the locks last.
struct StorageEngine::OpenParts {
  FolderClaim folder_claim;
  EngineProbes probes;
  std::shared_ptr<FileOps> file_ops;
  std::optional<uint64_t> repair_after_removals;
  bool read_only = false;
  uint64_t budget = 0;
  DatabaseLock lock;
  std::shared_ptr<ShardedWal> wal;
  SegmentRegistry registry;
  std::unique_ptr<VstoreSegments> segments;
  fs::path data_dir;
  CardinalityCounts counts;
  std::shared_ptr<ScalarIndex> scalar = std::make_shared<ScalarIndex>();
  uint64_t checkpoint = 0;  // the position below which the stored checkpoint covers the log
  uint64_t flush_stamp = 0;  // stored with the checkpoint (folder_stamps.h)
  uint64_t log_reach = 0;    // the store's record of the log's reach (folder_stamps.h)
  bool clean_close = false;  // a valid clean-close mark taken, and nothing replayed
  bool save_rebuilt_index = false;  // a writable open rebuilt the index from records
  std::shared_ptr<IndexPort> index;
  LabelIntern labels;
  Config config;
  std::shared_ptr<StorageBackend> backend;
};

StorageEngine::StorageEngine(OpenParts&& parts)
    : folder_claim_(std::move(parts.folder_claim)),
      probes_(std::move(parts.probes)),
      file_ops_(std::move(parts.file_ops)),
      read_only_(parts.read_only),
      memory_budget_(parts.budget),
      lock_(std::move(parts.lock)),
      scalar_index_(std::move(parts.scalar)),
      edge_index_(std::make_shared<EdgeIndex>()),
      quantization_governor_(std::make_shared<QuantizationGovernor>()),
      memory_governor_(std::make_shared<MemoryGovernor>(parts.budget)),
      wal_(std::move(parts.wal)),
      segment_registry_(std::move(parts.registry)),
      segments_(std::move(parts.segments)),
      data_dir_(std::move(parts.data_dir)),
      index_(std::move(parts.index)),
      config_(std::move(parts.config)),
      backend_(std::move(parts.backend)),
      partition_port_(std::make_unique<PartitionPort>(*backend_, &derived_ledger_)),
      opened_after_clean_close_(parts.clean_close),
      repair_after_removals_(parts.repair_after_removals) {
  cache_.cardinality.value = std::move(parts.counts);
  labels_ = std::move(parts.labels);
  checkpoint_position_.store(parts.checkpoint);
  flush_stamp_.store(parts.flush_stamp);
  log_reach_.store(parts.log_reach);
  // What the open wrote changes nothing a flush stamp tells apart: the clean-close mark's
  // removal, and the replay, whose records lie past the checkpoint (a flush then stores one
  // anyway). So a session that writes nothing leaves the stamp, and the segments, as they were.
  stamped_since_open_ = !parts.read_only;
  sequence_at_stamp_ = backend_->written_sequence();
  derived_ledger_.on_release([this] { flush_after_write(false); });
}

StorageEngine::~StorageEngine() = default;

// In every sync mode that defers the log's syncs (1, whatever QUELMDB_FLUSH_THRESHOLD, and 2):
// nothing of a write reaches the store's files before its log records are durable. A writer
// that does not wait for a sync (its mode does not ask one yet) leaves its store bytes held in
// memory; the store's own need to write them out (its held bytes grown past their bound, a
// flush, a memtable sealed, a journal rotated) makes the log durable first (make_durable). In
// sync mode 0 the log does not defer: each append is synced before the store takes the write.
Status StorageEngine::hold_backend_behind_log() {
  if (!wal_ || !wal_->defers_sync() || read_only_) return ok();
  // Weak: the backend may outlive the log at teardown, when nothing is held any more.
  const std::weak_ptr<ShardedWal> log = wal_;
  return backend_->hold_writes_behind(LogDurability{
      [log] {
        const std::shared_ptr<ShardedWal> l = log.lock();
        return !l || l->appended_durable();
      },
      [log]() -> Status {
        const std::shared_ptr<ShardedWal> l = log.lock();
        return l ? l->sync_through(l->sequence()) : ok();
      }});
}

Result<std::shared_ptr<StorageEngine>> StorageEngine::open_with_config(const fs::path& path,
                                                                       std::optional<Config> config,
                                                                       EngineOpenOptions options) {
  const auto start = Clock::now();
  OpenParts parts;
  parts.config = config ? std::move(*config) : Config::from_env();
  parts.probes = std::move(options.probes);
  parts.file_ops = options.file_ops;
  parts.repair_after_removals = options.repair_after_removals;
  parts.read_only = parts.config.read_only;
  const Config& cfg = parts.config;
  const HardwareCapabilities hardware = parts.probes.hardware();
  parts.budget = cfg.memory_limit ? *cfg.memory_limit : hardware.total_memory_bytes;
  QUELM_TRY(refuse_nul_in_path(path.native()));
  QUELM_TRY(prevent_path_traversal(path));

  ReplayOutcome replay;
  if (cfg.backend == BackendKind::InMemory) {
    // Nothing on disk: no directory, lock, schema, index file, segment files or log.
    parts.backend = std::make_shared<InMemoryBackend>();
    parts.index = new_in_memory_port();
    parts.segments = std::make_unique<VstoreSegments>(SegmentRegistry::create_in_memory());
  } else {
    FileOps& ops = *options.file_ops;
    // init_storage
    QUELM_TRY(prepare_database_dir(path, parts.read_only, ops));
    // One deadline for every lock wait of the open: this process's claim, the lock file and
    // folder, and the keyspace store's own locks.
    const Clock::time_point lock_deadline = lock_deadline_after(cfg.file_lock_timeout_ms);
    parts.folder_claim = QUELM_TRY(claim_database_folder(path, parts.read_only, lock_deadline, ops));
    parts.lock = QUELM_TRY(acquire_database_lock(path, parts.read_only, lock_deadline, ops));
    install_sigbus_handler();
    const bool schema_missing = QUELM_TRY(check_schema(path, parts.read_only, ops));
    // The backend recovers into memory: it changes none of its files before begin_writing. Its
    // lock waits get what is left of the open's deadline.
    Config backend_cfg = cfg;
    backend_cfg.file_lock_timeout_ms = ms_until(lock_deadline);
    parts.data_dir = path / kDataDirName;
    // Beside the store's recovery, a writable open reads what needs nothing of the store
    // (read_data_folder); it is judged below, where the one-by-one order meets it. The read is
    // the calling thread's: the log's decoded records go when the open returns, the memtables
    // the store recovers stay.
    DataFolderRead folder;
    Result<std::shared_ptr<StorageBackend>> created = fail(err::NotInitialized{});
    QUELM_TRY(side_by_side(
        !parts.read_only && side_by_side_helps(),
        [&]() -> Status {
          created = options.registry.create(cfg.backend, path, backend_cfg, options.file_ops);
          return ok();
        },
        [&]() -> Status {
          if (!parts.read_only) {
            read_data_folder(parts.data_dir, cfg, parts.budget, hardware.profile, options.file_ops, folder);
          }
          return ok();
        }));
    parts.backend = QUELM_TRY(std::move(created));
    // Nothing below writes to a file of an existing database until every check that can refuse
    // it has passed: the clean-close mark, the segments (checked as a writer would open them),
    // the index's offsets, the log and the store against it, the verdict on a segment cut short
    // of its stored cursor, the records and partitions the check of the derived indexes reads,
    // and the edge labels. A refused open leaves the backend's files, the log, the segments, the
    // index file with its sums and the mark as it found them, and makes no schema file or data
    // folder (only a new database's folder and its lock files, and a new backend's files, are
    // made first).
    const CleanCloseAtOpen closed = QUELM_TRY(read_clean_close_mark(*parts.backend, parts.read_only));
    // init_indexes
    const bool data_dir_missing = QUELM_TRY(check_data_dir(parts.data_dir, parts.read_only, ops));
    if (data_dir_missing) QUELM_TRY(refuse_lost_data_dir(*parts.backend, parts.data_dir));
    const fs::path index_path = parts.data_dir / kIndexFileName;
    IndexLoad index_load = folder.index_load;
    if (parts.read_only) {
      parts.index = load_index(index_path, cfg, parts.budget, hardware.profile, ops, index_load);
      parts.segments =
          std::make_unique<VstoreSegments>(QUELM_TRY(parts.registry.open_or_create(parts.data_dir, true, ops)));
    } else {
      parts.index = std::move(folder.index);
      parts.segments = std::make_unique<VstoreSegments>(QUELM_TRY(std::move(*folder.segments)));
    }
    const FolderFound found = QUELM_TRY(find_folder_parts(*parts.backend, path, *parts.segments, index_path,
                                                          index_load.from_file ? parts.index.get() : nullptr));
    QUELM_TRY(check_parts_not_behind(found, closed.parts));
    QUELM_TRY(check_index_offsets(*parts.index, *parts.segments, index_path, parts.read_only));
    // recover_state's checks: the log inspected and its replay read. The verdict on a segment
    // cut short of its cursor takes the log's writes from that inspection, and comes before the
    // rebuild below, for it asks whether an index was saved.
    RecoveryPlan plan = QUELM_TRY(plan_recovery_with(*parts.backend, parts.data_dir, cfg, parts.read_only,
                                                     closed.valid, options.file_ops, std::move(folder.log)));
    replay.checkpoint = plan.checkpoint;
    const uint64_t log_reach =
        decode_log_reach(QUELM_TRY(parts.backend->get(BackendPartition::InternalMetadata, kLogReachKey)));
    QUELM_TRY(check_store_not_behind(found, closed.parts));
    QUELM_TRY(check_log_in_step(path,
                                LogFound{parts.data_dir / kWalBaseName, plan.log_end.has_value(),
                                         plan.log_end.value_or(0), plan.checkpoint, plan.flush_stamp != 0},
                                log_reach, closed.parts.has_value()));
    if (closed.kept_journal_lost) return fail(kept_journal_refusal(closed, path));
    parts.flush_stamp = plan.flush_stamp;
    parts.log_reach = log_reach;
    if (!parts.read_only) QUELM_TRY(judge_cut_tails(plan, *parts.index, *parts.segments));
    // The check of the derived indexes runs unless a trusted mark and nothing replayed skip it.
    // It reads only the store and the plan, so it runs beside the rebuild of an empty index and
    // the check of the stored records, which need the index; its verdict is taken after theirs.
    // It is the calling thread's: what it reads goes with the check after the open, while the
    // rebuilt index stays.
    const bool rebuilding = parts.index->node_count() == 0;
    const bool checking = !parts.read_only && (!closed.trusted || !plan.records.empty());
    const std::vector<u128> rewritten = ids_replay_rewrites(plan);
    const bool moment_vouched =
        parts.segments->size() != 0 && segment_vouches_moment(*parts.segments->read(0), plan.flush_stamp);
    bool rebuilt = false;
    std::vector<u128> lost_deletes;
    QUELM_TRY(side_by_side(
        checking && side_by_side_helps(),
        [&]() -> Status {
          rebuilt = QUELM_TRY(rebuild_empty_index(*parts.index, *parts.segments, *parts.backend, index_path, rewritten,
                                                  parts.read_only, moment_vouched));
          if (!checking) return ok();
          std::vector<UnplacedNode> unplaced;
          lost_deletes = QUELM_TRY(check_records_before_writes(*parts.backend, *parts.index, *parts.segments, rewritten,
                                                               rebuilding ? &unplaced : nullptr));
          const std::vector<u128> placed =
              QUELM_TRY(settle_unplaced(*parts.index, *parts.segments, std::move(unplaced), moment_vouched));
          lost_deletes.insert(lost_deletes.end(), placed.begin(), placed.end());
          return ok();
        },
        [&]() -> Status {
          if (!checking) return ok();
          std::vector<std::pair<u128, std::string>> rewritten_stored =
              QUELM_TRY(read_rewritten_stored(*parts.backend, rewritten));
          const ReplayedWrites replayed{!closed.present, plan.checkpoint, plan.records, &plan.unfinished, rewritten,
                                        rewritten_stored};
          return check_derived_partitions_before_writes(*parts.backend, replayed, options.read_derived_partitions);
        }));
    parts.save_rebuilt_index = rebuilt && !parts.read_only;
    // The edge labels, which every open reads: here, before the first write, so that damage
    // where they lie refuses the open before it changes a file.
    parts.labels = QUELM_TRY(read_labels(*parts.backend));
    parts.clean_close = closed.trusted;
    if (!parts.read_only) {
      QUELM_TRY(make_missing_names(path, parts.data_dir, schema_missing, data_dir_missing, ops));
      QUELM_TRY(parts.backend->begin_writing());
      QUELM_TRY(take_clean_close_mark(*parts.backend, closed));
      // A failure is only warned of: the next load finds the same pair.
      if (index_load.sum_pending) (void)install_pending_sum(index_path, ops);
      // Now opened to write: missing tiers created, a creation cut short initialised, an
      // unfinished append's bytes cleared. The records stay where the checks found them; a cut
      // tail the checks accepted is set aside by apply_recovery. The checked files go first: held
      // while the writable ones are opened, each mapped page the checks touched would be
      // resident twice at the open's peak.
      parts.segments.reset();
      parts.segments = std::make_unique<VstoreSegments>(
          QUELM_TRY(parts.registry.open_or_create(parts.data_dir, false, ops, CutTail::Defer)));
      replay = QUELM_TRY(apply_recovery(plan, *parts.backend, *parts.index, *parts.segments, parts.data_dir, cfg,
                                        options.file_ops));
      QUELM_TRY(take_back_lost_dead_marks(*parts.segments, *parts.index, lost_deletes));
    }
    // A record replayed into the store reached it without its derived entries.
    if (replay.replayed != 0 || replay.open_txn) parts.clean_close = false;
    // That close synced the segments last, and nothing wrote to them after: a flush that finds
    // no change since the open has nothing to sync. A header whose synced cursor is not at the
    // records' end (0 aside: a file of a version without one) was not left so by a close, which
    // stores it there: its next flush stores it, so that this session's close mark, which
    // records the cursor, finds the header it describes at the next open.
    if (parts.clean_close) {
      for (size_t i = 0; i < parts.segments->size(); ++i) {
        SegmentWriteGuard segment = parts.segments->write(i);
        const uint64_t synced = segment->stored_synced_cursor();
        if (synced == 0 || synced == segment->cursor()) segment->assume_synced_at_open();
      }
    }
    if (!parts.read_only) {
      // The writers go on from the files as the preparation left them, without reading them again.
      parts.wal = QUELM_TRY(ShardedWal::open(parts.data_dir / kWalBaseName, wal_writer_options(cfg, options.file_ops),
                                             &plan.log_survey));
      // Segments this open created must keep their names before a checkpoint relies on their
      // records: one folder sync for them and the log's new files, the log's when it made one.
      bool segment_created = false;
      for (size_t i = 0; i < parts.segments->size(); ++i) segment_created |= parts.segments->read(i)->initialised();
      if (segment_created && !parts.wal->synced_folder_at_open()) QUELM_TRY(sync_dir(parts.data_dir, ops));
      if (replay.checkpoint_reset) QUELM_TRY(reset_checkpoint(*parts.backend));
      parts.checkpoint = replay.checkpoint;
      // A batch cut short left its transaction open: aborted, durably, before anything is
      // appended after it, which the next replay would otherwise drop with it.
      if (replay.open_txn) {
        QUELM_TRY(parts.wal->append(WalRecord{WalRecord::TxnAbort{*replay.open_txn}}));
        QUELM_TRY(parts.wal->sync_all());
      }
    }
  }

  // Start-up figures.
  metrics::raise_to_max(metrics::LAST_STARTUP_MS, ms_since(start));
  metrics::raise_to_max(metrics::LAST_WAL_REPLAY_MS, replay.duration_ms);
  metrics::raise_to_max(metrics::LAST_WAL_RECORDS_REPLAYED, replay.replayed);
  const uint64_t logical_bytes = parts.index->estimate_memory_bytes();
  // The mapped bytes' residency is not measured here: a mincore over every mapped segment took
  // 2-3% of the opening thread's time after a crash of 30,000 puts in a profile, and the gauge reads "not measured"
  // until the first flush measures it (operational_metrics measures it on every call).
  metrics::refresh_gauges({parts.index->total_nodes(), logical_bytes, std::nullopt, 0}, parts.probes.rss_virt());
  if (parts.index->total_nodes() > kLargeIndexNodes && logical_bytes > parts.budget / 2) {
    log_warn(kStorageTarget, "HNSW index exceeds 50% of memory budget",
             {{"hnsw_nodes", parts.index->node_count()},
              {"estimated_mb", logical_bytes / 1048576},
              {"effective_mb", parts.budget / 1048576}});
  }

  // A store whose scans hold a snapshot is read for the field indexes on a thread of their own
  // (FieldIndexFill), from pairs opened now, before anything can be written.
  std::unique_ptr<KeyValueIterator> field_pairs;
  if (parts.backend->scans_hold_a_snapshot()) {
    field_pairs = QUELM_TRY(parts.backend->scan_prefix_iter(BackendPartition::Default, ""));
  } else {
    QUELM_TRY(fill_field_indexes(*parts.backend, &parts.counts, *parts.scalar));
  }
  const std::vector<u128> warm_ids = warm_up_ids(*parts.index);
  const bool save_rebuilt = parts.save_rebuilt_index;
  std::shared_ptr<StorageEngine> engine(new StorageEngine(std::move(parts)));
  QUELM_TRY(engine->hold_backend_behind_log());
  if (save_rebuilt) QUELM_TRY(engine->save_rebuilt_index());
  engine->pending_field_pairs_ = std::move(field_pairs);
  engine->background_pending_ = true;
  engine->warm_up(warm_ids);
  if (!options.caller_starts_background) engine->start_background();
  return engine;
}

void StorageEngine::start_background() {
  if (!background_pending_) return;
  background_pending_ = false;
  if (pending_field_pairs_) {
    field_fill_.start(std::move(pending_field_pairs_), cache_.cardinality.mu, cache_.cardinality.value,
                      *scalar_index_);
  }
  start_deferred_links();
}

// A writable open whose index was rebuilt from segment 0's records saves it before it returns,
// by a flush's work (the backend, the segments, the index file, then the checkpoint). Until an
// index file holds the nodes, every crash's open rebuilds again, from each node's newest live
// record: a delete cut at its log sync whose dead mark reached the disk would then hide the
// node's newest record, and the rebuild take an older one (serving the newer write's fields
// with the older vector); only a node whose one record the mark hides is placed there again
// (place_lost_deletes). With the index saved, the next open finds the marked record the index
// places and takes the mark back (take_back_lost_dead_marks). A cut inside this
// leaves what any flush cut leaves: the previous checkpoint, and the index file saved or not.
// The log is left as it is, for the next flush's rotation to free: the open pays no rotation's
// syncs, and a failed save leaves the open refused. A new database, whose rebuild read no
// record, pays nothing.
Status StorageEngine::save_rebuilt_index() {
  const auto start = Clock::now();
  {
    std::lock_guard checkpoint(checkpoint_mu_);
    // No writer yet: the whole of it under one hold, the index saved from the live one.
    Result<InsertLock> lock = lock_insert("acquire insert_lock in open (rebuilt index saved)");
    if (!lock) return fail(std::move(lock.error()));
    QUELM_TRY(flush_locked(std::nullopt));
  }
  log_info(kStorageTarget, "open: the rebuilt index saved", {{"duration_ms", ms_since(start)}});
  return ok();
}

}  // namespace quelm
