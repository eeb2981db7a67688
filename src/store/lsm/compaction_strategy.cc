/*
 * Renders a strategy's choice as one line of text, with table ids ascending because they come from
 * an ordered set.
 */
#include "store/lsm/compaction_strategy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quelm::store {

namespace {

// The doubled braces print as literal ones: ids 3 and 4 give {3, 4}, an empty set gives {}.
std::string ids_debug(const std::set<uint64_t>& ids) { return fmt::format("{{{}}}", fmt::join(ids, ", ")); }

std::string input_debug(const Input& in) {
  return fmt::format("Input {{ table_ids: {}, dest_level: {}, canonical_level: {}, target_size: {} }}",
                     ids_debug(in.table_ids), in.dest_level, in.canonical_level, in.target_size);
}

}  // namespace

std::string choice_debug(const Choice& c) {
  struct Visitor {
    std::string operator()(const choice::DoNothing&) const { return "DoNothing"; }
    std::string operator()(const choice::Move& m) const { return fmt::format("Move({})", input_debug(m.input)); }
    std::string operator()(const choice::Merge& m) const { return fmt::format("Merge({})", input_debug(m.input)); }
    std::string operator()(const choice::Drop& d) const { return fmt::format("Drop({})", ids_debug(d.table_ids)); }
  };
  // The visitor has no catch-all, so a new alternative in Choice will not compile without its own
  // overload.
  return std::visit(Visitor{}, c);
}

}  // namespace quelm::store
