/*
 * Parses statement text by recursive descent, reading from one shared Cursor and building the
 * syntax tree as the rules return. Each rule gives its value or a ParseError that is soft or hard:
 * after a soft one a caller may restore the offset it saved and try another reading, while a hard
 * one ends the parse. parse_statement tries the statement forms in turn and then demands the end
 * of the input. The SELECT and WHERE rules call each other for subqueries and pass a depth along,
 * which bounds nested subqueries and joins.
 */
#include "query/grammar.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quelm::query {

namespace {

// ---- Combinators ----
//
// Lexical operations restore the cursor when they fail; grammar rules may leave it anywhere
// on failure, so whoever carries on after a soft failure restores the offset it saved.

template <class F>
using RuleValue = typename std::invoke_result_t<F>::value_type;

// An optional clause: a soft failure makes it absent and restores the position.
template <class F>
ParseResult<std::optional<RuleValue<F>>> optional_clause(Cursor& c, F&& clause) {
  // A clause that breaks off softly halfway counts as absent, and its words become unread again.
  // They are then left for the following rules, or for the end-of-input check in parse_statement
  // to reject.
  const size_t start = c.offset();
  auto result = clause();
  if (result) return std::optional<RuleValue<F>>(std::move(*result));
  if (result.error().is_hard()) return tl::unexpected(result.error());
  c.restore(start);
  return std::optional<RuleValue<F>>();
}

// Elements after the first, each behind a separator; a soft failure of a separator or of the
// element after it ends the list before that separator.
template <class F, class Sep>
ParseStatus more_elements(Cursor& c, std::vector<RuleValue<F>>& out, F& element, Sep& separator) {
  for (;;) {
    // Saved before the separator, not after it. In "a, b," the second comma is read before the
    // missing element is noticed, and the restore below gives that comma back to the caller.
    const size_t before = c.offset();
    auto sep = separator();
    if (sep) {
      auto next = element();
      if (next) {
        out.push_back(std::move(*next));
        continue;
      }
      if (next.error().is_hard()) return tl::unexpected(next.error());
    } else if (sep.error().is_hard()) {
      return tl::unexpected(sep.error());
    }
    c.restore(before);
    return {};
  }
}

// One or more elements.
template <class F, class Sep>
ParseResult<std::vector<RuleValue<F>>> separated_list1(Cursor& c, F element, Sep separator) {
  std::vector<RuleValue<F>> out;
  // The first element is required, so its failure goes to the caller unchanged, soft or hard, and
  // the caller restores the cursor if it carries on.
  out.push_back(QUELM_TRY(element()));
  QUELM_TRY(more_elements(c, out, element, separator));
  return out;
}

// Zero or more elements.
template <class F, class Sep>
ParseResult<std::vector<RuleValue<F>>> separated_list0(Cursor& c, F element, Sep separator) {
  // A soft failure of the first element gives an empty list with the cursor back at the start,
  // which is how "{}" is accepted in INSERT.
  auto first = QUELM_TRY(optional_clause(c, element));
  std::vector<RuleValue<F>> out;
  if (!first) return out;
  out.push_back(std::move(*first));
  QUELM_TRY(more_elements(c, out, element, separator));
  return out;
}

// The returned rule refers to the cursor and views the word, so both must outlive it. The callers
// here pass string literals.
auto keyword(Cursor& c, std::string_view word) {
  return [&c, word] { return parse_keyword(c, word); };
}
auto character(Cursor& c, char ch) {
  return [&c, ch] { return parse_char(c, ch); };
}
auto identifier(Cursor& c) {
  return [&c] { return parse_identifier(c); };
}

// The offset of the next non-whitespace byte, where a failure of the next piece would point.
size_t next_piece(const Cursor& c) {
  // Works on a copy, so the real cursor does not move and the rule that follows skips the
  // whitespace itself.
  Cursor probe = c;
  probe.skip_whitespace();
  return probe.offset();
}

// ---- Shared pieces ----

// An entity after FROM, MATCH or JOIN. With a "#" it names one node: name "#" decimal id.
ParseResult<std::string> parse_entity(Cursor& c) {
  // Taken before the identifier is read, so that a position inside the entity can be worked out
  // from its start.
  const size_t at = next_piece(c);
  std::string entity = QUELM_TRY(parse_identifier(c));
  const size_t hash = entity.find('#');
  if (hash == std::string::npos) return entity;
  const std::string_view id = std::string_view(entity).substr(hash + 1);
  const size_t id_at = at + hash + 1;
  const auto digits = static_cast<size_t>(
      std::find_if(id.begin(), id.end(), [](char ch) { return ch < '0' || ch > '9'; }) - id.begin());
  // For "Person#12x" the hash is at 6 and the id starts at 7. Two digits follow, so the error
  // points at offset 9 of the entity, the "x". "Person#" has no digits and fails at 7.
  if (digits == 0 || digits < id.size()) {
    // Hard, because after a "#" no other reading is meant; a soft error would be replaced by that
    // of a later statement form.
    return c.fail_at(id_at + digits, ErrorKind::Digit, Severity::Hard);
  }
  // With nothing but digits left, a rejected conversion is reported at the first digit of the id.
  if (!u128_from_string(id)) return c.fail_at(id_at, ErrorKind::MapRes, Severity::Hard);
  return entity;
}

// An alias, "target" when none is there.
std::string alias_or_target(Cursor& c) {
  // Whatever the failure, the default is used and nothing is restored here, so
  // parse_alias_identifier must leave the cursor in place when it fails.
  auto alias = parse_alias_identifier(c);
  return alias ? std::move(*alias) : std::string("target");
}

// The second AS OF position of a query or SELECT; a value at both positions fails hard.
ParseResult<std::optional<uint64_t>> second_as_of(Cursor& c, const std::optional<uint64_t>& first) {
  // Remembered before the clause is read, so that the error for a repeated AS OF points at the
  // second one and not behind it.
  const size_t at = next_piece(c);
  auto second = QUELM_TRY(parse_as_of_clause(c));
  if (first && second) return c.fail_at(at, ErrorKind::Verify, Severity::Hard);
  return first ? first : second;
}

ParseResult<float> temperature_clause(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "WITH"));
  QUELM_TRY(parse_keyword(c, "TEMPERATURE"));
  return parse_f32(c);
}

// "VECTOR [f, ...]".
ParseResult<std::vector<float>> vector_clause(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "VECTOR"));
  QUELM_TRY(parse_char(c, '['));
  // At least one number is required, so "VECTOR []" fails.
  auto values = QUELM_TRY(separated_list1(c, [&c] { return parse_finite_f32(c); }, character(c, ',')));
  QUELM_TRY(parse_char(c, ']'));
  return values;
}

// "NODE#" and a node id.
ParseResult<u128> node_ref(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "NODE#"));
  return parse_id(c);
}

// Field entries or assignments into a map in which the last duplicate wins.
FieldMap to_field_map(std::vector<std::pair<std::string, Value>> entries) {
  FieldMap fields;
  // insert_or_assign overwrites, so "{a: 1, a: 2}" stores 2; a plain insert would keep the 1.
  for (auto& [name, value] : entries) fields.insert_or_assign(std::move(name), std::move(value));
  return fields;
}

// "name <separator> value" (":" in INSERT, "=" in UPDATE).
auto field_entry(Cursor& c, char separator) {
  // Returns a rule rather than a result, because the list combinators call it once for each entry.
  return [&c, separator]() -> ParseResult<std::pair<std::string, Value>> {
    std::string name = QUELM_TRY(parse_identifier(c));
    QUELM_TRY(parse_char(c, separator));
    Value value = QUELM_TRY(parse_value(c));
    return std::pair(std::move(name), std::move(value));
  };
}

// ---- Statement forms ----

ParseResult<Statement> insert_message(Cursor& c) {
  // Shares its first word with insert_node. When MESSAGE does not follow, the failure sends
  // parse_statement back to the start for the next form.
  QUELM_TRY(parse_keyword(c, "INSERT"));
  QUELM_TRY(parse_keyword(c, "MESSAGE"));
  InsertMessageStatement s;
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"SYSTEM", "system"}, {"USER", "user"}, {"ASSISTANT", "assistant"}};
  for (const auto& [word, role] : kRoles) {
    // A keyword that does not match leaves the cursor in place, so the next word is tried at the
    // same position.
    if (parse_keyword(c, word)) {
      s.msg_role = role;
      break;
    }
  }
  // An empty role shows that no word matched, which works because every role in the table is
  // non-empty.
  if (s.msg_role.empty()) return c.fail(ErrorKind::Tag);
  s.content = QUELM_TRY(parse_string_literal(c));
  QUELM_TRY(parse_keyword(c, "TO"));
  QUELM_TRY(parse_keyword(c, "THREAD#"));
  s.thread_id = QUELM_TRY(parse_id(c));
  return s;
}

ParseResult<Statement> insert_node(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "INSERT"));
  InsertStatement s;
  s.node_id = QUELM_TRY(node_ref(c));
  QUELM_TRY(parse_keyword(c, "TYPE"));
  s.node_type = QUELM_TRY(parse_identifier(c));
  QUELM_TRY(parse_char(c, '{'));
  auto entries = QUELM_TRY(separated_list0(c, field_entry(c, ':'), character(c, ',')));
  QUELM_TRY(parse_char(c, '}'));
  s.fields = to_field_map(std::move(entries));
  s.vector = QUELM_TRY(optional_clause(c, [&c] { return vector_clause(c); }));
  return s;
}

ParseResult<Statement> update_node(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "UPDATE"));
  UpdateStatement s;
  s.node_id = QUELM_TRY(node_ref(c));
  QUELM_TRY(parse_keyword(c, "SET"));
  // An update sets either the vector or fields, never both. If the vector clause fails softly, the
  // cursor returns to just after SET and the same text is read as assignments.
  s.vector = QUELM_TRY(optional_clause(c, [&c] { return vector_clause(c); }));
  if (!s.vector) {
    auto assignments = QUELM_TRY(separated_list1(c, field_entry(c, '='), character(c, ',')));
    s.fields = to_field_map(std::move(assignments));
  }
  return s;
}

ParseResult<Statement> delete_node(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "DELETE"));
  return DeleteStatement{QUELM_TRY(node_ref(c))};
}

// The label between the delimiters: whitespace after the opening one belongs to it, the label
// runs to the next double quote and has at least one character.
ParseResult<std::string> relate_label(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "--\""));
  const std::string_view rest = c.rest();
  // Without a closing quote find gives npos, which is cut to the length of the rest; the closing
  // delimiter below then fails to match. For --"knows"--> the length is 5.
  const size_t length = std::min(rest.find('"'), rest.size());
  if (length == 0) return c.fail(ErrorKind::Tag);
  c.advance(length);
  QUELM_TRY(parse_keyword(c, "\"-->"));
  // rest still views the source text from before the advance, so the label can be copied once the
  // closing delimiter has been confirmed.
  return std::string(rest.substr(0, length));
}

ParseResult<Statement> relate(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "RELATE"));
  RelateStatement s;
  s.source_id = QUELM_TRY(node_ref(c));
  s.label = QUELM_TRY(relate_label(c));
  s.target_id = QUELM_TRY(node_ref(c));
  // Without WEIGHT the weight stays empty rather than taking a default, so later code can tell
  // that none was given.
  s.weight = QUELM_TRY(optional_clause(c, [&c]() -> ParseResult<float> {
    QUELM_TRY(parse_keyword(c, "WEIGHT"));
    return parse_f32(c);
  }));
  return s;
}

// A SELECT statement is nesting level 0; subquery_condition adds one for each level below it.
ParseResult<Statement> select_form(Cursor& c) { return Statement(QUELM_TRY(parse_select(c, 0))); }

ParseResult<Statement> query_form(Cursor& c) { return Statement(QUELM_TRY(parse_query(c))); }

// ---- Graph query clauses ----

ParseResult<Traversal> traversal_clause(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "SIGUE"));
  Traversal t;
  t.min_depth = QUELM_TRY(parse_u32(c));
  QUELM_TRY(parse_keyword(c, ".."));
  t.max_depth = QUELM_TRY(parse_u32(c));
  t.edge_label = QUELM_TRY(parse_string_literal(c));
  t.target_type = QUELM_TRY(optional_clause(c, [&c]() -> ParseResult<std::string> {
    QUELM_TRY(parse_keyword(c, "TYPE"));
    return parse_identifier(c);
  }));
  // This alias belongs to the traversal. The query's own alias is read separately by parse_query
  // after this clause has ended.
  t.alias = QUELM_TRY(optional_clause(c, [&c]() -> ParseResult<std::string> {
    QUELM_TRY(parse_keyword(c, "AS"));
    return parse_alias_identifier(c);
  }));
  return t;
}

ParseResult<std::vector<Condition>> condition_list(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "WHERE"));
  return separated_list1(c, [&c] { return parse_condition(c); }, keyword(c, "AND"));
}

ParseResult<RankBy> rank_by_clause(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "RANK BY"));
  RankBy r;
  r.field = QUELM_TRY(parse_identifier(c));
  // A missing DESC is no error: desc becomes false and the cursor stays where it was.
  r.desc = parse_keyword(c, "DESC").has_value();
  return r;
}

// "PROFILE" mode [rrf_k n] [candidate_k n]; the parameters only in this order.
ParseResult<SearchProfileConfig> profile_clause(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "PROFILE"));
  static constexpr std::pair<std::string_view, SearchProfileMode> kModes[] = {
      {"keyword", SearchProfileMode::Keyword},
      {"vector", SearchProfileMode::Vector},
      {"hybrid", SearchProfileMode::Hybrid}};
  SearchProfileConfig profile;
  // A separate flag is needed because each mode is a valid result, so the mode alone cannot show
  // that no word matched.
  bool found = false;
  for (const auto& [word, mode] : kModes) {
    if (parse_keyword(c, word)) {
      profile.mode = mode;
      found = true;
      break;
    }
  }
  if (!found) return c.fail(ErrorKind::Tag);
  auto parameter = [&c](std::string_view name) {
    return optional_clause(c, [&c, name]() -> ParseResult<uint64_t> {
      QUELM_TRY(parse_keyword(c, name));
      // Read as a 32-bit number and widened, so larger values are refused although the field could
      // hold them.
      return uint64_t{QUELM_TRY(parse_u32(c))};
    });
  };
  profile.rrf_k = QUELM_TRY(parameter("rrf_k"));
  // With "candidate_k 50 rrf_k 60", rrf_k is found absent first, candidate_k takes 50, and "rrf_k
  // 60" is left unread.
  profile.candidate_k = QUELM_TRY(parameter("candidate_k"));
  return profile;
}

// ---- SELECT pieces ----

struct JoinClause {
  std::string entity;
  std::string alias;
  std::string left_field;
  std::string right_field;
};

ParseResult<JoinClause> join_clause(Cursor& c) {
  QUELM_TRY(parse_keyword(c, "JOIN"));
  JoinClause j;
  j.entity = QUELM_TRY(parse_entity(c));
  // A joined entity must have an alias, whereas the first source falls back to "target".
  j.alias = QUELM_TRY(parse_identifier(c));
  QUELM_TRY(parse_keyword(c, "ON"));
  j.left_field = QUELM_TRY(parse_identifier(c));
  QUELM_TRY(parse_keyword(c, "="));
  j.right_field = QUELM_TRY(parse_identifier(c));
  return j;
}

// The source with its joins folded in to the left. A SELECT at nesting level depth may have
// kMaxNestingDepth - depth joins.
ParseResult<FromClause> from_with_joins(Cursor& c, size_t depth) {
  QUELM_TRY(parse_keyword(c, "FROM"));
  FromClause::Single first;
  first.entity = QUELM_TRY(parse_entity(c));
  first.alias = alias_or_target(c);
  FromClause from(std::move(first));
  // Join number n of this SELECT has level depth + n. If the limit were 3, a SELECT at depth 1
  // would get levels 2 and 3, and its third join, at level 4, would fail.
  for (size_t level = depth + 1;; ++level) {
    const size_t at = next_piece(c);
    // The whole join is read before the limit is checked, so only a complete JOIN is reported as
    // too deep, at the position where it starts.
    auto join = QUELM_TRY(optional_clause(c, [&c] { return join_clause(c); }));
    if (!join) return from;
    if (level > kMaxNestingDepth) return c.fail_at(at, ErrorKind::TooDeep, Severity::Hard);
    FromClause::Join node;
    // The tree built so far becomes the left side, so "a JOIN b JOIN c" ends as a join of (a JOIN
    // b) with c. from is empty after this move until the loop assigns the new node to it.
    node.left = Box<FromClause>(std::move(from));
    node.right = Box<FromClause>(FromClause::Single{std::move(join->entity), std::move(join->alias)});
    node.left_field = std::move(join->left_field);
    node.right_field = std::move(join->right_field);
    from = FromClause(std::move(node));
  }
}

ParseResult<SubqueryCondition> subquery_condition(Cursor& c, size_t depth) {
  SubqueryCondition s;
  s.field = QUELM_TRY(parse_identifier(c));
  s.op = QUELM_TRY(parse_rel_op(c));
  const size_t paren = next_piece(c);
  QUELM_TRY(parse_keyword(c, "("));
  // Checked before parse_select is called, so recursion stops at the limit. The error is hard
  // because a soft one would make parse_where_item read the text again as a plain condition.
  if (depth + 1 > kMaxNestingDepth) return c.fail_at(paren, ErrorKind::TooDeep, Severity::Hard);
  SelectStatement sub = QUELM_TRY(parse_select(c, depth + 1));
  // A subquery may not set its own AS OF; only the outermost SELECT can carry one.
  if (sub.as_of_ms) return c.fail(ErrorKind::Verify, Severity::Hard);
  QUELM_TRY(parse_keyword(c, ")"));
  s.subquery = Box<SelectStatement>(std::move(sub));
  return s;
}

}  // namespace

// ---- Rules ----

ParseResult<Statement> parse_statement(Cursor& c) {
  using Form = ParseResult<Statement> (*)(Cursor&);
  // The first form that succeeds decides. If all fail softly, the reported error is that of
  // query_form, the last in the list, so reordering the table changes the messages.
  static constexpr Form kForms[] = {insert_message, insert_node, update_node, delete_node,
                                    relate,         select_form, query_form};
  const size_t start = c.offset();
  ParseError last;
  for (Form form : kForms) {
    c.restore(start);
    auto statement = form(c);
    if (statement) {
      // Trailing whitespace is accepted, but any other leftover text fails at once without trying
      // the remaining forms. This is where misplaced or half-written optional clauses come to
      // light.
      c.skip_whitespace();
      if (!c.at_end()) return c.fail(ErrorKind::Eof);
      return statement;
    }
    if (statement.error().is_hard()) return statement;
    last = statement.error();
  }
  // After soft failures alone the cursor is back where the statement began.
  c.restore(start);
  return tl::unexpected(last);
}

ParseResult<Query> parse_query(Cursor& c) {
  // FROM and MATCH are interchangeable, and the tree does not record which was used.
  if (!parse_keyword(c, "FROM")) QUELM_TRY(parse_keyword(c, "MATCH"));
  Query q;
  q.from_entity = QUELM_TRY(parse_entity(c));
  q.traversal = QUELM_TRY(optional_clause(c, [&c] { return traversal_clause(c); }));
  q.target_alias = alias_or_target(c);
  // AS OF may stand here or at the very end. The clauses between come in a fixed order, and one
  // out of place stays unread.
  const std::optional<uint64_t> first_as_of = QUELM_TRY(parse_as_of_clause(c));
  q.where_clause = QUELM_TRY(optional_clause(c, [&c] { return condition_list(c); }));
  q.fetch = QUELM_TRY(optional_clause(c, [&c]() -> ParseResult<std::vector<std::string>> {
    QUELM_TRY(parse_keyword(c, "FETCH"));
    return separated_list1(c, identifier(c), character(c, ','));
  }));
  q.rank_by = QUELM_TRY(optional_clause(c, [&c] { return rank_by_clause(c); }));
  q.temperature = QUELM_TRY(optional_clause(c, [&c] { return temperature_clause(c); }));
  q.owner_role = QUELM_TRY(optional_clause(c, [&c]() -> ParseResult<std::string> {
    QUELM_TRY(parse_keyword(c, "ROLE"));
    return parse_string_literal(c);
  }));
  q.search_profile = QUELM_TRY(optional_clause(c, [&c] { return profile_clause(c); }));
  q.as_of_ms = QUELM_TRY(second_as_of(c, first_as_of));
  return q;
}

ParseResult<SelectStatement> parse_select(Cursor& c, size_t depth) {
  QUELM_TRY(parse_keyword(c, "SELECT"));
  SelectStatement s;
  // "SELECT *" leaves projections empty. A written list cannot, since separated_list1 needs at
  // least one name, so empty stands for the star alone.
  if (!parse_keyword(c, "*")) {
    s.projections = QUELM_TRY(separated_list1(c, identifier(c), character(c, ',')));
  }
  s.from = QUELM_TRY(from_with_joins(c, depth));
  const std::optional<uint64_t> first_as_of = QUELM_TRY(parse_as_of_clause(c));
  auto items = QUELM_TRY(optional_clause(c, [&c, depth]() -> ParseResult<std::vector<WhereItem>> {
    QUELM_TRY(parse_keyword(c, "WHERE"));
    return separated_list1(c, [&c, depth] { return parse_where_item(c, depth); }, keyword(c, "AND"));
  }));
  if (items) {
    // Set whenever WHERE is present, so a WHERE made only of subquery conditions leaves an empty
    // list here, not an absent one.
    s.where_clause.emplace();
    // "a = 1 AND b = (SELECT ...)" puts a into where_clause and b into subquery_conditions. Each
    // list keeps its own order, but how the two kinds were interleaved is lost.
    for (WhereItem& item : *items) {
      if (auto* condition = std::get_if<Condition>(&item)) {
        s.where_clause->push_back(std::move(*condition));
      } else {
        s.subquery_conditions.push_back(std::move(std::get<SubqueryCondition>(item)));
      }
    }
  }
  s.temperature = QUELM_TRY(optional_clause(c, [&c] { return temperature_clause(c); }));
  s.as_of_ms = QUELM_TRY(second_as_of(c, first_as_of));
  return s;
}

ParseResult<Condition> parse_condition(Cursor& c) {
  const size_t start = c.offset();
  auto vector_sim = [&c]() -> ParseResult<Condition> {
    Condition::VectorSim v;
    v.field = QUELM_TRY(parse_identifier(c));
    QUELM_TRY(parse_keyword(c, "~"));
    v.query = QUELM_TRY(parse_string_literal(c));
    QUELM_TRY(parse_keyword(c, ","));
    QUELM_TRY(parse_keyword(c, "min"));
    QUELM_TRY(parse_keyword(c, "="));
    v.min_score = QUELM_TRY(parse_f32(c));
    return Condition{std::move(v)};
  };
  auto text_match = [&c]() -> ParseResult<Condition> {
    Condition::TextMatch t;
    t.field = QUELM_TRY(parse_identifier(c));
    QUELM_TRY(parse_keyword(c, "~"));
    t.query = QUELM_TRY(parse_string_literal(c));
    return Condition{std::move(t)};
  };
  // The longer form must come first. On bio ~ "x", min = 0.5 the text match would succeed after
  // "x" and leave the rest of the condition unread.
  if (auto condition = vector_sim(); condition || condition.error().is_hard()) return condition;
  // The failed attempt may already have read the field and more, so every form starts again from
  // the saved offset.
  c.restore(start);
  if (auto condition = text_match(); condition || condition.error().is_hard()) return condition;
  c.restore(start);
  Condition::Relational r;
  r.field = QUELM_TRY(parse_identifier(c));
  r.op = QUELM_TRY(parse_rel_op(c));
  r.value = QUELM_TRY(parse_value(c));
  return Condition{std::move(r)};
}

ParseResult<WhereItem> parse_where_item(Cursor& c, size_t depth) {
  const size_t start = c.offset();
  // Tried first because both readings begin with a field and an operator. "age > 30" fails at the
  // missing parenthesis and is read again as a plain condition.
  auto subquery = subquery_condition(c, depth);
  if (subquery) return WhereItem(std::move(*subquery));
  if (subquery.error().is_hard()) return tl::unexpected(subquery.error());
  c.restore(start);
  return WhereItem(QUELM_TRY(parse_condition(c)));
}

ParseResult<std::optional<uint64_t>> parse_as_of_clause(Cursor& c) {
  const size_t start = c.offset();
  // AS without OF may belong to something else, so both words are given back and the clause counts
  // as absent.
  if (!parse_keyword(c, "AS") || !parse_keyword(c, "OF")) {
    c.restore(start);
    return std::nullopt;
  }
  const std::string_view rest = c.rest();
  const size_t digits = static_cast<size_t>(
      std::find_if(rest.begin(), rest.end(), [](char ch) { return ch < '0' || ch > '9'; }) - rest.begin());
  // The callers do not wrap this rule in optional_clause, so once AS OF has been read a bad number
  // makes the enclosing rule fail instead of making the clause absent.
  if (digits == 0) return c.fail(ErrorKind::Digit);
  // Refuses "12.5" and "1e3" outright instead of taking 12 or 1 and leaving the rest. For "12.5"
  // the error points two characters on, at the dot.
  if (digits < rest.size() && (rest[digits] == '.' || rest[digits] == 'e' || rest[digits] == 'E')) {
    return c.fail_at(c.offset() + digits, ErrorKind::Not);
  }
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, ms);
  // With digits alone in the range, the remaining failure is overflow: 18446744073709551616, one
  // past the largest uint64_t, is refused. The cursor has not advanced, so the error points at the
  // first digit.
  if (ec != std::errc()) return c.fail(ErrorKind::MapRes);
  c.advance(digits);
  c.skip_whitespace();
  return ms;
}

}  // namespace quelm::query
