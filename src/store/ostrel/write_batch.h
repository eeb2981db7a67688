// WriteBatch: inserts and removals in any keyspaces of one database, committed as one unit:
// one sequence number, one journal record with one checksum, so after a crash all of it
// comes back or none; a reader at the visible sequence number or a snapshot sees all of it
// or none. Within a batch the last write to a key wins.
//
// A batch is used by one thread and committed once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "store/common/slice.h"
#include "store/common/value_type.h"
#include "store/ostrel/database.h"
#include "store/ostrel/error.h"
#include "store/ostrel/journal/writer.h"
#include "store/ostrel/keyspace_handle.h"

namespace quelm::ostrel::batch {

struct Item {
  Keyspace keyspace;
  store::Slice key;
  store::Slice value;  // empty for removals
  store::ValueType value_type;

  // Copies key and value into one buffer the two share. The key's length is checked at
  // commit.
  static Item make(Keyspace keyspace, ByteView key, ByteView value, store::ValueType type) {
    const store::Slice both = store::Slice::fused(key, value);
    return Item{std::move(keyspace), both.slice(0, key.size()), both.slice(key.size(), both.size()), type};
  }
};

}  // namespace quelm::ostrel::batch

namespace quelm::ostrel {

class WriteBatch {
 public:
  // Persisting at commit as the database's configuration says: Buffer, or none when it sets
  // manual_journal_persist.
  explicit WriteBatch(Database db);

  WriteBatch& insert(const Keyspace& keyspace, ByteView key, ByteView value);
  WriteBatch& remove(const Keyspace& keyspace, ByteView key);
  WriteBatch& remove_weak(const Keyspace& keyspace, ByteView key);
  WriteBatch& durability(std::optional<journal::PersistMode> mode) {
    durability_ = mode;
    return *this;
  }
  size_t len() const { return items_.size(); }

  // Writes the batch: nothing for an empty batch. A batch of 2^32 items or more, or with a
  // key outside 1 to 65,535 bytes, is refused with Io(InvalidInput) before the journal lock:
  // no sequence number drawn, no journal byte. Poisoned when the database is.
  //
  // Outcome unknown: a failed persist leaves the record in the journal, so the batch may come
  // back after a restart. Poisoned from the throttle, or from the wait at the database-wide
  // write buffer's limit (write_buffer.h), comes after the batch took effect.
  KeyspaceStatus commit() &&;

  // Test seam: the item count the refusal checks, in place of the real one.
  void set_count_for_test(size_t count) { count_for_test_ = count; }

 private:
  std::vector<batch::Item> items_;
  Database db_;
  std::optional<journal::PersistMode> durability_;
  std::optional<size_t> count_for_test_;
};

}  // namespace quelm::ostrel
