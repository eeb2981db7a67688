// The keyspace-store backend: the ten partitions as keyspaces, reads and writes through the
// backend interface, reopening, the errors it maps, and reads racing batches.
#include "backends/ostrel_backend.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "storage/engine/engine_test_util.h"
#include "store/table/block.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel_backend_test {
namespace {

using quelm::testing::FailingFileOps;
using quelm::testing::TempDir;
namespace fs = std::filesystem;

constexpr BackendPartition kDefault = BackendPartition::Default;

std::shared_ptr<OstrelBackend> open_backend(const fs::path& dir, std::shared_ptr<FileOps> ops = FileOps::system()) {
  ostrel::Config config = ostrel::Config::create(dir.string(), std::move(ops)).value();
  auto backend = OstrelBackend::open(std::move(config));
  EXPECT_TRUE(backend) << backend.error().message();
  return backend ? *backend : nullptr;
}

std::vector<std::string> keys_of(const std::vector<KeyValue>& pairs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs) out.push_back(k);
  return out;
}

std::vector<std::string> prefix_keys(const StorageBackend& b, BackendPartition p, std::string_view prefix) {
  auto iter = b.scan_prefix_iter(p, prefix).value();
  std::vector<std::string> out;
  while (auto item = iter->next()) out.push_back(item->value().first);
  return out;
}

TEST(OstrelBackendTest, TheTenPartitionsAreKeyspacesOneToTenInOrder) {
  TempDir dir;
  {
    auto backend = open_backend(dir.path());
    for (size_t p = 0; p < kBackendPartitionCount; ++p) {
      EXPECT_EQ(backend->keyspace(BackendPartition(p)).id(), p + 1);
      EXPECT_EQ(backend->keyspace(BackendPartition(p)).name(), partition_name(BackendPartition(p)));
    }
    EXPECT_EQ(backend->capabilities(), 0x10000u);
  }
  auto backend = open_backend(dir.path());
  EXPECT_EQ(backend->keyspace(BackendPartition::Versions).id(), 10u);
  EXPECT_EQ(backend->database().inner().keyspace_id_counter.get(), 11u) << "reopening creates no keyspace";
}

// The product's configuration creates every partition's keyspace with LZ4 on each level, the
// first two included (the store's default leaves them uncompressed); a flushed table of level
// 0 is then compressed (smaller than the repetitive values it holds), and reads back whole.
TEST(OstrelBackendTest, TheProductsKeyspacesCompressTheirTablesFromLevelZero) {
  TempDir dir;
  auto backend = OstrelBackend::open(OstrelBackend::store_config(dir.path(), FileOps::system()).value()).value();
  const auto lz4 = store::lsm::CompressionPolicy::all(store::CompressionType::Lz4);
  for (size_t p = 0; p < kBackendPartitionCount; ++p) {
    EXPECT_EQ(backend->keyspace(BackendPartition(p)).options().data_block_compression_policy, lz4)
        << partition_name(BackendPartition(p));
  }
  const std::string value(2000, 'w');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(backend->put(BackendPartition::TextIndex, "k" + std::to_string(i), value));
  ASSERT_TRUE(backend->flush_to_tables());
  const ostrel::Keyspace& text = backend->keyspace(BackendPartition::TextIndex);
  ASSERT_GT(text.tree().tree().current_version().table_count(), 0u);
  uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "keyspaces" / std::to_string(text.id()) / "tables")) {
    bytes += e.file_size();
  }
  EXPECT_LT(bytes, 200u * 2000 / 4) << "a level-0 table stored its values uncompressed";
  EXPECT_EQ(backend->get(BackendPartition::TextIndex, "k7").value(), value);
}

TEST(OstrelBackendTest, ReadsAndWritesFollowTheInterface) {
  TempDir dir;
  auto b = open_backend(dir.path());
  EXPECT_TRUE(b->scan(kDefault).value().empty());
  for (const char* k : {"ac", "ab", "aa", "abc"}) ASSERT_TRUE(b->put(kDefault, k, std::string("v-") + k));
  EXPECT_EQ(prefix_keys(*b, kDefault, "ab"), (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(prefix_keys(*b, kDefault, ""), (std::vector<std::string>{"aa", "ab", "abc", "ac"}));
  EXPECT_EQ(prefix_keys(*b, kDefault, "b"), std::vector<std::string>{});
  EXPECT_EQ(keys_of(b->scan_prefix(kDefault, "a").value()), (std::vector<std::string>{"aa", "ab", "abc", "ac"}));
  // Keys of one partition are never seen in another, also when equal.
  ASSERT_TRUE(b->put(BackendPartition::TextIndex, "ab", "other"));
  EXPECT_EQ(b->get(kDefault, "ab").value(), "v-ab");
  EXPECT_EQ(keys_of(b->scan(BackendPartition::TextIndex).value()), std::vector<std::string>{"ab"});
  EXPECT_EQ(b->get(BackendPartition::Versions, "ab").value(), std::nullopt);

  const auto many = b->get_many(kDefault, {"aa", "zz", "ac", "aa"}).value();
  EXPECT_EQ(many, (std::vector<KeyValue>{{"aa", "v-aa"}, {"ac", "v-ac"}, {"aa", "v-aa"}}));
  ASSERT_TRUE(b->del(kDefault, "ab"));
  ASSERT_TRUE(b->del(kDefault, "never-there"));
  EXPECT_EQ(b->get(kDefault, "ab").value(), std::nullopt);
  EXPECT_EQ(keys_of(b->scan(kDefault).value()), (std::vector<std::string>{"aa", "abc", "ac"}));

  ASSERT_TRUE(b->write_batch({BackendWriteOp::put(kDefault, "k", "x"), BackendWriteOp::del(kDefault, "k"),
                              BackendWriteOp::put(BackendPartition::Tombstones, "t", "1")}));
  EXPECT_EQ(b->get(kDefault, "k").value(), std::nullopt);
  EXPECT_EQ(b->get(BackendPartition::Tombstones, "t").value(), "1");
  const uint64_t seqno = b->database().inner().supervisor->seqno.get();
  ASSERT_TRUE(b->write_batch({}));
  EXPECT_EQ(b->database().inner().supervisor->seqno.get(), seqno) << "an empty batch writes nothing";
}

// get_many over keys spread across tables of several flushes and the memtable: newer tables
// hide older values and deletes, and keys asked in order, in reverse, shuffled and twice each
// come back as single reads give them, in request order.
TEST(OstrelBackendTest, GetManyAnswersAsSingleReadsAcrossTables) {
  TempDir dir;
  auto b = open_backend(dir.path());
  const auto key = [](int i) { return fmt::format("key{:06}", i); };
  for (int i = 0; i < 3000; i += 2) ASSERT_TRUE(b->put(kDefault, key(i), fmt::format("first {} {}", i, std::string(60, 'a'))));
  ASSERT_TRUE(b->flush_to_tables());
  std::vector<BackendWriteOp> ops;
  for (int i = 0; i < 3000; i += 3) ops.push_back(BackendWriteOp::put(kDefault, key(i), fmt::format("second {}", i)));
  for (int i = 0; i < 3000; i += 5) ops.push_back(BackendWriteOp::del(kDefault, key(i)));
  ASSERT_TRUE(b->write_batch(std::move(ops)));
  ASSERT_TRUE(b->flush_to_tables());
  for (int i = 0; i < 3000; i += 7) ASSERT_TRUE(b->put(kDefault, key(i), fmt::format("third {}", i)));
  ASSERT_GE(b->keyspace(kDefault).tree().tree().current_version().table_count(), 2u);

  std::vector<std::string> ascending;
  for (int i = 0; i < 3010; ++i) ascending.push_back(key(i));
  std::vector<KeyValue> want;
  for (const std::string& k : ascending) {
    const std::optional<std::string> v = b->get(kDefault, k).value();
    if (v) want.emplace_back(k, *v);
  }
  ASSERT_GT(want.size(), 1000u);
  EXPECT_EQ(b->get_many(kDefault, ascending).value(), want);
  const std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  EXPECT_EQ(b->get_many(kDefault, descending).value(), std::vector<KeyValue>(want.rbegin(), want.rend()));
  std::vector<std::string> shuffled = ascending;
  shuffled.insert(shuffled.end(), ascending.begin(), ascending.end());
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  std::vector<KeyValue> want_shuffled;
  for (const std::string& k : shuffled) {
    const std::optional<std::string> v = b->get(kDefault, k).value();
    if (v) want_shuffled.emplace_back(k, *v);
  }
  EXPECT_EQ(b->get_many(kDefault, shuffled).value(), want_shuffled);
}

// get_many in key order keeps each table's last data block between its reads. Three flushes
// of interleaved keys (key i in the flush i % 3) give three tables over the whole range, so
// that a key only the oldest holds lies inside the two newer tables' ranges too, and must be
// looked for in the oldest table's own block, never in another table's: each key reads as a
// single read gives it.
TEST(OstrelBackendTest, GetManyInKeyOrderAnswersAsSingleReadsOverThreeTables) {
  TempDir dir;
  auto b = open_backend(dir.path());
  constexpr int kKeys = 3000;
  const auto key = [](int i) { return fmt::format("key{:06}", i); };
  for (int t = 0; t < 3; ++t) {
    std::vector<BackendWriteOp> ops;
    for (int i = t; i < kKeys; i += 3) {
      ops.push_back(BackendWriteOp::put(kDefault, key(i), fmt::format("table {} key {} {}", t, i, std::string(60, 'a'))));
    }
    ASSERT_TRUE(b->write_batch(std::move(ops)));
    ASSERT_TRUE(b->flush_to_tables());
  }
  ASSERT_GE(b->keyspace(kDefault).tree().tree().current_version().table_count(), 3u);

  std::vector<std::string> keys;
  for (int i = 0; i < kKeys + 10; ++i) keys.push_back(key(i));
  const std::vector<KeyValue> many = b->get_many(kDefault, keys).value();
  std::map<std::string, std::string> got(many.begin(), many.end());
  ASSERT_EQ(got.size(), many.size());
  size_t held = 0;
  std::vector<std::string> differ;
  for (const std::string& k : keys) {
    const std::optional<std::string> single = b->get(kDefault, k).value();
    held += single.has_value();
    const auto it = got.find(k);
    if ((it == got.end() ? std::nullopt : std::optional<std::string>(it->second)) != single) differ.push_back(k);
  }
  EXPECT_EQ(held, size_t(kKeys));
  const size_t differing = differ.size();
  differ.resize(std::min<size_t>(differing, 5));
  EXPECT_EQ(differing, 0u) << "keys get_many reads otherwise than single reads, the first: "
                           << ::testing::PrintToString(differ);
}

// Where a paged reader resumes: strictly after the key given, whether that key is stored or
// not, and never in another partition.
TEST(OstrelBackendTest, ScansAfterAKeyStartPastIt) {
  TempDir dir;
  auto b = open_backend(dir.path());
  for (const char* k : {"d", "b", "e", "a", "c"}) ASSERT_TRUE(b->put(kDefault, k, "v"));
  ASSERT_TRUE(b->put(BackendPartition::TextIndex, "z", "v"));
  const struct {
    std::string after;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"a", "b", "c", "d", "e"}},
      {"a", {"b", "c", "d", "e"}},
      {"bb", {"c", "d", "e"}},
      {"d", {"e"}},
      {"e", {}},
      {"f", {}},
  };
  for (const auto& c : cases) {
    auto iter = b->scan_after_iter(kDefault, c.after).value();
    std::vector<std::string> got;
    while (auto item = iter->next()) got.push_back(item->value().first);
    EXPECT_EQ(got, c.keys) << "after \"" << c.after << '"';
  }
}

TEST(OstrelBackendTest, BadKeysAndValuesAreRefusedWithoutPoisoning) {
  TempDir dir;
  auto b = open_backend(dir.path());
  const std::string long_key(65536, 'k');
  EXPECT_NE(b->put(kDefault, "", "v").error().message().find("OstrelError: "), std::string::npos);
  EXPECT_FALSE(b->put(kDefault, long_key, "v"));
  EXPECT_FALSE(b->write_batch({BackendWriteOp::put(kDefault, long_key, "v")}));
  ASSERT_TRUE(b->put(kDefault, std::string(65535, 'k'), "v"));
  ASSERT_TRUE(b->flush());
  // A prefix as long as a key finds that key; one longer than any key finds nothing, without
  // an error (a filter on a value too long to index has no answer to give but none).
  EXPECT_EQ(prefix_keys(*b, kDefault, std::string(65535, 'k')), std::vector<std::string>{std::string(65535, 'k')});
  EXPECT_EQ(prefix_keys(*b, kDefault, long_key), std::vector<std::string>{});
  EXPECT_EQ(b->scan_prefix(kDefault, std::string(70000, 'k')).value(), std::vector<KeyValue>{});
}

TEST(OstrelBackendTest, WritesSurviveReopening) {
  TempDir dir;
  {
    auto b = open_backend(dir.path());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(b->put(BackendPartition(i % 10), "k" + std::to_string(i), "v" + std::to_string(i)));
    ASSERT_TRUE(b->write_batch({BackendWriteOp::put(kDefault, "batch", "b"), BackendWriteOp::del(kDefault, "k0")}));
    ASSERT_TRUE(b->flush());
  }
  for (int round = 0; round < 2; ++round) {
    auto b = open_backend(dir.path());
    for (int i = 1; i < 100; ++i) {
      EXPECT_EQ(b->get(BackendPartition(i % 10), "k" + std::to_string(i)).value(), "v" + std::to_string(i));
    }
    EXPECT_EQ(b->get(kDefault, "k0").value(), std::nullopt);
    EXPECT_EQ(b->get(kDefault, "batch").value(), "b");
    EXPECT_EQ(b->scan(BackendPartition(3)).value().size(), 10u);
  }
}

// The journal files in `dir` (the active one is preallocated, so its size says little).
uint64_t journal_files(const fs::path& dir) {
  uint64_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) count += entry.path().extension() == ".jnl";
  return count;
}

// One write to a partition that receives nothing else pins every journal from then on until
// its memtable is flushed. The factory's configuration bounds the journals (scaled down here
// with the journal and the memtables): the pinning memtable is flushed, the first journals are
// deleted, the journals on disk settle near the bound, and every write is read back after a
// reopen, the pinning one from its table.
TEST(OstrelBackendTest, ASeldomWrittenPartitionDoesNotPinTheJournals) {
  TempDir dir;
  constexpr uint64_t kRotation = 32 * 1024;
  constexpr uint64_t kBound = 4 * kRotation;
  auto open = [&] {
    ostrel::Config config = OstrelBackend::store_config(dir.path(), FileOps::system()).value();
    config.max_memtable_size = 16 * 1024;
    config.journal_rotation_threshold = kRotation;
    config.max_journaling_size_in_bytes = kBound;
    return OstrelBackend::open(std::move(config)).value();
  };
  const std::string value(1000, 'v');
  constexpr int kWrites = 2000;  // about 2 MB of journal, 16 times the bound
  {
    auto b = open();
    ASSERT_TRUE(b->put(BackendPartition::NamespaceIndex, "pin", "p"));
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(b->put(BackendPartition::Versions, "k" + std::to_string(i), value));
    // The release runs on the store's workers: give them a moment past the last write.
    // The sealed journals up to the bound, the one that reached it and the active one: without
    // the release there would be one per rotation, about 60.
    constexpr uint64_t kMostFiles = kBound / kRotation + 2;
    for (int wait = 0; wait < 500 && (journal_files(dir.path()) > kMostFiles || fs::exists(dir / "0.jnl")); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(journal_files(dir.path()), kMostFiles);
    EXPECT_FALSE(fs::exists(dir / "0.jnl"));
    EXPECT_GT(b->keyspace(BackendPartition::NamespaceIndex).tree().tree().current_version().table_count(), 0u);
  }
  auto b = open();
  EXPECT_EQ(b->get(BackendPartition::NamespaceIndex, "pin").value(), "p");
  const std::vector<KeyValue> all = b->scan(BackendPartition::Versions).value();
  ASSERT_EQ(all.size(), size_t(kWrites));
  for (const auto& [k, v] : all) EXPECT_EQ(v, value) << k;
}

TEST(OstrelBackendTest, AFailedFlushPoisonsWritesButNotReads) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;
  auto b = open_backend(dir.path(), ops);
  ASSERT_TRUE(b->put(kDefault, "k", "v"));
  ops->fail(quelm::testing::kFileSync, EIO);
  const auto failed = b->flush();
  ASSERT_FALSE(failed);
  ops->heal();
  // Every refusal carries the failure that poisoned the store: its file and errno.
  const std::string cause = failed.error().message().substr(std::string_view("IO error: OstrelError: ").size());
  EXPECT_TRUE(cause.starts_with("Io(Os { code: 5,")) << cause;
  EXPECT_NE(cause.find(".jnl: Input/output error (os error 5)"), std::string::npos) << cause;
  const std::string refusal = "IO error: OstrelError: Poisoned(" + cause + ")";
  EXPECT_EQ(b->flush().error().message(), refusal);
  EXPECT_EQ(b->put(kDefault, "k2", "v").error().message(), refusal);
  EXPECT_EQ(b->write_batch({BackendWriteOp::del(kDefault, "k")}).error().message(), refusal);
  EXPECT_EQ(b->get(kDefault, "k").value(), "v");
  EXPECT_EQ(b->scan(kDefault).value().size(), 1u);
}

// A folder written once: 200 pairs in the default keyspace's tables, and 50 more only in its
// journal (the backend dropped without a flush).
void write_damage_fixture(const fs::path& dir) {
  auto b = OstrelBackend::open(OstrelBackend::store_config(dir, FileOps::system()).value()).value();
  const std::string value(300, 'v');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(b->put(kDefault, "t" + std::to_string(i), value));
  ASSERT_TRUE(b->flush_to_tables());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b->put(kDefault, "j" + std::to_string(i), value));
}

// The one file under `folder` whose name `pick` accepts (the largest, if several).
fs::path file_in(const fs::path& folder, const std::function<bool(const std::string&)>& pick) {
  fs::path found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || !pick(e.path().filename().string())) continue;
    if (found.empty() || e.file_size() > fs::file_size(found)) found = e.path();
  }
  EXPECT_FALSE(found.empty());
  return found;
}

std::map<std::string, std::vector<uint8_t>> contents_of(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = quelm::testing::read_file(e.path());
  }
  return out;
}

Result<std::shared_ptr<OstrelBackend>> open_product(const fs::path& dir, std::shared_ptr<FileOps> ops) {
  return OstrelBackend::open(OstrelBackend::store_config(dir, std::move(ops)).value());
}

// Damage to a file of the store refuses the open as Wal, naming the file (or, for a version
// file that does not match its pointer, both), and changes no file; the file put back as it was
// opens the store with every pair, as the Wal error advises. A failed file call of the open is
// Io, never Wal: a retry may succeed, and there is nothing to put back.
TEST(OstrelBackendTest, DamageIsWalNamingTheFileAndAFailedCallIsIo) {
  TempDir pristine;
  ASSERT_NO_FATAL_FAILURE(write_damage_fixture(pristine.path()));
  const fs::path tree = pristine.path() / "keyspaces" / "1";
  const fs::path journal = file_in(pristine.path(), [](const std::string& n) { return n.ends_with(".jnl"); });
  const fs::path current = tree / "current";
  // The version file in force: an older one may lie beside it until no snapshot reads it.
  const fs::path version = [&] {
    const std::vector<uint8_t> pointer = quelm::testing::read_file(current);
    EXPECT_GE(pointer.size(), 8u);
    return tree / ("v" + std::to_string(pointer.size() >= 8 ? decode_fixed64(pointer.data()) : 0));
  }();
  const fs::path table = file_in(tree / "tables", [](const std::string&) { return true; });
  // A byte at `where` of the file's written bytes (a journal's preallocated zeros left out).
  const auto flip_at = [](double where) {
    return [where](const fs::path& f) {
      std::vector<uint8_t> bytes = quelm::testing::read_file(f);
      size_t used = bytes.size();
      while (used > 0 && bytes[used - 1] == 0) --used;
      bytes[size_t(double(used) * where)] ^= 0xFF;
      quelm::testing::write_file(f, bytes);
    };
  };
  // A byte of the value of a write the journal alone holds.
  const auto flip_in_value = [](const fs::path& f) {
    std::vector<uint8_t> bytes = quelm::testing::read_file(f);
    const std::string key = "j25";
    const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    ASSERT_NE(at, bytes.end());
    at[int(key.size()) + 10] ^= 0xFF;
    quelm::testing::write_file(f, bytes);
  };
  const auto flip_first = [](const fs::path& f) {
    std::vector<uint8_t> bytes = quelm::testing::read_file(f);
    bytes[0] ^= 0x01;  // the pointer's version number: it names a version file that is not there
    quelm::testing::write_file(f, bytes);
  };
  const auto cut_to_10 = [](const fs::path& f) { fs::resize_file(f, 10); };
  const auto remove = [](const fs::path& f) { fs::remove(f); };
  struct Case {
    const char* name;
    fs::path file;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> says;  // beside the damaged file's path
  };
  const std::vector<Case> damages = {
      {"a journal's byte flipped", journal, flip_in_value, {"is damaged at offset"}},
      {"the tree pointer cut", current, cut_to_10, {"is damaged"}},
      {"the tree pointer names another version", current, flip_first, {version.parent_path().string(), "is missing"}},
      {"a version file's byte flipped", version, flip_at(0.5), {current.string(), "does not match the checksum"}},
      {"a table's meta block flipped", table, flip_at(0.97), {"is damaged"}},
      {"a table removed", table, remove, {"missing"}},
  };
  for (const Case& c : damages) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    quelm::testing::copy_folder_sparse(pristine.path(), copy.path());
    const fs::path damaged = copy.path() / fs::relative(c.file, pristine.path());
    c.damage(damaged);
    const auto before = contents_of(copy.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = open_product(copy.path(), FileOps::system());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), ErrorCode::Wal) << refused.error().message();
      const std::string text = refused.error().message();
      EXPECT_TRUE(text.starts_with("WAL error: ")) << text;
      EXPECT_EQ(text.find("OstrelError"), std::string::npos) << text;
      EXPECT_NE(text.find(fs::relative(damaged, copy.path()).string()), std::string::npos) << text;
      EXPECT_NE(text.find(copy.path().string()), std::string::npos) << text;
      for (std::string piece : c.says) {
        if (piece.starts_with(pristine.path().string())) {
          piece = (copy.path() / fs::relative(piece, pristine.path())).string();
        }
        EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
      }
    }
    EXPECT_TRUE(contents_of(copy.path()) == before) << "a refused open changed a file";
    fs::copy_file(c.file, damaged, fs::copy_options::overwrite_existing);
    auto b = open_product(copy.path(), FileOps::system());
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ((*b)->scan(kDefault).value().size(), 250u);
  }

  // The same files, whole, behind file calls that fail.
  const auto in = [](const fs::path& f) {
    return [name = f.lexically_relative(f.parent_path().parent_path()).string()](std::string_view p) {
      return p.ends_with(name);
    };
  };
  struct Failure {
    const char* name;
    std::function<bool(std::string_view)> where;
    quelm::testing::FileOpSet ops;
    int err;
  };
  const std::vector<Failure> failures = {
      {"a table's read fails", [](std::string_view p) { return p.find("/tables/") != std::string_view::npos; },
       quelm::testing::kAnyRead, EIO},
      {"the version file's open is refused", in(version), quelm::testing::FileOp::Open, EACCES},
      {"the tree pointer's read fails", in(current), quelm::testing::kAnyRead, EIO},
      {"the journal's read fails", [](std::string_view p) { return p.ends_with(".jnl"); }, quelm::testing::kAnyRead,
       EIO},
      {"the disk is full", [](std::string_view) { return true; }, quelm::testing::kAnyWrite, ENOSPC},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    TempDir copy;
    quelm::testing::copy_folder_sparse(pristine.path(), copy.path());
    auto ops = std::make_shared<FailingFileOps>();
    ops->record_calls = false;
    ops->fail_where(f.where, f.ops, f.err, 0, FailingFileOps::kAlways);
    auto failed = open_product(copy.path(), ops);
    if (f.err == ENOSPC && failed) {
      // An open that wrote nothing: the disk fills under the first write instead.
      const auto put = (*failed)->put(kDefault, "late", "v");
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().code(), ErrorCode::Io) << put.error().message();
      continue;
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), ErrorCode::Io) << failed.error().message();
    EXPECT_NE(failed.error().message().find(std::strerror(f.err)), std::string::npos) << failed.error().message();
    ops->heal();
    auto b = open_product(copy.path(), ops);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ((*b)->scan(kDefault).value().size(), 250u);
  }
}

// A table's data block damaged, the first or the last: the store opens (a table's data blocks
// are read when asked for), and the check of the keyspace's files fails exactly as a read of
// the whole keyspace does, naming the table; the other keyspaces check clean, and every one of
// the folder undamaged does.
TEST(OstrelBackendTest, ThePartitionFilesCheckFailsAsAWholeReadDoes) {
  TempDir pristine;
  ASSERT_NO_FATAL_FAILURE(write_damage_fixture(pristine.path()));
  const fs::path rel_table = fs::relative(
      file_in(pristine.path() / "keyspaces" / "1" / "tables", [](const std::string&) { return true; }),
      pristine.path());
  // The data blocks begin the file, back to back: where each one's payload begins.
  std::vector<size_t> payloads;
  {
    const std::vector<uint8_t> bytes = quelm::testing::read_file(pristine.path() / rel_table);
    size_t at = 0;
    while (true) {
      const auto header = store::Header::decode_from(ByteView(bytes).subspan(at));
      if (!header || header->block_type != store::BlockType::Data) break;
      payloads.push_back(at + store::Header::kSize);
      at += store::Header::kSize + header->data_length;
    }
  }
  ASSERT_GE(payloads.size(), 2u);
  const auto check_all_but = [](const OstrelBackend& b, std::optional<BackendPartition> damaged) {
    for (size_t p = 0; p < kBackendPartitionCount; ++p) {
      if (BackendPartition(p) == damaged) continue;
      const Status checked = b.check_partition_files(BackendPartition(p));
      EXPECT_TRUE(checked) << partition_name(BackendPartition(p)) << ": " << checked.error().message();
    }
  };
  {
    auto b = open_product(pristine.path(), FileOps::system());
    ASSERT_TRUE(b) << b.error().message();
    check_all_but(**b, std::nullopt);
  }
  for (const size_t payload : {payloads.front(), payloads.back()}) {
    SCOPED_TRACE(payload);
    TempDir copy;
    quelm::testing::copy_folder_sparse(pristine.path(), copy.path());
    const fs::path table = copy.path() / rel_table;
    std::vector<uint8_t> bytes = quelm::testing::read_file(table);
    bytes[payload] ^= 0xFF;
    quelm::testing::write_file(table, bytes);
    auto b = open_product(copy.path(), FileOps::system());
    ASSERT_TRUE(b) << b.error().message();
    const Status checked = (*b)->check_partition_files(kDefault);
    const auto read = (*b)->scan_prefix(kDefault, "");
    ASSERT_FALSE(checked);
    ASSERT_FALSE(read);
    EXPECT_EQ(checked.error().code(), ErrorCode::Wal) << checked.error().message();
    EXPECT_EQ(checked.error().message(), read.error().message());
    EXPECT_NE(checked.error().message().find(table.string() + " is damaged"), std::string::npos)
        << checked.error().message();
    check_all_but(**b, kDefault);
  }
}

// One writer or many readers, as the engine's own lock: readers share the store's locks, and a
// conflict is the engine's DatabaseBusy naming the folder, whichever side meets it.
TEST(OstrelBackendTest, TheFactoryLetsReadersShareAndRefusesAConflictAsBusy) {
  TempDir dir;
  Config writable;
  Config read_only;
  read_only.read_only = true;
  const std::string writer_refused = "Database busy: Database at '" + dir.path().string() +
                                     "' is locked by another process. Cannot acquire exclusive writer lock within "
                                     "timeout.";
  const std::string reader_refused = "Database busy: Database at '" + dir.path().string() +
                                     "' is locked exclusively by another process (writer). Cannot acquire shared "
                                     "read-only lock within timeout.";
  {
    auto first = ostrel_factory(dir.path(), writable, FileOps::system());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE((*first)->put(kDefault, "k", "v"));
    for (const Config* c : {&writable, &read_only}) {
      auto second = ostrel_factory(dir.path(), *c, FileOps::system());
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().is<err::DatabaseBusy>());
      EXPECT_EQ(second.error().message(), c->read_only ? reader_refused : writer_refused);
    }
  }
  auto r1 = ostrel_factory(dir.path(), read_only, FileOps::system());
  auto r2 = ostrel_factory(dir.path(), read_only, FileOps::system());
  ASSERT_TRUE(r1 && r2) << (r1 ? r2 : r1).error().message();
  for (const auto* r : {&r1, &r2}) EXPECT_EQ((**r)->get(kDefault, "k").value(), "v");
  auto writer = ostrel_factory(dir.path(), writable, FileOps::system());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), writer_refused);
}

// The store's own lock held from outside the engine (another process's store beside it): the
// engine's open gets its claim and the lock file, then the store's lock refuses it as the
// engine's DatabaseBusy naming the folder. The store tries its lock three times 100 ms apart,
// never past what is left of the open's deadline: a short timeout leaves it a try or two.
TEST(OstrelBackendTest, AnEngineOpenMeetsTheStoresLockHeldOutsideAsBusyWithinItsDeadline) {
  TempDir dir;
  const fs::path db = dir / "db";
  EngineOpenOptions store;
  store.registry = BackendRegistry::default_registry(&ostrel_factory);
  ASSERT_TRUE(quelm::testing::open_engine(db, quelm::testing::test_config(), store).has_value());
  auto held = open_fd(db / "lock", O_RDWR, 0, *FileOps::system());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(*try_lock_fd(held->get(), LockKind::Exclusive, "lock", *FileOps::system()));
  for (const uint64_t timeout_ms : {uint64_t{60'000}, uint64_t{50}}) {
    SCOPED_TRACE(timeout_ms);
    auto ops = std::make_shared<FailingFileOps>();
    EngineOpenOptions options = store;
    options.file_ops = ops;
    Config config = quelm::testing::test_config();
    config.file_lock_timeout_ms = timeout_ms;
    auto engine = quelm::testing::open_engine(db, config, std::move(options));
    ASSERT_FALSE(engine.has_value());
    EXPECT_TRUE(engine.error().is<err::DatabaseBusy>()) << engine.error().message();
    EXPECT_NE(engine.error().message().find(db.string()), std::string::npos) << engine.error().message();
    const std::vector<FailingFileOps::Call> calls = ops->calls();
    const auto tries = std::count_if(calls.begin(), calls.end(), [](const FailingFileOps::Call& c) {
      return c.op == quelm::testing::FileOp::Flock && c.path.ends_with("/lock");
    });
    if (timeout_ms > 1000) {
      EXPECT_EQ(tries, 3);
    } else {
      EXPECT_GE(tries, 1);
      EXPECT_LE(tries, 2);
    }
  }
}

// A reader at the visible sequence number sees a batch whole or not at all: every scan finds
// the two keys a batch writes together at one value.
TEST(OstrelBackendTest, ScansNeverSeePartOfABatch) {
  TempDir dir;
  auto b = open_backend(dir.path());
  ASSERT_TRUE(b->write_batch({BackendWriteOp::put(kDefault, "a", "0"), BackendWriteOp::put(kDefault, "b", "0")}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i < 2000 && !stop; ++i) {
      const std::string v = std::to_string(i);
      ASSERT_TRUE(b->write_batch({BackendWriteOp::put(kDefault, "a", v), BackendWriteOp::put(kDefault, "b", v)}));
    }
    stop = true;
  });
  size_t scans = 0;
  while (!stop) {
    const std::vector<KeyValue> pairs = b->scan_prefix(kDefault, "").value();
    ASSERT_EQ(pairs.size(), 2u);
    ASSERT_EQ(pairs[0].second, pairs[1].second) << "after " << scans << " scans";
    ++scans;
  }
  writer.join();
}

// get_many reads every key it is asked at one visible sequence number: racing batches that
// write all of its keys together, and flushes that move them into tables under it, it finds
// every key at one batch's value.
TEST(OstrelBackendTest, GetManyNeverSeesPartOfABatch) {
  TempDir dir;
  auto b = open_backend(dir.path());
  std::vector<std::string> keys;
  for (int k = 0; k < 64; ++k) keys.push_back(fmt::format("key{:03}", k));
  const auto batch_of = [&](int i) {
    std::vector<BackendWriteOp> ops;
    for (const std::string& k : keys) ops.push_back(BackendWriteOp::put(kDefault, k, fmt::format("{} {}", i, std::string(40, 'v'))));
    return ops;
  };
  ASSERT_TRUE(b->write_batch(batch_of(0)));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i < 1500 && !stop; ++i) {
      ASSERT_TRUE(b->write_batch(batch_of(i)));
      if (i % 100 == 0) {
        ASSERT_TRUE(b->flush_to_tables());
      }
    }
    stop = true;
  });
  const auto read = [&] {
    size_t reads = 0;
    while (!stop) {
      const std::vector<KeyValue> pairs = b->get_many(kDefault, keys).value();
      ASSERT_EQ(pairs.size(), keys.size());
      for (const KeyValue& pair : pairs) ASSERT_EQ(pair.second, pairs[0].second) << pair.first << " after " << reads << " reads";
      ++reads;
    }
  };
  std::thread reader(read);
  read();
  reader.join();
  writer.join();
}

}  // namespace
}  // namespace quelm::ostrel_backend_test
