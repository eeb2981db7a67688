// The replay's node writes and deletes at open, applied as a batch insert applies its nodes
// rather than one after another through every structure.
//
// Each logged write appends its record to segment 0 as it comes (room made once for all of
// them), and its metadata is put into the default partition in batches of kReplayPutBatch
// (a delete first writes out the puts before it, then deletes through the backend's own
// delete). The index waits until every record is applied: it then takes each node the replay
// touched once, as the replay left it. A node deleted by the replay leaves the index (also
// when a later write brings it back, which then adds it afresh, as the writes one after
// another would have); a node written last is added at the record of its last write, new nodes
// at levels drawn from the index's own generator in log order, in level order with the layer-0
// nodes on the worker pool (index_adds.h), or, when there are many, registered at those levels
// without links (CPIndex::add_deferred), which a background linker makes after the open while
// every search scans the nodes still waiting. The stored state is that of the writes applied one
// after another: the same records in the same order, the same metadata, the same nodes in the
// index at the same records with the same vectors and bitsets; only the graph's links differ
// (and, with the layer-0 adds beside each other, from open to open), of the same quality.
//
// A delete marks the record the node's last replayed write appended, or, for a node the replay
// has not written, the record the index points at (record_marks.h): the index still points
// where the open found it until finish.
//
// Not thread-safe: the open's own, before the engine serves any call. Failures are returned as
// they come; what was applied before stays, and the next open replays again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "index/index_port.h"
#include "model/node.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/vstore_segments.h"

namespace quelm {

// Metadata puts of the replay per backend batch.
inline constexpr size_t kReplayPutBatch = 1024;
// New nodes from which the replay registers them without links (CPIndex::add_deferred), for the
// engine's background linker to link once the open has returned; fewer are linked by the open.
inline constexpr size_t kDeferredReplayAdds = 256;

class ReplayWrites {
 public:
  // `records`: how many writes and deletes the replay will apply at most, for its tables to be
  // made once at their size rather than grown as the writes come.
  ReplayWrites(VstoreSegments& segments, IndexPort& index, StorageBackend& backend, size_t records = 0);

  // Makes room in segment 0 for `bytes` of records at once (a full disk fails here, before the
  // first record).
  Status make_room(uint64_t bytes);
  // A logged write of `node` under `id` (its metadata goes under the node's own id, as every
  // replay has put it), logged at `position`: its record and metadata name that write as the
  // write itself named it. `node` must outlive finish(). Returns whether its dense vector's length
  // is the index's: the length the index held before the replay, else that of the first dense
  // vector replayed (a node alone may change its own length).
  Result<bool> write(u128 id, const UnifiedNode& node, uint64_t position);
  // A logged delete of `id`: its record marked dead, its metadata deleted now, the node out of
  // the index at finish.
  Status remove(u128 id);
  // The metadata still queued put, then the index changes; the index is complete on success.
  Status finish();

 private:
  struct Touched {
    const UnifiedNode* node = nullptr;  // the last write's node; null when the last change was a delete
    uint64_t offset = 0;                // the index offset of that write's record
    bool removed = false;               // a delete of the node was replayed
  };
  Status put_queued();
  bool length_matches(u128 id, const VectorRepresentations& vector);
  Status apply_to_index();

  VstoreSegments& segments_;
  IndexPort& index_;
  StorageBackend& backend_;
  std::vector<BackendWriteOp> queued_;  // metadata puts not yet written, in log order
  std::unordered_map<u128, Touched, KeyedU128Hash> touched_;
  std::vector<u128> order_;  // the ids of touched_ in the order the replay first met them
  Bytes metadata_;           // the buffer each write's metadata is serialised in
  // The first dense vector replayed that the index took: its node and its length.
  std::optional<std::pair<u128, size_t>> first_dense_;
};

}  // namespace quelm
