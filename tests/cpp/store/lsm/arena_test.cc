#include "store/lsm/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace quelm::store::arena_test {
namespace {

struct Claim {
  uint64_t* mem;
  size_t words;
  uint64_t tag;
};

// Fills each claim with its own tag; an overlap shows up as another claim's tag.
void fill(const Claim& c) {
  for (size_t i = 0; i < c.words; ++i) c.mem[i] = c.tag;
}
bool intact(const Claim& c) {
  for (size_t i = 0; i < c.words; ++i) {
    if (c.mem[i] != c.tag) return false;
  }
  return true;
}

TEST(ArenaTest, AllocationsAreAlignedDisjointAndBlocksGrowToTheLargestSize) {
  Arena arena;
  EXPECT_EQ(arena.reserved_bytes(), 0u);
  std::vector<Claim> claims;
  size_t asked = 0;
  for (uint64_t i = 0; asked < 8 * Arena::kMaxBlockSize; ++i) {
    const size_t bytes = 1 + (i * 37) % 300;  // odd sizes, rounded up inside
    auto* mem = static_cast<uint64_t*>(arena.allocate(bytes));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(mem) % Arena::kAlignment, 0u);
    claims.push_back({mem, bytes / 8, i});
    fill(claims.back());
    asked += bytes;
    if (i == 0) {
      EXPECT_EQ(arena.reserved_bytes(), Arena::kFirstBlockSize);
    }
  }
  for (const Claim& c : claims) ASSERT_TRUE(intact(c)) << c.tag;
  // 64 KiB doubling to 2 MiB, then 2 MiB blocks: never much more than was asked for.
  EXPECT_GE(arena.reserved_bytes(), asked);
  EXPECT_LE(arena.reserved_bytes(), asked * 2 + 2 * Arena::kMaxBlockSize);
  // The largest request still fits whatever block is current.
  auto* big = static_cast<char*>(arena.allocate(Arena::kMaxBlockSize / 2));
  std::memset(big, 0xab, Arena::kMaxBlockSize / 2);
  for (const Claim& c : claims) ASSERT_TRUE(intact(c)) << c.tag;
}

// Threads racing through block changes never receive overlapping memory.
TEST(ArenaTest, ConcurrentAllocationsAreDisjoint) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  Arena arena;
  std::vector<std::vector<Claim>> claims(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const size_t words = 1 + size_t(i % 24);
        Claim c{static_cast<uint64_t*>(arena.allocate(words * 8)), words, uint64_t(t) << 32 | uint64_t(i)};
        fill(c);
        claims[size_t(t)].push_back(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& per_thread : claims) {
    for (const Claim& c : per_thread) ASSERT_TRUE(intact(c)) << c.tag;
  }
}

}  // namespace
}  // namespace quelm::store::arena_test
