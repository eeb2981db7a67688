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
// engine read the partitions before its first write (read_derived_partitions), where their
// damage refuses the open changing no file, and hands that read to the check: each of their
// blocks is read once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/id128.h"
#include "base/result.h"
#include "storage/backend/storage_backend.h"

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

// Reads the four derived partitions whole, side by side, and digests them; fails with the read
// error of the first that failed, in the order namespace, payload, text, sparse. For the open's
// read before its first write (EngineOpenOptions::read_derived_partitions), which nothing
// writes to these partitions after until ensure_indexes_current has run.
Result<std::shared_ptr<DerivedPartitionDigests>> read_derived_partitions(const StorageBackend& backend);

// Brings every derived-index family up to date with the stored records, comparing the
// partitions as `read` found them, else as it reads them itself. Fails with a node scan,
// partition scan, rebuild or state-write error (earlier families stay done). Adds 1 to
// TEXT_INDEX_REPAIRS_TOTAL for each text rebuild it runs.
Status ensure_indexes_current(const StorageEngine& engine, std::shared_ptr<DerivedPartitionDigests> read = nullptr);

}  // namespace quelm
