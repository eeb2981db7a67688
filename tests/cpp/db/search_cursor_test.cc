/*
 * Pins the bytes a search request is fingerprinted from, the fingerprint itself, and the JSON
 * cursor that carries it with a position. Decoding takes the request again, so a cursor offered
 * with a request that ranks differently is refused; the binding tests issue one cursor from a
 * small base request and offer it with edited copies. Expected streams are built by hand and error
 * texts are compared in full, so a change of byte layout or wording fails here.
 */
#include "db/search_cursor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>

namespace quelm::search_cursor_test {
namespace {

MemorySearchRequest base_request() {
  MemorySearchRequest r;
  r.namespace_ = "ns";
  r.distance_metric = DistanceMetric::Cosine;
  return r;
}

// Expected streams, written out piece by piece in the tests.
struct Stream {
  Bytes bytes;
  // The closing 0xFF cannot occur in UTF-8 text, so neighbouring strings cannot run into each
  // other: "ab" then "c" gives 61 62 FF 63 FF, while "a" then "bc" gives 61 FF 62 63 FF.
  Stream& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0xFF);
    return *this;
  }
  Stream& u64(uint64_t v) {
    put_fixed64(bytes, v);
    return *this;
  }
  Stream& u32(uint32_t v) {
    put_fixed32(bytes, v);
    return *this;
  }
  // Floats go in by bit pattern, not by value, so 0.0 and -0.0 give different bytes although they
  // compare equal.
  Stream& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
  Stream& byte(uint8_t b) {
    bytes.push_back(b);
    return *this;
  }
  Stream& zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
};

// Folds success and the exact error text into one string for the tables. The code is checked on
// the way, so a refused case also proves InvalidInput.
std::string outcome(const Result<SearchCursorPosition>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
  return r.error().message();
}

const std::string kNotAToken = "Invalid input: SEARCH_CURSOR_INVALID: cursor is not a valid continuation token";
const std::string kBadNodeId = "Invalid input: SEARCH_CURSOR_INVALID: cursor carries an invalid node id";
const std::string kMismatch =
    "Invalid input: SEARCH_CURSOR_INVALID: cursor does not belong to this search request (plan fingerprint "
    "mismatch)";

TEST(PlanFingerprintTest, GoldenDefaultRequest) {
  // 3 bytes of namespace, 8 for the absent text marker, 7 of metric name, 3 false flags, and 8
  // each for the absent min_confidence and as_of_ms make 37. Empty vectors and filters and an
  // absent window, profile or range add nothing.
  const Bytes want = Stream{}.text("ns").zeros(8).text("Cosine").zeros(3).zeros(16).bytes;
  ASSERT_EQ(want.size(), 37u);
  EXPECT_EQ(plan_fingerprint_stream(base_request()), want);
  EXPECT_EQ(plan_fingerprint(base_request()), 0x9aec81109d31661fULL);
}

// Every field set, so that the order of the twelve pieces is pinned.
TEST(PlanFingerprintTest, GoldenRequestWithEveryField) {
  MemorySearchRequest r;
  r.namespace_ = "agent/main";
  r.text_query = " red fox";
  r.query_vector = {1.0f, -0.5f};
  r.query_sparse = std::map<uint32_t, float>{{7, 0.25f}, {2, 1.0f}};
  // Given with n first while the stream expects color first: the order in which a caller lists
  // filters must not change the fingerprint.
  r.filters = {{"n", Value::integer(-3)}, {"color", Value::string("red")}};
  r.distance_metric = DistanceMetric::Euclidean;
  r.explain = true;
  r.include_quarantined = true;
  r.min_confidence = 0.5f;
  r.as_of_ms = 1700000000000;
  r.valid_window = ValidWindow{10, 20};
  r.search_profile = SearchProfileConfig{SearchProfileMode::Keyword, 60, std::nullopt};
  r.range = SearchScoreRange{std::nullopt, 2.0f};
  // Text, min_confidence, as_of_ms and each bound of the range carry a 64-bit marker, 1 when
  // present and 0 when absent; the other optional pieces have none. Sparse entries come by
  // ascending index, 2 before 7. The profile goes in as printed text, so even its spacing is part
  // of the fingerprint.
  const Bytes want = Stream{}
                         .text("agent/main")
                         .u64(1)
                         .text(" red fox")
                         .f32(1.0f)
                         .f32(-0.5f)
                         .u32(2)
                         .f32(1.0f)
                         .u32(7)
                         .f32(0.25f)
                         .text("color")
                         .text("String(\"red\")")
                         .text("n")
                         .text("Int(-3)")
                         .text("Euclidean")
                         .byte(1)
                         .byte(0)
                         .byte(1)
                         .u64(1)
                         .f32(0.5f)
                         .u64(1)
                         .u64(1700000000000)
                         .u64(10)
                         .u64(20)
                         .text("SearchProfileConfig { mode: Keyword, rrf_k: Some(60), candidate_k: None }")
                         .u64(0)
                         .u64(1)
                         .f32(2.0f)
                         .bytes;
  EXPECT_EQ(plan_fingerprint_stream(r), want);
  EXPECT_EQ(plan_fingerprint(r), 0x25652fe9d3537815ULL);
}

// A cursor issued for the base request is refused after one change of any fingerprinted
// field, and accepted after changes of the page options.
TEST(PlanFingerprintTest, EachRankingFieldBindsTheCursor) {
  using Edit = std::function<void(MemorySearchRequest&)>;
  // When same is true the old cursor must still decode. Setting an optional field counts as a
  // change even at its zero value: min_confidence 0.0 turns a zero marker into marker 1 plus four
  // bytes, and a range without bounds adds two zero markers where an absent range adds none.
  const struct {
    const char* what;
    Edit edit;
    bool same;
  } cases[] = {
      {"namespace", [](auto& r) { r.namespace_ = "nt"; }, false},
      {"text absent -> empty", [](auto& r) { r.text_query = ""; }, false},
      {"text blank", [](auto& r) { r.text_query = " "; }, false},
      {"vector", [](auto& r) { r.query_vector = {1.0f}; }, false},
      {"sparse empty", [](auto& r) { r.query_sparse = std::map<uint32_t, float>{}; }, true},  // no marker
      {"sparse", [](auto& r) { r.query_sparse = std::map<uint32_t, float>{{1, 0.5f}}; }, false},
      {"filter", [](auto& r) { r.filters = {{"f", Value::integer(1)}}; }, false},
      {"metric", [](auto& r) { r.distance_metric = DistanceMetric::Euclidean; }, false},
      {"metric absent", [](auto& r) { r.distance_metric.reset(); }, false},
      {"explain", [](auto& r) { r.explain = true; }, false},
      {"exclude_superseded", [](auto& r) { r.exclude_superseded = true; }, false},
      {"include_quarantined", [](auto& r) { r.include_quarantined = true; }, false},
      {"min_confidence", [](auto& r) { r.min_confidence = 0.0f; }, false},
      {"as_of_ms", [](auto& r) { r.as_of_ms = 0; }, false},
      {"valid_window", [](auto& r) { r.valid_window = ValidWindow{0, 1}; }, false},
      {"search_profile", [](auto& r) { r.search_profile = SearchProfileConfig{}; }, false},
      {"range without bounds", [](auto& r) { r.range = SearchScoreRange{}; }, false},
      {"top_k", [](auto& r) { r.top_k = 1000; }, true},
      {"mmr", [](auto& r) { r.mmr = SearchMmr{0.5f, 7}; }, true},
      {"group_by", [](auto& r) { r.group_by = SearchGroupBy{"f", 2}; }, true},
      {"cursor", [](auto& r) { r.cursor = "x"; }, true},
  };
  const std::string cursor = encode_search_cursor(plan_fingerprint(base_request()), 10, "k", 42);
  for (const auto& c : cases) {
    MemorySearchRequest r = base_request();
    c.edit(r);
    // Checks the hash directly, then through decoding, which has to derive the fingerprint from
    // the request it is given and compare it with the number in the cursor.
    EXPECT_EQ(plan_fingerprint(r) == plan_fingerprint(base_request()), c.same) << c.what;
    EXPECT_EQ(outcome(decode_search_cursor(cursor, r)), c.same ? "ok" : kMismatch) << c.what;
  }
}

// Requests that differ in one value of one field, pairwise: none may share a fingerprint.
TEST(PlanFingerprintTest, NeighbouringValuesDiffer) {
  // The first edit does nothing and puts the base request in the comparison. The others sit close
  // together: an extra 0.0 in the vector, a trailing blank, the same 1 under four value types, 0.5
  // as first or second bound (markers 1, 0 against 0, 1), and 60 moved from rrf_k to candidate_k.
  const std::vector<std::function<void(MemorySearchRequest&)>> edits = {
      [](auto&) {},
      [](auto& r) { r.query_vector = {1.0f}; },
      [](auto& r) { r.query_vector = {1.0f, 0.0f}; },
      [](auto& r) { r.query_vector = {-0.0f}; },
      [](auto& r) { r.text_query = "a"; },
      [](auto& r) { r.text_query = "a "; },
      [](auto& r) { r.filters = {{"f", Value::integer(1)}}; },
      [](auto& r) { r.filters = {{"f", Value::float64(1.0)}}; },
      [](auto& r) { r.filters = {{"f", Value::string("1")}}; },
      [](auto& r) { r.filters = {{"f", Value::list_int({1})}}; },
      [](auto& r) { r.range = SearchScoreRange{0.5f, std::nullopt}; },
      [](auto& r) { r.range = SearchScoreRange{std::nullopt, 0.5f}; },
      [](auto& r) { r.search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, 60, std::nullopt}; },
      [](auto& r) { r.search_profile = SearchProfileConfig{SearchProfileMode::Hybrid, std::nullopt, 60}; },
  };
  std::map<uint64_t, size_t> seen;
  for (size_t i = 0; i < edits.size(); ++i) {
    MemorySearchRequest r = base_request();
    edits[i](r);
    // emplace keeps the existing entry on a duplicate, so every edit is checked against all
    // earlier ones in one pass, and it->second still names the earlier edit in the message.
    const auto [it, fresh] = seen.emplace(plan_fingerprint(r), i);
    EXPECT_TRUE(fresh) << "edit " << i << " has the fingerprint of edit " << it->second;
  }
}

TEST(SearchCursorTest, IssuedForm) {
  const std::string text = encode_search_cursor(123, 10, "ab", 42);
  EXPECT_EQ(text, R"({"v":1,"fp":123,"offset":10,"key":"ab","node_id":"42"})");
  EXPECT_EQ(text.size(), 54u);
  // The upper limits: fp and offset at 2^64 - 1, the node id at 2^128 - 1 as quoted text. The
  // quote, backslash, newline and control byte are escaped, while the slash and the é stay as they
  // are.
  EXPECT_EQ(encode_search_cursor(UINT64_MAX, UINT64_MAX, "q\"\\\n\x01/é", ~u128{0}),
            "{\"v\":1,\"fp\":18446744073709551615,\"offset\":18446744073709551615,\"key\":\"q\\\"\\\\\\n\\u0001/é\","
            "\"node_id\":\"340282366920938463463374607431768211455\"}");
}

TEST(SearchCursorTest, IssuedCursorsReadBack) {
  const MemorySearchRequest r = base_request();
  for (const std::string key : {"ab", "", "q\"\\\n\x01\x1f/é\xF0\x9F\x98\x80"}) {
    for (const NodeId id : {u128{0}, u128{42}, ~u128{0}}) {
      const auto pos = decode_search_cursor(encode_search_cursor(plan_fingerprint(r), 7, key, id), r);
      ASSERT_TRUE(pos) << pos.error().message();
      EXPECT_EQ(*pos, (SearchCursorPosition{7, key, id}));
    }
  }
}

TEST(SearchCursorTest, DecodingTable) {
  const MemorySearchRequest r = base_request();
  const std::string fp = std::to_string(plan_fingerprint(r));
  // The real fingerprint is spliced in so that it cannot be the cause of a refusal. v is text, not
  // a number, to allow malformed values such as 1.0 or -0.
  const auto object = [&](std::string_view node_id, std::string_view v = "1") {
    return fmt::format(R"({{"v":{},"fp":{},"offset":3,"key":"k","node_id":"{}"}})", v, fp, node_id);
  };
  // A node id may have one leading plus and leading zeros, up to 2^128 - 1. Members may come in
  // any order, unknown ones are skipped, a duplicate v is refused, and an array of exactly the
  // five values in issue order is accepted too. Version 255 parses and is reported as unsupported,
  // while 256 is no token at all: v has to fit 8 bits. Likewise fp 2^64 and offset 1e2 are refused
  // while parsing.
  const struct {
    std::string text;
    std::string want;  // "ok" or the error text
    NodeId node_id = 0;
  } cases[] = {
      {object("42"), "ok", 42},
      {object("+7"), "ok", 7},
      {object("007"), "ok", 7},
      {object("340282366920938463463374607431768211455"), "ok", ~u128{0}},
      {" \n" + object("1") + "\t ", "ok", 1},
      {fmt::format(R"({{"node_id":"5","key":"k","offset":3,"fp":{},"v":1}})", fp), "ok", 5},
      {fmt::format(R"({{"x":[{{}}],"v":1,"fp":{},"offset":3,"y":null,"key":"k","node_id":"5"}})", fp), "ok", 5},
      {fmt::format(R"([1,{},3,"k","9"])", fp), "ok", 9},
      {fmt::format(R"({{"v":1,"fp":{},"offset":3,"key":"\u006b","node_id":"5"}})", fp), "ok", 5},
      // The version is checked before the node id and the fingerprint.
      {R"({"v":2,"fp":1,"offset":3,"key":"k","node_id":"x"})",
       "Invalid input: SEARCH_CURSOR_INVALID: unsupported cursor version 2"},
      {object("1", "0"), "Invalid input: SEARCH_CURSOR_INVALID: unsupported cursor version 0"},
      {object("1", "255"), "Invalid input: SEARCH_CURSOR_INVALID: unsupported cursor version 255"},
      {object(""), kBadNodeId},
      {object("-1"), kBadNodeId},
      {object("+"), kBadNodeId},
      {object("++1"), kBadNodeId},
      {object("1.0"), kBadNodeId},
      {object(" 1"), kBadNodeId},
      {object("340282366920938463463374607431768211456"), kBadNodeId},  // 2^128
      {R"({"v":1,"fp":0,"offset":3,"key":"k","node_id":"+7"})", kMismatch},
      // Not a token.
      {"", kNotAToken},
      {"null", kNotAToken},
      {object("1") + "x", kNotAToken},
      {object("1", "256"), kNotAToken},
      {object("1", "1.0"), kNotAToken},
      {object("1", "-0"), kNotAToken},
      {fmt::format(R"({{"v":1,"fp":{},"offset":-1,"key":"k","node_id":"1"}})", fp), kNotAToken},
      {R"({"v":1,"fp":18446744073709551616,"offset":3,"key":"k","node_id":"1"})", kNotAToken},
      {fmt::format(R"({{"v":1,"fp":{},"offset":1e2,"key":"k","node_id":"1"}})", fp), kNotAToken},
      {fmt::format(R"({{"v":1,"fp":{},"offset":3,"key":"k"}})", fp), kNotAToken},
      {fmt::format(R"({{"v":1,"v":1,"fp":{},"offset":3,"key":"k","node_id":"1"}})", fp), kNotAToken},
      {fmt::format(R"({{"v":1,"fp":{},"offset":3,"key":7,"node_id":"1"}})", fp), kNotAToken},
      {fmt::format(R"({{"v":1,"fp":{},"offset":3,"key":"k","node_id":1}})", fp), kNotAToken},
      {fmt::format(R"({{"v":1,"fp":"{}","offset":3,"key":"k","node_id":"1"}})", fp), kNotAToken},
      {fmt::format(R"([1,{},3,"k"])", fp), kNotAToken},
      {fmt::format(R"([1,{},3,"k","9",0])", fp), kNotAToken},
      {fmt::format(R"({{'v':1,"fp":{},"offset":3,"key":"k","node_id":"1"}})", fp), kNotAToken},
  };
  for (const auto& c : cases) {
    const auto pos = decode_search_cursor(c.text, r);
    EXPECT_EQ(outcome(pos), c.want) << c.text;
    if (pos) {
      EXPECT_EQ(pos->offset, 3u);
      EXPECT_EQ(pos->key, "k");
      EXPECT_TRUE(pos->node_id == c.node_id) << c.text;
    }
  }
}

}  // namespace
}  // namespace quelm::search_cursor_test
