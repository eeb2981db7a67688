#include "store/lsm/arena.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The anonymous resident set of this process, in KiB (0 when it cannot be read).
uint64_t anonymous_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// An arena's memory leaves the process with the arena, even where a heap would keep it: the
// heap's threshold for mapping raised by a large block freed first (as a long write stream's
// batches do), and small allocations made between the blocks, so that no freed block lies at
// the heap's top. A memtable rotated out and flushed must give its memory back, or a stream of
// them keeps the process's resident set at its high-water mark.
TEST(ArenaTest, ItsBlocksLeaveTheProcessWithIt) {
  if (anonymous_kib() == 0) GTEST_SKIP() << "no RssAnon in /proc/self/status";
  {
    std::unique_ptr<char[]> large(new char[size_t{32} << 20]);
    std::memset(large.get(), 1, size_t{32} << 20);
  }
  std::vector<std::unique_ptr<char[]>> between;
  const uint64_t before = anonymous_kib();
  uint64_t held = 0;
  {
    Arena arena;
    for (int i = 0; i < 96; ++i) {
      std::memset(arena.allocate(Arena::kMaxBlockSize / 2), 1, Arena::kMaxBlockSize / 2);
      between.push_back(std::make_unique<char[]>(64));
    }
    held = anonymous_kib() - before;
    ASSERT_GE(held, uint64_t{64} << 10) << "the arena's 96 MiB are not resident";
  }
  EXPECT_LE(anonymous_kib() - before, held / 4);
}

}  // namespace
}  // namespace quelm::store::arena_test
