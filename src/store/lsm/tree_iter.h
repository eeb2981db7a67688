// Range reads of a tree: in key order, from the front, the back or both, the newest version
// visible at a read sequence number of every user key between two bounds, deletions left out.
//
// The pipeline (built by Tree::create_internal_range, tree_range.cc) is lazy and owns what it
// reads: over one super version it opens one source per run that can hold keys in the bounds
// (a table's range for a one-table run, a RunReader for a longer one), then one per sealed
// memtable (oldest first), the active memtable and an optional extra memtable; each source sits
// behind the visibility filter of its read sequence number. A Merger orders them by internal
// key, an MvccStream keeps the newest version of each key, and the final filter drops
// tombstones and weak tombstones. Indirections pass unresolved; a blob tree's Guard resolves
// them.
//
// Memtable sources read the live skip lists: isolation from later writes comes from the
// visibility filter alone (writes after the snapshot carry sequence numbers at or above it).
// Tables a compaction removes stay readable until the iterator lets go of its super version.
//
// A bound key longer than 65,535 bytes is refused with the InvalidInput error "keys can be
// 65535 bytes in length". A damaged block gives an error item where it is met; consumers stop
// at the first error (what follows it is not specified).
//
// Thread-safety: an iterator is used by one thread at a time and may move between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/common/key_range.h"
#include "store/lsm/mvcc_stream.h"
#include "store/lsm/super_version.h"
#include "store/lsm/value_resolution.h"
#include "store/table/cache.h"

namespace quelm::store {

// A memtable read beside a super version (not one of its own), with its own read sequence
// number.
struct ExtraMemtable {
  MemtablePtr memtable;
  SeqNo seqno = 0;
};

// What a pipeline reads from: the super version and the optional extra memtable.
struct IterState {
  SuperVersion super_version;
  std::optional<ExtraMemtable> extra;
};

class TreeIter {
 public:
  TreeIter(std::unique_ptr<IterState> state, MvccStream stream)
      : state_(std::move(state)), stream_(std::move(stream)) {}

  // The next / previous visible entry (a Value or an Indirection), an error, or the end.
  IterItem next();
  IterItem next_back();

 private:
  // Declared first, destroyed last: the pipeline lets go of its sources before the state
  // lets go of the super version.
  std::unique_ptr<IterState> state_;
  MvccStream stream_;
};

// What a blob tree's guard needs to resolve an indirection: the version its entry was read
// from keeps the blob file open and on disk.
struct BlobReadContext {
  uint64_t tree_id = 0;
  std::shared_ptr<const std::string> blobs_folder;
  std::shared_ptr<Cache> cache;
  Version version;
};

// One item of a tree's range read: an entry or the error met, resolved only by into_inner.
class Guard {
 public:
  Guard(StoreResult<InternalValue> item, std::shared_ptr<const BlobReadContext> blob)
      : item_(std::move(item)), blob_(std::move(blob)) {}

  // The key and the user's value (an indirection's read from its blob file), or the error.
  StoreResult<KvPair> into_inner() &&;

 private:
  StoreResult<InternalValue> item_;
  std::shared_ptr<const BlobReadContext> blob_;  // null for a plain tree
};

// Tree::range and BlobTree::range: a TreeIter whose items are Guards.
class RangeIter {
 public:
  RangeIter(TreeIter iter, std::shared_ptr<const BlobReadContext> blob)
      : iter_(std::move(iter)), blob_(std::move(blob)) {}

  // Nothing at the end.
  std::optional<Guard> next() { return guard(iter_.next()); }
  std::optional<Guard> next_back() { return guard(iter_.next_back()); }

 private:
  std::optional<Guard> guard(IterItem item) const;

  TreeIter iter_;
  std::shared_ptr<const BlobReadContext> blob_;
};

// The refusal of bound keys longer than a key may be.
StoreStatus check_bound(const Bound& bound);

}  // namespace quelm::store
