// expect_same_adjacency: whether an adjacency snapshot kept in step by patches holds what one
// built whole holds, compared by ids (the two number their slots differently).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "storage/engine/adjacency_snapshot.h"

namespace quelm::testing {

inline std::vector<u128> adjacency_ids(const AdjacencySnapshot& graph, std::span<const uint32_t> slots) {
  std::vector<u128> ids;
  for (uint32_t slot : slots) ids.push_back(graph.id(slot));
  return ids;
}

// A list's records as (target id, label, time), in order.
inline std::vector<std::tuple<u128, uint32_t, uint64_t>> adjacency_records(const AdjacencySnapshot& graph,
                                                                          const AdjacencySnapshot::Records& records) {
  std::vector<std::tuple<u128, uint32_t, uint64_t>> out;
  EXPECT_EQ(records.codes.size(), records.targets.size());
  for (size_t i = 0; i < records.targets.size() && i < records.codes.size(); ++i) {
    EXPECT_LT(records.codes[i], records.stamps.size());
    if (records.codes[i] >= records.stamps.size()) break;
    const AdjacencySnapshot::Stamp& stamp = records.stamps[records.codes[i]];
    out.emplace_back(graph.id(records.targets[i]), stamp.label, stamp.created_at_ms);
  }
  return out;
}

// The same ids named, the same held, each list the same targets with the same labels and times
// in the same order; what `kept` names beyond `fresh` is neither held nor followed.
inline void expect_same_adjacency(const AdjacencySnapshot& kept, const AdjacencySnapshot& fresh,
                                  const std::string& step) {
  ASSERT_EQ(kept.held_count(), fresh.held_count()) << step;
  for (uint32_t slot = 0; slot < fresh.size(); ++slot) {
    const u128 id = fresh.id(slot);
    const uint32_t at = kept.slot_of(id);
    ASSERT_NE(at, AdjacencySnapshot::kNoSlot) << step;
    ASSERT_EQ(kept.id(at), id) << step;
    ASSERT_EQ(kept.held(at), fresh.held(slot)) << step;
    ASSERT_EQ(adjacency_ids(kept, kept.forward(at)), adjacency_ids(fresh, fresh.forward(slot))) << step;
    ASSERT_EQ(adjacency_ids(kept, kept.mirror(at)), adjacency_ids(fresh, fresh.mirror(slot))) << step;
    ASSERT_EQ(adjacency_records(kept, kept.forward_records(at)), adjacency_records(fresh, fresh.forward_records(slot)))
        << step;
    ASSERT_EQ(adjacency_records(kept, kept.mirror_records(at)), adjacency_records(fresh, fresh.mirror_records(slot)))
        << step;
  }
  for (uint32_t slot = 0; slot < kept.size(); ++slot) {
    if (fresh.slot_of(kept.id(slot)) != AdjacencySnapshot::kNoSlot) continue;
    ASSERT_FALSE(kept.held(slot)) << step;
    ASSERT_TRUE(kept.forward(slot).empty() && kept.mirror(slot).empty()) << step;
  }
}

}  // namespace quelm::testing
