// WalRecord: the one mutation a write-ahead-log record carries, and its payload encoding
// (the variant index as a varint, then the variant's fields in the compact serialisation).
//
// Values are plain data; encoding and decoding are pure and thread-safe.
#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/id128.h"
#include "base/result.h"
#include "model/node.h"

namespace quelm {

struct WalRecord {
  struct Insert {  // tag 0
    UnifiedNode node;
    bool operator==(const Insert&) const = default;
  };
  struct Update {  // tag 1
    NodeId id = 0;
    UnifiedNode node;
    bool operator==(const Update&) const = default;
  };
  struct Delete {  // tag 2
    NodeId id = 0;
    bool operator==(const Delete&) const = default;
  };
  // Tag 3. Passed over by replay. The log writes markers of its own, with their role in `aux32`
  // (kMarker* below; sharded_wal.h).
  struct Marker {
    uint64_t value = 0;
    std::optional<uint32_t> aux32;
    std::optional<uint64_t> aux64;
    bool operator==(const Marker&) const = default;
  };
  struct TxnBegin {  // tag 4
    uint64_t txn_id = 0;
    bool operator==(const TxnBegin&) const = default;
  };
  struct TxnNote {  // tag 5
    uint64_t value = 0;
    uint32_t aux32 = 0;
    bool operator==(const TxnNote&) const = default;
  };
  struct TxnCommit {  // tag 6
    uint64_t txn_id = 0;
    bool operator==(const TxnCommit&) const = default;
  };
  struct TxnAbort {  // tag 7
    uint64_t txn_id = 0;
    bool operator==(const TxnAbort&) const = default;
  };

  using Kind = std::variant<Insert, Update, Delete, Marker, TxnBegin, TxnNote, TxnCommit, TxnAbort>;
  Kind kind;

  size_t tag() const { return kind.index(); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind); }
};

inline bool operator==(const WalRecord& a, const WalRecord& b) { return a.kind == b.kind; }

// The payload bytes of a record (nodes in their own compact serialisation).
Result<Bytes> encode_wal_record(const WalRecord& record);
// The payloads of several records, each checked against the record size limit and read back
// with decode_wal_record, so a call holding a record the readers would refuse (oversized, or a
// node with text that is not UTF-8 or a date-time outside the readable range) fails before
// anything is written: Serialization for what does not read back, ResourceLimit for size.
Result<std::vector<Bytes>> encode_wal_payloads(std::span<const WalRecord> records);
// Strict decode of a whole payload: truncation, varint overflow, a tag above 7, an option
// byte other than 0/1, an undecodable node or trailing bytes fail with Serialization.
Result<WalRecord> decode_wal_record(ByteView payload);

// The roles of the log's own markers, by `aux32`. Absent: a position filled at an open, where an
// append that never completed left a shard short (`value` = that position). The other two take
// no position of the round-robin turn (takes_position): readers pass over them when they count.
// The first record of every file a rotation makes: `value` = the position of the file's first
// record that takes one. Positions go on across rotations instead of starting again at 0.
inline constexpr uint32_t kMarkerFileStart = 1;
// Written by a group sync beside the records it syncs: `aux64` = a position below which every
// record was durable before this marker was written (`value` = the log's end then). An open that
// finds a position below it missing knows the record was lost to damage, not to a crash.
inline constexpr uint32_t kMarkerDurable = 2;

WalRecord gap_marker(uint64_t position);
WalRecord file_start_marker(uint64_t first_position);
WalRecord durable_marker(uint64_t end, uint64_t durable_below);
// Whether the record takes a place in the shards' round-robin turn: every record but the log's
// file-start and durable markers.
bool takes_position(const WalRecord& record);
// The position a file-start marker gives, for any other record none.
std::optional<uint64_t> file_start_position(const WalRecord& record);
// The durable bound a durable marker gives, for any other record none.
std::optional<uint64_t> durable_bound(const WalRecord& record);

}  // namespace quelm
