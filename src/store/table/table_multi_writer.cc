/*
 * Splits one sorted stream of entries over several table files, with one Writer at a time taking
 * the entries. write() looks for a change of user key and, when the current table is large enough,
 * rotate() puts a fresh Writer in place and finishes the old one. Settings are kept both in the
 * open Writer and in this object, so that new_writer() can give them to later tables. Blob
 * pointers are counted per table and handed to its Writer just before it is finished.
 */
#include "store/table/table_multi_writer.h"

#include <filesystem>

#include "base/log.h"
#include "store/table/log_targets.h"

namespace quelm::store::table {

// The id is drawn before the file exists and is not given back when creating the file fails. The
// Writer gets its own share of file_ops, since this object keeps one for later tables.
StoreResult<MultiWriter> MultiWriter::create(std::string base_folder, SequenceNumberCounter table_id_counter,
                                        uint64_t target_size, uint8_t initial_level, std::shared_ptr<FileOps> file_ops) {
  const uint64_t id = QUELM_TRY(table_id_counter.next());
  const std::string path = (std::filesystem::path(base_folder) / std::to_string(id)).string();
  Writer writer = QUELM_TRY(Writer::create(path, id, initial_level, file_ops));
  return MultiWriter(std::move(writer), std::move(base_folder), std::move(table_id_counter), target_size,
                     initial_level, std::move(file_ops));
}

MultiWriter::MultiWriter(Writer writer, std::string base_folder, SequenceNumberCounter counter, uint64_t target_size,
                         uint8_t initial_level, std::shared_ptr<FileOps> file_ops)
    : writer_(std::move(writer)),
      base_folder_(std::move(base_folder)),
      table_id_counter_(std::move(counter)),
      target_size_(target_size),
      initial_level_(initial_level),
      file_ops_(std::move(file_ops)) {}

StoreStatus MultiWriter::use_data_block_size(uint32_t size) {
  // The limit itself passes: 4194304 is accepted and 4194305 refused. A refusal leaves both copies
  // of the setting as they were.
  if (size > kMaxDataBlockSize) return store::fail(invalid_input("data block size must be <= 4 MiB"));
  settings_.data_block_size = size;
  writer_->settings().data_block_size = size;
  return {};
}

StoreStatus MultiWriter::use_bloom_policy(BloomConstructionPolicy policy) {
  // The open Writer checks the policy first, so a refused one is not kept for later tables.
  QUELM_TRY(writer_->use_bloom_policy(policy));
  bloom_policy_ = policy;
  return {};
}

void MultiWriter::use_index_block_compression(CompressionType compression) {
  index_block_compression_ = compression;
  writer_->use_index_block_compression(compression);
}

void MultiWriter::use_partitioned_index() {
  partitioned_index_ = true;
  writer_->use_partitioned_index();
}

void MultiWriter::use_partitioned_filter() {
  partitioned_filter_ = true;
  writer_->use_partitioned_filter();
}

void MultiWriter::use_data_block_compression(CompressionType compression) {
  settings_.data_block_compression = compression;
  writer_->settings().data_block_compression = compression;
}

void MultiWriter::use_data_block_restart_interval(uint8_t interval) {
  settings_.data_block_restart_interval = interval;
  writer_->settings().data_block_restart_interval = interval;
}

void MultiWriter::use_index_block_restart_interval(uint8_t interval) {
  settings_.index_block_restart_interval = interval;
  writer_->settings().index_block_restart_interval = interval;
}

void MultiWriter::use_data_block_hash_ratio(float ratio) {
  settings_.data_block_hash_ratio = ratio;
  writer_->settings().data_block_hash_ratio = ratio;
}

// The first pointer into a blob file creates its entry, and later ones add to it: two pointers of
// size 100 give len 2 and bytes 200. The entry has to be written before this call because write()
// may rotate; counted earlier, the pointer would go to the table being finished.
void MultiWriter::register_blob(const blob::BlobIndirection& indirection) {
  LinkedFile& f = linked_blob_files_[indirection.vhandle.blob_file_id];
  f.blob_file_id = indirection.vhandle.blob_file_id;
  f.len += 1;
  f.bytes += indirection.size;
  f.on_disk_bytes += indirection.vhandle.on_disk_size;
}

StoreStatus MultiWriter::write(InternalValue entry) {
  // The size is looked at when the key changes, not between versions. If the target is reached
  // midway through the versions of k, the rest of k still goes into this table and the next key,
  // say m, opens a new one. Keys must arrive in ascending order, as a smaller one is not seen as a
  // change.
  if (!current_key_ || entry.key.user_key > *current_key_) {
    current_key_ = entry.key.user_key;
    if (writer_->file_size() >= target_size_) QUELM_TRY(rotate());
  }
  return writer_->write(std::move(entry));
}

// Has to repeat what the setters store: a setting left out here would hold for the first table and
// fall back to the Writer's default from the second on.
StoreResult<Writer> MultiWriter::new_writer() {
  const uint64_t id = QUELM_TRY(table_id_counter_.next());
  const std::string path = (std::filesystem::path(base_folder_) / std::to_string(id)).string();
  Writer w = QUELM_TRY(Writer::create(path, id, initial_level_, file_ops_));
  // The order the settings have always been applied in: the partitioned writers take the
  // index compression and Bloom policy current when they are made.
  w.settings().data_block_compression = settings_.data_block_compression;
  w.use_index_block_compression(index_block_compression_);
  w.settings().data_block_size = settings_.data_block_size;
  w.settings().data_block_restart_interval = settings_.data_block_restart_interval;
  w.settings().index_block_restart_interval = settings_.index_block_restart_interval;
  QUELM_TRY(w.use_bloom_policy(bloom_policy_));
  w.settings().data_block_hash_ratio = settings_.data_block_hash_ratio;
  if (partitioned_index_) w.use_partitioned_index();
  if (partitioned_filter_) w.use_partitioned_filter();
  return w;
}

StoreStatus MultiWriter::rotate() {
  log_debug(kMultiWriterTarget, "Rotating table writer");
  // Made before the current Writer is touched, so that on failure writer_ still holds the old one.
  Writer next = QUELM_TRY(new_writer());
  Writer old = std::exchange(*writer_, std::move(next));
  old.link_blob_files(std::move(linked_blob_files_));
  // A moved-from container has no promised content. Clearing it makes the next table's counts
  // start from nothing.
  linked_blob_files_.clear();
  const std::optional<WrittenTable> table = QUELM_TRY(std::move(old).finish());
  if (table) results_.push_back(*table);
  return {};
}

StoreResult<std::vector<WrittenTable>> MultiWriter::finish() && {
  // Handed over first, because the Writer puts the list into the file during its own finish().
  // Afterwards writer_ is empty, so neither write() nor a setter may follow: they dereference it.
  writer_->link_blob_files(std::move(linked_blob_files_));
  linked_blob_files_.clear();
  const std::optional<WrittenTable> table = QUELM_TRY(std::move(*writer_).finish());
  writer_.reset();
  if (table) results_.push_back(*table);
  return results_;
}

}  // namespace quelm::store::table
