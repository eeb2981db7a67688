// Flush: the sealed memtables of a tree become one new run of level-0 tables (and, in a blob
// tree, blob files for the values of at least the separation threshold), installed by
// register_tables. The caller holds the tree's flush lock for the whole call; the version
// history is held only while the sealed memtables are taken, never during file I/O.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "store/lsm/blob_tree.h"
#include "store/lsm/compaction_stream.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/open_files.h"
#include "store/lsm/pending_files.h"
#include "store/lsm/sources.h"
#include "store/lsm/tree.h"
#include "store/table/blob_writer.h"
#include "store/table/table.h"
#include "store/table/table_multi_writer.h"

namespace quelm::store {

namespace {

// Every per-level policy is read at this entry. With the default data block compression of None
// then Lz4, for example, flushed tables are uncompressed.
constexpr size_t kFlushLevel = 0;

using FlushStream = CompactionStream<Merger<DoubleEndedSource>>;

// The sealed memtables a flush writes, taken under the version history's lock.
struct SealedInput {
  // Handed to register_tables with the finished tables. A memtable sealed after these were taken
  // is not listed, so it stays for a later flush.
  std::vector<uint64_t> ids;
  // Sum of the memtable sizes, which a successful flush returns; it is not the size of the files
  // written.
  uint64_t bytes = 0;
  std::vector<std::unique_ptr<DoubleEndedSource>> sources;
};

// Returns nothing when no memtable is sealed, which lets a flush end before it creates a writer or
// a file. The lock is a local, so it is released on return, with the ids and sources already
// gathered from one and the same super version.
std::optional<SealedInput> take_sealed(const Tree& tree) {
  VersionHistoryLock lock = tree.get_version_history_lock();
  const SealedMemtables& sealed = *lock.super_versions().newest().sealed_memtables;
  if (sealed.empty()) return std::nullopt;
  SealedInput in;
  for (const MemtablePtr& m : sealed) {
    in.ids.push_back(m->id());
    in.bytes += m->size();
    in.sources.push_back(std::make_unique<PlainSource<MemtableIter>>(MemtableIter(m)));
  }
  log_debug(kAbstractTreeTarget, fmt::format("Flushing sealed memtables {} to table(s)", in.ids));
  return in;
}

std::string tables_folder(const Tree& tree) { return (std::filesystem::path(tree.config().path) / "tables").string(); }

void log_settings(const lsm::Config& c, std::string_view target, std::string_view lead) {
  // Leaves before the long message is formatted when logging is off.
  if (!log_enabled()) return;
  log_debug(target, fmt::format("{}, data_block_restart_interval={}, index_block_restart_interval={}, "
                                "data_block_size={}, data_block_compression={}, index_block_compression={}",
                                lead, c.data_block_restart_interval_policy.get(kFlushLevel),
                                c.index_block_restart_interval_policy.get(kFlushLevel),
                                c.data_block_size_policy.get(kFlushLevel),
                                compression_type_name(c.data_block_compression_policy.get(kFlushLevel)),
                                compression_type_name(c.index_block_compression_policy.get(kFlushLevel))));
}

// A level-0 table writer with the level-0 entry of every policy, applied in this order.
// The tree's first version goes to disk before its first table (persist_first_version).
StoreResult<table::MultiWriter> level0_writer(const Tree& tree, const std::string& folder) {
  QUELM_TRY(tree.persist_first_version());
  const lsm::Config& c = tree.config();
  table::MultiWriter w = QUELM_TRY(table::MultiWriter::create(folder, tree.inner()->table_id_counter,
                                                               c.table_target_size, kFlushLevel, c.file_ops));
  w.use_data_block_restart_interval(c.data_block_restart_interval_policy.get(kFlushLevel));
  w.use_index_block_restart_interval(c.index_block_restart_interval_policy.get(kFlushLevel));
  w.use_data_block_compression(c.data_block_compression_policy.get(kFlushLevel));
  w.use_index_block_compression(c.index_block_compression_policy.get(kFlushLevel));
  QUELM_TRY(w.use_data_block_size(c.data_block_size_policy.get(kFlushLevel)));
  w.use_data_block_hash_ratio(c.data_block_hash_ratio_policy.get(kFlushLevel));
  QUELM_TRY(w.use_bloom_policy(c.bloom_policy(kFlushLevel)));
  if (c.index_block_partitioning_policy.get(kFlushLevel)) w.use_partitioned_index();
  if (c.filter_block_partitioning_policy.get(kFlushLevel)) w.use_partitioned_filter();
  return w;
}

// Finishes the table writer and opens what it wrote, every file tracked in `pending`.
StoreResult<std::vector<TablePtr>> finish_tables(const Tree& tree, table::MultiWriter& writer,
                                                 const std::string& folder, PendingFiles& pending) {
  // finish() may fail after some tables are complete. What the writer finished is therefore given
  // to `pending` before the result is looked at, so those files are tracked on the error path too.
  auto written = std::move(writer).finish();
  pending.add_written(writer.finished());
  if (!written) return store::fail(std::move(written.error()));
  const lsm::Config& c = tree.config();
  std::vector<TablePtr> tables;
  for (const table::WrittenTable& w : *written) {
    const std::string path = (std::filesystem::path(folder) / std::to_string(w.id)).string();
    // Each table is opened from its path with the checksum the writer reported. If one cannot be
    // opened, the function returns at once, and `pending` already knows all of the files,
    // including those not reached yet.
    table::Table t = QUELM_TRY(table::Table::recover(
        path, w.checksum, 0, tree.id(), c.cache, c.descriptor_table,
        c.filter_block_pinning_policy.get(kFlushLevel), c.index_block_pinning_policy.get(kFlushLevel), c.file_ops));
    tables.push_back(make_table_handle(std::move(t)));
    pending.opened(w.id, tables.back());
  }
  return tables;
}

// Writes the stream into the table writer; with `blobs`, values of at least `threshold`
// bytes go to blob files and the tables hold indirections to them.
StoreStatus write_stream(FlushStream& stream, table::MultiWriter& tables, blob::MultiWriter* blobs,
                         uint32_t threshold) {
  while (true) {
    std::optional<InternalValue> entry = QUELM_TRY(stream.next());
    if (!entry) return {};
    // A tombstone stays in the table whatever its size. With a threshold of 1024, a value of 1023
    // bytes stays inline and one of 1024 goes to a blob file. Without a blob writer the threshold
    // is not looked at, which is why Tree::flush can pass 0.
    if (blobs == nullptr || entry->is_tombstone() || entry->value.size() < threshold) {
      QUELM_TRY(tables.write(std::move(*entry)));
      continue;
    }
    // The value is written first because the table entry needs the handle this returns.
    const blob::ValueHandle handle =
        QUELM_TRY(blobs->write(entry->key.user_key.view(), entry->key.seqno, entry->value.view()));
    // Takes the length of the original value, so it must be built before `entry->value` is
    // replaced by the encoded indirection below.
    const blob::BlobIndirection indirection{handle, entry->value.size()};
    Bytes encoded;
    blob::encode_into(encoded, indirection);
    // Marks the stored bytes as a pointer to a blob; with the old type a reader would take the
    // encoded handle for the user's value.
    entry->key.value_type = ValueType::Indirection;
    entry->value = Slice(ByteView(encoded));
    QUELM_TRY(tables.write(std::move(*entry)));
    // Reached only when the table write succeeded, so a reference is not registered for an entry
    // that was refused.
    tables.register_blob(indirection);
  }
}

// Timing starts when the object is made. The steady clock keeps changes of the wall clock out of
// the figure; 1,234,567 ns prints as "1.235ms".
struct Elapsed {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string text() const {
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
    return fmt::format("{:.3f}ms", ms.count());
  }
};

}  // namespace

// Merges the sealed memtables into one stream, writes it to tables, opens them and registers them
// as the replacement for the memtables. Nothing is registered before the last table is open, so an
// earlier error leaves the tree's version as it was and the memtables still sealed.
StoreResult<std::optional<uint64_t>> Tree::flush(SeqNo gc_watermark) const {
  std::optional<SealedInput> in = take_sealed(*this);
  if (!in) return std::optional<uint64_t>();
  FlushStream stream(Merger<DoubleEndedSource>(std::move(in->sources)), gc_watermark);
  const Elapsed elapsed;
  const std::string folder = tables_folder(*this);
  log_settings(config(), kTreeTarget, fmt::format("Flushing memtable(s) to {}", folder));

  // Declared before the writer and so destroyed after it: on an early return the writer is gone
  // before `pending` deals with the files it tracks.
  PendingFiles pending(folder, config().file_ops);
  table::MultiWriter writer = QUELM_TRY(level0_writer(*this, folder));
  if (auto written = write_stream(stream, writer, nullptr, 0); !written) {
    // The stream broke off midway, but the writer may have completed tables by then; they have to
    // be tracked before returning.
    pending.add_written(writer.finished());
    return store::fail(std::move(written.error()));
  }
  std::vector<TablePtr> tables = QUELM_TRY(finish_tables(*this, writer, folder, pending));
  log_debug(kTreeTarget, fmt::format("Flushed memtable(s) in {}", elapsed.text()));

  // Given up before registering, not after. If register_tables fails, a version already on disk
  // may name these files, so `pending` must no longer have charge of them.
  pending.release();
  QUELM_TRY(register_tables(std::move(tables), std::nullopt, std::nullopt, in->ids, gc_watermark));
  return std::optional<uint64_t>(in->bytes);
}

// Follows the same steps as Tree::flush with a second writer for large values. Tables and blob
// files are registered in a single call, so no version can hold an indirection without the blob
// file it points to.
StoreResult<std::optional<uint64_t>> BlobTree::flush(SeqNo gc_watermark) const {
  const Tree& tree = index_;
  std::optional<SealedInput> in = take_sealed(tree);
  if (!in) return std::optional<uint64_t>();
  FlushStream stream(Merger<DoubleEndedSource>(std::move(in->sources)), gc_watermark);
  const Elapsed elapsed;
  const std::string folder = tables_folder(tree);
  const lsm::Config& c = tree.config();
  log_settings(c, kBlobTreeTarget, "Flushing memtable(s) and performing key-value separation");
  log_debug(kBlobTreeTarget, fmt::format("=> to table(s) in {}", folder));
  log_debug(kBlobTreeTarget, fmt::format("=> to blob file(s) at {}", *blobs_folder_));

  // Dereferenced without a test: a blob tree's Config must carry these options.
  const lsm::KvSeparationOptions& kv = *c.kv_separation_opts;
  PendingFiles pending(folder, c.file_ops);
  table::MultiWriter tables = QUELM_TRY(level0_writer(tree, folder));
  blob::MultiWriter blobs = QUELM_TRY(blob::MultiWriter::create(tree.inner()->blob_file_id_counter, *blobs_folder_,
                                                                 tree.id(), c.descriptor_table, c.file_ops));
  blobs.set_target_size(kv.file_target_size);
  blobs.set_compression(kv.compression);
  if (auto written = write_stream(stream, tables, &blobs, kv.separation_threshold); !written) {
    // Either writer may have completed files when the stream fails, so both lists are collected.
    pending.add_written(tables.finished());
    pending.add_blob_files(blobs.finished());
    return store::fail(std::move(written.error()));
  }
  // Blob files are finished before the tables that point into them. If this fails, the table
  // writer has not been finished, and only the tables it completed along the way need tracking.
  auto blob_files = std::move(blobs).finish();
  if (!blob_files) {
    pending.add_written(tables.finished());
    pending.add_blob_files(blobs.finished());
    return store::fail(std::move(blob_files.error()));
  }
  // Must come before finish_tables, whose failure would otherwise leave the blob files untracked,
  // and before the loop below, which moves the entries out of this list.
  pending.add_blob_files(*blob_files);
  std::vector<TablePtr> opened = QUELM_TRY(finish_tables(tree, tables, folder, pending));
  log_debug(kBlobTreeTarget, fmt::format("Flushed memtable(s) in {}", elapsed.text()));

  std::vector<BlobFilePtr> handles;
  for (blob::BlobFile& b : *blob_files) handles.push_back(make_blob_file_handle(std::move(b)));
  pending.release();
  // The blob list is passed even if it is empty, whereas Tree::flush passes no list at all.
  QUELM_TRY(tree.register_tables(std::move(opened), std::move(handles), std::nullopt, in->ids, gc_watermark));
  return std::optional<uint64_t>(in->bytes);
}

StoreResult<std::optional<uint64_t>> AnyTree::flush(SeqNo gc_watermark) const {
  // A blob tree has to take its own path, since Tree::flush would write every value into the
  // tables whatever its size.
  if (const BlobTree* blob = as_blob()) return blob->flush(gc_watermark);
  return tree().flush(gc_watermark);
}

}  // namespace quelm::store
