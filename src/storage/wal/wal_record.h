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
  // Tag 3. Passed over by replay; recovery writes one with `value` = the global position it
  // fills when it closes a gap left by an append that never completed (see sharded_wal.h).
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

}  // namespace quelm
