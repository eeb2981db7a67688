// The scalar index's id list against a plain vector that erases by walking: the same ids in the
// same order after every push and removal, on lists short and long, with repeated ids, across
// the packs that close removed places and the point where a list starts (and stops) keeping
// its table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "storage/secondary/scalar_id_list.h"

namespace quelm::scalar_id_list_test {
namespace {

// Runs `ops` random operations (a push with probability push_share, else a removal of an id
// drawn from the pool) on a list and on the model, comparing them after each.
void run_against_model(uint64_t seed, uint64_t pool, double push_share, size_t ops, size_t fill) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> pick(1, pool);
  std::bernoulli_distribution push(push_share);
  ScalarIdList list;
  std::vector<u128> model;
  for (size_t i = 0; i < fill; ++i) {
    const u128 id = pick(rng);
    list.push_back(id);
    model.push_back(id);
  }
  bool was_tabled = false;
  for (size_t op = 0; op < ops; ++op) {
    const u128 id = pick(rng);
    if (push(rng)) {
      list.push_back(id);
      model.push_back(id);
    } else {
      const size_t expected = std::erase(model, id);
      ASSERT_EQ(list.erase(id), expected) << "seed " << seed << " op " << op;
    }
    ASSERT_EQ(list.size(), model.size()) << "seed " << seed << " op " << op;
    ASSERT_EQ(list.empty(), model.empty());
    ASSERT_EQ(list.ids(), model) << "seed " << seed << " op " << op;
    was_tabled = was_tabled || list.tabled();
  }
  // Every case that starts long reaches the table.
  if (fill >= ScalarIdList::kTableFrom) {
    EXPECT_TRUE(was_tabled) << "seed " << seed;
  }
}

TEST(ScalarIdList, MatchesAWalkedVectorThroughPushesRemovalsAndPacks) {
  struct Case {
    const char* name;
    uint64_t pool;      // ids drawn from 1..pool: a small pool repeats ids
    double push_share;  // the share of pushes among the operations
    size_t ops;
    size_t fill;        // pushes before the mixed operations
  };
  const Case cases[] = {
      {"short list, walked", 20, 0.5, 400, 10},
      {"at the table's length", 40, 0.5, 600, ScalarIdList::kTableFrom},
      {"long, ids repeated", 50, 0.5, 3000, 400},
      {"long, ids distinct, drained", 100000, 0.1, 2500, 2000},
      {"grows while removed from", 5000, 0.75, 4000, 100},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 3; ++run) run_against_model(seed++, c.pool, c.push_share, c.ops, c.fill);
  }
}

TEST(ScalarIdList, RemovingInWriteOrderDrainsALongListAndKeepsTheRestInOrder) {
  constexpr uint64_t n = 1000;
  ScalarIdList list;
  for (uint64_t id = 1; id <= n; ++id) list.push_back(id);
  list.push_back(7);  // listed twice, far apart
  for (uint64_t id = 1; id <= n / 2; ++id) ASSERT_EQ(list.erase(id), id == 7 ? 2u : 1u) << id;
  std::vector<u128> rest;
  for (uint64_t id = n / 2 + 1; id <= n; ++id) rest.push_back(id);
  EXPECT_EQ(list.ids(), rest);
  // An id written again after its removal comes last, as a new write.
  list.push_back(3);
  rest.push_back(3);
  EXPECT_EQ(list.ids(), rest);
  for (uint64_t id = 1; id <= n; ++id) list.erase(id);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.tabled());  // packed empty: nothing kept
  EXPECT_EQ(list.erase(5), 0u);
}

}  // namespace
}  // namespace quelm::scalar_id_list_test
