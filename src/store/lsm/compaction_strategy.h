// CompactionStrategy: how a tree is compacted. A strategy looks at the tree's current version
// and at the tables running compactions have taken (the hidden set) and answers one Choice:
// do nothing, move tables to another level without rewriting them, merge tables into new
// tables of a destination level, or drop tables. The compaction worker carries the choice
// out. A strategy's name and settings are stored with a keyspace's options, from which the
// keyspace store rebuilds it when the keyspace is opened again.
//
// Thread-safety: strategies are immutable and shared by every compaction of their tree;
// `choose` reads only its arguments (and the clock) and may run on several threads at once.
// The caller holds the tree's compaction-state mutex, which keeps the hidden set stable.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "store/lsm/config.h"
#include "store/lsm/hidden_set.h"
#include "store/lsm/version.h"

namespace quelm::store {

// The tables a Move or Merge takes and where the result goes.
struct Input {
  std::set<uint64_t> table_ids;
  uint8_t dest_level = 0;
  // The destination counted from the canonical first level (1); selects the level policies.
  uint8_t canonical_level = 0;
  // Size at which an output table is cut.
  uint64_t target_size = 0;

  friend bool operator==(const Input&, const Input&) = default;
};

namespace choice {
struct DoNothing {
  friend bool operator==(const DoNothing&, const DoNothing&) = default;
};
struct Move {
  Input input;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Merge {
  Input input;
  friend bool operator==(const Merge&, const Merge&) = default;
};
struct Drop {
  std::set<uint64_t> table_ids;
  friend bool operator==(const Drop&, const Drop&) = default;
};
}  // namespace choice

// A strategy's answer; the variants in tag order.
using Choice = std::variant<choice::DoNothing, choice::Move, choice::Merge, choice::Drop>;

// "DoNothing", "Move(Input { table_ids: {1, 2}, dest_level: 6, canonical_level: 1,
// target_size: 67108864 })", "Merge(...)" alike, "Drop({3, 4})".
std::string choice_debug(const Choice& c);

// A strategy's settings as stored: (key, value) byte strings, in order.
using StrategyConfig = std::vector<std::pair<Bytes, Bytes>>;

class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;

  virtual std::string_view get_name() const = 0;
  virtual StrategyConfig get_config() const = 0;
  // Never fails: what a strategy cannot work with is answered with DoNothing.
  virtual Choice choose(const Version& version, const lsm::Config& config, const CompactionState& state) const = 0;
};

}  // namespace quelm::store
