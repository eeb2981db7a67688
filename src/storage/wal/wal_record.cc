/*
 * Converts WalRecord values to payload bytes and back. Encoding writes the variant index and lets
 * EncodeVisitor write the fields; decoding reads that index and has decode_kind read the same
 * fields in the same order, so the two sides have to change together. encode_wal_payloads runs
 * both directions on each record and hands back payloads only when all of them pass. The marker
 * functions at the end build the log's own markers and recognise them by `aux32`.
 */
#include "storage/wal/wal_record.h"

#include "storage/wal/wal_format.h"

namespace quelm {

namespace {

template <class T>
void put_option(Encoder& enc, const std::optional<T>& v) {
  enc.option_tag(v.has_value());
  if (v) enc.varint(*v);
}

struct EncodeVisitor {
  Encoder& enc;
  Status operator()(const WalRecord::Insert& r) const {
    r.node.encode(enc);
    return ok();
  }
  Status operator()(const WalRecord::Update& r) const {
    enc.varint128(r.id);
    r.node.encode(enc);
    return ok();
  }
  Status operator()(const WalRecord::Delete& r) const {
    enc.varint128(r.id);
    return ok();
  }
  // Both options write a presence tag even when absent, which tells the decoder whether a value
  // follows: durable_marker(40, 32) encodes as tag 3, then 40, 1, 2, 1, 32, and gap_marker(40) as
  // tag 3, then 40, 0, 0.
  Status operator()(const WalRecord::Marker& r) const {
    enc.varint(r.value);
    put_option(enc, r.aux32);
    put_option(enc, r.aux64);
    return ok();
  }
  Status operator()(const WalRecord::TxnBegin& r) const { return txn(r.txn_id); }
  Status operator()(const WalRecord::TxnNote& r) const {
    enc.varint(r.value);
    enc.varint(r.aux32);
    return ok();
  }
  Status operator()(const WalRecord::TxnCommit& r) const { return txn(r.txn_id); }
  Status operator()(const WalRecord::TxnAbort& r) const { return txn(r.txn_id); }
  Status txn(uint64_t id) const {
    enc.varint(id);
    return ok();
  }
};

// The case numbers are the positions of the alternatives in WalRecord::Kind, so reordering that
// list would change what stored payloads mean. `default` stands for tag 7 alone, because
// decode_wal_record first has the decoder bound the tag by the variant's size; a ninth alternative
// needs its own case here or it would be read as a TxnAbort.
Result<WalRecord::Kind> decode_kind(Decoder& dec, uint32_t tag) {
  switch (tag) {
    case 0: return WalRecord::Insert{QUELM_TRY(UnifiedNode::decode(dec))};
    case 1: {
      const NodeId id = QUELM_TRY(dec.varint128());
      return WalRecord::Update{id, QUELM_TRY(UnifiedNode::decode(dec))};
    }
    case 2: return WalRecord::Delete{QUELM_TRY(dec.varint128())};
    case 3: {
      WalRecord::Marker m;
      m.value = QUELM_TRY(dec.varint64());
      if (QUELM_TRY(dec.option_tag())) m.aux32 = QUELM_TRY(dec.varint32());
      if (QUELM_TRY(dec.option_tag())) m.aux64 = QUELM_TRY(dec.varint64());
      return m;
    }
    case 4: return WalRecord::TxnBegin{QUELM_TRY(dec.varint64())};
    case 5: {
      const uint64_t value = QUELM_TRY(dec.varint64());
      return WalRecord::TxnNote{value, QUELM_TRY(dec.varint32())};
    }
    case 6: return WalRecord::TxnCommit{QUELM_TRY(dec.varint64())};
    default: return WalRecord::TxnAbort{QUELM_TRY(dec.varint64())};
  }
}

}  // namespace

Result<Bytes> encode_wal_record(const WalRecord& record) {
  Encoder enc;
  enc.enum_index(uint32_t(record.kind.index()));
  QUELM_TRY(std::visit(EncodeVisitor{enc}, record.kind));
  return enc.take();
}

Result<std::vector<Bytes>> encode_wal_payloads(std::span<const WalRecord> records) {
  std::vector<Bytes> payloads;
  payloads.reserve(records.size());
  for (const WalRecord& r : records) {
    Bytes payload = QUELM_TRY(encode_wal_record(r));
    QUELM_TRY(check_wal_payload_size(payload.size()));
    // The encoder writes whatever a node holds, the decoder is strict (UTF-8 text, date-times
    // it can parse, ...). A record the readers would refuse must not be acknowledged, so each
    // payload is read back before any of the call's records is written.
    QUELM_TRY(decode_wal_record(payload));
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

Result<WalRecord> decode_wal_record(ByteView payload) {
  Decoder dec(payload);
  const uint32_t tag = QUELM_TRY(dec.enum_index(std::variant_size_v<WalRecord::Kind>));
  WalRecord record{QUELM_TRY(decode_kind(dec, tag))};
  QUELM_TRY(dec.finish());
  return record;
}

WalRecord gap_marker(uint64_t position) { return WalRecord{WalRecord::Marker{position, std::nullopt, std::nullopt}}; }

WalRecord file_start_marker(uint64_t first_position) {
  return WalRecord{WalRecord::Marker{first_position, kMarkerFileStart, std::nullopt}};
}

WalRecord durable_marker(uint64_t end, uint64_t durable_below) {
  return WalRecord{WalRecord::Marker{end, kMarkerDurable, durable_below}};
}

bool takes_position(const WalRecord& record) {
  const auto* m = record.get_if<WalRecord::Marker>();
  // An absent `aux32` compares unequal to both constants, so a gap marker takes a position, as
  // does a marker with any other number there.
  return m == nullptr || (m->aux32 != kMarkerFileStart && m->aux32 != kMarkerDurable);
}

std::optional<uint64_t> file_start_position(const WalRecord& record) {
  const auto* m = record.get_if<WalRecord::Marker>();
  if (m == nullptr || m->aux32 != kMarkerFileStart) return std::nullopt;
  return m->value;
}

std::optional<uint64_t> durable_bound(const WalRecord& record) {
  const auto* m = record.get_if<WalRecord::Marker>();
  if (m == nullptr || m->aux32 != kMarkerDurable) return std::nullopt;
  // A durable marker stored without `aux64` gives none as well, so none does not prove that the
  // record is of another kind.
  return m->aux64;
}

}  // namespace quelm
