// The row filters of a plan: PhysicalFilter (relational conditions) and PhysicalTextFilter
// (words and quoted phrases in a text field). Each holds a run of conditions, tested in the
// order given; a row passes when it passes all of them. Both stream.
#pragma once

#include <string>
#include <vector>

#include "db/tokenizer.h"
#include "model/field_value.h"
#include "query/ast.h"
#include "query/physical_operator.h"

namespace quelm::query {

// Whether a field value passes "field op value". Only values of one kind compare: strings
// bytewise, integers signed, floats by IEEE (NaN passes only Neq), booleans by Eq and Neq
// alone, null only Eq against null; date-times, lists and mixed kinds never pass, Neq
// included. There is no conversion between integers and floats. An absent field (nullptr)
// passes only Neq.
bool relop_passes(const FieldValue* field, RelOp op, const FieldValue& value);

struct RelCondition {
  std::string field;
  RelOp op = RelOp::Eq;
  FieldValue value;
};

class PhysicalFilter final : public UnaryOperator {
 public:
  PhysicalFilter(OperatorPtr child, std::vector<RelCondition> conditions)
      : UnaryOperator(std::move(child)), conditions_(std::move(conditions)) {}

  RowResult next() override;
  std::string describe() const override;

 private:
  std::vector<RelCondition> conditions_;
};

// One text condition: the query's words must all occur in the field, as whole white-space
// separated words after lower-casing (punctuation stays part of a word); when the query holds
// quoted phrases, every phrase must occur instead and the loose words are not tested. A query
// without words passes every row whose field holds a string. The plan is built once.
struct TextCondition {
  TextCondition(std::string field, std::string query);

  std::string field;
  std::string query;
  TextQueryPlan plan;
};

class PhysicalTextFilter final : public UnaryOperator {
 public:
  PhysicalTextFilter(OperatorPtr child, std::vector<TextCondition> conditions)
      : UnaryOperator(std::move(child)), conditions_(std::move(conditions)) {}

  RowResult next() override;
  std::string describe() const override;

 private:
  std::vector<TextCondition> conditions_;
};

}  // namespace quelm::query
