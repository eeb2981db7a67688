// The IQL syntax tree: one Statement per statement text, built by the grammar (grammar.h) and
// consumed by the executor, which applies the editing statements directly and lowers the two
// query forms to a LogicalPlan (logical_plan.h).
//
// Every record is a plain value that owns its strings, lists, maps and boxed children; copies
// are deep. The grammar nests subqueries and joins at most kMaxNestingDepth levels, which
// bounds the recursion of copies, comparisons and lowering of parsed trees; FromClause and
// SelectStatement are destroyed with an explicit work list, so even a hand-built tree of any
// depth tears down without deep recursion. No locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/id128.h"
#include "model/config.h"
#include "model/value.h"
#include "query/box.h"

namespace quelm::query {

// The most levels of nesting in one statement: each subquery and each JOIN adds one.
inline constexpr size_t kMaxNestingDepth = 64;

enum class RelOp : uint8_t { Eq = 0, Neq, Gt, Lt, Gte, Lte };
std::string_view rel_op_name(RelOp op);

// The SIGUE clause of a graph query.
struct Traversal {
  uint32_t min_depth = 0;
  uint32_t max_depth = 0;
  std::string edge_label;
  std::optional<std::string> target_type;  // TYPE
  std::optional<std::string> alias;        // AS
  friend bool operator==(const Traversal&, const Traversal&) = default;
};

struct RankBy {
  std::string field;
  bool desc = false;
  friend bool operator==(const RankBy&, const RankBy&) = default;
};

// One condition of a WHERE clause.
struct Condition {
  struct Relational {
    std::string field;
    RelOp op = RelOp::Eq;
    Value value;  // String, Int, Float, Bool or Null
    friend bool operator==(const Relational&, const Relational&) = default;
  };
  struct VectorSim {
    std::string field;
    std::string query;  // the text compared with the field
    float min_score = 0.0f;
    friend bool operator==(const VectorSim&, const VectorSim&) = default;
  };
  struct TextMatch {
    std::string field;
    std::string query;
    friend bool operator==(const TextMatch&, const TextMatch&) = default;
  };

  std::variant<Relational, VectorSim, TextMatch> kind;
  friend bool operator==(const Condition&, const Condition&) = default;
};

// A graph query (FROM or MATCH).
struct Query {
  std::string from_entity;
  std::optional<Traversal> traversal{};
  std::string target_alias = "target";
  std::optional<std::vector<Condition>> where_clause{};
  std::optional<std::vector<std::string>> fetch{};
  std::optional<RankBy> rank_by{};
  std::optional<float> temperature{};
  std::optional<std::string> owner_role{};
  std::optional<SearchProfileConfig> search_profile{};
  std::optional<uint64_t> as_of_ms{};
  friend bool operator==(const Query&, const Query&) = default;
};

// The source of a SELECT; joins nest to the left and always have a Single on the right.
class FromClause {
 public:
  struct Single {
    std::string entity;
    std::string alias;  // "target" when none was given
    friend bool operator==(const Single&, const Single&) = default;
  };
  struct Join {
    Box<FromClause> left;
    Box<FromClause> right;
    std::string left_field;
    std::string right_field;
    friend bool operator==(const Join&, const Join&) = default;
  };

  FromClause() : kind(Single{}) {}
  FromClause(Single single) : kind(std::move(single)) {}  // NOLINT: a Single is a source
  FromClause(Join join) : kind(std::move(join)) {}        // NOLINT: so is a Join
  FromClause(const FromClause&) = default;
  FromClause(FromClause&&) noexcept = default;
  FromClause& operator=(const FromClause&) = default;
  FromClause& operator=(FromClause&&) noexcept = default;
  ~FromClause();

  std::variant<Single, Join> kind;
  friend bool operator==(const FromClause&, const FromClause&) = default;
};

struct SelectStatement;

// A WHERE item of a SELECT comparing a field with a subquery's rows.
struct SubqueryCondition {
  std::string field;
  RelOp op = RelOp::Eq;
  Box<SelectStatement> subquery;  // never carries as_of_ms
  friend bool operator==(const SubqueryCondition&, const SubqueryCondition&) = default;
};

struct SelectStatement {
  SelectStatement() = default;
  SelectStatement(const SelectStatement&) = default;
  SelectStatement(SelectStatement&&) noexcept = default;
  SelectStatement& operator=(const SelectStatement&) = default;
  SelectStatement& operator=(SelectStatement&&) noexcept = default;
  ~SelectStatement();

  std::vector<std::string> projections;  // empty for "*"
  FromClause from;
  std::optional<std::vector<Condition>> where_clause;  // present exactly when WHERE was given
  std::vector<SubqueryCondition> subquery_conditions;
  std::optional<float> temperature;
  std::optional<uint64_t> as_of_ms;
  friend bool operator==(const SelectStatement&, const SelectStatement&) = default;
};

using FieldMap = std::map<std::string, Value>;  // ordered by key, bytewise

struct InsertStatement {
  u128 node_id = 0;
  std::string node_type;
  FieldMap fields;
  std::optional<std::vector<float>> vector;
  friend bool operator==(const InsertStatement&, const InsertStatement&) = default;
};

// Carries either fields or a vector, never both.
struct UpdateStatement {
  u128 node_id = 0;
  FieldMap fields;
  std::optional<std::vector<float>> vector;
  friend bool operator==(const UpdateStatement&, const UpdateStatement&) = default;
};

struct DeleteStatement {
  u128 node_id = 0;
  friend bool operator==(const DeleteStatement&, const DeleteStatement&) = default;
};

struct RelateStatement {
  u128 source_id = 0;
  u128 target_id = 0;
  std::string label;  // at least one character, no double quote
  std::optional<float> weight;
  friend bool operator==(const RelateStatement&, const RelateStatement&) = default;
};

struct InsertMessageStatement {
  std::string msg_role;  // "system", "user" or "assistant"
  std::string content;
  u128 thread_id = 0;
  friend bool operator==(const InsertMessageStatement&, const InsertMessageStatement&) = default;
};

// One parsed statement; the alternatives are in their fixed order.
using Statement = std::variant<Query, SelectStatement, InsertStatement, UpdateStatement,
                               DeleteStatement, RelateStatement, InsertMessageStatement>;

}  // namespace quelm::query
