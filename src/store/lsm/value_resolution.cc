/*
 * Follows the pointer stored in an index entry to its record in a blob file and returns the user's
 * value. resolve_value_handle tries the cache first, then finds the blob file in the version, gets
 * an open file from open_blob_file, reads the record and passes it to checked_stored_value.
 * Decompression comes after those checks, and the cache and the descriptor table are filled last,
 * so a failed step leaves nothing behind in either. Contradictions between the tree and the record
 * go through broken, which logs the details that the returned error lacks.
 */
#include "store/lsm/value_resolution.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "store/common/compression.h"
#include "store/common/file.h"
#include "store/common/hash.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/open_files.h"
#include "store/table/blob_writer.h"
#include "store/table/value_handle.h"

namespace quelm::store {

namespace {

std::string handle_debug(const blob::ValueHandle& h) {
  // Doubled braces print as single ones: ValueHandle { blob_file_id: 3, offset: 0, on_disk_size:
  // 10 }.
  return fmt::format("ValueHandle {{ blob_file_id: {}, offset: {}, on_disk_size: {} }}", h.blob_file_id, h.offset,
                     h.on_disk_size);
}

// A pointer that a consistent tree cannot hold: reported, never cached.
Error broken(const Slice& key, const blob::ValueHandle& h, uint64_t version_id, std::string_view what) {
  // The message is built only when logging is on, since formatting the key and the handle costs
  // time. The error itself says nothing of the cause, so the log line is the one place that names
  // it.
  if (log_enabled()) {
    log_error(kBlobTreeTarget, fmt::format("blob value of key {} at {} in version #{}: {}", key.debug(), handle_debug(h),
                                       version_id, what));
  }
  return Error::unrecoverable();
}

IoError too_short() { return unexpected_eof("failed to fill whole buffer"); }

// An open blob file, plus the descriptor table it should be entered in once its record has passed
// the checks; `table` stays null when the file was already open.
struct OpenedFile {
  std::shared_ptr<const File> file;
  std::shared_ptr<DescriptorTable> table;  // set when the file was opened here for the table
};

StoreResult<OpenedFile> open_blob_file(const blob::BlobFile& blob_file, uint64_t tree_id,
                                       const std::string& blobs_folder) {
  // A blob file either carries its own open file or refers to a shared descriptor table. In the
  // first case no lookup and no path are needed.
  if (const auto* own = std::get_if<std::shared_ptr<const File>>(&blob_file.accessor())) return OpenedFile{*own, nullptr};
  const auto& table = std::get<std::shared_ptr<DescriptorTable>>(blob_file.accessor());
  // Blob file ids are paired with the tree id, so trees that share one descriptor table do not get
  // each other's files.
  const GlobalTableId gid{tree_id, blob_file.id()};
  if (auto cached = table->lookup_file(gid, kDescriptorKindBlob)) return OpenedFile{std::move(cached), nullptr};
  const std::string path = (std::filesystem::path(blobs_folder) / std::to_string(blob_file.id())).string();
  // The new file is not put into the table here; resolve_value_handle does that after the record
  // has been verified.
  return OpenedFile{std::make_shared<const File>(QUELM_TRY(File::open_read(path, blob_file.file_ops()))), table};
}

// The record's stored value, after the header, checksum, key and length checks.
StoreResult<Slice> checked_stored_value(const Slice& record, const Slice& key, const blob::BlobIndirection& ind,
                                        uint64_t version_id) {
  const blob::ValueHandle& h = ind.vhandle;
  const uint8_t* r = record.data();
  // The magic is tested before the full header length, so ten bytes with a wrong magic give
  // InvalidHeader, and ten bytes with the right one give the short-buffer error.
  if (record.size() < 4) return store::fail(too_short());
  if (std::memcmp(r, blob::kRecordMagic.data(), 4) != 0) return store::fail(Error::invalid_header("Blob"));
  if (record.size() < blob::kRecordHeaderSize) return store::fail(too_short());
  // Offsets into the record: magic at 0, a 16-byte checksum at 4, key length at 28, uncompressed
  // length at 30 and stored length at 34, all little-endian. They must match the layout that the
  // blob writer produces.
  const Checksum expected = Checksum::from_le_bytes(r + 4);
  const uint16_t key_len = decode_fixed16(r + 28);
  const uint32_t uncompressed_len = decode_fixed32(r + 30);
  const uint32_t stored_len = decode_fixed32(r + 34);
  // The subtraction cannot wrap, because the record was found above to hold a full header.
  if (key_len > record.size() - blob::kRecordHeaderSize) return store::fail(too_short());
  const Slice record_key = record.slice(blob::kRecordHeaderSize, blob::kRecordHeaderSize + key_len);
  const Slice stored = record.slice(blob::kRecordHeaderSize + key.size(), record.size());

  // The digest covers the key followed by the stored value but not the header, which is why the
  // two length fields are compared separately further down.
  Hasher128 hasher;
  hasher.update(record_key.view());
  hasher.update(stored.view());
  const Checksum got(hasher.digest());
  if (got != expected) {
    if (log_enabled()) {
      log_error(kBlobFileReaderTarget, fmt::format("Checksum mismatch for blob {}, got={}, expected={}", handle_debug(h),
                                     u128_to_string(got.value), u128_to_string(expected.value)));
    }
    return store::fail(Error::checksum_mismatch(got, expected));
  }
  // Comes after the checksum, so a damaged key is reported as a checksum mismatch, and this error
  // means an intact record that the index entry should not point to.
  if (record_key != key) return store::fail(broken(key, h, version_id, "the record belongs to another key"));
  if (stored_len != h.on_disk_size || uncompressed_len != ind.size) {
    return store::fail(broken(key, h, version_id,
                              fmt::format("the record holds {} stored and {} uncompressed bytes", stored_len,
                                          uncompressed_len)));
  }
  return stored;
}

}  // namespace

StoreResult<KvPair> resolve_value_handle(uint64_t tree_id, const std::string& blobs_folder, Cache& cache,
                                                const Version& version, InternalValue item) {
  Slice key = std::move(item.key.user_key);
  if (item.key.value_type != ValueType::Indirection) return KvPair{std::move(key), std::move(item.value)};
  const blob::BlobIndirection ind = QUELM_TRY(blob::decode_blob_indirection(item.value.view()));
  const blob::ValueHandle& h = ind.vhandle;
  // A hit returns the value as it was cached, already decompressed, and skips the version lookup
  // and the record checks, which were passed before the value was inserted.
  if (std::optional<Slice> cached = cache.lookup_blob(tree_id, h.blob_file_id, h.offset)) {
    return KvPair{std::move(key), std::move(*cached)};
  }

  const auto& files = version.blob_files()->files();
  const auto found = files.find(h.blob_file_id);
  // An id missing from the version and a listed file without an open blob file behind it both give
  // nullptr and end in the same error.
  const blob::BlobFile* blob_file = found == files.end() ? nullptr : open_blob_file_of(*found->second);
  if (blob_file == nullptr) return store::fail(broken(key, h, version.id(), "the version holds no such blob file"));

  const uint64_t record_len = blob::kRecordHeaderSize + uint64_t{key.size()} + h.on_disk_size;
  const uint64_t file_size = blob_file->file_size();
  // Compares with the space left instead of adding offset and length, which could overflow. In a
  // file of 1000 bytes, a record of 120 bytes at 900 fails because 120 > 100. This also bounds the
  // buffer read below.
  if (h.offset > file_size || record_len > file_size - h.offset) {
    return store::fail(unexpected_eof(fmt::format("blob record of {} bytes at {} reaches past the end of the file ({} bytes)",
                                                  record_len, h.offset, file_size)));
  }
  const OpenedFile opened = QUELM_TRY(open_blob_file(*blob_file, tree_id, blobs_folder));
  const Slice record = QUELM_TRY(read_exact(*opened.file, h.offset, static_cast<size_t>(record_len)));
  const Slice stored = QUELM_TRY(checked_stored_value(record, key, ind, version.id()));

  Slice value = stored;
  // ind.size is the uncompressed length that the output must have. Without compression the stored
  // bytes are the value, so both lengths have to agree.
  if (blob_file->metadata().compression == CompressionType::Lz4) {
    value = QUELM_TRY(lz4_decompress(stored.view(), ind.size));
  } else if (ind.size != h.on_disk_size) {
    return store::fail(broken(key, h, version.id(), "an uncompressed value whose lengths differ"));
  }
  cache.insert_blob(tree_id, h.blob_file_id, h.offset, value);
  // Set only when this call opened the file; later reads then find it in the table and skip the
  // open.
  if (opened.table) opened.table->store_file(GlobalTableId{tree_id, blob_file->id()}, kDescriptorKindBlob, opened.file);
  return KvPair{std::move(key), std::move(value)};
}

}  // namespace quelm::store
