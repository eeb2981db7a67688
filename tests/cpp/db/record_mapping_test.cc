/*
 * Pins down how a memory record is turned into a stored node and read back. The tests build a
 * record from two shared helpers, map it to a node, damage or edit that node where needed, then
 * read it and compare. Reading follows three outcomes: damage to a required field or to the live
 * state gives no record, damage to an optional field only drops that field, and a few kinds of
 * damage also log a warning. The reader's flag decides whether expired records are hidden, with a
 * clock that a test can pass in.
 */
#include "db/record_mapping.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.h"
#include "db/node_id.h"

namespace quelm::record_mapping_test {
namespace {

namespace rf = record_field;

// The smallest record the tests treat as valid. The three times differ on purpose of comparison: a
// valid_at that falls back to created_at shows as 1000 instead of 1500. The node id must be
// derived from the same namespace and key.
MemoryRecord minimal_record() {
  MemoryRecord r;
  r.namespace_ = "agent/main";
  r.key = "k1";
  r.node_id = memory_node_id(r.namespace_, r.key);
  r.payload = "hello";
  r.created_at_ms = 1000;
  r.updated_at_ms = 2000;
  r.version = 3;
  r.valid_at_ms = 1500;
  r.confidence = 0.75f;
  return r;
}

// Adds to the minimal record five metadata entries of different kinds, a dense vector and eleven
// optional reserved fields, so one round trip covers them together.
MemoryRecord full_record() {
  MemoryRecord r = minimal_record();
  r.metadata = {{"a", Value::integer(-1)},
                {"d", Value::date_time(Timestamp{1700000000, 123456789})},
                {"l", Value::list_float({1.5, -0.0})},
                {"n", Value::null()},
                {"s", Value::list_string({})}};
  r.vector = std::vector<float>{0.25f, -1.0f};
  // The keys are the two ends of the 32-bit range. Both survive being stored as doubles, which
  // hold 32-bit integers exactly.
  r.sparse_vector = SparseVector{{0, 0.5f}, {4294967295u, -2.0f}};
  r.expires_at_ms = 0;  // written, and never expires
  r.superseded_by = "k2";
  r.superseded_at_ms = 5;
  r.invalid_at_ms = 9;
  r.confidence_class = ConfidenceClass::Derived;
  r.last_validated_at_ms = 7;
  r.derived_from = {"p1", "p2"};
  r.quarantined_at_ms = 11;
  // An empty reason is a value, not an absence: it still takes a field of its own and must read
  // back as empty text.
  r.quarantine_reason = "";
  r.quarantined_by = "ops";
  r.quarantine_review_due_ms = UINT64_MAX;  // saturated deadline
  return r;
}

// Names come out in the field map's own iteration order, and the caller compares them with a list
// in sorted order.
std::vector<std::string> field_names(const UnifiedNode& node) {
  std::vector<std::string> names;
  for (const auto& [name, value] : node.fields) names.push_back(name);
  return names;
}

TEST(RecordMappingTest, FullRecordRoundTripsAndLaysOutEveryField) {
  const MemoryRecord r = full_record();
  const UnifiedNode node = memory_record_to_node_owned(r);
  EXPECT_EQ(node.id, r.node_id);
  // Nineteen is the eight reserved fields of a minimal record plus the eleven optional ones. Node
  // id, confidence and dense vector are not counted, as they have their own places on the node.
  EXPECT_EQ(node.fields.size(), 19u + r.metadata.size());
  EXPECT_EQ(node.confidence_score, 0.75f);
  EXPECT_EQ(node.flags, UnifiedNode::kFlagLive | UnifiedNode::kFlagKeepVector);
  EXPECT_EQ(node.vector, VectorRepresentations::full({0.25f, -1.0f}));
  EXPECT_EQ(*node.get_field(rf::kConfidenceClass), FieldValue::string("Derived"));
  // Unsigned values are stored with the same bits in the signed kind.
  EXPECT_EQ(*node.get_field(rf::kQuarantineReviewDueMs), FieldValue::integer(-1));
  // The sparse map is flattened to index, weight, index, weight, so {0: 0.5, 4294967295: -2}
  // becomes four doubles.
  EXPECT_EQ(*node.get_field(rf::kSparseVector), FieldValue::list_float({0.0, 0.5, 4294967295.0, -2.0}));
  EXPECT_EQ(*node.get_field(rf::kDerivedFrom), FieldValue::list_string({"p1", "p2"}));
  EXPECT_EQ(*node.get_field("d"), r.metadata.at("d").to_field_value());

  MemoryRecord expected = r;
  expected.quarantine_review_due_ms.reset();  // reads back as absent: a never-due review
  // Serialised and read back, as the engine does.
  const auto stored = UnifiedNode::deserialize(node.serialize());
  ASSERT_TRUE(stored);
  // Expiry checking is on here, so this also shows that an expiry of 0 does not hide the record.
  EXPECT_EQ(memory_record_from_node_inner(*stored, true), expected);
}

TEST(RecordMappingTest, MinimalRecordHasEightReservedFields) {
  MemoryRecord r = minimal_record();
  r.metadata = {{"__quelm_other", Value::boolean(true)}};  // not reserved: stays metadata
  r.vector = std::vector<float>{};                         // empty: stored without a vector
  const UnifiedNode node = memory_record_to_node_owned(r);
  EXPECT_EQ(field_names(node),
            (std::vector<std::string>{"__quelm_confidence_class", "__quelm_created_at_ms", "__quelm_key",
                                      "__quelm_namespace", "__quelm_other", "__quelm_payload",
                                      "__quelm_updated_at_ms", "__quelm_valid_at_ms", "__quelm_version"}));
  EXPECT_TRUE(node.vector.is_none());
  EXPECT_EQ(node.flags, UnifiedNode::kFlagLive);

  MemoryRecord expected = r;
  // The node cannot tell an empty dense vector from a missing one, so the record comes back
  // without it.
  expected.vector.reset();
  EXPECT_EQ(memory_record_from_node_inner(node, false), expected);

  // An empty sparse vector is present and stays present; valid_at 0 reads as created_at.
  r.sparse_vector = SparseVector{};
  r.valid_at_ms = 0;
  auto back = memory_record_from_node_inner(memory_record_to_node_owned(r), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sparse_vector, SparseVector{});
  EXPECT_EQ(back->valid_at_ms, 1000u);
}

// The undamaged node is read first, so that each later refusal can only come from the damage.
// Required fields are refused when missing, of another kind or negative.
TEST(RecordMappingTest, NodesThatAreNotLiveRecordsReadAsNone) {
  const UnifiedNode good = memory_record_to_node_owned(minimal_record());
  ASSERT_TRUE(memory_record_from_node_inner(good, false));

  using Damage = void (*)(UnifiedNode&);
  // Order matters: the loop below tells the two flag cases from the field cases by index, so a new
  // flag case must go in front and the bound of 2 must grow with it.
  const Damage damages[] = {
      [](UnifiedNode& n) { n.flags |= UnifiedNode::kFlagDeleted; },
      [](UnifiedNode& n) { n.flags &= ~UnifiedNode::kFlagLive; },
      [](UnifiedNode& n) { n.fields.erase(std::string(rf::kNamespace)); },
      [](UnifiedNode& n) { n.set_field(rf::kKey, FieldValue::integer(1)); },
      [](UnifiedNode& n) { n.fields.erase(std::string(rf::kPayload)); },
      [](UnifiedNode& n) { n.set_field(rf::kCreatedAtMs, FieldValue::integer(-1)); },
      [](UnifiedNode& n) { n.set_field(rf::kUpdatedAtMs, FieldValue::float64(1.0)); },
      [](UnifiedNode& n) { n.set_field(rf::kVersion, FieldValue::integer(INT64_MIN)); },
  };
  EXPECT_TRUE(is_memory_record_node(good));
  for (size_t i = 0; i < std::size(damages); ++i) {
    // A fresh copy for each case keeps one kind of damage from carrying over to the next.
    UnifiedNode n = good;
    damages[i](n);
    EXPECT_FALSE(memory_record_from_node_inner(n, false)) << i;
    // The first two leave a record node that is not live; the others a plain node.
    EXPECT_EQ(is_memory_record_node(n), i < 2) << i;
  }
  // Empty texts are fine.
  UnifiedNode n = good;
  n.set_field(rf::kPayload, FieldValue::string(""));
  EXPECT_TRUE(memory_record_from_node_inner(n, false));
  EXPECT_TRUE(is_memory_record_node(n));
}

TEST(RecordMappingTest, TolerantReadsOfDamagedOptionalFields) {
  UnifiedNode node = memory_record_to_node_owned(minimal_record());
  node.set_field(rf::kExpiresAtMs, FieldValue::string("soon"));
  node.set_field(rf::kSupersededBy, FieldValue::integer(3));
  node.set_field(rf::kInvalidAtMs, FieldValue::integer(-5));
  // A lone string is not taken as a list of one; the field reads as an empty list.
  node.set_field(rf::kDerivedFrom, FieldValue::string("p"));
  node.set_field(rf::kValidAtMs, FieldValue::boolean(true));
  node.vector = VectorRepresentations::sq8({1, 2}, 1.0f);
  ScopedLogCapture log;
  const auto r = memory_record_from_node_inner(node, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->expires_at_ms);
  EXPECT_FALSE(r->superseded_by);
  EXPECT_FALSE(r->invalid_at_ms);
  EXPECT_TRUE(r->derived_from.empty());
  EXPECT_EQ(r->valid_at_ms, r->created_at_ms);
  EXPECT_EQ(r->confidence, 0.75f);  // the valid_at field exists, of whatever kind
  EXPECT_FALSE(r->vector);          // only 32-bit floats become the record's vector
  EXPECT_TRUE(log.events().empty());

  // A node from before confidence existed: no valid_at field, confidence 1.0.
  node.fields.erase(std::string(rf::kValidAtMs));
  // The node still carries a score of 0.75, but without a valid_at field the reader ignores it and
  // gives 1.0.
  EXPECT_EQ(memory_record_from_node_inner(node, false)->confidence, 1.0f);
}

TEST(RecordMappingTest, UnknownConfidenceClassWarnsOnce) {
  UnifiedNode node = memory_record_to_node_owned(minimal_record());
  // Names match exactly: another case, a trailing space or empty text is unknown, and the read
  // falls back to Asserted.
  for (const char* text : {"derived", "Derived ", ""}) {
    node.set_field(rf::kConfidenceClass, FieldValue::string(text));
    // Opened anew in each pass, so the count of one warning below is per read.
    ScopedLogCapture log;
    EXPECT_EQ(memory_record_from_node_inner(node, false)->confidence_class, ConfidenceClass::Asserted);
    const auto warnings = log.find("unknown confidence_class value ignored during read");
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(*warnings[0].field("value"), text);
    EXPECT_EQ(*warnings[0].field("node_id"), u128_to_string(node.id));
  }
  node.set_field(rf::kConfidenceClass, FieldValue::integer(1));  // another kind: silent
  ScopedLogCapture log;
  EXPECT_EQ(memory_record_from_node_inner(node, false)->confidence_class, ConfidenceClass::Asserted);
  EXPECT_TRUE(log.events().empty());
}

TEST(RecordMappingTest, SparseVectorFromPairs) {
  // Wraps the map explicitly, so that some({}) means a present but empty vector, where a bare {}
  // would mean none.
  const auto some = [](SparseVector v) { return std::optional<SparseVector>(std::move(v)); };
  const struct {
    std::vector<double> pairs;
    std::optional<SparseVector> expected;
  } cases[] = {
      {{}, some({})},
      {{3, 0.5, 1, 2.0}, some({{1, 2.0f}, {3, 0.5f}})},
      {{3, 0.5, 3, 0.25}, some({{3, 0.25f}})},         // later pair wins
      {{-0.0, 1.0, 4294967295.0, NAN}, std::nullopt},  // NaN weights are not checked here...
      {{1, 2, 3}, std::nullopt},
      {{1.5, 1}, std::nullopt},
      {{-1, 1}, std::nullopt},
      {{NAN, 1}, std::nullopt},
      {{INFINITY, 1}, std::nullopt},
      {{4294967296.0, 1}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto got = sparse_vector_from_field(cases[i].pairs);
    // NaN is unequal to itself, so the plain comparison would fail even on a right result. The
    // index is tied to that row's place in the table.
    if (i == 3) {  // ...so compare that one by hand
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), 2u);
      // The index -0.0 was accepted as 0.
      EXPECT_EQ(got->at(0), 1.0f);
      EXPECT_TRUE(std::isnan(got->at(4294967295u)));
      continue;
    }
    EXPECT_EQ(got, cases[i].expected) << i;
  }
}

// A sparse vector can be stored as a list of floats or as JSON text, and each has its own warning.
// JSON null and fields of other kinds read as absent without one.
TEST(RecordMappingTest, DamagedSparseVectorIsDroppedWithOneWarning) {
  const UnifiedNode good = memory_record_to_node_owned(minimal_record());
  const std::string list_warning =
      "corrupt sparse vector payload (malformed ListFloat pairs) ignored during read";
  const std::string json_warning = "corrupt sparse vector payload ignored during read";
  const struct {
    FieldValue field;
    std::optional<SparseVector> expected;
    std::string warning;  // empty: none
  } cases[] = {
      {FieldValue::list_float({1, 2, 3}), std::nullopt, list_warning},
      {FieldValue::list_float({1.5, 2}), std::nullopt, list_warning},
      {FieldValue::list_float({4294967296.0, 2}), std::nullopt, list_warning},
      {FieldValue::string(R"({"3": 0.5, "10": -1})"), SparseVector{{3, 0.5f}, {10, -1.0f}}, ""},
      {FieldValue::string("null"), std::nullopt, ""},
      {FieldValue::string("{}"), SparseVector{}, ""},
      {FieldValue::string("{"), std::nullopt, json_warning},
      {FieldValue::string(R"({"x": 1})"), std::nullopt, json_warning},
      {FieldValue::string(R"({"4294967296": 1})"), std::nullopt, json_warning},
      {FieldValue::string(R"({"1": "a"})"), std::nullopt, json_warning},
      {FieldValue::string("[1, 2]"), std::nullopt, json_warning},
      {FieldValue::integer(5), std::nullopt, ""},
      {FieldValue::list_int({1, 2}), std::nullopt, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    UnifiedNode n = good;
    n.set_field(rf::kSparseVector, cases[i].field);
    ScopedLogCapture log;
    const auto r = memory_record_from_node_inner(n, false);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->sparse_vector, cases[i].expected) << i;
    // Losing the sparse vector must not cost the rest of the record.
    EXPECT_EQ(r->payload, "hello");
    const auto events = log.events();
    if (cases[i].warning.empty()) {
      EXPECT_TRUE(events.empty()) << i;
    } else {
      ASSERT_EQ(events.size(), 1u) << i;
      EXPECT_EQ(events[0].message, cases[i].warning);
      EXPECT_EQ(*events[0].field("node_id"), u128_to_string(n.id));
      // Only the JSON warning carries an error field.
      EXPECT_EQ(events[0].field("error") != nullptr, cases[i].warning == json_warning) << i;
    }
  }
}

uint64_t fixed_clock() { return 10'000; }

TEST(RecordMappingTest, ExpiryFlagHidesRecordsPastTheirExpiry) {
  // A record is hidden only when its expiry is nonzero and strictly before now. With the clock at
  // 10,000, 9,999 is hidden while 10,000 is still visible.
  const struct {
    std::optional<uint64_t> expires;
    bool visible;
  } cases[] = {
      {std::nullopt, true}, {0, true}, {10'000, true}, {10'001, true}, {9'999, false}, {1, false},
  };
  for (const auto& c : cases) {
    MemoryRecord r = minimal_record();
    r.expires_at_ms = c.expires;
    const UnifiedNode node = memory_record_to_node_owned(r);
    EXPECT_EQ(memory_record_from_node_inner(node, true, fixed_clock).has_value(), c.visible)
        << c.expires.value_or(42);
    // With the flag off, expired records are still returned.
    EXPECT_TRUE(memory_record_from_node_inner(node, false, fixed_clock));
  }
}

TEST(RecordMappingTest, FieldGettersNeverConvertKinds) {
  FieldMap fields;
  fields.emplace("s", FieldValue::string("x"));
  fields.emplace("i", FieldValue::integer(7));
  fields.emplace("neg", FieldValue::integer(-7));
  fields.emplace("f", FieldValue::float64(7.0));
  fields.emplace(std::string(rf::kDerivedFrom), FieldValue::list_string({"a"}));
  EXPECT_EQ(get_string_field(fields, "s"), "x");
  EXPECT_EQ(get_string_field(fields, "i"), std::nullopt);
  EXPECT_EQ(get_string_field(fields, "S"), std::nullopt);
  EXPECT_EQ(get_u64_field(fields, "i"), 7u);
  EXPECT_EQ(get_u64_field(fields, "neg"), std::nullopt);
  EXPECT_EQ(get_u64_field(fields, "f"), std::nullopt);
  // This getter takes no name: it reads the derived-from field.
  EXPECT_EQ(get_string_list_field(fields), std::vector<std::string>{"a"});
  fields[std::string(rf::kDerivedFrom)] = FieldValue::string("a");
  EXPECT_EQ(get_string_list_field(fields), std::nullopt);
}

TEST(RecordMappingTest, TimesAtOrAboveTwoToThe63AreLostWhichIsWhyWritesRefuseThem) {
  // The stored form holds these as signed integers: the record becomes unreadable. Writes
  // run validate_record_storable first (validation_test.cc).
  MemoryRecord r = minimal_record();
  // The first value that does not fit: its bits read as INT64_MIN, and a negative created_at makes
  // the reader return none.
  r.created_at_ms = uint64_t{1} << 63;
  EXPECT_FALSE(validate_record_storable(r));
  EXPECT_FALSE(memory_record_from_node_inner(memory_record_to_node_owned(r), false));
}

// Stored nodes are outside bytes: every truncation and byte flip of a real one either fails
// to decode or maps to a record or to none, and never takes the reader out of bounds.
TEST(RecordMappingTest, DamagedStoredNodesNeverBreakTheReader) {
  const Bytes good = memory_record_to_node_owned(full_record()).serialize();
  // Failing to decode and mapping to none are both accepted; a record that does come back must
  // carry its node's id.
  const auto read = [](ByteView bytes) {
    auto node = UnifiedNode::deserialize(bytes);
    if (!node) return;
    ScopedLogCapture quiet;
    const auto r = memory_record_from_node_inner(*node, true);
    if (r) {
      EXPECT_EQ(r->node_id, node->id);
    }
  };
  for (size_t len = 0; len < good.size(); ++len) read(ByteView(good).first(len));
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and the whole byte: 0x01 becomes 0x00, 0x81
    // and 0xFE.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[i] ^= mask;
      read(bad);
    }
  }
}

}  // namespace
}  // namespace quelm::record_mapping_test
