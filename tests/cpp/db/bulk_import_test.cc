/*
 * Checks the two layers that take a bulk import stream apart, without opening a database. The
 * header tests feed raw bytes to the frame reader, which checks magic, version and count in that
 * order and yields the declared count. The record tests feed JSON text to the reader, either all
 * at once or one record at a time through next(), and compare the result with an expected
 * MemoryInput or an error text. Most of them are tables of cases, built on a shared base record
 * that must match its JSON form.
 */
#include "db/bulk_import.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quelm::bulk_import_test {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Success and failure both become a string, so one table can hold the two kinds of outcome. Bytes
// after the header are left unread, as the case with a body shows.
std::string header_outcome(const std::vector<uint8_t>& stream) {
  auto h = read_bulk_import_header(stream);
  if (!h) return h.error().message();
  return "count " + std::to_string(h->declared_count);
}

TEST(BulkImportHeaderTest, FrameIsCheckedInOrder) {
  // The eight count bytes all differ, so their order shows: the lowest, 8, is stored first and the
  // highest, 1, last. Read back, the number is 72623859790382856 in decimal.
  const auto good = encode_bulk_import_header(0x0102030405060708ULL);
  EXPECT_EQ(std::vector<uint8_t>(good.begin(), good.end()),
            (std::vector<uint8_t>{0x51, 0x44, 0x42, 0x4A, 0x53, 0x4F, 0x4E, 0x0A, 1, 8, 7, 6, 5, 4, 3, 2, 1}));

  std::vector<uint8_t> with_body(good.begin(), good.end());
  with_body.push_back('[');
  std::vector<uint8_t> version2(good.begin(), good.end());
  // Cut to nine bytes, this stream still fails on its version and not as too short, so the version
  // is checked before the count is read. In the same way nine bytes with a wrong magic fail on the
  // magic.
  version2[8] = 2;
  const std::string eof = "IO error: failed to fill whole buffer";
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, eof},
      {bytes_of("QDBJSO"), eof},
      {bytes_of("QDBJSON\n"), eof},                                         // no version byte
      {std::vector<uint8_t>(good.begin(), good.begin() + 16), eof},         // a count byte short
      {std::vector<uint8_t>(good.begin(), good.end()), "count 72623859790382856"},
      {with_body, "count 72623859790382856"},
      {bytes_of("QDBJSON\r\x01"), "Validation error on header: invalid magic bytes: expected QDBJSON\\n"},
      {bytes_of("qdbjson\n\x01"), "Validation error on header: invalid magic bytes: expected QDBJSON\\n"},
      {bytes_of("\xFF\"\\\x01\x02\x03\x04\x05"), "Validation error on header: invalid magic bytes: expected QDBJSON\\n"},
      {version2, "Validation error on version: unsupported format version: 2"},
      {std::vector<uint8_t>(version2.begin(), version2.begin() + 9), "Validation error on version: unsupported format version: 2"},
  };
  for (const auto& [stream, outcome] : cases) EXPECT_EQ(header_outcome(stream), outcome) << stream.size();

  auto eof_error = read_bulk_import_header(bytes_of("QDB"));
  ASSERT_FALSE(eof_error);
  // The kind is checked apart from the text, since a caller may tell a short stream from other I/O
  // errors by it.
  EXPECT_EQ(eof_error.error().get_if<err::Io>()->error.kind, "UnexpectedEof");
}

// A full record in object form, with `extra` spliced in before the closing brace.
std::string record(std::string_view extra = {}) {
  return R"({"namespace":"n","key":"k","payload":"p","metadata":{})" + std::string(extra) + "}";
}

// This is the value that record() with no extra must read as. The two have to change together,
// because each case states just its difference from this base.
MemoryInput base_input() {
  MemoryInput m;
  m.namespace_ = "n";
  m.key = "k";
  m.payload = "p";
  return m;
}

TEST(BulkRecordReaderTest, ReadsBothRecordFormsWithTheirDefaults) {
  // A null change means that the body must read as the base record, which is how nulls, unknown
  // members and the shortest array form are shown to give the defaults. Names are matched by case,
  // so "Key" is an unknown member and does not replace "key".
  const struct {
    std::string body;
    std::function<void(MemoryInput&)> change;
  } cases[] = {
      {"[" + record() + "]", nullptr},
      {" \t\r\n[" + record() + "]\n", nullptr},
      {"[" + record(R"(,"tags":[1,2,{"x":[null]}],"Key":5)") + "]", nullptr},  // unknown members skipped
      {"[" + record(R"(,"vector":null,"sparse_vector":null,"ttl_ms":null,"valid_at_ms":null,)"
                    R"("confidence_class":null,"confidence":null,"derived_from":null)") +
           "]",
       nullptr},
      {"[" + record(R"(,"vector":[1,0.5,-2e0],"ttl_ms":0,"valid_at_ms":9223372036854775807,"quarantine":true)") + "]",
       [](MemoryInput& m) {
         m.vector = std::vector<float>{1.0f, 0.5f, -2.0f};
         m.ttl_ms = 0;
         m.valid_at_ms = 9223372036854775807ULL;
         m.quarantine = true;
       }},
      {"[" + record(R"(,"sparse_vector":{"3":0.5,"3":0.7,"12":1})") + "]",
       [](MemoryInput& m) { m.sparse_vector = std::map<uint32_t, float>{{3, 0.7f}, {12, 1.0f}}; }},
      {"[" + record(R"(,"confidence_class":{"Derived":null},"confidence":1e40,"derived_from":["a"])") + "]",
       [](MemoryInput& m) {
         // The class may also be written as an object with a null value. Having sources, or being
         // derived, is no error at this level; the import stream is what refuses such records.
         m.confidence_class = ConfidenceClass::Derived;
         m.confidence = std::numeric_limits<float>::infinity();  // the import refuses it, not the reader
         m.derived_from = std::vector<std::string>{"a"};
       }},
      {R"([{"namespace":"n","key":"k","payload":"p","metadata":{"i":{"Int":5},"i":"Null"}}])",
       [](MemoryInput& m) { m.metadata = {{"i", Value::null()}}; }},
      {R"([["n","k","p",{},null,null,null]])", nullptr},
      {R"([["n","k","p",{},[2],{"1":1},7,8,"Asserted",0.5,[],false]])",
       [](MemoryInput& m) {
         // In the array form position decides the field. After namespace, key, payload and
         // metadata come the vector, sparse vector, ttl_ms, valid_at_ms, class, confidence,
         // sources and quarantine flag.
         m.vector = std::vector<float>{2.0f};
         m.sparse_vector = std::map<uint32_t, float>{{1, 1.0f}};
         m.ttl_ms = 7;
         m.valid_at_ms = 8;
         m.confidence_class = ConfidenceClass::Asserted;
         m.confidence = 0.5f;
         // An empty list is kept as a present, empty value and is not turned into an absent one.
         m.derived_from = std::vector<std::string>{};
       }},
  };
  for (const auto& c : cases) {
    auto records = read_bulk_records(c.body);
    ASSERT_TRUE(records) << c.body << "\n" << records.error().to_string();
    MemoryInput want = base_input();
    if (c.change) c.change(want);
    // Where a map inside a record repeats a key, the last value wins: dimension 3 given as 0.5 and
    // then 0.7 reads as 0.7, and metadata "i" ends as null. A repeated field of the record itself
    // is refused, as the next table shows.
    ASSERT_EQ(records->size(), 1u) << c.body;
    EXPECT_EQ(records->front(), want) << c.body;
  }
  EXPECT_EQ(read_bulk_records("[]").value().size(), 0u);
  EXPECT_EQ(read_bulk_records("[]\n").value().size(), 0u);
  EXPECT_EQ(read_bulk_records("[" + record() + "," + record() + "]").value().size(), 2u);
}

// Returns the bare message without line and column, so the table does not depend on where in its
// body each error falls.
std::string refusal(std::string_view body) {
  auto records = read_bulk_records(body);
  return records ? "ok" : records.error().message;
}

TEST(BulkRecordReaderTest, RefusesWithItsTexts) {
  const std::string nested125 = std::string(125, '[') + std::string(125, ']');
  const std::string nested126 = std::string(126, '[') + std::string(126, ']');
  // Several cases stand one step past a limit: dimension 4294967296 is one more than a uint32_t
  // holds, valid_at_ms 9223372036854775808 is one more than the largest signed 64-bit number, and
  // a thirteenth array element is one more than the record has fields.
  const std::pair<std::string, std::string> cases[] = {
      {"[] x", "trailing characters"},
      {"[][]", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"[", "EOF while parsing a list"},
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected a sequence"},
      {R"([{"namespace":"n","key":"k","payload":"p"}])", "missing field `metadata`"},
      {R"([{"namespace":"n","metadata":{}}])", "missing field `key`"},
      {R"([{"namespace":"n","key":"k","payload":"p","metadata":null}])", "invalid type: null, expected a map"},
      {R"([{"namespace":null,"key":"k","payload":"p","metadata":{}}])", "invalid type: null, expected a string"},
      {"[" + record(R"(,"vector":null,"vector":null)") + "]", "duplicate field `vector`"},
      {R"([{"key":"k","key":"k"}])", "duplicate field `key`"},
      {"[" + record(R"(,"quarantine":null)") + "]", "invalid type: null, expected a boolean"},
      {"[" + record(R"(,"sparse_vector":{"-1":0.5})") + "]",
       "invalid value: string \"-1\", expected a dimension from 0 to 4294967295"},
      {"[" + record(R"(,"sparse_vector":{"4294967296":0.5})") + "]",
       "invalid value: string \"4294967296\", expected a dimension from 0 to 4294967295"},
      {"[" + record(R"(,"confidence_class":"asserted")") + "]",
       "unknown variant `asserted`, expected `Asserted` or `Derived`"},
      {"[" + record(R"(,"confidence_class":"derived")") + "]",
       "unknown variant `derived`, expected `Asserted` or `Derived`"},
      {R"([{"namespace":"n","key":"k","payload":"p","metadata":{"m":5}}])",
       "invalid type: integer `5`, expected enum Value"},
      {"[" + record(R"(,"ttl_ms":-1)") + "]", "invalid value: integer `-1`, expected u64"},
      {"[" + record(R"(,"ttl_ms":1.5)") + "]", "invalid type: floating point `1.5`, expected u64"},
      {"[" + record(R"(,"valid_at_ms":9223372036854775808)") + "]",
       "valid_at_ms must be at most 9223372036854775807"},
      {R"([{"namespace":"n","key":"k","payload":"p","metadata":{"__quelm_quarantined_at_ms":{"Int":1}}}])",
       "metadata key '__quelm_quarantined_at_ms' is reserved for QuelmDB internals"},
      {R"([5])", "invalid type: integer `5`, expected struct MemoryInput"},
      {R"([null])", "invalid type: null, expected struct MemoryInput"},
      {R"([[]])", "invalid length 0, expected struct MemoryInput with 12 elements"},
      {R"([["n","k","p"]])", "invalid length 3, expected struct MemoryInput with 12 elements"},
      {R"([["n","k","p",{}]])", "invalid length 4, expected struct MemoryInput with 12 elements"},
      {R"([["n","k","p",{},null]])", "invalid length 6, expected struct MemoryInput with 12 elements"},
      {R"([["n","k","p",{},null,null]])", "invalid length 6, expected struct MemoryInput with 12 elements"},
      {R"([["n","k","p",{},null,null,null,null,null,null,null,false,1]])", "trailing characters"},
      {R"([["n","k","p",{},null,null,null,null,null,null,null,null]])", "invalid type: null, expected a boolean"},
      // 127 levels counted from the body's array: the array, the record and 125 more.
      {"[" + record(R"(,"x":)" + nested126) + "]", "recursion limit exceeded"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(refusal(body), message) << body;
  // One level less is accepted, which puts the limit between 127 and 128. The nesting sits in an
  // unknown member, so levels count even in a value that is skipped.
  EXPECT_EQ(refusal("[" + record(R"(,"x":)" + nested125) + "]"), "ok");
}

// Errors name the line and the column at which the reader stopped, and the import wraps them.
TEST(BulkRecordReaderTest, ErrorsCarryTheirPositionIntoTheImportError) {
  // The third line is two spaces and an object of 11 characters, so column 13 is its closing
  // brace: a missing field is known when the object ends, not before.
  auto records = read_bulk_records("[\n  " + record() + ",\n  {\"key\":\"k\"}\n]");
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().to_string(), "missing field `namespace` at line 3 column 13");
  EXPECT_EQ(bulk_body_error(records.error()).message(),
            "Validation error on body: JSON deserialization failed: missing field `namespace` at line 3 column 13");
}

// next() hands out records one at a time; an error ends the reading and stays.
TEST(BulkRecordReaderTest, ReadsIncrementallyAndKeepsItsError) {
  // In the second record the first 54 characters run to the end of the metadata object, a comma
  // follows, the repeated "key" fills columns 56 to 60 and its colon is column 61. The error
  // therefore comes at the repeated name, before "again" is read.
  const std::string body = "[" + record() + ",\n" + record(R"(,"key":"again")") + "," + record() + "]";
  BulkRecordReader reader(body);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, base_input());
  auto second = reader.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "duplicate field `key` at line 2 column 61");
  // A valid record still follows in the body, but the reader does not move on to it: it gives the
  // same error with the same position.
  auto third = reader.next();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), second.error().to_string());

  // A valid body: every record, then the end, and the end again.
  const std::string valid = "[" + record() + "," + record() + "] ";
  BulkRecordReader whole(valid);
  // The loop stops at the empty optional that marks the end of the array. The blank after the
  // closing bracket is not trailing text.
  size_t n = 0;
  while (auto r = whole.next().value()) ++n;
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(whole.next().value(), std::nullopt);
}

// Trailing text is only found after the last record: a caller checking the count in a first
// pass must read to the end.
TEST(BulkRecordReaderTest, TrailingTextFailsAfterTheLastRecord) {
  const std::string body = "[" + record() + "] ,";
  BulkRecordReader reader(body);
  // The record itself is handed out without complaint; the stray comma shows up at the call that
  // would otherwise report the end. Stopping after the declared number of records would miss it.
  EXPECT_TRUE(reader.next().value().has_value());
  auto end = reader.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "trailing characters");
}

}  // namespace
}  // namespace quelm::bulk_import_test
