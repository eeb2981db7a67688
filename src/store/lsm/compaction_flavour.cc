#include "store/lsm/compaction_flavour.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/open_files.h"
#include "store/table/table.h"
#include "store/table/value_handle.h"

namespace quelm::store::compaction {

std::vector<BlobFilePtr> dead_blob_files(const Version& version) {
  std::vector<BlobFilePtr> dead;
  const FragmentationMap& stats = *version.gc_stats();
  for (const auto& [id, file] : version.blob_files()->files()) {
    const FragmentationEntry* e = stats.find(id);
    if (e != nullptr && e->bytes == file->uncompressed_size()) dead.push_back(file);
  }
  return dead;
}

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
  table::MultiWriter writer = std::move(*table_writer_);
  table_writer_.reset();
  auto written = std::move(writer).finish();
  output_.add_written(writer.finished());
  if (!written) return store::fail(std::move(written.error()));
  std::vector<TablePtr> tables;
  for (const table::WrittenTable& w : *written) {
    const std::string path = (std::filesystem::path(tables_folder_) / std::to_string(w.id)).string();
    table::Table t = QUELM_TRY(table::Table::recover(path, w.checksum, 0, options.tree_id, c.cache,
                                                     c.descriptor_table, pin_filter, pin_index, c.file_ops));
    tables.push_back(make_table_handle(std::move(t)));
    output_.opened(w.id, tables.back());
  }
  return tables;
}

StoreStatus StandardCompaction::finish(const Options& options, const Input& input, size_t level,
                                       FragmentationMap diff, std::vector<BlobFilePtr> filter_blob_files) {
  if (log_enabled()) log_debug(kFlavourTarget, fmt::format("Compaction done in {}", elapsed_text(start_)));
  std::vector<TablePtr> inputs = std::move(input_tables_);
  std::vector<TablePtr> tables = QUELM_TRY(consume_writer(options, level));

  const Version current = options.tree.current_version();
  const std::vector<BlobFilePtr> dead = dead_blob_files(current);
  std::set<uint64_t> dead_ids;
  for (const BlobFilePtr& b : dead) dead_ids.insert(b->id());
  std::optional<FragmentationMap> counted;
  if (!diff.empty()) counted = std::move(diff);
  const std::vector<uint64_t> ids(input.table_ids.begin(), input.table_ids.end());
  Version next = QUELM_TRY(current.with_merge(ids, std::move(tables), input.dest_level, std::move(counted),
                                              std::move(filter_blob_files), dead_ids));

  // Past a failed persist the new tables stay: `current` may already name them.
  output_.release();
  QUELM_TRY(options.tree.install_version(Tree::Install{std::move(next), {}, false, options.mvcc_gc_watermark,
                                                       Tree::Install::GcFailureLog::Compaction}));
  for (const TablePtr& t : inputs) t->mark_deleted();
  for (const BlobFilePtr& b : dead) b->mark_deleted();
  return {};
}

}  // namespace quelm::store::compaction
