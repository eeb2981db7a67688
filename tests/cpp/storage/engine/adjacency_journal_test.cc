// The adjacency journal answers for a run of holds only when every hold in it noted its nodes:
// a hold that noted nothing, a hold forgotten, or more nodes than asked for, and the caller
// must build its snapshot whole.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "storage/engine/adjacency_journal.h"

namespace quelm::adjacency_journal_test {
namespace {

using Ids = std::vector<u128>;
const u128 a = make_u128(0, 1), b = make_u128(0, 2), c = make_u128(7, 0);

TEST(AdjacencyJournal, AnswersOnlyForRunsEveryHoldNoted) {
  AdjacencyJournal journal;
  journal.note(1, Ids{a});  // before any snapshot: not kept
  EXPECT_EQ(journal.written_between(0, 2, 10), std::nullopt);

  journal.forget_before(2);
  journal.note(3, Ids{c, a});
  journal.note(3, Ids{b});  // one hold noting twice
  journal.note(5, Ids{a});
  // hold 7 notes nothing
  journal.note(9, Ids{b});
  struct Case {
    uint64_t from, to;
    size_t most;
    std::optional<Ids> want;
  };
  const Case cases[] = {
      {2, 2, 10, Ids{}},           // no hold between
      {2, 4, 10, Ids{a, b, c}},    // distinct, ascending
      {2, 6, 10, Ids{a, b, c}},
      {4, 6, 10, Ids{a}},
      {2, 6, 2, std::nullopt},     // more than asked for
      {2, 8, 10, std::nullopt},    // hold 7 noted nothing
      {6, 10, 10, std::nullopt},
      {8, 10, 10, Ids{b}},
      {0, 4, 10, std::nullopt},    // hold 1 came before the journal kept notes
  };
  for (const Case& k : cases)
    EXPECT_EQ(journal.written_between(k.from, k.to, k.most), k.want) << k.from << ".." << k.to;

  journal.forget_before(8);
  EXPECT_EQ(journal.written_between(2, 4, 10), std::nullopt);
  EXPECT_EQ(journal.written_between(8, 10, 10), Ids{b});
}

TEST(AdjacencyJournal, TooManyNodesForgetTheHoldsSoFar) {
  AdjacencyJournal journal;
  journal.forget_before(0);
  journal.note(1, Ids{a});
  journal.note(3, Ids(AdjacencyJournal::kMaxIds, b));
  journal.note(3, Ids{c});  // the rest of the forgotten hold
  journal.note(5, Ids{c});
  EXPECT_EQ(journal.written_between(0, 2, 10), std::nullopt);
  EXPECT_EQ(journal.written_between(0, 6, 10), std::nullopt);
  EXPECT_EQ(journal.written_between(4, 6, 10), Ids{c});
}

}  // namespace
}  // namespace quelm::adjacency_journal_test
