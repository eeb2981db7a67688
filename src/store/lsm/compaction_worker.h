// The compaction worker: one compaction of one tree, from the strategy's choice to the
// published result. Tree::compact gathers the Options and calls do_compaction once; the
// keyspace store's workers call it, several at once on one tree.
//
// do_compaction takes the tree's compaction-state mutex, asks the strategy for a Choice over
// the current version and carries it out:
//   - DoNothing: returns.
//   - Move: publishes a version with the tables on the destination level; no table is
//     rewritten.
//   - Drop: publishes a version without the tables, then marks them (and blob files no table
//     refers to any more) deleted; their files go with their last reader.
//   - Merge: merge_tables (merge.cc) reads the tables, writes new ones on the destination
//     level without holding any lock, and installs them.
// A choice naming a hidden table (taken by a running merge) or a table no longer in the
// version is declined with a log message and success: nothing changes.
//
// Every publish goes through Tree::install_version with the compaction-state mutex held, so
// the version an edit starts from is the one it replaces, and the sequence number and visible
// sequence number move inside the store's sequence gate. A manifest GC failure after the
// publish is logged ("Manifest maintenance failed: {}") and the compaction still succeeds: its
// change is live.
//
// Output tables that no version will hold (a merge that fails, is stopped or finds its inputs
// gone) are deleted at once. When persisting the new version fails, the error is returned,
// the previous version stays current and nothing is deleted: `current` may already name the
// new tables, and the next open removes whatever it does not name.
//
// Thread-safety: any number of do_compaction calls may run on one tree at once, beside its
// writes, reads, flushes and ingestions.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <mutex>

#include "store/common/error.h"
#include "store/lsm/compaction_strategy.h"
#include "store/lsm/tree.h"

namespace quelm::store::compaction {

// Everything one compaction uses of its tree, shared with it.
struct Options {
  Tree tree;  // publishes through install_version
  std::shared_ptr<const lsm::Config> config;
  SequenceNumberCounter table_id_generator;
  SequenceNumberCounter blob_file_id_generator;
  std::shared_ptr<const CompactionStrategy> strategy;
  std::shared_ptr<std::atomic<bool>> stop_signal;
  std::shared_ptr<SharedCompactionState> compaction_state;
  uint64_t tree_id = 0;
  // Below it, versions a newer version of their key shadows are dropped; also the watermark
  // of the manifest GC after each publish.
  SeqNo mvcc_gc_watermark = 0;

  static Options of(const Tree& tree, std::shared_ptr<const CompactionStrategy> strategy, SeqNo gc_watermark);
};

// A merge looks at the stop signal after every this many items written (the first included).
inline constexpr uint64_t kStopCheckInterval = 1'000'000;

// Issue reports for a strategy that chose hidden tables.
inline constexpr std::string_view kIssueAddress = "the QuelmDB issue tracker";

StoreStatus do_compaction(const Options& options);

// "1.234ms" since `start` (0 if the clock went backwards), for messages.
std::string elapsed_text(std::chrono::steady_clock::time_point start);

// The warnings of a choice naming a hidden table, and one naming a table not in the version.
void log_hidden_decline(const Options& options);
void log_missing_decline(const Options& options);

// Carries out a Merge choice; entered with the compaction-state mutex held by `lock`, which
// it releases while it reads and writes and takes again to install.
StoreStatus merge_tables(const Options& options, std::unique_lock<std::mutex> lock, const Input& input);

}  // namespace quelm::store::compaction
