/*
 * Encodes a sorted list of block handles into an index block payload and finds handles in it again
 * by binary search. Writing lays out the items, an end marker, the binary index of item offsets
 * and the trailer, in that order. Reading goes through the hooks, which BlockDecoder uses to parse
 * items, while the iterator's seeks pick the front or back interval and next and next_back turn
 * parsed items into handles. With one item per restart interval, an interval number is also an
 * item number.
 */
#include "store/table/index_block.h"

#include <fmt/format.h>

#include "store/common/fatal.h"
#include "store/common/leb128.h"

namespace quelm::store {

namespace {

constexpr uint8_t kItemMarker = 0;

// Reads offset, size, seqno and key length as varints, then the key bytes. Offset 0, size 100,
// seqno 0 and key "abc" take 8 bytes with the marker, so an item at 0 gets key_pos 5 and end 8.
// Positions count from the start of items, not from pos. False means a field or the key runs past
// the end.
bool parse_fields(ByteView items, uint32_t pos, IndexBlockParsedItem& out) {
  Decoder d(items.subspan(pos + 1));
  auto offset = d.varint64();
  if (!offset) return false;
  auto size = d.varint32();
  if (!size) return false;
  auto seqno = d.varint64();
  if (!seqno) return false;
  auto len = d.varint16();
  if (!len) return false;
  out.key_pos = static_cast<uint32_t>(d.position() - items.data());
  if (!d.raw(*len)) return false;
  out.offset = *offset;
  out.size = *size;
  out.seqno = *seqno;
  out.key_len = *len;
  out.end = static_cast<uint32_t>(d.position() - items.data());
  return true;
}

Step read_marker(ByteView items, uint32_t pos) {
  // Running out of bytes is corruption, not a normal end: a well-formed item run is closed by the
  // end marker.
  if (pos >= items.size()) return Step::Corrupt;
  if (items[pos] == kBlockEndMarker) return Step::End;
  return items[pos] == kItemMarker ? Step::Item : Step::Corrupt;
}

}  // namespace

std::string KeyedBlockHandle::debug() const {
  return fmt::format("KeyedBlockHandle {{ end_key: {}, seqno: {}, inner: {} }}", end_key.debug(), seqno,
                     handle.debug());
}

Step IndexBlockHooks::parse_full(ByteView items, uint32_t pos, Parsed& out) {
  const Step s = read_marker(items, pos);
  if (s != Step::Item) return s;
  return parse_fields(items, pos, out) ? Step::Item : Step::Corrupt;
}

Step IndexBlockHooks::parse_restart_key(ByteView items, uint32_t pos, ByteView& key, uint64_t& seqno) {
  Parsed p;
  const Step s = parse_full(items, pos, p);
  if (s != Step::Item) return s;
  key = items.subspan(p.key_pos, p.key_len);
  seqno = p.seqno;
  return Step::Item;
}

void IndexBlock::encode_into(Bytes& buffer, std::span<const KeyedBlockHandle> handles) {
  if (handles.empty()) fatal("chunk should not be empty");
  // The buffer may already hold other bytes, so offsets are counted from here to stay relative to
  // the payload.
  const size_t base = buffer.size();
  std::vector<uint32_t> offsets;
  offsets.reserve(handles.size());
  for (const KeyedBlockHandle& h : handles) {
    offsets.push_back(static_cast<uint32_t>(buffer.size() - base));
    buffer.push_back(kItemMarker);
    leb128::put(buffer, h.handle.offset);
    leb128::put(buffer, h.handle.size);
    leb128::put(buffer, h.seqno);
    leb128::put(buffer, h.end_key.size());
    buffer.insert(buffer.end(), h.end_key.data(), h.end_key.data() + h.end_key.size());
  }
  // Must come before index_offset is taken, since the binary index starts right after the marker.
  buffer.push_back(kBlockEndMarker);
  BlockTrailer t;
  t.restart_interval = 1;
  t.index_offset = static_cast<uint32_t>(buffer.size() - base);
  Bytes index;
  std::tie(t.index_width, t.index_count) = write_binary_index(offsets, index);
  buffer.insert(buffer.end(), index.begin(), index.end());
  t.item_count = static_cast<uint32_t>(handles.size());
  t.write(buffer);
}

StoreResult<IndexBlock> IndexBlock::open(Block block) {
  const BlockTrailer t = QUELM_TRY(BlockTrailer::read(block.data.view()));
  if (t.restart_interval != 1) return store::fail(corrupt_block("index block restart interval is not 1"));
  return IndexBlock(std::move(block), t);
}

IndexBlockIter IndexBlock::iter() const { return IndexBlockIter(block_.data, trailer_); }

KeyedBlockHandle IndexBlockIter::materialize(const IndexBlockParsedItem& p) const {
  return KeyedBlockHandle{dec_.payload().slice(p.key_pos, p.key_pos + p.key_len), p.seqno, {p.offset, p.size}};
}

// The heads must be ordered so that once `after` holds it holds for the rest. Heads below lo have
// failed the test and heads from hi on have passed it, so both meet at the answer. A head that
// cannot be parsed gives nullopt, which is distinct from the count returned when none passes.
template <class Pred>
std::optional<size_t> IndexBlockIter::partition_point(Pred after) {
  size_t lo = 0, hi = dec_.head_count();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    ByteView key;
    uint64_t seqno;
    if (!dec_.restart_key(mid, key, seqno)) return std::nullopt;
    if (after(key, seqno)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

bool IndexBlockIter::seek(ByteView key, uint64_t seqno) {
  const size_t n = dec_.head_count();
  if (n == 0) return false;
  // Versions of one key are ordered by falling seqno, so this test flips just once over the heads.
  // With end keys (d, 5) and (h, 3), looking for d below 6 stops at the first handle; below 5 it
  // moves on to the second, as the block ending in (d, 5) has nothing older.
  auto not_before = [&](ByteView end_key, uint64_t s) {
    const auto c = Slice::compare_bytes(end_key, key);
    return c > 0 || (c == 0 && s < seqno);
  };
  auto idx = partition_point(not_before);
  if (!idx) return false;
  // When no head passed, the last one is read again and fails the test below, which exhausts the
  // iterator instead of leaving it at the front.
  const size_t i = *idx == n ? n - 1 : *idx;
  ByteView end_key;
  uint64_t s;
  if (!dec_.restart_key(i, end_key, s)) return false;
  if (not_before(end_key, s)) return dec_.set_front_interval(i);
  dec_.exhaust();
  return false;
}

// The handle found stays in range because its block may still begin with `key`. With end keys d, h
// and m, an upper bound of h selects m, since older versions of h can continue in that block; a
// bound of z falls back to the last handle.
bool IndexBlockIter::seek_upper(ByteView key) {
  const size_t n = dec_.head_count();
  if (n == 0) return false;
  auto idx = partition_point([&](ByteView end_key, uint64_t) { return Slice::compare_bytes(end_key, key) > 0; });
  if (!idx) return false;
  return dec_.set_back_interval(*idx == n ? n - 1 : *idx);
}

std::optional<KeyedBlockHandle> IndexBlockIter::next() {
  IndexBlockParsedItem p;
  if (dec_.next(p) != Step::Item) return std::nullopt;
  return materialize(p);
}

std::optional<KeyedBlockHandle> IndexBlockIter::next_back() {
  IndexBlockParsedItem p;
  if (dec_.next_back(p) != Step::Item) return std::nullopt;
  return materialize(p);
}

}  // namespace quelm::store
