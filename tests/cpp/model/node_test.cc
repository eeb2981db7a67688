/*
 * Pins down how a node behaves in memory and how it is laid out as bytes, then checks the table
 * that gives labels their ids. One hand-built node and its hand-written byte string are shared by
 * most of the serialisation checks, which compare the pair in both directions, cut it short, patch
 * it at fixed offsets and splice new text into it. A change to sample_node must therefore be
 * matched in sample_bytes and in the numeric offsets further down. Bad input is expected to come
 * back as a Serialization error value.
 */
#include "model/node.h"

#include <gtest/gtest.h>

#include <string>

#include "model/label_intern.h"

namespace quelm::node_test {
namespace {

// Adds no length prefix or terminator, so the caller writes the length itself, as with the 0x18
// ahead of the 24-character date.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts with nothing between them, so an offset is the sum of the lengths before it: the
// edge block starts at 2 + 2 + 1 + 1 + 6 + 1 = 13.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A small node touching every member, with the times pinned so its bytes are fixed.
UnifiedNode sample_node() {
  // 300 is the smallest kind of id that shows varint chaining: its low seven bits, 44, go out with
  // the continuation bit as 0xAC, then the remaining 2 as 0x02.
  UnifiedNode n(300);
  n.bitset.words = {5};
  n.vector = VectorRepresentations::full({1.0f});
  n.epoch = 2;
  // Besides appending the edge, this files target 7 under label 0 in label_index and sets flag 32,
  // which is why the expected flags byte is 0x21 and not 0x01.
  n.add_edge(7, 0);
  // add_edge stamps the current time, so it has to be overwritten after the call; 1000 then
  // encodes as 0xE8 0x07.
  n.edges[0].created_at_ms = 1000;
  // The names are set in the order b, a, c but expected in the bytes as a, b, c, so the output
  // must not depend on insertion order.
  n.set_field("b", FieldValue::date_time(Timestamp{1, 500'000'000}));
  n.set_field("a", FieldValue::integer(-1));
  n.set_field("c", FieldValue::list_bool({true, false}));
  n.last_accessed = 1;
  // label_index and byte_fields hold one entry each, so map iteration order cannot change the
  // expected bytes.
  n.byte_fields["k"] = Bytes{0xFF};
  return n;
}

// Its serialised form, written out member by member.
const Bytes& sample_bytes() {
  // Built on the first call and kept for the whole run, so the references and views that callers
  // take into it stay valid.
  static const Bytes bytes = cat({
      {0xAC, 0x02},                                  // id 300
      {0x01, 0x05},                                  // bitset: one word, 5
      {0x00},                                        // reserved
      {0x21},                                        // flags: live | has edges
      {0x03, 0x01, 0x00, 0x00, 0x80, 0x3F},          // vector: Full [1.0]
      {0x02},                                        // epoch
      {0x01,                                         // one edge:
       0x07, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00,     //   target 7, label 0, weight 1.0, forward
       0xE8, 0x07},                                  //   created at 1000 ms
      {0x01, 0x00, 0x01, 0x07},                      // label_index: label 0 -> [7]
      {0x03},                                        // three fields, by name:
      {0x01, 'a', 0x01, 0x01},                       //   "a": Int, zigzag(-1)
      {0x01, 'b', 0x04, 0x18},                       //   "b": DateTime, 24-byte text
      text_bytes("1970-01-01T00:00:01.500Z"),
      {0x01, 'c', 0x08, 0x02, 0x01, 0x00},           //   "c": ListBool [true, false]
      {0x01},                                        // tier Cold
      {0x00},                                        // hits
      {0x01},                                        // last_accessed
      {0x00, 0x00, 0x00, 0x3F},                      // confidence_score 0.5
      {0xCD, 0xCC, 0xCC, 0x3D},                      // importance 0.1
      {0x01, 0x01, 'k', 0x01, 0xFF},                 // byte_fields: "k" -> [FF]
  });
  return bytes;
}

// The ASSERT leaves only this helper, not the calling test, so a loop over many inputs carries on
// after one failure. It also keeps error() from being read on a result that holds a node.
void expect_serialization_error(const Result<UnifiedNode>& r, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().code(), ErrorCode::Serialization) << what << ": " << r.error().message();
}

TEST(NodeTest, NewNodeDefaults) {
  // The constructor reads the clock itself, so its stamp can only be bracketed by a reading on
  // either side.
  const uint64_t before = unix_ms_now();
  const UnifiedNode n(42);
  const uint64_t after = unix_ms_now();
  EXPECT_TRUE(n.id == 42);
  EXPECT_TRUE(n.bitset.words.empty());
  EXPECT_EQ(n.reserved, 0u);
  EXPECT_EQ(n.flags, 1u);
  EXPECT_TRUE(n.vector.is_none());
  EXPECT_EQ(n.epoch, 0u);
  EXPECT_TRUE(n.edges.empty() && n.label_index.empty() && n.fields.empty() && n.byte_fields.empty());
  EXPECT_EQ(n.tier, StorageTier::Cold);
  EXPECT_EQ(n.hits, 0u);
  EXPECT_GE(n.last_accessed, before);
  EXPECT_LE(n.last_accessed, after);
  EXPECT_EQ(n.confidence_score, 0.5f);
  EXPECT_EQ(n.importance, 0.1f);
  EXPECT_TRUE(n.is_alive());
}

TEST(NodeTest, AliveMeansLiveBitSetAndDeletedBitClear) {
  // Bit 1 must be set and bit 8 clear: 9 is 1 | 8 and so counts as dead, while 33, 129 and the
  // bits in 0x3C00 add other flags that must not matter.
  const struct {
    uint32_t flags;
    bool alive;
  } cases[] = {{1, true}, {33, true}, {1 | 0x3C00, true}, {9, false}, {8, false}, {0, false}, {129, true}};
  for (const auto& c : cases) {
    UnifiedNode n(1);
    n.flags = c.flags;
    EXPECT_EQ(n.is_alive(), c.alive) << c.flags;
  }
}

// The edge list and label_index are filled together. Adding 10, 11, 10 under labels 3, 4, 3 leaves
// three edges, with label 3 mapping to {10, 10}: a repeated target is kept in both places, not
// merged.
TEST(NodeTest, EdgesKeepInsertionOrderAndDuplicates) {
  UnifiedNode n(1);
  const uint64_t before = unix_ms_now();
  n.add_edge(10, 3);
  n.add_weighted_edge(11, 4, 0.25f);
  n.add_edge(10, 3);
  ASSERT_EQ(n.edges.size(), 3u);
  EXPECT_EQ(n.edges[0].weight, 1.0f);
  EXPECT_EQ(n.edges[1].weight, 0.25f);
  EXPECT_TRUE(n.edges[1].target == 11);
  EXPECT_EQ(n.edges[1].label, 4u);
  for (const Edge& e : n.edges) {
    EXPECT_FALSE(e.reverse);
    EXPECT_GE(e.created_at_ms, before);
  }
  EXPECT_EQ(n.edges[0].target, n.edges[2].target);
  EXPECT_EQ(n.label_index.at(3), (std::vector<NodeId>{10, 10}));
  EXPECT_EQ(n.label_index.at(4), (std::vector<NodeId>{11}));
  // Flag 32 is combined with the live bit, so adding further edges leaves the value at 33.
  EXPECT_EQ(n.flags, 1u | 32u);
}

TEST(NodeTest, FieldsAreExactNameLookups) {
  UnifiedNode n(1);
  EXPECT_EQ(n.get_field("Name"), nullptr);
  // The second set_field replaces both value and type, from string to integer, and leaves a single
  // entry.
  n.set_field("Name", FieldValue::string("first"));
  n.set_field("Name", FieldValue::integer(2));
  ASSERT_NE(n.get_field("Name"), nullptr);
  EXPECT_EQ(*n.get_field("Name"), FieldValue::integer(2));
  EXPECT_EQ(n.fields.size(), 1u);
  // Names are neither case-folded nor trimmed, and a miss gives a null pointer, not a null value.
  EXPECT_EQ(n.get_field("name"), nullptr);
  EXPECT_EQ(n.get_field("Name "), nullptr);
}

TEST(NodeTest, CopiesAreDeep) {
  // Comparing with a fresh sample_node() works only because its times are pinned; clock stamps
  // could differ between the two calls.
  UnifiedNode a = sample_node();
  UnifiedNode b = a;
  // The changes reach the edges, label_index, fields and the bytes inside byte_fields, so storage
  // shared between the copies would show up in a.
  b.add_edge(99, 1);
  b.set_field("a", FieldValue::null());
  b.byte_fields["k"].push_back(1);
  EXPECT_EQ(a, sample_node());
  EXPECT_NE(a, b);
}

TEST(NodeSerializationTest, GoldenBytes) {
  EXPECT_EQ(sample_node().serialize(), sample_bytes());
  auto back = UnifiedNode::deserialize(sample_bytes());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, sample_node());
}

TEST(NodeSerializationTest, EdgeAndFieldHelpersWriteTheNodesOwnBytes) {
  const UnifiedNode n = sample_node();
  const Bytes& b = sample_bytes();
  Encoder edges, fields;
  encode_edges(edges, n.edges);
  encode_fields(fields, n.fields);
  // Bytes 13 to 22 are the edge count and the edge, and 27 to 65 the field count and the three
  // fields; the four bytes between them belong to label_index. These ranges move if anything
  // earlier in sample_node changes size.
  EXPECT_EQ(edges.buf(), Bytes(b.begin() + 13, b.begin() + 23));
  EXPECT_EQ(fields.buf(), Bytes(b.begin() + 27, b.begin() + 66));
  Decoder de(edges.buf()), df(fields.buf());
  EXPECT_EQ(decode_edges(de).value(), n.edges);
  EXPECT_EQ(decode_fields(df).value(), n.fields);
}

TEST(NodeSerializationTest, NewNodeStartsWithIdAndEmptyBitset) {
  const UnifiedNode n(1);
  const Bytes b = n.serialize();
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(UnifiedNode::deserialize(b).value(), n);
}

TEST(NodeSerializationTest, RoundTripOfEveryKindOfContent) {
  UnifiedNode n(~u128{0});  // the largest id takes 19 varint bytes
  n.bitset = ALL_BITSET;
  // A trailing zero word must survive: dropping it as redundant would make the decoded bitset
  // differ from the original.
  n.bitset.words.push_back(0);
  n.reserved = 0xFFFFFFFF;
  n.flags = 1 | 16 | 32 | 128 | (4u << 10);
  n.vector = VectorRepresentations::sq8({-128, 0, 127}, 3.5f);
  n.epoch = 77;
  n.add_weighted_edge(5, 1, -2.5f);
  n.add_edge(6, 2);
  n.add_edge(7, 1);
  // Pushed straight into edges, so label_index has no entry for label 9. The two are stored
  // separately, and a decoder that rebuilt the index from the edges would add one.
  n.edges.push_back(Edge{8, 9, 0.0f, true, 0});
  n.set_field("s", FieldValue::string("h\xC3\xA9llo"));
  n.set_field("i", FieldValue::integer(INT64_MIN));
  n.set_field("f", FieldValue::float64(-0.125));
  n.set_field("t", FieldValue::boolean(false));
  // A time before 1970 with full nanoseconds, which the stored text has to carry without rounding
  // to the milliseconds seen in the sample node.
  n.set_field("d", FieldValue::date_time(Timestamp{-86'400 * 365, 123'456'789}));
  n.set_field("ls", FieldValue::list_string({"", "x"}));
  n.set_field("li", FieldValue::list_int({INT64_MAX, 0, -5}));
  n.set_field("lf", FieldValue::list_float({1e300, -0.0}));
  n.set_field("lb", FieldValue::list_bool({}));
  // 253402300799 is the last second of the year 9999, the end of the four-digit years in the date
  // text.
  n.set_field("ld", FieldValue::list_date_time({Timestamp{0, 0}, Timestamp{253'402'300'799, 1'000}}));
  n.set_field("n", FieldValue::null());
  n.tier = StorageTier::Hot;
  n.hits = 12345;
  n.last_accessed = UINT64_MAX;
  n.confidence_score = 0.75f;
  n.importance = -1.0f;
  n.byte_fields["empty"] = {};
  n.byte_fields["bin"] = {0, 1, 2, 0xFF};

  const Bytes b = n.serialize();
  // 128 bits at seven per byte fill 18 bytes with 126 bits and leave two for the last, hence 0x03
  // at index 18.
  EXPECT_EQ(b[0], 0xFF);  // the 19-byte id
  EXPECT_EQ(b[18], 0x03);
  auto back = UnifiedNode::deserialize(b);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, n);
  // Hash-map order aside, rewriting gives the same length.
  EXPECT_EQ(back->serialize().size(), b.size());

  // Each vector encoding survives inside a node; a mapped one loses its mapping.
  auto buf = std::make_shared<std::vector<float>>(std::vector<float>{1, 2});
  // The mapped case views the 8 bytes of the two floats in buf. It needs its own comparison below
  // because the decoded vector equals an empty mmap_full() and not v.
  for (VectorRepresentations v :
       {VectorRepresentations::binary({1, ~0ull}), VectorRepresentations::turbo({0x7F, 0x80}),
        VectorRepresentations::full({}), VectorRepresentations::none(),
        VectorRepresentations::mmap_full(
            MappedRange{buf, reinterpret_cast<const uint8_t*>(buf->data()), 8})}) {
    UnifiedNode m(3);
    m.vector = v;
    auto r = UnifiedNode::deserialize(m.serialize());
    ASSERT_TRUE(r.has_value());
    if (v.kind() == VectorRepresentations::kMmapFull) {
      EXPECT_EQ(r->vector, VectorRepresentations::mmap_full());
    } else {
      EXPECT_EQ(r->vector, v);
    }
  }
}

TEST(NodeSerializationTest, EveryTruncationFails) {
  const Bytes& full = sample_bytes();
  // Stops one byte short of the full length, since the complete input is valid. Cut 0 covers empty
  // input.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    expect_serialization_error(UnifiedNode::deserialize(ByteView(full.data(), cut)),
                               "cut at " + std::to_string(cut));
    // Also when the node is read from a longer stream by its own decoder.
    Decoder dec(ByteView(full.data(), cut));
    expect_serialization_error(UnifiedNode::decode(dec), "decode cut at " + std::to_string(cut));
  }
}

TEST(NodeSerializationTest, MalformedInputFails) {
  const Bytes& good = sample_bytes();
  // Offsets into sample_bytes().
  const size_t kVectorVariant = 6, kEdgeReverse = 20, kFieldAName = 29, kFieldAKind = 30, kDateText = 36,
               kTier = 66;
  ASSERT_EQ(good[kVectorVariant], 0x03);
  ASSERT_EQ(good[kEdgeReverse], 0x00);
  ASSERT_EQ(good[kFieldAKind], 0x01);
  ASSERT_EQ(good[kDateText], '1');
  ASSERT_EQ(good[kTier], 0x01);
  ASSERT_EQ(good[kFieldAName], 'a');

  // Each case changes a single byte of a fresh copy and leaves the lengths alone, so the failure
  // comes from that value and not from a shifted layout. 0xC3, for example, opens a two-byte UTF-8
  // sequence, but the name is only one byte long.
  const struct {
    const char* name;
    size_t offset;
    uint8_t byte;
  } patches[] = {
      {"vector variant 6", kVectorVariant, 0x06},
      {"edge reverse byte 2", kEdgeReverse, 0x02},
      {"field kind 11", kFieldAKind, 0x0B},
      {"date-time text not RFC 3339", kDateText, 'x'},
      {"tier 2", kTier, 0x02},
      {"field name not UTF-8", kFieldAName, 0xC3},
  };
  for (const auto& p : patches) {
    Bytes bad = good;
    bad[p.offset] = p.byte;
    expect_serialization_error(UnifiedNode::deserialize(bad), p.name);
  }

  Bytes trailing = good;
  // The node before it is complete, so deserialize must also insist that the input is used up.
  trailing.push_back(0);
  expect_serialization_error(UnifiedNode::deserialize(trailing), "trailing byte");

  // reserved as a 6-byte varint: too long for 32 bits.
  Bytes long_varint = cat({{0x01, 0x00}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}});
  expect_serialization_error(UnifiedNode::deserialize(long_varint), "long varint");

  // A count far beyond the input must not be trusted for allocation.
  Bytes huge_edges = cat({{0x01, 0x00, 0x00, 0x01, 0x05, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}});
  expect_serialization_error(UnifiedNode::deserialize(huge_edges), "huge edge count");
}

TEST(NodeSerializationTest, DateTimeWithAnOffsetReadsAsUtc) {
  Bytes b = sample_bytes();
  // Replace the 24-byte "b" text with one carrying an offset.
  const std::string text = "1970-01-01T01:00:01.5+01:00";
  // Keeps bytes 0 to 34 and drops the old length byte at 35. The new length, 27, is then written,
  // followed by the text and whatever came after the old text, from offset 60 on.
  Bytes patched(b.begin(), b.begin() + 35);
  patched.push_back(uint8_t(text.size()));
  patched.insert(patched.end(), text.begin(), text.end());
  patched.insert(patched.end(), b.begin() + 36 + 24, b.end());
  ASSERT_EQ(b[35], 0x18);
  auto back = UnifiedNode::deserialize(patched);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // 01:00:01.5 at +01:00 is 00:00:01.5 UTC, the same instant as in the sample node.
  EXPECT_EQ(*back->get_field("b"), FieldValue::date_time(Timestamp{1, 500'000'000}));
  // And it is written back in the canonical form.
  EXPECT_EQ(back->serialize(), b);
}

// An id is the label's position in names(), so a repeated label returns its first id and uses up
// no number.
TEST(LabelInternTest, IdsAreDenseInOrderOfFirstUse) {
  LabelIntern t;
  EXPECT_EQ(t.intern("A"), 0u);
  EXPECT_EQ(t.intern("B"), 1u);
  EXPECT_EQ(t.intern("A"), 0u);
  // The empty string is an ordinary label and takes the next id.
  EXPECT_EQ(t.intern(""), 2u);
  EXPECT_EQ(t.intern("a"), 3u);  // case matters
  EXPECT_EQ(t.names(), (std::vector<std::string>{"A", "B", "", "a"}));
  EXPECT_EQ(t.find("B"), 1u);
  // A lookup must not intern the label: size() is still 4 at the end.
  EXPECT_FALSE(t.find("C"));
  EXPECT_EQ(t.name(3), "a");
  EXPECT_FALSE(t.name(4));
  EXPECT_EQ(t.size(), 4u);
}

}  // namespace
}  // namespace quelm::node_test
