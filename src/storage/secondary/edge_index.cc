/*
 * Stores directed pairs as the keys of a sharded map, whose char values carry nothing.
 */
#include "storage/secondary/edge_index.h"

namespace quelm {

EdgeIndex::EdgeIndex() : pairs_(PairHash{KeyedU128Hash::random()}) {}

void EdgeIndex::insert(u128 source, u128 target) {
  pairs_.upsert(Pair{source, target}, [](char&, bool) {});
}

void EdgeIndex::remove_edge(u128 source, u128 target) { pairs_.erase(Pair{source, target}); }

void EdgeIndex::remove_node(u128 id) {
  // The hash mixes both ends, so one end alone can't locate a pair and all are tested.
  pairs_.erase_if([id](const Pair& p, char&) { return p.source == id || p.target == id; });
}

bool EdgeIndex::contains(u128 source, u128 target) const { return pairs_.contains(Pair{source, target}); }

}  // namespace quelm
