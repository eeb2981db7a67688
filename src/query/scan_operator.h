// PhysicalScan: the source of a plan. It reads the node ids of the default partition a page of
// kScanChunk keys at a time, resuming after the last key read (or takes the one id of an
// entity such as "Node#42"), fetches each page's nodes and yields, in the partition's key
// order, the ones that match the entity:
//   - "*" matches every node;
//   - "Name#<decimal id>" (a name as IQL writes one, one "#", an optional "+" and an id that
//     fits in 128 bits) looks up that one node;
//   - any other text with a "#" is not an entity and yields no rows;
//   - otherwise a node matches when its "type" field is that text, or when its
//     "__quelm_namespace" field's identifier form is ("agent/main" reads "agent_main", "1abc"
//     reads "_1abc", "" reads "_").
// Memory records are shown as the record reads show them: a scan hides expired and
// quarantined records, an id lookup hides expired ones only (as get does); plain graph nodes
// always pass.
//
// At most kScanChunk ids and rows are held at once, however large the partition, charged to
// the query's budget before the rows are fetched (at a minimum size) and again at their real
// size. A node written or deleted during the scan shows when its key is read after the write
// (each key is read once, so no node shows twice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/physical_operator.h"

namespace quelm::query {

inline constexpr size_t kScanChunk = 1024;
// A lower bound of any row's size, which a scan charges before it fetches a chunk's rows.
inline constexpr uint64_t kMinRowBytes = sizeof(UnifiedNode);

// Whether listings or a point read decide which memory records a read shows.
enum class HideRule : uint8_t {
  Listing,  // expired, dead and quarantined records hidden
  Lookup,   // expired and dead records hidden, quarantined shown
};

// True when `row` is a memory record the rule hides at time now(); plain graph nodes never are.
bool hidden_record(const UnifiedNode& row, HideRule rule, ClockMs now);

// The identifier form of a namespace: "/" and "-" become "_", and a "_" goes in front when the
// result is empty or starts with neither "_" nor an ASCII letter.
std::string namespace_identifier(std::string_view ns);

// What an entity text asks a scan for.
struct EntityTarget {
  enum class Kind : uint8_t { All, Named, Id, Nothing } kind = Kind::All;
  NodeId id = 0;  // Kind::Id
};
EntityTarget parse_entity_target(std::string_view entity);

// Whether a scan of `entity` (parsed as `target`) yields `row` at time `now`: the entity's
// match above, then the hiding rule of its kind.
bool entity_admits(const EntityTarget& target, std::string_view entity, const UnifiedNode& row, ClockMs now);

class PhysicalScan final : public PhysicalOperator {
 public:
  PhysicalScan(std::string entity, ExecContext ctx);

  Status open() override;
  RowResult next() override;
  Status close() override;
  std::string describe() const override;

 private:
  Result<std::vector<NodeId>> next_ids();
  Status fetch_chunk();

  std::string entity_;
  EntityTarget target_;
  ExecContext ctx_;
  std::optional<NodeId> pending_id_;  // the entity's one id, until fetched
  std::string last_key_;              // the last key of the partition read so far
  bool keys_done_ = true;             // no key of the partition is left to read
  std::vector<UnifiedNode> chunk_;  // the fetched rows not yet served start at cursor_
  size_t cursor_ = 0;
  BudgetShare ids_share_;
  BudgetShare chunk_share_;
};

}  // namespace quelm::query
