// ScalarIdList: the ids of one (field name, value) of the scalar index, in write order; an id
// appended twice without a removal is held twice. A removal takes every occurrence of the id.
//
// A record's delete or replace removes its id from the list of each of its field values, and a
// value shared by many records (a namespace, a version, a tag) has a list as long as they are:
// walked on every removal, a delete of every record of such a value would cost the square of
// their number. So a short list is walked (its ids span a few cache lines), and a long one, from
// its first removal on, keeps a table of where each id stands (slot numbers under a keyed hash
// of the id, open addressing) and marks removed places instead of closing them; once removed
// places outnumber live ones the list is packed, which keeps a removal's cost constant when
// spread over the removals that made the holes. A list never removed from keeps no table.
//
// Holds fewer than 2^32 - 2 places. Not thread-safe: the scalar index's shard lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/id128.h"

namespace quelm {

class ScalarIdList {
 public:
  // A list shorter than this is walked on a removal and keeps no table.
  static constexpr size_t kTableFrom = 64;

  void push_back(u128 id);
  // Removes every occurrence of `id`; how many there were.
  size_t erase(u128 id);

  // The ids held, repeated ones each time.
  size_t size() const { return table_ ? table_->live : slots_.size(); }
  bool empty() const { return size() == 0; }
  // Appends the ids held, in write order.
  void append_to(std::vector<u128>& out) const;
  std::vector<u128> ids() const;

  // Whether removals go through the table (a long list that has been removed from).
  bool tabled() const { return table_ != nullptr; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kRemoved = UINT32_MAX - 1;

  // Kept apart, so that the many lists without one (a value of a single record) stay two words.
  struct Table {
    std::vector<bool> dead;        // the removed places of slots_
    size_t live = 0;               // the places of slots_ not removed
    std::vector<uint32_t> places;  // slot numbers, kEmpty or kRemoved; a power of two long
    size_t used = 0;               // entries of places that are not kEmpty
  };

  size_t home(u128 id) const;
  void place(uint32_t slot);
  void build_table();
  void pack();

  std::vector<u128> slots_;  // write order; with a table, removed places stay until a pack
  std::unique_ptr<Table> table_;
};

}  // namespace quelm
