// The write path of the derived indexes: after the storage engine has stored or removed a
// record's node, replace_derived_indexes brings the namespace, payload, text and sparse indexes
// in step with it, with the counts of the three state records (derived_index_state,
// text_index_state, sparse_index_state), in one atomic backend batch, then refreshes the
// engine's text-statistics caches and counts the postings written.
//
// The batch, in list order (the backend applies it in order, so a key deleted and put again
// keeps the put; such a delete is left out of the batch, as the put overwrites it anyway):
//   1. namespace and payload index: the old record's deletes, the new record's puts;
//   2. text index: the old record's posting deletes and document-statistics delete, the new
//      record's posting puts and document-statistics put, the changed term statistics in
//      (namespace, token) order, the changed namespace statistics in namespace order;
//   3. sparse index: the old record's posting deletes, the new record's puts;
//   4. the caller's companion writes, which must stand or fall with the indexes (a put's
//      shredded row and version snapshot), in the caller's order;
//   5. internal metadata: the puts of the state records as the write leaves them (those present
//      and of their current version; an absent state, or one of another version, is left
//      for a rebuild), in that order; then, when the caller's operation logged node writes,
//      the derived indexes' reach (DerivedIndexLedger::reach_op_on_this_thread, clean_close.h).
//
// Thread-safety: may be called from any number of threads. The statistics it reads, the batch
// and the state adjustments are made under the engine's derived-index writer lock, so no
// statistics update is lost between concurrent writes; the work that needs no stored value
// (keys, postings, tokenising) is done before the lock. The caller must not hold the engine's
// insert lock or any of its cache locks.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

class StorageEngine;

// `old_record` is the record as it was (none for a first put), `new_record` as it now is (none
// for a delete); when both are given they are the same record. With neither, nothing happens.
//
// A statistic that a correct index could not hold (a df or a namespace count that would fall
// below 0 because the stored statistics drifted from the records) is stored as 0 with the
// warning "text index {df|doc_count|total_doc_len} would go negative", and the write goes on:
// the check at the next writable open finds the drift and rebuilds the text index.
//
// An old record with a key no backend can hold (index_key_fit.h) has no entries and counts as
// none; a new one fails the call with check_index_keys_fit's error before anything is written.
//
// Errors: a failed encoding, statistics or state read, or a statistic above 2^64 - 1, before
// anything is written; the batch's own error, with nothing applied. A read-only engine is
// refused by the batch write.
Status replace_derived_indexes(const StorageEngine& engine, const MemoryRecord* old_record,
                               const MemoryRecord* new_record);

// The same, for a caller that already holds the engine's derived-index writer lock
// (lock_derived_index_writer: a put that read the stored record under it, so that no other
// writer of the key runs between its read, its engine write and this update).
// `companions` join the batch as group 4 (their keys must be none of the indexes' or states'):
// a put commits its whole record-side write in one batch, so that none of it is stored while
// another part failed.
Status replace_derived_indexes_locked(const StorageEngine& engine, const MemoryRecord* old_record,
                                      const MemoryRecord* new_record, std::vector<BackendWriteOp> companions = {});

// One record's replacement, as the calls above take it.
struct DerivedReplacement {
  const MemoryRecord* old_record = nullptr;
  const MemoryRecord* new_record = nullptr;
};

// Many replacements in one atomic batch, for a caller that holds the writer lock: the indexes,
// statistics and states end as the same replacements made one call at a time in list order
// would leave them (a key may come more than once; each later replacement's old record is the
// earlier one's new). The statistics of a term are read and written once per call, not once
// per record: a batch of records sharing a vocabulary costs far less than its records alone.
//
// `memo`, when given, keeps the document frequency of every term these calls read or wrote
// (keyed by namespace, a zero byte and token; 0 for a term without records), for a caller that
// holds the writer lock across many calls: while it is held no other writer moves them, so each
// term is read from the store once however many calls name it. The engine's statistics cache
// keeps only the most recent terms, and at a million records a load's chunks name more. A term
// enters the memo only once its batch is written.
//
// `companions` join the batch as for replace_derived_indexes_locked.
using TermFrequencyMemo = std::unordered_map<std::string, uint64_t>;
Status replace_derived_indexes_many_locked(const StorageEngine& engine,
                                           std::span<const DerivedReplacement> changes,
                                           TermFrequencyMemo* memo = nullptr,
                                           std::vector<BackendWriteOp> companions = {});

}  // namespace quelm
