// StorageEngine::WriteUndo: taking back a node write that failed after its log append.
#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/write_undo.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {
namespace {

// A zero second word gives a one-word bitset: header words 5 and 0 become {5}, 5 and 1 become {5,
// 1}.
FilterBitset bitset_of(const DiskNodeHeader& h) {
  if (h.bitset_word1 == 0) return FilterBitset{{h.bitset_word0}};
  return FilterBitset{{h.bitset_word0, h.bitset_word1}};
}

// The header of the record an index offset names, when the engine has its segment and the
// header there is valid and carries `id`.
std::optional<DiskNodeHeader> indexed_header(VstoreSegments& segments, uint64_t offset, u128 id) {
  // The bound comes first because the offset's segment is read without another check; the header
  // is returned by value, so it outlives the read guard.
  if (segment_of(offset) >= segments.size()) return std::nullopt;
  const SegmentReadGuard seg = segments.read(segment_of(offset));
  std::optional<DiskNodeHeader> h = seg->read_header(record_offset_of(offset));
  if (!h || h->id != id) return std::nullopt;
  return h;
}

}  // namespace

StorageEngine::WriteUndo::WriteUndo(StorageEngine& engine, IndexPort& index, std::vector<u128> ids,
                                    std::string_view what)
    : engine_(engine), index_(index), ids_(std::move(ids)), what_(what) {}

// Has to run before the index is touched. Only the first call for an id captures its entry: by a
// second call, as when a batch names the id twice, the index may already hold the failed write's
// own entry. An id with no entry is kept as an empty view, which tells fail to remove it.
void StorageEngine::WriteUndo::before_index_change(u128 id) {
  if (!changed_.insert(id).second) return;
  prior_entries_.emplace_back(id, index_.node_view(id));
}

void StorageEngine::WriteUndo::note(const Error& e, std::string_view step) {
  log_error(kStorageTarget, "undo of a failed write incomplete",
            {{"write", what_}, {"step", step}, {"error", e.message()}});
  // The first failure is kept for the caller's error and later ones are only logged. Once it is
  // set, fail makes the engine refuse writes.
  if (!undo_failure_) undo_failure_ = fmt::format("{}: {}", step, e.message());
}

// Builds the version that a compensating record must carry. A cached node is complete; otherwise
// fields and edges come from the backend, the vector from the index, and the scores, flags and
// tier from the segment header. It relies on fail having restored the index entries first, or the
// vector and offset would be the failed write's.
Result<std::optional<UnifiedNode>> StorageEngine::WriteUndo::stored_node(u128 id) const {
  {
    std::shared_lock lock(engine_.cache_.nodes.mu);
    auto it = engine_.cache_.nodes.value.find(id);
    if (it != engine_.cache_.nodes.value.end()) {
      // A node flagged deleted counts as absent, so a Delete is logged for it.
      if ((it->second.flags & UnifiedNode::kFlagDeleted) != 0) return std::optional<UnifiedNode>{};
      return std::optional<UnifiedNode>(it->second);
    }
  }
  std::optional<std::string> value = QUELM_TRY(engine_.backend_->get(BackendPartition::Default, node_key(id)));
  if (!value) return std::optional<UnifiedNode>{};
  NodeMetadata meta = QUELM_TRY(deserialize_node_payload(as_bytes(*value)));
  UnifiedNode node(id);
  node.fields = std::move(meta.fields);
  node.edges = std::move(meta.edges);
  if (std::optional<NodeView> view = index_.node_view(id)) {
    node.vector = std::move(view->vector);
    if (std::optional<DiskNodeHeader> h = indexed_header(*engine_.segments_, view->storage_offset, id)) {
      node.bitset = bitset_of(*h);
      node.confidence_score = h->confidence_score;
      node.importance = h->importance;
      node.flags = h->flags;
      node.tier = h->hot == 1 ? StorageTier::Hot : StorageTier::Cold;
    }
  }
  return std::optional<UnifiedNode>(std::move(node));
}

// Runs every step even after one fails, so as much as possible is taken back. The index is
// restored before the log step, which reads it. Returns the cause unchanged if the whole undo
// succeeded.
Error StorageEngine::WriteUndo::fail(Error cause) {
  log_error(kStorageTarget, fmt::format("{} failed after it was logged; undoing it", what_),
            {{"error", cause.message()}});
  // Index entries as they were, newest change first.
  for (auto it = prior_entries_.rbegin(); it != prior_entries_.rend(); ++it) {
    const auto& [id, prior] = *it;
    // No earlier entry means the write added the node. If it had become the entry point, another
    // node takes over, or kNoEntryPoint when none is left.
    if (!prior) {
      if (index_.remove_node(id)) {
        if (index_.entry_point() == id) index_.set_entry_point(index_.find_new_entry_point().value_or(kNoEntryPoint));
        engine_.note_index_removal(index_);
      }
      continue;
    }
    FilterBitset bitset;
    // The captured view has no bitset, so it is read back from the old record's header.
    if (std::optional<DiskNodeHeader> h = indexed_header(*engine_.segments_, prior->storage_offset, id)) {
      bitset = bitset_of(*h);
    }
    // The entry as it was: put back without the length check the write passed.
    if (Status s = add_stored_node(index_, id, std::move(bitset), prior->vector, prior->storage_offset, std::nullopt);
        !s) {
      note(s.error(), "restoring an index entry");
    }
  }
  // The records the write appended are dead; the mark a delete set is taken back.
  for (const auto& [id, position] : appended_) {
    if (Result<bool> marked = mark_record_dead_at(*engine_.segments_, position, id); !marked) {
      log_error(kStorageTarget, "failed to write tombstone header after a failed write",
                {{"node_id", u128_to_string(id)}, {"offset", position}, {"error", marked.error().message()}});
      note(marked.error(), "marking an appended record dead");
    }
  }
  if (mark_) {
    if (Status s = unmark_record(*engine_.segments_, *mark_); !s) note(s.error(), "taking back a dead mark");
  }
  // The log: what is stored again, so that the replay ends where the call began.
  if (logged_ && engine_.wal_) {
    std::vector<WalRecord> records;
    records.reserve(ids_.size());
    // One record per id: a failed batch over stored node 7 and new node 8 logs Insert of the old 7
    // and Delete of 8.
    for (u128 id : ids_) {
      Result<std::optional<UnifiedNode>> stored = stored_node(id);
      if (!stored) {
        note(stored.error(), "reading the stored version");
        // A partial set would compensate only some of the ids, so nothing is logged; the noted
        // failure then stops further writes.
        records.clear();
        break;
      }
      records.push_back(*stored ? WalRecord{WalRecord::Insert{std::move(**stored)}}
                                : WalRecord{WalRecord::Delete{id}});
    }
    if (!records.empty()) {
      // Durable before the failure is reported, as the failed write's own records may be.
      if (Status s = engine_.log_atomically(records); !s) {
        note(s.error(), "logging the compensating records");
      } else if (Status synced = engine_.wal_->sync_through(engine_.wal_->sequence()); !synced) {
        note(synced.error(), "syncing the compensating records");
      }
    }
  }
  if (!undo_failure_) return cause;
  const std::string text = fmt::format(
      "{} (the failed {} may still be applied when the database is reopened: its undo failed at {})", cause.message(),
      what_, *undo_failure_);
  engine_.refuse_writes(fmt::format("a failed {} could not be undone: {}", what_, *undo_failure_));
  return Error::io_other(text);
}

}  // namespace quelm
