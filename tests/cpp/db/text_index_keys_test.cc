/*
 * Pins down the stored form of the text index: the bytes of its keys and values, the limits of its
 * decoders, and the way a key is classified. The golden tests compare encoder output with literal
 * bytes, and the decoder table then feeds raw bytes the encoders would not produce. Further tests
 * put keys into an in-memory backend to check scan order, and turn record text into write and
 * delete operations. The tests share no state. A changed expectation here means that stored
 * indexes would be read differently.
 */
#include "db/text_index_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/backend/in_memory_backend.h"
#include "testing/hex.h"

namespace quelm::text_index_keys_test {
namespace {

using namespace std::string_literals;
using testing::bytes_of_hex;
using testing::hex;

std::string message_of_error(const Error& e) { return e.message(); }

// The s suffix keeps the zero bytes in the expected strings; a plain literal would end at the
// first one. In such a literal a digit from 0 to 7 right after \0 would be taken into the escape,
// so the parts here start with letters.
TEST(TextIndexKeysTest, GoldenKeyLayouts) {
  EXPECT_EQ(hex(kTextStatsPrefix), "FF 71 75 65 6C 6D 5F 74 65 78 74 5F 76 33 00");
  EXPECT_EQ(posting_key("agent/main", "cat", "k1"), "agent/main\0cat\0k1"s);
  EXPECT_EQ(posting_prefix("agent/main", "cat"), "agent/main\0cat\0"s);
  EXPECT_EQ(doc_stats_key("ns", "k1"), std::string(kTextStatsPrefix) + "doc\0ns\0k1"s);
  EXPECT_EQ(term_stats_key("ns", "cat"), std::string(kTextStatsPrefix) + "term\0ns\0cat"s);
  EXPECT_EQ(namespace_stats_key("ns"), std::string(kTextStatsPrefix) + "ns\0ns"s);
  // The lengths the statistics classifiers rely on.
  EXPECT_EQ(doc_stats_key("abc", "kk").size(), 3u + 2u + 20u);
  // The prefix takes 15 bytes, the kind with its zero byte 5, and the separator 1, which makes 21.
  // For documents the kind takes 4, hence 20. The namespace form has no second separator: 15 + 3 =
  // 18.
  EXPECT_EQ(term_stats_key("abc", "tok").size(), 3u + 3u + 21u);
  EXPECT_EQ(namespace_stats_key("abc").size(), 3u + 18u);
}

// A posting is the node id, tf, the number of positions and then the positions, each a varint with
// the low seven bits first.
TEST(TextIndexKeysTest, GoldenValues) {
  EXPECT_EQ(hex(posting_value(1, 2, {0, 5})), "01 02 02 00 05");
  EXPECT_EQ(hex(posting_value(1, 1, {0})), "01 01 01 00");  // count 1, then position 0
  EXPECT_EQ(hex(posting_value(0, 0, {})), "00 00 00");
  // 300 is 2 * 128 + 44: the low part 2C with the continuation bit gives AC, then 02.
  EXPECT_EQ(hex(term_stats_value(300)), "AC 02");
  EXPECT_EQ(hex(doc_stats_value(300, 128)), "AC 02 80 01");
  // 127 is the largest value that fits one byte.
  EXPECT_EQ(hex(namespace_stats_value(1, 127)), "01 7F");
  // The node id is one varint of its 128-bit value: 2^128 - 1 takes 19 bytes.
  const NodeId max_id = ~NodeId{0};
  // Eighteen bytes carry 126 bits, and the two left over make the 03. The final 00 is the document
  // length.
  EXPECT_EQ(hex(doc_stats_value(max_id, 0)), "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 03 00");
}

TEST(TextIndexKeysTest, ValuesRoundTripAtTheirExtremes) {
  const NodeId max_id = ~NodeId{0};
  // tf and the number of positions are independent: a tf of 2^32 - 1 with three positions must
  // come back unchanged.
  const TextPosting posting{max_id, UINT32_MAX, {0, 7, UINT32_MAX}};
  EXPECT_EQ(decode_posting(posting_value(posting.node_id, posting.tf, posting.positions)).value(), posting);
  EXPECT_EQ(decode_doc_stats(doc_stats_value(max_id, UINT32_MAX)).value(), (TextDocStats{max_id, UINT32_MAX}));
  EXPECT_EQ(decode_term_stats(term_stats_value(UINT64_MAX)).value().df, UINT64_MAX);
  EXPECT_EQ(decode_namespace_stats(namespace_stats_value(UINT64_MAX, 0)).value(),
            (TextNamespaceStats{UINT64_MAX, 0}));
}

// Every decoder over one input: the value's text form, or the error's full text.
struct DecoderCase {
  // The name goes into the failure trace; the four texts are what each decoder must give for the
  // same input.
  const char* name;
  std::string input;
  std::string posting, doc_stats, term_stats, namespace_stats;
};

// The overload is chosen by the result type. Values and errors both become strings, so one table
// column can hold either. A posting without positions ends in "at".
std::string describe(const Result<TextPosting>& r) {
  if (!r) return message_of_error(r.error());
  std::string s = "posting " + u128_to_string(r->node_id) + " tf " + std::to_string(r->tf) + " at";
  for (uint32_t p : r->positions) s += " " + std::to_string(p);
  return s;
}
std::string describe(const Result<TextDocStats>& r) {
  return r ? "doc " + u128_to_string(r->node_id) + " len " + std::to_string(r->doc_len) : message_of_error(r.error());
}
std::string describe(const Result<TextTermStats>& r) {
  return r ? "df " + std::to_string(r->df) : message_of_error(r.error());
}
std::string describe(const Result<TextNamespaceStats>& r) {
  return r ? "docs " + std::to_string(r->doc_count) + " len " + std::to_string(r->total_doc_len)
           : message_of_error(r.error());
}

// The rows differ by column because the field widths differ: node ids have 128 bits, tf, document
// length and positions 32, and the statistics counts 64. The same bytes can thus overflow one
// decoder and be a plain number to another.
TEST(TextIndexKeysTest, DecoderTable) {
  // Three distinct failures: the bytes run out, a varint continues past the byte limit of its
  // width, or its last permitted byte carries bits that do not fit.
  const std::string end = " decode error: unexpected end of input";
  const std::string too_long = " decode error: varint is longer than its width allows";
  const std::string overflow = " decode error: varint overflows its width";
  const std::string P = "Serialization error: text posting", D = "Serialization error: text doc stats",
                    T = "Serialization error: text term stats", N = "Serialization error: text namespace stats";
  // In "fifth byte 16" the last byte adds 16 * 2^28 = 2^32, one too many for tf but fine for the
  // 64-bit total length. In "ten bytes, last 2" the value is 3 * 2^63 - 1, which only the node id
  // can hold. The six-byte row also shows that a 64-bit field accepts a zero written longer than
  // needed.
  const DecoderCase cases[] = {
      {"empty", "", P + end, D + end, T + end, N + end},
      {"80 alone", bytes_of_hex("80"), P + end, D + end, T + end, N + end},
      {"golden posting", bytes_of_hex("01 02 02 00 05"), "posting 1 tf 2 at 0 5", "doc 1 len 2", "df 1",
       "docs 1 len 2"},
      {"trailing bytes ignored", bytes_of_hex("01 02 02 00 05 FF FF"), "posting 1 tf 2 at 0 5", "doc 1 len 2",
       "df 1", "docs 1 len 2"},
      // The count promises five positions and two bytes follow.
      {"count beyond the bytes", bytes_of_hex("01 02 05 00 05"), P + end, "doc 1 len 2", "df 1", "docs 1 len 2"},
      // A count of 2^62 over three bytes is neither trusted nor allocated.
      {"huge count", bytes_of_hex("01 02 80 80 80 80 80 80 80 80 40 00 00 00"), P + end, "doc 1 len 2", "df 1",
       "docs 1 len 2"},
      // tf's fifth byte may carry only the four bits left of 32.
      {"fifth byte 15", bytes_of_hex("01 FF FF FF FF 0F 00"), "posting 1 tf 4294967295 at",
       "doc 1 len 4294967295", "df 1", "docs 1 len 4294967295"},
      {"fifth byte 16", bytes_of_hex("01 80 80 80 80 10 00"), P + overflow, D + overflow, "df 1",
       "docs 1 len 4294967296"},
      {"six-byte 32-bit varint", bytes_of_hex("01 80 80 80 80 80 00"), P + too_long, D + too_long, "df 1",
       "docs 1 len 0"},
      // 64-bit: ten bytes at most, the tenth at most 1.
      {"ten bytes, last 1", bytes_of_hex("FF FF FF FF FF FF FF FF FF 01 00"), P + end,
       "doc 18446744073709551615 len 0", "df 18446744073709551615", "docs 18446744073709551615 len 0"},
      {"ten bytes, last 2", bytes_of_hex("FF FF FF FF FF FF FF FF FF 02 00"), P + end,
       "doc 27670116110564327423 len 0", T + overflow, N + overflow},
      {"eleven-byte 64-bit varint", bytes_of_hex("80 80 80 80 80 80 80 80 80 80 00"), P + end, D + end,
       T + too_long, N + too_long},
      // 128-bit: nineteen bytes at most, the last carrying two bits.
      {"19-byte node id, last 3", std::string(18, '\xFF') + bytes_of_hex("03 00 00"),
       "posting 340282366920938463463374607431768211455 tf 0 at",
       "doc 340282366920938463463374607431768211455 len 0", T + overflow, N + overflow},
      {"19-byte node id, last 4", std::string(18, '\xFF') + bytes_of_hex("04 00 00"), P + overflow, D + overflow,
       T + overflow, N + overflow},
      {"20-byte node id", std::string(19, '\x80') + bytes_of_hex("00 00 00"), P + too_long, D + too_long,
       T + too_long, N + too_long},
  };
  for (const DecoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each decoder stops after its own fields, so an input may be too short for a posting and
    // complete for the other three.
    EXPECT_EQ(describe(decode_posting(c.input)), c.posting);
    EXPECT_EQ(describe(decode_doc_stats(c.input)), c.doc_stats);
    EXPECT_EQ(describe(decode_term_stats(c.input)), c.term_stats);
    EXPECT_EQ(describe(decode_namespace_stats(c.input)), c.namespace_stats);
  }
}

TEST(TextIndexKeysTest, DecodeErrorsAreSerializationWithTheirCause) {
  // Copied out of the temporary result, since the pointer taken from it below must stay valid.
  const Error e = decode_posting("").error();
  EXPECT_EQ(e.code(), ErrorCode::Serialization);
  const auto* inner = e.get_if<err::Serialization>();
  ASSERT_NE(inner, nullptr);
  // The outer error names what was being decoded; its source keeps the reader's own cause.
  ASSERT_NE(inner->inner->source(), nullptr);
  EXPECT_EQ(inner->inner->source()->message(), "unexpected end of input");
}

TEST(TextIndexKeysTest, ManyPositionsDecode) {
  // More positions than are reserved ahead: the list grows as they are read.
  const std::vector<uint32_t> positions(300000, 1);
  const TextPosting p = decode_posting(posting_value(9, 300000, positions)).value();
  EXPECT_EQ(p.positions, positions);
}

TEST(TextIndexKeysTest, PostingPrefixScansReturnOneTokenOfOneNamespace) {
  InMemoryBackend backend;
  const auto put = [&](std::string_view ns, std::string_view token, std::string_view key) {
    // A failed assertion leaves only the lambda, not the test.
    ASSERT_TRUE(backend.put(BackendPartition::TextIndex, posting_key(ns, token, key), "v"));
  };
  // The neighbours each probe one boundary: "cat" starts with "ca", and namespace "ab" starts with
  // "a". The zero bytes after namespace and token in the prefix keep both out. "k2" goes in before
  // "k0", so the order found cannot be that of insertion.
  put("a", "cat", "k1");
  put("a", "ca", "k2");
  put("a", "ca", "k0");
  put("ab", "ca", "k3");
  put("a", "c", "k4");
  put("b", "ca", "k5");
  ASSERT_TRUE(backend.put(BackendPartition::TextIndex, namespace_stats_key("a"), "v"));
  const auto found = backend.scan_prefix(BackendPartition::TextIndex, posting_prefix("a", "ca")).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, posting_key("a", "ca", "k0"));  // in record-key order
  EXPECT_EQ(found[1].first, posting_key("a", "ca", "k2"));
  // Every posting sorts before every statistics key.
  const auto all = backend.scan(BackendPartition::TextIndex).value();
  // This rests on comparing bytes as unsigned: the statistics prefix starts with FF, while the
  // postings here start with "a" or "b".
  EXPECT_EQ(all.back().first, namespace_stats_key("a"));
}

TEST(TextIndexKeysTest, KeyBelongsToNamespaceTable) {
  // The pairs "a" and "ab" are tried in both directions, since a bare prefix comparison would
  // accept one of them. A statistics key is matched on the namespace after its kind. The prefix
  // cut to 14 bytes is read as a posting key, whose namespace is not "a".
  const struct {
    std::string key;
    const char* ns;
    bool expected;
  } cases[] = {
      {posting_key("a", "x", "k"), "a", true},
      {posting_key("ab", "x", "k"), "a", false},
      {posting_key("a", "x", "k"), "ab", false},
      {"a"s, "a", false},  // a posting key must continue with 00
      {namespace_stats_key("a"), "a", true},
      {namespace_stats_key("ab"), "a", false},
      {namespace_stats_key("a"), "ab", false},
      {namespace_stats_key("a") + "x", "a", false},  // the namespace key must match exactly
      {doc_stats_key("a", "k"), "a", true},
      {doc_stats_key("ab", "k"), "a", false},
      {term_stats_key("a", "tok"), "a", true},
      {term_stats_key("ab", "tok"), "a", false},
      {std::string(kTextStatsPrefix) + "xyz\0a\0k"s, "a", false},  // an unknown statistics form
      {std::string(kTextStatsPrefix.substr(0, 14)), "a", false},    // a cut prefix is a posting key
  };
  for (const auto& c : cases) {
    // Printed in hex because the keys contain zero bytes.
    SCOPED_TRACE(hex(c.key) + " in " + c.ns);
    EXPECT_EQ(text_index_key_belongs_to_namespace(c.key, c.ns), c.expected);
  }
}

TEST(TextIndexKeysTest, PostingOperationsFollowTokenOrder) {
  // The tokens are lowercased and numbered from 0: beta, alpha, beta, gamma. That gives beta tf 2
  // at 0 and 2, alpha at 1 and gamma at 3, while the operations come in alphabetical order.
  const TextRecordTerms terms = record_terms("Beta alpha beta, GAMMA");
  const auto ops = posting_ops_from_terms("ns", "k", 42, terms);
  ASSERT_EQ(ops.size(), 3u);
  const char* tokens[] = {"alpha", "beta", "gamma"};
  const TextPosting expected[] = {{42, 1, {1}}, {42, 2, {0, 2}}, {42, 1, {3}}};
  for (size_t i = 0; i < 3; ++i) {
    // std::get throws if the operation is not a put, so this also checks its kind.
    const auto& put = std::get<BackendWriteOp::Put>(ops[i].op);
    EXPECT_EQ(put.partition, BackendPartition::TextIndex);
    EXPECT_EQ(put.key, posting_key("ns", tokens[i], "k"));
    EXPECT_EQ(decode_posting(put.value).value(), expected[i]);
  }

  // A token without positions gets an empty list.
  TextRecordTerms no_positions;
  no_positions.term_counts = {{"a", 3}, {"b", 1}};
  no_positions.term_positions = {{"b", {4}}};
  const auto sparse = posting_ops_from_terms("ns", "k", 1, no_positions);
  ASSERT_EQ(sparse.size(), 2u);
  // Node id 1, tf 3 and a position count of 0: the token is still written, with its tf kept.
  EXPECT_EQ(hex(std::get<BackendWriteOp::Put>(sparse[0].op).value), "01 03 00");
  EXPECT_EQ(hex(std::get<BackendWriteOp::Put>(sparse[1].op).value), "01 01 01 04");

  // The tokens are derived again from the text, so the caller must pass the text that was indexed,
  // or postings of other tokens stay behind. The repeated "beta" gives one delete.
  const auto deletes = posting_delete_ops("ns", "k", "Beta alpha beta, GAMMA");
  ASSERT_EQ(deletes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& del = std::get<BackendWriteOp::Delete>(deletes[i].op);
    EXPECT_EQ(del.partition, BackendPartition::TextIndex);
    EXPECT_EQ(del.key, posting_key("ns", tokens[i], "k"));
  }
  // Text without a letter or digit has no tokens and so nothing to delete.
  EXPECT_TRUE(posting_delete_ops("ns", "k", "...").empty());
}

TEST(TextIndexKeysTest, KeyKindByItsFirstBytes) {
  const std::string prefix(kTextStatsPrefix);
  // A key counts as a posting unless it has the whole 15-byte prefix, so even the empty key does.
  // After the prefix, the kind must be a known word closed by a zero byte; what follows may be
  // empty, as in the bare namespace form.
  const std::pair<std::string, TextKeyKind> cases[] = {
      {posting_key("ns", "tok", "k"), TextKeyKind::Posting},
      {"", TextKeyKind::Posting},
      {prefix.substr(0, 14), TextKeyKind::Posting},  // the prefix cut short
      {doc_stats_key("ns", "k"), TextKeyKind::DocStats},
      {term_stats_key("ns", "tok"), TextKeyKind::TermStats},
      {namespace_stats_key("ns"), TextKeyKind::NamespaceStats},
      {prefix + "ns\0"s, TextKeyKind::NamespaceStats},  // the empty namespace
      {prefix + "doc", TextKeyKind::UnknownStats},      // no zero byte after the kind
      {prefix + "xyz\0a"s, TextKeyKind::UnknownStats},
      {prefix, TextKeyKind::UnknownStats},
  };
  for (const auto& [key, kind] : cases) EXPECT_EQ(text_key_kind(key), kind) << hex(key);
}

}  // namespace
}  // namespace quelm::text_index_keys_test
