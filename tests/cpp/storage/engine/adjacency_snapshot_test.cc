// The adjacency snapshot kept in step by patches: after any run of node changes, a patched
// snapshot must hold what a snapshot built whole from the same nodes holds (the same ids named,
// the same held nodes, each list with the same targets, labels and times in the same order), and its slots must
// still sort into the ids' order when a patch has named ids the base did not. Enough changes
// go through one chain of patches that they are folded into new bases on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "storage/engine/adjacency_snapshot.h"
#include "testing/adjacency_compare.h"

namespace quelm::adjacency_snapshot_test {
namespace {

using Snapshot = std::shared_ptr<const AdjacencySnapshot>;
using Model = std::map<u128, std::vector<Edge>>;  // the held nodes

Snapshot built(const Model& model) {
  AdjacencySnapshot::Builder builder;
  for (const auto& [id, edges] : model) builder.add(id, edges);
  return std::move(builder).finish();
}

std::vector<u128> ids_of(const AdjacencySnapshot& graph, std::span<const uint32_t> slots) {
  return testing::adjacency_ids(graph, slots);
}

void expect_same(const AdjacencySnapshot& kept, const AdjacencySnapshot& fresh, int step) {
  testing::expect_same_adjacency(kept, fresh, "step " + std::to_string(step));
}

void expect_id_order(const AdjacencySnapshot& graph, std::mt19937_64& rng) {
  std::vector<uint32_t> all(graph.size());
  for (uint32_t slot = 0; slot < all.size(); ++slot) all[slot] = slot;
  std::vector<uint32_t> ascending = all;
  graph.order_sorted_slots(ascending);
  std::vector<uint32_t> shuffled = all;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  shuffled.resize(shuffled.size() / 3);  // a level of some slots, not all
  graph.sort_slots(shuffled);
  for (const std::vector<uint32_t>* slots : {&ascending, &shuffled}) {
    const std::vector<u128> ids = ids_of(graph, *slots);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }
  EXPECT_EQ(ascending.size(), all.size());
}

// slots_of answers as slot_of does, for ids of the base, ids a patch named and ids never named,
// in groups of any length.
void expect_slots_of(const AdjacencySnapshot& graph, std::span<const u128> named, std::mt19937_64& rng) {
  std::vector<u128> asked(named.begin(), named.end());
  for (int i = 0; i < 20; ++i) asked.push_back(make_u128(rng(), rng()));
  std::shuffle(asked.begin(), asked.end(), rng);
  asked.resize(asked.size() - rng() % 17);
  std::vector<uint32_t> slots(asked.size());
  graph.slots_of(asked, slots);
  for (size_t i = 0; i < asked.size(); ++i) ASSERT_EQ(slots[i], graph.slot_of(asked[i])) << i;
}

TEST(AdjacencySnapshot, PatchesHoldWhatABuildHolds) {
  std::mt19937_64 rng(7801);
  // Ids spread over the whole range, so new ones fall between the base's.
  const auto fresh_id = [&] { return make_u128(rng(), rng()); };
  std::vector<u128> ids;
  Model model;
  for (int i = 0; i < 200; ++i) ids.push_back(fresh_id());
  const auto random_edges = [&] {
    std::vector<Edge> edges;
    for (uint64_t r = rng() % 7; r > 0; --r) {
      const u128 target = rng() % 5 == 0 ? fresh_id() : ids[rng() % ids.size()];  // some named by no node
      // Few labels and times, so that records share stamps and a fold recodes shared ones.
      edges.push_back(Edge{target, static_cast<uint32_t>(rng() % 3), 1.0f, rng() % 3 == 0, 1000 + rng() % 4});
    }
    if (!edges.empty() && rng() % 4 == 0) edges.push_back(edges.front());  // a parallel record
    return edges;
  };
  for (int i = 0; i < 150; ++i) model[ids[i]] = random_edges();

  Snapshot kept = built(model);
  bool had_unordered = false, folded_after = false;
  for (int step = 0; step < 1500; ++step) {
    std::vector<AdjacencySnapshot::NodeState> states;
    for (uint64_t n = 1 + rng() % 3; n > 0; --n) {
      AdjacencySnapshot::NodeState state;
      switch (rng() % 4) {
        case 0:  // a new node
          ids.push_back(fresh_id());
          state.id = ids.back();
          break;
        case 1:  // a node deleted, or an id no node holds staying so
          state.id = ids[rng() % ids.size()];
          break;
        default:  // a node written again
          state.id = ids[rng() % ids.size()];
      }
      state.held = state.id == ids.back() || rng() % 4 != 1;
      if (state.held) state.edges = random_edges();
      if (state.held) {
        model[state.id] = state.edges;
      } else {
        model.erase(state.id);
      }
      states.push_back(std::move(state));
    }
    kept = kept->patched(states);
    had_unordered = had_unordered || kept->unordered_count() != 0;
    folded_after = folded_after || (had_unordered && kept->unordered_count() == 0);
    if (step % 25 == 0 || step > 1495) {
      const Snapshot fresh = built(model);
      expect_same(*kept, *fresh, step);
      expect_id_order(*kept, rng);
      expect_slots_of(*kept, ids, rng);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_TRUE(had_unordered) << "no patch named a new id";
  EXPECT_TRUE(folded_after) << "the patches were never folded";
}

TEST(AdjacencySnapshot, AnIdGivenTwiceTakesItsLastState) {
  const u128 a = make_u128(0, 10), b = make_u128(0, 20), c = make_u128(0, 5);
  const Snapshot base = built(Model{{a, {Edge{b, 0, 1.0f, false, 0}}}});
  std::vector<AdjacencySnapshot::NodeState> states(3);
  states[0] = {a, false, {}};
  states[1] = {a, true, {Edge{c, 0, 1.0f, false, 0}, Edge{b, 0, 1.0f, true, 0}}};
  states[2] = {b, false, {}};  // named, held by no one: stays named, not held
  const Snapshot kept = base->patched(states);
  expect_same(*kept, *built(Model{{a, states[1].edges}}), 0);
  EXPECT_EQ(kept->held_count(), 1u);
  // The new id c sorts before both base ids.
  std::vector<uint32_t> slots = {kept->slot_of(b), kept->slot_of(a), kept->slot_of(c)};
  kept->sort_slots(slots);
  EXPECT_EQ(ids_of(*kept, slots), (std::vector<u128>{c, a, b}));
  // The base is shared, not copied, and is still what it was.
  EXPECT_EQ(base->forward(base->slot_of(a)).size(), 1u);
  EXPECT_GT(kept->memory_bytes(), 0u);
}

}  // namespace
}  // namespace quelm::adjacency_snapshot_test
