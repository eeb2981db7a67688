// Blob garbage collection's choice: which blob files a compaction of a blob tree rewrites.
// A file qualifies when its dead share has reached the staleness threshold without every value
// being dead (a wholly dead file leaves the version as a whole), when it is among the oldest
// `age_cutoff` share of such files, and when no table outside the compaction points into it
// (else the old file would stay referenced after the rewrite).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "store/lsm/config.h"
#include "store/lsm/version.h"

namespace quelm::store::compaction {

// The blob files to relocate, oldest (smallest id) first; possibly none. Errors: reading a
// table's blob references; a referenced blob file the version lacks is Unrecoverable (logged
// with both ids).
StoreResult<std::vector<BlobFilePtr>> pick_blob_files_to_rewrite(const std::set<uint64_t>& picked_tables,
                                                                 const Version& version,
                                                                 const lsm::KvSeparationOptions& options);

}  // namespace quelm::store::compaction
