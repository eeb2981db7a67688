// The operator registry: the table, by operator name, of the extension operators that the
// planner compiles through it rather than itself. An entry pairs a compiler (which wraps a
// physical operator around the tree compiled so far) with a cost model (the rows and bytes the
// operator holds, for the executor's memory guard). A new registry holds one entry, "dedup".
//
// A registry is built where it is needed and used by one thread; nothing is registered later.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "query/logical_plan.h"
#include "query/physical_operator.h"

namespace quelm::query {

// The fixed name of each logical operator kind: "scan", "traverse", "filter_relational",
// "vector_search", "text_filter", "project", "sort", "limit", "dedup", "join",
// "subquery_filter".
std::string_view registry_name(const LogicalOperator& op);

// rows x 1024 as bytes: negative or NaN gives 0, 2^64 and above the largest u64, else the
// product truncated.
uint64_t saturating_bytes(double rows);

struct OperatorEstimate {
  uint64_t bytes = 0;  // held by the operator
  double rows = 0.0;   // passed on
  friend bool operator==(const OperatorEstimate&, const OperatorEstimate&) = default;
};

class OperatorCompiler {
 public:
  virtual ~OperatorCompiler() = default;
  virtual std::string_view operator_name() const = 0;
  // The new root over `child`; on failure the child is destroyed.
  virtual Result<OperatorPtr> compile(const LogicalOperator& op, OperatorPtr child) const = 0;
};

class OperatorCostModel {
 public:
  virtual ~OperatorCostModel() = default;
  virtual std::string_view operator_name() const = 0;
  virtual OperatorEstimate estimate(const LogicalOperator& op, double rows) const = 0;
};

struct ExtensionEntry {
  std::unique_ptr<OperatorCompiler> compiler;
  std::unique_ptr<OperatorCostModel> cost;
};

// Compiles Dedup into PhysicalDedup. A Dedup on top of a PhysicalDedup joins it (one operator
// for a run of them, with the same result as stacking).
class DedupCompiler final : public OperatorCompiler {
 public:
  std::string_view operator_name() const override { return "dedup"; }
  // Schema "dedup compiler cannot compile '<name>'" for any other operator.
  Result<OperatorPtr> compile(const LogicalOperator& op, OperatorPtr child) const override;
};

class DedupCost final : public OperatorCostModel {
 public:
  std::string_view operator_name() const override { return "dedup"; }
  OperatorEstimate estimate(const LogicalOperator&, double rows) const override {
    return {saturating_bytes(rows), rows};
  }
};

class OperatorRegistry {
 public:
  OperatorRegistry();  // holds "dedup" only

  // Schema "SCHEMA_UNKNOWN_OPERATOR: '<name>' has no registered compiler" without an entry.
  Result<OperatorPtr> compile(const LogicalOperator& op, OperatorPtr child) const;
  // Without an entry: rows x 1024 bytes, rows unchanged.
  OperatorEstimate estimate(const LogicalOperator& op, double rows) const;

 private:
  std::map<std::string_view, ExtensionEntry> entries_;
};

}  // namespace quelm::query
