// The check of the derived indexes after a crash, in proportion to it: only the keys the log's
// records from the checkpoint on write are looked at, not every record.
//
// Why those keys are enough. The derived indexes' reach (kDerivedReachKey, clean_close.h) says
// that they agree with the records except for the writes logged at positions from the reach on.
// Each operation logs its node writes and stores them before its one derived batch, under the
// derived-index writer lock, and the keyspace store keeps of its writes, after a kill or a
// power cut, exactly those before some point of its journal. So for every key the derived
// entries are those of one version of its record: the version the last write whose batch
// landed left (a logged write below the reach), or, when none did, the version the store
// held before any of the key's logged writes. Writes that reach no log record (a rebuild, an
// unlogged batch, a derived partition written by hand) take the reach back first, and a session
// whose derived writes failed or drifted writes none: the check then runs whole.
//
// The read before the open's first write (place_replayed_keys) names that held version for every
// key the log's records since the checkpoint write, and reads the key's entries of every version
// it knows (the stored node, each logged one): they must be exactly the held version's, else the
// damage cannot be placed and the check runs whole. The held version is unknown, and the check
// whole, when none of the key's batches landed and the stored node is one of its logged
// versions: that write's node reached the store without its batch, over a version no file keeps.
// After the replay, mend_replayed_keys brings each key from its held version to the record the
// store now holds, through the write path's own replacement (derived_index_writer.h), in one
// batch with the new reach.
//
// Records whose expiry has passed stay in the namespace, payload and sparse indexes, as after a
// clean close: the check no longer rebuilds a family for them.
//
// Both work side by side on the worker pool (the backend's reads may run concurrently). The
// placement takes the keys in runs (kReplayedKeysPerRun, below), each run whole on its own: its stored nodes, its keys
// placed, its keys' entries read a partition at a time in key order, and compared. A run holds
// only its own keys' nodes, records and entries, so that the open's memory does not grow with the
// replayed keys beyond the little the mend keeps of each (ReplayedKey). What the runs find is
// taken in key order: a read error of the stored nodes first, then the first key that cannot be
// placed, then the first run's read error of the entries, then the first key whose entries are
// of none of its versions. The mend reads the nodes in key order, in slices of 4,096 keys. The
// placement takes the stored nodes of the ids the open's scan of the records passed
// (ReplayedWrites::rewritten_stored) from that scan, and reads only the others; a stored node
// whose bytes are the landed write's node's encoding is that write's record, not decoded again.
//
// Thread-safety: both are called on the opening thread; mend_replayed_keys takes the writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/engine_options.h"

namespace quelm {

class StorageEngine;

// One key the replay writes, and what the mend needs of it: little, for the open holds every
// replayed key's from before its first write until the mend.
struct ReplayedKey {
  u128 id = 0;
  // The node's bytes the store held before the replay (none: no node), and the same node as the
  // replay writes it (its fields and edges with no transaction number) where that differs, for
  // the mend to know a node the replay left unchanged without decoding it: the first
  // `rewritten_prefix` stored bytes (its fields and edges) then a number 0 and no spare number,
  // or where its fields and edges encode otherwise, `rewritten_bytes`.
  std::optional<std::string> stored_bytes;
  uint32_t rewritten_prefix = 0;
  std::optional<std::string> rewritten_bytes;
  // Whether the stored node's entries are those of the record the derived indexes hold for the
  // key (the held record), which the mend then decodes from stored_bytes where it needs it.
  bool stored_like_held = false;
  // Otherwise the held record (none: no entries), without its vector, of which no entry is made.
  std::unique_ptr<const MemoryRecord> held;
};

// The keys are looked at in runs of this many, side by side on the worker pool: each run's
// reads and records are its own, and what the runs find is taken in key order. Small enough that
// the runs in flight hold little of the replayed keys at once, large enough to keep the cores busy.
inline constexpr size_t kReplayedKeysPerRun = 128;

// The keys, with the reach the open found.
struct PlacedKeys {
  std::vector<ReplayedKey> keys;
  uint64_t reach = 0;
};

// The keys, or why the check must run whole.
using ReplayedKeyPlacement = std::variant<PlacedKeys, std::string>;

// Reads, before the first write, what the derived indexes hold for the keys `replayed` writes.
// A read's error is returned (damage in what the check reads refuses the open); what cannot be
// placed is a reason.
Result<ReplayedKeyPlacement> place_replayed_keys(const StorageBackend& backend, const ReplayedWrites& replayed);

// What mend_replayed_keys did.
struct ReplayedKeyMend {
  uint64_t checked = 0;
  uint64_t mended = 0;
};

// After the replay: each key's entries replaced from its held record by those of the record the
// store holds, the reach set to the log's end, in one batch (nothing written when nothing
// changes). The caller owes the ledger.
Result<ReplayedKeyMend> mend_replayed_keys(const StorageEngine& engine, const PlacedKeys& placed);

// The reach put after a check at open brought everything the log holds in step (unless it is
// stored already).
Status write_reach_after_open_check(const StorageEngine& engine);

}  // namespace quelm
