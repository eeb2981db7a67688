/*
 * Walks the data blocks of one table and hands out their items, either between two bounds and from
 * both ends (Iter) or front to back straight from the file (Scanner). Iter takes block handles
 * from its index iterator, loads and opens the block, narrows it to the bounds and reads items
 * from it. Scanner finds each block by reading its header where the last block ended, and stops by
 * count. Both add the table's global sequence number to an item just before returning it, and both
 * rely on next_item to tell a block's end from a decoding error.
 */
#include "store/table/table_iter.h"

#include <fmt/format.h>

#include "base/log.h"
#include "store/common/compression.h"
#include "store/common/error.h"
#include "store/common/hash.h"
#include "store/table/log_targets.h"

namespace quelm::store::table {

namespace {

// A data block reader's next item from one end, or its decoder's error.
StoreResult<std::optional<InternalValue>> next_item(DataBlockIter& it, bool forward) {
  auto v = forward ? it.next() : it.next_back();
  // The decoder gives nothing at its end and also when it fails, so its status is asked before the
  // nothing is passed on. Without this a damaged block would look like a short one and the walk
  // would go on to the next.
  if (!v) QUELM_TRY(it.status());
  return v;
}

// The same, the error as damage of the table at `path`: the block's bytes passed their checksum,
// so an item that cannot be read is damage of this table all the same.
StoreResult<std::optional<InternalValue>> next_item(DataBlockIter& it, bool forward, const std::string& path) {
  return damage_in(path, next_item(it, forward));
}

}  // namespace

Iter::Iter(BlockLoader loader, SeqNo global_seqno, CompressionType data_compression, BlockIndexIter index, Bound lower,
           Bound upper)
    : loader_(std::move(loader)),
      global_seqno_(global_seqno),
      data_compression_(data_compression),
      index_(std::move(index)),
      lower_(std::move(lower)),
      upper_(std::move(upper)) {}

InternalValue Iter::adjusted(InternalValue v) const {
  v.key.seqno += global_seqno_;
  return v;
}

bool Iter::apply_bounds() {
  bounds_applied_ = true;
  bool ok = true;
  if (lower_.kind != Bound::Kind::Unbounded) {
    ok = index_.seek_lower(lower_.key.view(), UINT64_MAX);
    if (ok && upper_.kind != Bound::Kind::Unbounded) ok = index_.seek_upper(upper_.key.view(), UINT64_MAX);
  } else if (upper_.kind != Bound::Kind::Unbounded) {
    ok = index_.seek_upper(upper_.key.view(), UINT64_MAX);
  }
  // ended_ makes later calls from both ends stop at once. Without it they would see
  // bounds_applied_ set and take handles from an index whose seek has failed.
  if (!ok) {
    front_.reset();
    back_.reset();
    ended_ = true;
  }
  return ok;
}

// Both bounds are set whichever end asked. The index picks whole blocks, so one at the edge of the
// range can hold keys outside it: for bounds d to m, a block with b, d, f is loaded and b is
// skipped here. If the other end reads this block later, its bound is already in place.
StoreResult<DataBlockIter> Iter::open_block(const KeyedBlockHandle& handle, bool forward) const {
  Block block = QUELM_TRY(loader_.load(handle.handle, BlockType::Data, data_compression_));
  const DataBlock data = QUELM_TRY(damage_in(*loader_.path, DataBlock::open(std::move(block))));
  DataBlockIter it = data.iter();
  auto seek_lower = [&] {
    if (lower_.kind == Bound::Kind::Included) it.seek(lower_.key.view());
    if (lower_.kind == Bound::Kind::Excluded) it.seek_exclusive(lower_.key.view());
  };
  auto seek_upper = [&] {
    if (upper_.kind == Bound::Kind::Included) it.seek_upper(upper_.key.view());
    if (upper_.kind == Bound::Kind::Excluded) it.seek_upper_exclusive(upper_.key.view());
  };
  if (forward) {
    seek_lower();
    seek_upper();
  } else {
    seek_upper();
    seek_lower();
  }
  return it;
}

StoreResult<std::optional<InternalValue>> Iter::next() {
  if (ended_) return std::nullopt;
  if (front_) {
    auto v = QUELM_TRY(next_item(*front_, true, *loader_.path));
    if (v) return adjusted(std::move(*v));
  }
  if (!bounds_applied_ && !apply_bounds()) return std::nullopt;
  while (true) {
    const auto handle = QUELM_TRY(index_.next());
    if (!handle) break;
    DataBlockIter block = QUELM_TRY(open_block(*handle, true));
    auto v = QUELM_TRY(next_item(block, true, *loader_.path));
    front_ = std::move(block);
    // A block may give nothing: the index is sought by key without regard to an excluded bound, so
    // for a lower bound "above m" it may still name a block whose last key is m. The loop then
    // takes the next handle.
    if (v) return adjusted(std::move(*v));
  }
  // The index has no handles left, so what remains lies in the block the back end opened. If that
  // held p, q, r and next_back() gave r, next() gives p and then q from here.
  if (back_) {
    auto v = QUELM_TRY(next_item(*back_, true, *loader_.path));
    if (v) return adjusted(std::move(*v));
  }
  front_.reset();
  back_.reset();
  ended_ = true;
  return std::nullopt;
}

StoreResult<std::optional<InternalValue>> Iter::next_back() {
  if (ended_) return std::nullopt;
  if (back_) {
    auto v = QUELM_TRY(next_item(*back_, false, *loader_.path));
    if (v) return adjusted(std::move(*v));
  }
  if (!bounds_applied_ && !apply_bounds()) return std::nullopt;
  while (true) {
    const auto handle = QUELM_TRY(index_.next_back());
    if (!handle) break;
    DataBlockIter block = QUELM_TRY(open_block(*handle, false));
    auto v = QUELM_TRY(next_item(block, false, *loader_.path));
    back_ = std::move(block);
    if (v) return adjusted(std::move(*v));
  }
  if (front_) {
    auto v = QUELM_TRY(next_item(*front_, false, *loader_.path));
    if (v) return adjusted(std::move(*v));
  }
  front_.reset();
  back_.reset();
  ended_ = true;
  return std::nullopt;
}

StoreResult<Scanner> Scanner::create(const std::string& path, uint64_t data_block_count, CompressionType compression,
                                SeqNo global_seqno, FileOps& ops) {
  File file = QUELM_TRY(File::open_read(path, ops));
  const uint64_t size = QUELM_TRY(file.size());
  // The reader spans the whole file, including the sections behind the data blocks, so the block
  // count and not the end of the file has to stop the scan.
  Scanner s(FileReader(std::move(file), 0, size, kBufferSize), data_block_count, compression, global_seqno);
  // A table without data blocks scans empty.
  if (data_block_count > 0) {
    Block first = QUELM_TRY(s.fetch_next_block());
    s.current_ = QUELM_TRY(DataBlock::open(std::move(first))).iter();
    s.blocks_read_ = 1;
  }
  return s;
}

StoreResult<Block> Scanner::fetch_next_block() {
  std::array<uint8_t, Header::kSize> raw;
  QUELM_TRY(reader_.read_exact(raw.data(), raw.size()));
  const Header header = QUELM_TRY(Header::decode_from(raw));
  // The stored length lies outside any checksum yet: check it against the file first.
  if (header.data_length > reader_.remaining()) return store::fail(unexpected_eof("failed to fill whole buffer"));
  SliceBuilder stored = Slice::builder_unzeroed(header.data_length);
  QUELM_TRY(reader_.read_exact(stored.data(), header.data_length));
  Slice payload = std::move(stored).freeze();
  // The checksum is over the bytes as stored, so it is compared before decompression, and a
  // payload that fails it does not reach lz4_decompress.
  const Checksum got(hash128(payload.view()));
  if (!(got == header.checksum)) {
    if (log_enabled()) {
      log_error(kTableIterTarget, fmt::format("Checksum mismatch for <bufreader>, got={}, expected={}", got.debug(),
                                     header.checksum.debug()));
    }
    return store::fail(Error::checksum_mismatch(got, header.checksum));
  }
  if (compression_ == CompressionType::Lz4) payload = QUELM_TRY(lz4_decompress(payload.view(), header.uncompressed_length));
  if (header.block_type != BlockType::Data) {
    return store::fail(Error::invalid_tag("BlockType", static_cast<uint8_t>(header.block_type)));
  }
  return Block{header, std::move(payload)};
}

StoreResult<std::optional<InternalValue>> Scanner::next() {
  while (true) {
    if (current_) {
      auto v = QUELM_TRY(next_item(*current_, true));
      if (v) {
        v->key.seqno += global_seqno_;
        return v;
      }
    }
    // With three blocks, create() leaves blocks_read_ at 1, the loop fetches two more and the scan
    // ends here. With none, the first call ends here.
    if (blocks_read_ >= block_count_) return std::nullopt;
    Block block = QUELM_TRY(fetch_next_block());
    current_ = QUELM_TRY(DataBlock::open(std::move(block))).iter();
    ++blocks_read_;
  }
}

}  // namespace quelm::store::table
