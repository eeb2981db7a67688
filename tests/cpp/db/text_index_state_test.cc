/*
 * Pins down the stored state that describes a text index: its exact bytes, which inputs are
 * refused, and how its counts move as records are written and removed. A state is made from five
 * counts and a build time, encoded, and kept under one key in the internal metadata partition. An
 * adjustment loads that state, checks that its tokeniser and layout are this build's, changes the
 * counts and writes it back. Backends are made per test or per case, so no stored state or
 * injected failure carries over.
 */
#include "db/text_index_state.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/failing_backend.h"
#include "testing/hex.h"

namespace quelm::text_index_state_test {
namespace {

using namespace std::string_literals;
using testing::FailingBackend;
using testing::hex;

constexpr uint64_t kMax = UINT64_MAX;

TEST(TextIndexStateTest, GoldenFreshStateOfAnEmptyIndex) {
  const TextIndexState state = fresh_text_index_state({}, 1000);
  const std::string bytes = encode_text_index_state(state);
  // One byte, a length byte and 21 bytes, one byte, a length byte and 21 bytes, two bytes for
  // 1000, then one byte for each of five zero counts: 1 + 22 + 1 + 22 + 2 + 5 = 53. 1000 is 7 *
  // 128 + 104, so its varint is E8 (104 with the continuation bit) and then 07.
  ASSERT_EQ(bytes.size(), 53u);
  EXPECT_EQ(hex(bytes),
            "03 15 " + hex("lowercase-ascii-alnum") + " 01 15 " + hex("namespace\\0token\\0key") +
                " E8 07 00 00 00 00 00");
  EXPECT_TRUE(text_index_state_matches_spec(state));
  EXPECT_EQ(decode_text_index_state(bytes).value(), state);
}

TEST(TextIndexStateTest, FreshStateCopiesTheFiveCountsInOrder) {
  const TextIndexState state = fresh_text_index_state({1, 2, 3, 4, 5}, 7);
  // The values all differ, so two swapped fields would show here; the equal counts of the round
  // trip below could not reveal that.
  EXPECT_EQ(state.built_at_ms, 7u);
  EXPECT_EQ(state.record_count, 1u);
  EXPECT_EQ(state.posting_entries, 2u);
  EXPECT_EQ(state.doc_stats_entries, 3u);
  EXPECT_EQ(state.term_stats_entries, 4u);
  EXPECT_EQ(state.namespace_stats_entries, 5u);
  // Counts at the top of their range survive the round trip; bytes after the last field are
  // ignored.
  const TextIndexState top = fresh_text_index_state({kMax, kMax, kMax, kMax, kMax}, kMax);
  EXPECT_EQ(decode_text_index_state(encode_text_index_state(top) + "\x01\x02").value(), top);
}

TEST(TextIndexStateTest, OnlyThisBuildsTokeniserAndLayoutMatch) {
  // Starts from a state that matches and changes one field, so each answer below depends on that
  // field alone.
  const auto with = [](auto change) {
    TextIndexState s = fresh_text_index_state({}, 1);
    change(s);
    return s;
  };
  EXPECT_FALSE(text_index_state_matches_spec(with([](TextIndexState& s) { s.schema_version = 2; })));
  EXPECT_FALSE(text_index_state_matches_spec(with([](TextIndexState& s) { s.tokenizer_version = 2; })));
  EXPECT_FALSE(text_index_state_matches_spec(with([](TextIndexState& s) { s.tokenizer = "whitespace"; })));
  // Real zero bytes where the layout names them with two characters.
  EXPECT_FALSE(text_index_state_matches_spec(with([](TextIndexState& s) { s.key_format = "namespace\0token\0key"s; })));
  // The counts do not take part.
  EXPECT_TRUE(text_index_state_matches_spec(with([](TextIndexState& s) { s.record_count = 9; })));
}

TEST(TextIndexStateTest, UndecodableStatesAreSerializationErrors) {
  const std::string good = encode_text_index_state(fresh_text_index_state({}, 1000));
  // Bytes 0 and 1 are the one-byte varints 03 and 15 (hex), so the name starts at index 2. FF
  // never occurs in UTF-8 and the length stays right, which leaves the text check to refuse this
  // input.
  std::string bad_utf8 = good;
  bad_utf8[2] = '\xFF';  // the first byte of the tokeniser's name
  const std::string cases[] = {
      ""s,
      "\x80"s,                         // a varint cut short
      good.substr(0, good.size() - 1),  // ends inside the last count
      "\x03\x7F"s + "abc",             // a string longer than the input
      bad_utf8,
      "\xFF\xFF\xFF\xFF\x7F"s,  // a 32-bit field wider than 32 bits
  };
  for (const std::string& bytes : cases) {
    const auto decoded = decode_text_index_state(bytes);
    ASSERT_FALSE(decoded.has_value()) << hex(bytes);
    EXPECT_EQ(decoded.error().code(), ErrorCode::Serialization) << hex(bytes);
    EXPECT_TRUE(decoded.error().message().starts_with("Serialization error: ")) << decoded.error().message();
  }
}

TEST(TextIndexStateTest, LoadAndWriteThroughTheBackend) {
  FailingBackend backend;
  // A missing key is a success that holds no state, so callers can tell it from a failed read.
  EXPECT_EQ(load_text_index_state(backend).value(), std::nullopt);
  const TextIndexState state = fresh_text_index_state({1, 2, 3, 4, 5}, 99);
  ASSERT_TRUE(write_text_index_state(backend, false, state));
  EXPECT_EQ(backend.inner().get(BackendPartition::InternalMetadata, "text_index_state").value(),
            encode_text_index_state(state));
  EXPECT_EQ(load_text_index_state(backend).value(), state);

  const auto refused = write_text_index_state(backend, true, fresh_text_index_state({}, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Validation error on read_only: StorageEngine is read-only; write operation rejected");

  ASSERT_TRUE(backend.inner().put(BackendPartition::InternalMetadata, "text_index_state", "\x80"));
  EXPECT_EQ(load_text_index_state(backend).error().code(), ErrorCode::Serialization);
  // The stored value is still undecodable, so this message must come from the read itself: a
  // backend error is passed on unchanged, not wrapped as a serialization error.
  backend.fail(FailingBackend::Call::Get, Error::backend("disk gone"));
  EXPECT_EQ(load_text_index_state(backend).error().message(), Error::backend("disk gone").message());
}

MemoryRecord record(std::string payload) {
  MemoryRecord r;
  r.namespace_ = "ns";
  r.key = "k";
  r.node_id = 1;
  r.payload = std::move(payload);
  return r;
}

TEST(TextIndexStateTest, AdjustmentTable) {
  const MemoryRecord two_tokens = record("a b a");     // distinct tokens a, b
  const MemoryRecord three_tokens = record("x y z x");  // x, y, z
  const MemoryRecord empty = record("");
  const auto counts = [](uint64_t r, uint64_t p, uint64_t d, uint64_t t, uint64_t n) {
    return TextIndexCounts{r, p, d, t, n};
  };
  // Postings lose the old record's distinct tokens and gain the new one's: in "replace", 10 - 2 +
  // 3 = 11. Term and namespace counts move by the third and fourth deltas, there 6 + 1 = 7 and 1 +
  // 0 = 1. In "neither", the second delta of -1 leaves both the record and document counts at 4.
  const struct {
    const char* name;
    TextIndexCounts before;
    const MemoryRecord* old_record;
    const MemoryRecord* new_record;
    TextReplaceDeltas deltas;
    TextIndexCounts after;
  } cases[] = {
      {"insert", counts(4, 10, 4, 6, 1), nullptr, &two_tokens, {2, 1, 2, 0}, counts(5, 12, 5, 8, 1)},
      {"insert in a new namespace", counts(4, 10, 4, 6, 1), nullptr, &empty, {0, 1, 0, 1}, counts(5, 10, 5, 6, 2)},
      {"delete", counts(4, 10, 4, 6, 1), &three_tokens, nullptr, {0, -1, -3, 0}, counts(3, 7, 3, 3, 1)},
      {"replace", counts(4, 10, 4, 6, 1), &two_tokens, &three_tokens, {3, 0, 1, 0}, counts(4, 11, 4, 7, 1)},
      {"delete of the last record at zero", counts(0, 0, 0, 0, 0), &two_tokens, nullptr, {0, -1, -2, -1},
       counts(0, 0, 0, 0, 0)},
      // Subtraction first, then addition: 1 - 3 stops at 0, then + 2.
      {"replace below zero", counts(1, 1, 1, 0, 1), &three_tokens, &two_tokens, {2, 0, 0, 0}, counts(1, 2, 1, 0, 1)},
      {"insert at the top", counts(kMax, kMax - 1, kMax, kMax, kMax), nullptr, &three_tokens, {3, 1, 3, 1},
       counts(kMax, kMax, kMax, kMax, kMax)},
      // Neither record (the purge's statistics pass): only the term and namespace deltas.
      {"neither", counts(4, 10, 4, 6, 2), nullptr, nullptr, {0, -1, -2, -1}, counts(4, 10, 4, 4, 1)},
  };
  for (const auto& c : cases) {
    FailingBackend backend;
    ASSERT_TRUE(write_text_index_state(backend, false, fresh_text_index_state(c.before, 77)));
    ASSERT_TRUE(adjust_text_index_state_after_replace(backend, false, c.old_record, c.new_record, c.deltas)) << c.name;
    // Comparing the whole state also shows that the build time, 77, and the tokeniser and layout
    // fields are left as they were.
    EXPECT_EQ(load_text_index_state(backend).value(), fresh_text_index_state(c.after, 77)) << c.name;
  }
}

TEST(TextIndexStateTest, AbsentOrForeignStatesAreNeverAdjusted) {
  const MemoryRecord r = record("a b");
  {
    FailingBackend backend;
    ASSERT_TRUE(adjust_text_index_state_after_replace(backend, false, nullptr, &r, {2, 1, 2, 1}));
    EXPECT_EQ(load_text_index_state(backend).value(), std::nullopt);
    // The whole partition is scanned, so a state written under another key would be found too.
    EXPECT_TRUE(backend.inner().scan(BackendPartition::InternalMetadata).value().empty());
  }
  {
    FailingBackend backend;
    TextIndexState foreign = fresh_text_index_state({1, 1, 1, 1, 1}, 5);
    foreign.tokenizer_version = 2;
    ASSERT_TRUE(write_text_index_state(backend, false, foreign));
    // A failing put shows that nothing is written.
    backend.fail(FailingBackend::Call::Put, Error::backend("no writes expected"));
    ASSERT_TRUE(adjust_text_index_state_after_replace(backend, false, nullptr, &r, {2, 1, 2, 1}));
    // Loading does not check the tokeniser or layout, so the foreign state comes back as stored;
    // the adjustment does check, and skips it while still reporting success.
    EXPECT_EQ(load_text_index_state(backend).value(), foreign);
  }
  {
    FailingBackend backend;
    backend.fail(FailingBackend::Call::Get, Error::backend("read failed"));
    const auto adjusted = adjust_text_index_state_after_replace(backend, false, nullptr, &r, {});
    // A failed read must not pass for an absent state, which would be reported as success.
    ASSERT_FALSE(adjusted.has_value());
    EXPECT_EQ(adjusted.error().message(), Error::backend("read failed").message());
  }
}

}  // namespace
}  // namespace quelm::text_index_state_test
