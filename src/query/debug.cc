/*
 * Turns statements, queries, conditions and plans into readable text. A debug_string overload
 * chooses the form for its type, and Record collects the fields, converting each value through the
 * text overloads. Those overloads print plain values, unwrap Box, optional, vector and field maps,
 * and hand tree types back to debug_string, so the two families recurse into each other down to
 * the plain values. Nothing is kept between calls: the growing string sits in a Record or a local.
 * A new kind of field needs a text overload declared ahead of the templates that call it.
 */
#include "query/debug.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/debug_quote.h"

namespace quelm::query {

namespace {

// Declared up front: the templates below call overloads defined after them.
std::string text(float f);
// Argument-dependent lookup does not see into an unnamed namespace, even for types of
// quelm::query, so a template finds only the overloads declared above it. Dropping one of these
// declarations breaks the build as soon as a Box, optional or vector of that type is printed.
std::string text(const Traversal& t);
std::string text(const RankBy& r);
std::string text(const SubqueryCondition& s);
std::string text(const FieldMap& fields);
template <class T>
std::string text(const Box<T>& b);
// The container templates are declared before any is defined because they nest in either order, as
// in an optional holding a vector or a vector inside a Box.
template <class T>
std::string text(const std::optional<T>& v);
template <class T>
std::string text(const std::vector<T>& v);

std::string text(const std::string& s) { return debug_quote(s); }
std::string text(uint32_t n) { return std::to_string(n); }
std::string text(uint64_t n) { return std::to_string(n); }
std::string text(u128 n) { return u128_to_string(n); }
// A pointer converts to bool in preference to std::string, so a string literal passed to text
// would land here and print as true. Wrap literals in std::string first.
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(RelOp op) { return std::string(rel_op_name(op)); }
std::string text(const Value& v) { return v.debug(); }
// Goes through Value so that a stored field value and a parsed Value print in the same form.
std::string text(const FieldValue& v) { return Value::from_field_value(v).debug(); }
std::string text(const SearchProfileConfig& p) { return debug_string(p); }
std::string text(const Condition& c) { return debug_string(c); }
std::string text(const FromClause& f) { return debug_string(f); }
// Together with the operator overload below, this closes the loop for nested plans: a plan prints
// its operators, and an operator that holds a plan comes back here.
std::string text(const LogicalPlan& p) { return debug_string(p); }
std::string text(const LogicalOperator& op) { return debug_string(op); }
std::string text(const SelectStatement& s) { return debug_string(s); }

std::string text(float f) {
  // NaN and the infinities must leave before the suffix step below. They contain neither a dot nor
  // an "e", so "inf" would come out as "inf.0".
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // The shortest form of a float needs at most about 15 characters, as in "-1.17549435e-38", so 32
  // bytes leave room and the result code is not consulted.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof(buf), f);
  std::string s(buf, static_cast<size_t>(r.ptr - buf));
  // Keeps floats distinguishable from integers: 1.0f is written as "1" by to_chars and becomes
  // "1.0", while "0.5" and "1e+20" already show what they are and stay unchanged.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <class T>
std::string text(const Box<T>& b) {
  // Unlike an optional, a full Box adds no wrapper: boxing is a storage detail of the tree, so the
  // content prints as if it were held directly. An empty Box prints None instead of being
  // dereferenced.
  return b ? text(*b) : "None";
}

template <class T>
std::string text(const std::optional<T>& v) {
  // The wrapper keeps an absent value apart from an empty one: no vector gives None, an empty
  // vector gives Some([]), and a vector of 1 and 0.5 gives Some([1.0, 0.5]).
  return v ? "Some(" + text(*v) + ")" : "None";
}

template <class T>
std::string text(const std::vector<T>& v) {
  std::string out = "[";
  // The separator goes before each element except the one at index 0, so an empty vector gives
  // "[]" and no trailing comma needs removing.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + text(v[i]);
  return out + "]";
}

std::string text(const FieldMap& fields) {
  std::string out = "{";
  bool first = true;
  // Entries come out in the map's own iteration order. Names go through text and are therefore
  // quoted, unlike the bare field names that Record writes.
  for (const auto& [name, value] : fields) {
    out += (first ? "" : ", ") + text(name) + ": " + text(value);
    first = false;
  }
  return out + "}";
}

// "Name { a: .., b: .. }" from name/text pairs.
class Record {
 public:
  // The opening brace is written at once, so done has only to add the closing one.
  explicit Record(std::string_view name) : out_(name) { out_ += " { "; }
  template <class T>
  Record& field(std::string_view name, const T& value) {
    // first_ rather than the string's length decides about the comma, because out_ already holds
    // the name and the brace before the first field.
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += text(value);
    // Returning the record itself allows a chain on a temporary, which lives until the end of the
    // full expression.
    return *this;
  }
  // Returns a new string, so the result stays valid after the temporary Record of a chain is gone.
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string text(const Traversal& t) {
  return Record("Traversal")
      .field("min_depth", t.min_depth)
      .field("max_depth", t.max_depth)
      .field("edge_label", t.edge_label)
      .field("target_type", t.target_type)
      .field("alias", t.alias)
      .done();
}

std::string text(const RankBy& r) { return Record("RankBy").field("field", r.field).field("desc", r.desc).done(); }

// The boxed SELECT leads back to debug_string for SelectStatement, which prints its own subquery
// conditions through this overload again, one round per nesting level.
std::string text(const SubqueryCondition& s) {
  return Record("SubqueryCondition").field("field", s.field).field("op", s.op).field("subquery", s.subquery).done();
}

// The statement_text overloads put the short statement name around the record, giving
// "Insert(InsertStatement { ... })".
std::string statement_text(const InsertStatement& s) {
  return "Insert(" +
         Record("InsertStatement")
             .field("node_id", s.node_id)
             .field("node_type", s.node_type)
             .field("fields", s.fields)
             .field("vector", s.vector)
             .done() +
         ")";
}
std::string statement_text(const UpdateStatement& s) {
  return "Update(" +
         Record("UpdateStatement").field("node_id", s.node_id).field("fields", s.fields).field("vector", s.vector).done() +
         ")";
}
std::string statement_text(const DeleteStatement& s) {
  return "Delete(" + Record("DeleteStatement").field("node_id", s.node_id).done() + ")";
}
std::string statement_text(const RelateStatement& s) {
  return "Relate(" +
         Record("RelateStatement")
             .field("source_id", s.source_id)
             .field("target_id", s.target_id)
             .field("label", s.label)
             .field("weight", s.weight)
             .done() +
         ")";
}
std::string statement_text(const InsertMessageStatement& s) {
  return "InsertMessage(" +
         Record("InsertMessageStatement")
             .field("msg_role", s.msg_role)
             .field("content", s.content)
             .field("thread_id", s.thread_id)
             .done() +
         ")";
}
// Query and SELECT already have a public debug_string, so only the wrapper is added here and both
// entry points print the same record.
std::string statement_text(const Query& q) { return "Query(" + debug_string(q) + ")"; }
std::string statement_text(const SelectStatement& s) { return "Select(" + debug_string(s) + ")"; }

}  // namespace

std::string debug_string(const Statement& statement) {
  // The generic lambda lets overload resolution choose by the alternative held. A new statement
  // type needs its own statement_text above this point, where lookup can find it.
  return std::visit([](const auto& s) { return statement_text(s); }, statement);
}

std::string debug_string(const Query& q) {
  return Record("Query")
      .field("from_entity", q.from_entity)
      .field("traversal", q.traversal)
      .field("target_alias", q.target_alias)
      .field("where_clause", q.where_clause)
      .field("fetch", q.fetch)
      .field("rank_by", q.rank_by)
      .field("temperature", q.temperature)
      .field("owner_role", q.owner_role)
      .field("search_profile", q.search_profile)
      .field("as_of_ms", q.as_of_ms)
      .done();
}

std::string debug_string(const SelectStatement& s) {
  return Record("SelectStatement")
      .field("projections", s.projections)
      .field("from", s.from)
      .field("where_clause", s.where_clause)
      .field("subquery_conditions", s.subquery_conditions)
      .field("temperature", s.temperature)
      .field("as_of_ms", s.as_of_ms)
      .done();
}

std::string debug_string(const FromClause& from) {
  if (const auto* single = std::get_if<FromClause::Single>(&from.kind)) {
    return Record("Single").field("entity", single->entity).field("alias", single->alias).done();
  }
  // Anything but a Single is taken to be a Join; std::get throws if the variant holds something
  // else. A join's left side may be a join itself, so two joins print as a Join whose left is
  // another Join.
  const auto& join = std::get<FromClause::Join>(from.kind);
  return Record("Join")
      .field("left", join.left)
      .field("right", join.right)
      .field("left_field", join.left_field)
      .field("right_field", join.right_field)
      .done();
}

std::string debug_string(const Condition& condition) {
  // Conditions print in call form with positional values, not as records, so the order of the
  // arguments is the only thing that identifies them.
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Condition::Relational>) {
          return "Relational(" + text(c.field) + ", " + text(c.op) + ", " + text(c.value) + ")";
        } else if constexpr (std::is_same_v<C, Condition::VectorSim>) {
          return "VectorSim(" + text(c.field) + ", " + text(c.query) + ", " + text(c.min_score) + ")";
        } else {
          // The last branch takes whatever type is left over. A further condition type with field
          // and query members would compile and print as TextMatch unless it gets a branch of its
          // own.
          return "TextMatch(" + text(c.field) + ", " + text(c.query) + ")";
        }
      },
      condition.kind);
}

std::string debug_string(const LogicalPlan& plan) {
  return Record("LogicalPlan")
      .field("operators", plan.operators)
      .field("enforce_role", plan.enforce_role)
      .field("search_profile", plan.search_profile)
      .field("temperature", plan.temperature)
      .done();
}

std::string debug_string(const LogicalOperator& op) {
  using Op = LogicalOperator;
  // The branches are chosen at compile time for each operator type, so every branch may use
  // members that only its own type has.
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Op::Scan>) {
          return Record("Scan").field("entity", o.entity).done();
        } else if constexpr (std::is_same_v<O, Op::Traverse>) {
          return Record("Traverse")
              .field("min_depth", o.min_depth)
              .field("max_depth", o.max_depth)
              .field("edge_label", o.edge_label)
              .done();
        } else if constexpr (std::is_same_v<O, Op::FilterRelational>) {
          return Record("FilterRelational").field("field", o.field).field("op", o.op).field("value", o.value).done();
        } else if constexpr (std::is_same_v<O, Op::VectorSearch>) {
          return Record("VectorSearch")
              .field("field", o.field)
              .field("query_vec", o.query_vec)
              .field("min_score", o.min_score)
              .done();
        } else if constexpr (std::is_same_v<O, Op::TextFilter>) {
          return Record("TextFilter").field("field", o.field).field("query", o.query).done();
        } else if constexpr (std::is_same_v<O, Op::Project>) {
          return Record("Project").field("fields", o.fields).done();
        } else if constexpr (std::is_same_v<O, Op::Sort>) {
          return Record("Sort").field("field", o.field).field("desc", o.desc).done();
        } else if constexpr (std::is_same_v<O, Op::Limit>) {
          return Record("Limit").field("top_k", o.top_k).done();
        } else if constexpr (std::is_same_v<O, Op::Dedup>) {
          return Record("Dedup").field("field", o.field).done();
        } else if constexpr (std::is_same_v<O, Op::Join>) {
          // Both sides go through text like any other field, so whole plans appear nested inside
          // the operator that joins them.
          return Record("Join")
              .field("left_plan", o.left_plan)
              .field("right_plan", o.right_plan)
              .field("left_field", o.left_field)
              .field("right_field", o.right_field)
              .done();
        } else {
          // As in the condition printer, this branch catches every type not named above, so a new
          // operator needs its own branch before it.
          return Record("SubqueryFilter")
              .field("field", o.field)
              .field("op", o.op)
              .field("subquery_plan", o.subquery_plan)
              .done();
        }
      },
      op.kind);
}

}  // namespace quelm::query
