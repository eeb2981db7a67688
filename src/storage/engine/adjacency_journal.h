// AdjacencyJournal: the nodes each hold of the engine's insert lock wrote, so that an adjacency
// snapshot taken at one hold count can be brought to a later one by reading again the nodes
// written in between rather than every node.
//
// The insert lock's hold count is odd exactly while a writer holds the lock (insert_lock.h).
// A writer notes the ids it writes under the count of its own hold, while it holds the lock. A
// hold that notes nothing may have changed anything (a flush, a compaction, a rebuild): the
// writes between two counts are known only when every hold between them noted its ids.
//
// Notes are kept only once a snapshot has been taken (forget_before), and at most kMaxIds of
// them: a longer run of writes between two graph calls is forgotten, and the next call builds
// its snapshot anew.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/id128.h"

namespace quelm {

class AdjacencyJournal {
 public:
  static constexpr size_t kMaxIds = size_t{1} << 16;

  // The hold at odd count `hold` writes `ids`; a hold may note several times.
  void note(uint64_t hold, std::span<const u128> ids);
  // The distinct ids the holds between even counts `from` and `to` (from <= to) wrote,
  // ascending; nothing when one of those holds noted nothing or was forgotten, or when the ids
  // are more than `most`.
  std::optional<std::vector<u128>> written_between(uint64_t from, uint64_t to, size_t most) const;
  // A snapshot at even count `holds` is the oldest one to be brought forward: the holds before it
  // are forgotten, and from the first call on the holds after it are kept.
  void forget_before(uint64_t holds);

 private:
  mutable std::mutex mu_;
  bool keeping_ = false;                          // guarded by mu_
  uint64_t known_after_ = 0;                      // guarded by mu_: holds after it are here if they noted
  std::vector<uint64_t> holds_;                   // guarded by mu_: the holds that noted, ascending
  std::vector<std::pair<uint64_t, u128>> ids_;    // guarded by mu_: (hold, id), holds ascending
};

}  // namespace quelm
