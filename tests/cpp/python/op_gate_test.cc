/*
 * Checks a gate that counts calls in progress and lets a closer wait for them to finish. try_enter
 * hands out a guard, and the call counts as in flight until that guard is destroyed. drain first
 * marks the gate as closing, which refuses new guards, and then waits for the count to reach zero.
 * The later tests run drain on other threads to check that order under contention.
 */
#include "op_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quelm::py::op_gate_test {
namespace {

using namespace std::chrono_literals;

// Waits until `drain` has begun on another thread.
void wait_until_closing(const OpGate& gate) {
  while (!gate.closing()) std::this_thread::sleep_for(1ms);
}

TEST(OpGateTest, CountsGuardsAndRefusesOnceClosing) {
  auto gate = OpGate::make();
  {
    auto a = gate->try_enter();
    auto b = gate->try_enter();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gate->in_flight(), 2u);
    // Ownership of the entry moves along with the guard. If the moved-from guard also left the
    // gate, the count checked after this block would be wrong.
    std::optional<OpGuard> moved = std::move(a);  // a moved-from guard leaves nothing
  }
  EXPECT_EQ(gate->in_flight(), 0u);
  gate->drain();  // nothing in flight: returns at once
  EXPECT_TRUE(gate->closing());
  EXPECT_FALSE(gate->try_enter());
  gate->drain();  // a second close is harmless
  EXPECT_FALSE(gate->try_enter());
}

TEST(OpGateTest, DrainWaitsForTheCallInFlightAndRefusesNewOnes) {
  auto gate = OpGate::make();
  auto guard = gate->try_enter();
  std::atomic<bool> released{false};
  auto drained = std::async(std::launch::async, [&] {
    gate->drain();
    return released.load();
  });
  // Without this wait, the try_enter below could run before drain starts and be let in.
  wait_until_closing(*gate);
  EXPECT_FALSE(gate->try_enter()) << "a call starting while close waits must be refused";
  std::this_thread::sleep_for(20ms);
  // Set before the guard is released, so a drain that waited properly reads true. One that
  // returned early would most likely read false.
  released = true;
  guard.reset();
  EXPECT_TRUE(drained.get()) << "drain returned before the call in flight left the gate";
}

TEST(OpGateTest, EveryDrainerWakesWhenTheLastCallLeaves) {
  auto gate = OpGate::make();
  auto guard = gate->try_enter();
  auto first = std::async(std::launch::async, [&] { gate->drain(); });
  auto second = std::async(std::launch::async, [&] { gate->drain(); });
  wait_until_closing(*gate);
  // The closing flag shows only that one of the two drainers has begun, so this gives the other
  // time to start waiting.
  std::this_thread::sleep_for(20ms);  // let both wait
  guard.reset();
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

TEST(OpGateTest, GuardKeepsTheGateAliveAfterItsOwnerDropsIt) {
  auto gate = OpGate::make();
  auto guard = gate->try_enter();
  std::weak_ptr<OpGate> weak = gate;
  gate.reset();
  // Only the guard can still own the gate here.
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

// Callers enter and leave from several threads while a closer drains: no call may be inside
// the gate once drain has returned, and none may enter afterwards.
TEST(OpGateTest, ConcurrentCallsAndCloseNeverOverlapTheDrainedState) {
  for (int round = 0; round < 20; ++round) {
    auto gate = OpGate::make();
    std::atomic<bool> drained{false};
    std::atomic<int> violations{0};
    std::atomic<uint64_t> entered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&] {
        // A caller stops only when the gate refuses it, and each pass drops its guard before
        // asking for the next.
        while (auto guard = gate->try_enter()) {
          entered.fetch_add(1);
          if (drained.load()) violations.fetch_add(1);
          std::this_thread::yield();
          // The second look, after yielding, catches a drain that returned while this guard was
          // held.
          if (drained.load()) violations.fetch_add(1);
        }
      });
    }
    while (entered.load() < 200) std::this_thread::yield();
    gate->drain();
    // Set only after drain returns, so a caller that sees it while holding a guard proves an
    // overlap.
    drained = true;
    EXPECT_EQ(gate->in_flight(), 0u);
    for (auto& c : callers) c.join();
    EXPECT_EQ(violations.load(), 0) << "round " << round;
    EXPECT_FALSE(gate->try_enter());
  }
}

}  // namespace
}  // namespace quelm::py::op_gate_test
