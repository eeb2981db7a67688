#include "storage/vstore/node_metadata.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/rfc3339.h"

namespace quelm::node_metadata_test {
namespace {

NodeMetadata sample() {
  NodeMetadata m;
  m.fields.emplace("title", FieldValue::string("hello"));
  m.fields.emplace("n", FieldValue::integer(-3));
  m.fields.emplace("tags", FieldValue::list_string({"a", "b"}));
  m.edges.push_back(Edge{u128(5), 2, 0.5f, true, 1700000000000});
  m.edges.push_back(Edge{(u128(1) << 100) | 3, 0, 1.0f, false, 0});
  m.txn_seq = 1;
  return m;
}

TEST(NodeMetadata, RoundTripsAndKeepsTheSerialisedOrder) {
  const NodeMetadata m = sample();
  const Bytes bytes = m.serialize();
  auto back = deserialize_node_payload(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  // Fields first (count 3, "n" first in name order), then edges, txn_seq 1, spare_seq absent.
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 'n');
  EXPECT_EQ(bytes[bytes.size() - 2], 1);  // txn_seq
  EXPECT_EQ(bytes.back(), 0);             // spare_seq absent
  EXPECT_EQ(serialize_node_metadata(m.fields, m.edges, m.txn_seq), bytes);

  NodeMetadata with_spare = m;
  with_spare.spare_seq = 300;
  EXPECT_EQ(*deserialize_node_payload(with_spare.serialize()), with_spare);
  // Bytes after the last field are ignored.
  Bytes longer = bytes;
  longer.push_back(0xEE);
  EXPECT_EQ(*deserialize_node_payload(longer), m);
}

TEST(NodeMetadata, ValuesUpTo128MiBAreDecodedAndLongerOnesRefused) {
  NodeMetadata m;
  m.fields.emplace("s", FieldValue::string(""));
  const size_t overhead = m.serialize().size() + 3;  // the string's length prefix grows to 4 bytes
  m.fields["s"] = FieldValue::string(std::string(kMaxNodeMetadataBytes - overhead, 'x'));
  Bytes bytes = m.serialize();
  ASSERT_EQ(bytes.size(), kMaxNodeMetadataBytes);
  EXPECT_TRUE(deserialize_node_payload(bytes).has_value());
  bytes.push_back(0);
  auto refused = deserialize_node_payload(bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<err::Serialization>());
  EXPECT_NE(refused.error().message().find("node metadata payload of 134217729 bytes exceeds 134217728 byte cap"),
            std::string::npos)
      << refused.error().message();
}

TEST(NodeMetadata, CountsAreBoundedByTheBytesThatRemain) {
  // A field count and an edge count of 2^60 in a handful of bytes fail at once, allocating
  // nothing for them.
  const Bytes huge_fields = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0};
  EXPECT_TRUE(deserialize_node_payload(huge_fields).error().is<err::Serialization>());
  const Bytes huge_edges = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0};
  EXPECT_TRUE(deserialize_node_payload(huge_edges).error().is<err::Serialization>());
  // An edge count that the bytes could hold one byte each, but not eight.
  Bytes edges_1byte = {0x00, 40};
  edges_1byte.resize(2 + 60, 0);
  EXPECT_TRUE(deserialize_node_payload(edges_1byte).error().is<err::Serialization>());
}

TEST(NodeMetadata, EveryTruncationAndByteFlipFailsOrDecodes) {
  const Bytes bytes = sample().serialize();
  for (size_t len = 0; len < bytes.size(); ++len) {
    auto r = deserialize_node_payload(ByteView(bytes.data(), len));
    EXPECT_FALSE(r.has_value()) << len;
    if (!r) {
      EXPECT_TRUE(r.error().is<err::Serialization>()) << len;
    }
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = bytes;
      damaged[at] ^= mask;
      auto r = deserialize_node_payload(damaged);
      if (!r) {
        EXPECT_TRUE(r.error().is<err::Serialization>()) << at;
      }
    }
  }
}

// named_write_of steps over the fields and edges without building them: it must accept and
// refuse exactly the values deserialize_node_payload does, and name the same write. Every field
// kind (a date-time and its list too, whose text is parsed), each value whole, cut short at
// every length and with every byte flipped.
TEST(NodeMetadata, TheNamedWriteIsReadAsTheWholeDecodingReadsIt) {
  NodeMetadata every_kind = sample();
  every_kind.fields.emplace("f", FieldValue::float64(2.5));
  every_kind.fields.emplace("b", FieldValue::boolean(true));
  every_kind.fields.emplace("d", FieldValue::date_time(*parse_rfc3339("2024-05-01T10:20:30.5Z")));
  every_kind.fields.emplace("li", FieldValue::list_int({1, -2}));
  every_kind.fields.emplace("lf", FieldValue::list_float({0.5}));
  every_kind.fields.emplace("lb", FieldValue::list_bool({true, false}));
  every_kind.fields.emplace("ld", FieldValue::list_date_time({*parse_rfc3339("1999-12-31T23:59:59Z")}));
  every_kind.fields.emplace("z", FieldValue::null());
  every_kind.spare_seq = 300;
  NodeMetadata spare_zero = sample();
  spare_zero.spare_seq = 0;
  std::vector<Bytes> values;
  for (const NodeMetadata& m : {sample(), every_kind, spare_zero, NodeMetadata{}}) {
    const Bytes bytes = m.serialize();
    values.push_back(bytes);
    for (size_t len = 0; len < bytes.size(); ++len) values.emplace_back(bytes.begin(), bytes.begin() + len);
    for (size_t at = 0; at < bytes.size(); ++at) {
      for (uint8_t mask : {0x01, 0x02, 0x10, 0x40, 0x80, 0xFF}) {
        values.push_back(bytes);
        values.back()[at] ^= mask;
      }
    }
  }
  size_t decoded = 0;
  for (const Bytes& v : values) {
    const Result<NodeMetadata> whole = deserialize_node_payload(v);
    const Result<uint64_t> named = named_write_of(v);
    ASSERT_EQ(named.has_value(), whole.has_value()) << as_chars(v);
    if (!whole) continue;
    ++decoded;
    EXPECT_EQ(*named, whole->spare_seq.value_or(0));
  }
  EXPECT_GT(decoded, values.size() / 4);  // the flips left many values whole, names changed among them
  EXPECT_EQ(*named_write_of(every_kind.serialize()), 300u);
}

}  // namespace
}  // namespace quelm::node_metadata_test
