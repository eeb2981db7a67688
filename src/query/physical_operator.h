// The physical operators of a compiled query: a tree of pull-based operators that the planner
// (planner.h) builds from a logical plan. The caller opens the root once, pulls rows with
// next until it reports the end, and closes it; each operator pulls from the children it owns.
// A caller that meets an error from open or next stops and destroys the tree without close.
// open resets what earlier pulls left, so an operator can be opened again after close.
//
// A row is a UnifiedNode owned by whoever holds it: operators hand out their own copies, so a
// row can be changed (as projection does) without touching any other.
//
// Operators keep row counts off the stack: a run of relational filters, of text filters, of
// subquery filters or of de-duplications is one operator, so open and next recurse once per
// kind of operator, not once per condition. Trees are destroyed with a work list
// (OperatorDeleter), whatever their height.
//
// Thread-safety: an operator tree is used by one thread at a time. Separate trees over one
// node source may run on separate threads at once: they share nothing but the source, which
// is safe for concurrent reads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/record_mapping.h"
#include "db/validation.h"
#include "model/node.h"
#include "query/memory_budget.h"
#include "query/node_source.h"

namespace quelm::query {

// One outcome of next: a row; nothing at the end of the stream; or the Error.
using RowResult = Result<std::optional<UnifiedNode>>;

class PhysicalOperator;

// Destroys a tree of operators with an explicit work list, so the height of the tree costs
// heap, not stack.
struct OperatorDeleter {
  void operator()(PhysicalOperator* op) const noexcept;
};
using OperatorPtr = std::unique_ptr<PhysicalOperator, OperatorDeleter>;

template <class Op, class... A>
OperatorPtr make_operator(A&&... args) {
  return OperatorPtr(new Op(std::forward<A>(args)...));
}

// What the operators that read stored nodes need: the source, the query's memory budget, and
// the clock that decides which records have expired. Copies share the source and budget.
struct ExecContext {
  std::shared_ptr<const NodeSource> source;
  std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>();
  ClockMs now = now_ms;
};

class PhysicalOperator {
 public:
  virtual ~PhysicalOperator() = default;

  virtual Status open() = 0;
  virtual RowResult next() = 0;
  virtual Status close() = 0;

  // The operator alone, as one line of an explained plan ("Filter[year > Int(2020)]").
  virtual std::string describe() const = 0;
  // The slots holding this operator's children, in order (the teardown empties them).
  virtual std::vector<OperatorPtr*> child_slots() { return {}; }
};

// An operator with one child, which it opens and closes with itself unless it says otherwise.
class UnaryOperator : public PhysicalOperator {
 public:
  Status open() override { return child_->open(); }
  Status close() override { return child_->close(); }
  std::vector<OperatorPtr*> child_slots() override { return {&child_}; }

 protected:
  explicit UnaryOperator(OperatorPtr child) : child_(std::move(child)) {}

  OperatorPtr child_;
};

// The tree as text, one operator per line from the root down, each child indented two blanks
// under its parent; children in slot order. Walks with a work list.
std::string explain_tree(PhysicalOperator& root);

}  // namespace quelm::query
