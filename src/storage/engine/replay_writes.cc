#include "storage/engine/replay_writes.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "storage/engine/index_adds.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/record_marks.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm {

ReplayWrites::ReplayWrites(VstoreSegments& segments, IndexPort& index, StorageBackend& backend, size_t records)
    : segments_(segments), index_(index), backend_(backend) {
  touched_.reserve(records);
  order_.reserve(records);
  queued_.reserve(std::min(records, kReplayPutBatch));
}

Status ReplayWrites::make_room(uint64_t bytes) {
  if (bytes == 0) return ok();
  SegmentWriteGuard seg0 = QUELM_TRY(segments_.vstore0());
  return quelm::make_room(*seg0, bytes);
}

Result<bool> ReplayWrites::write(u128 id, const UnifiedNode& node, uint64_t position) {
  uint64_t offset = 0;
  uint64_t named = 0;
  {
    SegmentWriteGuard seg0 = QUELM_TRY(segments_.vstore0());
    named = named_write(*seg0, position + 1);
    offset = QUELM_TRY(write_node_to_vstore(*seg0, node, named));
  }
  const bool fits = length_matches(id, node.vector);
  auto [it, fresh] = touched_.try_emplace(id);
  if (fresh) order_.push_back(id);
  it->second.node = &node;
  it->second.offset = offset;  // segment 0: the record's offset is its index offset
  serialize_node_metadata_into(metadata_, node.fields, node.edges, 0, named);
  queued_.push_back(
      BackendWriteOp::put(BackendPartition::Default, node_key(node.id), std::string(as_chars(metadata_))));
  if (queued_.size() >= kReplayPutBatch) QUELM_TRY(put_queued());
  return fits;
}

Status ReplayWrites::remove(u128 id) {
  auto [it, fresh] = touched_.try_emplace(id);
  if (fresh) order_.push_back(id);
  Touched& t = it->second;
  if (t.node != nullptr) {
    QUELM_TRY(mark_record_dead_at(segments_, record_offset_of(t.offset), id));
  } else if (!t.removed) {
    QUELM_TRY(mark_indexed_record_dead(segments_, index_, id));
  }
  t.node = nullptr;
  t.removed = true;
  // The puts before it first: a delete after a put of the same key must end deleted.
  QUELM_TRY(put_queued());
  // A failed delete fails the open: ignoring it would bring the node back for good, while the
  // next open simply repeats the delete.
  return backend_.del(BackendPartition::Default, node_key(id));
}

Status ReplayWrites::finish() {
  QUELM_TRY(put_queued());
  return apply_to_index();
}

Status ReplayWrites::put_queued() {
  if (queued_.empty()) return ok();
  std::vector<BackendWriteOp> ops;
  ops.swap(queued_);
  queued_.reserve(kReplayPutBatch);
  return backend_.write_batch(std::move(ops));
}

// A logged vector of another length than the index's was acknowledged (by a version whose write
// road let it through, or written straight to the log): it is indexed as stored, and counted.
bool ReplayWrites::length_matches(u128 id, const VectorRepresentations& vector) {
  const std::optional<size_t> length = vector.dense_length();
  if (!length) return true;
  Status fits = check_vector_length(index_, id, vector);
  if (fits && first_dense_ && first_dense_->first != id && first_dense_->second != *length) {
    fits = fail(err::DimensionMismatch{first_dense_->second, *length});
  }
  if (!fits) {
    log_warn(kStorageTarget, "WAL replay: a logged vector's length differs from the index's",
             {{"id", u128_to_string(id)}, {"reason", fits.error().message()}});
    return false;
  }
  if (!first_dense_) first_dense_.emplace(id, *length);
  return true;
}

// The nodes the replay deleted leave the index first; then every node whose last change was a
// write is added at that write's record, in level order (index_adds.h): a node the index holds
// has its vector, bitset and record replaced in place, a new one is linked at a level drawn as
// a rebuild draws it, or, from kDeferredReplayAdds new nodes on, registered at that level
// without links.
Status ReplayWrites::apply_to_index() {
  for (const u128 id : order_) {
    if (!touched_.at(id).removed) continue;
    index_.remove_node(id);
    if (index_.entry_point() == id) index_.set_entry_point(index_.find_new_entry_point().value_or(kNoEntryPoint));
  }
  struct Add {
    u128 id;
    const Touched* write;
  };
  std::vector<Add> adds;
  adds.reserve(order_.size());
  for (const u128 id : order_) {
    const Touched& t = touched_.at(id);
    if (t.node != nullptr) adds.push_back({id, &t});
  }
  std::vector<uint64_t> levels(adds.size(), 0);
  std::vector<uint8_t> fresh(adds.size(), 0);
  size_t fresh_count = 0;
  for (size_t i = 0; i < adds.size(); ++i) {
    if (index_.contains_node(adds[i].id)) continue;
    levels[i] = index_.random_level();
    fresh[i] = 1;
    ++fresh_count;
  }
  // Many new nodes are registered without links, in log order, for the engine's background
  // linker (CPIndex::add_deferred): every lookup and search sees them now.
  std::vector<size_t> order;
  order.reserve(adds.size());
  const bool defer = fresh_count >= kDeferredReplayAdds;
  for (size_t i = 0; i < adds.size(); ++i) {
    if (!(defer && fresh[i])) {
      order.push_back(i);
      continue;
    }
    const UnifiedNode& node = *adds[i].write->node;
    QUELM_TRY(add_stored_node_deferred(index_, adds[i].id, node.bitset, node.vector, adds[i].write->offset, levels[i]));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return levels[a] > levels[b]; });
  QUELM_TRY(add_in_level_order(index_, order, levels, [&](IndexPort& port, size_t i) -> Status {
    const UnifiedNode& node = *adds[i].write->node;
    // Stored records: vectors of another length are indexed as stored (add_stored_node).
    return add_stored_node(port, adds[i].id, node.bitset, node.vector, adds[i].write->offset, levels[i]);
  }));
  // The adds beside each other leave to chance which node the index took first, and so which
  // length its later writes and searches are held to where the log mixed lengths: the index's
  // length, as the replay judged it, is named.
  if (first_dense_) {
    for (const Add& a : adds) {
      if (a.write->node->vector.dense_length() == first_dense_->second) {
        name_length_witness(index_, a.id);
        break;
      }
    }
  }
  return ok();
}

}  // namespace quelm
