// Trees over real files for the tree tests: a configuration in a scratch folder, tables
// written by the real table writer into the tree's `tables` folder, the tree's flush, a
// flush into many small tables (runs of several tables), the move a compaction makes, and a
// model of every write that answers point and range reads at any snapshot.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/lsm/open_files.h"
#include "store/lsm/tree.h"
#include "store/table/table.h"
#include "store/table/table_iter.h"
#include "store/table/table_multi_writer.h"
#include "store/table/table_writer.h"

namespace quelm::store::testing {

inline lsm::Config tree_config(const std::string& path) {
  auto c = lsm::Config::create(path, SequenceNumberCounter(0), SequenceNumberCounter(0), FileOps::system());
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
  auto w = table::Writer::create(path, id, level, FileOps::system());
  EXPECT_TRUE(w) << w.error().debug();
  for (const InternalValue& e : entries) EXPECT_TRUE(w->write(e));
  auto done = std::move(*w).finish();
  EXPECT_TRUE(done && *done);
  auto t = table::Table::recover(path, (*done)->checksum, 0, tree.id(), tree.config().cache,
                                 tree.config().descriptor_table, false, false, FileOps::system());
  EXPECT_TRUE(t) << t.error().debug();
  return make_table_handle(std::move(*t));
}

inline std::vector<InternalValue> entries_of(const Memtable& m) {
  std::vector<InternalValue> out;
  Memtable::Range r = m.iter();
  while (auto e = r.next()) out.push_back(std::move(*e));
  return out;
}

// Seals the active memtable and flushes every sealed memtable into one level-0 run.
inline void flush(const Tree& tree, SeqNo gc_watermark = 0) {
  const auto lock = tree.get_flush_lock();
  ASSERT_TRUE(tree.rotate_memtable());
  auto flushed = tree.flush(gc_watermark);
  ASSERT_TRUE(flushed) << flushed.error().debug();
}

// Writes entries in internal-key order into tables of about `target_size` bytes (small data
// blocks, so tables are cut often) and opens them.
inline std::vector<TablePtr> write_small_tables(const Tree& tree, std::vector<InternalValue> entries,
                                                uint64_t target_size) {
  const std::string folder = tree.config().path + "/tables";
  auto w =
      table::MultiWriter::create(folder, tree.inner()->table_id_counter, target_size, 0, FileOps::system());
  EXPECT_TRUE(w) << w.error().debug();
  EXPECT_TRUE(w->use_data_block_size(64));
  for (InternalValue& e : entries) EXPECT_TRUE(w->write(std::move(e)));
  auto written = std::move(*w).finish();
  EXPECT_TRUE(written) << written.error().debug();
  std::vector<TablePtr> tables;
  for (const table::WrittenTable& t : *written) {
    auto opened = table::Table::recover(folder + "/" + std::to_string(t.id), t.checksum, 0, tree.id(),
                                        tree.config().cache, tree.config().descriptor_table, false, false, FileOps::system());
    EXPECT_TRUE(opened) << opened.error().debug();
    tables.push_back(make_table_handle(std::move(*opened)));
  }
  return tables;
}

// The flush with tables cut at `target_size` bytes, so the run holds several tables.
inline void flush_small(const Tree& tree, uint64_t target_size = 512) {
  const auto lock = tree.get_flush_lock();
  ASSERT_TRUE(tree.rotate_memtable());
  const SuperVersion sv = tree.newest_super_version();
  if (sv.sealed_memtables->empty()) return;
  std::vector<InternalValue> entries;
  std::vector<uint64_t> ids;
  for (const MemtablePtr& m : *sv.sealed_memtables) {
    for (InternalValue& e : entries_of(*m)) entries.push_back(std::move(e));
    ids.push_back(m->id());
  }
  std::stable_sort(entries.begin(), entries.end());
  auto r = tree.register_tables(write_small_tables(tree, std::move(entries), target_size), std::nullopt,
                                std::nullopt, ids, 0);
  ASSERT_TRUE(r) << r.error().debug();
}

// A merge of all of level 0 into small tables forming the newest run of level 1, keeping
// every version (what a compaction does with a GC watermark of 0).
inline void compact_level0(const Tree& tree, uint64_t target_size = 512) {
  const std::lock_guard compaction(tree.inner()->compaction_state->mu);
  const Version v = tree.current_version();
  std::vector<InternalValue> entries;
  std::vector<uint64_t> ids;
  for (const RunPtr& run : v.level(0).runs()) {
    for (const TablePtr& t : run->tables()) {
      ids.push_back(t->id());
      table::Iter it = open_table_of(*t)->range(Bound::unbounded(), Bound::unbounded());
      while (true) {
        auto e = it.next();
        ASSERT_TRUE(e) << e.error().debug();
        if (!*e) break;
        entries.push_back(std::move(**e));
      }
    }
  }
  if (ids.empty()) return;
  std::stable_sort(entries.begin(), entries.end());
  auto next = v.with_merge(ids, write_small_tables(tree, std::move(entries), target_size), 1, std::nullopt, {}, {});
  ASSERT_TRUE(next) << next.error().debug();
  ASSERT_TRUE(tree.install_version(Tree::Install{std::move(*next), {}, false, std::nullopt}));
}

// What a compaction's move does: the oldest run of `level` becomes the newest of the next.
inline void move_oldest_run(const Tree& tree, size_t level) {
  const std::lock_guard compaction(tree.inner()->compaction_state->mu);
  const Version v = tree.current_version();
  if (v.level(level).run_count() == 0) return;
  std::vector<uint64_t> ids;
  for (const TablePtr& t : v.level(level).runs().back()->tables()) ids.push_back(t->id());
  auto next = v.with_moved(ids, level + 1);
  ASSERT_TRUE(next) << next.error().debug();
  ASSERT_TRUE(tree.install_version(Tree::Install{std::move(*next), {}, false, std::nullopt}));
}

inline bool in_bounds(const Bound& start, const Bound& end, std::string_view key) {
  const std::string_view s = start.key.str();
  const std::string_view e = end.key.str();
  const bool lo = start.kind == Bound::Kind::Unbounded || (start.kind == Bound::Kind::Included ? key >= s : key > s);
  const bool hi = end.kind == Bound::Kind::Unbounded || (end.kind == Bound::Kind::Included ? key <= e : key < e);
  return lo && hi;
}

// Every write of every key: what a point or range read at a snapshot must answer.
class Model {
 public:
  void write(const std::string& key, SeqNo seqno, ValueType type, const std::string& value) {
    writes_[key].push_back({seqno, type, value});
  }
  std::optional<std::string> get(const std::string& key, SeqNo snapshot) const {
    const auto it = writes_.find(key);
    return it == writes_.end() ? std::nullopt : newest(it->second, snapshot);
  }
  // The visible (key, value) pairs between the bounds, in key order.
  std::vector<std::pair<std::string, std::string>> range(const Bound& start, const Bound& end, SeqNo snapshot) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, writes] : writes_) {
      if (!in_bounds(start, end, key)) continue;
      if (auto v = newest(writes, snapshot)) out.emplace_back(key, *v);
    }
    return out;
  }

 private:
  struct Write {
    SeqNo seqno;
    ValueType type;
    std::string value;
  };
  static std::optional<std::string> newest(const std::vector<Write>& writes, SeqNo snapshot) {
    const Write* found = nullptr;
    for (const Write& w : writes) {
      if (w.seqno < snapshot && (found == nullptr || w.seqno > found->seqno)) found = &w;
    }
    if (found == nullptr || is_tombstone(found->type)) return std::nullopt;
    return found->value;
  }
  std::map<std::string, std::vector<Write>> writes_;
};

// The file names in the tree folder's `sub` ("tables" or "blobs"; "" for the folder itself).
inline std::set<std::string> files_in(const Tree& tree, std::string_view sub) {
  std::set<std::string> names;
  const std::filesystem::path dir = std::filesystem::path(tree.config().path) / sub;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The file names of the tables and of the blob files the current version lists.
inline std::set<std::string> listed_tables(const Tree& tree) {
  std::set<std::string> names;
  for (const LevelPtr& level : tree.current_version().levels()) {
    for (const RunPtr& run : level->runs()) {
      for (const TablePtr& t : run->tables()) names.insert(std::to_string(t->id()));
    }
  }
  return names;
}
inline std::set<std::string> listed_blob_files(const Tree& tree) {
  std::set<std::string> names;
  for (const auto& [id, file] : tree.current_version().blob_files()->files()) names.insert(std::to_string(id));
  return names;
}

inline InternalValue entry(std::string_view key, SeqNo seqno, std::string_view value = "v",
                           ValueType type = ValueType::Value) {
  return *InternalValue::from_components(as_bytes(key), as_bytes(value), seqno, type);
}

}  // namespace quelm::store::testing
