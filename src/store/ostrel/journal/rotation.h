// When a write asks the workers to rotate the active journal, rather than leave the rotation
// to the next flush of a memtable.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>

namespace quelm::ostrel::journal {

// While the active journal is past the rotation threshold and not yet rotated, a write asks a
// worker for the rotation again each time it crosses another of these steps: the first request
// may have been dropped by a full channel, and the journal a close keeps is never rotated.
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

}  // namespace quelm::ostrel::journal
