// The engine's open over the default backend, the keyspace store in the database folder, when
// a table of the store is damaged where only a read of a whole partition would meet it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backends/ostrel_backend.h"
#include "storage/engine/engine_options.h"
#include "storage/engine/engine_test_util.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::engine_store_damage_test {
namespace {

using namespace quelm::testing;

EngineOpenOptions store_options() {
  EngineOpenOptions options;
  options.registry = BackendRegistry::default_registry(&ostrel_factory);
  return options;
}

std::string_view text_of(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every file under `db` with its bytes outside its holes.
std::map<std::string, SparseContent> files_of(const fs::path& db) {
  std::map<std::string, SparseContent> out;
  for (const auto& e : fs::recursive_directory_iterator(db)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), db).string()] = read_sparse(e.path());
  }
  return out;
}

// Where the key "damage-check/000" first lies in the table: in a data block, for the data
// blocks begin the file (the meta block, which the store reads at its open, names the key too,
// after them).
size_t first_key_at(const fs::path& table) { return text_of(read_file(table)).find("damage-check/000"); }

// A byte of the file flipped; flipped again, the original is back.
void flip_byte(const fs::path& file, size_t at) {
  std::vector<uint8_t> bytes = read_file(file);
  ASSERT_LT(at, bytes.size());
  bytes[at] ^= 0xFF;
  write_file(file, bytes);
}

// A table of each partition the check of the derived indexes reads after the open's first
// write, damaged in a data block (which nothing else of the open reads) in a folder a crash left
// (no clean-close mark, a node in the log only): the open is refused as a Wal error naming the
// table's file, before its first write, so that it changes no file of the folder and makes
// none. The table put back as it was, the open goes on.
TEST(EngineStoreDamage, ADamagedTableOfWhatTheDerivedCheckReadsRefusesTheOpenChangingNoFile) {
  for (const BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                                   BackendPartition::TextIndex, BackendPartition::SparseIndex,
                                   BackendPartition::InternalMetadata}) {
    SCOPED_TRACE(partition_name(p));
    TempDir dir;
    const fs::path db = dir / "db";
    {
      auto first = open_engine(db, test_config(), store_options());
      ASSERT_TRUE(first.has_value()) << first.error().message();
      StorageBackend& backend = EngineInternals::backend(**first);
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(backend.put(p, fmt::format("damage-check/{:03}", i), std::string(200, 'x')));
      }
      ASSERT_TRUE(backend.flush_to_tables());
      ASSERT_TRUE((*first)->insert(vector_node(1)).has_value());
    }  // dropped without a close: a crash
    fs::path table;
    for (const auto& e : fs::directory_iterator(db / "keyspaces" / std::to_string(size_t(p) + 1) / "tables")) {
      if (first_key_at(e.path()) != std::string_view::npos) table = e.path();
    }
    ASSERT_FALSE(table.empty()) << "no table holds the partition's pairs";
    const size_t damaged = first_key_at(table) + 3;
    ASSERT_NO_FATAL_FAILURE(flip_byte(table, damaged));
    const auto before = files_of(db);
    auto refused = open_engine(db, test_config(), store_options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::Wal) << refused.error().message();
    EXPECT_NE(refused.error().message().find(table.string() + " is damaged"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(files_of(db) == before) << "a refused open changed or made a file";
    ASSERT_NO_FATAL_FAILURE(flip_byte(table, damaged));
    auto engine = open_engine(db, test_config(), store_options());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    EXPECT_TRUE((*engine)->get(1).value().has_value());
  }
}

// Ids spread over the whole key space, so that the store's key order is no insertion order.
u128 spread_id(uint64_t i) {
  return (u128(0x9E3779B97F4A7C15ULL * (i + 1)) << 64) | u128(0xD1B54A32D192ED03ULL * (i + 1));
}

// Where node `id`'s record begins in the segment's bytes: its header begins with the id.
size_t record_at(const std::vector<uint8_t>& segment, u128 id) {
  const auto bytes = u128_to_le_bytes(id);
  const auto at = std::search(segment.begin(), segment.end(), bytes.begin(), bytes.end());
  EXPECT_NE(at, segment.end());
  return size_t(at - segment.begin());
}

// Many stored nodes (more than the check before the open's first write looks at side by side in
// one slice) after a crash, with records damaged far apart in the store's key order: the open
// is refused naming the record a pass over the nodes in key order meets first, whichever is
// checked first, and changes no file; a slice's last record is checked as its others are. The
// records put back as they were, the open goes on.
TEST(EngineStoreDamage, OfManyDamagedRecordsTheOpenNamesTheFirstInKeyOrder) {
  constexpr uint64_t kNodes = 3000;
  constexpr size_t kSlice = kRecordCheckSlice;
  static_assert(2 * kSlice < kNodes && kNodes < kRecordCheckWindow, "a few full slices of one window");
  TempDir dir;
  const fs::path db = dir / "db";
  {
    auto first = open_engine(db, test_config(), store_options());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    for (uint64_t i = 0; i < kNodes; ++i) ASSERT_TRUE((*first)->insert(vector_node(spread_id(i))).has_value());
    ASSERT_TRUE((*first)->flush().has_value());
  }  // dropped without a close: a crash
  std::vector<u128> in_key_order;
  for (uint64_t i = 0; i < kNodes; ++i) in_key_order.push_back(spread_id(i));
  std::sort(in_key_order.begin(), in_key_order.end(), [](u128 a, u128 b) { return id_key(a) < id_key(b); });
  const fs::path segment = db / "data" / "vstore_L0.quelm";
  const std::vector<uint8_t> pristine = read_file(segment);
  struct Case {
    const char* name;
    std::vector<size_t> damaged;  // ranks in key order
    size_t named;
  };
  const Case cases[] = {
      {"two far apart", {2900, 1700}, 1700},
      {"the later one alone", {2900}, 2900},
      {"the first and the last", {kNodes - 1, 0}, 0},
      {"the last of a full slice", {2 * kSlice - 1}, 2 * kSlice - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = pristine;
    for (const size_t rank : c.damaged) damaged[record_at(pristine, in_key_order[rank]) + 64 + 9] ^= 0xFF;
    write_file(segment, damaged);
    const auto before = files_of(db);
    auto refused = open_engine(db, test_config(), store_options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::Wal) << refused.error().message();
    EXPECT_NE(refused.error().message().find(segment.string() + " is damaged"), std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find(fmt::format("at offset {} of segment 0 fails its checksum",
                                                         record_at(pristine, in_key_order[c.named]))),
              std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(files_of(db) == before) << "a refused open changed or made a file";
  }
  write_file(segment, pristine);
  auto engine = open_engine(db, test_config(), store_options());
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  for (const size_t rank : {size_t(0), size_t(1700), size_t(2900)}) {
    EXPECT_TRUE((*engine)->get(in_key_order[rank]).value().has_value()) << rank;
  }
}

}  // namespace
}  // namespace quelm::engine_store_damage_test
