// Blob file writers. blob::Writer appends value records to one new blob file; blob::MultiWriter
// writes a run of blob files, starting the next one whenever a record brings the current one
// to the target size, and returns the finished files as BlobFile handles. Layout in
// docs/blob_format.md.
//
// A file belongs to its writer until it is finished: a writer dropped unfinished, or whose
// finish fails, removes its file. Records go through an 8,192-byte buffer and the file's
// checksum is taken while writing.
//
// Passthrough: a writer in passthrough mode stores the bytes it is given unchanged, whatever
// its compression, because they are already in stored form (copied from another blob file);
// compressing them again would make the values unreadable.
//
// Writers are used by one thread at a time; several may write one tree's blob files at once,
// drawing distinct ids from the shared counter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/common/checksummed_writer.h"
#include "store/common/hash.h"
#include "store/common/internal_key.h"
#include "store/common/seqno.h"
#include "store/table/blob_file.h"
#include "store/table/cache.h"
#include "store/table/new_file.h"
#include "store/table/value_handle.h"
#include "store/packlet/writer.h"

namespace quelm::store::blob {

inline constexpr std::array<uint8_t, 4> kRecordMagic = {'B', 'L', 'O', 'B'};
inline constexpr std::array<uint8_t, 4> kMetaMagic = {'M', 'E', 'T', 'A'};
// Magic, checksum, seqno, key length, uncompressed and stored lengths.
inline constexpr size_t kRecordHeaderSize = 38;
inline constexpr size_t kWriteBufferSize = 8192;
inline constexpr uint64_t kDefaultTargetSize = 64 * 1024 * 1024;

class Writer {
 public:
  // Creates (or empties) the file at `path` and starts its "data" section.
  static StoreResult<Writer> create(const std::string& path, uint64_t blob_file_id, uint64_t tree_id,
                                    std::shared_ptr<FileOps> file_ops);
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  ~Writer();

  void set_passthrough(bool on) { passthrough_ = on; }
  void set_compression(CompressionType compression) { compression_ = compression; }

  // Appends one record and returns its stored value length. The key is 1 to 65535 bytes
  // (callers guarantee it). In passthrough mode `value` is already in stored form and
  // `uncompressed_len` is its length uncompressed.
  StoreResult<uint32_t> write_raw(ByteView key, SeqNo seqno, ByteView value, uint32_t uncompressed_len);

  // Offset of the next record (bytes of records so far).
  uint64_t offset() const { return offset_; }
  uint64_t id() const { return blob_file_id_; }
  uint64_t item_count() const { return item_count_; }
  const std::string& path() const { return out_->file->path(); }

 private:
  friend class MultiWriter;
  struct Output {
    std::unique_ptr<NewFile> file;
    ChecksummedWriter checksum;
    packlet::Writer archive;
    explicit Output(std::unique_ptr<NewFile> f) : file(std::move(f)), checksum(*file), archive(checksum) {}
  };
  Writer(std::unique_ptr<Output> out, uint64_t blob_file_id, uint64_t tree_id);
  StoreStatus write_meta(u128 created_at);
  StoreResult<BlobFile> finish_file(const std::shared_ptr<DescriptorTable>& descriptor_table);

  std::unique_ptr<Output> out_;
  uint64_t blob_file_id_;
  uint64_t tree_id_;
  uint64_t offset_ = 0;
  uint64_t item_count_ = 0;
  uint64_t written_blob_bytes_ = 0;
  uint64_t uncompressed_bytes_ = 0;
  std::optional<Bytes> first_key_;
  Bytes last_key_;
  Bytes compressed_;  // reused for LZ4 output
  bool passthrough_ = false;
  CompressionType compression_ = CompressionType::None;
  std::unique_ptr<Hasher128> record_hasher_;
};

class MultiWriter {
 public:
  // Takes an id from the counter and creates the first file, named by it, in `blobs_folder`.
  static StoreResult<MultiWriter> create(SequenceNumberCounter blob_file_id_counter, std::string blobs_folder,
                                         uint64_t tree_id, std::shared_ptr<DescriptorTable> descriptor_table,
                                         std::shared_ptr<FileOps> file_ops);

  // Settings, before the first write; copied into every writer made from then on.
  void set_target_size(uint64_t bytes) { target_size_ = bytes; }
  uint64_t target_size() const { return target_size_; }
  void set_compression(CompressionType compression);
  void set_passthrough(bool on);

  // Appends one record and returns where it went; starts the next file when this record
  // brought the current one to the target size.
  StoreResult<ValueHandle> write(ByteView key, SeqNo seqno, ByteView value);

  // Finishes the last file and returns every non-empty file written, in creation order.
  StoreResult<std::vector<BlobFile>> finish() &&;

  // For the relocating compaction, which writes records with write_raw and rotates itself.
  Writer& current() { return *writer_; }
  StoreStatus rotate();
  // Finishes one writer: nothing (and the file deleted) when it holds no record.
  static StoreResult<std::optional<BlobFile>> consume_writer(Writer writer,
                                                        const std::shared_ptr<DescriptorTable>& descriptor_table);

  // Files complete on disk so far (until a successful finish hands them over). After an
  // error the caller, installing nothing, removes them
  // (marking them deleted); the file being written when the error happened is already gone.
  const std::vector<BlobFile>& finished() const { return results_; }

 private:
  MultiWriter(Writer writer, SequenceNumberCounter counter, std::string folder, uint64_t tree_id,
              std::shared_ptr<DescriptorTable> descriptor_table, std::shared_ptr<FileOps> file_ops);

  std::optional<Writer> writer_;
  std::vector<BlobFile> results_;
  SequenceNumberCounter id_counter_;
  std::string blobs_folder_;
  uint64_t target_size_ = kDefaultTargetSize;
  uint64_t tree_id_;
  std::shared_ptr<DescriptorTable> descriptor_table_;
  std::shared_ptr<FileOps> file_ops_;
  bool passthrough_ = false;
  CompressionType compression_ = CompressionType::None;
};

}  // namespace quelm::store::blob
