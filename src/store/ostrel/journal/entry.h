// The journal's markers: the byte layout of Start, Item, End, Clear, Head and Seal, the in-memory
// Entry, and the framing step that reads one marker's bytes off a source and decodes them.
// The batch checksum is XXH3-64 (seed 0) over the bytes of a batch's Item and Clear markers
// exactly as they lie in the file. Layout and checksum: docs/journal_format.md.
//
// A journal made by a rotation begins with a Head, which names the journal, says where the
// journal before it ends, and names the oldest journal the store still needs, so that recovery
// can tell a journal cut, emptied or lost. That last id is rewritten in place while the journal
// is active (before older journals are deleted), in one of two slots, each under its own
// checksum, so that a rewrite torn by a power cut leaves the other slot's id standing.
//
// Everything here is stateless; sources belong to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/codec.h"
#include "base/result.h"
#include "store/common/compression.h"
#include "store/common/slice.h"
#include "store/common/value_type.h"
#include "store/ostrel/error.h"

namespace quelm::ostrel::journal {

enum class MarkerTag : uint8_t { Start = 1, Item = 2, End = 3, Clear = 4, Head = 5, Seal = 6 };

inline constexpr size_t kStartSize = 13;       // tag, item count u32, seqno u64
inline constexpr size_t kItemHeaderSize = 21;  // tag, value type, compression, keyspace id u64,
                                               // key length u16, value length u32, stored length u32
inline constexpr size_t kEndSize = 13;         // tag, checksum u64, trailer
inline constexpr size_t kClearSize = 9;        // tag, keyspace id u64
inline constexpr size_t kHeadSize = 66;        // tag, journal id u64, previous length u64, flag,
                                               // previous last seqno u64, checksum u64, two slots
inline constexpr size_t kHeadSlotOffset = 34;  // where the first of the head's two slots begins
inline constexpr size_t kHeadSlotSize = 16;    // oldest needed journal id u64, checksum u64
inline constexpr size_t kSealSize = 17;        // tag, journal id u64, checksum u64
inline constexpr std::array<uint8_t, 4> kEndTrailer = {0x4F, 0x53, 0x56, 0x03};  // "OSV", format 3
inline constexpr size_t kMaxKeyLength = 65535;
// An LZ4 block never expands its input by more than this factor.
inline constexpr uint64_t kMaxLz4Ratio = 255;

struct Entry {
  struct Start {
    uint32_t item_count;
    uint64_t seqno;
  };
  struct Item {
    uint64_t keyspace_id;
    store::Slice key;
    store::Slice value;  // uncompressed
    store::ValueType value_type;
    store::CompressionType compression;
  };
  struct End {
    uint64_t checksum;
  };
  struct Clear {
    uint64_t keyspace_id;
  };
  // The first marker of a journal made by a rotation: its own id, and where the journal before
  // it (id - 1) ended when it was sealed: the offset after its last batch and that batch's
  // sequence number (none when it held no batch). Bytes 26 to 33 are the XXH3-64 of the bytes
  // before them. Then two slots, each the id of the oldest journal the store still needs (no
  // journal below it is needed any more, every one from it on is) and the XXH3-64 of that id's
  // 8 bytes; a slot whose checksum does not match (never written, or torn) says nothing.
  struct Head {
    uint64_t journal_id;
    uint64_t previous_length;
    std::optional<uint64_t> previous_last_seqno;
    // The larger id of the valid slots (encoded: written to `slot`, the other slot left zero).
    uint64_t oldest_needed = 0;
    uint8_t slot = 0;  // the slot that holds `oldest_needed` (0 or 1)
    bool operator==(const Head&) const = default;
  };
  // Appended to a journal by the rotation that seals it, once the journal after it is durably
  // made, so that a journal found newest that ends with it tells that its successor was lost.
  // A rotation that fails after it goes on writing batches after it. The marker's last 8 bytes
  // are the XXH3-64 of the bytes before them.
  struct Seal {
    uint64_t journal_id;
  };
  std::variant<Start, Item, End, Clear, Head, Seal> v;

  // Appends the marker; an Item is compressed when its compression is Lz4. Fails only for a
  // value too large for LZ4.
  KeyspaceStatus encode_into(Bytes& out) const;
};

// The 16 bytes of a head slot naming `oldest_needed`, and the slot's offset in the file.
std::array<uint8_t, kHeadSlotSize> encode_head_slot(uint64_t oldest_needed);
inline constexpr uint64_t head_slot_offset(uint8_t slot) { return kHeadSlotOffset + uint64_t{slot} * kHeadSlotSize; }

// What is wrong with a head: the offset of the first field that fails, and what failed.
struct HeadDamage {
  uint64_t offset = 0;
  std::string what;
};
// Decodes the kHeadSize bytes of a head marker (its tag is not looked at). Damaged: the fields
// (bytes 0 to 25) fail their checksum, byte 17 is neither 0 nor 1, a slot that is not all zeros
// fails its checksum (a slot is written whole, 16 bytes of one page, and synced, so a power cut
// leaves it as it was or as rewritten: only an unwritten slot says nothing), no slot names a
// journal, or a slot names a journal newer than the head's own.
std::variant<Entry::Head, HeadDamage> decode_head(const uint8_t* bytes);

// Whether a value type byte is one the reader accepts (0, 1, 2 or 4).
bool is_journal_value_type(uint8_t byte);

// Appends the first 21 bytes of an Item marker and its key; the `stored_length` value bytes
// must follow. The key must be 1 to 65,535 bytes long.
void put_item_head(Bytes& out, uint64_t keyspace_id, ByteView key, uint32_t value_length, uint32_t stored_length,
                   store::ValueType value_type, store::CompressionType compression);

// Appends one Item marker. With `compress` the value is stored as one LZ4 block (value
// length: its length before compression; stored length: after); without it the value is
// stored as is and both lengths are equal. The key must be 1 to 65,535 bytes long (the
// writers check this before anything is encoded).
KeyspaceStatus serialize_marker_item(Bytes& out, uint64_t keyspace_id, ByteView key, ByteView value,
                                     store::ValueType value_type, bool compress);

// A source of journal bytes: a buffered file or a memory range.
class MarkerSource {
 public:
  virtual ~MarkerSource() = default;
  // Exactly `n` bytes: true; false when fewer than `n` bytes are left (the source is then
  // exhausted). An Io error for a failed read.
  virtual IoResult<bool> read(uint8_t* dst, size_t n) = 0;
  // Bytes between the position and the end of the input.
  virtual uint64_t remaining() const = 0;
  // Offset of the next byte.
  virtual uint64_t position() const = 0;
};

// A memory range as a marker source, `base` being the file offset of its first byte.
class MemorySource final : public MarkerSource {
 public:
  MemorySource(ByteView bytes, uint64_t base) : bytes_(bytes), base_(base) {}
  IoResult<bool> read(uint8_t* dst, size_t n) override;
  uint64_t remaining() const override { return bytes_.size() - pos_; }
  uint64_t position() const override { return base_ + pos_; }

 private:
  ByteView bytes_;
  uint64_t base_;
  size_t pos_ = 0;
};

// One step of reading markers.
struct MarkerRead {
  enum class Kind : uint8_t {
    Marker,    // `entry` and its bytes as read, `raw`
    CleanEnd,  // the input ended exactly after a complete marker
    Torn,      // the input ends inside a marker (or a length runs past its end)
    ZeroTag,   // a zero byte where a tag belongs: unwritten, preallocated space
    Damaged,   // a marker that cannot be valid: `damage` says why
  };
  Kind kind = Kind::CleanEnd;
  uint64_t start = 0;  // offset of the marker's first byte
  Entry entry;
  store::Slice raw;
  std::optional<Error> damage;
  // An Item whose value type byte no reader accepts: decoded all the same (its lengths frame
  // it), so that the batch's checksum tells damage from a batch written that way.
  std::optional<uint8_t> invalid_value_type;
};

// Reads and decodes the next marker. Only a failed read (an operating-system error) is an
// error; every fault of the bytes themselves is reported in the MarkerRead. Lengths read
// from the input are checked against the bytes left before anything is allocated.
IoResult<MarkerRead> read_marker(MarkerSource& source);

}  // namespace quelm::ostrel::journal
