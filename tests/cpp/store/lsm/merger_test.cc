// The merge machinery of range reads and flushes: the interval heap against a sorted model,
// the Merger's two ends over sources that end, fail, or meet in the middle, and the MvccStream
// keeping one version per key when the two ends meet inside a key.
#include "store/lsm/merger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <set>

#include "store/lsm/mvcc_stream.h"
#include "store/lsm/tree_fixture.h"

namespace quelm::store::merger_test {
namespace {

using testing::entry;

struct IntLess {
  bool operator()(int a, int b) const { return a < b; }
};

TEST(IntervalHeapTest, PopsTheSmallestAndLargestLikeASortedMultiset) {
  std::mt19937 rng(40);
  for (int round = 0; round < 50; ++round) {
    IntervalHeap<int, IntLess> heap;
    std::multiset<int> model;
    for (int op = 0; op < 400; ++op) {
      const int r = static_cast<int>(rng() % 10);
      if (r < 5 || model.empty()) {
        const int v = static_cast<int>(rng() % 50);  // duplicates on purpose
        heap.push(v);
        model.insert(v);
      } else if (r < 7) {
        ASSERT_EQ(heap.pop_min(), *model.begin());
        model.erase(model.begin());
      } else {
        ASSERT_EQ(heap.pop_max(), *model.rbegin());
        model.erase(std::prev(model.end()));
      }
      ASSERT_EQ(heap.size(), model.size());
      if (!model.empty()) {
        ASSERT_EQ(heap.min(), *model.begin());
        ASSERT_EQ(heap.max(), *model.rbegin());
      }
    }
  }
}

// A source over a list of items (entries or errors), read from either end.
class ListSource final : public DoubleEndedSource {
 public:
  explicit ListSource(std::vector<IterItem> items) : items_(std::move(items)), back_(items_.size()) {}
  IterItem next() override { return front_ == back_ ? IterItem(std::nullopt) : std::move(items_[front_++]); }
  IterItem next_back() override { return front_ == back_ ? IterItem(std::nullopt) : std::move(items_[--back_]); }

 private:
  std::vector<IterItem> items_;
  size_t front_ = 0;  // the items not yet read are [front_, back_)
  size_t back_;
};

std::vector<std::unique_ptr<DoubleEndedSource>> sources_of(std::vector<std::vector<IterItem>> lists) {
  std::vector<std::unique_ptr<DoubleEndedSource>> out;
  for (auto& l : lists) out.push_back(std::make_unique<ListSource>(std::move(l)));
  return out;
}

std::string label(const IterItem& item) {
  if (!item) return "error";
  if (!*item) return "end";
  return fmt::format("{}:{}", (*item)->key.user_key.str(), (*item)->key.seqno);
}

TEST(MergerTest, MixedEndsYieldEveryEntryOnceInOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t source_count = 1 + rng() % 6;
    std::vector<std::vector<IterItem>> lists(source_count);
    std::vector<InternalValue> all;
    SeqNo seqno = 1;
    for (auto& list : lists) {
      std::set<std::pair<std::string, SeqNo>> keys;
      const size_t n = rng() % 8;
      for (size_t i = 0; i < n; ++i) keys.insert({std::string(1, char('a' + rng() % 6)), seqno++});
      std::vector<InternalValue> sorted;
      for (const auto& [k, s] : keys) sorted.push_back(entry(k, s));
      std::sort(sorted.begin(), sorted.end());
      for (const InternalValue& e : sorted) {
        list.push_back(e);
        all.push_back(e);
      }
    }
    std::sort(all.begin(), all.end());
    Merger<DoubleEndedSource> merger(sources_of(std::move(lists)));
    size_t lo = 0;
    size_t hi = all.size();
    while (lo < hi) {
      const bool front = rng() % 2 == 0;
      const IterItem got = front ? merger.next() : merger.next_back();
      ASSERT_TRUE(got && *got);
      ASSERT_EQ(label(got), label(front ? all[lo++] : all[--hi])) << "round " << round;
    }
    EXPECT_EQ(label(merger.next()), "end");
    EXPECT_EQ(label(merger.next_back()), "end");
  }
}

TEST(MergerTest, AnErrorTakesThePlaceOfThePoppedEntry) {
  // The second source fails after its first entry: "b:2" is popped, its refill fails, the
  // error comes out instead of it and the rest of the merge goes on.
  std::vector<std::vector<IterItem>> lists = {
      {entry("a", 1), entry("c", 3)},
      {entry("b", 2), store::fail(Error::unrecoverable())},
  };
  Merger<DoubleEndedSource> merger(sources_of(std::move(lists)));
  EXPECT_EQ(label(merger.next()), "a:1");
  EXPECT_EQ(label(merger.next()), "error");
  EXPECT_EQ(label(merger.next()), "c:3");

  // An error while priming is handed out at once.
  Merger<DoubleEndedSource> failing(sources_of({{entry("a", 1)}, {store::fail(Error::unrecoverable())}}));
  EXPECT_EQ(label(failing.next()), "error");
}

TEST(MvccStreamTest, KeepsTheNewestVersionWhenTheEndsMeetInsideAKey) {
  // Versions of "k" come out newest first from the front and oldest first from the back.
  auto make = [] {
    return MvccStream(Merger<DoubleEndedSource>(sources_of({
        {entry("j", 9), entry("k", 8), entry("k", 5), entry("l", 2)},
        {entry("k", 7, "v", ValueType::Tombstone), entry("k", 3)},
    })));
  };
  {
    MvccStream s = make();
    EXPECT_EQ(label(s.next_back()), "l:2");
    EXPECT_EQ(label(s.next_back()), "k:8");
    EXPECT_EQ(label(s.next()), "j:9");
    EXPECT_EQ(label(s.next()), "end");
    EXPECT_EQ(label(s.next_back()), "end");
  }
  {
    MvccStream s = make();
    EXPECT_EQ(label(s.next()), "j:9");
    EXPECT_EQ(label(s.next()), "k:8");
    EXPECT_EQ(label(s.next_back()), "l:2");
    EXPECT_EQ(label(s.next_back()), "end");
    EXPECT_EQ(label(s.next()), "end");
  }
  {
    // The back peeks past "k" into the item the front left waiting.
    MvccStream s = make();
    EXPECT_EQ(label(s.next()), "j:9");
    EXPECT_EQ(label(s.next_back()), "l:2");
    EXPECT_EQ(label(s.next_back()), "k:8");
    EXPECT_EQ(label(s.next()), "end");
  }
}

TEST(MvccStreamTest, AnErrorReplacesTheVersionHeld) {
  // From the front, "k:8" is held while older versions are skipped; the merge then fails.
  MvccStream forward(Merger<DoubleEndedSource>(
      sources_of({{entry("k", 8)}, {entry("k", 5), store::fail(Error::unrecoverable())}})));
  EXPECT_EQ(label(forward.next()), "error");

  // From the back, "k:3" is held while the stream looks for a newer version of "k".
  MvccStream backward(Merger<DoubleEndedSource>(
      sources_of({{entry("k", 3)}, {store::fail(Error::unrecoverable()), entry("k", 9)}})));
  EXPECT_EQ(label(backward.next_back()), "error");
}

}  // namespace
}  // namespace quelm::store::merger_test
