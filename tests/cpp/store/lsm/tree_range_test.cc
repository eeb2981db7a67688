// Range reads over real trees: a model of every write at every snapshot, with bounds of every
// kind and random mixes of both ends, over memtables and runs of one and several tables on
// several levels; run and table selection by the bounds; damaged blocks; blob trees.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "store/lsm/blob_tree.h"
#include "store/lsm/fake_handles.h"
#include "store/lsm/tree_fixture.h"
#include "testing/temp_dir.h"

namespace quelm::store::tree_range_test {
namespace {

using quelm::testing::TempDir;
using testing::entry;
using testing::flush;
using testing::flush_small;
using testing::Model;
using testing::move_oldest_run;
using testing::open_plain;
using testing::tree_config;

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string pair_label(const std::pair<std::string, std::string>& p) { return p.first + "=" + p.second; }

// Reads `iter` with a random mix of both ends and checks it against `want`.
void expect_mixed_read(RangeIter iter, const Pairs& want, std::mt19937& rng, const std::string& what) {
  // The slice want[lo, hi) is what neither end has yielded yet: a front read takes from lo, a back
  // read from hi. Once the two meet, the iterator must be exhausted whichever end is asked. With
  // three items, front, back, front leaves lo = hi = 2, and the fourth call has to return nothing.
  size_t lo = 0;
  size_t hi = want.size();
  while (true) {
    const bool front = rng() % 2 == 0;
    std::optional<Guard> g = front ? iter.next() : iter.next_back();
    if (!g) {
      ASSERT_EQ(lo, hi) << what << ": ended early, " << (hi - lo) << " left";
      return;
    }
    // Running out and failing are separate outcomes: an empty optional above is the end of the
    // range, while a read error appears only here, when the guard is consumed for its key and
    // value.
    auto kv = std::move(*g).into_inner();
    ASSERT_TRUE(kv) << what << ": " << kv.error().debug();
    // Has to come before the lookup below, which would index outside `want` if the iterator
    // yielded one item too many.
    ASSERT_LT(lo, hi) << what << ": more items than the model";
    const auto& expected = front ? want[lo++] : want[--hi];
    ASSERT_EQ(std::string(kv->key.str()) + "=" + std::string(kv->value.str()), pair_label(expected))
        << what << (front ? " (front)" : " (back)");
  }
}

// The bracket stands before the key at either end, so "[key05 .. (key09" reads as from key05
// inclusive up to, but without, key09.
std::string bound_label(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return fmt::format("[{}", b.key.str());
    case Bound::Kind::Excluded: return fmt::format("({}", b.key.str());
    case Bound::Kind::Unbounded: break;
  }
  return "*";
}

// Takes three draws from `rng` whatever kind comes out, an unbounded one included, so the kind
// does not shift the draws that follow.
Bound random_bound(std::mt19937& rng, const std::vector<std::string>& keys) {
  const int kind = static_cast<int>(rng() % 3);
  // Present keys, and keys between them ("key05x") or beyond them.
  std::string key = keys[rng() % keys.size()];
  // The suffix sorts after digits: "key0x" falls behind "key09" and ahead of "key10", and "key29x"
  // lies past every key.
  if (rng() % 4 == 0) key += "x";
  if (kind == 0) return Bound::included(Slice(key));
  if (kind == 1) return Bound::excluded(Slice(key));
  return Bound::unbounded();
}

// Runs a random history, adds a fixed tail of writes, checks that the resulting tree has the
// wanted shape, and only then compares range reads with the model. Tree and model receive the same
// writes under the same sequence numbers.
TEST(TreeRangeTest, RangeReadsEqualAModelAtEverySnapshot) {
  TempDir dir;
  const Tree tree = open_plain(tree_config(dir.file("tree")));
  const lsm::Config& config = tree.config();
  Model model;
  // The fixed seed makes each run replay the same history. The shape checks further down depend on
  // it, so adding or removing a draw anywhere in the loop can make them fail.
  std::mt19937 rng(40);
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back(fmt::format("key{:02}", i));
  keys.push_back("key0");  // a prefix of other keys
  for (int step = 0; step < 700; ++step) {
    // Out of 100: 62 inserts, 12 tombstones, 8 weak tombstones, 4 flushes, 3 small flushes, 3
    // rotations, 2 level-0 compactions and 6 run moves.
    const int op = static_cast<int>(rng() % 100);
    const std::string& key = keys[rng() % keys.size()];
    if (op < 82) {
      const SeqNo s = *config.seqno.next();
      const ValueType type = op < 62 ? ValueType::Value : op < 74 ? ValueType::Tombstone : ValueType::WeakTombstone;
      // The value names its key and sequence number, such as "key05@17", so a mismatch shows which
      // write was returned in place of the expected one.
      const std::string value = type == ValueType::Value ? fmt::format("{}@{}", key, s) : "";
      const auto r = type == ValueType::Value       ? tree.insert(Slice(key), Slice(value), s)
                     : type == ValueType::Tombstone ? tree.remove(Slice(key), s)
                                                    : tree.remove_weak(Slice(key), s);
      ASSERT_TRUE(r);
      // A snapshot of s + 1 includes the write at s, hence the one added here.
      config.visible_seqno.fetch_max(s + 1);
      model.write(key, s, type, value);
    } else if (op < 86) {
      if (!tree.active_memtable()->is_empty()) flush(tree);
    } else if (op < 89) {
      if (!tree.active_memtable()->is_empty()) flush_small(tree);
    } else if (op < 92) {
      ASSERT_TRUE(tree.rotate_memtable());  // leaves a sealed memtable behind
    } else if (op < 94) {
      testing::compact_level0(tree);
    } else {
      move_oldest_run(tree, 1 + rng() % 5);
    }
  }
  // End with two level-0 runs, then sealed memtables and an active one over the tables.
  for (int i = 0; i < 5; ++i) {
    const std::string& key = keys[rng() % keys.size()];
    const SeqNo s = *config.seqno.next();
    // These writes do not advance visible_seqno themselves; the reads below pass their snapshot
    // explicitly.
    ASSERT_TRUE(tree.insert(Slice(key), Slice("mem"), s));
    model.write(key, s, ValueType::Value, "mem");
    // Write 0 goes out in a small flush and write 1 in a normal one, writes 2 and 3 each end in a
    // sealed memtable, and write 4 stays in the active one.
    if (i == 0) flush_small(tree);
    if (i == 1) flush(tree);
    if (i == 2 || i == 3) {
      ASSERT_TRUE(tree.rotate_memtable());
    }
  }
  const Version v = tree.current_version();
  size_t long_runs = 0;
  size_t deep_levels = 0;
  for (size_t l = 0; l < v.level_count(); ++l) {
    deep_levels += l > 0 && v.level(l).run_count() > 0;
    // Three tables is the least that gives a run a middle table, one that is neither its first nor
    // its last.
    for (const RunPtr& run : v.level(l).runs()) long_runs += run->size() >= 3;
  }
  // These check the setup, not the reads: without this shape the comparisons could pass while
  // leaving whole kinds of sources unread.
  ASSERT_GT(v.level(0).run_count(), 1u);
  ASSERT_GT(deep_levels, 2u);
  ASSERT_GT(long_runs, 2u);
  ASSERT_GT(tree.sealed_memtable_count(), 0u);

  // The counter stands one past the last number drawn, so `end` lies beyond every write.
  const SeqNo end = config.seqno.get() + 1;
  std::vector<SeqNo> snapshots = {0, 1, end, UINT64_MAX};
  // Strides of 1 to 4 sample the numbers in between, about two in five of them.
  for (SeqNo s = 2; s < end; s += 1 + rng() % 4) snapshots.push_back(s);
  for (SeqNo s : snapshots) {
    for (int b = 0; b < 6; ++b) {
      // The first round at each snapshot reads the whole tree. In the others both ends are drawn
      // independently, so start may lie past stop or name the same key; the tree must still return
      // an iterator, and it must agree with the model.
      const Bound start = b == 0 ? Bound::unbounded() : random_bound(rng, keys);
      const Bound stop = b == 0 ? Bound::unbounded() : random_bound(rng, keys);
      auto iter = tree.range(start, stop, s);
      ASSERT_TRUE(iter) << iter.error().debug();
      expect_mixed_read(std::move(*iter), model.range(start, stop, s), rng,
                        fmt::format("{} .. {} at {}", bound_label(start), bound_label(stop), s));
      // A fatal assertion in the helper returns only from the helper, so the test has to stop
      // itself here.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(TreeRangeTest, AnEmptyTreeEndsAtOnceAndLongBoundsAreRefused) {
  TempDir dir;
  const Tree tree = open_plain(tree_config(dir.file("tree")));
  auto iter = tree.range(Bound::unbounded(), Bound::unbounded(), UINT64_MAX);
  ASSERT_TRUE(iter);
  EXPECT_FALSE(iter->next());
  EXPECT_FALSE(iter->next_back());

  const std::string longest(kMaxUserKeyLen, 'k');
  EXPECT_TRUE(tree.range(Bound::included(Slice(longest)), Bound::unbounded(), 1));
  const std::string too_long(kMaxUserKeyLen + 1, 'k');
  // Only one end is too long in each pair, so the check on each end is proven separately. The
  // refusal comes from range() itself, not as an item of the iterator.
  for (const auto& [start, end] : {std::pair{Bound::included(Slice(too_long)), Bound::unbounded()},
                                   std::pair{Bound::unbounded(), Bound::excluded(Slice(too_long))}}) {
    auto refused = tree.range(start, end, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), Error(invalid_input("keys can be 65535 bytes in length")).debug());
  }
}

// The keys an internal range yields, front to back.
std::vector<std::string> keys_of(TreeIter iter) {
  // An error is recorded as the word "error" and ends the list, so a result of just {"error"}
  // means that no key came out before it.
  std::vector<std::string> out;
  while (true) {
    // Two layers: a false outer value is a failed read, and an empty inner one is the end of the
    // range.
    IterItem item = iter.next();
    if (!item) {
      out.push_back("error");
      return out;
    }
    if (!*item) return out;
    out.emplace_back((*item)->key.user_key.str());
  }
}

TEST(TreeRangeTest, RunsAreReadOnlyWhereTheyCanHoldKeysInTheBounds) {
  TempDir dir;
  const Tree tree = open_plain(tree_config(dir.file("tree")));
  // Writes an actual table with each key at sequence number 1, which the reads at 2 below can see.
  auto real = [&](std::vector<std::string> keys) {
    std::vector<InternalValue> entries;
    for (const std::string& k : keys) entries.push_back(entry(k, 1, "v" + k));
    return testing::write_table(tree, entries);
  };
  // A table that is not a file: reading it gives an error item, so any source built over it
  // shows up in the result.
  const TablePtr poison = testing::table(99, "a", "c");
  const TablePtr def = real({"d", "e", "f"});
  const TablePtr ghi = real({"g", "h", "i"});
  const TablePtr jkl = real({"j", "k", "l"});
  // The tables stand in key order without overlap: a-c, d-f, g-i, j-l. The second run is a lone
  // unreadable table, x-z, so selection is also tested for a run of one.
  const auto run = std::make_shared<const store::Run>(std::vector<TablePtr>{poison, def, ghi, jkl});
  const auto single = std::make_shared<const store::Run>(std::vector<TablePtr>{testing::table(98, "x", "z")});
  // All slots share one empty level. The lines below replace the pointers in slots 1 and 2, which
  // leaves the shared level untouched.
  std::vector<LevelPtr> levels(Version::kDefaultLevelCount, std::make_shared<const Level>());
  levels[1] = std::make_shared<const Level>(std::vector<RunPtr>{run});
  levels[2] = std::make_shared<const Level>(std::vector<RunPtr>{single});
  const Version v = Version::from_levels(1, TreeType::Standard, levels, std::make_shared<const BlobFileList>(),
                                         std::make_shared<const FragmentationMap>());
  // The memtables are empty, so whatever a range yields comes from the tables.
  const SuperVersion sv{std::make_shared<Memtable>(5), std::make_shared<const SealedMemtables>(), v, 1};

  struct Case {
    Bound start, end;
    std::vector<std::string> want;
  };
  // The edges matter most: excluding "c" or "x" must leave out the table that ends or starts on
  // that key, while including it must bring the table in. For "l" to "x" the error is expected
  // ahead of "l", although "l" sorts first.
  const std::vector<Case> cases = {
      {Bound::included(Slice("e")), Bound::included(Slice("h")), {"e", "f", "g", "h"}},
      {Bound::excluded(Slice("c")), Bound::excluded(Slice("x")), {"d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      {Bound::excluded(Slice("d")), Bound::excluded(Slice("j")), {"e", "f", "g", "h", "i"}},
      {Bound::included(Slice("m")), Bound::excluded(Slice("x")), {}},  // between the runs' tables
      {Bound::included(Slice("c")), Bound::included(Slice("d")), {"error"}},
      {Bound::unbounded(), Bound::excluded(Slice("d")), {"error"}},
      {Bound::included(Slice("l")), Bound::included(Slice("x")), {"error"}},
  };
  for (const Case& c : cases) {
    auto iter = Tree::create_internal_range(sv, c.start, c.end, 2);
    ASSERT_TRUE(iter);
    EXPECT_EQ(keys_of(std::move(*iter)), c.want) << bound_label(c.start) << " .. " << bound_label(c.end);
  }

  // Backward through all three real tables, the middle one read without bounds.
  auto iter = Tree::create_internal_range(sv, Bound::included(Slice("e")), Bound::included(Slice("k")), 2);
  ASSERT_TRUE(iter);
  std::vector<std::string> back;
  while (true) {
    IterItem item = iter->next_back();
    ASSERT_TRUE(item);
    if (!*item) break;
    back.emplace_back((*item)->key.user_key.str());
  }
  EXPECT_EQ(back, (std::vector<std::string>{"k", "j", "i", "h", "g", "f", "e"}));
}

TEST(TreeRangeTest, AnExtraMemtableIsReadAtItsOwnSequenceNumber) {
  TempDir dir;
  const Tree tree = open_plain(tree_config(dir.file("tree")));
  ASSERT_TRUE(tree.insert(Slice("a"), Slice("tree"), 1));
  auto extra = std::make_shared<Memtable>(100);
  extra->insert(entry("a", 10, "extra-new"));
  extra->insert(entry("b", 3, "extra-old"));
  // The tree's memtables at 5 see "a"@1; the extra memtable at 4 sees only "b"@3.
  auto iter = Tree::create_internal_range(tree.newest_super_version(), Bound::unbounded(), Bound::unbounded(), 5,
                                          ExtraMemtable{extra, 4});
  ASSERT_TRUE(iter);
  EXPECT_EQ(keys_of(std::move(*iter)), (std::vector<std::string>{"a", "b"}));
  auto newer = Tree::create_internal_range(tree.newest_super_version(), Bound::unbounded(), Bound::unbounded(), 5,
                                           ExtraMemtable{extra, 11});
  ASSERT_TRUE(newer);
  IterItem first = newer->next();
  ASSERT_TRUE(first && *first);
  // The entry at 10 is above the tree's 5 but below the extra memtable's own 11, so it must be
  // seen, and it comes ahead of the tree's older "a".
  EXPECT_EQ((*first)->value.str(), "extra-new");
}

TEST(TreeRangeTest, ADamagedBlockMidRangeIsAnErrorItem) {
  TempDir dir;
  std::string table_path;
  constexpr int kKeys = 400;
  {
    // Lives only in this scope, so the tree is closed before its file is altered; the path is kept
    // outside for that.
    const Tree tree = open_plain(tree_config(dir.file("tree")));
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_TRUE(tree.insert(Slice(fmt::format("key{:04}", i)), Slice(std::string(100, 'v')), SeqNo(i)));
    }
    flush(tree);
    const TablePtr t = tree.current_version().level(0).runs().front()->tables().front();
    table_path = open_table_of(*t)->path();
    // With this many blocks, damage a third of the way into the file leaves readable entries on
    // both sides, which the forward and backward reads each need.
    ASSERT_GT(open_table_of(*t)->metadata().data_block_count, 8u);
  }
  // One byte in the middle of the data blocks.
  std::fstream f(table_path, std::ios::in | std::ios::out | std::ios::binary);
  const std::streamoff middle = static_cast<std::streamoff>(std::filesystem::file_size(table_path) / 3);
  f.seekg(middle);
  char byte = 0;
  f.read(&byte, 1);
  // Reading moved the position, which a file stream shares between reads and writes; without this
  // seek the next byte would be the one overwritten.
  f.seekp(middle);
  // XOR with a nonzero constant changes the byte whatever it was.
  byte = static_cast<char>(byte ^ 0x5A);
  f.write(&byte, 1);
  f.close();

  const Tree tree = open_plain(tree_config(dir.file("tree")));
  for (const bool forward : {true, false}) {
    auto iter = tree.range(Bound::unbounded(), Bound::unbounded(), UINT64_MAX);
    ASSERT_TRUE(iter);
    int good = 0;
    bool failed = false;
    while (std::optional<Guard> g = forward ? iter->next() : iter->next_back()) {
      if (!std::move(*g).into_inner()) {
        failed = true;
        break;
      }
      ++good;
    }
    EXPECT_TRUE(failed) << (forward ? "forward" : "backward");
    // Entries ahead of the damage must still come out, from either end, and the failure must
    // arrive before all 400 are read.
    EXPECT_GT(good, 0);
    EXPECT_LT(good, kKeys);
  }
}

TEST(TreeRangeTest, ABlobTreeRangeResolvesSeparatedValues) {
  TempDir dir;
  lsm::Config config = tree_config(dir.file("blob"));
  config.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, 64, 0.5f, 0.5f, CompressionType::Lz4};
  auto opened = lsm::open_tree(std::move(config));
  ASSERT_TRUE(opened) << opened.error().debug();
  // Borrowed from `opened`, which has to outlive every use of it.
  const BlobTree& blob = *opened->as_blob();
  Model model;
  std::mt19937 rng(3);
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(fmt::format("k{:02}", i));
  SeqNo seqno = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& k : keys) {
      // Skips about a third of the keys each round, so some keys have their newest value in an
      // earlier flush than others.
      if (rng() % 3 == 0) continue;
      // Values come to 13 or 203 bytes with the key, on either side of the 64 in the options. The
      // leading letter tells the rounds apart.
      const std::string value = std::string(rng() % 2 ? 10 : 200, char('a' + round)) + k;
      ASSERT_TRUE(blob.insert(Slice(k), Slice(value), seqno));
      model.write(k, seqno++, ValueType::Value, value);
    }
    // Held to the end of the round, across both the rotation and the flush.
    const auto lock = blob.index().get_flush_lock();
    ASSERT_TRUE(blob.index().rotate_memtable());
    auto flushed = blob.flush(0);
    ASSERT_TRUE(flushed) << flushed.error().debug();
  }
  // Without a blob file the reads below would never have a separated value to resolve.
  ASSERT_GT(blob.index().current_version().blob_files()->size(), 0u);
  // Nothing written yet, half of the writes, and all of them: `seqno` is now one past the last
  // number used.
  for (SeqNo s : {SeqNo(0), seqno / 2, seqno}) {
    auto iter = blob.range(Bound::included(Slice("k05")), Bound::unbounded(), s);
    ASSERT_TRUE(iter);
    expect_mixed_read(std::move(*iter), model.range(Bound::included(Slice("k05")), Bound::unbounded(), s), rng,
                      fmt::format("at {}", s));
  }
}

}  // namespace
}  // namespace quelm::store::tree_range_test
