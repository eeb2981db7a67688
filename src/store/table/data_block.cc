/*
 * Encodes sorted items into a data block and reads them back from either end. Items are grouped
 * into intervals: the first of each stores its whole key, the others only what differs from that
 * key. After the items come an end marker, a binary index of interval starts, an optional hash
 * index and the trailer. DataBlockHooks parses items into positions; DataBlockIter compares keys
 * at those positions and builds an InternalValue just for an item it hands out. An empty result
 * can mean the end or an error, so callers must ask status().
 */
#include "store/table/data_block.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "store/common/fatal.h"
#include "store/common/hash.h"
#include "store/common/leb128.h"

namespace quelm::store {

namespace {

// A bucket holds one byte: an interval number from 0 to 253, or one of these two markers.
constexpr uint8_t kBucketFree = 254;
constexpr uint8_t kBucketConflict = 255;

// Parses within the items region; every length is checked against what is left of it.
class ItemCursor {
 public:
  // Keeps the whole region beside the decoder, so offset() counts from the start of the items and
  // not from pos.
  ItemCursor(ByteView items, uint32_t pos) : items_(items), d_(items.subspan(pos)) {}
  bool varint16(uint32_t& v) { return take(d_.varint16(), v); }
  bool varint32(uint32_t& v) { return take(d_.varint32(), v); }
  bool varint64(uint64_t& v) { return take(d_.varint64(), v); }
  // Skips `n` bytes, reporting where they start.
  bool bytes(uint32_t n, uint32_t& pos) {
    // Taken before the skip, which moves the decoder on.
    pos = offset();
    return bool(d_.raw(n));
  }
  uint32_t offset() const { return static_cast<uint32_t>(d_.position() - items_.data()); }

 private:
  template <class R, class T>
  static bool take(R r, T& v) {
    if (!r) return false;
    v = *r;
    return true;
  }
  ByteView items_;
  Decoder d_;
};

// Reads the type byte: End for the marker, Corrupt for an unknown code.
Step read_type(ByteView items, uint32_t pos, ValueType& type) {
  // Running off the region is damage, not a normal end: the end marker must be met first.
  if (pos >= items.size()) return Step::Corrupt;
  const uint8_t b = items[pos];
  if (b == kBlockEndMarker) return Step::End;
  // Leaves 0, 1, 2 and 4 as valid codes.
  if (b > 4 || b == 3) return Step::Corrupt;
  type = static_cast<ValueType>(b);
  return Step::Item;
}

bool read_value(ItemCursor& c, DataBlockParsedItem& out) {
  // A tombstone has neither a length nor value bytes, which must match put_value; reading a length
  // here would eat into the next item.
  if (is_tombstone(out.type)) {
    out.value_pos = c.offset();
    out.value_len = 0;
    return true;
  }
  return c.varint32(out.value_len) && c.bytes(out.value_len, out.value_pos);
}

// Orders the concatenation of a1 and a2 against b without joining them. For "ab" + "cd" against
// "abce" the first two bytes tie, then "cd" against "ce" gives a negative result.
int compare_parts(ByteView a1, ByteView a2, ByteView b) {
  const size_t n1 = std::min(a1.size(), b.size());
  if (n1 > 0) {
    const int c = std::memcmp(a1.data(), b.data(), n1);
    if (c != 0) return c;
  }
  // b ended inside a1, so b is the smaller; returning here also keeps the subspan below in range.
  if (a1.size() > b.size()) return 1;
  const ByteView b_rest = b.subspan(a1.size());
  const size_t n2 = std::min(a2.size(), b_rest.size());
  if (n2 > 0) {
    const int c = std::memcmp(a2.data(), b_rest.data(), n2);
    if (c != 0) return c;
  }
  if (a2.size() == b_rest.size()) return 0;
  return a2.size() < b_rest.size() ? -1 : 1;
}

size_t shared_prefix(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

void put_value(Bytes& out, const InternalValue& item) {
  if (item.is_tombstone()) return;
  leb128::put(out, item.value.size());
  out.insert(out.end(), item.value.data(), item.value.data() + item.value.size());
}

uint32_t bucket_count(float hash_ratio, size_t items) {
  // Zero and NaN mean no hash index. Any other positive ratio gives at least one bucket: 0.5 for
  // one item gives 1, and 1.33 for ten gives 13.
  if (!(hash_ratio > 0.0f)) return 0;
  const float b = hash_ratio * static_cast<float>(items);
  if (!(b >= 1.0f)) return 1;
  if (b >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(b);
}

}  // namespace

Step DataBlockHooks::parse_full(ByteView items, uint32_t pos, Parsed& out) {
  const Step s = read_type(items, pos, out.type);
  if (s != Step::Item) return s;
  ItemCursor c(items, pos + 1);
  // An empty prefix lets compare and materialize treat interval heads like the other items.
  out.prefix_pos = out.prefix_len = 0;
  if (!c.varint64(out.seqno) || !c.varint16(out.key_len) || !c.bytes(out.key_len, out.key_pos) ||
      !read_value(c, out)) {
    return Step::Corrupt;
  }
  out.end = c.offset();
  return Step::Item;
}

Step DataBlockHooks::parse_truncated(ByteView items, uint32_t pos, uint32_t base_pos, uint32_t base_len, Parsed& out) {
  const Step s = read_type(items, pos, out.type);
  if (s != Step::Item) return s;
  ItemCursor c(items, pos + 1);
  // A prefix longer than the head's key would take in bytes that are not part of that key. After
  // the head "user1", the key "user27" is stored as prefix length 4 and the rest "27".
  if (!c.varint64(out.seqno) || !c.varint16(out.prefix_len) || out.prefix_len > base_len ||
      !c.varint16(out.key_len) || !c.bytes(out.key_len, out.key_pos) || !read_value(c, out)) {
    return Step::Corrupt;
  }
  out.prefix_pos = base_pos;
  out.end = c.offset();
  return Step::Item;
}

// Stops before the value, since the binary search over heads needs no more than the key.
Step DataBlockHooks::parse_restart_key(ByteView items, uint32_t pos, ByteView& key, uint64_t& seqno) {
  ValueType type;
  const Step s = read_type(items, pos, type);
  if (s != Step::Item) return s;
  ItemCursor c(items, pos + 1);
  uint32_t len, at;
  if (!c.varint64(seqno) || !c.varint16(len) || !c.bytes(len, at)) return Step::Corrupt;
  key = items.subspan(at, len);
  return Step::Item;
}

// ---- Encoding ----

void DataBlock::encode_into(Bytes& buffer, std::span<const InternalValue> items, uint8_t restart_interval,
                            float hash_ratio) {
  if (items.empty()) fatal("chunk should not be empty");
  if (restart_interval == 0) fatal("restart interval should be at least 1");
  if (std::signbit(hash_ratio)) fatal("hash_ratio may not be negative");

  // The buffer may already hold other data, so the offsets stored in the block count from here.
  const size_t base = buffer.size();
  const uint32_t buckets = bucket_count(hash_ratio, items.size());
  Bytes hash_index(buckets, kBucketFree);
  std::vector<uint32_t> heads;
  ByteView base_key;
  for (size_t i = 0; i < items.size(); ++i) {
    const InternalValue& item = items[i];
    const ByteView key = item.key.user_key.view();
    const size_t item_start = buffer.size() - base;
    buffer.push_back(static_cast<uint8_t>(item.key.value_type));
    leb128::put(buffer, item.key.seqno);
    if (i % restart_interval == 0) {
      heads.push_back(static_cast<uint32_t>(item_start));
      leb128::put(buffer, key.size());
      // The base stays the head's key for the whole interval, not the previous item's key, so an
      // item can be rebuilt from its head without decoding those in between.
      base_key = key;
      buffer.insert(buffer.end(), key.begin(), key.end());
    } else {
      const size_t shared = shared_prefix(key, base_key);
      leb128::put(buffer, shared);
      leb128::put(buffer, key.size() - shared);
      buffer.insert(buffer.end(), key.begin() + static_cast<ptrdiff_t>(shared), key.end());
    }
    put_value(buffer, item);

    const size_t h = heads.size() - 1;
    // Interval numbers from 254 on would be mistaken for the markers.
    if (buckets > 0 && h < kBucketFree) {
      uint8_t& b = hash_index[hash64(key) % buckets];
      if (b == kBucketFree) {
        b = static_cast<uint8_t>(h);
      } else if (b != kBucketConflict && b != h) {
        b = kBucketConflict;
      }
    }
  }
  buffer.push_back(kBlockEndMarker);

  BlockTrailer t;
  t.restart_interval = restart_interval;
  // Must be taken right after the end marker, because BlockTrailer::read expects that marker in
  // the byte before this offset.
  t.index_offset = static_cast<uint32_t>(buffer.size() - base);
  Bytes index;
  std::tie(t.index_width, t.index_count) = write_binary_index(heads, index);
  buffer.insert(buffer.end(), index.begin(), index.end());
  // Up to 254 intervals, numbered 0 to 253, all had their keys entered. With more, later keys are
  // missing from the buckets and a free one would wrongly prove absence, so the whole hash index
  // is left out.
  if (buckets > 0 && heads.size() < kBucketConflict) {
    t.hash_offset = static_cast<uint32_t>(buffer.size() - base);
    t.hash_len = buckets;
    buffer.insert(buffer.end(), hash_index.begin(), hash_index.end());
  }
  t.item_count = static_cast<uint32_t>(items.size());
  t.write(buffer);
}

// ---- Reading ----

StoreResult<DataBlock> DataBlock::open(Block block) {
  const BlockTrailer t = QUELM_TRY(BlockTrailer::read(block.data.view()));
  return DataBlock(std::move(block), t);
}

DataBlockIter DataBlock::iter() const { return DataBlockIter(block_.data, trailer_); }

StoreResult<std::optional<InternalValue>> DataBlock::point_read(ByteView needle, SeqNo seqno) const {
  DataBlockIter it = iter();
  bool placed = false;
  if (trailer_.hash_len > 0) {
    const uint8_t v = block_.data[trailer_.hash_offset + hash64(needle) % trailer_.hash_len];
    // Every key of the block marked its bucket, so a free one proves absence without parsing an
    // item.
    if (v == kBucketFree) return std::nullopt;
    if (v != kBucketConflict) {
      // Reading the trailer checks where the buckets lie, not what they hold.
      if (v >= trailer_.index_count) return store::fail(corrupt_block("hash bucket names a missing interval"));
      if (!it.dec_.set_front_interval(v)) return store::fail(it.status().error());
      placed = true;
    }
  }
  // seek returns false both for an absent key and for a damaged block; status() tells them apart.
  if (!placed && !it.seek(needle)) {
    QUELM_TRY(it.status());
    return std::nullopt;
  }
  DataBlockParsedItem p;
  while (it.next_parsed(p)) {
    const int c = it.compare(p, needle);
    if (c > 0) break;
    // The bound is exclusive and the first match wins, so versions of a key must be stored newest
    // first: of 9, 6 and 3, a read at 7 returns 6 and a read at 6 returns 3. A tombstone is
    // returned like any other item.
    if (c == 0 && p.seqno < seqno) {
      auto v = it.materialize(p);
      QUELM_TRY(it.status());
      return v;
    }
  }
  QUELM_TRY(it.status());
  return std::nullopt;
}

StoreStatus DataBlockIter::status() const {
  if (key_too_long_) return store::fail(Error(invalid_input("keys can be 65535 bytes in length")));
  return dec_.status();
}

int DataBlockIter::compare(const Parsed& p, ByteView needle) const {
  const ByteView items = dec_.items();
  return compare_parts(items.subspan(p.prefix_pos, p.prefix_len), items.subspan(p.key_pos, p.key_len), needle);
}

std::optional<InternalValue> DataBlockIter::materialize(const Parsed& p) {
  const Slice& payload = dec_.payload();
  Slice key;
  // Without a shared prefix the key is one unbroken range of the payload; otherwise its two parts
  // must be joined.
  if (p.prefix_len == 0) {
    key = payload.slice(p.key_pos, p.key_pos + p.key_len);
  } else {
    // Each length fits in 16 bits but their sum may not, as with 40000 + 30000. The flag makes
    // status() report an error where the empty result alone would look like the end.
    if (size_t{p.prefix_len} + p.key_len > kMaxUserKeyLen) {
      key_too_long_ = true;
      return std::nullopt;
    }
    key = Slice::fused(dec_.items().subspan(p.prefix_pos, p.prefix_len), dec_.items().subspan(p.key_pos, p.key_len));
  }
  Slice value = is_tombstone(p.type) ? Slice() : payload.slice(p.value_pos, p.value_pos + p.value_len);
  return InternalValue{InternalKey(std::move(key), p.seqno, p.type), std::move(value)};
}

bool DataBlockIter::next_parsed(Parsed& out) {
  // A seek has already moved the decoder past this item, so it comes before anything the decoder
  // still has.
  if (front_held_) {
    out = *front_held_;
    front_held_.reset();
    return true;
  }
  if (dec_.next(out) == Step::Item) return true;
  // Once the decoder has nothing left between the two ends, the item held for the back is the last
  // one not yet handed out. Taking it here and clearing it keeps it from being returned twice.
  if (back_held_) {
    out = *back_held_;
    back_held_.reset();
    return true;
  }
  return false;
}

bool DataBlockIter::next_back_parsed(Parsed& out) {
  if (back_held_) {
    out = *back_held_;
    back_held_.reset();
    return true;
  }
  if (dec_.next_back(out) == Step::Item) return true;
  // The mirror case: the item held for the front is all that remains.
  if (front_held_) {
    out = *front_held_;
    front_held_.reset();
    return true;
  }
  return false;
}

std::optional<InternalValue> DataBlockIter::next() {
  Parsed p;
  if (!next_parsed(p)) return std::nullopt;
  return materialize(p);
}

std::optional<InternalValue> DataBlockIter::next_back() {
  Parsed p;
  if (!next_back_parsed(p)) return std::nullopt;
  return materialize(p);
}

// Finds the interval where a scan for needle must start. With heads b, f and k and needle f, the
// lower search picks interval 0, as versions of f may already end that interval, and the upper
// search picks interval 1. A needle before the first head gives interval 0.
std::optional<size_t> DataBlockIter::starting_interval(ByteView needle, bool upper) {
  const size_t n = dec_.head_count();
  if (n == 0) return std::nullopt;
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    ByteView key;
    uint64_t seqno;
    if (!dec_.restart_key(mid, key, seqno)) return std::nullopt;
    const auto c = Slice::compare_bytes(key, needle);
    const bool passes = upper ? c <= 0 : c < 0;
    if (passes) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 ? lo - 1 : 0;
}

bool DataBlockIter::lower_seek(ByteView needle, bool exclusive) {
  const auto start = starting_interval(needle, false);
  if (!start || !dec_.set_front_interval(*start)) return false;
  Parsed p;
  while (dec_.next(p) == Step::Item) {
    const int c = compare(p, needle);
    if (c < 0 || (exclusive && c == 0)) continue;
    // The decoder is past this item now, so it is held for the next read. With items b, d and f,
    // seek(c) holds d but returns false for want of an exact match, while seek_exclusive(b) holds
    // d and returns true.
    front_held_ = p;
    return exclusive || c == 0;
  }
  // The front met the back: only the back's held item can still be at or after the needle.
  if (back_held_) {
    const int c = compare(*back_held_, needle);
    if (c < 0 || (exclusive && c == 0)) {
      // The remaining item lies before the wanted range, so dropping it leaves the iterator empty.
      // An item that qualifies stays held, and next_parsed falls back on it.
      back_held_.reset();
      return false;
    }
    return exclusive || c == 0;
  }
  return false;
}

// Mirrors lower_seek from the back: it walks down to the last item at or before needle, or
// strictly before it when exclusive. Intervals after the starting one have heads above needle and
// need no look.
bool DataBlockIter::upper_seek(ByteView needle, bool exclusive) {
  const auto start = starting_interval(needle, true);
  if (!start || !dec_.set_back_interval(*start)) return false;
  Parsed p;
  while (dec_.next_back(p) == Step::Item) {
    const int c = compare(p, needle);
    if (c > 0 || (exclusive && c == 0)) continue;
    back_held_ = p;
    return exclusive || c == 0;
  }
  // The back has met the front, so the item held for the front is the only candidate left.
  if (front_held_) {
    const int c = compare(*front_held_, needle);
    if (c > 0 || (exclusive && c == 0)) {
      front_held_.reset();
      return false;
    }
    return exclusive || c == 0;
  }
  return false;
}

// Without exclusive, the result says whether needle itself was found; false may still leave the
// iterator placed on a neighbouring item.
bool DataBlockIter::seek(ByteView needle) { return lower_seek(needle, false); }
bool DataBlockIter::seek_exclusive(ByteView needle) { return lower_seek(needle, true); }
bool DataBlockIter::seek_upper(ByteView needle) { return upper_seek(needle, false); }
bool DataBlockIter::seek_upper_exclusive(ByteView needle) { return upper_seek(needle, true); }

}  // namespace quelm::store
