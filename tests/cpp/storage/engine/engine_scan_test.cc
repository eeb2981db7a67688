// Scans of the stored nodes: what a whole scan returns and skips, and paging with a cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "engine_test_util.h"
#include "testing/engine_internals.h"

namespace quelm::engine_scan_test {
namespace {

using testing::ReadFixture;
using testing::vector_node;

class EngineScan : public ReadFixture {};

std::vector<u128> ids_of(const std::vector<UnifiedNode>& nodes) {
  std::vector<u128> out;
  for (const UnifiedNode& n : nodes) out.push_back(n.id);
  return out;
}

TEST_F(EngineScan, AnEmptyStoreAndAZeroLimitGiveEmptyPagesWithoutCursor) {
  auto all = engine->scan_nodes();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  store(vector_node(1));
  for (std::string_view cursor : {"", "0"}) {
    auto page = engine->scan_nodes_page(cursor, 0);
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->nodes.empty());
    EXPECT_EQ(page->next_cursor, std::nullopt);
  }
}

TEST_F(EngineScan, SkipsWhatMakesNoNodeAndKeepsTheRecordsOwnFields) {
  UnifiedNode plain = vector_node(1);
  plain.bitset.words = {3, 4, 5};
  plain.confidence_score = 0.75f;
  store(plain);
  store(vector_node(2), 1);  // segment 1
  UnifiedNode dead = vector_node(3);
  dead.flags |= UnifiedNode::kFlagDeleted;
  store(dead);
  store(vector_node(4));
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(BackendPartition::Default, testing::id_key(4),
                                                             "\xff"));  // corrupt metadata
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(
      BackendPartition::Default, testing::metadata_value(vector_node(5)),
      testing::metadata_value(vector_node(5))));  // a key not 16 bytes long
  ASSERT_TRUE(testing::EngineInternals::backend(*engine).put(
      BackendPartition::Default, testing::id_key(6),
      testing::metadata_value(vector_node(6))));  // no index entry
  UnifiedNode bare = vector_node(7);
  bare.vector = VectorRepresentations::none();
  store(bare, 0, vector_node(7).vector);
  UnifiedNode codes = vector_node(8);
  codes.vector = VectorRepresentations::sq8({1, 2, 3}, 0.25f);
  store(codes, 2, vector_node(8).vector);

  auto all = engine->scan_nodes();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(ids_of(*all), (std::vector<u128>{1, 2, 7, 8}));
  const UnifiedNode& n1 = (*all)[0];
  EXPECT_EQ(n1.vector, plain.vector);
  EXPECT_EQ(n1.bitset.words, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(n1.confidence_score, 0.75f);
  EXPECT_EQ(n1.fields, plain.fields);
  EXPECT_EQ((*all)[1].vector, vector_node(2).vector);
  // Without a vector: an empty float list, and no rescue from the index.
  EXPECT_EQ((*all)[2].vector, VectorRepresentations::full({}));
  EXPECT_EQ((*all)[3].vector, codes.vector);
  // Scans count no access and cache nothing.
  EXPECT_EQ(testing::EngineInternals::quantization_governor(*engine).size(), 0u);
  EXPECT_EQ(cached(1), std::nullopt);
}

TEST_F(EngineScan, CursorsResumeAfterTheLastKey) {
  // Ids whose little-endian keys sort apart from their numbers: 256 (00 01 ..) comes before 1.
  for (u128 id : {0, 1, 2, 256, 257, 512}) store(vector_node(id));
  struct Case {
    std::string_view cursor;
    uint64_t limit;
    std::vector<u128> ids;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {"", 2, {0, 256}, "256"},
      {"256", 2, {512, 1}, "1"},
      {"+256", 2, {512, 1}, "1"},
      {"1", 2, {257, 2}, "2"},
      {"2", 2, {}, std::nullopt},
      {"257", 5, {2}, std::nullopt},  // ended by the store, not the limit
      {"", 6, {0, 256, 512, 1, 257, 2}, "2"},
      // Text that is no number resumes after id 0.
      {"x", 10, {256, 512, 1, 257, 2}, std::nullopt},
      {"-1", 10, {256, 512, 1, 257, 2}, std::nullopt},
      {"+", 10, {256, 512, 1, 257, 2}, std::nullopt},
      {"340282366920938463463374607431768211456", 10, {256, 512, 1, 257, 2}, std::nullopt},  // 2^128
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cursor) + " limit " + std::to_string(c.limit));
    auto page = engine->scan_nodes_page(c.cursor, c.limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(ids_of(page->nodes), c.ids);
    EXPECT_EQ(page->next_cursor, c.next);
  }
}

TEST_F(EngineScan, PagingOneNodeAtATimeYieldsEachOnce) {
  constexpr u128 kNodes = 1000;
  for (u128 id = 1; id <= kNodes; ++id) store(vector_node(id));
  std::vector<u128> seen;
  std::string cursor;
  for (int pages = 0; pages <= int(kNodes) + 1; ++pages) {
    auto page = engine->scan_nodes_page(cursor, 1);
    ASSERT_TRUE(page.has_value());
    for (const UnifiedNode& n : page->nodes) seen.push_back(n.id);
    if (!page->next_cursor) break;
    cursor = *page->next_cursor;
  }
  std::vector<u128> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  std::vector<u128> expected;
  for (u128 id = 1; id <= kNodes; ++id) expected.push_back(id);
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace quelm::engine_scan_test
