// The core's readers of outside text and bytes: JSON, metadata values, RFC 3339 date-times,
// serialised nodes, filter bitsets, the schema file, configuration values and the /proc text
// the hardware profile reads.
#include <algorithm>
#include <string>

#include "base/json.h"
#include "base/rfc3339.h"
#include "fuzz_target.h"
#include "model/config.h"
#include "model/hardware.h"
#include "model/node.h"
#include "model/schema_file.h"
#include "model/value.h"
#include "model/vector.h"

namespace quelm::fuzz::core_fuzz {
namespace {

std::string_view text_of(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

std::vector<std::vector<uint8_t>> texts(std::initializer_list<std::string_view> list) {
  std::vector<std::vector<uint8_t>> out;
  for (std::string_view t : list) out.emplace_back(t.begin(), t.end());
  return out;
}

}  // namespace

QUELM_FUZZ_TARGET(json) {
  auto doc = parse_json_document(text_of(data, size), JsonReadOptions{64});
  if (!doc) return;
  // What was read writes out as text that reads back to the same document.
  auto text = to_json_string(*doc);
  QUELM_FUZZ_CHECK(text.has_value());
  auto back = parse_json_document(*text, JsonReadOptions{64});
  QUELM_FUZZ_CHECK(back.has_value() && *back == *doc);
}

QUELM_FUZZ_SEEDS(json) {
  return texts({R"({"a":[1,-2,3.5e10,true,null],"b":{"c":"\u00e9\ud83d\ude00\n"}})", "[]", "-0",
                "18446744073709551615", "[[[[[[]]]]]]", R"("\"\\\/")"});
}

QUELM_FUZZ_TARGET(value_json) {
  auto value = Value::parse_json_text(text_of(data, size));
  if (!value) return;
  auto back = Value::parse_json_text(*to_json_string(value->to_json()));
  QUELM_FUZZ_CHECK(back.has_value());
}

QUELM_FUZZ_SEEDS(value_json) {
  return texts({R"({"k":"v","n":[1,2,{"x":null}]})", R"("2024-01-02T03:04:05Z")", "1.5", R"({"$date":1})"});
}

QUELM_FUZZ_TARGET(rfc3339) {
  auto t = parse_rfc3339_text(text_of(data, size));
  if (!t) return;
  QUELM_FUZZ_CHECK(t->nanos < 1'000'000'000);
  // Every accepted instant formats and reads back exactly.
  auto back = parse_rfc3339_text(format_rfc3339(*t, Rfc3339Fraction::kNanos));
  QUELM_FUZZ_CHECK(back.has_value() && *back == *t);
}

QUELM_FUZZ_SEEDS(rfc3339) {
  return texts({"2024-01-02T03:04:05.123456789+02:30", "+10000-01-01T00:00:00Z", "-0001-12-31t23:59:59z",
                "2000-02-29 00:00:00-23:59", "1900-02-28T00:00:00.5Z"});
}

QUELM_FUZZ_TARGET(node) {
  auto node = UnifiedNode::deserialize(ByteView(data, size));
  if (!node) return;
  // What was read writes out as bytes that read back, to the same size. Neither equality nor
  // equal bytes can be asked: a not-a-number score is not equal to itself, and the label map
  // writes its entries in the order of its hash table.
  const Bytes bytes = node->serialize();
  auto back = UnifiedNode::deserialize(bytes);
  QUELM_FUZZ_CHECK(back.has_value() && back->serialize().size() == bytes.size());
}

QUELM_FUZZ_SEEDS(node) {
  UnifiedNode n(NodeId{42});
  n.last_accessed = 1700000000000;
  n.vector = VectorRepresentations::sq8({1, -2, 3}, 0.5f);
  n.set_field("s", FieldValue::string("text"));
  n.set_field("l", FieldValue::list_date_time({Timestamp{0, 1}, Timestamp{-5, 0}}));
  n.set_field("f", FieldValue::list_float({1.5, -0.0}));
  n.add_weighted_edge(NodeId{1}, 2, 1.0f);
  UnifiedNode plain(NodeId{1});
  plain.vector = VectorRepresentations::binary({0xFFull, 3});
  // Archived nodes as archive recovery reads them from tombstone_storage: whole (a summary edge
  // and the deleted bit of their last life), cut short, and with a field name's length raised
  // far past the bytes that follow.
  UnifiedNode archived(NodeId{7});
  archived.last_accessed = 1700000000000;
  archived.vector = VectorRepresentations::full({0.5f, -1.0f, 2.0f, 0.25f});
  archived.set_field("archived_name", FieldValue::string("kept whole"));
  archived.add_weighted_edge(NodeId{99}, 0, 1.0f);
  archived.edges.back().created_at_ms = 1700000000000;
  archived.flags |= UnifiedNode::kFlagDeleted;
  const Bytes whole = archived.serialize();
  const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2));
  Bytes oversized = whole;
  const std::string_view name = "archived_name";
  const auto at = std::search(oversized.begin(), oversized.end(), name.begin(), name.end());
  if (at != oversized.begin() && at != oversized.end()) *(at - 1) = 0xFF;
  return {n.serialize(), plain.serialize(), whole, cut, oversized};
}

QUELM_FUZZ_TARGET(filter_bitset) {
  auto read = FilterBitset::from_bytes(ByteView(data, size));
  if (!read) return;
  QUELM_FUZZ_CHECK(read->second <= size);
  const Bytes again = read->first.to_bytes();
  QUELM_FUZZ_CHECK(again == Bytes(data, data + read->second));
}

QUELM_FUZZ_SEEDS(filter_bitset) {
  FilterBitset b;
  b.words = {1, 0xFFFFFFFFFFFFFFFFull};
  return {b.to_bytes(), FilterBitset{}.to_bytes()};
}

// The schema file as read at open, and the binary header of data files.
QUELM_FUZZ_TARGET(schema_file) {
  const auto path = write_scratch_file(".quelm.schema", data, size);
  auto header = StorageHeader::read_from(path, *FileOps::system());
  if (header && *header) {
    const auto bytes = (*header)->encode();
    QUELM_FUZZ_CHECK(std::equal(bytes.begin(), bytes.begin() + 12, data));
    (void)(*header)->check_version();
  }
  if (size >= Header::kSize) {
    const Header h = Header::decode(data);
    const auto again = h.encode();
    QUELM_FUZZ_CHECK(std::equal(again.begin(), again.end(), data));
  }
}

QUELM_FUZZ_SEEDS(schema_file) {
  const auto a = StorageHeader{}.encode();
  StorageHeader old;
  old.version = 1;
  const auto b = old.encode();
  return {std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(b.begin(), b.end())};
}

// Configuration values read from the environment.
QUELM_FUZZ_TARGET(config_text) {
  const std::string_view text = text_of(data, size);
  if (auto limit = parse_memory_limit(text)) (void)*limit;
  if (auto n = parse_unsigned_decimal<uint64_t>(text)) {
    QUELM_FUZZ_CHECK(parse_unsigned_decimal<uint64_t>(std::to_string(*n)) == *n);
  }
  if (auto ip = IpAddress::parse(text)) {
    QUELM_FUZZ_CHECK(IpAddress::parse(ip->to_string()) == ip);
  }
}

QUELM_FUZZ_SEEDS(config_text) {
  return texts({"512MiB", "2g", "0.5GB", "18446744073709551615", "+12", "127.0.0.1", "::ffff:10.0.0.1",
                "2001:db8::1"});
}

// /proc/meminfo and /proc/self/statm text: every input gives a memory size (the 1 GiB fallback
// when unusable) and a statm reading that is either unknown (0, 0) or whole pages that did not
// overflow; the profile keeps the core count it was given.
QUELM_FUZZ_TARGET(proc_text) {
  const std::string text(text_of(data, size));
  const uint64_t memory = HardwareScout::total_memory_from_meminfo(text);
  const auto [rss, virt] = rss_virt_from_statm(text);
  QUELM_FUZZ_CHECK(rss % 4096 == 0 && virt % 4096 == 0);
  HardwareInputs in;
  in.cpus = size;
  in.meminfo = text;
  const HardwareCapabilities caps = HardwareScout::classify(in);
  QUELM_FUZZ_CHECK(caps.total_memory_bytes == memory);
  QUELM_FUZZ_CHECK(caps.logical_cores == size);
}

QUELM_FUZZ_SEEDS(proc_text) {
  return texts({"MemTotal:       24563456 kB\nMemFree:         1234567 kB\n", "MemTotal: 18446744073709551615 kB\n",
                "MemFree: 1 kB\r\nMemTotal:\t16 kB\r\n", "123456 7890 12 1 0 4567 0\n",
                "4503599627370496 4503599627370496 0 0 0 0 0\n", ""});
}

}  // namespace quelm::fuzz::core_fuzz
