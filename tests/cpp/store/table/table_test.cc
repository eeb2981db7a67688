/*
 * Reads finished table files back and compares point reads, ranges and the sequential scanner with
 * an in-memory model of the same entries. write_table turns entries into a file, open() recovers
 * it as a Table, and model_get or expect_same judges the answers. The round-trip tests repeat this
 * over four layouts of index, filter, compression and pinning. The damage tests first rebuild or
 * patch a file, making new block headers where the damage has to get past the checksum. The
 * remaining tests fail or count file calls, or watch the cache's pinned bytes, to show which reads
 * reach the file.
 */
#include "store/table/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/common/checksummed_writer.h"
#include "store/common/hash.h"
#include "store/table/file_inspect.h"
#include "store/table/meta_block.h"
#include "store/table/table_iter.h"
#include "store/table/table_writer.h"
#include "testing/failing_file_ops.h"

namespace quelm::store::table::table_test {
namespace {

using testing::InspectedFile;
using testing::TempDir;

// Five padded digits make byte order equal numeric order, so 42 gives "key00042". The keys made
// here are all eight bytes long, which the test of an oversized key length relies on.
std::string key_of(size_t i) { return fmt::format("key{:05}", i); }

// One combination of table settings. name() becomes part of the test's name, so it has to differ
// between layouts and may hold just letters, digits and underscores.
struct Layout {
  bool partitioned;
  CompressionType compression;
  bool pin;  // pin_index and pin_filter
  bool descriptors;
  std::string name() const {
    return fmt::format("{}_{}_{}_{}", partitioned ? "partitioned" : "full",
                       compression == CompressionType::Lz4 ? "lz4" : "plain", pin ? "pinned" : "loaded",
                       descriptors ? "descriptors" : "own");
  }
};

// Entries in internal-key order: keys with even numbers only, 1 to 3 versions, some tombstones.
std::vector<InternalValue> make_entries(size_t keys) {
  std::vector<InternalValue> out;
  for (size_t i = 0; i < keys; ++i) {
    const size_t versions = 1 + i % 3;
    for (size_t v = 0; v < versions; ++v) {
      // Key i starts at 10 + 3i and counts down by at most two, so no two keys share a number. For
      // i = 5 there are three versions, 25, 24 and 23, and key 6 starts at 28.
      const SeqNo seqno = 10 + 3 * i - v;  // descending within a key
      // Key 0 has a single version and it is a tombstone. Key 10 has one under a live value. A
      // read has to return tombstones as entries and not as absence.
      const ValueType type = (i + v) % 11 == 0 ? ValueType::Tombstone : ValueType::Value;
      const std::string value = type == ValueType::Value ? fmt::format("value-{}-{}", i, v) : "";
      // Doubling the number leaves each odd key absent between two present ones.
      out.push_back(InternalValue{InternalKey(Slice(key_of(2 * i)), seqno, type), Slice(value)});
    }
  }
  return out;
}

struct Written {
  std::string path;
  WrittenTable table;
};

Written write_table(const TempDir& dir, const std::vector<InternalValue>& entries, const Layout& layout,
                    uint64_t id = 1, uint32_t block_size = 256) {
  const std::string path = dir.file(std::to_string(id));
  Writer w = *Writer::create(path, id, 0, FileOps::system());
  w.settings().data_block_size = block_size;
  w.settings().data_block_compression = layout.compression;
  w.settings().data_block_restart_interval = 4;
  w.use_index_block_compression(layout.compression);
  if (layout.partitioned) {
    // Dense filters, so that a few hundred keys make several filter partitions.
    EXPECT_TRUE(w.use_bloom_policy(BloomConstructionPolicy::bits_per_key(64)));
    w.use_partitioned_index();
    w.use_partitioned_filter();
  }
  for (const auto& e : entries) EXPECT_TRUE(w.write(e));
  auto r = std::move(w).finish();
  // finish() gives an optional inside a result, so both layers are checked before **r takes the
  // table out.
  EXPECT_TRUE(r && *r);
  return {path, **r};
}

StoreResult<Table> open(const Written& w, const Layout& layout, SeqNo global = 0, std::shared_ptr<Cache> cache = nullptr) {
  // Without a cache from the caller each table gets a fresh one of 1 MiB, so no block loaded by an
  // earlier table can answer for this one. A null descriptor table is passed for layouts without
  // descriptors.
  if (!cache) cache = std::make_shared<Cache>(1 << 20, 2);
  auto descriptors = layout.descriptors ? std::make_shared<DescriptorTable>(8) : nullptr;
  return Table::recover(w.path, w.table.checksum, global, 3, std::move(cache), std::move(descriptors), layout.pin,
                        layout.pin, FileOps::system());
}

// A table's model: each key's versions in the order the entries hold them (newest first), so
// that a point read of the model looks at a few versions rather than every entry.
using TableModel = std::map<std::string, std::vector<InternalValue>, std::less<>>;
TableModel model_of(const std::vector<InternalValue>& entries) {
  TableModel model;
  for (const auto& e : entries) model[std::string(e.key.user_key.str())].push_back(e);
  return model;
}

// The model's answer to a point read.
std::optional<InternalValue> model_get(const TableModel& model, std::string_view key, SeqNo snapshot, SeqNo global) {
  const auto versions = model.find(key);
  if (versions == model.end()) return std::nullopt;
  for (const auto& e : versions->second) {
    // A version is visible if its number plus the global one lies strictly below the snapshot, and
    // the first match is the newest. With versions 25, 24 and 23 and global 0, snapshot 25 gives
    // 24 and snapshot 26 gives 25. The sum also goes into the returned key, as the table reports
    // it that way.
    if (e.key.seqno + global < snapshot) {
      InternalValue v = e;
      v.key.seqno += global;
      return v;
    }
  }
  return std::nullopt;
}

// Looks at the user key alone, so all versions of a key are in or out together. An unbounded side
// meets none of the tests.
bool in_bounds(const InternalValue& e, const Bound& lo, const Bound& hi) {
  const Slice& k = e.key.user_key;
  if (lo.kind == Bound::Kind::Included && k < lo.key) return false;
  if (lo.kind == Bound::Kind::Excluded && k <= lo.key) return false;
  if (hi.kind == Bound::Kind::Included && k > hi.key) return false;
  if (hi.kind == Bound::Kind::Excluded && k >= hi.key) return false;
  return true;
}

std::string show(const std::vector<InternalValue>& v) {
  std::string s;
  for (const auto& e : v) s += e.key.debug() + " ";
  return s;
}

void expect_same(const std::vector<InternalValue>& got, const std::vector<InternalValue>& want, const std::string& what) {
  // The fatal checks return from this function and not from the test that called it. The sizes
  // come first so that the loop can index both lists.
  ASSERT_EQ(got.size(), want.size()) << what << "\n got " << show(got) << "\nwant " << show(want);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].key, want[i].key) << what << " at " << i;
    // The type is compared on its own, so the check does not depend on key equality covering it.
    ASSERT_EQ(got[i].key.value_type, want[i].key.value_type) << what << " at " << i;
    ASSERT_EQ(got[i].value, want[i].value) << what << " at " << i;
  }
}

// Walks `it` taking from the front and the back in the pattern `forward_steps` (cycled) and
// returns the items in key order.
std::vector<InternalValue> drain(Iter it, const std::vector<bool>& pattern) {
  std::vector<InternalValue> front, back;
  for (size_t step = 0;; ++step) {
    const bool forward = pattern[step % pattern.size()];
    auto v = forward ? it.next() : it.next_back();
    EXPECT_TRUE(v) << v.error().debug();
    // Both ends draw on one remaining run, so an empty answer from either means that everything
    // has been delivered.
    if (!v || !*v) break;
    (forward ? front : back).push_back(std::move(**v));
  }
  // Items from the back were collected in falling order and are reversed here. Five items under
  // {true, false} give 1, 2, 3 in front and 5, 4 in back, which join to 1 through 5.
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

class TableRoundTripTest : public ::testing::TestWithParam<Layout> {};

TEST_P(TableRoundTripTest, PointReadsMatchTheModel) {
  const Layout layout = GetParam();
  TempDir dir;
  const auto entries = make_entries(1100);
  const TableModel model = model_of(entries);
  // Blocks of 96 bytes hold few entries, so the 1,100 keys spread over many data blocks and a
  // key's versions can cross from one block to the next.
  const Written w = write_table(dir, entries, layout, 1, 96);
  if (layout.partitioned) {
    const auto m = testing::as_map(InspectedFile(w.path).meta_at(InspectedFile(w.path).entry("meta").pos));
    // Guards the test itself: with a single partition a lookup would never have to choose between
    // partitions.
    ASSERT_GE(testing::le64(m.at("block_count#index")), 4u);
    ASSERT_GE(testing::le64(m.at("block_count#filter")), 3u);
  }
  for (const SeqNo global : {SeqNo{0}, SeqNo{100}}) {
    auto table = open(w, layout, global);
    ASSERT_TRUE(table) << table.error().debug();
    // Partitioning decides first: such an index is TwoLevel whether pinned or not. Pinning tells
    // Full from Volatile for an index in one piece.
    EXPECT_EQ(table->block_index().kind(), layout.partitioned ? BlockIndex::Kind::TwoLevel
                                           : layout.pin       ? BlockIndex::Kind::Full
                                                              : BlockIndex::Kind::Volatile);
    // A partitioned filter has its index pinned even where the layout asks for no pinning. A
    // filter in one piece is pinned on request.
    EXPECT_EQ(table->has_pinned_filter_index(), layout.partitioned);
    EXPECT_EQ(table->has_pinned_filter(), layout.pin && !layout.partitioned);
    // Steps of three alternate between even numbers, which are present, and odd ones, which are
    // not.
    for (size_t i = 0; i < 1402; i += 3) {
      const std::string key = key_of(i);  // odd numbers are absent, 1400 and 1401 lie past the end
      // The snapshots lie around each key's newest number, 10 + 3 * (i / 2), where an off-by-one
      // would show. Key number 10 has 25, 24 and 23: snapshot 25 has to give 24, and 26 and 27
      // give 25. Snapshot 0 sees nothing, and 10 just misses the very first entry, which 11 sees.
      // The sum with `global` puts the edge back in place for the table with adjusted numbers.
      for (const SeqNo s : {SeqNo{0}, SeqNo{10}, SeqNo{11}, 10 + 3 * (i / 2), 11 + 3 * (i / 2), 12 + 3 * (i / 2),
                            global + 11 + 3 * (i / 2), UINT64_MAX}) {
        auto got = table->get(as_bytes(key), s, hash64(as_bytes(key)));
        ASSERT_TRUE(got) << got.error().debug();
        const auto want = model_get(model, key, s, global);
        ASSERT_EQ(got->has_value(), want.has_value()) << key << "@" << s << " global " << global;
        if (want) {
          EXPECT_EQ((*got)->key, want->key);
          EXPECT_EQ((*got)->key.value_type, want->key.value_type);
          EXPECT_EQ((*got)->value, want->value);
        }
      }
    }
  }
}

// Reads that keep the last data block answer as single reads do, in any order and at any
// snapshot: blocks of 96 bytes end inside keys' versions, so a run meets keys at a block's end
// whose visible version lies in the next block, keys below the last one read, and absent keys
// between two present ones.
TEST_P(TableRoundTripTest, ReadsKeepingTheLastDataBlockMatchTheModel) {
  const Layout layout = GetParam();
  TempDir dir;
  const auto entries = make_entries(1100);
  const TableModel model = model_of(entries);
  const Written w = write_table(dir, entries, layout, 1, 96);
  for (const SeqNo global : {SeqNo{0}, SeqNo{100}}) {
    auto table = open(w, layout, global);
    ASSERT_TRUE(table) << table.error().debug();
    // Whether every key of `keys` reads as the model has it; `snapshot` of each read by its key.
    const auto run = [&](const std::vector<size_t>& keys, const std::function<SeqNo(size_t)>& snapshot) {
      // One kept block serves the whole run: each read may use what the one before left in it. The
      // next run starts empty.
      LastDataBlock last;
      for (size_t i : keys) {
        const std::string key = key_of(i);
        const SeqNo s = snapshot(i);
        auto got = table->get(as_bytes(key), s, hash64(as_bytes(key)), &last);
        if (!got) {
          // A fatal assertion needs a function returning void, so the lambda records the failure
          // and returns false for the caller to assert on.
          ADD_FAILURE() << got.error().debug();
          return false;
        }
        const auto want = model_get(model, key, s, global);
        if (got->has_value() != want.has_value() || (want && ((*got)->key != want->key || (*got)->value != want->value))) {
          ADD_FAILURE() << key << "@" << s << " global " << global << ": got "
                        << (*got ? (*got)->key.debug() : std::string("nothing")) << ", want "
                        << (want ? want->key.debug() : std::string("nothing"));
          return false;
        }
      }
      return true;
    };
    std::vector<size_t> ascending(1402);  // odd numbers are absent, 2200 and past lie past the end
    for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = i;
    // The largest key has number 2198, so this read lies behind the table's last block.
    ascending.push_back(2300);
    const std::vector<size_t> descending(ascending.rbegin(), ascending.rend());
    std::vector<size_t> shuffled = ascending;
    shuffled.insert(shuffled.end(), ascending.begin(), ascending.begin() + 300);  // some keys twice
    // The fixed seed gives the same order at each run, so a failure can be repeated.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // The two middle snapshots cut through the keys read. With 1000 above the global number, key
    // 658 (newest 997) is the last one visible; with 2000 it is key 1326 (newest 1999). The outer
    // ones see nothing and everything.
    for (const SeqNo s : {SeqNo{0}, SeqNo{11}, global + 1000, global + 2000, UINT64_MAX}) {
      for (const std::vector<size_t>* keys : std::initializer_list<const std::vector<size_t>*>{&ascending, &descending, &shuffled}) {
        ASSERT_TRUE(run(*keys, [&](size_t) { return s; }));
      }
    }
    // Snapshots that see only the older versions of one key, read in a run over its neighbours.
    for (size_t i = 0; i < 1100; i += 7) {
      std::vector<size_t> around;
      // Eight numbers to either side of the key. The test keeps the unsigned subtraction from
      // wrapping near the start of the table.
      for (size_t k = 2 * i < 8 ? 0 : 2 * i - 8; k <= 2 * i + 8; ++k) around.push_back(k);
      // For i = 14 the versions are 52, 51 and 50, so without a global number the snapshots 51, 52
      // and 53 have to give 50, 51 and 52 in turn.
      for (const SeqNo s : {global + 9 + 3 * i, global + 10 + 3 * i, global + 11 + 3 * i}) {
        ASSERT_TRUE(run(around, [&](size_t) { return s; })) << "around key " << 2 * i;
      }
    }
    // A run whose snapshot changes from one read to the next: a block kept at one snapshot is
    // not read at another.
    ASSERT_TRUE(run(ascending, [&](size_t i) { return i % 2 == 0 ? UINT64_MAX : global + 10 + 3 * (i / 2); }));
    // Here the snapshot changes after every second read, so a kept block is used again at the same
    // snapshot before it meets another one.
    ASSERT_TRUE(run(ascending, [&](size_t i) { return i % 4 < 2 ? global + 11 + 3 * (i / 2) : UINT64_MAX; }));
  }
}

TEST_P(TableRoundTripTest, RangesAndScannerMatchTheModel) {
  const Layout layout = GetParam();
  TempDir dir;
  const auto entries = make_entries(1100);
  const Written w = write_table(dir, entries, layout, 1, 96);
  auto table = open(w, layout, 7);
  ASSERT_TRUE(table) << table.error().debug();
  std::vector<InternalValue> adjusted = entries;
  // Ranges and the scanner return numbers with the table's global one added, so the expected
  // entries are raised by the same 7.
  for (auto& e : adjusted) e.key.seqno += 7;

  const Slice k100(key_of(100)), k101(key_of(101)), k900(key_of(900)), k2000(key_of(2000)), k0(key_of(0));
  // Key 101 is absent, so its bounds fall between two entries. Two pairs hold nothing by their
  // form: from 101 up to but without 101, and from 900 down to 100. They have to give an empty
  // range and no error. Excluding the first key as an upper bound also leaves nothing.
  const std::vector<std::pair<Bound, Bound>> bounds = {
      {Bound::unbounded(), Bound::unbounded()},       {Bound::included(k100), Bound::unbounded()},
      {Bound::excluded(k100), Bound::included(k900)}, {Bound::unbounded(), Bound::excluded(k900)},
      {Bound::included(k101), Bound::excluded(k101)}, {Bound::included(k900), Bound::included(k100)},
      {Bound::excluded(k2000), Bound::unbounded()},   {Bound::unbounded(), Bound::excluded(k0)},
      {Bound::included(k0), Bound::included(k0)},
  };
  // From the front, from the back, in turn, and two from the front for each one from the back. The
  // mixed ones make the two ends meet inside the table.
  const std::vector<std::vector<bool>> patterns = {{true}, {false}, {true, false}, {true, true, false}};
  for (size_t b = 0; b < bounds.size(); ++b) {
    std::vector<InternalValue> want;
    for (const auto& e : adjusted) {
      if (in_bounds(e, bounds[b].first, bounds[b].second)) want.push_back(e);
    }
    for (size_t p = 0; p < patterns.size(); ++p) {
      expect_same(drain(table->range(bounds[b].first, bounds[b].second), patterns[p]), want,
                  fmt::format("bounds #{} pattern #{}", b, p));
    }
  }

  // The scanner works from the path and not from the Table, so it has to be told the block count,
  // the compression and the global number.
  auto scanner = Scanner::create(table->path(), table->metadata().data_block_count,
                                 table->metadata().data_compression, table->global_seqno(), *FileOps::system());
  ASSERT_TRUE(scanner) << scanner.error().debug();
  std::vector<InternalValue> scanned;
  while (true) {
    auto v = scanner->next();
    ASSERT_TRUE(v) << v.error().debug();
    if (!*v) break;
    scanned.push_back(std::move(**v));
  }
  expect_same(scanned, adjusted, "scanner");
}

// Each pairing of index form and compression occurs once. Each layout sets either pinning or
// descriptors, never both.
INSTANTIATE_TEST_SUITE_P(Layouts, TableRoundTripTest,
                         ::testing::Values(Layout{false, CompressionType::None, true, false},
                                           Layout{false, CompressionType::Lz4, false, true},
                                           Layout{true, CompressionType::None, false, true},
                                           Layout{true, CompressionType::Lz4, true, false}),
                         [](const auto& info) { return info.param.name(); });

TEST(TableTest, VisibilityFollowsTheGlobalSequenceNumber) {
  TempDir dir;
  const Layout layout{false, CompressionType::None, true, false};
  const std::vector<InternalValue> entries = {InternalValue{InternalKey(Slice("a"), 0, ValueType::Value), Slice("x")}};
  const Written w = write_table(dir, entries, layout);
  auto table = open(w, layout, 100);
  ASSERT_TRUE(table);
  // The stored number 0 becomes 0 + 100, so the entry shows up from snapshot 101 on and is still
  // hidden at 100.
  auto seen = table->get(as_bytes("a"), 101, hash64(as_bytes("a")));
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->key.seqno, 100u);
  auto hidden = table->get(as_bytes("a"), 100, hash64(as_bytes("a")));
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
}

// Rebuilds a table file with `edit` applied to its list of sections (name, bytes).
using Sections = std::vector<std::pair<std::string, Bytes>>;
// The sections are written again through the container writer, so the table of contents fits the
// edited bytes. Callers still open the result with the checksum of the old file, which recovery
// accepts, so what they see comes from the edited section.
void rewrite(const std::string& path, const std::function<void(Sections&)>& edit) {
  const InspectedFile f(path);
  Sections sections;
  for (const auto& e : f.toc().entries) {
    const ByteView b = f.section(e.name);
    sections.emplace_back(e.name, Bytes(b.begin(), b.end()));
  }
  edit(sections);
  // `f` already holds the old bytes in memory, and create_new needs the path to be free.
  std::filesystem::remove(path);
  FileWriter file(*File::create_new(path, *FileOps::system()));
  ChecksummedWriter sum(file);
  packlet::Writer out(sum);
  for (const auto& [name, bytes] : sections) {
    ASSERT_TRUE(out.start(name));
    ASSERT_TRUE(out.write(bytes));
  }
  ASSERT_TRUE(out.into_inner());
  ASSERT_TRUE(file.sync_all());
}

// The meta section with one property replaced (or removed when `value` is empty).
Bytes meta_with(const InspectedFile& f, const std::string& name, std::optional<Bytes> value) {
  MetaBlockBuilder m;
  for (const auto& [k, v] : f.meta_at(f.entry("meta").pos)) {
    if (k != name) m.bytes(k, v);
  }
  // An empty byte string is still a value and is stored as a property without bytes. Just nullopt
  // leaves the property out.
  if (value) m.bytes(name, *value);
  const Bytes payload = std::move(m).encode();
  Bytes out;
  // Writing the block anew gives it a header that matches the changed payload, so recovery gets as
  // far as the property and does not stop at the checksum.
  EXPECT_TRUE(Block::write_into(out, payload, BlockType::Meta, CompressionType::None));
  return out;
}

TEST(TableTest, RecoveryRefusesFilesItCannotTrust) {
  const Layout layout{false, CompressionType::None, true, false};
  // `error` and `log` are searched for as parts of the messages. An empty `log` means that nothing
  // is asked of the log.
  struct Case {
    std::string what;
    std::function<void(Sections&, const InspectedFile&)> edit;
    std::string error;
    std::string log;
  };
  auto drop = [](std::string name) {
    // The name is captured by value because the returned function outlives this call.
    return [name](Sections& s, const InspectedFile&) {
      std::erase_if(s, [&](const auto& e) { return e.first == name; });
    };
  };
  auto meta = [](std::string name, std::optional<Bytes> value) {
    return [name, value](Sections& s, const InspectedFile& f) {
      for (auto& [n, b] : s) {
        if (n == "meta") b = meta_with(f, name, value);
      }
    };
  };
  // Where both sections are gone the log names the TLI, which fixes the order of the two checks.
  // The messages are compared as written here, so rewording one in the table code means changing
  // its row.
  const Case cases[] = {
      {"no tli", drop("tli"), "Unrecoverable", "TLI should exist"},
      {"no tli nor meta", [&](Sections& s, const InspectedFile& f) { drop("tli")(s, f); drop("meta")(s, f); },
       "Unrecoverable", "TLI should exist"},
      {"no meta", drop("meta"), "Unrecoverable", "Metadata should exist"},
      {"compression 2", meta("compression#data", Bytes{2}), "InvalidTag((\"CompressionType\", 2))", ""},
      {"short u64", meta("item_count", Bytes(7, 1)), "UnexpectedEof", ""},
      {"short created_at", meta("created_at", Bytes(15, 1)), "UnexpectedEof", ""},
      {"empty compression", meta("compression#index", Bytes{}), "UnexpectedEof", ""},
      {"table version", meta("table_version", Bytes{4}), "unspported table version 4", ""},
      {"hash type", meta("filter_hash_type", Bytes{1}), "invalid hash type: 1", ""},
      {"checksum type", meta("checksum_type", Bytes{7}), "invalid checksum type: 7", ""},
      {"restart interval", meta("restart_interval#index", Bytes{2}), "index block restart intervals >1", ""},
      {"missing key#min", meta("key#min", std::nullopt), "meta property key#min should exist", ""},
      {"meta of type data", [](Sections& s, const InspectedFile& f) {
         for (auto& [n, b] : s) {
           if (n == "meta") {
             // Keeps the payload and gives it a valid header of another type, so the type tag is
             // the one thing left to refuse.
             const Block block = f.block_at(f.entry("meta").pos, CompressionType::None);
             b.clear();
             ASSERT_TRUE(Block::write_into(b, block.data.view(), BlockType::Data, CompressionType::None));
           }
         }
       }, "InvalidTag((\"BlockType\", 0))", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Written w = write_table(dir, make_entries(20), layout);
    {
      // Read before the rewrite, so that the edits can build on the original meta block.
      const InspectedFile before(w.path);
      rewrite(w.path, [&](Sections& s) { c.edit(s, before); });
    }
    // Capturing starts after the rewrite, so the single event expected below comes from opening
    // the table.
    ScopedLogCapture logs;
    auto table = open(w, layout);
    ASSERT_FALSE(table) << c.what;
    EXPECT_NE(table.error().debug().find(c.error), std::string::npos) << c.what << ": " << table.error().debug();
    if (!c.log.empty()) {
      ASSERT_EQ(logs.find(c.log).size(), 1u) << c.what;
      EXPECT_EQ(logs.find(c.log)[0].level, LogLevel::Error);
    }
  }
}

TEST(TableTest, RegionsMustLieInsideTheFile) {
  const auto toc = [](uint64_t meta_pos, uint64_t meta_len) {
    return packlet::Toc{{{"data", 0, 100}, {"tli", 100, 50}, {"meta", meta_pos, meta_len}}};
  };
  // 150 + 50 = 200 ends exactly at the file's end, which is allowed.
  auto ok = ParsedRegions::parse_from_toc(toc(150, 50), 200);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->meta, (BlockHandle{150, 50}));
  EXPECT_FALSE(ok->index || ok->filter || ok->filter_tli || ok->linked_blob_files);
  // One byte too long, then an empty region that starts behind the end, then a sum that wraps to 1
  // and would pass a plain comparison with 200. The last one fits its large file, but its length
  // of 2^32 does not fit a block handle's 32-bit size.
  for (const auto& [pos, len, size] : std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
           {150, 51, 200}, {201, 0, 200}, {UINT64_MAX, 2, 200}, {150, uint64_t{1} << 32, uint64_t{1} << 40}}) {
    auto bad = ParsedRegions::parse_from_toc(toc(pos, len), size);
    ASSERT_FALSE(bad) << pos << "+" << len;
    EXPECT_NE(bad.error().debug().find("InvalidData"), std::string::npos) << bad.error().debug();
  }
}

TEST(TableTest, BlobFileReferences) {
  TempDir dir;
  const Layout layout{false, CompressionType::None, false, true};
  const std::string path = dir.file("1");
  Writer writer = *Writer::create(path, 1, 0, FileOps::system());
  ASSERT_TRUE(writer.write(InternalValue{InternalKey(Slice("a"), 1, ValueType::Indirection), Slice("xx")}));
  // The links are handed over before finish(), which writes them into a section of their own.
  writer.link_blob_files({{7, LinkedFile{7, 2, 300, 30}}, {9, LinkedFile{9, 1, 50, 5}}});
  const auto written = *std::move(writer).finish();
  const Written w{path, *written};
  auto table = open(w, layout);
  ASSERT_TRUE(table);
  auto refs = table->list_blob_file_references();
  ASSERT_TRUE(refs && *refs);
  EXPECT_EQ(**refs, (std::vector<LinkedFile>{{7, 2, 300, 30}, {9, 1, 50, 5}}));
  // Adds up the last field of each record, the bytes on disk: 30 + 5.
  EXPECT_EQ(*table->referenced_blob_bytes(), 35u);

  // Without the section: nothing, and 0 bytes. A short or overcounted section: UnexpectedEof.
  const Written plain = write_table(dir, make_entries(3), layout, 2);
  auto none = open(plain, layout);
  auto no_refs = none->list_blob_file_references();
  ASSERT_TRUE(no_refs);
  EXPECT_FALSE(*no_refs);
  EXPECT_EQ(*none->referenced_blob_bytes(), 0u);
  // Three bytes are too few for the 4-byte count. A count of 2 needs 64 bytes of records and gets
  // 40. The largest count has no records at all, so it has to fail on the missing bytes.
  for (const Bytes& bad : {Bytes{1, 0, 0}, [] {
         Bytes b;
         put_fixed32(b, 2);
         b.resize(4 + 40);
         return b;
       }(), [] {
         Bytes b;
         put_fixed32(b, 0xFFFFFFFF);
         return b;
       }()}) {
    rewrite(plain.path, [&](Sections& s) {
      // From the second round on the file already has such a section from the round before.
      std::erase_if(s, [](const auto& e) { return e.first == "linked_blob_files"; });
      // Two from the end, which puts it ahead of table_version and meta, where the writer places
      // it too.
      s.insert(s.end() - 2, {"linked_blob_files", bad});
    });
    auto t = open(plain, layout);
    // Opening succeeds with the damaged list, which is decoded when it is asked for. The byte
    // count below depends on the same list and fails with it.
    ASSERT_TRUE(t) << t.error().debug();
    auto r = t->list_blob_file_references();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().debug().find("UnexpectedEof"), std::string::npos) << r.error().debug();
    EXPECT_FALSE(t->referenced_blob_bytes());
  }
}

TEST(TableTest, DeletedTableGoesWithItsLastHolderAndItsDescriptor) {
  TempDir dir;
  const Layout layout{false, CompressionType::None, false, true};
  const Written w = write_table(dir, make_entries(30), layout);
  auto cache = std::make_shared<Cache>(1 << 20, 2);
  auto descriptors = std::make_shared<DescriptorTable>(8);
  auto table = Table::recover(w.path, w.table.checksum, 0, 3, cache, descriptors, false, false, FileOps::system());
  ASSERT_TRUE(table);
  // Blocks are not pinned here, so this read loads some and thereby puts the file into the
  // descriptor table.
  ASSERT_TRUE(table->get(as_bytes(key_of(0)), UINT64_MAX, hash64(as_bytes(key_of(0)))));
  EXPECT_NE(descriptors->lookup_file(table->global_id(), kDescriptorKindTable), nullptr);
  // Stays alive to the end of the test, and the file is removed all the same once `table` lets go.
  Iter it = table->range(Bound::unbounded(), Bound::unbounded());
  {
    Table copy = *table;
    // The mark is shared with `table`, but dropping the copy removes nothing while the other one
    // lives.
    copy.set_deleted();
  }
  EXPECT_TRUE(std::filesystem::exists(w.path));
  // Taken now, because the lookup after the removal still needs it.
  const GlobalTableId id = table->global_id();
  table = store::fail(Error::unrecoverable());  // the last holder lets go
  EXPECT_FALSE(std::filesystem::exists(w.path));
  EXPECT_EQ(descriptors->lookup_file(id, kDescriptorKindTable), nullptr);
}

// Every file call of a table goes through the calls it was opened with: its open, its size, the
// descriptor table's reopen at the first block load, and the block reads. A failure comes
// back with the call's errno, and the same read succeeds once the fault is gone (nothing
// failed was cached).
TEST(TableTest, EveryFileCallGoesThroughTheTablesFileOps) {
  using quelm::testing::FailingFileOps;
  using quelm::testing::FileOp;
  TempDir dir;
  const Layout layout{false, CompressionType::None, false, true};  // blocks loaded, descriptors
  const Written w = write_table(dir, make_entries(30), layout);
  const std::string key_text = key_of(4);
  const ByteView key = as_bytes(key_text);
  struct Case {
    const char* name;
    quelm::testing::FileOpSet ops;
    bool at_recover;  // the fault is set before the table is opened
  };
  const Case cases[] = {
      {"the open", FileOp::Open, true},
      {"the reads of the open", quelm::testing::kAnyRead, true},
      {"the size taken at the open", FileOp::Fstat, true},
      {"the reopen at the first block load", FileOp::Open, false},
      {"a block read", quelm::testing::kAnyRead, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<FailingFileOps>();
    // A new cache and descriptor table at each call, so neither blocks nor descriptors of a failed
    // attempt can help the next one.
    auto open_table = [&] {
      return Table::recover(w.path, w.table.checksum, 0, 3, std::make_shared<Cache>(1 << 20, 2),
                            std::make_shared<DescriptorTable>(8), false, false, ops);
    };
    if (c.at_recover) {
      ops->fail(c.ops, EIO);
      auto failed = open_table();
      ASSERT_FALSE(failed);
      ASSERT_NE(failed.error().get_if<IoError>(), nullptr) << failed.error().debug();
      EXPECT_EQ(failed.error().get_if<IoError>()->code, EIO);
      // The fault fires once, so a second open with the same file calls has to succeed.
      EXPECT_TRUE(open_table());
      continue;
    }
    auto table = open_table();
    ASSERT_TRUE(table) << table.error().debug();
    // Set after the open, so that the calls of the recovery do not use the fault up.
    ops->fail(c.ops, EIO);
    auto failed = table->get(key, UINT64_MAX, hash64(key));
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().get_if<IoError>(), nullptr) << failed.error().debug();
    EXPECT_EQ(failed.error().get_if<IoError>()->code, EIO);
    auto found = table->get(key, UINT64_MAX, hash64(key));
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->key.user_key.str(), key_of(4));
  }
}

// Point reads keep a table's filter and index blocks once read, within the cache's pinned
// budget: with a block cache too small to hold anything, a read of a present key then costs
// one file read (its data block) and one of an absent key none, where without the budget
// every read loads the filter and index again. Released with the table's last holder.
TEST(TableTest, PointReadsKeepTheFilterAndIndexBlocksWithinTheBudget) {
  using quelm::testing::FailingFileOps;
  TempDir dir;
  const auto entries = make_entries(600);
  struct Case {
    Layout layout;
    uint64_t pinned_budget;
    // File reads for one key once the table is warm.
    size_t reads_per_present, reads_per_absent;
  };
  const Case cases[] = {
      {{false, CompressionType::None, false, true}, 1 << 20, 1, 0},  // volatile index, loaded filter
      {{true, CompressionType::Lz4, false, true}, 1 << 20, 1, 0},    // index and filter partitions
      {{false, CompressionType::None, false, true}, 0, 3, 1},        // nothing kept: filter (index, data)
      {{true, CompressionType::Lz4, false, true}, 0, 3, 1},          // filter partition (index partition, data)
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.name() + " budget " + std::to_string(c.pinned_budget));
    const Written w = write_table(dir, entries, c.layout, ++id, 96);
    auto cache = std::make_shared<Cache>(1, 1, c.pinned_budget);  // keeps no block
    auto ops = std::make_shared<FailingFileOps>();
    auto table = Table::recover(w.path, w.table.checksum, 0, 3, cache, std::make_shared<DescriptorTable>(8), false,
                                false, ops);
    ASSERT_TRUE(table) << table.error().debug();
    auto get = [&](size_t i) {
      const std::string key = key_of(i);
      auto got = table->get(as_bytes(key), UINT64_MAX, hash64(as_bytes(key)));
      EXPECT_TRUE(got) << got.error().debug();
      return got && got->has_value();
    };
    // The 600 keys have the even numbers up to 1198. Reading them all gives each filter and index
    // block the chance to be kept.
    for (size_t i = 0; i < 1200; i += 2) get(i);  // every block of the filter and index once
    EXPECT_EQ(cache->pinned_size() > 0, c.pinned_budget > 0);
    EXPECT_LE(cache->pinned_size(), c.pinned_budget);
    // Forgets the calls of the open and the warm-up, so that just the reads below are counted.
    ops->clear_calls();
    for (size_t i = 0; i < 1200; i += 40) EXPECT_TRUE(get(i)) << i;
    // Numbers 0 to 1160 in steps of 40 make 30 reads. Without a budget each costs filter, index
    // and data, 90 in all; with one, just the data block, 30 in all.
    EXPECT_EQ(ops->count(quelm::testing::kAnyRead), 30 * c.reads_per_present);
    ops->clear_calls();
    size_t absent_reads = 0;
    for (size_t i = 1; i < 1200; i += 40) {
      EXPECT_FALSE(get(i)) << i;
      absent_reads += ops->count(quelm::testing::kAnyRead);
      ops->clear_calls();
    }
    // A filter can pass an absent key; never more reads than a present key costs.
    EXPECT_LE(absent_reads, 30 * c.reads_per_present);
    if (c.reads_per_absent > 0) {
      EXPECT_GE(absent_reads, 30 * c.reads_per_absent);
    } else {
      // With filter and index kept, an absent key costs a read just when the filter lets it pass.
      // Up to three reads over the 30 keys are allowed for that.
      EXPECT_LE(absent_reads, 3u);
    }
    std::optional<Iter> held(table->range(Bound::unbounded(), Bound::unbounded()));  // holds the blocks too
    table = store::fail(Error::unrecoverable());
    // The iterator still holds the kept blocks, so they stay counted although the table is gone.
    // They leave the budget when it is dropped.
    EXPECT_EQ(cache->pinned_size() > 0, c.pinned_budget > 0);
    held.reset();
    EXPECT_EQ(cache->pinned_size(), 0u);
  }
}

// A budget smaller than the blocks keeps what fits and reads the rest through the cache,
// with the same answers.
TEST(TableTest, APartlyFullBudgetKeepsWhatFits) {
  TempDir dir;
  const Layout layout{true, CompressionType::None, false, true};
  const auto entries = make_entries(1100);
  const TableModel model = model_of(entries);
  const Written w = write_table(dir, entries, layout, 1, 96);
  // Run with the default pinned budget to measure how much this table keeps; half of that becomes
  // the budget for the second cache.
  auto whole = std::make_shared<Cache>(1, 1);
  auto table = open(w, layout, 0, whole);
  ASSERT_TRUE(table);
  for (size_t i = 0; i < 2200; i += 2) {
    const std::string key = key_of(i);
    ASSERT_TRUE(table->get(as_bytes(key), UINT64_MAX, hash64(as_bytes(key))));
  }
  const uint64_t all = whole->pinned_size();
  auto part = std::make_shared<Cache>(1, 1, all / 2);
  auto partly = open(w, layout, 0, part);
  ASSERT_TRUE(partly);
  // Runs past the last key, 2198, and includes the odd numbers, so absent keys are also read while
  // some filter and index blocks are not kept.
  for (size_t i = 0; i < 2202; ++i) {
    const std::string key = key_of(i);
    auto got = partly->get(as_bytes(key), UINT64_MAX, hash64(as_bytes(key)));
    ASSERT_TRUE(got) << got.error().debug();
    const auto want = model_get(model, key, UINT64_MAX, 0);
    ASSERT_EQ(got->has_value(), want.has_value()) << key;
    if (want) {
      EXPECT_EQ((*got)->value, want->value) << key;
    }
  }
  EXPECT_GT(part->pinned_size(), 0u);
  EXPECT_LE(part->pinned_size(), all / 2);
}

TEST(TableTest, ScannerStopsAfterTheDataBlocksAndReportsDamage) {
  TempDir dir;
  const Layout layout{false, CompressionType::None, true, false};
  const Written w = write_table(dir, make_entries(30), layout);
  auto table = open(w, layout);
  ASSERT_TRUE(table);
  const uint64_t blocks = table->metadata().data_block_count;
  // With fewer than three blocks, a limit of two would not cut anything off.
  ASSERT_GE(blocks, 3u);
  // Told of fewer blocks, it stops there without decoding what follows.
  auto two = Scanner::create(w.path, 2, CompressionType::None, 0, *FileOps::system());
  ASSERT_TRUE(two);
  size_t n = 0;
  while (true) {
    auto v = two->next();
    ASSERT_TRUE(v);
    if (!*v) break;
    ++n;
  }
  const InspectedFile f(w.path);
  const auto tli = InspectedFile::handles(f.block_at(f.entry("tli").pos, CompressionType::None));
  EXPECT_EQ(n, InspectedFile::entries(f.block(tli[0].handle, CompressionType::None)).size() +
                   InspectedFile::entries(f.block(tli[1].handle, CompressionType::None)).size());

  Bytes bytes = f.bytes();
  // Changes one bit in the second block's payload and leaves its header alone, so the first block
  // still reads well and the error comes from the checksum of the second.
  bytes[tli[1].handle.offset + Header::kSize + 3] ^= 0x10;
  testing::write_file(w.path, bytes);
  ScopedLogCapture logs;
  auto scanner = Scanner::create(w.path, blocks, CompressionType::None, 0, *FileOps::system());
  ASSERT_TRUE(scanner);
  StoreStatus outcome;
  while (outcome) {
    auto v = scanner->next();
    if (!v) outcome = store::fail(v.error());
    else if (!*v) break;
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().position(), 4u) << outcome.error().debug();  // ChecksumMismatch
  const auto events = logs.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const LogEvent& e) {
    // The scanner reads through a buffered reader, and the message gives that placeholder in place
    // of a path.
    return e.level == LogLevel::Error && e.message.starts_with("Checksum mismatch for <bufreader>, got=");
  }));

  // A count of 0 ends the scan at once, even over the damaged file.
  auto empty = Scanner::create(w.path, 0, CompressionType::None, 0, *FileOps::system());
  ASSERT_TRUE(empty);
  auto nothing = empty->next();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// A data block whose checksum matches but whose first item's key length does not fit the
// format's 16 bits (a varint of three bytes, 65,544): a point read, and iteration from either
// end, fail as damage naming the table, never a read past the item.
TEST(TableTest, ADataBlockItemOverItsKeyLengthIsDamageNamingTheTable) {
  TempDir dir;
  const Layout layout{false, CompressionType::None, false, false};
  const std::vector<InternalValue> entries = make_entries(20);
  const Written w = write_table(dir, entries, layout);
  {
    const InspectedFile f(w.path);
    const Block first = f.block_at(0, CompressionType::None);
    Bytes payload(first.data.view().begin(), first.data.view().end());
    // Type byte, seqno varint (one byte), then the key's length (8) and the key.
    ASSERT_EQ(payload[2], key_of(0).size());
    // The bytes 0x88, 0x80, 0x04 decode to 8 + 0 * 128 + 4 * 16,384 = 65,544. Cut to 16 bits that
    // would be 8 again, the true length, so a reader that narrows before checking would miss it.
    // The two extra bytes overwrite the start of the key, so the payload keeps its size.
    payload[2] = 0x88;
    payload[3] = 0x80;
    payload[4] = 0x04;
    Bytes block;
    ASSERT_TRUE(Block::write_into(block, payload, BlockType::Data, CompressionType::None));
    Bytes bytes = f.bytes();
    // The new block has to be as long as the old one, because it is copied over it at offset 0 and
    // the index still points to the blocks behind it.
    ASSERT_EQ(block.size(), Header::kSize + first.data.size());
    std::copy(block.begin(), block.end(), bytes.begin());
    testing::write_file(w.path, bytes);
  }
  auto table = open(w, layout);
  ASSERT_TRUE(table) << table.error().debug();
  const auto names_the_table = [&](const Error& e) {
    return e.debug().find(w.path + " is damaged") != std::string::npos;
  };
  auto got = table->get(as_bytes(key_of(0)), UINT64_MAX, hash64(as_bytes(key_of(0))));
  ASSERT_FALSE(got);
  EXPECT_TRUE(names_the_table(got.error())) << got.error().debug();
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    Iter it = table->range(Bound::unbounded(), Bound::unbounded());
    StoreStatus outcome;
    // The limit of one call more than there are entries ends the loop even if the iterator reports
    // neither an error nor its end.
    for (size_t n = 0; outcome && n <= entries.size(); ++n) {
      auto v = forward ? it.next() : it.next_back();
      if (!v) outcome = store::fail(v.error());
      else if (!*v) break;
    }
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(names_the_table(outcome.error())) << outcome.error().debug();
  }
}

}  // namespace
}  // namespace quelm::store::table::table_test
