// resolve_value_handle: turns an entry read from a blob tree's index tree back into the user's
// value. An Indirection entry's value is an encoded BlobIndirection (store/table/value_handle.h)
// pointing at one record of a blob file (layout in docs/blob_format.md); every other entry
// passes through unchanged.
//
// A resolved value is cached in the shared block cache under (tree id, blob file id, record
// offset); a hit costs no I/O. A miss reads exactly the record (header, key and stored value)
// with one positional read, after checking that the record lies inside the file, and checks
// it before trusting it: the magic, the checksum over key and stored value, the record's key
// against the entry's user key, and its lengths against the indirection. A value that fails
// any check is never cached.
//
// Thread-safety: takes no lock of its own; any number of readers may resolve at once (the
// cache and the descriptor table are concurrent). The caller holds `version`, which keeps the
// blob file open and on disk for the call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store/common/error.h"
#include "store/common/internal_key.h"
#include "store/lsm/version.h"
#include "store/table/cache.h"

namespace quelm::store {

// A user key and its value as reads hand them out (a tombstone's value stays empty).
struct KvPair {
  Slice key;
  Slice value;
};

// Errors: "could not read byte" (UnexpectedEof) for an indirection cut short; the I/O error of
// opening or reading the file (a record reaching past the end of the file is UnexpectedEof
// before anything is allocated); "failed to fill whole buffer" for a record shorter than its
// header says; InvalidHeader("Blob") for a bad magic; ChecksumMismatch (also logged);
// Decompress for an LZ4 value that does not decode to exactly its stored length. Unrecoverable
// (logged with the key, the handle and the version id) when the version does not list the
// blob file, or the record belongs to another key or disagrees with the indirection's lengths.
StoreResult<KvPair> resolve_value_handle(uint64_t tree_id, const std::string& blobs_folder, Cache& cache,
                                                const Version& version, InternalValue item);

}  // namespace quelm::store
