/*
 * Encodes journal markers to bytes and reads them back one at a time. A marker begins with a tag
 * byte, by which read_marker picks a fixed-size read or read_item; the fields are then decoded at
 * the offsets where the put_ functions wrote them, so a layout change must touch both sides.
 * Reading has separate outcomes for separate troubles: a failed read call is the IoResult's error,
 * a marker cut short is Torn, and one whose bytes cannot be right is Damaged. Callers holding raw
 * head bytes can use decode_head directly to learn where the damage lies.
 */
#include "store/ostrel/journal/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/result.h"
#include "store/common/hash.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel::journal {

namespace {

using store::CompressionType;
using store::ValueType;

void put_start(Bytes& out, const Entry::Start& s) {
  out.push_back(uint8_t(MarkerTag::Start));
  put_fixed32(out, s.item_count);
  put_fixed64(out, s.seqno);
}

void put_end(Bytes& out, const Entry::End& e) {
  out.push_back(uint8_t(MarkerTag::End));
  put_fixed64(out, e.checksum);
  out.insert(out.end(), kEndTrailer.begin(), kEndTrailer.end());
}

void put_clear(Bytes& out, const Entry::Clear& c) {
  out.push_back(uint8_t(MarkerTag::Clear));
  put_fixed64(out, c.keyspace_id);
}

// Layout: tag at 0, journal id at 1, previous length at 9, flag at 17, last sequence number at 18,
// checksum at 26, then two slots from 34, 66 bytes in all. The checksum leaves the slots out, so
// rewriting one later does not invalidate it.
void put_head(Bytes& out, const Entry::Head& h) {
  // The buffer may already hold other markers; the hash must cover this one's bytes alone.
  const size_t begin = out.size();
  out.push_back(uint8_t(MarkerTag::Head));
  put_fixed64(out, h.journal_id);
  put_fixed64(out, h.previous_length);
  // The flag keeps "no sequence number" apart from sequence number 0, as both store 0 in the field
  // that follows.
  out.push_back(h.previous_last_seqno ? 1 : 0);
  put_fixed64(out, h.previous_last_seqno.value_or(0));
  put_fixed64(out, store::hash64(ByteView(out).subspan(begin)));
  for (uint8_t slot = 0; slot < 2; ++slot) {
    if (slot == h.slot) {
      const std::array<uint8_t, kHeadSlotSize> bytes = encode_head_slot(h.oldest_needed);
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      // Zeros mark a slot never written, which decode_head skips.
      out.insert(out.end(), kHeadSlotSize, 0);
    }
  }
}

void put_seal(Bytes& out, const Entry::Seal& seal) {
  const size_t begin = out.size();
  out.push_back(uint8_t(MarkerTag::Seal));
  put_fixed64(out, seal.journal_id);
  put_fixed64(out, store::hash64(ByteView(out).subspan(begin)));
}

// The id a head slot names, none when its checksum does not match.
std::optional<uint64_t> decode_head_slot(const uint8_t* slot) {
  const uint64_t id = decode_fixed64(slot);
  if (decode_fixed64(slot + 8) != store::hash64(ByteView(slot, 8))) return std::nullopt;
  return id;
}

std::optional<ValueType> value_type_of(uint8_t b) {
  // Accepts 0, 1, 2 and 4; 3 is not a value type the journal takes.
  if (b <= 2 || b == 4) return static_cast<ValueType>(b);
  return std::nullopt;
}

MarkerRead damaged(MarkerRead out, Error why) {
  out.kind = MarkerRead::Kind::Damaged;
  out.damage = std::move(why);
  return out;
}

// Leaves `start` as it was, so the caller still knows where the incomplete marker begins.
MarkerRead torn(MarkerRead out) {
  out.kind = MarkerRead::Kind::Torn;
  return out;
}

// The item's value from its stored bytes, or why the stored bytes cannot be it.
tl::expected<store::Slice, Error> item_value(store::Slice stored, CompressionType compression,
                                             uint32_t value_length) {
  if (compression == CompressionType::None) {
    if (stored.size() != value_length) {
      return ostrel::fail(IoError::other("journal item: value length differs from stored length", "InvalidData"));
    }
    return stored;
  }
  // Bounds the claimed length by what the stored bytes could expand to, before a buffer of that
  // size is asked for. The 64-bit product cannot wrap for a large stored size.
  if (value_length > uint64_t{stored.size()} * kMaxLz4Ratio) return ostrel::fail(err::Decompress{CompressionType::Lz4});
  auto value = store::lz4_decompress(stored.view(), value_length);
  if (!value) {
    log_error(kJournalEntryTarget, fmt::format("LZ4 decompression failed: {}", value.error().debug()));
    return ostrel::fail(err::Decompress{CompressionType::Lz4});
  }
  return std::move(*value);
}

// The rest of an Item after its tag byte.
IoResult<MarkerRead> read_item(MarkerSource& src, MarkerRead out) {
  uint8_t h[kItemHeaderSize];
  h[0] = uint8_t(MarkerTag::Item);
  // The tag is already consumed, so the read fills the header from its second byte; h[0] is set by
  // hand to keep the offsets and the raw copy complete.
  if (!QUELM_TRY(src.read(h + 1, kItemHeaderSize - 1))) return torn(std::move(out));
  if (h[2] > 1) return damaged(std::move(out), Error::invalid_tag("CompressionType", h[2]));
  const auto compression = static_cast<CompressionType>(h[2]);
  const uint64_t keyspace_id = decode_fixed64(h + 3);
  const uint16_t key_length = decode_fixed16(h + 11);
  const uint32_t value_length = decode_fixed32(h + 13);
  const uint32_t stored_length = decode_fixed32(h + 17);
  // Lengths come from the file: a length the file cannot hold is a torn marker, found before
  // anything is allocated for it.
  if (uint64_t{key_length} + stored_length > src.remaining()) return torn(std::move(out));
  // Comes after the length check, so a marker that is both cut short and keyless counts as torn.
  if (key_length == 0) return damaged(std::move(out), IoError::other("journal item with an empty key", "InvalidData"));

  // Holds the marker exactly as stored, header included, so `raw` still has the compressed bytes
  // after the value is decompressed.
  store::SliceBuilder raw = store::Slice::builder_unzeroed(kItemHeaderSize + key_length + stored_length);
  std::memcpy(raw.data(), h, kItemHeaderSize);
  if (!QUELM_TRY(src.read(raw.data() + kItemHeaderSize, key_length + size_t{stored_length}))) return torn(std::move(out));
  out.raw = std::move(raw).freeze();
  store::Slice key = out.raw.slice(kItemHeaderSize, kItemHeaderSize + key_length);
  auto value = item_value(out.raw.slice(kItemHeaderSize + key_length, out.raw.size()), compression, value_length);
  if (!value) return damaged(std::move(out), value.error());
  out.entry.v = Entry::Item{keyspace_id, std::move(key), std::move(*value), static_cast<ValueType>(h[1]), compression};
  // An unknown value type does not make the marker Damaged: the kind stays Marker and the byte is
  // reported here, so a caller must look at this field before relying on the entry's value_type.
  if (!value_type_of(h[1])) out.invalid_value_type = h[1];
  return out;
}

// Reads the `size - 1` bytes after a tag into a new raw marker.
IoResult<bool> read_fixed(MarkerSource& src, MarkerRead& out, uint8_t tag, size_t size) {
  store::SliceBuilder raw = store::Slice::builder_unzeroed(size);
  raw.data()[0] = tag;
  // On a short read `raw` stays unset and the callers report the marker as torn.
  if (!QUELM_TRY(src.read(raw.data() + 1, size - 1))) return false;
  out.raw = std::move(raw).freeze();
  return true;
}

}  // namespace

// Eight bytes of id followed by eight of its hash. Each slot carries its own checksum so that it
// can be checked, and replaced, apart from the other.
std::array<uint8_t, kHeadSlotSize> encode_head_slot(uint64_t oldest_needed) {
  Bytes id;
  put_fixed64(id, oldest_needed);
  put_fixed64(id, store::hash64(ByteView(id)));
  std::array<uint8_t, kHeadSlotSize> out{};
  std::copy(id.begin(), id.end(), out.begin());
  return out;
}

bool is_journal_value_type(uint8_t byte) { return value_type_of(byte).has_value(); }

// Writes everything but the value: the caller must append exactly `stored_length` bytes next. The
// key's length has a 16-bit field, so a key must be from 1 to 65535 bytes to read back.
void put_item_head(Bytes& out, uint64_t keyspace_id, ByteView key, uint32_t value_length, uint32_t stored_length,
                   ValueType value_type, CompressionType compression) {
  out.push_back(uint8_t(MarkerTag::Item));
  out.push_back(uint8_t(value_type));
  out.push_back(uint8_t(compression));
  put_fixed64(out, keyspace_id);
  put_fixed16(out, static_cast<uint16_t>(key.size()));
  put_fixed32(out, value_length);
  put_fixed32(out, stored_length);
  out.insert(out.end(), key.begin(), key.end());
}

KeyspaceStatus serialize_marker_item(Bytes& out, uint64_t keyspace_id, ByteView key, ByteView value,
                                     ValueType value_type, bool compress) {
  Bytes compressed;
  // Compression comes before any append, so a failure leaves `out` unchanged. A 1000-byte value
  // compressed to 300 is written with value_length 1000 and stored_length 300.
  if (compress) compressed = QUELM_TRY(store::lz4_compress(value));
  const ByteView stored = compress ? ByteView(compressed) : value;
  put_item_head(out, keyspace_id, key, static_cast<uint32_t>(value.size()), static_cast<uint32_t>(stored.size()),
                value_type, compress ? CompressionType::Lz4 : CompressionType::None);
  out.insert(out.end(), stored.begin(), stored.end());
  return {};
}

// Appends to `out` by the entry's kind. An Item holds its value uncompressed, so one marked Lz4 is
// compressed again here, and it is the only kind that can fail.
KeyspaceStatus Entry::encode_into(Bytes& out) const {
  struct V {
    Bytes& out;
    KeyspaceStatus operator()(const Start& s) const { return put_start(out, s), KeyspaceStatus{}; }
    KeyspaceStatus operator()(const Item& i) const {
      return serialize_marker_item(out, i.keyspace_id, i.key.view(), i.value.view(), i.value_type,
                                   i.compression == CompressionType::Lz4);
    }
    KeyspaceStatus operator()(const End& e) const { return put_end(out, e), KeyspaceStatus{}; }
    KeyspaceStatus operator()(const Clear& c) const { return put_clear(out, c), KeyspaceStatus{}; }
    KeyspaceStatus operator()(const Head& h) const { return put_head(out, h), KeyspaceStatus{}; }
    KeyspaceStatus operator()(const Seal& s) const { return put_seal(out, s), KeyspaceStatus{}; }
  };
  return std::visit(V{out}, v);
}

IoResult<bool> MemorySource::read(uint8_t* dst, size_t n) {
  // Compares with the bytes left instead of adding to pos_, which could overflow for a huge `n`. A
  // short read uses up the rest, so the next read finds the end.
  if (n > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return false;
  }
  // memcpy must not be given a null pointer even for zero bytes, and an empty source may have one.
  if (n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
  pos_ += n;
  return true;
}

// Needs all 66 bytes of the head at `h`. The fields are trusted only after their checksum matches,
// then both slots are checked and the higher id wins: slots holding 5 and 7 in journal 9 give
// oldest_needed 7 and slot 1.
std::variant<Entry::Head, HeadDamage> decode_head(const uint8_t* h) {
  if (decode_fixed64(h + 26) != store::hash64(ByteView(h, 26))) {
    return HeadDamage{0, "its fields (bytes 0 to 25: the tag, the journal's id, where the journal before it ended "
                         "and its last sequence number) do not match their checksum (bytes 26 to 33)"};
  }
  if (h[17] > 1) return HeadDamage{17, fmt::format("its byte 17 is {}, not 0 or 1", h[17])};
  std::optional<uint64_t> last;
  if (h[17] == 1) last = decode_fixed64(h + 18);
  Entry::Head head{decode_fixed64(h + 1), decode_fixed64(h + 9), last};
  // One slot at least holds an id (a rewrite goes to the other one), and no journal needs a
  // journal newer than itself.
  bool named = false;
  for (uint8_t slot = 0; slot < 2; ++slot) {
    const uint8_t* bytes = h + head_slot_offset(slot);
    const std::optional<uint64_t> id = decode_head_slot(bytes);
    if (!id) {
      // Only a slot of nothing but zeros passes as empty; any other mismatch is damage, even when
      // the other slot is good.
      if (std::all_of(bytes, bytes + kHeadSlotSize, [](uint8_t b) { return b == 0; })) continue;
      return HeadDamage{head_slot_offset(slot),
                        fmt::format("its slot {} (bytes {} to {}) does not match its checksum", slot,
                                    head_slot_offset(slot), head_slot_offset(slot) + kHeadSlotSize - 1)};
    }
    if (*id > head.journal_id) {
      return HeadDamage{head_slot_offset(slot), fmt::format("its slot {} names journal {}, newer than the head's own "
                                                            "journal {}",
                                                            slot, *id, head.journal_id)};
    }
    // The strict comparison keeps slot 0 when both hold the same id. `named` lets the first valid
    // slot in whatever its id, including 0.
    if (!named || *id > head.oldest_needed) {
      head.oldest_needed = *id;
      head.slot = slot;
    }
    named = true;
  }
  if (!named) return HeadDamage{kHeadSlotOffset, "neither of its slots (bytes 34 to 65) names a journal"};
  return head;
}

IoResult<MarkerRead> read_marker(MarkerSource& src) {
  MarkerRead out;
  // Taken before the tag is read, so it is the offset of the marker itself.
  out.start = src.position();
  uint8_t tag = 0;
  if (!QUELM_TRY(src.read(&tag, 1))) return out;  // CleanEnd
  out.kind = MarkerRead::Kind::Marker;
  switch (tag) {
    // Reported as its own kind after consuming just this byte; what a zero where a tag belongs
    // means is left to the caller.
    case 0:
      out.kind = MarkerRead::Kind::ZeroTag;
      return out;
    case uint8_t(MarkerTag::Start):
      if (!QUELM_TRY(read_fixed(src, out, tag, kStartSize))) return torn(std::move(out));
      out.entry.v = Entry::Start{decode_fixed32(out.raw.data() + 1), decode_fixed64(out.raw.data() + 5)};
      return out;
    case uint8_t(MarkerTag::Item):
      return read_item(src, std::move(out));
    case uint8_t(MarkerTag::End):
      if (!QUELM_TRY(read_fixed(src, out, tag, kEndSize))) return torn(std::move(out));
      // The trailer follows the tag and the 8-byte checksum, hence offset 9. The checksum is only
      // handed on here, not compared with the batch.
      if (std::memcmp(out.raw.data() + 9, kEndTrailer.data(), kEndTrailer.size()) != 0) {
        return damaged(std::move(out), Error(err::InvalidTrailer{}));
      }
      out.entry.v = Entry::End{decode_fixed64(out.raw.data() + 1)};
      return out;
    case uint8_t(MarkerTag::Clear):
      if (!QUELM_TRY(read_fixed(src, out, tag, kClearSize))) return torn(std::move(out));
      out.entry.v = Entry::Clear{decode_fixed64(out.raw.data() + 1)};
      return out;
    case uint8_t(MarkerTag::Head): {
      if (!QUELM_TRY(read_fixed(src, out, tag, kHeadSize))) return torn(std::move(out));
      auto head = decode_head(out.raw.data());
      // The offset and text in HeadDamage are dropped; a caller that wants them passes the bytes
      // to decode_head.
      if (std::holds_alternative<HeadDamage>(head)) {
        return damaged(std::move(out), Error(err::JournalRecovery{RecoveryError::ChecksumMismatch}));
      }
      out.entry.v = std::get<Entry::Head>(head);
      return out;
    }
    case uint8_t(MarkerTag::Seal): {
      if (!QUELM_TRY(read_fixed(src, out, tag, kSealSize))) return torn(std::move(out));
      const uint8_t* s = out.raw.data();
      if (decode_fixed64(s + 9) != store::hash64(ByteView(s, 9))) {
        return damaged(std::move(out), Error(err::JournalRecovery{RecoveryError::ChecksumMismatch}));
      }
      out.entry.v = Entry::Seal{decode_fixed64(s + 1)};
      return out;
    }
    default:
      // An unknown tag tells nothing of the marker's length, so only the tag has been consumed and
      // the next marker cannot be located from here.
      return damaged(std::move(out), Error::invalid_tag("JournalMarkerTag", tag));
  }
}

}  // namespace quelm::ostrel::journal
