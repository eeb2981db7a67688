// Keyspace: a shared handle to one keyspace of the store, a named LSM tree (keyspace.h holds
// the state behind it, KeyspaceInner). Copies share the keyspace; it lives while any handle
// does: the keyspace map, batch items, worker messages, iterators and callers each hold one.
// Two handles are equal when their keyspace names are, and a handle hashes by its name.
//
// Thread-safe: every operation may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/codec.h"
#include "store/common/key_range.h"
#include "store/common/slice.h"
#include "store/ostrel/error.h"

namespace quelm::store {
class AnyTree;
}

namespace quelm::ostrel {

class KeyspaceInner;
struct CreateOptions;
class KeyspaceIter;

class Keyspace {
 public:
  explicit Keyspace(std::shared_ptr<KeyspaceInner> inner) : inner_(std::move(inner)) {}

  uint64_t id() const;
  const std::string& name() const;
  const CreateOptions& options() const;
  const store::AnyTree& tree() const;
  const std::shared_ptr<KeyspaceInner>& inner() const { return inner_; }

  // ---- Writes: journal first, memtable second, then rotation, throttling and the
  // database-wide write buffer's limit (write_buffer.h), which may seal another keyspace's
  // memtable and wait for flushes ----
  // Keys are 1 to 65,535 bytes; another length is refused with Io(InvalidInput) before the
  // journal is touched and no sequence number is drawn. Poisoned when the database is.
  //
  // Outcome unknown: an error after the journal append (a failed persist) leaves the record
  // in the journal, so the write may come back after a restart. Poisoned from the throttle
  // (below) or the write buffer's wait comes after the write took effect.
  KeyspaceStatus insert(ByteView key, ByteView value) const;
  KeyspaceStatus remove(ByteView key) const;
  // insert of the value `value_of(n)` makes of the number n the write takes, drawn with the
  // value made and the write applied in one step: no other write and no tree install draws a
  // number in between. Unless a write took a number since the store's written sequence read
  // `since` (SupervisorInner::written_seqno): then nothing is written and false returned.
  KeyspaceResult<bool> insert_numbered(ByteView key, uint64_t since,
                                       const std::function<Bytes(uint64_t)>& value_of) const;

  // ---- Reads at the visible sequence number, taken once per call or iterator, so a read
  // never sees part of a write batch ----
  KeyspaceResult<std::optional<store::Slice>> get(ByteView key) const;
  // The values of `keys`, read at one visible sequence number, each passed to found(i, value)
  // in the keys' order until a read fails (store::AnyTree::get_visible_many): keys in ascending
  // order are read mostly in table blocks already loaded.
  KeyspaceStatus get_many(std::span<const ByteView> keys,
                          const std::function<void(size_t, std::optional<store::Slice>)>& found) const;
  // An iterator over [start, end) holding a snapshot for its whole life.
  KeyspaceResult<KeyspaceIter> range(const store::Bound& start, const store::Bound& end) const;
  // The table blocks a read of the whole keyspace loads, loaded and checked as that read
  // checks them (store::Tree::check_table_blocks): fails as the read would on damage in them.
  KeyspaceStatus check_table_blocks() const;

  // Offers the workers a Rotate for the active memtable, without waiting: a full or closed
  // channel drops it, and a later write asks again.
  void request_rotation() const;
  // Write throttling after a write, by the level-0 run count and the sealed memtables:
  //   20..29 runs: a busy-wait of (runs - 20) x 10,000 empty iterations;
  //   30+ runs:    10 ms sleeps until fewer remain;
  //   4+ sealed:   100 ms sleeps until fewer remain.
  // The sleeps end with Poisoned once the database is poisoned or no worker is alive (no
  // worker will lower the counts); the write before stands.
  KeyspaceStatus local_backpressure() const;

  friend bool operator==(const Keyspace& a, const Keyspace& b) { return a.name() == b.name(); }

 private:
  std::shared_ptr<KeyspaceInner> inner_;
};

}  // namespace quelm::ostrel

template <>
struct std::hash<quelm::ostrel::Keyspace> {
  size_t operator()(const quelm::ostrel::Keyspace& k) const noexcept { return std::hash<std::string>()(k.name()); }
};
