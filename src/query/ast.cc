#include "query/ast.h"

#include <memory>
#include <vector>

namespace quelm::query {

std::string_view rel_op_name(RelOp op) {
  switch (op) {
    case RelOp::Eq: return "Eq";
    case RelOp::Neq: return "Neq";
    case RelOp::Gt: return "Gt";
    case RelOp::Lt: return "Lt";
    case RelOp::Gte: return "Gte";
    case RelOp::Lte: return "Lte";
  }
  return "Eq";
}

// Teardown: each node's children are moved onto a work list before the node dies, so no
// destructor ever runs inside another one and the depth of the tree costs heap, not stack.

namespace {

void take_children(FromClause& node, std::vector<std::unique_ptr<FromClause>>& work) {
  if (auto* join = std::get_if<FromClause::Join>(&node.kind)) {
    if (auto left = join->left.release_owned()) work.push_back(std::move(left));
    if (auto right = join->right.release_owned()) work.push_back(std::move(right));
  }
}

void take_children(SelectStatement& node, std::vector<std::unique_ptr<SelectStatement>>& work) {
  for (SubqueryCondition& condition : node.subquery_conditions) {
    if (auto sub = condition.subquery.release_owned()) work.push_back(std::move(sub));
  }
}

template <class Node>
void tear_down(Node& root) {
  std::vector<std::unique_ptr<Node>> work;
  take_children(root, work);
  while (!work.empty()) {
    std::unique_ptr<Node> node = std::move(work.back());
    work.pop_back();
    take_children(*node, work);
  }
}

}  // namespace

FromClause::~FromClause() {
  if (std::holds_alternative<Join>(kind)) tear_down(*this);
}

SelectStatement::~SelectStatement() {
  if (!subquery_conditions.empty()) tear_down(*this);
}

}  // namespace quelm::query
