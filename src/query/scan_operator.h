// PhysicalScan: the source of a plan. It reads the node ids of the whole default partition
// (or the one id of an entity such as "Node#42"), fetches the nodes in chunks and yields, in
// the partition's key order, the ones that match the entity:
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
// At most kScanChunk rows are held at once, charged to the query's budget before they are
// fetched (at a minimum size) and again at their real size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/physical_operator.h"

namespace quelm::query {

inline constexpr size_t kScanChunk = 1024;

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
  Status fetch_chunk();

  std::string entity_;
  EntityTarget target_;
  ExecContext ctx_;
  std::vector<NodeId> ids_;         // every candidate, in partition order
  size_t next_id_ = 0;              // first id of ids_ not yet fetched
  std::vector<UnifiedNode> chunk_;  // the fetched rows not yet served start at cursor_
  size_t cursor_ = 0;
  BudgetShare ids_share_;
  BudgetShare chunk_share_;
};

}  // namespace quelm::query
