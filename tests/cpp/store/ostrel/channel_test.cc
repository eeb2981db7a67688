// The workers' channel and the flush queue: capacity, waiting and giving-up sends, a gone
// receiver, and a shutdown that closes the channel while workers re-send into it.
#include "store/ostrel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "database_fixture.h"
#include "store/ostrel/flush_manager.h"
#include "store/ostrel/worker_pool.h"

namespace quelm::ostrel::channel_test {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, FullChannelDropsOfferedAndHoldsWaitingSends) {
  auto [tx, rx] = Channel<int>::bounded(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.try_send(i));
  EXPECT_FALSE(tx.try_send(99)) << "a full channel drops an offered message";
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send(3); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "a send waits while the channel is full";
  EXPECT_EQ(rx.recv(), 0);
  EXPECT_TRUE(blocked.get());
  // First in, first out; the dropped message never arrives.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ChannelTest, GoneReceiverEndsSendsWithoutWaiting) {
  auto [tx, rx] = Channel<int>::bounded(1);
  EXPECT_TRUE(tx.send(1));
  auto blocked = std::async(std::launch::async, [tx = tx] { return tx.send(2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(blocked.get()) << "the waiting send sees the receiver go";
  EXPECT_FALSE(tx.send(3));
  EXPECT_FALSE(tx.try_send(4));
}

// Shutdown takes what the workers left: every queued message at once, in order, a send
// waiting for room gets it, and the keyspace handles go with the taken messages.
TEST(ChannelTest, TakeAllEmptiesTheChannelAndMakesRoom) {
  quelm::ostrel::testing::StoreFixture fx;
  const Keyspace ks = quelm::ostrel::testing::must(fx.db.keyspace("a"));
  auto [tx, rx] = Channel<WorkerMessage>::bounded(2);
  EXPECT_TRUE(tx.try_send(worker_message::Rotate{ks, 1}));
  EXPECT_TRUE(tx.try_send(worker_message::Compact{ks}));
  const long held = ks.inner().use_count();
  auto blocked = std::async(std::launch::async, [tx = tx] { return tx.send(worker_message::Close{}); });
  {
    const std::deque<WorkerMessage> taken = rx.take_all();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].index(), 3u);
    EXPECT_EQ(taken[1].index(), 1u);
  }
  EXPECT_TRUE(blocked.get()) << "the waiting send is woken by the room taken";
  EXPECT_EQ(ks.inner().use_count(), held - 2) << "the taken messages let their keyspace handles go";
  ASSERT_TRUE(tx.try_send(worker_message::Flush{}));
  const std::deque<WorkerMessage> rest = rx.take_all();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].index(), 2u) << "the message sent after the take comes first";
  EXPECT_EQ(rest[1].index(), 0u);
  EXPECT_TRUE(rx.take_all().empty());
}

TEST(ChannelTest, CloseWakesEveryReceiverAndRefusesSends) {
  auto [tx, rx] = Channel<int>::bounded(4);
  std::vector<std::future<std::optional<int>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [rx = rx] { return rx.recv(); }));
  std::this_thread::sleep_for(20ms);
  tx.close();
  for (auto& w : waiting) EXPECT_EQ(w.get(), std::nullopt);
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.try_send(1));
}

// Workers take messages and offer each one back (as they re-send Compact and Flush); the
// channel is kept full. Shutdown then closes it: every worker must end.
TEST(ChannelTest, WorkersResendingIntoFullChannelFinishAtShutdown) {
  auto [tx, rx] = Channel<WorkerMessage>::bounded(WorkerPool::kChannelCapacity);
  while (tx.try_send(worker_message::Flush{})) {
  }
  std::atomic<uint64_t> handled{0};
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::async(std::launch::async, [&, tx = tx, rx = rx] {
      while (auto m = rx.recv()) {
        if (std::holds_alternative<worker_message::Close>(*m)) return;
        handled.fetch_add(1);
        (void)tx.try_send(worker_message::Flush{});  // dropped when full: Flush is idempotent
        (void)tx.try_send(worker_message::Flush{});
      }
    }));
  }
  std::this_thread::sleep_for(20ms);
  // Shutdown: Close offered (dropped when full), then the channel closed.
  (void)tx.try_send(worker_message::Close{});
  tx.close();
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a worker hung at shutdown";  // guard only
  }
  EXPECT_GT(handled.load(), 0u);
}

TEST(ChannelTest, FlushQueueWaitsAtCapacity) {
  quelm::ostrel::testing::StoreFixture fx;
  const Keyspace ks = quelm::ostrel::testing::must(fx.db.keyspace("a"));
  FlushManager manager;
  for (size_t i = 0; i < FlushManager::kCapacity; ++i) manager.enqueue(std::make_shared<FlushTask>(FlushTask{ks}));
  auto extra = std::async(std::launch::async,
                          [&] { manager.enqueue(std::make_shared<FlushTask>(FlushTask{ks})); });
  EXPECT_EQ(extra.wait_for(50ms), std::future_status::timeout) << "the 1001st task waits";
  EXPECT_TRUE(manager.take());
  extra.get();
  EXPECT_EQ(manager.len(), FlushManager::kCapacity);
}

TEST(ChannelTest, WorkerMessageDebugForms) {
  quelm::ostrel::testing::StoreFixture fx;
  const Keyspace ks = quelm::ostrel::testing::must(fx.db.keyspace("a\"b"));
  EXPECT_EQ(worker_message_debug(worker_message::Flush{}), "WorkerMessage:Flush");
  EXPECT_EQ(worker_message_debug(worker_message::Close{}), "WorkerMessage:Close");
  EXPECT_EQ(worker_message_debug(worker_message::Compact{ks}), "WorkerMessage:Compact(\"a\\\"b\")");
  EXPECT_EQ(worker_message_debug(worker_message::Rotate{ks, 7}), "WorkerMessage:Rotate(\"a\\\"b\", 7)");
  EXPECT_EQ(WorkerMessage(worker_message::Rotate{ks, 7}).index(), 3u);
}

}  // namespace
}  // namespace quelm::ostrel::channel_test
