// The value and record types of the database API: Value (a typed metadata value), the
// records MemoryRecord and MemoryInput, the enumerations ConfidenceClass and FilterOp, the
// filter item MemoryFilterItem and the listing options MemoryListOptions.
//
// Value has eleven variants whose numbers are fixed and shared with FieldValue (the stored
// form of a field): String 0, Int 1, Float 2, Bool 3, DateTime 4, ListString 5, ListInt 6,
// ListFloat 7, ListBool 8, ListDateTime 9, Null 10. Conversion between the two keeps kind and
// content.
//
// Equality: same variant and equal content; floats by floating-point equality (NaN equals
// nothing, 0.0 equals -0.0), so a list holding NaN does not equal itself.
//
// Order (partial): values of different variants order by variant number alone (every String
// is less than every Int, every Int less than every Float, ..., Null greatest); there is no
// numeric comparison across variants. Within a variant: bytes lexicographically, signed
// integers, floats numerically (unordered when either is NaN), false before true, instants
// chronologically, lists element by element (the first pair that is not equivalent decides,
// an unordered pair included), a proper prefix before the longer list.
//
// JSON form (externally tagged): Null is the string "Null"; every other value an object with
// one member named after the variant whose value is the content; date-times as RFC 3339 UTC
// text with "Z" and a fraction of 3, 6 or 9 digits only when needed. Reading also accepts
// {"Null":null} and date-times with any offset (normalised to UTC).
//
// All types are plain values with no locking.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/id128.h"
#include "base/json.h"
#include "base/result.h"
#include "base/rfc3339.h"
#include "model/field_value.h"

namespace quelm {

// The variant numbers of Value are those of FieldValue.
using ValueKind = FieldKind;

class Value {
 public:
  // Alternative index == ValueKind number.
  using Variant = std::variant<std::string, int64_t, double, bool, Timestamp, std::vector<std::string>,
                               std::vector<int64_t>, std::vector<double>, std::vector<bool>,
                               std::vector<Timestamp>, std::monostate>;

  Value() : v_(std::monostate{}) {}  // Null

  static Value string(std::string s) { return Value(std::in_place_index<0>, std::move(s)); }
  static Value integer(int64_t i) { return Value(std::in_place_index<1>, i); }
  static Value float64(double d) { return Value(std::in_place_index<2>, d); }
  static Value boolean(bool b) { return Value(std::in_place_index<3>, b); }
  static Value date_time(Timestamp t) { return Value(std::in_place_index<4>, t); }
  static Value list_string(std::vector<std::string> v) { return Value(std::in_place_index<5>, std::move(v)); }
  static Value list_int(std::vector<int64_t> v) { return Value(std::in_place_index<6>, std::move(v)); }
  static Value list_float(std::vector<double> v) { return Value(std::in_place_index<7>, std::move(v)); }
  static Value list_bool(std::vector<bool> v) { return Value(std::in_place_index<8>, std::move(v)); }
  static Value list_date_time(std::vector<Timestamp> v) { return Value(std::in_place_index<9>, std::move(v)); }
  static Value null() { return Value(); }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }
  bool is_list() const;
  const Variant& variant() const { return v_; }
  // The content when the kind is K, else nullptr.
  template <ValueKind K>
  const auto* get_if() const {
    return std::get_if<static_cast<size_t>(K)>(&v_);
  }

  // The variant's name ("String", ..., "Null").
  std::string_view kind_name() const { return value_kind_name(kind()); }
  static std::string_view value_kind_name(ValueKind k);

  // The single values under which this value is indexed: one per element of a list (of the
  // element kind, in list order; none for an empty list); a copy of itself otherwise.
  std::vector<Value> to_index_values() const;

  FieldValue to_field_value() const;
  static Value from_field_value(const FieldValue& f);

  // Structural form: the variant name and the content in parentheses ("Int(5)",
  // "String(\"a\")", "ListFloat([1.0, NaN])", "DateTime(2024-01-02T03:04:05Z)"), "Null" alone.
  std::string debug() const;

  // JSON form.
  void write_json(JsonWriter& w) const;
  JsonValue to_json() const;
  // From a document node; the error is the reader's message without a position.
  static tl::expected<Value, std::string> from_json(const JsonValue& j);
  // The next value of a reader; errors carry the reader's position after the value.
  static JsonResult<Value> read_json(JsonReader& r);
  // A whole JSON text holding one value; Error::Serialization on failure.
  static Result<Value> parse_json_text(std::string_view text);

  friend bool operator==(const Value&, const Value&) = default;
  friend std::partial_ordering operator<=>(const Value& a, const Value& b);

 private:
  template <size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  Variant v_;
};

// Record metadata: names in byte order.
using Metadata = std::map<std::string, Value>;

// Metadata as a JSON object of tagged values (names in byte order).
void write_metadata_json(JsonWriter& w, const Metadata& m);
// A JSON object of tagged values; a name given twice keeps the later value.
tl::expected<Metadata, std::string> metadata_from_json(const JsonValue& j);

// The provenance class of a record.
enum class ConfidenceClass : uint8_t {
  Asserted = 0,
  Derived = 1,
};
// "Asserted" / "Derived": the wire strings, which are also the variant names.
std::string_view confidence_class_wire_str(ConfidenceClass c);
// Exactly "Asserted" or "Derived"; anything else (other case, blanks, empty) gives none.
std::optional<ConfidenceClass> confidence_class_from_wire_str(std::string_view s);
// JSON: the string "Asserted" / "Derived", or {"Asserted":null} / {"Derived":null}.
tl::expected<ConfidenceClass, std::string> confidence_class_from_json(const JsonValue& j);

// Comparison operators of metadata filters; numbers fixed (greater-than before less-than).
enum class FilterOp : uint8_t {
  Eq = 0,
  Neq = 1,
  Gt = 2,
  Lt = 3,
  Gte = 4,
  Lte = 5,
};
std::string_view filter_op_name(FilterOp op);
// Whether a record's value v passes "v op operand". An unordered comparison fails Gt, Lt,
// Gte and Lte; Neq passes exactly when Eq fails.
bool filter_op_admits(FilterOp op, const Value& v, const Value& operand);

// One metadata filter: field, comparison and the value compared with.
struct MemoryFilterItem {
  std::string field;
  FilterOp op = FilterOp::Eq;
  Value value;

  // A record without the field fails every item, Neq included.
  bool matches(const Metadata& metadata) const;
  // MemoryFilterItem { field: "f", op: Gte, value: Int(3) }
  std::string debug() const;

  friend bool operator==(const MemoryFilterItem&, const MemoryFilterItem&) = default;
};

// What a record is written with and what it stores first: where it lives and what it holds.
struct MemoryContent {
  std::string namespace_;
  std::string key;
  std::string payload;
  Metadata metadata;
  std::optional<std::vector<float>> vector;
  std::optional<std::map<uint32_t, float>> sparse_vector;

  friend bool operator==(const MemoryContent&, const MemoryContent&) = default;
};

// Every field of a stored record: its content, its times and versions, its validity, its
// confidence and provenance, and its quarantine. Member order is that of the record export
// line (after its schema version). Times are ms since the Unix epoch.
struct MemoryFields : MemoryContent {
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
  uint64_t version = 0;
  std::optional<uint64_t> expires_at_ms;
  std::optional<std::string> superseded_by;
  std::optional<uint64_t> superseded_at_ms;
  uint64_t valid_at_ms = 0;
  std::optional<uint64_t> invalid_at_ms;
  ConfidenceClass confidence_class = ConfidenceClass::Asserted;
  float confidence = 1.0f;
  std::optional<uint64_t> last_validated_at_ms;
  std::vector<std::string> derived_from;
  std::optional<uint64_t> quarantined_at_ms;
  std::optional<std::string> quarantine_reason;
  std::optional<std::string> quarantined_by;
  std::optional<uint64_t> quarantine_review_due_ms;

  friend bool operator==(const MemoryFields&, const MemoryFields&) = default;
};

// A stored record as the API returns it: its fields and the id of the node that holds it.
struct MemoryRecord : MemoryFields {
  NodeId node_id = 0;

  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// One record to write (put, put_batch, bulk import): its content, then what the write derives
// the rest from. Member order is the order of the positional JSON form of bulk import.
struct MemoryInput : MemoryContent {
  std::optional<uint64_t> ttl_ms;
  std::optional<uint64_t> valid_at_ms;
  std::optional<ConfidenceClass> confidence_class;
  std::optional<float> confidence;
  std::optional<std::vector<std::string>> derived_from;
  bool quarantine = false;

  friend bool operator==(const MemoryInput&, const MemoryInput&) = default;
};

// The half-open validity window [from_ms, to_ms) of a listing.
struct ValidWindow {
  uint64_t from_ms = 0;
  uint64_t to_ms = 0;
  friend bool operator==(const ValidWindow&, const ValidWindow&) = default;
};

// The options of a listing.
struct MemoryListOptions {
  Metadata filters;  // equality filters
  std::optional<std::vector<MemoryFilterItem>> filter_ops;  // replace filters when present
  uint64_t limit = 0;
  std::optional<uint64_t> cursor;
  bool exclude_superseded = false;
  std::optional<uint64_t> as_of_ms;
  std::optional<ValidWindow> valid_window;
  bool include_quarantined = false;
  std::optional<float> min_confidence;

  friend bool operator==(const MemoryListOptions&, const MemoryListOptions&) = default;
};

}  // namespace quelm
