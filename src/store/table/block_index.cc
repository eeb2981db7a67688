/*
 * Hands out data block handles from either end of a table's index, whichever of three layouts the
 * index has. BlockIndex holds the shared, unchanging parts, and iter() copies what an iterator
 * needs from them. Seeks act at once on a full index, while the other kinds only record bounds, so
 * both seeks belong before the first next() or next_back(). Each of those calls goes through
 * step(), which loads blocks on demand and applies the recorded bounds to them.
 */
#include "store/table/block_index.h"

namespace quelm::store {

namespace {

// A fresh iterator over `block` restricted to the bounds; nothing when a bound excludes
// every handle.
std::optional<IndexBlockIter> bounded(const IndexBlock& block, const std::optional<IndexBound>& lower,
                                      const std::optional<IndexBound>& upper) {
  IndexBlockIter it = block.iter();
  if (lower && !it.seek(lower->key, lower->seqno)) return std::nullopt;
  if (upper && !it.seek_upper(upper->key)) return std::nullopt;
  return it;
}

}  // namespace

StoreResult<std::optional<KeyedBlockHandle>> next_handle(IndexBlockIter& it, bool forward) {
  auto h = forward ? it.next() : it.next_back();
  // An empty result means either the end or a malformed item; only the status tells them apart.
  if (!h) QUELM_TRY(it.status());
  return h;
}

BlockIndex BlockIndex::full(IndexBlock tli) {
  BlockIndex b;
  b.kind_ = Kind::Full;
  b.tli_ = std::make_shared<const IndexBlock>(std::move(tli));
  return b;
}

// Nothing is loaded here, so tli_ stays null for this kind and iterators work from the handle
// instead.
BlockIndex BlockIndex::volatile_full(BlockLoader loader, BlockHandle tli, CompressionType compression) {
  BlockIndex b;
  b.kind_ = Kind::Volatile;
  b.loader_ = std::move(loader);
  b.tli_handle_ = tli;
  b.compression_ = compression;
  return b;
}

BlockIndex BlockIndex::two_level(IndexBlock tli, BlockLoader loader, CompressionType compression) {
  BlockIndex b;
  b.kind_ = Kind::TwoLevel;
  b.tli_ = std::make_shared<const IndexBlock>(std::move(tli));
  b.loader_ = std::move(loader);
  b.compression_ = compression;
  return b;
}

BlockIndexIter BlockIndex::iter() const {
  switch (kind_) {
    case Kind::Full: return BlockIndexIter(BlockIndexIter::Full{tli_->iter()});
    case Kind::Volatile: return BlockIndexIter(BlockIndexIter::Volatile{loader_, tli_handle_, compression_, {}, {}, {}, false});
    case Kind::TwoLevel: break;
  }
  return BlockIndexIter(BlockIndexIter::TwoLevel{loader_, compression_, tli_, {}, {}, {}, {}, {}, false});
}

std::optional<BlockIndexIter> BlockIndex::forward_reader(ByteView key, SeqNo seqno) const {
  BlockIndexIter it = iter();
  // Only a full index can yield nothing here. For the other kinds an excluded key shows up later,
  // as an empty first step.
  if (!it.seek_lower(key, seqno)) return std::nullopt;
  return it;
}

bool BlockIndexIter::seek_lower(ByteView key, SeqNo seqno) {
  if (auto* f = std::get_if<Full>(&impl_)) return f->it.seek(key, seqno);
  // The key is copied because the bound is applied during a later step, when the caller's view may
  // no longer be valid.
  IndexBound bound{Bytes(key.begin(), key.end()), seqno};
  if (auto* v = std::get_if<Volatile>(&impl_)) {
    v->lower = std::move(bound);
  } else {
    std::get<TwoLevel>(impl_).lower = std::move(bound);
  }
  return true;
}

bool BlockIndexIter::seek_upper(ByteView key, SeqNo seqno) {
  if (auto* f = std::get_if<Full>(&impl_)) return f->it.seek_upper(key);
  // The seqno is stored but has no effect, since bounded() passes only the key to the upper seek.
  IndexBound bound{Bytes(key.begin(), key.end()), seqno};
  if (auto* v = std::get_if<Volatile>(&impl_)) {
    v->upper = std::move(bound);
  } else {
    std::get<TwoLevel>(impl_).upper = std::move(bound);
  }
  return true;
}

StoreResult<std::optional<KeyedBlockHandle>> BlockIndexIter::next() { return step(true); }
StoreResult<std::optional<KeyedBlockHandle>> BlockIndexIter::next_back() { return step(false); }

StoreResult<std::optional<KeyedBlockHandle>> BlockIndexIter::step(bool forward) {
  if (auto* f = std::get_if<Full>(&impl_)) return next_handle(f->it, forward);
  if (auto* v = std::get_if<Volatile>(&impl_)) return step(*v, forward);
  return step(std::get<TwoLevel>(impl_), forward);
}

StoreResult<std::optional<KeyedBlockHandle>> BlockIndexIter::step(Volatile& v, bool forward) {
  if (v.ended) return std::nullopt;
  if (!v.it) {
    // An error in either of these two calls leaves `it` empty and `ended` unset, so the next step
    // loads the block again.
    Block block = QUELM_TRY(v.loader.load(v.tli, BlockType::Index, v.compression));
    const IndexBlock tli = QUELM_TRY(IndexBlock::open(std::move(block)));
    v.it = bounded(tli, v.lower, v.upper);
    if (!v.it) {
      // Without this flag, `it` would still be empty and each further call would load the block
      // again.
      v.ended = true;
      return std::nullopt;
    }
  }
  return next_handle(*v.it, forward);
}

// Both ends draw partitions from the one top-level iterator, so each partition is loaded by
// one end only; the end that runs out of partitions drains the other end's current one.
StoreResult<std::optional<KeyedBlockHandle>> BlockIndexIter::step(TwoLevel& t, bool forward) {
  if (t.ended) return std::nullopt;
  // References, so assigning to `mine` below replaces the iterator kept for that end.
  std::optional<IndexBlockIter>& mine = forward ? t.front : t.back;
  std::optional<IndexBlockIter>& other = forward ? t.back : t.front;
  if (mine) {
    auto h = QUELM_TRY(next_handle(*mine, forward));
    if (h) return h;
  }
  if (!t.top) {
    t.top = bounded(*t.tli, t.lower, t.upper);
    if (!t.top) {
      t.ended = true;
      return std::nullopt;
    }
  }
  // A failed load leaves the top-level iterator where it was, so the next call retries it.
  IndexBlockIter top_before = *t.top;
  auto partition = QUELM_TRY(next_handle(*t.top, forward));
  if (partition) {
    // Errors are held rather than returned at once, because the top-level position has to be
    // restored first.
    auto block = t.loader.load(partition->handle, BlockType::Index, t.compression);
    auto opened = block ? IndexBlock::open(std::move(*block)) : StoreResult<IndexBlock>(store::fail(block.error()));
    if (!opened) {
      t.top = std::move(top_before);
      return store::fail(opened.error());
    }
    // The bounds apply again inside the partition. With partitions ending at d, k and t and a
    // lower key of f, the top level starts at k, but that partition may open with a handle ending
    // at e, which this seek skips.
    mine = bounded(*opened, t.lower, t.upper);
    if (!mine) return std::nullopt;
    auto h = QUELM_TRY(next_handle(*mine, forward));
    if (h) return h;
  }
  // Say the front took partitions 1 and 2 and the back took 3. Once 3 is used up the top level is
  // empty, so the back continues from the far end of 2, through the front's own iterator.
  if (other) return next_handle(*other, forward);
  return std::nullopt;
}

}  // namespace quelm::store
