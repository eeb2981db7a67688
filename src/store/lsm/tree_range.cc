// Building and reading the range-read pipeline (tree_iter.h).
#include <limits>

#include "store/lsm/blob_tree.h"
#include "store/lsm/open_files.h"
#include "store/lsm/run_reader.h"
#include "store/lsm/sources.h"
#include "store/lsm/tree.h"
#include "store/lsm/tree_iter.h"

namespace quelm::store {

namespace {

// Assembles a range read over one snapshot of a tree and hands its entries out from either end.
// Tree::create_internal_range checks the bounds, moves the snapshot into a heap-held state, opens
// a source per overlapping run and per memtable, and stacks a merger, an MvccStream and a TreeIter
// on top. TreeIter skips tombstones, and RangeIter wraps what is left in Guards. A Guard resolves
// a blob value when it is consumed, so stepping over an entry reads no blob file. BlobTree::range
// differs from Tree::range in the blob context it passes along.
constexpr SeqNo kMaxSeqNo = std::numeric_limits<SeqNo>::max();

// Every version of a bound key is in or out together: an included start begins at the key's
// newest possible version, an excluded one after its oldest, and the mirror for the end.
InternalBound memtable_start(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return InternalBound::included(b.key, kMaxSeqNo);
    // Versions of a key sort newest first, that is by falling sequence number. With b@7 and b@3
    // stored, an included start (b, max) sorts ahead of both, while an excluded start (b, 0) sorts
    // behind both and leaves itself out, so the read begins at the next user key.
    case Bound::Kind::Excluded: return InternalBound::excluded(b.key, 0);
    case Bound::Kind::Unbounded: break;
  }
  return InternalBound::unbounded();
}

InternalBound memtable_end(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return InternalBound::included(b.key, 0);
    case Bound::Kind::Excluded: return InternalBound::excluded(b.key, kMaxSeqNo);
    case Bound::Kind::Unbounded: break;
  }
  return InternalBound::unbounded();
}

void add_run_sources(const Version& version, const Bound& start, const Bound& end, SeqNo seqno,
                     std::vector<std::unique_ptr<DoubleEndedSource>>& sources) {
  for (const LevelPtr& level : version.levels()) {
    for (const RunPtr& run : level->runs()) {
      // An empty run is skipped here, before front() below or the overlap search is asked about
      // it.
      if (run->empty()) continue;
      // A run of one table needs no search for the overlapping tables: a single range test
      // decides, and a plain TableIter replaces the RunReader.
      if (run->size() == 1) {
        const TablePtr& table = run->tables().front();
        if (!table->key_range().overlaps_with_bounds(start, end)) continue;
        sources.push_back(std::make_unique<VisibleSource<TableIter>>(TableIter(table, start, end), seqno));
        continue;
      }
      const auto overlap = run->range_overlap_indexes(start, end);
      if (!overlap) continue;
      // The reader gets the first and last overlapping index as well as the bounds, because the
      // tables at the edges may also hold keys outside the range.
      sources.push_back(std::make_unique<VisibleSource<RunReader>>(
          RunReader(run, overlap->first, overlap->second, start, end), seqno));
    }
  }
}

void add_memtable_source(const MemtablePtr& memtable, const Bound& start, const Bound& end, SeqNo seqno,
                         std::vector<std::unique_ptr<DoubleEndedSource>>& sources) {
  sources.push_back(std::make_unique<VisibleSource<MemtableIter>>(
      MemtableIter(memtable, memtable_start(start), memtable_end(end)), seqno));
}

}  // namespace

StoreStatus check_bound(const Bound& bound) {
  // A key of exactly kMaxUserKeyLen bytes passes. An unbounded end is not measured, as its key has
  // no meaning.
  if (bound.kind != Bound::Kind::Unbounded && bound.key.size() > kMaxUserKeyLen) {
    return store::fail(invalid_input("keys can be 65535 bytes in length"));
  }
  return {};
}

IterItem TreeIter::next() {
  while (true) {
    IterItem item = stream_.next();
    // Errors and the end of the stream are returned as they come; a tombstone alone keeps the loop
    // going. Tombstones must survive up to this point: if a source dropped one earlier, nothing
    // would hide an older version of the key held by another source.
    if (!item || !*item || !(*item)->is_tombstone()) return item;
  }
}

IterItem TreeIter::next_back() {
  while (true) {
    IterItem item = stream_.next_back();
    if (!item || !*item || !(*item)->is_tombstone()) return item;
  }
}

StoreResult<KvPair> Guard::into_inner() && {
  // An error met while iterating travels inside the Guard and surfaces here, where the caller asks
  // for the pair.
  if (!item_) return store::fail(std::move(item_.error()));
  // Without a blob context, as in a standard tree, the stored value is returned as it is.
  if (blob_ && item_->key.value_type == ValueType::Indirection) {
    return resolve_value_handle(blob_->tree_id, *blob_->blobs_folder, *blob_->cache, blob_->version, std::move(*item_));
  }
  return KvPair{std::move(item_->key.user_key), std::move(item_->value)};
}

std::optional<Guard> RangeIter::guard(IterItem item) const {
  // An error becomes an element of its own, so that nullopt can mean nothing but the end of the
  // range.
  if (!item) return Guard(store::fail(std::move(item.error())), blob_);
  if (!*item) return std::nullopt;
  return Guard(std::move(**item), blob_);
}

StoreResult<TreeIter> Tree::create_internal_range(SuperVersion super_version, const Bound& start, const Bound& end,
                                                  SeqNo seqno, std::optional<ExtraMemtable> extra) {
  QUELM_TRY(check_bound(start));
  QUELM_TRY(check_bound(end));
  // Bound keys share the caller's bytes; Slices are immutable, so sharing is copying.
  auto state = std::make_unique<IterState>(IterState{std::move(super_version), std::move(extra)});
  // The reference points into the heap object, so it stays good when the owning pointer `state` is
  // moved into the TreeIter below.
  const SuperVersion& sv = state->super_version;

  std::vector<std::unique_ptr<DoubleEndedSource>> sources;
  // A starting capacity, not a limit; more runs or sealed memtables just make the vector grow.
  sources.reserve(5);
  add_run_sources(sv.version, start, end, seqno, sources);
  for (const MemtablePtr& sealed : *sv.sealed_memtables) add_memtable_source(sealed, start, end, seqno, sources);
  add_memtable_source(sv.active_memtable, start, end, seqno, sources);
  // The extra memtable is read at its own sequence number, not at the snapshot's.
  if (state->extra) add_memtable_source(state->extra->memtable, start, end, state->extra->seqno, sources);

  return TreeIter(std::move(state), MvccStream(Merger<DoubleEndedSource>(std::move(sources))));
}

StoreResult<RangeIter> Tree::range(const Bound& start, const Bound& end, SeqNo seqno) const {
  SuperVersion sv = QUELM_TRY(get_version_for_snapshot(seqno));
  return RangeIter(QUELM_TRY(create_internal_range(std::move(sv), start, end, seqno)), nullptr);
}

StoreStatus Tree::check_table_blocks() const {
  // A local copy keeps this version's tables alive during the walk, even if a newer version is
  // published meanwhile. The first failing table ends the check.
  const Version version = current_version();
  for (const LevelPtr& level : version.levels()) {
    for (const RunPtr& run : level->runs()) {
      for (const TablePtr& table : run->tables()) {
        // As a range read fails on a table that is not an open table file (TableIter).
        const table::Table* open = open_table_of(*table);
        if (open == nullptr) return store::fail(Error::unrecoverable());
        QUELM_TRY(open->check_blocks());
      }
    }
  }
  return {};
}

StoreResult<RangeIter> BlobTree::range(const Bound& start, const Bound& end, SeqNo seqno) const {
  SuperVersion sv = QUELM_TRY(index_.get_version_for_snapshot(seqno));
  // Copies sv.version, so it has to run before sv is moved into the pipeline. Guards share this
  // context, which keeps the blob files listed by the version reachable while a Guard is still
  // unresolved.
  auto blob = std::make_shared<const BlobReadContext>(
      BlobReadContext{index_.id(), blobs_folder_, index_.config().cache, sv.version});
  return RangeIter(QUELM_TRY(Tree::create_internal_range(std::move(sv), start, end, seqno)), std::move(blob));
}

StoreResult<RangeIter> AnyTree::range(const Bound& start, const Bound& end, SeqNo seqno) const {
  if (const BlobTree* blob = as_blob()) return blob->range(start, end, seqno);
  return tree().range(start, end, seqno);
}

}  // namespace quelm::store
