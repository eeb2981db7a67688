// Config: the configuration of one keyspace-store database: its folder, the block cache and
// descriptor table all of its trees share, the journal's size limit and compression, the
// worker count, the memtables' shared memory limit, per-keyspace compaction-filter and
// compression hooks and three flags. Built once on the opening thread and never changed
// afterwards, so readers need no lock; copies share the cache, the descriptor table and the
// hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "store/common/compression.h"
#include "store/lsm/config.h"
#include "store/table/cache.h"
#include "store/ostrel/error.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/keyspace_options.h"

namespace quelm::ostrel {

// Makes a compaction filter for each compaction run of a tree (the tree's own type); the store
// only passes it on.
using store::lsm::CompactionFilterFactory;
// Keyspace name -> the factory for that keyspace, or none to keep its options' own.
using CompactionFilterFactories =
    std::function<std::shared_ptr<CompactionFilterFactory>(std::string_view keyspace_name)>;
// Keyspace name -> the data blocks' compression per level of a keyspace being created, or none
// for the default policy.
using CompressionChoice = std::function<std::optional<CompressionPolicy>(std::string_view keyspace_name)>;

inline constexpr uint64_t kDefaultCacheBytes = 33'554'432;
inline constexpr size_t kDefaultDescriptorTableFiles = 900;
inline constexpr uint64_t kDefaultMaxJournalingSize = 536'870'912;
inline constexpr size_t kDefaultJournalCompressionThreshold = 4096;
inline constexpr size_t kMaxDefaultWorkers = 4;
inline constexpr uint64_t kDefaultWriteBufferLimit = 64 * 1024 * 1024;

struct Config {
  // The database folder: absolute, symbolic links not resolved.
  std::string path;
  std::shared_ptr<store::Cache> cache;
  std::shared_ptr<store::DescriptorTable> descriptor_table;  // may be null
  // While the journals on disk total at least this, keyspaces pinning the oldest rotate.
  uint64_t max_journaling_size_in_bytes = kDefaultMaxJournalingSize;
  // The active journal is sealed at the first flush after it holds more than this. Tests
  // lower it to reach journal rotation with little data.
  uint64_t journal_rotation_threshold = journal::kRotationThreshold;
  // The memtable size limit of the keyspaces this database creates (stored with each, so a
  // reopened keyspace keeps its own). Tests lower it to seal memtables often.
  uint64_t max_memtable_size = kDefaultMaxMemtableSize;
  // The memory all the keyspaces' memtables may hold together (active and sealed, counted as
  // Memtable::memory_usage), however many keyspaces there are: past seven eighths of it the
  // largest active memtable is sealed for a flush, and at the limit writers wait for flushes
  // (write_buffer.h). 0: no database-wide limit.
  uint64_t write_buffer_limit = kDefaultWriteBufferLimit;
  size_t worker_threads = 1;
  store::CompressionType journal_compression_type = store::CompressionType::Lz4;
  // Values of at least this many bytes are journaled compressed; 0 compresses nothing.
  size_t journal_compression_threshold = kDefaultJournalCompressionThreshold;
  std::shared_ptr<const CompactionFilterFactories> compaction_filter_factories;  // may be null
  // The data-block compression of the keyspaces this database creates, by name (stored with
  // each, so a reopened keyspace keeps its own whatever this says then; a table records its own
  // compression). Null: the default policy for all.
  CompressionChoice data_block_compression;
  // Delete the store's own files when the database is dropped (version, lock, journals and
  // keyspaces). Never the folder itself: in this product it is the database directory, which
  // holds other files too. A read-only store deletes nothing.
  bool temporary = false;
  // Write batches do not persist the journal on commit.
  bool manual_journal_persist = false;
  // Opens an existing store for reading: its journals are replayed into memory and nothing the
  // folder holds changes (no torn tail cut, no flush, no compaction, no journal or folder
  // deleted, no worker started), so that a reader never destroys what a later writable open
  // needs, and another reader may read the same files beside it (its locks are shared). The
  // caller writes nothing. A folder without a store or without its keyspaces folder is
  // refused, and neither a missing journal nor a missing keyspace is created.
  bool read_only = false;
  // When a recovering open stops waiting for the folder's locks: its three attempts, 100 ms
  // apart, end sooner once this has passed (the first is always made). None: no such bound. The
  // caller's open shares one deadline among all its lock waits.
  std::optional<std::chrono::steady_clock::time_point> lock_deadline;
  // The calls the store's files go through (the folder, its control files, journals and
  // trees); never null. Tests fail them here.
  std::shared_ptr<FileOps> file_ops;

  // The defaults for the folder at `path` (made absolute against the working directory), its
  // files going through `file_ops`. Fails for an empty path, or a relative one when the
  // working directory is unreadable.
  static KeyspaceResult<Config> create(std::string_view path, std::shared_ptr<FileOps> file_ops);
};

// min(processors, 4); 1 when the processor count is unknown.
size_t default_worker_threads(std::optional<size_t> available_processors);
// The processors this process may run on, if the platform tells.
std::optional<size_t> available_processors();

}  // namespace quelm::ostrel
