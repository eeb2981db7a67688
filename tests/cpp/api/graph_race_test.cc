// Edits and plans run together on one handle, as the handle's header promises: edges added to
// and related from one node by eight threads are all stored, and plans on eight threads never
// take the process-wide reservation counter above its limit and leave it where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/graph_api.h"
#include "api/memory_guard.h"
#include "api_test_util.h"
#include "db/embedded_test_util.h"
#include "query/memory_budget.h"

namespace quelm::api::graph_race_test {
namespace {

using testing::CounterAt;
using testing::MemoryHandle;

constexpr int kThreads = 8;

// Eight threads each add edges from their own nodes to one hub (add_edge writes the hub's
// mirror records) and RELATE the hub to their own targets: every record reaches the hub.
void edges_to_and_from_one_node(const Embedded& db) {
  constexpr NodeId kHub = 1'000'000;
  constexpr int kPerThread = 12;
  const auto source_of = [](int t, int i) { return NodeId(1000 * (t + 1) + i); };
  const auto target_of = [](int t, int i) { return NodeId(500'000 + 1000 * (t + 1) + i); };

  ASSERT_TRUE(insert_node(db, NodeInput{kHub, "hub", {}, {}}).has_value());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(insert_node(db, NodeInput{source_of(t, i), {}, {}, {}}).has_value());
      ASSERT_TRUE(insert_node(db, NodeInput{target_of(t, i), {}, {}, {}}).has_value());
    }
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!add_edge(db, source_of(t, i), kHub, "into", std::nullopt, std::nullopt)) ++failures;
        const std::string relate =
            "RELATE NODE#" + u128_to_string(kHub) + " --\"out\"--> NODE#" + u128_to_string(target_of(t, i));
        if (!query(db, relate)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  const NodeRecord hub = get_node(db, kHub).value().value();
  std::set<NodeId> mirrored, related;
  for (const EdgeRecord& e : hub.edges) {
    if (e.marker == 1 && e.label == "into") mirrored.insert(e.target);
    if (e.marker == 0 && e.label == "out") related.insert(e.target);
  }
  EXPECT_EQ(hub.edges.size(), size_t{2 * kThreads * kPerThread});
  EXPECT_EQ(mirrored.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(related.size(), size_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(get_node(db, source_of(t, i)).value()->edges.size(), 1u);
    }
  }
}

TEST(GraphRace, EdgesToAndFromOneNodeAreAllKept) {
  MemoryHandle h;
  edges_to_and_from_one_node(h.db);
}

// The same over a backend that logs and syncs every write, as a persistent store does.
TEST(GraphRace, EdgesToAndFromOneNodeAreAllKeptOnAPersistentBackend) {
  quelm::testing::TempDir dir;
  const Embedded db = quelm::testing::open_handle(dir.path());
  edges_to_and_from_one_node(db);
  db.close();
}

TEST(GraphRace, PlansNeverReserveBeyondTheLimit) {
  constexpr int kNodes = 40;
  constexpr int kPlansPerThread = 25;
  MemoryHandle h;
  for (NodeId id = 1; id <= kNodes; ++id) {
    NodeInput in{id, {}, std::vector<float>{1.0f, static_cast<float>(id)}, {{"type", Value::string("doc")}}};
    ASSERT_TRUE(insert_node(h.db, std::move(in)).has_value());
  }
  // The scan's estimate: one KiB per indexed node. Room for three plans at a time.
  const uint64_t peak = uint64_t{kNodes} * 1024;
  const uint64_t start = kSoftMemoryLimit - 3 * peak;
  {
    const CounterAt at(start);
    std::atomic<bool> running{true};
    std::atomic<uint64_t> highest{0};
    std::thread watcher([&] {
      while (running.load()) {
        const uint64_t now = allocated_bytes().load();
        uint64_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
      }
    });
    std::atomic<int> ran{0}, refused{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int q = 0; q < kPlansPerThread; ++q) {
          auto r = query(h.db, "SELECT * FROM doc WHERE type = \"doc\"");
          if (r) {
            const auto* read = std::get_if<ReadResult<NodeRecord>>(&r->kind);
            (read && read->nodes.size() == size_t{kNodes} ? ran : wrong)++;
          } else {
            (r.error().message() == "Resource limit exceeded: " + std::string(query::kOomGuardMessage)
                 ? refused
                 : wrong)++;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    running = false;
    watcher.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(ran.load(), 0);
    EXPECT_EQ(ran.load() + refused.load(), kThreads * kPlansPerThread);
    EXPECT_LE(highest.load(), kSoftMemoryLimit);
    EXPECT_EQ(allocated_bytes().load(), start);
  }
  EXPECT_EQ(allocated_bytes().load(), 0u);
}

}  // namespace
}  // namespace quelm::api::graph_race_test
