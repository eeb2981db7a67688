/*
 * Streams sorted entries into new table files and installs them in the tree as a unit. Creation
 * opens the writers, each write checks its key against the last accepted one, and finishing
 * flushes the memtables, closes the writers, reopens the tables under the new sequence number and
 * hands them to the tree. The blob variant wraps the plain one, sharing its key check, entry
 * writing and install step, and adds a second writer for large values. Finished files are tracked
 * until the install can no longer fail, so an error on the way removes them.
 */
#include "store/lsm/ingestion.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/open_files.h"
#include "store/lsm/pending_files.h"
#include "store/table/table.h"

namespace quelm::store {

namespace {

// The table writer's settings: the policies' level-1 entries, in this order.
StoreStatus configure(table::MultiWriter& w, const lsm::Config& c) {
  // All settings come from one policy level, although the writer records a different initial level
  // in the tables. The settings that can be refused return a status and end the setup early.
  constexpr size_t level = Ingestion::kPolicyLevel;
  const BloomConstructionPolicy no_filter = lsm::FilterPolicyEntry::none().bloom_policy();
  QUELM_TRY(w.use_bloom_policy(c.expect_point_read_hits ? no_filter : c.bloom_policy(level)));
  QUELM_TRY(w.use_data_block_size(c.data_block_size_policy.get(level)));
  w.use_data_block_hash_ratio(c.data_block_hash_ratio_policy.get(level));
  w.use_data_block_compression(c.data_block_compression_policy.get(level));
  w.use_index_block_compression(c.index_block_compression_policy.get(level));
  w.use_data_block_restart_interval(c.data_block_restart_interval_policy.get(level));
  w.use_index_block_restart_interval(c.index_block_restart_interval_policy.get(level));
  if (c.index_block_partitioning_policy.get(level)) w.use_partitioned_index();
  if (c.filter_block_partitioning_policy.get(level)) w.use_partitioned_filter();
  return {};
}

}  // namespace

// `last` is empty until the first entry is accepted, so the first key faces only the length
// checks. Equal keys are refused too: after "b", both "a" and "b" fail while "ba" passes.
StoreStatus check_ingested_key(const Slice& key, const std::optional<Slice>& last) {
  if (key.empty()) return store::fail(invalid_input("key may not be empty"));
  if (key.size() > kMaxUserKeyLen) return store::fail(invalid_input("keys can be 65535 bytes in length"));
  if (last && !(key > *last)) return store::fail(invalid_input("ingested keys must be strictly ascending"));
  return {};
}

// ---- Ingestion ----

StoreResult<Ingestion> Ingestion::create(const Tree& tree) {
  std::string folder = (std::filesystem::path(tree.config().path) / "tables").string();
  log_debug(kIngestTarget, fmt::format("Ingesting into tables in {}", folder));
  QUELM_TRY(tree.persist_first_version());  // before the tree's first table
  table::MultiWriter writer = QUELM_TRY(table::MultiWriter::create(
      folder, tree.inner()->table_id_counter, tree.config().table_target_size, kInitialLevel, tree.config().file_ops));
  QUELM_TRY(configure(writer, tree.config()));
  return Ingestion(tree, std::move(folder), std::move(writer));
}

// A null writer means there is nothing left to remove, so this may run after a finish, a move or
// an earlier discard. The list of finished tables must be taken before the reset, which destroys
// the writer that holds it.
void Ingestion::discard() {
  if (!writer_) return;
  PendingFiles unfinished(folder_, tree_.config().file_ops);
  unfinished.add_written(writer_->finished());
  writer_.reset();
}

StoreStatus Ingestion::write_entry(Slice key, Slice value, ValueType type) {
  InternalValue entry = QUELM_TRY(InternalValue::from_components(key, std::move(value), 0, type));
  QUELM_TRY(writer_->write(std::move(entry)));
  // Set only after the writer took the entry, so a failed write does not advance the ordering
  // check. A set `last_key_` also tells finish that there is something to install.
  last_key_ = std::move(key);
  return {};
}

StoreStatus Ingestion::write(Slice key, Slice value) {
  QUELM_TRY(check_ingested_key(key, last_key_));
  return write_entry(std::move(key), std::move(value), ValueType::Value);
}

StoreStatus Ingestion::finish() && {
  if (!last_key_) {
    log_event(LogLevel::Trace, kIngestTarget, "No data written to Ingestion, returning early");
    writer_.reset();  // removes the empty first table
    return {};
  }
  // A null blob writer makes install skip its blob steps.
  std::unique_ptr<blob::MultiWriter> no_blobs;
  StoreStatus installed = install(no_blobs);
  // If install failed before closing the table writer, its finished tables are still removed here.
  // If it failed later, the writer is already null and install's own `pending` had charge of the
  // files.
  if (!installed) discard();
  return installed;
}

StoreStatus Ingestion::install(std::unique_ptr<blob::MultiWriter>& blobs) {
  const lsm::Config& c = tree_.config();
  // Held until return, so the flush and the install below form one step with respect to other
  // holders of the flush lock.
  const std::unique_lock flush_lock = tree_.get_flush_lock();
  QUELM_TRY(tree_.rotate_memtable());
  QUELM_TRY(tree_.flush(0));

  // From here on `pending` holds every finished file: the writers are done with them.
  PendingFiles pending(folder_, c.file_ops);
  const bool separated = blobs != nullptr;
  std::vector<blob::BlobFile> blob_files;
  if (separated) {
    auto finished = std::move(*blobs).finish();
    // Files are recorded before the error check, so that a failed finish still leaves them
    // tracked. On failure the writer's own list is used, which is why the writer is reset only
    // afterwards.
    pending.add_blob_files(finished ? *finished : blobs->finished());
    blobs.reset();
    if (!finished) return store::fail(std::move(finished.error()));
    blob_files = std::move(*finished);
  }
  auto written = std::move(*writer_).finish();
  // Same order as for the blobs: record what was finished, drop the writer, and only then return
  // the error.
  pending.add_written(writer_->finished());
  writer_.reset();
  if (!written) return store::fail(std::move(written.error()));
  if (!separated) log_info(kIngestTarget, "Finished ingestion writer");

  std::vector<BlobFilePtr> handles;
  for (const blob::BlobFile& b : blob_files) handles.push_back(make_blob_file_handle(b));
  // Runs inside install_ingestion because the tables are opened with the sequence number drawn
  // there. If one table fails to open, the early return skips the release, and `pending` still
  // covers every file.
  auto open_tables = [&](SeqNo seqno) -> StoreResult<std::vector<TablePtr>> {
    std::vector<TablePtr> tables;
    for (const table::WrittenTable& w : *written) {
      const std::string path = (std::filesystem::path(folder_) / std::to_string(w.id)).string();
      table::Table t = QUELM_TRY(
          table::Table::recover(path, w.checksum, seqno, tree_.id(), c.cache, c.descriptor_table, false, false,
                                c.file_ops));
      tables.push_back(make_table_handle(std::move(t)));
      pending.opened(w.id, tables.back());
    }
    // Nothing fails between here and persisting the version, whose failure leaves the files
    // to the next open: `current` may already name them.
    pending.release();
    return tables;
  };
  QUELM_TRY(tree_.install_ingestion(open_tables, std::move(handles)));
  return {};
}

// ---- BlobIngestion ----

StoreResult<BlobIngestion> BlobIngestion::create(const BlobTree& tree) {
  const lsm::Config& c = tree.index().config();
  // Checked before any writer exists, so a refused tree gets no files.
  if (!c.kv_separation_opts) {
    return store::fail(invalid_input("a blob ingestion needs a tree with key-value separation"));
  }
  Ingestion inner = QUELM_TRY(Ingestion::create(tree.index()));
  const Tree& index = tree.index();
  blob::MultiWriter blobs = QUELM_TRY(blob::MultiWriter::create(
      index.inner()->blob_file_id_counter, tree.blobs_folder(), index.id(), c.descriptor_table, c.file_ops));
  blobs.set_target_size(c.kv_separation_opts->file_target_size);
  blobs.set_compression(c.kv_separation_opts->compression);
  return BlobIngestion(std::move(inner), std::move(blobs), c.kv_separation_opts->separation_threshold);
}

// Each writer is handled on its own, because install closes the blob writer first and may fail
// while the table writer is still open.
void BlobIngestion::discard() {
  if (blobs_) {
    PendingFiles unfinished(inner_.folder_, inner_.tree_.config().file_ops);
    unfinished.add_blob_files(blobs_->finished());
    blobs_.reset();
  }
  inner_.discard();
}

StoreStatus BlobIngestion::write(Slice key, Slice value) {
  // The key is checked before the blob write; otherwise a refused key would leave a value in the
  // blob file with no indirection to it.
  QUELM_TRY(check_ingested_key(key, inner_.last_key_));
  // The threshold itself is separated: with 1024, a value of 1023 bytes stays in the table and one
  // of 1024 goes to a blob file.
  if (value.size() < threshold_) return inner_.write_entry(std::move(key), std::move(value), ValueType::Value);
  // The blob goes first because the table entry stores the handle this write returns.
  const blob::ValueHandle handle = QUELM_TRY(blobs_->write(key.view(), 0, value.view()));
  const blob::BlobIndirection indirection{handle, value.size()};
  Bytes encoded;
  blob::encode_into(encoded, indirection);
  QUELM_TRY(inner_.write_entry(std::move(key), Slice(ByteView(encoded)), ValueType::Indirection));
  inner_.writer_->register_blob(indirection);
  return {};
}

StoreStatus BlobIngestion::finish() && {
  if (!inner_.last_key_) {
    log_event(LogLevel::Trace, kIngestTarget, "No data written to BlobIngestion, returning early");
    blobs_.reset();  // removes the empty first blob file
    inner_.writer_.reset();
    return {};
  }
  // Passed by reference, so install's reset also clears `blobs_` and a later discard does not
  // handle the same files again.
  StoreStatus installed = inner_.install(blobs_);
  if (!installed) discard();
  return installed;
}

// ---- AnyIngestion ----

StoreResult<AnyIngestion> AnyIngestion::create(const AnyTree& tree) {
  if (const BlobTree* blob = tree.as_blob()) return AnyIngestion(QUELM_TRY(BlobIngestion::create(*blob)));
  return AnyIngestion(QUELM_TRY(Ingestion::create(tree.tree())));
}

StoreStatus AnyIngestion::write(Slice key, Slice value) {
  return std::visit([&](auto& i) { return i.write(std::move(key), std::move(value)); }, v_);
}

StoreStatus AnyIngestion::finish() && {
  // `i` is an lvalue even though this object is an rvalue, so the move is needed to call the
  // rvalue-only finish.
  return std::visit([](auto& i) { return std::move(i).finish(); }, v_);
}

}  // namespace quelm::store
