/*
 * Drives a tracker of open snapshots against a visible sequence counter set by hand, so the
 * watermark can be checked number by number. Opening records the visible number of that moment,
 * destroying the nonce closes it, and a collection moves the watermark to one below the oldest
 * number still held or, with none held, one below the visible number. Each test declares the
 * counter, then the tracker, then the nonces, so they are destroyed in reverse.
 */
#include "store/ostrel/snapshot_tracker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quelm::ostrel::snapshot_tracker_test {
namespace {

TEST(SnapshotTrackerTest, WatermarkWithoutSnapshotsIsOneBelowVisible) {
  store::SequenceNumberCounter visible(0);
  SnapshotTracker t(visible);
  t.gc();
  EXPECT_EQ(t.gc_watermark(), 0u);  // 0 stays 0
  visible.set(100);
  t.gc();
  EXPECT_EQ(t.gc_watermark(), 99u);
}

TEST(SnapshotTrackerTest, OpenSnapshotHoldsTheWatermarkUntilClosedAndPassed) {
  store::SequenceNumberCounter visible(40);
  SnapshotTracker t(visible);
  std::optional<SnapshotNonce> s = t.open();
  EXPECT_EQ(s->seqno(), 40u);
  visible.set(100);
  t.gc();
  // The open snapshot at 40 caps the watermark at 39, though the visible number alone would give
  // 99.
  EXPECT_EQ(t.gc_watermark(), 39u);
  s.reset();
  EXPECT_EQ(t.open_count(40), 0u);  // closed, kept until a collection
  t.gc();
  EXPECT_EQ(t.open_count(40), std::nullopt);
  EXPECT_EQ(t.gc_watermark(), 99u);
}

TEST(SnapshotTrackerTest, SharedEntriesAndAClosedSnapshotAtTheVisibleNumber) {
  store::SequenceNumberCounter visible(50);
  SnapshotTracker t(visible);
  std::optional<SnapshotNonce> a = t.open();
  std::optional<SnapshotNonce> b = t.open();
  EXPECT_EQ(t.open_count(50), 2u);
  EXPECT_EQ(t.entry_count(), 1u);
  a.reset();
  EXPECT_EQ(t.open_count(50), 1u);
  visible.set(60);
  t.gc();
  EXPECT_EQ(t.gc_watermark(), 49u);
  b.reset();
  visible.set(50);  // nothing has passed 50 yet
  t.gc();
  // The entry stays at count zero because a new snapshot would still open at 50.
  EXPECT_EQ(t.open_count(50), 0u);
  EXPECT_EQ(t.gc_watermark(), 49u);
  visible.set(51);
  t.gc();
  EXPECT_EQ(t.entry_count(), 0u);
  EXPECT_EQ(t.gc_watermark(), 50u);
}

TEST(SnapshotTrackerTest, WatermarkNeverMovesBackwards) {
  store::SequenceNumberCounter visible(100);
  SnapshotTracker t(visible);
  t.gc();
  EXPECT_EQ(t.gc_watermark(), 99u);
  visible.set(10);  // an older snapshot number appears (replay); the watermark stays
  SnapshotNonce s = t.open();
  t.gc();
  EXPECT_EQ(t.gc_watermark(), 99u);
}

TEST(SnapshotTrackerTest, EveryTenThousandthCloseCollects) {
  store::SequenceNumberCounter visible(100);
  SnapshotTracker t(visible);
  std::vector<SnapshotNonce> open;
  for (int i = 0; i < 10'000; ++i) open.push_back(t.open());
  while (open.size() > 1) open.pop_back();  // 9,999 closes
  EXPECT_EQ(t.gc_watermark(), 0u);
  // Raised before the last close, so its collection finds 100 passed, drops the shared entry and
  // reaches 200 - 1 = 199.
  visible.set(200);
  open.pop_back();  // the 10,000th close collects on this thread
  EXPECT_EQ(t.gc_watermark(), 199u);
  EXPECT_EQ(t.entry_count(), 0u);
}

TEST(SnapshotTrackerTest, AdvanceAfterRotationOnlyWithoutEntries) {
  store::SequenceNumberCounter visible(30);
  SnapshotTracker t(visible);
  {
    SnapshotNonce s = t.open();
    visible.set(80);
    t.advance_after_rotation();
    // The entry at 30 holds the watermark at 29 instead of 79.
    EXPECT_EQ(t.gc_watermark(), 29u);
  }
  t.advance_after_rotation();
  EXPECT_EQ(t.gc_watermark(), 79u);
}

TEST(SnapshotTrackerTest, ConcurrentOpensAndClosesBalance) {
  store::SequenceNumberCounter visible(1);
  SnapshotTracker t(visible);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5000; ++j) {
        SnapshotNonce s = t.open();
        // Moves the visible number past the one just opened, so it can be collected once closed;
        // the maximum keeps a slower thread from lowering it. The 20,000 closes also trigger
        // collections while other threads open.
        visible.fetch_max(s.seqno() + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  t.gc();
  EXPECT_LE(t.entry_count(), 1u);  // only the newest number may remain
  EXPECT_EQ(t.gc_watermark(), visible.get() - 1);
}

}  // namespace
}  // namespace quelm::ostrel::snapshot_tracker_test
