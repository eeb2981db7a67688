/*
 * Opens a table file, validates its metadata and answers point reads, range scans and blob
 * reference queries from it. Recovery reads the table of contents, then the meta block, and then
 * sets up the index and filter with the compression found there. A point read passes the seqno
 * check, the filter and the caller's remembered block before it walks the block index. Seqnos in
 * the file are relative to the table's global seqno: snapshots are lowered by it on the way in,
 * and results raised by it on the way out. The state sits in a shared Inner, whose destructor
 * deletes the file if the table was marked deleted.
 */
#include "store/table/table.h"

#include "base/file_io.h"

#include <fmt/format.h>

#include "base/log.h"
#include "store/common/error.h"
#include "store/packlet/reader.h"
#include "store/table/bloom_filter.h"
#include "store/table/data_block.h"
#include "store/table/log_targets.h"
#include "store/table/table_iter.h"

namespace quelm::store::table {

namespace {

constexpr uint64_t kNoReclaimed = UINT64_MAX;  // referenced blob bytes not computed yet

// Clamps instead of wrapping around: with a global seqno of 100, a read at 130 becomes 30 and a
// read at 90 becomes 0. At snapshot 0 a point read finds nothing, as no seqno is below 0.
SeqNo adjusted_snapshot(SeqNo seqno, SeqNo global) { return seqno < global ? 0 : seqno - global; }

IoError meta_too_short() { return unexpected_eof("failed to fill whole buffer"); }

// Looks meta properties up in the meta block.
class MetaReader {
 public:
  explicit MetaReader(DataBlock block) : block_(std::move(block)) {}

  StoreResult<Slice> bytes(std::string_view name) const {
    // Meta entries are written with seqno 0, so the highest snapshot sees them. A property that is
    // absent is an error here, which makes each name that is asked for mandatory.
    auto v = QUELM_TRY(block_.point_read(as_bytes(name), UINT64_MAX));
    if (!v) return store::fail(invalid_data(fmt::format("meta property {} should exist", name)));
    return v->value;
  }
  StoreResult<uint8_t> first_byte(std::string_view name) const {
    const Slice v = QUELM_TRY(bytes(name));
    if (v.empty()) return store::fail(meta_too_short());
    return v[0];
  }
  // Exactly one byte.
  StoreResult<std::optional<uint8_t>> only_byte(std::string_view name) const {
    const Slice v = QUELM_TRY(bytes(name));
    // Another length gives an empty optional rather than an error, so that the caller's comparison
    // fails and reports the property in its own words.
    if (v.size() != 1) return std::optional<uint8_t>();
    return std::optional<uint8_t>(v[0]);
  }
  StoreResult<uint64_t> u64(std::string_view name) const {
    const Slice v = QUELM_TRY(bytes(name));
    // Only a short value is refused; bytes after the first eight are ignored.
    if (v.size() < 8) return store::fail(meta_too_short());
    return decode_fixed64(v.data());
  }
  StoreResult<u128> u128_le(std::string_view name) const {
    const Slice v = QUELM_TRY(bytes(name));
    if (v.size() < 16) return store::fail(meta_too_short());
    return u128_from_le_bytes(v.data());
  }
  StoreResult<CompressionType> compression(std::string_view name) const {
    return compression_type_from_byte(QUELM_TRY(first_byte(name)));
  }

 private:
  DataBlock block_;
};

StoreStatus check_format_bytes(const MetaReader& m) {
  const auto version = QUELM_TRY(m.only_byte("table_version"));
  if (version != kTableVersion) {
    return store::fail(invalid_data(fmt::format("unspported table version {}", version.value_or(0))));
  }
  const auto hash_type = QUELM_TRY(m.only_byte("filter_hash_type"));
  if (hash_type != 0) return store::fail(invalid_data(fmt::format("invalid hash type: {}", hash_type.value_or(0xFF))));
  const auto checksum_type = QUELM_TRY(m.only_byte("checksum_type"));
  if (checksum_type != 0) {
    return store::fail(invalid_data(fmt::format("invalid checksum type: {}", checksum_type.value_or(0xFF))));
  }
  if (QUELM_TRY(m.first_byte("restart_interval#index")) != 1) {
    return store::fail(invalid_data("index block restart intervals >1 are not supported for this version"));
  }
  return {};
}

StoreResult<Block> read_block(const File& file, BlockHandle handle, CompressionType compression, BlockType expected) {
  Block block = QUELM_TRY(Block::from_file(file, handle, compression));
  // Catches a handle that leads to a readable block of the wrong kind, which would otherwise be
  // parsed as something it is not.
  if (block.header.block_type != expected) {
    return store::fail(Error::invalid_tag("BlockType", static_cast<uint8_t>(block.header.block_type)));
  }
  return block;
}

// Reads from the given file directly, not through the block loader, so the block cache plays no
// part and the caller owns the result.
StoreResult<IndexBlock> read_tli(const ParsedRegions& regions, const File& file, CompressionType compression) {
  log_event(LogLevel::Trace, kTableTarget, fmt::format("Reading TLI block, with tli_ptr={}", regions.tli.debug()));
  Block block = QUELM_TRY(read_block(file, regions.tli, compression, BlockType::Index));
  return IndexBlock::open(std::move(block));
}

}  // namespace

// recover fills this in before a Table exists. After that, the methods here assign only to the two
// atomics, so the other fields are read without a lock.
struct Table::Inner {
  // Either the table's own open file or a descriptor table shared with others; file_handle() deals
  // with both cases.
  FileAccessor accessor;
  ParsedRegions regions;
  ParsedMeta meta;
  std::optional<IndexBlock> pinned_filter_index;
  std::optional<Block> pinned_filter;
  Checksum checksum;
  std::atomic<uint64_t> referenced_blob_bytes{kNoReclaimed};
  std::shared_ptr<const std::string> path;
  std::optional<BlockIndex> block_index;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<PinnedBlocks> pinned;  // filter and index blocks kept once loaded
  std::shared_ptr<FileOps> ops;  // never null
  uint64_t tree_id = 0;
  SeqNo global_seqno = 0;
  uint64_t file_size = 0;
  std::atomic<bool> deleted{false};

  GlobalTableId global_id() const { return GlobalTableId{tree_id, meta.id}; }
  // Hands out the parts a loader needs rather than an owning pointer to Inner. The block index
  // stored in Inner is given a loader, and a reference back would form a cycle that keeps this
  // destructor from ever running.
  BlockLoader loader() const { return BlockLoader{global_id(), path, accessor, cache, ops, pinned}; }
  ~Inner();
};

Table::Inner::~Inner() {
  // This also runs when recover fails halfway. The flag is still false then, so the file stays and
  // the path, which may not be set yet, is not touched.
  if (!deleted.load(std::memory_order_acquire)) return;
  if (log_enabled()) {
    log_event(LogLevel::Trace, kTableTarget,
              fmt::format("Cleanup deleted table {} at \"{}\"", global_id().debug(), *path));
  }
  // A destructor cannot return an error, so a failed unlink is only logged.
  if (ops->unlink(path->c_str()) != 0 && log_enabled()) {
    log_warn(kTableTarget, fmt::format("Failed to cleanup deleted table {} at \"{}\": {}", global_id().debug(), *path,
                                  last_os_error().debug()));
  }
  // An open descriptor would keep the unlinked file's disk space in use, so the shared descriptor
  // table must let go of it as well.
  if (auto* table = std::get_if<std::shared_ptr<DescriptorTable>>(&accessor); table && *table) {
    (*table)->forget_file(global_id(), kDescriptorKindTable);
  }
}

StoreResult<ParsedRegions> ParsedRegions::parse_from_toc(const packlet::Toc& toc, uint64_t file_size) {
  auto region = [&](std::string_view name) -> StoreResult<std::optional<BlockHandle>> {
    const packlet::TocEntry* e = toc.section(name);
    // An absent section is not an error at this point; the code below decides which ones are
    // required. Only tli and meta are, and the presence of the others selects the kind of index
    // and filter in recover.
    if (e == nullptr) return std::optional<BlockHandle>();
    // The order of the tests prevents wraparound: pos is known to be within the file before it is
    // subtracted, and pos + len is never computed. In a file of 1000 bytes, a region at 900 may be
    // 100 long but not 101. The first test protects the narrowing to 32 bits below.
    if (e->len > UINT32_MAX || e->pos > file_size || e->len > file_size - e->pos) {
      return store::fail(invalid_data(fmt::format("table region {} lies outside the file", name)));
    }
    return std::optional<BlockHandle>(BlockHandle{e->pos, static_cast<uint32_t>(e->len)});
  };
  ParsedRegions r;
  r.filter_tli = QUELM_TRY(region("filter_tli"));
  const auto tli = QUELM_TRY(region("tli"));
  if (!tli) {
    log_error(kTableTarget, "TLI should exist");
    return store::fail(Error::unrecoverable());
  }
  r.tli = *tli;
  r.index = QUELM_TRY(region("index"));
  r.filter = QUELM_TRY(region("filter"));
  r.linked_blob_files = QUELM_TRY(region("linked_blob_files"));
  const auto meta = QUELM_TRY(region("meta"));
  if (!meta) {
    log_error(kTableTarget, "Metadata should exist");
    return store::fail(Error::unrecoverable());
  }
  r.meta = *meta;
  return r;
}

StoreResult<ParsedMeta> ParsedMeta::load_with_handle(const File& file, BlockHandle handle) {
  // Read as uncompressed, because the compression types of the other blocks are only learned from
  // this one.
  Block block = QUELM_TRY(read_block(file, handle, CompressionType::None, BlockType::Meta));
  const MetaReader m(QUELM_TRY(DataBlock::open(std::move(block))));
  QUELM_TRY(check_format_bytes(m));
  ParsedMeta p;
  p.id = QUELM_TRY(m.u64("table_id"));
  p.item_count = QUELM_TRY(m.u64("item_count"));
  p.tombstone_count = QUELM_TRY(m.u64("tombstone_count"));
  p.data_block_count = QUELM_TRY(m.u64("block_count#data"));
  p.index_block_count = QUELM_TRY(m.u64("block_count#index"));
  // Read only to require its presence; the value is not kept.
  QUELM_TRY(m.u64("block_count#filter"));
  p.file_size = QUELM_TRY(m.u64("file_size"));
  p.weak_tombstone_count = QUELM_TRY(m.u64("weak_tombstone_count"));
  p.weak_tombstone_reclaimable = QUELM_TRY(m.u64("weak_tombstone_reclaimable"));
  p.created_at = QUELM_TRY(m.u128_le("created_at"));
  p.key_min = QUELM_TRY(m.bytes("key#min"));
  p.key_max = QUELM_TRY(m.bytes("key#max"));
  p.seqno_min = QUELM_TRY(m.u64("seqno#min"));
  p.seqno_max = QUELM_TRY(m.u64("seqno#max"));
  p.data_compression = QUELM_TRY(m.compression("compression#data"));
  p.index_compression = QUELM_TRY(m.compression("compression#index"));
  return p;
}

StoreResult<Table> Table::recover(std::string path, Checksum checksum, SeqNo global_seqno, uint64_t tree_id,
                             std::shared_ptr<Cache> cache, std::shared_ptr<DescriptorTable> descriptor_table,
                             bool pin_filter, bool pin_index, std::shared_ptr<FileOps> file_ops) {
  if (log_enabled()) log_debug(kTableTarget, fmt::format("Recovering table from file \"{}\"", path));
  // Serves the reads made in this function. It becomes the table's accessor only when there is no
  // descriptor table.
  auto file = std::make_shared<const File>(QUELM_TRY(File::open_read(path, *file_ops)));
  const uint64_t file_size = QUELM_TRY(file->size());
  const packlet::Reader container = QUELM_TRY(packlet::Reader::open(path, *file_ops));

  auto inner = std::make_shared<Inner>();
  // file_ops is dereferenced by both opens above, so it can be moved from only now.
  inner->ops = std::move(file_ops);
  inner->regions = QUELM_TRY(ParsedRegions::parse_from_toc(container.toc(), file_size));
  const ParsedRegions& regions = inner->regions;
  if (log_enabled()) {
    log_event(LogLevel::Trace, kTableTarget, fmt::format("Reading meta block, with meta_ptr={}", regions.meta.debug()));
  }
  inner->meta = QUELM_TRY(ParsedMeta::load_with_handle(*file, regions.meta));
  const CompressionType index_compression = inner->meta.index_compression;

  if (descriptor_table) {
    inner->accessor = descriptor_table;
  } else {
    inner->accessor = file;
  }
  inner->path = std::make_shared<const std::string>(std::move(path));
  // Must come before cache is moved from below. Without a cache there is no pinned budget, and
  // pinned stays null.
  if (cache) inner->pinned = std::make_shared<PinnedBlocks>(cache);
  inner->cache = std::move(cache);
  inner->tree_id = tree_id;
  inner->global_seqno = global_seqno;
  inner->file_size = file_size;
  inner->checksum = checksum;

  // loader() copies the ids, path, accessor, cache, ops and pinned blocks, so all of them must be
  // set before an index is built. A separate index region means a two-level index, whatever
  // pin_index says. Otherwise tli is the whole index, read now if pinned and left to the loader if
  // not.
  if (regions.index) {
    log_event(LogLevel::Trace, kTableTarget,
              fmt::format("Creating partitioned block index, with tli_ptr={}", regions.tli.debug()));
    IndexBlock tli = QUELM_TRY(read_tli(regions, *file, index_compression));
    inner->block_index = BlockIndex::two_level(std::move(tli), inner->loader(), index_compression);
  } else if (pin_index) {
    log_event(LogLevel::Trace, kTableTarget,
              fmt::format("Creating pinned, full block index, with tli_ptr={}", regions.tli.debug()));
    inner->block_index = BlockIndex::full(QUELM_TRY(read_tli(regions, *file, index_compression)));
  } else {
    log_event(LogLevel::Trace, kTableTarget, "Creating volatile, full block index");
    inner->block_index = BlockIndex::volatile_full(inner->loader(), regions.tli, index_compression);
  }

  // The index over filter partitions is loaded whenever it exists; pin_filter matters only for a
  // filter stored as a single block. If that one is not pinned, filter_says_maybe loads it on
  // demand.
  if (regions.filter_tli) {
    Block block = QUELM_TRY(Block::from_file(*file, *regions.filter_tli, index_compression));
    inner->pinned_filter_index = QUELM_TRY(IndexBlock::open(std::move(block)));
  } else if (pin_filter && regions.filter) {
    if (log_enabled()) {
      log_debug(kTableTarget,
                fmt::format("Loading and pinning filter block, with filter_ptr={}", regions.filter->debug()));
    }
    inner->pinned_filter = QUELM_TRY(read_block(*file, *regions.filter, CompressionType::None, BlockType::Filter));
  }
  if (log_enabled()) log_debug(kTableTarget,
                               fmt::format("Recovered table #{} from \"{}\"", inner->meta.id, *inner->path));
  return Table(std::move(inner));
}

uint64_t Table::id() const { return inner_->meta.id; }
GlobalTableId Table::global_id() const { return inner_->global_id(); }
const ParsedMeta& Table::metadata() const { return inner_->meta; }
const ParsedRegions& Table::regions() const { return inner_->regions; }
Checksum Table::checksum() const { return inner_->checksum; }
const std::string& Table::path() const { return *inner_->path; }
SeqNo Table::global_seqno() const { return inner_->global_seqno; }
uint64_t Table::file_size() const { return inner_->file_size; }
const BlockIndex& Table::block_index() const { return *inner_->block_index; }
const FileAccessor& Table::accessor() const { return inner_->accessor; }
FileOps& Table::file_ops() const { return *inner_->ops; }
bool Table::has_pinned_filter() const { return inner_->pinned_filter.has_value(); }
bool Table::has_pinned_filter_index() const { return inner_->pinned_filter_index.has_value(); }
// Only marks the table; the file is removed when the last owner of Inner goes, so current readers
// can finish. The release store pairs with the acquire load in the destructor.
void Table::set_deleted() const { inner_->deleted.store(true, std::memory_order_release); }
bool Table::is_deleted() const { return inner_->deleted.load(std::memory_order_acquire); }

// Nothing when no filter applies; else whether the key may be in the table.
StoreResult<std::optional<bool>> Table::filter_says_maybe(ByteView key, SeqNo seqno, uint64_t key_hash) const {
  const Inner& t = *inner_;
  // Owns a filter block loaded for this call. The pointer below refers to it or to the pinned
  // block, so it has to live until the hash has been checked.
  std::optional<Block> loaded;
  const Block* filter = nullptr;
  if (t.pinned_filter) {
    filter = &*t.pinned_filter;
  } else if (t.pinned_filter_index) {
    IndexBlockIter it = t.pinned_filter_index->iter();
    // No partition covers the key, so the filter has no opinion and the caller goes on to the
    // index.
    if (!it.seek(key, seqno)) return std::optional<bool>();
    const auto partition = QUELM_TRY(next_handle(it, true));
    if (!partition) return std::optional<bool>();
    loaded = QUELM_TRY(t.loader().load(partition->handle, BlockType::Filter, CompressionType::None));
    filter = &*loaded;
  } else if (t.regions.filter) {
    loaded = QUELM_TRY(t.loader().load(*t.regions.filter, BlockType::Filter, CompressionType::None));
    filter = &*loaded;
  } else {
    return std::optional<bool>();
  }
  return std::optional<bool>(QUELM_TRY(FilterBlock::maybe_contains_hash(filter->data.view(), key_hash)));
}

// Both bounds are exclusive. After a read of "f" in a block that ends with "m", the key "g"
// qualifies but "f" and "m" do not: further versions of "m" may follow in the next block. The
// remembered position holds for one snapshot only, hence the equality test.
bool LastDataBlock::holds(ByteView key, SeqNo at) const {
  return block && at == snapshot && Slice::compare_bytes(key, after) > 0 && Slice::compare_bytes(key, end_key) < 0;
}

StoreResult<std::optional<InternalValue>> Table::get(ByteView key, SeqNo seqno, uint64_t key_hash) const {
  return get(key, seqno, key_hash, nullptr);
}

StoreResult<std::optional<InternalValue>> Table::get(ByteView key, SeqNo seqno, uint64_t key_hash,
                                                     LastDataBlock* last) const {
  const Inner& t = *inner_;
  const SeqNo snapshot = adjusted_snapshot(seqno, t.global_seqno);
  // A snapshot sees only seqnos below it, so nothing is visible if even the smallest one is not.
  // Testing this first saves the filter and index reads.
  if (t.meta.seqno_min >= snapshot) return std::nullopt;
  const auto maybe = QUELM_TRY(filter_says_maybe(key, snapshot, key_hash));
  // Only a definite false ends the read. An empty optional, meaning that no filter applied, is
  // unequal to false and lets the read continue.
  if (maybe == false) return std::nullopt;
  // Every block before the last read's ends at or below the key it read (that read went on past
  // them), so at or below this one: the index seeks this key to that block, and a block ending
  // past the key holds all of its versions there are.
  if (last != nullptr && last->holds(key, snapshot)) {
    auto found = QUELM_TRY(damage_in(*t.path, last->block->point_read(key, snapshot)));
    // Back to the caller's numbering: a stored seqno of 5 under a global seqno of 100 is returned
    // as 105.
    if (found) found->key.seqno += t.global_seqno;
    return found;
  }
  // Saves the block for a later read of a higher key. A block that ends at or below this key is
  // skipped, since no key could lie strictly between the two bounds that holds() tests. The bounds
  // are copied as bytes because they outlive this call.
  const auto remember = [&](DataBlock&& block, const Slice& end_key) {
    if (last == nullptr || Slice::compare_bytes(end_key.view(), key) <= 0) return;
    last->after.assign(key.begin(), key.end());
    last->end_key.assign(end_key.view().begin(), end_key.view().end());
    last->snapshot = snapshot;
    last->block.emplace(std::move(block));
  };

  auto reader = t.block_index->forward_reader(key, snapshot);
  if (!reader) return std::nullopt;
  const BlockLoader loader = t.loader();
  // Usually one block settles it. Suppose one block ends with "k" at seqno 9 and the next begins
  // with "k" at seqno 3: a read at snapshot 5 that starts in the first finds nothing there, but as
  // that block ends with "k" it goes on and finds seqno 3.
  while (true) {
    const auto handle = QUELM_TRY(reader->next());
    if (!handle) return std::nullopt;
    Block block = QUELM_TRY(loader.load(handle->handle, BlockType::Data, t.meta.data_compression));
    // The block's bytes passed their checksum: an item that cannot be read was written so, or
    // damaged before its checksum was taken, and is damage of this table all the same.
    DataBlock data = QUELM_TRY(damage_in(*t.path, DataBlock::open(std::move(block))));
    auto found = QUELM_TRY(damage_in(*t.path, data.point_read(key, snapshot)));
    if (found) {
      found->key.seqno += t.global_seqno;
      // data is moved away here, so this has to follow the last read from it.
      remember(std::move(data), handle->end_key);
      return found;
    }
    // Older versions of the key continue in the next block only when this one ends with it.
    if (Slice::compare_bytes(handle->end_key.view(), key) > 0) {
      remember(std::move(data), handle->end_key);
      return std::nullopt;
    }
  }
}

StoreResult<std::shared_ptr<const File>> Table::file_handle() const {
  const Inner& t = *inner_;
  if (const auto* own = std::get_if<std::shared_ptr<const File>>(&t.accessor)) return *own;
  const auto& table = std::get<std::shared_ptr<DescriptorTable>>(t.accessor);
  if (auto file = table->lookup_file(t.global_id(), kDescriptorKindTable)) return file;
  // A miss opens the file again and stores it for later callers. The returned shared pointer keeps
  // the file open for its holder even if the descriptor table drops its own reference.
  auto file = std::make_shared<const File>(QUELM_TRY(File::open_read(*t.path, *t.ops)));
  table->store_file(t.global_id(), kDescriptorKindTable, file);
  return file;
}

StoreResult<std::optional<std::vector<LinkedFile>>> Table::list_blob_file_references() const {
  const auto& region = inner_->regions.linked_blob_files;
  // Nothing means that the table has no such region, which differs from a region that lists zero
  // files.
  if (!region) return std::nullopt;
  const auto file = QUELM_TRY(file_handle());
  const Slice bytes = QUELM_TRY(read_exact(*file, region->offset, region->size));
  if (bytes.size() < 4) return store::fail(unexpected_eof("failed to fill whole buffer"));
  // The region is a 4-byte count followed by 32-byte records of four little-endian 64-bit numbers.
  // Widening the count to 64 bits keeps the multiplication below from overflowing. A region of 68
  // bytes can hold two records, as 2 * 32 equals 68 - 4; a count of 3 is refused.
  const uint64_t count = decode_fixed32(bytes.data());
  // The count is checked against the bytes that must hold it before anything is reserved.
  if (count * 32 > bytes.size() - 4) return store::fail(unexpected_eof("failed to fill whole buffer"));
  std::vector<LinkedFile> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes.data() + 4 + 32 * i;
    out.push_back(LinkedFile{decode_fixed64(p), decode_fixed64(p + 8), decode_fixed64(p + 16), decode_fixed64(p + 24)});
  }
  return out;
}

StoreResult<uint64_t> Table::referenced_blob_bytes() const {
  const uint64_t known = inner_->referenced_blob_bytes.load(std::memory_order_acquire);
  if (known != kNoReclaimed) return known;
  const auto files = QUELM_TRY(list_blob_file_references());
  uint64_t sum = 0;
  if (files) {
    for (const LinkedFile& f : *files) sum += f.on_disk_bytes;
  }
  uint64_t expected = kNoReclaimed;
  // Threads that arrive together may each compute the sum, but they read the same region, so it
  // does not matter whose value is stored. A sum of 0 is remembered too, because the marker for
  // "not computed" is UINT64_MAX.
  inner_->referenced_blob_bytes.compare_exchange_strong(expected, sum, std::memory_order_acq_rel);
  return sum;
}

// The filter is not consulted, since it answers for the hash of a single key and not for a range.
// The iterator receives the global seqno along with the loader, as the blocks hold relative
// seqnos.
Iter Table::range(Bound lower, Bound upper) const {
  const Inner& t = *inner_;
  return Iter(t.loader(), t.global_seqno, t.meta.data_compression, t.block_index->iter(), std::move(lower),
              std::move(upper));
}

// Loads each data block the index lists and stops at the first error. The items inside are not
// decoded, so success means that the blocks load, not that every entry in them can be read.
StoreStatus Table::check_blocks() const {
  const Inner& t = *inner_;
  const BlockLoader loader = t.loader();
  BlockIndexIter index = t.block_index->iter();
  while (true) {
    const std::optional<KeyedBlockHandle> handle = QUELM_TRY(index.next());
    if (!handle) return {};
    QUELM_TRY(loader.load(handle->handle, BlockType::Data, t.meta.data_compression));
  }
}

}  // namespace quelm::store::table
