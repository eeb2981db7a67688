// EdgeIndex: the set of directed (source, target) pairs of the edges of the nodes the engine
// has written since it opened. Labels and weights are not part of a pair; a pair is present at
// most once. Kept only in memory; nothing reads it back from disk.
//
// Thread-safety: thread-safe. insert and remove_edge hold exactly one shard's lock; the delete
// sweep takes the shards one after another, never two at once.
#pragma once

#include <cstddef>
#include <shared_mutex>

#include "base/id128.h"
#include "base/sharded_map.h"

namespace quelm {

class EdgeIndex {
 public:
  EdgeIndex();

  // Adds the pair when absent.
  void insert(u128 source, u128 target);
  // Removes the pair when present.
  void remove_edge(u128 source, u128 target);
  // The delete sweep: removes every pair whose source or target is `id`.
  void remove_node(u128 id);

  bool contains(u128 source, u128 target) const;
  size_t size() const { return pairs_.size(); }

 private:
  struct Pair {
    u128 source;
    u128 target;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct PairHash {
    KeyedU128Hash key;
    size_t operator()(const Pair& p) const { return key(p.source) ^ KeyedU128Hash::mix(key(p.target) + 1); }
  };

  ShardedMap<Pair, char, PairHash, std::shared_mutex> pairs_;
};

}  // namespace quelm
