// table::Writer writes one table file: an immutable, sorted run of entries, grouped into data
// blocks, with its block index, Bloom filter, the list of blob files it points into, a
// version byte and a meta block of 29 properties, all inside a packlet container. The layout
// is described in docs/table_format.md.
//
// The file is created exclusively and belongs to the writer until `finish` returns its id
// and checksum: a writer dropped unfinished, or whose write or finish fails, removes its
// file. Output goes through one 65,535-byte buffer and the checksum of the whole file is
// taken while writing, so the file is never read back.
//
// A Writer is used by one thread at a time and takes no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/common/checksum.h"
#include "store/common/checksummed_writer.h"
#include "store/common/compression.h"
#include "store/common/error.h"
#include "store/common/internal_key.h"
#include "store/table/bloom_filter.h"
#include "store/table/filter_writer.h"
#include "store/table/index_writer.h"
#include "store/table/new_file.h"
#include "store/packlet/writer.h"

namespace quelm::store::table {

// The one table format this code writes ("table_version" section and meta property).
inline constexpr uint8_t kTableVersion = 3;
// The engine version text recorded in every table and blob file.
inline constexpr std::string_view kCrateVersion = "3.1.10";
inline constexpr size_t kWriteBufferSize = 65535;

// The blob-file pointers of one table into one blob file: how many, and the sums of their
// values' lengths and stored lengths.
struct LinkedFile {
  uint64_t blob_file_id = 0;
  uint64_t len = 0;
  uint64_t bytes = 0;
  uint64_t on_disk_bytes = 0;

  friend bool operator==(const LinkedFile&, const LinkedFile&) = default;
};
using LinkedFiles = std::map<uint64_t, LinkedFile>;

// A finished table: its id and the XXH3-128 of the whole file.
struct WrittenTable {
  uint64_t id = 0;
  Checksum checksum;

  friend bool operator==(const WrittenTable&, const WrittenTable&) = default;
};

// Settings written into every data block and the meta block. The multi-writer assigns these
// directly, before the first write.
struct WriterSettings {
  uint32_t data_block_size = 4096;
  uint8_t data_block_restart_interval = 16;
  uint8_t index_block_restart_interval = 1;  // recorded only: index blocks always use 1
  float data_block_hash_ratio = 0.0f;
  CompressionType data_block_compression = CompressionType::None;
};

class Writer {
 public:
  // Creates the file at `path`; fails, leaving an existing file untouched, if one is there.
  static StoreResult<Writer> create(const std::string& path, uint64_t table_id, uint8_t initial_level,
                                    std::shared_ptr<FileOps> file_ops);
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  ~Writer();

  // Adds one entry. Entries come in internal-key order (user key ascending, seqno
  // descending) with keys of 1 to 65535 bytes; neither is checked.
  StoreStatus write(InternalValue entry);

  // Configuration, before the first write. A policy that BloomConstructionPolicy::validate
  // refuses is refused here, not when the table is finished.
  StoreStatus use_bloom_policy(BloomConstructionPolicy policy);
  void use_partitioned_index();
  void use_partitioned_filter();
  void use_index_block_compression(CompressionType compression);
  WriterSettings& settings() { return settings_; }

  // The blob files this table points into, handed over just before `finish`.
  void link_blob_files(LinkedFiles files) { linked_blob_files_ = std::move(files); }

  // Writes the index, filter, blob list, version and meta sections, closes the container and
  // syncs the file and its folder. Nothing (and no file) when no entry was written.
  StoreResult<std::optional<WrittenTable>> finish() &&;

  uint64_t id() const { return table_id_; }
  // Bytes of data blocks written so far (pending entries not included).
  uint64_t file_size() const { return meta_.file_pos; }
  const std::string& path() const { return out_->file->path(); }

 private:
  // The output stack; on the heap because each layer holds a reference to the one below.
  struct Output {
    std::unique_ptr<NewFile> file;
    ChecksummedWriter checksum;
    packlet::Writer archive;
    explicit Output(std::unique_ptr<NewFile> f) : file(std::move(f)), checksum(*file), archive(checksum) {}
  };
  // Counters and keys behind the meta block.
  struct Meta {
    uint64_t data_block_count = 0;
    uint64_t item_count = 0;
    uint64_t tombstone_count = 0;
    uint64_t weak_tombstone_count = 0;
    uint64_t weak_tombstone_reclaimable = 0;
    uint64_t key_count = 0;
    uint64_t file_pos = 0;  // data bytes written
    uint64_t uncompressed_size = 0;
    uint64_t lowest_seqno = UINT64_MAX;
    uint64_t highest_seqno = 0;
    std::optional<Slice> first_key;
    Slice last_key;
  };

  Writer(std::unique_ptr<Output> out, uint64_t table_id, uint8_t initial_level);
  StoreStatus spill_block();
  StoreStatus write_blob_file_list();
  StoreStatus write_meta_block(uint64_t index_blocks, uint64_t filter_blocks);
  StoreResult<std::optional<WrittenTable>> finish_file();

  std::unique_ptr<Output> out_;
  uint64_t table_id_;
  uint8_t initial_level_;
  WriterSettings settings_;
  CompressionType index_block_compression_ = CompressionType::None;
  BloomConstructionPolicy bloom_policy_;
  std::unique_ptr<BlockIndexWriter> index_writer_;
  std::unique_ptr<FilterWriter> filter_writer_;

  std::vector<InternalValue> pending_;
  uint64_t pending_size_ = 0;
  std::optional<Slice> last_user_key_;  // of the previous distinct key, for counting keys
  std::optional<InternalKey> last_entry_;  // for counting reclaimable weak tombstones
  Meta meta_;
  LinkedFiles linked_blob_files_;
  Bytes block_buffer_;
};

}  // namespace quelm::store::table
