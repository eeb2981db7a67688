// The derived indexes recomputed from the stored records: what the text index should hold
// (for the audit and the check at open), and the full rebuilds of the text index, of the
// namespace and payload indexes and of the sparse index, each with its report.
//
// Every rebuild deletes every key its partitions held (in key order), then reads the stored
// nodes a page at a time and puts their entries, and then writes its state record. Deletes and
// entries go to the backend in batches of bounded size (each atomic, written in order), so a
// rebuild holds one page of nodes and one batch, never every record's entries: its memory does
// not grow with the database beyond the text index's document frequencies (one count per
// distinct token of a namespace). A reader beside a rebuild may see its partitions part-way
// rebuilt. A rebuild that fails part-way leaves them so, under the old state record: the
// check at the next writable open finds them out of step by their digest and rebuilds them.
// The text index covers every record, expired or not; the other three only records whose
// expiry has not passed. A record with a key no backend can hold is left out of all four, with
// a warning (index_key_fit.h): one such record never fails a rebuild.
//
// Thread-safety: a rebuild holds the engine's derived-index writer lock from its first scan to
// its state write, so a put or delete (whose derived batch takes the same lock) lands wholly
// before or wholly after it, and never under the insert lock. The text rebuild empties the
// statistics caches before its scan and again after its batch, bumping their generations, so
// no loader that read a statistic before the batch caches it afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "db/sparse_index.h"
#include "db/text_index_state.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

class StorageEngine;

// The text index a sequence of records implies, built one record at a time: add() gives the
// record's postings (ascending token) and its document statistics as puts of partition
// text_index; finish() gives the term statistics (ascending namespace, token) and then the
// namespace statistics (ascending namespace). A record without tokens still has document
// statistics of length 0 and counts in its namespace.
class TextIndexBuilder {
 public:
  void add(const MemoryRecord& record, std::vector<BackendWriteOp>& out);
  void finish(std::vector<BackendWriteOp>& out);
  // The entries added so far; the statistics counts are known after finish().
  const TextIndexCounts& counts() const { return counts_; }

 private:
  struct NamespaceTerms {
    uint64_t records = 0;
    uint64_t total_len = 0;
    std::unordered_map<std::string, uint64_t> df;  // token -> records holding it; sorted by finish()
  };
  std::map<std::string, NamespaceTerms> namespaces_;
  TextIndexCounts counts_;
};

// What the text index should hold for the records in scope, apart from the entries themselves.
struct TextIndexExpectation : TextIndexCounts {
  uint64_t records_scanned = 0;      // stored nodes read, in scope or not
  std::set<std::string> namespaces;  // of the records in scope
};

// Receives the expected entries as puts of partition text_index, a record's or the statistics'
// at a time; an error it returns ends the pass with that error.
using ExpectedTextEntriesSink = std::function<Status(std::vector<BackendWriteOp>& entries)>;

// Reads every stored node, a page at a time, and hands `sink` each record's postings and
// document statistics as its page is read, then the term and the namespace statistics, in
// TextIndexBuilder's order: the pass holds one page of nodes and the document frequencies, not
// the entries. A node that maps to no record is skipped, expired records are kept, and with a
// filter only that namespace's records are in scope. The keys handed over are distinct, a
// record's node being named by its namespace and key. The node scan's error is returned.
Result<TextIndexExpectation> stream_expected_text_index_entries(
    const StorageEngine& engine, const std::optional<std::string>& namespace_filter,
    const ExpectedTextEntriesSink& sink);

// The same, collected: the counts and every expected key to its value bytes.
struct ExpectedTextIndexEntries : TextIndexExpectation {
  std::map<std::string, std::string> entries;
};
Result<ExpectedTextIndexEntries> expected_text_index_entries(const StorageEngine& engine,
                                                             const std::optional<std::string>& namespace_filter);

// The counts written, and how long the rebuild took.
struct TextIndexRebuildReport : TextIndexCounts {
  uint64_t duration_ms = 0;
};

struct DerivedIndexRebuildReport {
  uint64_t record_count = 0;
  uint64_t namespace_entries = 0;
  uint64_t payload_entries = 0;  // payload-index keys (payload_key_count), not metadata fields
  uint64_t duration_ms = 0;
};

// Replaces partition text_index with the entries of every stored record and writes a fresh
// text-index state of the counts written. Raises LAST_TEXT_INDEX_REBUILD_MS to the duration
// and adds the postings to TEXT_POSTINGS_WRITTEN_TOTAL. A scan, batch or state-write error is
// returned (entries written before the failure stay, as above; a failed state write leaves the
// new entries under the old state, which the next check repairs).
Result<TextIndexRebuildReport> rebuild_text_index_with_report(const StorageEngine& engine);

// Replaces partitions namespace_index and payload_index with the entries of every live record
// and writes the derived-index state (version 1, now, the counts). Raises
// LAST_DERIVED_REBUILD_MS. Errors as for the text rebuild.
Result<DerivedIndexRebuildReport> rebuild_derived_indexes_with_report(const StorageEngine& engine);

// Replaces partition sparse_index with the postings of every live record and writes the sparse
// state (version 1, now, the counts). Errors as for the text rebuild.
Result<SparseIndexRebuildReport> rebuild_sparse_index_with_report(const StorageEngine& engine);

// The namespace and payload, text and sparse rebuilds in one pass over the stored nodes, for a
// caller that already holds the writer lock (and keeps it across all three). Writers tell
// whether the sparse state counts a record by its namespace-index entry; rebuilt under
// separate holds, a record put between the two rebuilds (and expired by the second) would sit
// in the namespace index but not in the sparse one, and a later purge or replace of it would
// count it off a state that never counted it. The first error is returned.
Status rebuild_all_derived_families_locked(const StorageEngine& engine);

}  // namespace quelm
