// FieldValue: the value of one named field of a stored record node. Eleven kinds whose
// numbers are part of the serialised node and never change: String 0, Int 1, Float 2, Bool 3,
// DateTime 4, ListString 5, ListInt 6, ListFloat 7, ListBool 8, ListDateTime 9, Null 10 (the
// order of the API's metadata values).
//
// Equality is by kind and content, floats compared as numbers (NaN equals nothing, 0.0
// equals -0.0). The hash feeds the kind byte and the content as FieldValueHash documents; it
// follows the stored bit patterns except that -0.0 is fed as 0.0, so equal values hash alike.
//
// A plain value; no locking.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace quelm {

enum class FieldKind : uint8_t {
  String = 0,
  Int,
  Float,
  Bool,
  DateTime,
  ListString,
  ListInt,
  ListFloat,
  ListBool,
  ListDateTime,
  Null,
};
inline constexpr uint32_t kFieldKindCount = 11;

class FieldValue {
 public:
  // Alternative index == FieldKind number.
  using Variant = std::variant<std::string, int64_t, double, bool, Timestamp, std::vector<std::string>,
                               std::vector<int64_t>, std::vector<double>, std::vector<bool>,
                               std::vector<Timestamp>, std::monostate>;

  FieldValue() : v_(std::monostate{}) {}  // Null

  static FieldValue string(std::string s) { return FieldValue(std::in_place_index<0>, std::move(s)); }
  static FieldValue integer(int64_t i) { return FieldValue(std::in_place_index<1>, i); }
  static FieldValue float64(double d) { return FieldValue(std::in_place_index<2>, d); }
  static FieldValue boolean(bool b) { return FieldValue(std::in_place_index<3>, b); }
  static FieldValue date_time(Timestamp t) { return FieldValue(std::in_place_index<4>, t); }
  static FieldValue list_string(std::vector<std::string> v) { return FieldValue(std::in_place_index<5>, std::move(v)); }
  static FieldValue list_int(std::vector<int64_t> v) { return FieldValue(std::in_place_index<6>, std::move(v)); }
  static FieldValue list_float(std::vector<double> v) { return FieldValue(std::in_place_index<7>, std::move(v)); }
  static FieldValue list_bool(std::vector<bool> v) { return FieldValue(std::in_place_index<8>, std::move(v)); }
  static FieldValue list_date_time(std::vector<Timestamp> v) {
    return FieldValue(std::in_place_index<9>, std::move(v));
  }
  static FieldValue null() { return FieldValue(); }

  FieldKind kind() const { return static_cast<FieldKind>(v_.index()); }
  bool is_null() const { return kind() == FieldKind::Null; }
  const Variant& variant() const { return v_; }
  // The content when the kind is K, else nullptr.
  template <FieldKind K>
  const auto* get_if() const { return std::get_if<static_cast<size_t>(K)>(&v_); }

  // The texts under which the engine counts this value in its per-field cardinality
  // statistics: one per scalar, one per list element (none for an empty list), "null" for
  // Null. Floats are in their shortest round-trip decimal form without an exponent;
  // date-times are RFC 3339 with "+00:00".
  std::vector<std::string> to_cardinality_keys() const;

  // Kind number as a varint, then the content (see field_value.cc).
  void encode(Encoder& enc) const;
  static Result<FieldValue> decode(Decoder& dec);
  // Steps over one encoded value, accepting and refusing exactly what decode does, without
  // building it: no string, list or date-time is allocated.
  static Status skip(Decoder& dec);

  // The exact bytes the hash is computed over.
  Bytes hash_input() const;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  template <size_t I, class... A>
  explicit FieldValue(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  Variant v_;
};

// The value order made total, for sorting: kinds by number; within a kind strings bytewise,
// integers signed, floats numerically with 0.0 and -0.0 equivalent and every NaN after every
// number (NaNs equivalent to each other), false before true, date-times by instant, lists
// element by element by these rules with a proper prefix first, nulls all equivalent. It
// agrees with Value's partial order on every pair that order ranks and, unlike it, is a
// strict weak order, as std::sort and std::stable_sort require.
std::weak_ordering total_order(const FieldValue& a, const FieldValue& b);

// The text form of a float in cardinality keys: shortest round-trip decimal, no exponent,
// no fraction for integral values ("2", "-0"), "NaN", "inf", "-inf".
std::string float_cardinality_text(double d);

// Hash for tables keyed by field values. Fed: the kind number as one byte, then String: the
// bytes and 0xFF; Int, Float: 8 bytes (Float: its bit pattern, -0.0 as 0.0); Bool: 1 byte; DateTime:
// nanoseconds since the epoch as 8 bytes, 0 when out of i64 range; ListString: count (8
// bytes), each element's bytes and 0xFF; ListInt: count, then the elements; ListFloat: the
// bit patterns (-0.0 as 0.0), no count; ListBool: count, then a byte per element; ListDateTime: the
// nanosecond counts, no count; Null: nothing. Integers are fed little-endian.
struct FieldValueHash {
  size_t operator()(const FieldValue& v) const noexcept;
};

}  // namespace quelm
