// The keyspace store's whole-file readers: table files, blob files, version files and the
// journal, each fed the input as a file and used the way an opening tree or a recovering
// store uses it.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "store/common/hash.h"
#include "store/lsm/open_files.h"
#include "store/lsm/value_resolution.h"
#include "store/lsm/version_file.h"
#include "store/ostrel/journal/reader.h"
#include "store/ostrel/journal/writer.h"
#include "store/table/blob_reader.h"
#include "store/table/blob_writer.h"
#include "store/table/table.h"
#include "store/table/table_iter.h"
#include "store/table/table_writer.h"

namespace quelm::fuzz::store_file_fuzz {
namespace {

using namespace quelm::store;

// More steps than any input of libFuzzer's size limit can describe: a reader still going
// after this many has been made to loop.
constexpr size_t kMaxSteps = size_t{1} << 22;

// Calls `next` until it gives an error or nothing.
template <class Next>
void drain(Next next) {
  for (size_t steps = 0;; ++steps) {
    QUELM_FUZZ_CHECK(steps < kMaxSteps);
    auto v = next();
    if (!v || !*v) return;
  }
}

std::string key_of(size_t i) { return fmt::format("k{:03}", i); }

// ---- Resealing ----
// Table, blob and version files guard their bytes with checksums, so almost every mutation
// of a real file stops at a mismatch. Each target therefore also reads the input with its
// checksums recomputed, which lets mutations reach the parsers behind them. The positions
// follow docs/block_format.md, docs/packlet_format.md and docs/blob_format.md.

bool magic_at(const std::vector<uint8_t>& b, size_t i, std::string_view magic) {
  return i + magic.size() <= b.size() && std::memcmp(b.data() + i, magic.data(), magic.size()) == 0;
}

void put_checksum_at(std::vector<uint8_t>& b, size_t at, ByteView covered) {
  const auto sum = Checksum(hash128(covered)).to_le_bytes();
  std::memcpy(b.data() + at, sum.data(), sum.size());
}

// Every block envelope whose stored length fits: payload checksum, then header checksum.
void reseal_blocks(std::vector<uint8_t>& b) {
  constexpr size_t kHeader = 33;
  for (size_t i = 0; i + kHeader <= b.size(); ++i) {
    if (!magic_at(b, i, std::string_view("LSM\x03", 4))) continue;
    const uint32_t len = decode_fixed32(b.data() + i + 21);
    if (len > b.size() - i - kHeader) continue;
    put_checksum_at(b, i + 5, ByteView(b.data() + i + kHeader, len));
    encode_fixed32(b.data() + i + 29, static_cast<uint32_t>(hash128(ByteView(b.data() + i, 29))));
  }
}

// Every blob record whose key and value fit: the checksum of key and stored value.
void reseal_blob_records(std::vector<uint8_t>& b) {
  for (size_t i = 0; i + blob::kRecordHeaderSize <= b.size(); ++i) {
    if (!magic_at(b, i, "BLOB")) continue;
    const uint64_t len = uint64_t{decode_fixed16(b.data() + i + 28)} + decode_fixed32(b.data() + i + 34);
    if (len > b.size() - i - blob::kRecordHeaderSize) continue;
    put_checksum_at(b, i + 4, ByteView(b.data() + i + blob::kRecordHeaderSize, size_t(len)));
  }
}

// The container trailer's checksum of the table of contents, when the trailer's bounds fit.
void reseal_container(std::vector<uint8_t>& b) {
  constexpr size_t kTrailer = 38;
  if (b.size() < kTrailer || !magic_at(b, b.size() - kTrailer, "PKL!")) return;
  const size_t t = b.size() - kTrailer;
  const uint64_t pos = decode_fixed64(b.data() + t + 22);
  const uint64_t len = decode_fixed64(b.data() + t + 30);
  if (pos > t || len > t - pos) return;
  put_checksum_at(b, t + 6, ByteView(b.data() + pos, size_t(len)));
}

std::vector<uint8_t> resealed(const uint8_t* data, size_t size, bool blob_records) {
  std::vector<uint8_t> b(data, data + size);
  reseal_blocks(b);
  if (blob_records) reseal_blob_records(b);
  reseal_container(b);
  return b;
}

std::vector<InternalValue> table_entries(size_t n) {
  std::vector<InternalValue> out;
  for (size_t i = 0; i < n; ++i) {
    const ValueType type = i % 7 == 3 ? ValueType::Tombstone : ValueType::Value;
    out.push_back(InternalValue{InternalKey(Slice(key_of(i)), 100 - i, type),
                                Slice(type == ValueType::Value ? fmt::format("value {}", i) : std::string())});
  }
  return out;
}

// A table as the writer makes it, configured by `setup`.
template <class Setup>
std::vector<uint8_t> written_table(size_t entries, Setup setup) {
  clear_scratch_dir();
  const std::string path = (scratch_dir() / "seed").string();
  {
    auto w = table::Writer::create(path, 1, 0, FileOps::system());
    if (!w) std::abort();
    setup(*w);
    for (const InternalValue& e : table_entries(entries)) {
      if (!w->write(e)) std::abort();
    }
    if (!std::move(*w).finish()) std::abort();
  }
  return read_whole_file(path);
}

// What a version file records of a table or a blob file, without the file.
class StoredTable final : public TableHandle {
 public:
  StoredTable(uint64_t id, std::string min, std::string max) : id_(id), range_{Slice(min), Slice(max)} {}
  uint64_t id() const override { return id_; }
  const KeyRange& key_range() const override { return range_; }
  SeqNo lowest_seqno() const override { return 1; }
  SeqNo highest_seqno() const override { return 9; }
  uint64_t file_size() const override { return 4096; }
  u128 created_at() const override { return 0; }
  Checksum checksum() const override { return Checksum(u128(id_) * 0x9E3779B97F4A7C15ull + 1); }
  SeqNo global_seqno() const override { return id_ % 2 == 0 ? 0 : 40; }
  StoreResult<std::vector<BlobFileReference>> list_blob_file_references() const override {
    return std::vector<BlobFileReference>{};
  }
  StoreResult<uint64_t> referenced_blob_bytes() const override { return 0; }
  StoreResult<std::optional<InternalValue>> get(ByteView, SeqNo, uint64_t) const override { return std::nullopt; }
  void mark_deleted() const override {}

 private:
  uint64_t id_;
  KeyRange range_;
};

class StoredBlobFile final : public BlobFileHandle {
 public:
  explicit StoredBlobFile(uint64_t id) : id_(id) {}
  uint64_t id() const override { return id_; }
  Checksum checksum() const override { return Checksum(u128(id_) * 0x100000001B3ull + 5); }
  uint64_t uncompressed_size() const override { return 5000; }
  uint64_t file_size() const override { return 3000; }
  void mark_deleted() const override {}

 private:
  uint64_t id_;
};

void read_table(const std::string& path) {
  for (const bool pinned : {false, true}) {
    auto cache = std::make_shared<Cache>(1 << 16, 1);
    auto table = table::Table::recover(path, Checksum(), 0, 1, cache, nullptr, pinned, pinned, FileOps::system());
    if (!table) continue;
    for (const size_t i : {size_t{0}, size_t{5}, size_t{17}, size_t{999}}) {
      const std::string key = key_of(i);
      (void)table->get(as_bytes(key), UINT64_MAX, hash64(as_bytes(key)));
    }
    table::Iter forward = table->range(Bound::unbounded(), Bound::unbounded());
    drain([&] { return forward.next(); });
    table::Iter backward = table->range(Bound::unbounded(), Bound::unbounded());
    drain([&] { return backward.next_back(); });
    table::Iter both = table->range(Bound::included(Slice(key_of(3))), Bound::excluded(Slice(key_of(20))));
    for (size_t steps = 0; steps < kMaxSteps; ++steps) {
      auto v = steps % 2 == 0 ? both.next() : both.next_back();
      if (!v || !*v) break;
    }
    (void)table->list_blob_file_references();
    (void)table->referenced_blob_bytes();
    const table::ParsedMeta& meta = table->metadata();
    auto scanner = table::Scanner::create(path, meta.data_block_count, meta.data_compression, 0, *FileOps::system());
    if (scanner) drain([&] { return scanner->next(); });
  }
}

}  // namespace

QUELM_FUZZ_TARGET(table) {
  read_table(write_scratch_file("1", data, size).string());
  const std::vector<uint8_t> sealed = resealed(data, size, false);
  read_table(write_scratch_file("1", sealed.data(), sealed.size()).string());
}

QUELM_FUZZ_SEEDS(table) {
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(written_table(12, [](table::Writer&) {}));
  seeds.push_back(written_table(30, [](table::Writer& w) {
    w.settings().data_block_size = 64;
    w.settings().data_block_restart_interval = 4;
    w.settings().data_block_hash_ratio = 1.33f;
  }));
  seeds.push_back(written_table(30, [](table::Writer& w) {
    w.settings().data_block_size = 64;
    w.settings().data_block_compression = CompressionType::Lz4;
    w.use_index_block_compression(CompressionType::Lz4);
    w.use_partitioned_index();
    w.use_partitioned_filter();
  }));
  seeds.push_back(written_table(5, [](table::Writer& w) {
    w.link_blob_files({{4, table::LinkedFile{4, 3, 300, 200}}, {9, table::LinkedFile{9, 1, 70, 70}}});
  }));
  return seeds;
}

namespace {

void read_blob_file(const uint8_t* data, size_t size) {
  clear_scratch_dir();
  const std::string path = write_scratch_file("7", data, size).string();
  const std::vector<blob::ListedBlobFile> listed = {{7, Checksum()}};
  (void)blob::recover_blob_files(scratch_dir().string(), listed, 1, nullptr, FileOps::system());
  auto scanner = blob::Scanner::open(path, 7, *FileOps::system());
  if (scanner) drain([&] { return scanner->next(); });
}

}  // namespace

QUELM_FUZZ_TARGET(blob_file) {
  read_blob_file(data, size);
  const std::vector<uint8_t> sealed = resealed(data, size, true);
  read_blob_file(sealed.data(), sealed.size());
}

QUELM_FUZZ_SEEDS(blob_file) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const CompressionType compression : {CompressionType::None, CompressionType::Lz4}) {
    clear_scratch_dir();
    auto w = blob::MultiWriter::create(SequenceNumberCounter(7), scratch_dir().string(), 1, nullptr,
                                       FileOps::system());
    if (!w) std::abort();
    w->set_compression(compression);
    for (size_t i = 0; i < 4; ++i) {
      const std::string value(24 + 9 * i, char('a' + i));
      if (!w->write(as_bytes(key_of(i)), 10 + i, as_bytes(value))) std::abort();
    }
    if (!std::move(*w).finish()) std::abort();
    seeds.push_back(read_whole_file(scratch_dir() / "7"));
  }
  return seeds;
}

// Blob value resolution over a damaged blob file: every "BLOB" magic in the input is taken for
// a record and resolved through a version listing the file, with the key the record names and
// with a key of another length, under both compressions. A value that comes back must have
// exactly the length the pointer promises.
namespace {

constexpr uint64_t kBlobValueFileId = 5;

Version version_with_blob_file(const std::string& path, CompressionType compression, uint64_t file_size) {
  auto inner = std::make_shared<blob::BlobFile::Inner>();
  inner->ops = FileOps::system();
  auto file = File::open_read(path, *FileOps::system());
  if (!file) std::abort();
  inner->accessor = std::make_shared<const File>(std::move(*file));
  inner->meta.compression = compression;
  inner->path = path;
  inner->id = kBlobValueFileId;
  inner->tree_id = 1;
  inner->file_size = file_size;
  BlobFileList::Map files{{kBlobValueFileId, make_blob_file_handle(blob::BlobFile(std::move(inner)))}};
  std::vector<LevelPtr> levels(Version::kDefaultLevelCount, std::make_shared<const Level>());
  return Version::from_levels(0, TreeType::Blob, std::move(levels), std::make_shared<const BlobFileList>(files),
                              std::make_shared<const FragmentationMap>());
}

void resolve_records(const uint8_t* data, size_t size) {
  clear_scratch_dir();
  const std::string path = write_scratch_file(std::to_string(kBlobValueFileId), data, size).string();
  const std::vector<uint8_t> bytes(data, data + size);
  for (const CompressionType compression : {CompressionType::None, CompressionType::Lz4}) {
    const Version version = version_with_blob_file(path, compression, size);
    for (size_t at = 0; at + blob::kRecordHeaderSize <= size; ++at) {
      if (!magic_at(bytes, at, "BLOB")) continue;
      const uint16_t key_len = decode_fixed16(data + at + 28);
      const blob::BlobIndirection ind{{kBlobValueFileId, at, decode_fixed32(data + at + 34)},
                                      decode_fixed32(data + at + 30)};
      Bytes encoded;
      blob::encode_into(encoded, ind);
      const size_t key_end = std::min(size, at + blob::kRecordHeaderSize + key_len);
      std::string key(reinterpret_cast<const char*>(data) + at + blob::kRecordHeaderSize,
                      key_end - at - blob::kRecordHeaderSize);
      for (const std::string& k : {key, key + "x"}) {
        if (k.empty() || k.size() > kMaxUserKeyLen) continue;
        auto item = InternalValue::from_components(as_bytes(k), encoded, 1, ValueType::Indirection);
        if (!item) continue;
        Cache cache(1 << 16, 1);
        auto r = resolve_value_handle(1, scratch_dir().string(), cache, version, std::move(*item));
        if (r) QUELM_FUZZ_CHECK(r->value.size() == ind.size);
      }
    }
  }
}

}  // namespace

QUELM_FUZZ_TARGET(blob_value) {
  resolve_records(data, size);
  const std::vector<uint8_t> sealed = resealed(data, size, true);
  resolve_records(sealed.data(), sealed.size());
}

QUELM_FUZZ_SEEDS(blob_value) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const CompressionType compression : {CompressionType::None, CompressionType::Lz4}) {
    clear_scratch_dir();
    auto w = blob::MultiWriter::create(SequenceNumberCounter(kBlobValueFileId), scratch_dir().string(), 1,
                                       nullptr, FileOps::system());
    if (!w) std::abort();
    w->set_compression(compression);
    for (size_t i = 0; i < 3; ++i) {
      const std::string value(40 + 50 * i, char('a' + i));
      if (!w->write(as_bytes(key_of(i)), 10 + i, as_bytes(value))) std::abort();
    }
    if (!std::move(*w).finish()) std::abort();
    seeds.push_back(read_whole_file(scratch_dir() / std::to_string(kBlobValueFileId)));
  }
  return seeds;
}

// The version file is read as an opening tree reads it: the parse, then the manifest checks,
// then the whole path through a `current` that names it with its true checksum.
namespace {

void read_version(const uint8_t* data, size_t size) {
  clear_scratch_dir();
  const std::string path = write_scratch_file(version_file_name(3), data, size).string();
  (void)read_version_file(path, 3, *FileOps::system());
  (void)check_manifest(path, 3, *FileOps::system());
  Bytes current;
  put_fixed64(current, 3);
  const auto sum = Checksum(hash128(ByteView(data, size))).to_le_bytes();
  current.insert(current.end(), sum.begin(), sum.end());
  current.push_back(0);
  write_scratch_file(kCurrentFileName, current.data(), current.size());
  (void)recover_version(scratch_dir().string(), *FileOps::system());
}

}  // namespace

QUELM_FUZZ_TARGET(version_file) {
  read_version(data, size);
  const std::vector<uint8_t> sealed = resealed(data, size, false);
  read_version(sealed.data(), sealed.size());
  // The input's head as `current` itself, in front of the version file it may name.
  write_scratch_file(kCurrentFileName, data, std::min(size, kCurrentFileSize + 8));
  (void)read_current(scratch_dir().string(), *FileOps::system());
  (void)recover_version(scratch_dir().string(), *FileOps::system());
}

QUELM_FUZZ_SEEDS(version_file) {
  std::vector<std::vector<uint8_t>> seeds;
  clear_scratch_dir();
  const std::string folder = scratch_dir().string();
  const Version empty = Version::create(3, TreeType::Standard);
  const std::vector<TablePtr> l0 = {std::make_shared<StoredTable>(1, "a", "f"),
                                    std::make_shared<StoredTable>(2, "g", "m")};
  const std::vector<BlobFilePtr> blobs = {std::make_shared<StoredBlobFile>(4), std::make_shared<StoredBlobFile>(6)};
  FragmentationMap dead;
  dead.entries()[4] = FragmentationEntry{2, 300, 180};
  const Version full = Version::create(2, TreeType::Blob)
                           .with_new_l0_run(l0, blobs, dead)
                           .with_new_l0_run({std::make_shared<StoredTable>(5, "b", "c")});
  for (const Version& v : {empty, full}) {
    clear_scratch_dir();
    if (!persist_version(folder, v, *FileOps::system())) std::abort();
    seeds.push_back(read_whole_file(scratch_dir() / version_file_name(v.id())));
  }
  return seeds;
}

namespace {

using ostrel::journal::JournalMode;
using ostrel::journal::ReadBatch;

// Every End marker given the checksum of the Item and Clear markers since the Start before it.
std::vector<uint8_t> resealed_journal(const uint8_t* data, size_t size) {
  using namespace quelm::ostrel::journal;
  std::vector<uint8_t> b(data, data + size);
  MemorySource source(ByteView(data, size), 0);
  Hasher64 hasher;
  for (size_t steps = 0; steps < kMaxSteps; ++steps) {
    auto m = read_marker(source);
    if (!m || m->kind == MarkerRead::Kind::CleanEnd || m->kind == MarkerRead::Kind::Torn) break;
    if (m->kind != MarkerRead::Kind::Marker) continue;
    if (std::holds_alternative<Entry::Start>(m->entry.v)) {
      hasher.reset();
    } else if (std::holds_alternative<Entry::End>(m->entry.v)) {
      encode_fixed64(b.data() + m->start + 1, hasher.digest());
    } else {
      hasher.update(m->raw.view());
    }
  }
  return b;
}

std::optional<std::vector<ReadBatch>> read_batches(const std::string& path, JournalMode mode) {
  using namespace quelm::ostrel::journal;
  auto reader = JournalReader::open(path, FileOps::system());
  if (!reader) return std::nullopt;
  JournalBatchReader batches(std::move(*reader), mode);
  std::vector<ReadBatch> out;
  for (size_t steps = 0;; ++steps) {
    QUELM_FUZZ_CHECK(steps < kMaxSteps);
    auto b = batches.next();
    if (!b) return std::nullopt;
    if (!*b) return out;
    out.push_back(std::move(**b));
  }
}

// A journal file recovered as the newest journal (its torn tail cut) and as a sealed one.
// Whatever the newest journal's reader leaves behind must read back as the same batches,
// without an error.
void read_journal(const uint8_t* data, size_t size) {
  (void)ostrel::journal::starts_with_verified_batch(ByteView(data, size));
  clear_scratch_dir();  // the quarantine copies of cut tails
  const std::string path = write_scratch_file("1.jnl", data, size).string();
  (void)read_batches(path, JournalMode::Sealed);
  const auto first = read_batches(path, JournalMode::Active);
  if (!first) return;
  const auto again = read_batches(path, JournalMode::Active);
  QUELM_FUZZ_CHECK(again.has_value() && again->size() == first->size());
  for (size_t i = 0; i < first->size(); ++i) {
    QUELM_FUZZ_CHECK((*again)[i].seqno == (*first)[i].seqno && (*again)[i].items.size() == (*first)[i].items.size());
  }
}

}  // namespace

QUELM_FUZZ_TARGET(journal) {
  read_journal(data, size);
  const std::vector<uint8_t> sealed = resealed_journal(data, size);
  read_journal(sealed.data(), sealed.size());
}

QUELM_FUZZ_SEEDS(journal) {
  using namespace quelm::ostrel::journal;
  clear_scratch_dir();
  const std::string path = (scratch_dir() / "seed.jnl").string();
  auto writer = ostrel::journal::Writer::create_new(path, FileOps::system());
  if (!writer) std::abort();
  const std::string big(300, 'x');
  if (!writer->write_raw(1, as_bytes(std::string_view("alpha")), as_bytes(std::string_view("one")), ValueType::Value, 5))
    std::abort();
  const BatchItem items[] = {{1, as_bytes(std::string_view("beta")), as_bytes(big), ValueType::Value},
                             {2, as_bytes(std::string_view("gamma")), ByteView(), ValueType::Tombstone}};
  writer->set_compression(CompressionType::Lz4, 64);
  if (!writer->write_batch(items, 6) || !writer->persist(PersistMode::Buffer)) std::abort();
  const uint64_t end = writer->position();
  std::vector<uint8_t> file = read_whole_file(path);
  file.resize(size_t(end));

  // A batch that clears a keyspace, then unwritten (zero) space as a preallocated file has.
  Bytes clear_batch;
  const std::vector<Entry> markers = {Entry{Entry::Start{1, 7}}, Entry{Entry::Clear{2}}};
  for (const Entry& m : markers) (void)m.encode_into(clear_batch);
  Hasher64 hasher;
  hasher.update(ByteView(clear_batch).subspan(kStartSize));
  (void)Entry{Entry::End{hasher.digest()}}.encode_into(clear_batch);
  std::vector<uint8_t> with_clear = file;
  with_clear.insert(with_clear.end(), clear_batch.begin(), clear_batch.end());
  with_clear.resize(with_clear.size() + 64, 0);
  return {file, with_clear};
}

}  // namespace quelm::fuzz::store_file_fuzz
