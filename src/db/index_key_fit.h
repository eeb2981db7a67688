// Whether every key of a record's derived-index entries fits a backend key
// (kMaxBackendKeyBytes): its namespace-index and payload-index keys, the text index's posting,
// document, term and namespace statistics keys, and its sparse postings. These keys grow with
// the namespace, the record key, the metadata field names, the string values and the words of
// the payload, none of which is capped on its own, so a record is checked as a whole.
//
// Every writer of records checks it before its first write (validate_record_storable), since a
// key the store refuses would otherwise fail the derived batch after the record's node is
// stored. A record stored before the check existed may fail it: the rebuilds, the check at
// open and the expiry purge leave such a record out of every derived index and log it, and the
// write path treats it as holding no entries when it is replaced or deleted. So one such record
// never stops an open or a write of another record.
//
// Pure functions; thread-safe. On success nothing is allocated unless the payload is longer
// than a key (its words are then read to find the longest).
#pragma once

#include <string_view>

#include "base/result.h"
#include "model/value.h"

namespace quelm {

// The first key that does not fit, as a Validation error naming what makes it long and the
// limit:
//  - field "metadata": "metadata field '{name}' cannot be indexed: its index key would be {n}
//    bytes, over the limit of 65535 (namespace, field name, value and record key together)",
//    a name over 64 bytes shown by its first 64 bytes (cut at a character), "..." and its
//    length;
//  - field "payload": "payload word of {m} bytes cannot be indexed: its index key would be {n}
//    bytes, over the limit of 65535";
//  - field "key": "record cannot be indexed: a key of its namespace and record key would be
//    {n} bytes, over the limit of 65535" (only for a namespace or key that no validation
//    bounded).
// Metadata fields are checked in name order, after the namespace and key, before the payload.
Status check_index_keys_fit(const MemoryRecord& record);

// For the passes over stored records: whether the record's entries can be written, and when
// they cannot, the warning "record left out of the derived indexes" naming the namespace, the
// key (its first 64 bytes), the pass and the reason.
bool index_keys_fit_or_warn(const MemoryRecord& record, std::string_view pass);

}  // namespace quelm
