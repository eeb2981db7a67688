// The store's hashes are the core XXH3 functions (base/hash.h): hash64 and Hasher64 for bloom
// filters, the data-block hash index and journal batch checksums, hash128 and Hasher128 for
// block, record and file checksums (wrap a digest in Checksum).
#pragma once

#include "base/hash.h"
#include "store/common/checksum.h"

namespace quelm::store {

using quelm::hash128;
using quelm::hash64;
using quelm::Hasher128;
using quelm::Hasher64;

}  // namespace quelm::store
