// The logical plan: the ordered operators of one query plus its execution hints, produced by
// lowering a graph query or a SELECT and reordered and compiled by the planner.
//
// Lowering is purely syntactic: it reads no data, checks no names and never fails. The
// operator kinds are numbered in a fixed order that the planner and the operator registry
// identify them by.
//
// A plan owns its operators and boxed sub-plans; copies are deep. Plans are destroyed with an
// explicit work list, so a plan of any depth tears down without deep recursion. No locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/config.h"
#include "model/field_value.h"
#include "query/ast.h"
#include "query/box.h"

namespace quelm::query {

struct LogicalPlan;

struct LogicalOperator {
  struct Scan {
    std::string entity;
    friend bool operator==(const Scan&, const Scan&) = default;
  };
  struct Traverse {
    uint32_t min_depth = 0;
    uint32_t max_depth = 0;
    std::string edge_label;
    friend bool operator==(const Traverse&, const Traverse&) = default;
  };
  struct FilterRelational {
    std::string field;
    RelOp op = RelOp::Eq;
    FieldValue value;
    friend bool operator==(const FilterRelational&, const FilterRelational&) = default;
  };
  struct VectorSearch {
    std::string field;
    std::string query_vec;  // the query text to compare with, not a vector
    float min_score = 0.0f;
    friend bool operator==(const VectorSearch&, const VectorSearch&) = default;
  };
  struct TextFilter {
    std::string field;
    std::string query;
    friend bool operator==(const TextFilter&, const TextFilter&) = default;
  };
  struct Project {
    std::vector<std::string> fields;
    friend bool operator==(const Project&, const Project&) = default;
  };
  struct Sort {
    std::string field;
    bool desc = false;
    friend bool operator==(const Sort&, const Sort&) = default;
  };
  struct Limit {
    uint64_t top_k = 0;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  struct Dedup {
    std::string field;
    friend bool operator==(const Dedup&, const Dedup&) = default;
  };
  struct Join {
    Box<LogicalPlan> left_plan;
    Box<LogicalPlan> right_plan;
    std::string left_field;
    std::string right_field;
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct SubqueryFilter {
    std::string field;
    RelOp op = RelOp::Eq;
    Box<LogicalPlan> subquery_plan;
    friend bool operator==(const SubqueryFilter&, const SubqueryFilter&) = default;
  };

  // The alternative index is the operator's fixed number (Scan 0 ... SubqueryFilter 10).
  std::variant<Scan, Traverse, FilterRelational, VectorSearch, TextFilter, Project, Sort, Limit,
               Dedup, Join, SubqueryFilter>
      kind;
  friend bool operator==(const LogicalOperator&, const LogicalOperator&) = default;
};

struct LogicalPlan {
  LogicalPlan() = default;
  LogicalPlan(const LogicalPlan&) = default;
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(const LogicalPlan&) = default;
  LogicalPlan& operator=(LogicalPlan&&) noexcept = default;
  ~LogicalPlan();

  std::vector<LogicalOperator> operators;  // pipeline order; the first is the source
  std::optional<std::string> enforce_role;
  std::optional<SearchProfileConfig> search_profile;
  float temperature = 0.0f;
  friend bool operator==(const LogicalPlan&, const LogicalPlan&) = default;
};

// [Scan, one operator per WHERE condition, Traverse, Sort, Project], each when present; the
// role, profile and temperature (0.0 when none) become the hints. The alias, the traversal's
// target type and alias, and AS OF do not enter the plan.
LogicalPlan into_logical_plan(Query query);
// [the source (Scan, or one Join), the WHERE conditions, one SubqueryFilter per subquery
// condition, Project unless the projections are empty]; no role or profile.
LogicalPlan into_logical_plan(SelectStatement select);
// A one-operator plan: Scan for a Single source, Join of the two sides' plans for a Join.
LogicalPlan from_clause_to_plain_plan(FromClause from);

}  // namespace quelm::query
