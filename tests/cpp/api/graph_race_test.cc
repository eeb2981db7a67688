// Edits and plans run together on one handle, as the handle's header promises: edges added to
// and related from one node by eight threads are all stored, walks and analytics beside edge and
// node writes give answers of a known shape, and plans on eight threads never take the
// process-wide reservation counter above its limit and leave it where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <set>
#include <thread>

#include "api/graph_api.h"
#include "api/graph_ops.h"
#include "api/memory_guard.h"
#include "api_test_util.h"
#include "db/embedded_test_util.h"
#include "query/engine_node_source.h"
#include "query/graph_data_science.h"
#include "query/graph_traverser.h"
#include "query/memory_budget.h"

namespace quelm::api::graph_race_test {
namespace {

using testing::CounterAt;
using testing::MemoryHandle;

constexpr int kThreads = 8;

// The sum of PageRank's scores, which is one whatever the writes did to the graph.
double rank_total(const auto& ranks) {
  double total = 0.0;
  for (const auto& entry : ranks) total += entry.second;
  return total;
}

// A degree count sees each edge once from each end, and at least `edges` of them.
bool degrees_balanced(const auto& degrees, uint64_t edges) {
  uint64_t in = 0, out = 0;
  for (const auto& entry : degrees) {
    in += entry.second.in_degree;
    out += entry.second.out_degree;
  }
  return in == out && out >= edges;
}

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

// Walks and analytics on four threads while two threads add edges among the same nodes, as
// the graph operations' header allows. Every node stays stored and reachable along a chain, so
// every answer has a known shape whatever edges it saw: a walk from the chain's head holds each
// node once, head first; PageRank scores each node and sums to 1; in- and out-degrees balance.
TEST(GraphRace, WalksAndAnalyticsBesideEdgeWrites) {
  constexpr int kNodes = 120;
  constexpr int kWrites = 60;
  MemoryHandle h;
  std::vector<NodeId> all;
  for (NodeId id = 1; id <= kNodes; ++id) {
    NodeInput in{id, {}, std::vector<float>{1.0f, static_cast<float>(id)}, {}};
    ASSERT_TRUE(insert_node(h.db, std::move(in)).has_value());
    all.push_back(id);
  }
  for (NodeId id = 1; id < kNodes; ++id)
    ASSERT_TRUE(add_edge(h.db, id, id + 1, "next", std::nullopt, std::nullopt).has_value());

  std::atomic<int> writers_left{2};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const NodeId from = NodeId((i * 37 + t * 11) % kNodes + 1);
        const NodeId to = NodeId((i * 53 + t * 7) % kNodes + 1);
        if (!add_edge(h.db, from, to, "extra", std::nullopt, std::nullopt)) ++failures;
      }
      --writers_left;
    });
  }
  std::atomic<int> reads{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const std::vector<NodeId> head = {1};
      do {
        const auto walk = graph_bfs(h.db, head, query::kNoDepthLimit, query::Direction::Forward);
        if (!walk || walk->size() != size_t{kNodes} || walk->front() != 1 ||
            std::set<NodeId>(walk->begin(), walk->end()).size() != size_t{kNodes})
          ++failures;
        const auto ranks = graph_page_rank(h.db, all, 20, 0.85, 0.0);
        const double total = ranks ? rank_total(*ranks) : 0.0;
        if (!ranks || ranks->size() != size_t{kNodes} || std::abs(total - 1.0) > 1e-9) ++failures;
        const auto degrees = graph_degree_centrality(h.db, all);
        if (!degrees || !degrees_balanced(*degrees, kNodes - 1)) ++failures;
        ++reads;
      } while (writers_left.load() > 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(reads.load(), 4);
  uint64_t records = 0;  // every write landed
  const DegreeMap degrees = graph_degree_centrality(h.db, all).value();
  for (const auto& entry : degrees) records += entry.second.out_degree;
  EXPECT_EQ(records, uint64_t{kNodes - 1 + 2 * kWrites});
}

// Walks and analytics beside writers that add, rewrite and delete nodes and add edges. The
// graph calls read a view the engine keeps between calls, which each of those writes voids.
// A chain 1 -> 2 -> ... -> kNodes stays whole throughout; leaves come and go beside it, each
// linked from a chain node and deleted again half the time (it stays behind as a target no node
// holds). So a walk from the head holds the chain and some leaves, each once, head first;
// PageRank scores every chain node and sums to 1; degrees balance. Once the writers stop, the
// calls over the view agree bit for bit with the same calls reading node by node. A walk
// within the chain's record time is the chain alone.
void beside_node_writes(const Embedded& db) {
  constexpr int kNodes = 80;
  constexpr int kWrites = 40;
  const std::shared_ptr<StorageEngine> engine = db.engine_handle().value();
  const auto chain_node = [](int i) {  // 1-based; its one record leads on
    UnifiedNode node{NodeId(i)};
    node.vector = VectorRepresentations::full({1.0f, float(i)});
    if (i < kNodes) node.edges.push_back(Edge{NodeId(i + 1), 0, 1.0f, false, 0});
    return node;
  };
  std::vector<NodeId> chain;
  for (int i = 1; i <= kNodes; ++i) {
    ASSERT_TRUE(engine->insert(chain_node(i)).has_value());
    chain.push_back(NodeId(i));
  }

  std::atomic<int> writers_left{3};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // leaves: stored, linked, half of them deleted
    for (int i = 0; i < kWrites; ++i) {
      const NodeId leaf = NodeId(10'000 + i);
      if (!insert_node(db, NodeInput{leaf, {}, std::vector<float>{1.0f, 2.0f}, {}})) ++failures;
      if (!add_edge(db, NodeId(i % kNodes + 1), leaf, "leaf", std::nullopt, std::nullopt)) ++failures;
      if (i % 2 == 1 && !engine->del(leaf, "test")) ++failures;
    }
    --writers_left;
  });
  threads.emplace_back([&] {  // records between chain nodes
    for (int i = 0; i < kWrites; ++i) {
      if (!add_edge(db, NodeId(i * 37 % kNodes + 1), NodeId(i * 53 % kNodes + 1), "extra", std::nullopt,
                    std::nullopt))
        ++failures;
    }
    --writers_left;
  });
  threads.emplace_back([&] {  // chain nodes rewritten whole, their extra records dropped
    for (int i = 0; i < kWrites; ++i)
      if (!engine->insert(chain_node(i * 29 % kNodes + 1))) ++failures;
    --writers_left;
  });
  std::atomic<int> reads{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const std::vector<NodeId> head = {1};
      do {
        const auto walk = graph_bfs(db, head, query::kNoDepthLimit, query::Direction::Forward);
        const std::set<NodeId> walked = walk ? std::set<NodeId>(walk->begin(), walk->end()) : std::set<NodeId>();
        if (!walk || walk->front() != 1 || walked.size() != walk->size() ||
            !std::includes(walked.begin(), walked.end(), chain.begin(), chain.end()))
          ++failures;
        // The chain's records carry time 0, add_edge's the time of the write: a walk within
        // time 0 is the chain alone, in its order, whatever the view holds of the writes.
        const auto chain_walk =
            query::GraphTraverser(query::EngineNodeSource(engine, query::EngineNodeSource::graph_reads()))
                .bfs_traverse_filtered(head, query::kNoDepthLimit, query::Direction::Forward, {},
                                       query::TimeWindow{0, 0});
        if (!chain_walk || *chain_walk != chain) ++failures;
        const auto ranks = graph_page_rank(db, chain, 20, 0.85, 0.0);
        const double total = ranks ? rank_total(*ranks) : 0.0;
        if (!ranks || ranks->size() < size_t{kNodes} || std::abs(total - 1.0) > 1e-9) ++failures;
        const auto degrees = graph_degree_centrality(db, chain);
        if (!degrees || !degrees_balanced(*degrees, kNodes - 1)) ++failures;
        ++reads;
      } while (writers_left.load() > 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(reads.load(), 4);

  ASSERT_TRUE(engine->graph_view(UINT64_MAX).has_value());  // built for the calls below
  const query::EngineNodeSource over_view(engine, query::EngineNodeSource::graph_reads());
  const testing::NodeReadsAlone node_by_node(engine);
  EXPECT_EQ(query::GraphTraverser(over_view).bfs_traverse(chain, query::kNoDepthLimit, query::Direction::Both).value(),
            query::GraphTraverser(node_by_node).bfs_traverse(chain, query::kNoDepthLimit, query::Direction::Both).value());
  // The filtered walk over the labels the writers used (interned in the order first used) and
  // the records written after the chain.
  for (const std::vector<uint32_t>& labels : {std::vector<uint32_t>{}, {1}, {2, 3}}) {
    for (const std::optional<query::TimeWindow> window : {std::optional<query::TimeWindow>(),
                                                          std::optional<query::TimeWindow>({1, UINT64_MAX})}) {
      const auto filtered = [&](const query::NodeSource& source) {
        return query::GraphTraverser(source)
            .bfs_traverse_filtered(chain, query::kNoDepthLimit, query::Direction::Both, labels, window)
            .value();
      };
      EXPECT_EQ(filtered(over_view), filtered(node_by_node)) << labels.size() << " labels";
    }
  }
  const auto bits = [&](const query::NodeSource& source) {
    std::vector<std::pair<NodeId, uint64_t>> out;
    const PageRankScores scores = query::GraphDataScience(source).page_rank(chain, 30, 0.85, 0.0).value();
    for (const auto& [id, score] : scores)
      out.emplace_back(id, std::bit_cast<uint64_t>(score));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(bits(over_view), bits(node_by_node));
}

TEST(GraphRace, WalksAndAnalyticsBesideNodeWritesAndDeletes) {
  MemoryHandle h;
  beside_node_writes(h.db);
}

TEST(GraphRace, WalksAndAnalyticsBesideNodeWritesAndDeletesOnAPersistentBackend) {
  quelm::testing::TempDir dir;
  const Embedded db = quelm::testing::open_handle(dir.path());
  beside_node_writes(db);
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
