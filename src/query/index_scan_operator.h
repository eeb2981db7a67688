// PhysicalIndexScan: the source of a plan over "*" or a named entity when the node source keeps
// a field index and the plan's filter holds a condition that index can answer. It yields the
// rows PhysicalScan of the same entity would yield that pass the condition, read from the
// index's candidates alone instead of from every stored node. (An entity that names one id,
// or nothing, is left to PhysicalScan: it reads one node at most.)
//
// What it yields: the candidates the source lists for the condition, repeats dropped, in the
// default partition's key order, read in chunks of kScanChunk with get_many; of those, the
// ones the entity admits (entity_admits, the scan's rule) and whose field passes the condition
// (relop_passes). Candidates no longer stored, or stored with another value, are dropped by
// those checks, so a stale or over-wide index costs reads and never adds a row. The filter
// above it still tests every condition of the plan, this one included.
//
// Which conditions an index answers (index_answers): every operator but Neq, which also passes
// a node without the field, and the index lists only nodes that hold it. Equality is one lookup
// of the value (FieldValue's equality is relop_passes' for one kind: 0.0 finds -0.0, NaN finds
// nothing); the ranges walk the field's values with relop_passes.
//
// Memory: the candidate ids and at most one chunk of rows, charged to the query's budget as
// PhysicalScan charges its own.
#pragma once

#include <string>
#include <vector>

#include "query/filter_operator.h"
#include "query/physical_operator.h"
#include "query/scan_operator.h"

namespace quelm::query {

bool index_answers(const RelCondition& condition);

class PhysicalIndexScan final : public PhysicalOperator {
 public:
  PhysicalIndexScan(std::string entity, RelCondition condition, ExecContext ctx);

  Status open() override;
  RowResult next() override;
  Status close() override;
  std::string describe() const override;

 private:
  Status fetch_chunk();

  std::string entity_;
  EntityTarget target_;
  RelCondition condition_;
  ExecContext ctx_;
  std::vector<NodeId> ids_;  // the candidates, in key order
  size_t next_id_ = 0;
  std::vector<UnifiedNode> chunk_;
  size_t cursor_ = 0;
  BudgetShare ids_share_;
  BudgetShare chunk_share_;
};

}  // namespace quelm::query
