/*
 * Pins the exact bytes of the index entries derived from a memory record: one namespace-index
 * operation per record, then one payload-index operation per indexed metadata value. Records are
 * built in place, turned into put or delete operations, and compared with keys spelled out as
 * literals whose parts are separated by NUL bytes. Lookup prefixes are checked against the same
 * encoding, since a lookup finds a value only if both sides produce identical text. The last tests
 * write the operations to an in-memory backend and scan it, which shows how equal texts merge into
 * one stored key.
 */
#include "db/derived_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "db/validation.h"
#include "storage/backend/in_memory_backend.h"
#include "testing/hex.h"

namespace quelm::derived_keys_test {
namespace {

using namespace std::string_literals;
using testing::hex;

// Sets just the fields the expected entries are built from: namespace and key go into the index
// keys, the node id becomes the stored value, and the metadata yields the payload entries.
MemoryRecord record(std::string ns, std::string key, NodeId id, Metadata metadata) {
  MemoryRecord r;
  r.namespace_ = std::move(ns);
  r.key = std::move(key);
  r.node_id = id;
  r.metadata = std::move(metadata);
  return r;
}

// std::get throws when the operation is a Delete, so a wrong kind fails the test. The reference
// points into `op`, which must outlive its use.
const BackendWriteOp::Put& as_put(const BackendWriteOp& op) { return std::get<BackendWriteOp::Put>(op.op); }

// Partition and key of each operation, for comparing whole lists.
std::vector<std::pair<BackendPartition, std::string>> targets(const std::vector<BackendWriteOp>& ops) {
  std::vector<std::pair<BackendPartition, std::string>> out;
  for (const auto& op : ops) {
    // The generic lambda compiles for both Put and Delete because each has a partition and a key,
    // so the two kinds of list can be compared with one expected list.
    std::visit([&](const auto& o) { out.emplace_back(o.partition, o.key); }, op.op);
  }
  return out;
}

Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

TEST(DerivedKeysTest, GoldenRecordOperations) {
  const MemoryRecord r = record("agent/main", "k1", 1, {{"n", Value::integer(42)}});
  const auto ops = derived_put_ops(r).value();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(as_put(ops[0]).partition, BackendPartition::NamespaceIndex);
  EXPECT_EQ(as_put(ops[0]).key, "agent/main\0k1"s);
  EXPECT_EQ(as_put(ops[1]).partition, BackendPartition::PayloadIndex);
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. A digit from
  // 0 to 7 straight after \0 would be read as part of the octal escape, so such a key needs a
  // split literal.
  EXPECT_EQ(as_put(ops[1]).key, "agent/main\0n\0i:42\0k1"s);
  for (const auto& op : ops) EXPECT_EQ(hex(as_put(op).value), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

  // The node id is 16 little-endian bytes, least significant first.
  const MemoryRecord big = record("ns", "k", make_u128(0x0102030405060708, 0x090A0B0C0D0E0F10), {});
  // The first argument of make_u128 is the high half, so the lowest byte, 0x10, comes from the
  // second argument and is written first.
  EXPECT_EQ(hex(as_put(derived_put_ops(big).value()[0]).value), "10 0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01");
}

// The type letter keeps equal-looking values apart: integer 0 is "i:0", an empty string "s:", null
// "n:". Floats are written as the 16 hex digits of their bits, so text order is not numeric order:
// -1.0 (bff0...) sorts after 1.0 (3ff0...). Date-times are converted to UTC and cut, not rounded,
// to six fractional digits.
TEST(DerivedKeysTest, ScalarTextTable) {
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value::string("red"), "s:red"},
      {Value::string(""), "s:"},
      {Value::string("\xC3\xA9"), "s:\xC3\xA9"},
      {Value::integer(42), "i:42"},
      {Value::integer(-7), "i:-7"},
      {Value::integer(0), "i:0"},
      {Value::integer(std::numeric_limits<int64_t>::min()), "i:-9223372036854775808"},
      {Value::float64(1.5), "f:3ff8000000000000"},
      {Value::float64(1.0), "f:3ff0000000000000"},
      {Value::float64(-1.0), "f:bff0000000000000"},
      {Value::float64(0.0), "f:0000000000000000"},
      {Value::float64(-0.0), "f:0000000000000000"},  // one text for both zeros
      {Value::float64(5e-324), "f:0000000000000001"},
      {Value::float64(std::numeric_limits<double>::quiet_NaN()), "f:7ff8000000000000"},
      {Value::boolean(true), "b:1"},
      {Value::boolean(false), "b:0"},
      {Value::date_time(at("2024-01-02T03:04:05.123456789Z")), "d:2024-01-02T03:04:05.123456Z"},
      {Value::date_time(at("2024-01-02T03:04:05Z")), "d:2024-01-02T03:04:05.000000Z"},
      {Value::date_time(at("2024-01-02T05:04:05.5+02:00")), "d:2024-01-02T03:04:05.500000Z"},
      {Value::null(), "n:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug());
    EXPECT_EQ(scalar_text(c.value).value(), c.text);
    // The closing NUL ends the value: without it, a lookup of 4 ("i:4") would also match keys
    // holding 42 ("i:42").
    EXPECT_EQ(payload_index_prefix("ns", "f", c.value).value(), "ns\0f\0"s + c.text + '\0');
  }
}

TEST(DerivedKeysTest, ListsAndNulStringsHaveNoScalarText) {
  // A field holding a list is looked up by one element, with the same prefix as a scalar string.
  EXPECT_EQ(payload_index_prefix("ns", "tags", Value::string("a")).value(), "ns\0tags\0s:a\0"s);
  // Empty lists are refused as well, so the refusal rests on the type and not on the content.
  const Value refused[] = {Value::list_string({"a"}), Value::list_int({}), Value::list_float({1.0}),
                           Value::list_bool({true}), Value::list_date_time({})};
  for (const Value& v : refused) {
    SCOPED_TRACE(v.debug());
    EXPECT_EQ(payload_index_prefix("ns", "tags", v).error().message(),
              "Validation error on value: Cannot encode list value as scalar index key");
  }
  EXPECT_EQ(payload_index_prefix("ns", "tags", Value::string("a\0b"s)).error().message(),
            "Validation error on value: Cannot encode a string holding a NUL byte as scalar index key");
}

TEST(DerivedKeysTest, OperationsFollowFieldThenListOrder) {
  // The fields are given with b before a but come out sorted by name, while list elements keep
  // their own order, 2 before 1. The empty list d adds nothing, which makes 1 + 1 + 1 + 2 + 0 + 2
  // + 1 = 8 operations.
  const MemoryRecord r = record("ns", "k", 7,
                                {{"b", Value::boolean(false)},
                                 {"a", Value::null()},
                                 {"c", Value::list_int({2, 1})},
                                 {"d", Value::list_string({})},
                                 {"e", Value::list_string({"x", "x"})},
                                 {"f", Value::list_float({-0.0})}});
  const std::vector<std::pair<BackendPartition, std::string>> expected = {
      {BackendPartition::NamespaceIndex, "ns\0k"s},
      {BackendPartition::PayloadIndex, "ns\0a\0n:\0k"s},
      {BackendPartition::PayloadIndex, "ns\0b\0b:0\0k"s},
      {BackendPartition::PayloadIndex, "ns\0c\0i:2\0k"s},
      {BackendPartition::PayloadIndex, "ns\0c\0i:1\0k"s},
      {BackendPartition::PayloadIndex, "ns\0e\0s:x\0k"s},  // a repeated element repeats its key
      {BackendPartition::PayloadIndex, "ns\0e\0s:x\0k"s},
      {BackendPartition::PayloadIndex, "ns\0f\0f:0000000000000000\0k"s},
  };
  const auto puts = derived_put_ops(r).value();
  EXPECT_EQ(targets(puts), expected);
  // Deletes must name the same keys as the puts, or replacing a record would leave stale entries
  // behind.
  const auto deletes = derived_delete_ops(r).value();
  EXPECT_EQ(targets(deletes), expected);
  for (const auto& op : deletes) EXPECT_TRUE(std::holds_alternative<BackendWriteOp::Delete>(op.op));

  // Each key is the prefix of one of the field's index values followed by the record key.
  size_t i = 1;
  for (const auto& [field, value] : r.metadata) {
    for (const Value& v : value.to_index_values()) {
      EXPECT_EQ(as_put(puts[i++]).key, payload_index_prefix("ns", field, v).value() + "k");
    }
  }
  // Ending at the size of the list proves that no payload operation went unchecked.
  EXPECT_EQ(i, puts.size());

  const MemoryRecord bare = record("ns", "k", 7, {});
  EXPECT_EQ(derived_put_ops(bare).value().size(), 1u);
  EXPECT_EQ(derived_delete_ops(bare).value().size(), 1u);
}

TEST(DerivedKeysTest, NulStringRefusedRatherThanEscaped) {
  // Stored, "a\0b" would sit under the prefix of "a" and a lookup of "a" would count it.
  for (const Value& v : {Value::string("a\0b"s), Value::list_string({"ok", "a\0b"s})}) {
    SCOPED_TRACE(v.debug());
    const MemoryRecord r = record("ns", "k", 1, {{"m", v}});
    const std::string msg = "Validation error on value: Cannot encode a string holding a NUL byte as scalar index key";
    // In the list case one bad element refuses the whole record, although "ok" alone could be
    // encoded.
    EXPECT_EQ(derived_put_ops(r).error().message(), msg);
    EXPECT_EQ(derived_delete_ops(r).error().message(), msg);
    EXPECT_EQ(validate_record_storable(r).error().message(),
              "Validation error on metadata: metadata field 'm' must not hold a NUL byte in a string value");
  }
}

// The two zeros compare equal as doubles but differ in the sign bit, so both the stored key and
// the lookup prefix must fold them into one text.
TEST(DerivedKeysTest, LookupOfZeroFindsNegativeZero) {
  InMemoryBackend backend;
  const MemoryRecord neg = record("ns", "neg", 1, {{"f", Value::float64(-0.0)}});
  const MemoryRecord pos = record("ns", "pos", 2, {{"f", Value::list_float({3.0, 0.0})}});
  for (const auto* r : {&neg, &pos}) ASSERT_TRUE(backend.write_batch(derived_put_ops(*r).value()));
  for (double zero : {0.0, -0.0}) {
    const auto found =
        backend.scan_prefix(BackendPartition::PayloadIndex, payload_index_prefix("ns", "f", Value::float64(zero)).value())
            .value();
    // The second record also stored a key for 3.0, which lies outside the prefix, so each record
    // is found once.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, "ns\0f\0f:0000000000000000\0neg"s);
    EXPECT_EQ(found[1].first, "ns\0f\0f:0000000000000000\0pos"s);
  }
}

// The count is of distinct keys after encoding, not of list elements: {0.0, -0.0, 1.0} gives 2,
// and two times that differ only below a microsecond give 1.
TEST(DerivedKeysTest, PayloadKeyCountIsTheNumberOfStoredPayloadKeys) {
  const struct {
    const char* name;
    Metadata metadata;
    uint64_t count;
  } cases[] = {
      {"none", {}, 0},
      {"scalars", {{"a", Value::integer(1)}, {"b", Value::null()}, {"c", Value::string("x")}}, 3},
      {"empty list", {{"a", Value::list_string({})}}, 0},
      {"repeated element", {{"a", Value::list_string({"x", "x"})}}, 1},
      {"both zeros", {{"a", Value::list_float({0.0, -0.0, 1.0})}}, 2},
      {"ints", {{"a", Value::list_int({1, 2, 1, 3})}}, 3},
      {"bools", {{"a", Value::list_bool({true, false, true})}}, 2},
      {"date-times cut to microseconds",
       {{"a", Value::list_date_time({at("2024-01-01T00:00:00.0000001Z"), at("2024-01-01T00:00:00.0000002Z")})}},
       1},
      {"lists across fields", {{"a", Value::list_int({1})}, {"b", Value::list_int({1, 1})}}, 2},
  };
  // One backend collects all cases. Each case name serves as the record key, so no two cases share
  // a stored key and the counts can simply be added, to 14 here.
  InMemoryBackend backend;
  uint64_t total = 0;
  uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryRecord r = record("ns", c.name, id++, c.metadata);
    EXPECT_EQ(payload_key_count(r), c.count);
    ASSERT_TRUE(backend.write_batch(derived_put_ops(r).value()));
    total += c.count;
  }
  // What the check at open compares the state with: the keys of the payload partition.
  EXPECT_EQ(backend.scan(BackendPartition::PayloadIndex).value().size(), total);
}

}  // namespace
}  // namespace quelm::derived_keys_test
