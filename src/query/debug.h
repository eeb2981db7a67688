// Debug forms of syntax trees and plans, for diagnostics and test messages:
//   Delete(DeleteStatement { node_id: 42 })
//   LogicalPlan { operators: [Scan { entity: "t" }], enforce_role: None, search_profile: None,
//                 temperature: 0.0 }
// Records print as "Name { field: value, ... }", optional values as Some(...) or None, texts
// quoted with debug_quote, floats in their shortest round-trip form ("0.5", "1.0", "NaN").
#pragma once

#include <string>

#include "query/ast.h"
#include "query/logical_plan.h"

namespace quelm::query {

std::string debug_string(const Statement& statement);
std::string debug_string(const Query& query);
std::string debug_string(const SelectStatement& select);
std::string debug_string(const FromClause& from);
std::string debug_string(const Condition& condition);
std::string debug_string(const LogicalPlan& plan);
std::string debug_string(const LogicalOperator& op);

}  // namespace quelm::query
