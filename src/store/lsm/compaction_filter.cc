/*
 * Answers the compaction stream's question about one entry: the entry is wrapped in an accessor
 * that can fetch a blob-stored value on request, the tree's filter judges it, and its verdict is
 * translated into the stream's own.
 */
#include "store/lsm/compaction_filter.h"

#include <fmt/format.h>

#include "base/log.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/value_resolution.h"

namespace quelm::store {

namespace lsm {

StoreResult<Slice> ItemAccessor::value() const {
  if (entry_.key.value_type != ValueType::Indirection) return entry_.value;
  // A source without a cache counts as no source, because the lookup below dereferences the cache.
  if (blobs_ == nullptr || !blobs_->cache) {
    log_error(kWorkerTarget,
              fmt::format("Compaction filter read an indirection outside a blob tree: {}", entry_.debug()));
    return store::fail(Error::unrecoverable());
  }
  KvPair resolved =
      QUELM_TRY(resolve_value_handle(blobs_->tree_id, blobs_->blobs_folder, *blobs_->cache, blobs_->version, entry_));
  return std::move(resolved.value);
}

}  // namespace lsm

StoreResult<StreamFilterVerdict> StreamFilterAdapter::filter_item(const InternalValue& entry) {
  if (!filter_) return StreamFilterVerdict::keep();
  // The accessor only borrows the entry and the blob source, so a filter must not keep it beyond
  // this call.
  const lsm::ItemAccessor item(entry, blobs_ ? &*blobs_ : nullptr);
  lsm::Verdict verdict = QUELM_TRY(filter_->filter(item, context_));
  switch (verdict.kind) {
    case lsm::Verdict::Kind::Keep:
      return StreamFilterVerdict::keep();
    case lsm::Verdict::Kind::Remove:
      return StreamFilterVerdict::replace(ValueType::Tombstone, Slice());
    case lsm::Verdict::Kind::RemoveWeak:
      return StreamFilterVerdict::replace(ValueType::WeakTombstone, Slice());
    case lsm::Verdict::Kind::ReplaceValue:
      return StreamFilterVerdict::replace(ValueType::Value, std::move(verdict.value));
    case lsm::Verdict::Kind::Destroy:
      return StreamFilterVerdict::destroy();
  }
  return StreamFilterVerdict::keep();
}

}  // namespace quelm::store
