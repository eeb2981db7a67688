// Trees over real files for the tree tests: a configuration in a scratch folder, tables
// written by the real table writer into the tree's `tables` folder, and a stand-in for the
// flush (seal the active memtable, write it as one table, register it), which is what the
// tree's own flush will do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/lsm/open_files.h"
#include "store/lsm/tree.h"
#include "store/table/table.h"
#include "store/table/table_writer.h"

namespace quelm::store::testing {

inline lsm::Config tree_config(const std::string& path) {
  auto c = lsm::Config::create(path, SequenceNumberCounter(0), SequenceNumberCounter(0));
  EXPECT_TRUE(c) << c.error().debug();
  c->use_cache(std::make_shared<Cache>(4 << 20, 2));
  return std::move(*c);
}

inline Tree open_plain(lsm::Config config) {
  auto t = Tree::open(std::move(config));
  EXPECT_TRUE(t) << t.error().debug();
  return std::move(*t);
}

// Writes `entries` (in internal-key order) as a new table of `tree` at level `level`, with the
// next id of the tree's table counter, and opens it.
inline TablePtr write_table(const Tree& tree, const std::vector<InternalValue>& entries, uint8_t level = 0) {
  const uint64_t id = *tree.inner()->table_id_counter.next();
  const std::string path = tree.config().path + "/tables/" + std::to_string(id);
  auto w = table::Writer::create(path, id, level);
  EXPECT_TRUE(w) << w.error().debug();
  for (const InternalValue& e : entries) EXPECT_TRUE(w->write(e));
  auto done = std::move(*w).finish();
  EXPECT_TRUE(done && *done);
  auto t = table::Table::recover(path, (*done)->checksum, 0, tree.id(), tree.config().cache,
                                 tree.config().descriptor_table, false, false);
  EXPECT_TRUE(t) << t.error().debug();
  return make_table_handle(std::move(*t));
}

inline std::vector<InternalValue> entries_of(const Memtable& m) {
  std::vector<InternalValue> out;
  Memtable::Range r = m.iter();
  while (auto e = r.next()) out.push_back(std::move(*e));
  return out;
}

// Seals the active memtable and installs every sealed memtable, oldest first, as a level-0
// table of its own (newer data must never sit below older data left in memory).
inline void flush(const Tree& tree, SeqNo gc_watermark = 0) {
  auto sealed = tree.rotate_memtable();
  ASSERT_TRUE(sealed && *sealed);
  while (tree.sealed_memtable_count() > 0) {
    const MemtablePtr oldest = tree.newest_super_version().sealed_memtables->front();
    const TablePtr t = write_table(tree, entries_of(*oldest));
    auto r = tree.register_tables({t}, std::nullopt, std::nullopt, {oldest->id()}, gc_watermark);
    ASSERT_TRUE(r) << r.error().debug();
  }
}

inline InternalValue entry(std::string_view key, SeqNo seqno, std::string_view value = "v",
                           ValueType type = ValueType::Value) {
  return *InternalValue::from_components(as_bytes(key), as_bytes(value), seqno, type);
}

}  // namespace quelm::store::testing
