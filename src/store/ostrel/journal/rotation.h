// When a write asks the workers to rotate the active journal, rather than leave the rotation
// to the next flush of a memtable.
//
// Thread-safe: rotation_due is a pure function; write_asks_rotation takes the manager's lock
// shared (the writes call it once the journal's lock is released, which it need not be).
#pragma once

#include <cstdint>

#include "store/ostrel/journal/manager.h"

namespace quelm::ostrel::journal {

// While the active journal is past the rotation threshold and not yet rotated, a write asks a
// worker for the rotation again each time it crosses another of these steps: the first request
// may have been dropped by a full channel or made while a sealed journal was still listed (none
// was asked then: write_asks_rotation), and the journal a close keeps is never rotated.
inline constexpr uint64_t kRotationRequestStep = uint64_t{1} << 20;

// Whether a write that took the active journal's batches from `before` to `after` bytes asks a
// worker to rotate it (Journal::maybe_rotate_with at `threshold`): when it takes them past the
// threshold, and again at each kRotationRequestStep beyond it. Without the request the journal
// rotated only at the next flush of a memtable, which a session whose memtables stay under the
// write buffer's limit may not reach for tens of megabytes, and every byte of it was read again
// by the open after a crash.
constexpr bool rotation_due(uint64_t before, uint64_t after, uint64_t threshold) {
  if (after <= threshold) return false;
  return before <= threshold || (before - threshold) / kRotationRequestStep != (after - threshold) / kRotationRequestStep;
}

// Whether that write asks: rotation_due, and no sealed journal is still listed. A write's
// rotation asks the sealed journal's keyspaces to flush, and only their flushes let it go; a
// write that asked again before then would seal another journal for the same flushes to let go,
// and at a threshold below one write's bytes every write would, each a journal more on disk.
// While one is listed, the write past the threshold leaves the journal to the next flush of a
// memtable, or to a write at a later step once none is listed. The worker checks the same
// again under the journal's lock (WhileSealedListed::kWait), which decides.
inline bool write_asks_rotation(SharedJournalManager& manager, uint64_t before, uint64_t after, uint64_t threshold) {
  return rotation_due(before, after, threshold) && !manager.lists_sealed();
}

}  // namespace quelm::ostrel::journal
