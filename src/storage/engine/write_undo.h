// StorageEngine::WriteUndo: what a node write (insert, delete, batch insert) has changed so far,
// so that a failure after its log append can leave the engine as it was before the call, also
// across a restart. Internal to the engine's write road.
//
// A write notes each change as it makes it: the index entries it is about to change, the
// records it appended to segment 0, the dead mark a delete set. fail() takes them back in
// reverse (index entries restored or removed, appended records marked dead, a mark taken
// back) and then logs one compensating record per node the write was about: the node's stored
// version as it is again, or a delete when none is stored. The replay of the next open then
// applies the failed write and its compensation, and ends where the call began.
//
// Used by one writer under the insert lock; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/engine/record_marks.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

class StorageEngine::WriteUndo {
 public:
  // `ids`: the nodes the write is about, each once, in the order their compensating records
  // are logged. `what` names the write in diagnostics ("insert", "delete", "batch insert").
  WriteUndo(StorageEngine& engine, IndexPort& index, std::vector<u128> ids, std::string_view what);

  // The write's records are in the log: a failure from now on must be compensated there.
  void logged() { logged_ = true; }
  // A record the write appended to segment 0.
  void appended(u128 id, uint64_t position) { appended_.emplace_back(id, position); }
  // Called before the write changes the index entry of `id` (the first call per id keeps the
  // entry as it was).
  void before_index_change(u128 id);
  // The dead mark a delete set.
  void marked(const DeadMark& mark) { mark_ = mark; }

  // Takes everything back and returns the error to report: `cause`, or, when the undo itself
  // could not be completed (so that the failed write may still come back at the next open),
  // an Io error saying so, after which the engine refuses writes until it is reopened.
  Error fail(Error cause);

 private:
  // The stored version of `id` as a node (node cache, else metadata, index entry and record
  // header), none when nothing is stored.
  Result<std::optional<UnifiedNode>> stored_node(u128 id) const;
  // The first failure of the undo steps, kept for the error.
  void note(const Error& e, std::string_view step);

  StorageEngine& engine_;
  IndexPort& index_;
  std::vector<u128> ids_;
  std::string_view what_;
  bool logged_ = false;
  std::vector<std::pair<u128, uint64_t>> appended_;
  std::vector<std::pair<u128, std::optional<NodeView>>> prior_entries_;  // in change order
  std::unordered_set<u128, KeyedU128Hash> changed_;                      // the ids of prior_entries_
  std::optional<DeadMark> mark_;
  std::optional<std::string> undo_failure_;
};

}  // namespace quelm
