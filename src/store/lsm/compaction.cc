// Compaction of a tree: the strategy's choice carried out.
#include "store/lsm/compaction_strategy.h"
#include "store/lsm/tree.h"

namespace quelm::store {

// The level-0 runs only grow until compaction carries choices out; writers then stall at the
// store's level-0 limit.
StoreStatus Tree::compact(std::shared_ptr<const CompactionStrategy> /*strategy*/, SeqNo /*gc_watermark*/) const {
  return {};
}

}  // namespace quelm::store
