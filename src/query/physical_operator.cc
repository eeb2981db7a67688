/*
 * Tears down and prints operator trees with an explicit stack, reaching children through
 * child_slots.
 */
#include "query/physical_operator.h"

#include <algorithm>

namespace quelm::query {

void OperatorDeleter::operator()(PhysicalOperator* op) const noexcept {
  // Never null here, since unique_ptr does not call its deleter on an empty pointer.
  std::vector<PhysicalOperator*> work{op};
  while (!work.empty()) {
    PhysicalOperator* top = work.back();
    work.pop_back();
    // Children leave their slots first, so deleting the parent frees no subtree.
    for (OperatorPtr* slot : top->child_slots()) {
      if (*slot) work.push_back(slot->release());
    }
    delete top;
  }
}

std::string explain_tree(PhysicalOperator& root) {
  std::string out;
  std::vector<std::pair<PhysicalOperator*, size_t>> work{{&root, 0}};
  while (!work.empty()) {
    auto [op, depth] = work.back();
    work.pop_back();
    out.append(depth * 2, ' ').append(op->describe()).push_back('\n');
    std::vector<OperatorPtr*> slots = op->child_slots();
    // Pushed in reverse because the stack pops the last entry first: slots left, right print
    // left's whole subtree before right.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
      if (**it) work.emplace_back((*it)->get(), depth + 1);
    }
  }
  return out;
}

}  // namespace quelm::query
