// The one check of a node write that must pass before the write is logged: everything that
// would make the logged write fail once it is applied (to the vector store, the vector index
// and the backend), or make the log itself refuse it. The write road runs it before it appends
// to the write-ahead log; the replay at open runs it on each logged node write before applying
// it, so that a write logged by an older version that can never be applied is skipped instead
// of failing every open.
//
// Pure: it reads the index's metric only. Thread-safe.
#pragma once

#include "base/result.h"
#include "index/index_port.h"
#include "storage/wal/wal_record.h"

namespace quelm {

// For an Insert (the node under its own id) or an Update (the node under the record's id), in
// this order:
//  - the vector-store record limits (VectorLenOverflow, EdgeCountOverflow);
//  - the vector as the index takes a new node (InvalidInput "cannot index node ...");
//  - the log's own refusal: a payload above kWalMaxRecordLen (ResourceLimit) or one that would
//    not read back (Serialization). Within that limit the node's metadata value is always
//    within kMaxNodeMetadataBytes, so the metadata decoder takes it too.
// Every other kind of record passes.
Status check_node_write(const IndexPort& index, const WalRecord& record);

// check_node_write for a record the replay read from the log, without encoding it again: its
// payload was within kWalMaxRecordLen (the reader takes no longer one) and read back (the
// reader's decode is that read). Encoded again, a node copies every value it read except its
// date-times, which are written as the text of the time they name: those alone are read back
// here, so that a write whose stored node would not read back is skipped as before. (That text
// is at most a few bytes longer than the one read, so the node's metadata value stays within
// kMaxNodeMetadataBytes.)
Status check_logged_node_write(const IndexPort& index, const WalRecord& record);

// What the write road asks of a new node write beyond check_node_write: the stored node (its
// vector-store record and its metadata) has no place for byte fields, so a node carrying any
// is refused (Validation on "byte_fields") rather than stored without them. The replay does
// not ask it: a write logged before this refusal existed is applied as it always was.
Status check_new_node_write(const IndexPort& index, const WalRecord& record);

}  // namespace quelm
