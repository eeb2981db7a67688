// The check at every writable open that the derived indexes agree with the stored records:
// per family (namespace and payload, text, sparse) it compares the state record, the key
// counts of the partitions and the counts the records imply, and also the content: an
// order-independent 128-bit digest of the entries the records imply against that of the
// partition. A family that differs in anything, or whose state is missing, unreadable or of
// another version or layout, is rebuilt (index_rebuild.h); an empty database gets fresh empty
// states. The digest catches what counts cannot: a kill between a record's replacement and its
// derived batch leaves the old version's entries with every count matching.
//
// The check expects of the records what the rebuilds write: nothing of a record with a key no
// backend can hold (index_key_fit.h), so such a record neither fails the open nor makes every
// open rebuild.
//
// The check streams: one pass over the nodes a page at a time feeds every family's counts and
// digests, and each partition is digested as its pairs come, so its memory does not grow with
// the database (nor do the rebuilds it may run: they stream too). Runs on the opening thread before
// the handle is handed out; the rebuilds take the locks they need. The handle's open has the
// engine read the partitions before its first write (read_derived_for_check), where their
// damage refuses the open changing no file, and hands that read to the check: each of their
// blocks is read once.
//
// After a crash the check is in proportion to it: only the keys the log's records since the
// checkpoint write are checked and mended (replayed_key_check.h), and the whole check runs only
// where that cannot place what it finds, saying why in its log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/id128.h"
#include "base/result.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/engine_options.h"

namespace quelm {

class StorageEngine;

// The digest of a set of entries: the sum, modulo 2^128, of hash128 over each entry's key
// length (8 bytes, little-endian), key and value. Equal sets give equal digests whatever their
// order; the length keeps ("ab", "c") apart from ("a", "bc").
class EntryDigest {
 public:
  void add(std::string_view key, std::string_view value);
  u128 value() const { return sum_; }
  uint64_t count() const { return count_; }
  friend bool operator==(const EntryDigest& a, const EntryDigest& b) { return a.sum_ == b.sum_ && a.count_ == b.count_; }

 private:
  u128 sum_ = 0;
  uint64_t count_ = 0;
  std::string scratch_;
};

// The four derived partitions (namespace, payload, text and sparse indexes) as a whole read of
// each found them, digested as the check compares them (index_currency.cc).
struct DerivedPartitionDigests;

// Brings every derived-index family up to date with the stored records, comparing the
// partitions as `read` found them, else as it reads them itself. Fails with a node scan,
// partition scan, rebuild or state-write error (earlier families stay done). Adds 1 to
// TEXT_INDEX_REPAIRS_TOTAL for each text rebuild it runs.
Status ensure_indexes_current(const StorageEngine& engine, std::shared_ptr<DerivedPartitionDigests> read = nullptr);

// What a writable open read of the derived partitions before its first write, for its check.
struct DerivedCheckRead;

// The open's read before its first write (EngineOpenOptions::read_derived_partitions), which
// nothing writes to the derived partitions after until the check has run. After a crash whose
// keys the check can place (replayed_key_check.h), the entries of the keys the replay writes;
// else the four partitions whole, side by side, digested, failing with the read error of the
// first that failed, in the order namespace, payload, text, sparse. Why a crash's check runs
// whole is logged.
Result<std::shared_ptr<DerivedCheckRead>> read_derived_for_check(const StorageBackend& backend,
                                                                 const ReplayedWrites& replayed);

// The check at a writable open: the replayed keys mended (mend_replayed_keys), else
// ensure_indexes_current on the whole partitions read; then the derived indexes' reach set to
// the log's end. With `read` absent, the whole check. The caller owes the ledger.
Status check_derived_indexes_at_open(const StorageEngine& engine, std::shared_ptr<DerivedCheckRead> read);

}  // namespace quelm
