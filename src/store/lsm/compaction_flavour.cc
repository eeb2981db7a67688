/*
 * Turns the entries a merge lets through into new tables and swaps them into the tree's version.
 * Entries arrive one at a time through write, and a single finish closes the writers and installs
 * the result; it empties them, so no write may follow. The relocating flavour wraps the standard
 * one: it first copies values out of the blob files being rewritten and passes on entries that
 * point at the copies. Both end in publish, and both note the files they wrote in the same pending
 * list, which covers them until a version holds them.
 */
#include "store/lsm/compaction_flavour.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/open_files.h"
#include "store/lsm/version_file.h"
#include "store/table/table.h"
#include "store/table/value_handle.h"

namespace quelm::store::compaction {

// A file is dead when the bytes counted dead for it equal its whole uncompressed size: of 4096
// bytes, a count of 4096 puts it in the list and 4095 does not. A file without a statistics entry
// has had nothing counted dead and stays.
std::vector<BlobFilePtr> dead_blob_files(const Version& version) {
  std::vector<BlobFilePtr> dead;
  const FragmentationMap& stats = *version.gc_stats();
  for (const auto& [id, file] : version.blob_files()->files()) {
    const FragmentationEntry* e = stats.find(id);
    if (e != nullptr && e->bytes == file->uncompressed_size()) dead.push_back(file);
  }
  return dead;
}

// The pending list is built from the member tables_folder_, since the parameter has been moved
// from by then; the member must therefore stay declared before output_.
StandardCompaction::StandardCompaction(table::MultiWriter table_writer, std::string tables_folder,
                                       std::vector<TablePtr> input_tables, std::shared_ptr<FileOps> file_ops)
    : table_writer_(std::move(table_writer)),
      tables_folder_(std::move(tables_folder)),
      start_(std::chrono::steady_clock::now()),
      input_tables_(std::move(input_tables)),
      output_(tables_folder_, std::move(file_ops)) {}

StandardCompaction::~StandardCompaction() {
  // Tables finished before a failure or a stop: no version will hold them.
  if (table_writer_) output_.add_written(table_writer_->finished());
}

StoreStatus StandardCompaction::write(InternalValue entry) {
  std::optional<blob::BlobIndirection> indirection;
  if (entry.key.value_type == ValueType::Indirection) {
    // Decoded before the write, which moves the entry away; a pointer that cannot be decoded ends
    // the merge before its entry reaches a table.
    indirection = QUELM_TRY(blob::decode_blob_indirection(entry.value.view()));
  }
  QUELM_TRY(table_writer_->write(std::move(entry)));
  if (indirection) table_writer_->register_blob(*indirection);
  return {};
}

StoreResult<std::vector<TablePtr>> StandardCompaction::consume_writer(const Options& options, size_t level) {
  const lsm::Config& c = *options.config;
  const bool pin_filter = c.filter_block_pinning_policy.get(level);
  const bool pin_index = c.index_block_pinning_policy.get(level);
  // Taking the writer out and emptying the slot keeps the destructor from noting the same tables a
  // second time.
  table::MultiWriter writer = std::move(*table_writer_);
  table_writer_.reset();
  auto written = std::move(writer).finish();
  // Noted before the result is checked, so that tables completed ahead of a failed finish are
  // covered too.
  output_.add_written(writer.finished());
  if (!written) return store::fail(std::move(written.error()));
  std::vector<TablePtr> tables;
  for (const table::WrittenTable& w : *written) {
    const std::string path = (std::filesystem::path(tables_folder_) / std::to_string(w.id)).string();
    // One table that cannot be opened fails the whole call; the tables opened before it are
    // already in the pending list.
    table::Table t = QUELM_TRY(table::Table::recover(path, w.checksum, 0, options.tree_id, c.cache,
                                                     c.descriptor_table, pin_filter, pin_index, c.file_ops));
    tables.push_back(make_table_handle(std::move(t)));
    output_.opened(w.id, tables.back());
  }
  return tables;
}

StoreStatus StandardCompaction::finish(const Options& options, const Input& input, size_t level,
                                       FragmentationMap diff, std::vector<BlobFilePtr> filter_blob_files) {
  return publish(options, input, level, std::move(diff), std::move(filter_blob_files), {}, "Compaction done in {}");
}

// Installs the result in a fixed order: note the new blob files, open the new tables, build the
// next version from the current one, install it, and only then mark the replaced files deleted. An
// error before the install leaves the tree's version as it was. done_text is a format string with
// one placeholder, for the elapsed time.
StoreStatus StandardCompaction::publish(const Options& options, const Input& input, size_t level,
                                        FragmentationMap diff, std::vector<BlobFilePtr> new_blob_files,
                                        std::vector<BlobFilePtr> dropped_blob_files, std::string_view done_text) {
  if (log_enabled()) log_debug(kFlavourTarget, fmt::format(fmt::runtime(done_text), elapsed_text(start_)));
  std::vector<TablePtr> inputs = std::move(input_tables_);
  // This comes before the first step that can fail, so an early return still finds the new blob
  // files in the pending list.
  for (const BlobFilePtr& b : new_blob_files) {
    if (const blob::BlobFile* f = open_blob_file_of(*b); f != nullptr) output_.add_blob_files({*f});
  }
  std::vector<TablePtr> tables = QUELM_TRY(consume_writer(options, level));

  const Version current = options.tree.current_version();
  std::vector<BlobFilePtr> dropped = std::move(dropped_blob_files);
  // Judged by the current version's statistics, without this merge's diff: a file whose last live
  // value dies in this very merge is not picked here. A file both handed in and dead is listed
  // twice, which the id set below reduces to one.
  for (BlobFilePtr& b : dead_blob_files(current)) dropped.push_back(std::move(b));
  std::set<uint64_t> dropped_ids;
  for (const BlobFilePtr& b : dropped) dropped_ids.insert(b->id());
  std::optional<FragmentationMap> counted;
  if (!diff.empty()) counted = std::move(diff);
  const std::vector<uint64_t> ids(input.table_ids.begin(), input.table_ids.end());
  Version next = QUELM_TRY(current.with_merge(ids, std::move(tables), input.dest_level, std::move(counted),
                                              std::move(new_blob_files), dropped_ids));

  // Read now because the install moves the version away, while the failure branch still needs its
  // id.
  const uint64_t next_id = next.id();
  auto installed = options.tree.install_version(
      Tree::Install{std::move(next), {}, false, options.mvcc_gc_watermark, Tree::Install::GcFailureLog::Compaction});
  if (!installed) {
    // Past the rename of `current` the new files stay, as it may name them; short of it
    // nothing ever will.
    const lsm::Config& c = *options.config;
    if (!current_may_name(c.path, next_id, c.file_ops ? *c.file_ops : *FileOps::system())) output_.discard();
    output_.release();
    return store::fail(std::move(installed.error()));
  }
  output_.release();
  // Only after the install, as until then the current version still refers to these tables and
  // blob files.
  for (const TablePtr& t : inputs) t->mark_deleted();
  for (const BlobFilePtr& b : dropped) b->mark_deleted();
  return {};
}

RelocatingCompaction::RelocatingCompaction(std::unique_ptr<StandardCompaction> inner, blob::MergeScanner blob_scanner,
                                           blob::MultiWriter blob_writer,
                                           std::vector<BlobFilePtr> blob_files_to_rewrite)
    : inner_(std::move(inner)),
      blob_scanner_(std::move(blob_scanner)),
      blob_writer_(std::move(blob_writer)),
      blob_files_to_rewrite_(std::move(blob_files_to_rewrite)) {
  // Reads the member, not the parameter, which was moved from in the initializer list.
  for (const BlobFilePtr& b : blob_files_to_rewrite_) blob_file_ids_to_rewrite_.insert(b->id());
}

// The body runs before any member is destroyed, so inner_ and its pending list still exist here.
RelocatingCompaction::~RelocatingCompaction() {
  // Blob files finished before a failure or a stop: no version will hold them.
  if (blob_writer_) inner_->pending().add_blob_files(blob_writer_->finished());
}

namespace {

// Logs where the scan and the tree differ and gives back the error for the caller to return. The
// key is printed in escaped form because it may hold arbitrary bytes.
Error disagreement(uint64_t blob_file_id, ByteView key, uint64_t offset, std::string_view what) {
  log_error(kFlavourTarget, fmt::format("Blob file {} disagrees with the tree at key {:?}, offset {}: {}", blob_file_id,
                                        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                        offset, what));
  return Error::unrecoverable();
}

}  // namespace

// Advances the blob scan to the record an indirection points at, as in a merge join: both sides
// must come in ascending key order, and a record passed over is never seen again. Looking for key
// b in file 7 at offset 300, records (a, 7, 0) and (b, 7, 200) are skipped and (b, 7, 300) is
// returned. Had (b, 7, 350) come next instead, the loop would stop there and the offset check
// would report a disagreement.
StoreResult<RelocatingCompaction::Record> RelocatingCompaction::find_record(ByteView key,
                                                                           const blob::BlobIndirection& indirection) {
  const blob::ValueHandle& at = indirection.vhandle;
  while (true) {
    if (!peeked_) {
      std::optional<Record> next = QUELM_TRY(blob_scanner_.next());
      if (!next) return store::fail(disagreement(at.blob_file_id, key, at.offset, "no record left"));
      peeked_ = std::move(next);
    }
    const auto& [record, file_id] = *peeked_;
    const auto order = Slice::compare_bytes(record.key.view(), key);
    if (order == 0 && file_id == at.blob_file_id && record.offset >= at.offset) break;
    // A greater key means the wanted record can no longer follow, so scanning on would only lose
    // records that later entries need.
    if (order > 0) return store::fail(disagreement(at.blob_file_id, key, at.offset, "no record before a greater key"));
    peeked_.reset();  // a value no surviving entry references
  }
  Record match = std::move(*peeked_);
  peeked_.reset();
  if (match.first.offset != at.offset) {
    return store::fail(disagreement(at.blob_file_id, key, at.offset, "the record lies at another offset"));
  }
  return match;
}

StoreStatus RelocatingCompaction::write(InternalValue entry) {
  if (entry.key.value_type != ValueType::Indirection) return inner_->write(std::move(entry));
  auto decoded = blob::decode_blob_indirection(entry.value.view());
  if (!decoded) {
    log_error(kFlavourTarget, fmt::format("Failed to deserialize blob indirection {}: {}", entry.key.user_key.str(),
                                          decoded.error().debug()));
    return store::fail(std::move(decoded.error()));
  }
  const blob::BlobIndirection& old = *decoded;
  // Values in blob files that are not being rewritten stay where they are, and their entries pass
  // unchanged.
  if (!blob_file_ids_to_rewrite_.contains(old.vhandle.blob_file_id)) return inner_->write(std::move(entry));

  const ByteView key = entry.key.user_key.view();
  const Record match = QUELM_TRY(find_record(key, old));
  blob::Writer& out = blob_writer_->current();
  // File id and offset are taken before the write, which advances the offset, and before a
  // rotation can change the current writer. Together they form the new pointer.
  const uint64_t file_id = out.id();
  const uint64_t offset = out.offset();
  const uint32_t on_disk =
      QUELM_TRY(out.write_raw(key, entry.key.seqno, match.first.value.view(), match.first.uncompressed_len));
  // Checked after the write, so a file may pass the target by part of its last record: with a
  // target of 1000, a record taking the offset from 950 to 1050 still lands in this file and the
  // next one starts another.
  if (out.offset() >= blob_writer_->target_size()) QUELM_TRY(blob_writer_->rotate());

  Bytes encoded;
  // The value's bytes are copied as stored, so its size carries over from the old pointer; only
  // the location and the on-disk length are new. Key and sequence number are kept as well, so the
  // entry holds its place in the order.
  blob::encode_into(encoded, blob::BlobIndirection{blob::ValueHandle{file_id, offset, on_disk}, old.size});
  InternalValue moved =
      QUELM_TRY(InternalValue::from_components(key, ByteView(encoded), entry.key.seqno, ValueType::Indirection));
  return inner_->write(std::move(moved));
}

StoreStatus RelocatingCompaction::finish(const Options& options, const Input& input, size_t level,
                                         FragmentationMap diff, std::vector<BlobFilePtr> filter_blob_files) {
  blob::MultiWriter writer = std::move(*blob_writer_);
  blob_writer_.reset();
  auto written = std::move(writer).finish();
  // The finished blob files are noted even when finishing failed, as with the tables.
  inner_->pending().add_blob_files(writer.finished());
  if (!written) return store::fail(std::move(written.error()));
  std::vector<BlobFilePtr> new_blob_files;
  for (blob::BlobFile& f : *written) new_blob_files.push_back(make_blob_file_handle(std::move(f)));
  for (BlobFilePtr& f : filter_blob_files) new_blob_files.push_back(std::move(f));
  // The rewritten files are handed over as dropped: every surviving entry that pointed into them
  // now points at a copy.
  return inner_->publish(options, input, level, std::move(diff), std::move(new_blob_files),
                         std::move(blob_files_to_rewrite_), "Relocating compaction done in {}");
}

}  // namespace quelm::store::compaction
