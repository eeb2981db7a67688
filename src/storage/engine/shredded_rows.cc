/*
 * Turns a node's scalar metadata into one compact byte row, stores that row in the backend under a
 * key made from the node id, and answers filter comparisons against the decoded fields. On the
 * write side, put_op encodes the metadata and chooses between a put and a delete, and put carries
 * out that choice at once. On the read side, get fetches the bytes and a cursor-based reader
 * rebuilds a map of typed fields, which matches_shredded compares one at a time. Encoder and
 * reader share only the byte layout and the type codes, so a change to one needs the same change
 * in the other.
 */
#include "storage/engine/shredded_rows.h"

#include <bit>
#include <limits>

#include "base/codec.h"
#include "base/utf8.h"

namespace quelm {
namespace {

// These codes are stored in rows, so renumbering one would make existing rows decode as another
// type. They also follow the order of the alternatives in ShreddedField.
enum RowType : uint8_t { kInteger = 0, kFloat = 1, kBoolean = 2, kText = 3 };

void append_u32(std::string& out, uint32_t v) {
  uint8_t b[4];
  encode_fixed32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
void append_u64(std::string& out, uint64_t v) {
  uint8_t b[8];
  encode_fixed64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

bool fits_u32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// Appends the entry of one field; nothing for a kind that is not shredded.
void append_entry(std::string& out, const std::string& name, const Value& value) {
  // Both length checks run before the first append, so a field that cannot be written is left out
  // whole and never leaves half an entry that would end decoding early.
  if (!is_shredded_kind(value.kind()) || !fits_u32(name.size())) return;
  const auto* text = value.get_if<ValueKind::String>();
  if (text != nullptr && !fits_u32(text->size())) return;
  // With name "a" and Int 5 the entry takes 4 + 1 + 1 + 8 = 14 bytes.
  append_u32(out, uint32_t(name.size()));
  out += name;
  if (const auto* i = value.get_if<ValueKind::Int>()) {
    out += char(kInteger);
    append_u64(out, uint64_t(*i));
  } else if (const auto* f = value.get_if<ValueKind::Float>()) {
    out += char(kFloat);
    // The bit pattern is stored, not a converted number, so -0.0 and NaN survive the round trip.
    append_u64(out, std::bit_cast<uint64_t>(*f));
  } else if (const auto* b = value.get_if<ValueKind::Bool>()) {
    out += char(kBoolean);
    out += char(*b ? 1 : 0);
  } else {
    // Only String is left of the shredded kinds here, so text is not null.
    out += char(kText);
    append_u32(out, uint32_t(text->size()));
    out += *text;
  }
}

// Reads the row entry by entry; stops, keeping what it has, where an entry is cut or unknown.
class RowReader {
 public:
  explicit RowReader(std::string_view bytes) : p_(bytes) {}

  // The next entry, or nothing at the end of what can be read.
  std::optional<std::pair<std::string, ShreddedField>> next() {
    uint32_t n = 0;
    // The extra 1 is the type byte: a name of 3 bytes needs 4 more. The sum is made in 64 bits
    // because a stored length of 4294967295 would wrap to 0 in 32 bits and pass the check.
    if (!u32(n) || left() < uint64_t{n} + 1) return std::nullopt;
    std::string_view raw_name = p_.substr(pos_, n);
    pos_ += n;
    // The cursor has already moved past the raw bytes, so a replaced name does not disturb the
    // entries after it.
    std::string name = is_valid_utf8(raw_name) ? std::string(raw_name) : std::string();
    const auto type = uint8_t(p_[pos_++]);
    std::optional<ShreddedField> value = read_value(type);
    // The cursor may now stand inside an entry, so the caller must stop at the first empty result.
    if (!value) return std::nullopt;
    return std::pair{std::move(name), std::move(*value)};
  }

 private:
  // Cannot wrap below zero: pos_ advances only after a check that the bytes are there.
  size_t left() const { return p_.size() - pos_; }
  const uint8_t* at() const { return reinterpret_cast<const uint8_t*>(p_.data()) + pos_; }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = decode_fixed32(at());
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = decode_fixed64(at());
    pos_ += 8;
    return true;
  }

  std::optional<ShreddedField> read_value(uint8_t type) {
    uint64_t word = 0;
    switch (type) {
      case kInteger:
        if (!u64(word)) return std::nullopt;
        return ShreddedField{int64_t(word)};
      case kFloat:
        if (!u64(word)) return std::nullopt;
        return ShreddedField{std::bit_cast<double>(word)};
      case kBoolean:
        if (left() < 1) return std::nullopt;
        return ShreddedField{p_[pos_++] != 0};
      case kText: {
        uint32_t len = 0;
        if (!u32(len) || left() < len) return std::nullopt;
        // The replacement text can differ in length from the stored bytes, so the cursor moves by
        // len and not by the size of text.
        std::string text = utf8_lossy(p_.substr(pos_, len));
        pos_ += len;
        return ShreddedField{std::move(text)};
      }
      default:
        return std::nullopt;
    }
  }

  std::string_view p_;
  size_t pos_ = 0;
};

// Uses the built-in operators directly, so a NaN operand makes all but Neq false.
template <class T>
bool compare(const T& row, FilterOp op, const T& filter) {
  switch (op) {
    case FilterOp::Eq: return row == filter;
    case FilterOp::Neq: return row != filter;
    case FilterOp::Gt: return row > filter;
    case FilterOp::Lt: return row < filter;
    case FilterOp::Gte: return row >= filter;
    case FilterOp::Lte: return row <= filter;
  }
  return false;
}

// Booleans and text have equality only.
template <class T>
bool compare_equality_only(const T& row, FilterOp op, const T& filter) {
  if (op == FilterOp::Eq) return row == filter;
  if (op == FilterOp::Neq) return row != filter;
  return false;
}

}  // namespace

std::string shredded_row_key(NodeId id) {
  std::string key(kShreddedRowPrefix);
  key += u128_to_string(id);
  return key;
}

bool is_shredded_kind(ValueKind kind) {
  return kind == ValueKind::String || kind == ValueKind::Int || kind == ValueKind::Float ||
         kind == ValueKind::Bool;
}

// An empty filter map gives true, as no value stands against it.
bool filters_decidable_from_rows(const Metadata& filters) {
  for (const auto& [name, value] : filters) {
    if (!is_shredded_kind(value.kind())) return false;
  }
  return true;
}

std::string encode_shredded_row(const Metadata& metadata) {
  std::string row;
  for (const auto& [name, value] : metadata) append_entry(row, name, value);
  return row;
}

ShreddedRow decode_shredded_row(std::string_view bytes) {
  ShreddedRow row;
  // Names that were not valid UTF-8 all share the key "", so only the last of them stays in the
  // map.
  RowReader reader(bytes);
  while (auto entry = reader.next()) row.insert_or_assign(std::move(entry->first), std::move(entry->second));
  return row;
}

BackendWriteOp ShreddedRowStore::put_op(NodeId id, const Metadata& metadata) {
  std::string row = encode_shredded_row(metadata);
  // An empty row is not written: the key goes, so no earlier version's row outlives it.
  if (row.empty()) return BackendWriteOp::del(kShreddedRowPartition, shredded_row_key(id));
  return BackendWriteOp::put(kShreddedRowPartition, shredded_row_key(id), std::move(row));
}

// Goes through put_op so that a direct write and a batched one make the same choice between
// storing and deleting.
Status ShreddedRowStore::put(StorageBackend& backend, NodeId id, const Metadata& metadata) {
  BackendWriteOp op = put_op(id, metadata);
  if (auto* del = std::get_if<BackendWriteOp::Delete>(&op.op)) return backend.del(del->partition, del->key);
  auto& p = std::get<BackendWriteOp::Put>(op.op);
  return backend.put(p.partition, p.key, p.value);
}

Status ShreddedRowStore::del(StorageBackend& backend, NodeId id) {
  return backend.del(kShreddedRowPartition, shredded_row_key(id));
}

Result<std::optional<ShreddedRow>> ShreddedRowStore::get(const StorageBackend& backend, NodeId id) {
  std::optional<std::string> bytes = QUELM_TRY(backend.get(kShreddedRowPartition, shredded_row_key(id)));
  // No stored row gives an empty optional, whereas a row unreadable from its first entry gives a
  // present but empty map.
  if (!bytes) return std::optional<ShreddedRow>();
  return std::optional<ShreddedRow>(decode_shredded_row(*bytes));
}

// The row's type picks the branch, and a filter of another kind yields a null pointer there. Neq
// is therefore false too: integer 5 Neq text "5" does not match.
bool matches_shredded(const ShreddedField& row, FilterOp op, const Value& filter) {
  if (const auto* i = std::get_if<int64_t>(&row.value)) {
    const auto* f = filter.get_if<ValueKind::Int>();
    return f != nullptr && compare(*i, op, *f);
  }
  if (const auto* d = std::get_if<double>(&row.value)) {
    const auto* f = filter.get_if<ValueKind::Float>();
    return f != nullptr && compare(*d, op, *f);
  }
  if (const auto* b = std::get_if<bool>(&row.value)) {
    const auto* f = filter.get_if<ValueKind::Bool>();
    return f != nullptr && compare_equality_only(*b, op, *f);
  }
  const auto& text = std::get<std::string>(row.value);
  const auto* f = filter.get_if<ValueKind::String>();
  return f != nullptr && compare_equality_only(text, op, *f);
}

}  // namespace quelm
