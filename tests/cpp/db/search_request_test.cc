/*
 * Pins down the search request as a plain value and the checks its options go through. One helper
 * turns the result of check_search_options into a string, which lets success and failure sit in
 * the same table. The request tests cover the defaults and the independence of copies; the table
 * then applies one edit at a time to a fresh request and compares the exact message. Since the
 * check reports a single error, cases with several faults at once fix the order in which options
 * are examined.
 */
#include "db/search_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quelm::search_request_test {
namespace {

// Gives "ok" or the full error text. The error code is checked in here, so a wrong code fails the
// test even where the message is right.
std::string outcome(const MemorySearchRequest& r) {
  const Status s = check_search_options(r);
  if (s) return "ok";
  EXPECT_EQ(s.error().code(), ErrorCode::InvalidInput);
  return s.error().message();
}

// Optional parts start out absent, and a namespace with a query vector is enough to pass the
// checks.
TEST(SearchRequestTest, DefaultsOfAPlainSearch) {
  MemorySearchRequest r;
  r.namespace_ = "agent/main";
  r.query_vector = {1.0f, 0.0f};
  EXPECT_TRUE(r.filters.empty());
  EXPECT_FALSE(r.text_query || r.query_sparse || r.group_by || r.cursor || r.range || r.mmr);
  EXPECT_FALSE(r.search_profile || r.distance_metric || r.min_confidence || r.as_of_ms || r.valid_window);
  EXPECT_EQ(r.top_k, 10u);
  EXPECT_FALSE(r.explain || r.exclude_superseded || r.include_quarantined);
  EXPECT_EQ(outcome(r), "ok");
}

TEST(SearchRequestTest, CopiesAreDeepAndIndependent) {
  // Held by pointer so that the source can be destroyed while the copy is still in use.
  auto source = std::make_unique<MemorySearchRequest>();
  source->namespace_ = "a";
  source->filters = {{"color", Value::list_string({"red", "blue"})}};
  source->query_sparse = std::map<uint32_t, float>{{3, 0.5f}};
  source->search_profile = SearchProfileConfig{SearchProfileMode::Keyword, 60, std::nullopt};
  source->mmr = SearchMmr{0.5f, 20};
  MemorySearchRequest copy = *source;
  EXPECT_EQ(copy, *source);
  // Changes a map held directly and one held inside an optional; either would show through in the
  // copy if storage were shared.
  source->filters.clear();
  source->query_sparse->clear();
  EXPECT_NE(copy, *source);
  // The copy is read after its source is gone, so it must own its filter values and sparse
  // weights.
  source.reset();
  EXPECT_EQ(copy.filters.at("color"), Value::list_string({"red", "blue"}));
  EXPECT_EQ(copy.query_sparse->at(3), 0.5f);
}

// Equal score bounds pass, but an equal validity window (5, 5) fails, as its check is strict.
// Numbers in messages are plain decimals: 0.9f prints as 0.9, not as its widened value, 1e20f has
// no exponent, and negative zero keeps its sign. NaN has cases of its own because ordered
// comparisons with it are false, so a bare test for "too small or too large" would let it through.
// A group field fails when it holds nothing but white space, Unicode space included, while " f "
// passes.
TEST(SearchRequestTest, OptionChecksInOrderWithExactTexts) {
  using Edit = std::function<void(MemorySearchRequest&)>;
  // Messages carry one of two codes: cursor conflicts have their own, and the other failures here
  // share the options code.
  const std::string opt = "Invalid input: SEARCH_OPTIONS_INVALID: ";
  const std::string cur = "Invalid input: SEARCH_CURSOR_INVALID: ";
  const struct {
    Edit edit;
    std::string message;
  } cases[] = {
      {[](auto& r) { r.range = SearchScoreRange{std::nullopt, 0.5f}; }, "ok"},
      {[](auto& r) { r.range = SearchScoreRange{0.5f, 0.5f}; }, "ok"},
      {[](auto& r) { r.range = SearchScoreRange{NAN, NAN}; }, opt + "range.min_score must be finite"},
      {[](auto& r) { r.range = SearchScoreRange{1.0f, -INFINITY}; }, opt + "range.max_score must be finite"},
      {[](auto& r) { r.range = SearchScoreRange{0.9f, 0.1f}; },
       opt + "range.min_score (0.9) must be <= range.max_score (0.1)"},
      {[](auto& r) { r.range = SearchScoreRange{1.0f, 0.25f}; },
       opt + "range.min_score (1) must be <= range.max_score (0.25)"},
      {[](auto& r) { r.range = SearchScoreRange{1e20f, 1e-7f}; },
       opt + "range.min_score (100000000000000000000) must be <= range.max_score (0.0000001)"},
      {[](auto& r) { r.range = SearchScoreRange{1234.5f, -3.0f}; },
       opt + "range.min_score (1234.5) must be <= range.max_score (-3)"},
      {[](auto& r) { r.range = SearchScoreRange{0.1f, -0.0f}; },
       opt + "range.min_score (0.1) must be <= range.max_score (-0)"},
      // The range is checked before everything else.
      {[](auto& r) {
         // Both options are wrong here, and the group has an empty field and a zero size as well;
         // just the range is reported.
         r.range = SearchScoreRange{2.0f, 1.0f};
         r.group_by = SearchGroupBy{"", 0};
       },
       opt + "range.min_score (2) must be <= range.max_score (1)"},
      {[](auto& r) { r.group_by = SearchGroupBy{" \t\xE3\x80\x80", 1}; },
       opt + "group_by.field must not be empty"},
      {[](auto& r) { r.group_by = SearchGroupBy{"f", 0}; }, opt + "group_by.group_size must be >= 1"},
      {[](auto& r) { r.group_by = SearchGroupBy{" f ", 1}; }, "ok"},
      {[](auto& r) { r.valid_window = ValidWindow{5, 5}; },
       opt + "valid_window.from_ms (5) must be < valid_window.to_ms (5)"},
      {[](auto& r) { r.valid_window = ValidWindow{UINT64_MAX, 0}; },
       opt + "valid_window.from_ms (18446744073709551615) must be < valid_window.to_ms (0)"},
      {[](auto& r) { r.valid_window = ValidWindow{4, 5}; }, "ok"},
      {[](auto& r) { r.min_confidence = NAN; }, opt + "min_confidence must be finite and within [0, 1]"},
      {[](auto& r) { r.min_confidence = 1.5f; }, opt + "min_confidence must be finite and within [0, 1]"},
      {[](auto& r) { r.min_confidence = 0.0f; }, "ok"},
      {[](auto& r) { r.mmr = SearchMmr{NAN, std::nullopt}; }, opt + "mmr.lambda must be within [0, 1]"},
      {[](auto& r) { r.mmr = SearchMmr{-0.1f, std::nullopt}; }, opt + "mmr.lambda must be within [0, 1]"},
      {[](auto& r) { r.mmr = SearchMmr{1.0f, 0}; }, opt + "mmr.fetch_k must be >= 1"},
      {[](auto& r) { r.mmr = SearchMmr{0.0f, 1}; }, "ok"},
      // MMR picks from at most 16384 candidates, so it cannot fill a larger page; the bound
      // is checked after the mmr fields and before the cursor.
      {[](auto& r) {
         r.mmr = SearchMmr{0.5f, std::nullopt};
         // The largest page still accepted with MMR; the next case is one above it.
         r.top_k = 16384;
       },
       "ok"},
      {[](auto& r) {
         r.mmr = SearchMmr{0.5f, std::nullopt};
         r.top_k = 16385;
       },
       opt + "mmr requires top_k <= 16384"},
      {[](auto& r) {
         // Lambda and page size are both out of bounds, and lambda is the one named.
         r.mmr = SearchMmr{2.0f, std::nullopt};
         r.top_k = 16385;
       },
       opt + "mmr.lambda must be within [0, 1]"},
      {[](auto& r) {
         r.mmr = SearchMmr{0.5f, std::nullopt};
         // A cursor with MMR is refused too, so this case shows that the page bound comes first.
         // Without MMR the same page size passes, as the next case shows.
         r.top_k = UINT64_MAX;
         r.cursor = "c";
       },
       opt + "mmr requires top_k <= 16384"},
      {[](auto& r) { r.top_k = UINT64_MAX; }, "ok"},
      {[](auto& r) {
         // The default page size of 10 passes the bound, so the cursor check is reached; with both
         // conflicts present it names MMR before grouping.
         r.mmr = SearchMmr{0.5f, std::nullopt};
         r.group_by = SearchGroupBy{"f", 1};
         r.cursor = "c";
       },
       cur + "cursor pagination is not supported with mmr"},
      {[](auto& r) {
         r.group_by = SearchGroupBy{"f", 1};
         r.cursor = "c";
       },
       cur + "cursor pagination is not supported with group_by"},
      {[](auto& r) { r.cursor = "c"; }, "ok"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A new request for each case keeps one edit from leaking into the next.
    MemorySearchRequest r;
    r.namespace_ = "ns";
    cases[i].edit(r);
    // The index is printed because the cases have no names.
    EXPECT_EQ(outcome(r), cases[i].message) << i;
  }
}

}  // namespace
}  // namespace quelm::search_request_test
