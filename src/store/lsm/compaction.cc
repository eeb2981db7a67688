// Compaction of a tree: the strategy's choice carried out (compaction_worker.h). Moves and
// drops are here; merges in merge.cc.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "base/log.h"
#include "store/lsm/compaction_worker.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/tree.h"

namespace quelm::store {

namespace compaction {

void log_hidden_decline(const Options& o) {
  if (!log_enabled()) return;
  log_warn(kWorkerTarget,
           fmt::format("Compaction task created by \"{}\" contained hidden tables, declining to run it - please "
                       "report this at {}",
                       o.strategy->get_name(), kIssueAddress));
}

void log_missing_decline(const Options& o) {
  if (!log_enabled()) return;
  log_warn(kWorkerTarget,
           fmt::format("Compaction task created by \"{}\" contained tables not referenced in the level manifest",
                       o.strategy->get_name()));
}

std::string elapsed_text(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // The subtraction start - start is a zero of the same duration type, so a clock that has not
  // advanced gives 0.000ms; 1,234,567 ns gives 1.235ms.
  const std::chrono::duration<double, std::milli> ms = now > start ? now - start : start - start;
  return fmt::format("{:.3f}ms", ms.count());
}

namespace {

Tree::Install compaction_install(const Options& o, Version next) {
  return Tree::Install{std::move(next), {}, false, o.mvcc_gc_watermark, Tree::Install::GcFailureLog::Compaction};
}

// Runs with the compaction mutex held by do_compaction, which keeps the current version steady
// between the checks and the install. Blocked or missing tables end the move with success and no
// new version, so the whole choice is skipped, not just the affected tables.
StoreStatus move_tables(const Options& o, const Input& input) {
  const HiddenSet& hidden = o.compaction_state->state.hidden_set;
  if (hidden.is_blocked(input.table_ids)) {
    log_hidden_decline(o);
    return {};
  }
  const std::vector<uint64_t> ids(input.table_ids.begin(), input.table_ids.end());
  const Version current = o.tree.current_version();
  for (uint64_t id : ids) {
    if (current.get_table(id) == nullptr) {
      if (log_enabled()) log_debug(kWorkerTarget, fmt::format("{} are not referenced anymore; skipping move", ids));
      return {};
    }
  }
  Version next = QUELM_TRY(current.with_moved(ids, input.dest_level));
  QUELM_TRY(o.tree.install_version(compaction_install(o, std::move(next))));
  return {};
}

StoreStatus drop_tables(const Options& o, const std::set<uint64_t>& table_ids) {
  const std::vector<uint64_t> ids(table_ids.begin(), table_ids.end());
  const HiddenSet& hidden = o.compaction_state->state.hidden_set;
  // An empty set of ids skips this check and still goes on to the install below.
  if (!ids.empty() && !hidden.empty() && hidden.is_blocked(ids)) {
    log_hidden_decline(o);
    return {};
  }
  const Version current = o.tree.current_version();
  // The handles are taken while the version still lists the tables; they are needed again after
  // the install to mark the tables deleted.
  std::vector<TablePtr> tables;
  for (uint64_t id : ids) {
    TablePtr t = current.get_table(id);
    if (t == nullptr) {
      log_missing_decline(o);
      return {};
    }
    tables.push_back(std::move(t));
  }
  if (log_enabled()) log_debug(kWorkerTarget, fmt::format("Dropping tables: {}", ids));
  std::vector<BlobFilePtr> dropped_blob_files;
  Version next = QUELM_TRY(current.with_dropped(ids, dropped_blob_files));
  QUELM_TRY(o.tree.install_version(compaction_install(o, std::move(next))));
  // Marked only once the install has succeeded. A failure in with_dropped or install_version
  // returns earlier, leaving tables and blob files unmarked, so that a version still in use does
  // not refer to files marked deleted.
  for (const TablePtr& t : tables) t->mark_deleted();
  for (const BlobFilePtr& b : dropped_blob_files) b->mark_deleted();
  log_event(LogLevel::Trace, kWorkerTarget, fmt::format("Dropped {} tables", ids.size()));
  return {};
}

}  // namespace

// Only the strategy and the watermark belong to this run; the rest comes from the tree and its
// shared inner state.
Options Options::of(const Tree& tree, std::shared_ptr<const CompactionStrategy> strategy, SeqNo gc_watermark) {
  const std::shared_ptr<TreeInner>& inner = tree.inner();
  return Options{tree,
                 inner->config,
                 inner->table_id_counter,
                 inner->blob_file_id_counter,
                 std::move(strategy),
                 inner->stop_signal,
                 inner->compaction_state,
                 inner->id,
                 gc_watermark};
}

// Picks one action under the compaction mutex and carries it out. Moves and drops finish before
// the mutex is released, as the lock lives until this function returns; a merge receives the lock
// itself and so controls when it is released. Any other choice falls through and changes nothing.
StoreStatus do_compaction(const Options& o) {
  std::unique_lock lock(o.compaction_state->mu);
  const auto start = std::chrono::steady_clock::now();
  if (log_enabled()) {
    log_event(LogLevel::Trace, kWorkerTarget,
              fmt::format("Consulting compaction strategy \"{}\"", o.strategy->get_name()));
  }
  // Every install holds the mutex, so the version chosen over stays current until it is
  // released.
  const Choice choice = o.strategy->choose(o.tree.current_version(), *o.config, o.compaction_state->state);
  if (log_enabled()) {
    log_debug(kWorkerTarget, fmt::format("Compaction choice: {} in {}", choice_debug(choice), elapsed_text(start)));
  }

  if (const auto* move = std::get_if<choice::Move>(&choice)) return move_tables(o, move->input);
  if (const auto* drop = std::get_if<choice::Drop>(&choice)) return drop_tables(o, drop->table_ids);
  if (const auto* merge = std::get_if<choice::Merge>(&choice)) return merge_tables(o, std::move(lock), merge->input);
  log_event(LogLevel::Trace, kWorkerTarget, "Compactor chose to do nothing");
  return {};
}

}  // namespace compaction

// Success does not mean that tables changed: a declined move or drop, or a choice to do nothing,
// also ends without an error and logs the same closing line.
StoreStatus Tree::compact(std::shared_ptr<const CompactionStrategy> strategy, SeqNo gc_watermark) const {
  QUELM_TRY(compaction::do_compaction(compaction::Options::of(*this, std::move(strategy), gc_watermark)));
  log_debug(kTreeTarget, "Compaction run over");
  return {};
}

}  // namespace quelm::store
