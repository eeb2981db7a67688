/*
 * Writes value records into blob files and turns each finished file into a shared handle. A record
 * passes through the container writer to the checksumming writer and on to the file, while
 * counters and the first and last key build up for the metadata. Finishing adds that metadata and
 * the trailer, syncs, and reopens the file for reading. MultiWriter keeps one current Writer,
 * replaces it when the target size is reached and collects the handles. Settings have to reach
 * both the current writer and its successors, so MultiWriter keeps its own copies.
 */
#include "store/table/blob_writer.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "store/common/compression.h"
#include "store/common/time.h"
#include "store/table/block.h"
#include "store/table/log_targets.h"
#include "store/table/meta_block.h"

namespace quelm::store::blob {

namespace {

// The bare decimal id is the whole file name; recover_blob_files parses it back to find the file's
// id.
std::string file_path(const std::string& folder, uint64_t id) {
  return (std::filesystem::path(folder) / std::to_string(id)).string();
}

StoreResult<u128> now_nanos() {
  const auto now = QUELM_TRY(unix_timestamp());
  return static_cast<u128>(now.count());
}

}  // namespace

StoreResult<Writer> Writer::create(const std::string& path, uint64_t blob_file_id, uint64_t tree_id,
                              std::shared_ptr<FileOps> file_ops) {
  auto file = QUELM_TRY(NewFile::create(path, NewFile::Mode::Truncate, kWriteBufferSize, std::move(file_ops)));
  // On the heap because the checksum and archive writers hold references to their neighbours in
  // Output. Moving a Writer moves just the pointer, so those references stay valid.
  auto out = std::make_unique<Output>(std::move(file));
  QUELM_TRY(out->archive.start("data"));
  return Writer(std::move(out), blob_file_id, tree_id);
}

Writer::Writer(std::unique_ptr<Output> out, uint64_t blob_file_id, uint64_t tree_id)
    : out_(std::move(out)),
      blob_file_id_(blob_file_id),
      tree_id_(tree_id),
      record_hasher_(std::make_unique<Hasher128>()) {}

Writer::~Writer() = default;

StoreResult<uint32_t> Writer::write_raw(ByteView key, SeqNo seqno, ByteView value, uint32_t uncompressed_len) {
  // The smallest and largest key in the metadata are simply the first and last key written.
  // Nothing compares them here, so they are true bounds only if the caller writes in key order.
  if (!first_key_) first_key_ = Bytes(key.begin(), key.end());
  last_key_.assign(key.begin(), key.end());
  uncompressed_bytes_ += uncompressed_len;

  ByteView stored = value;
  // `stored` then points into compressed_, which holds its contents until the next record is
  // compressed. Otherwise it still views the caller's bytes.
  if (!passthrough_ && compression_ == CompressionType::Lz4) {
    compressed_ = QUELM_TRY(lz4_compress(value));
    stored = compressed_;
  }
  // The hasher is reused between records, so it must be reset. It covers the key and the bytes as
  // stored, which lets a Scanner verify a record without decompressing it.
  record_hasher_->reset();
  record_hasher_->update(key);
  record_hasher_->update(stored);
  const auto checksum = Checksum(record_hasher_->digest()).to_le_bytes();

  std::array<uint8_t, kRecordHeaderSize> header{};
  std::memcpy(header.data(), kRecordMagic.data(), 4);
  std::memcpy(header.data() + 4, checksum.data(), 16);
  encode_fixed64(header.data() + 20, seqno);
  encode_fixed16(header.data() + 28, static_cast<uint16_t>(key.size()));
  encode_fixed32(header.data() + 30, uncompressed_len);
  encode_fixed32(header.data() + 34, static_cast<uint32_t>(stored.size()));
  QUELM_TRY(out_->archive.write(header));
  QUELM_TRY(out_->archive.write(key));
  QUELM_TRY(out_->archive.write(stored));

  written_blob_bytes_ += stored.size();
  // A 10-byte key with 100 stored bytes advances the offset by 38 + 10 + 100 = 148.
  // written_blob_bytes_ grows by the 100 alone.
  offset_ += kRecordHeaderSize + key.size() + stored.size();
  ++item_count_;
  return static_cast<uint32_t>(stored.size());
}

// Needs at least one record, because first_key_ is dereferenced; consume_writer discards empty
// writers before getting here. The property names must match those read_meta asks for.
StoreStatus Writer::write_meta(u128 created_at) {
  MetaBlockBuilder m;
  m.u8("blob_file_version", kBlobFileVersion);
  m.u8("checksum_type", 0);
  m.u8("compression", static_cast<uint8_t>(compression_));
  m.bytes("crate_version", as_bytes(std::string_view("3.1.10")));
  m.u128("created_at", created_at);
  m.u64("file_size", written_blob_bytes_);
  m.u64("id", blob_file_id_);
  m.u64("item_count", item_count_);
  m.bytes("key#max", last_key_);
  m.bytes("key#min", *first_key_);
  m.u64("uncompressed_size", uncompressed_bytes_);
  const Bytes payload = std::move(m).encode();

  // Starting this section closes "data". The magic that follows serves two readers: load_meta
  // checks it, and a Scanner takes it as the end of the records.
  QUELM_TRY(out_->archive.start("meta"));
  QUELM_TRY(out_->archive.write(kMetaMagic));
  // Stored uncompressed whatever the file's own compression, since load_meta passes the payload
  // straight to the block parser.
  QUELM_TRY(Block::write_into(out_->archive, payload, BlockType::Meta, CompressionType::None));
  return {};
}

StoreResult<BlobFile> Writer::finish_file(const std::shared_ptr<DescriptorTable>& descriptor_table) {
  if (log_enabled()) {
    log_debug(kBlobWriterTarget, fmt::format("Created blob file #{} ({} items, {} userdata bytes)", blob_file_id_, item_count_,
                                   uncompressed_bytes_));
  }
  QUELM_TRY(write_meta(QUELM_TRY(now_nanos())));
  // The trailer goes through the checksumming writer, so the whole-file checksum and the file size
  // may be taken only after this step.
  QUELM_TRY(out_->archive.into_inner());
  QUELM_TRY(out_->file->sync());
  const uint64_t file_size = QUELM_TRY(out_->file->position());
  // The version that will list this file does not sync the blobs folder; without this the
  // file's name could be lost in a crash while the version naming it survives.
  QUELM_TRY(out_->file->sync_folder());

  auto inner = std::make_shared<BlobFile::Inner>();
  inner->checksum = out_->checksum.checksum();
  inner->path = out_->file->path();
  inner->ops = out_->file->ops();
  auto reopened = std::make_shared<const File>(QUELM_TRY(File::open_read(inner->path, *inner->ops)));
  // With a table, the reopened file is registered under the tree and file id, the same key that
  // ~Inner forgets when it removes the file.
  if (descriptor_table) {
    descriptor_table->store_file(GlobalTableId{tree_id_, blob_file_id_}, kDescriptorKindBlob, std::move(reopened));
    inner->accessor = descriptor_table;
  } else {
    inner->accessor = std::move(reopened);
  }
  // Until this call the file still belongs to the writer, and a failure in any step above removes
  // it.
  out_->file->keep();

  Metadata& meta = inner->meta;
  meta.created_at = QUELM_TRY(now_nanos());
  meta.key_min = Slice(ByteView(*first_key_));
  meta.key_max = Slice(ByteView(last_key_));
  meta.id = blob_file_id_;
  meta.item_count = item_count_;
  meta.stored_value_bytes = written_blob_bytes_;
  meta.uncompressed_size = uncompressed_bytes_;
  meta.compression = compression_;
  inner->id = blob_file_id_;
  inner->tree_id = tree_id_;
  inner->file_size = file_size;
  return BlobFile(std::move(inner));
}

StoreResult<MultiWriter> MultiWriter::create(SequenceNumberCounter blob_file_id_counter, std::string blobs_folder,
                                        uint64_t tree_id, std::shared_ptr<DescriptorTable> descriptor_table,
                                        std::shared_ptr<FileOps> file_ops) {
  const uint64_t id = QUELM_TRY(blob_file_id_counter.next());
  Writer writer = QUELM_TRY(Writer::create(file_path(blobs_folder, id), id, tree_id, file_ops));
  return MultiWriter(std::move(writer), std::move(blob_file_id_counter), std::move(blobs_folder), tree_id,
                     std::move(descriptor_table), std::move(file_ops));
}

MultiWriter::MultiWriter(Writer writer, SequenceNumberCounter counter, std::string folder, uint64_t tree_id,
                         std::shared_ptr<DescriptorTable> descriptor_table, std::shared_ptr<FileOps> file_ops)
    : writer_(std::move(writer)),
      id_counter_(std::move(counter)),
      blobs_folder_(std::move(folder)),
      tree_id_(tree_id),
      descriptor_table_(std::move(descriptor_table)),
      file_ops_(std::move(file_ops)) {}

// Applied to the current writer and remembered, because rotate() has to configure the next one.
void MultiWriter::set_compression(CompressionType compression) {
  compression_ = compression;
  writer_->set_compression(compression);
}

void MultiWriter::set_passthrough(bool on) {
  passthrough_ = on;
  writer_->set_passthrough(on);
}

StoreResult<ValueHandle> MultiWriter::write(ByteView key, SeqNo seqno, ByteView value) {
  // Read before the write: write_raw advances the offset, and a rotation replaces the writer along
  // with its id.
  const uint64_t offset = writer_->offset();
  const uint64_t id = writer_->id();
  const uint32_t on_disk = QUELM_TRY(writer_->write_raw(key, seqno, value, static_cast<uint32_t>(value.size())));
  // Checked after the record is in, so a file can pass the target. With a target of 100 and
  // records of 60 bytes, the offset goes to 60, then 120, and the second record triggers the
  // rotation. Metadata and trailer are not counted.
  if (writer_->offset() >= target_size_) QUELM_TRY(rotate());
  return ValueHandle{id, offset, on_disk};
}

StoreStatus MultiWriter::rotate() {
  log_debug(kBlobWriterTarget, "Rotating blob file writer");
  const uint64_t id = QUELM_TRY(id_counter_.next());
  // The successor is created before the old writer is touched, so if that fails the current writer
  // is still in place.
  Writer next = QUELM_TRY(Writer::create(file_path(blobs_folder_, id), id, tree_id_, file_ops_));
  next.set_passthrough(passthrough_);
  next.set_compression(compression_);
  Writer old = std::exchange(*writer_, std::move(next));
  std::optional<BlobFile> file = QUELM_TRY(consume_writer(std::move(old), descriptor_table_));
  if (file) results_.push_back(std::move(*file));
  return {};
}

StoreResult<std::optional<BlobFile>> MultiWriter::consume_writer(Writer writer,
                                                            const std::shared_ptr<DescriptorTable>& descriptor_table) {
  // An empty file can be normal: a record that reaches the target opens a new file even when no
  // other record follows.
  if (writer.item_count() == 0) {
    const std::string path = writer.path();
    log_debug(kBlobWriterTarget,
              fmt::format("Blob file writer at {} has written no data, deleting empty blob file", path));
    if (auto removed = writer.out_->file->remove(); !removed && log_enabled()) {
      log_warn(kBlobWriterTarget,
               fmt::format("Could not delete empty blob file at {}: {}", path, removed.error().debug()));
    }
    return std::nullopt;
  }
  // On failure the writer, and with it the unfinished file, goes when this returns.
  BlobFile file = QUELM_TRY(writer.finish_file(descriptor_table));
  return file;
}

StoreResult<std::vector<BlobFile>> MultiWriter::finish() && {
  // If this fails, results_ keeps the earlier files, and the caller can still reach them through
  // finished().
  std::optional<BlobFile> file = QUELM_TRY(consume_writer(std::move(*writer_), descriptor_table_));
  writer_.reset();
  if (file) results_.push_back(std::move(*file));
  // Handed over, not shared: a handle left here would keep a deleted file alive.
  return std::exchange(results_, {});
}

}  // namespace quelm::store::blob
