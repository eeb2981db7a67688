// StorageEngine::rebuild_scalar_index: the scalar index rebuilt from the node metadata of the
// default partition by the administrative index rebuild (the open fills it in the same pass).
#include "storage/engine/field_indexes.h"
#include "storage/engine/insert_lock.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

Status StorageEngine::rebuild_scalar_index() {
  // The writers change the scalar index under the insert lock: held from the scan to the last
  // insert here, no write lands between them, where it would be lost or listed twice.
  // The open's fill ends first: it would list again what the rebuild lists.
  QUELM_TRY(field_fill_.wait());
  const InsertLock lock = QUELM_TRY(lock_insert("acquire insert_lock in rebuild_scalar_index"));
  // Emptied first, or a rebuild on an open engine would list every node twice. Readers that
  // take the lists as complete (a restricted vector search) see the refill under way.
  scalar_index_->begin_refill();
  scalar_index_->clear();
  QUELM_TRY(fill_field_indexes(*backend_, nullptr, *scalar_index_));
  scalar_index_->end_refill();
  return ok();
}

}  // namespace quelm
