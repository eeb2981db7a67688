// Saving and loading the index file: the streaming save is byte-identical to the in-memory
// form and atomic (failures at each step and a killed saver leave the old file or the new one,
// whole); the copy-mode loader's warnings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include <tbb/task_arena.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/mapped_file.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_persist.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::index_persist_test {
namespace {

namespace fs = std::filesystem;
using VR = VectorRepresentations;
using testing::FailingFileOps;
using testing::FileOp;
using testing::TempDir;
constexpr uint64_t kClock = 1234567;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names = testing::list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The sum file's bytes for an index file.
Bytes sum_of(const Bytes& file) {
  const u128 h = hash128(file);
  const std::string text = fmt::format("{:016x}{:016x}\n", u128_hi(h), u128_lo(h));
  return Bytes(text.begin(), text.end());
}

// `n` nodes of `dim` floats, registered without links (cheap to build, large to save).
std::unique_ptr<CPIndex> bulky(uint64_t n, size_t dim, float seed) {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  for (uint64_t i = 0; i < n; ++i) {
    VR none = VR::none();
    EXPECT_TRUE(ix->validate_node(i + 1, FilterBitset{{i}}, none, i));
    VR v = VR::full(std::vector<float>(dim, seed + float(i)));
    EXPECT_TRUE(ix->validate_node(i + 1, FilterBitset{{i}}, v, i));
  }
  return ix;
}

std::unique_ptr<CPIndex> graph() {
  auto ix = CPIndex::init_default(IndexBackend::in_memory());
  for (uint64_t i = 0; i < 40; ++i) {
    EXPECT_TRUE(ix->add(i + 1, FilterBitset{}, VR::full({float(i), float(i * i % 7), 1.0f}), i));
  }
  return ix;
}

TEST(IndexPersist, StreamingSaveEqualsInMemoryBytes) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  // Large enough that the buffer is written out many times, with a partial last write.
  auto ix = bulky(300, 37, 0.5f);
  auto small = graph();
  write_file(path, Bytes(500000, 0xAA));  // an older, longer file
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, *FileOps::system()));
  EXPECT_EQ(read_file(path), *serialize_to_bytes(*ix, kClock));
  ASSERT_TRUE(persist_to_file(*small, path, kClock, *FileOps::system()));
  EXPECT_EQ(read_file(path), *serialize_to_bytes(*small, kClock));
  EXPECT_FALSE(fs::exists(dir.path() / "vector_index.bin.tmp"));

  auto back = load_from_file(path, false, *FileOps::system());
  ASSERT_TRUE(back);
  EXPECT_EQ(*serialize_to_bytes(*back, kClock), read_file(path));
}

// A seeded graph with what a file can hold besides plain nodes: vectors kept in their records
// (shorter than the rest), longer bitsets, upper layers and a neighbour without a node. Its
// lists are set by rule, not found by searches, so that its bytes do not hang on the distance
// kernels of the machine.
std::unique_ptr<CPIndex> seeded_graph() {
  constexpr uint64_t kNodes = 700;
  HnswConfig c;
  c.flat_threshold = std::nullopt;
  c.m = 4;
  c.m_max0 = 8;
  c.metric = DistanceMetric::Euclidean;
  auto ix = CPIndex::init(c, IndexBackend::in_memory()).value();
  auto id_of = [](uint64_t i) { return (u128{i * 7919} << 64) | (i + 1); };
  std::mt19937 gen(66);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  for (uint64_t i = 0; i < kNodes; ++i) {
    std::vector<float> v(i % 11 == 3 ? 5 : 8);
    for (float& x : v) x = unit(gen);
    const FilterBitset bits = i % 5 == 0 ? FilterBitset{{i, ~i, 1}} : FilterBitset{{i % 3 + 1}};
    VR none = VR::none(), vec = VR::full(v);
    EXPECT_TRUE(ix->validate_node(id_of(i), bits, none, 10 * i));
    EXPECT_TRUE(ix->validate_node(id_of(i), bits, vec, 10 * i));
  }
  for (uint64_t i = 0; i < kNodes; ++i) {
    const uint64_t layers = i % 16 == 0 ? 2 : 1;
    ix->allocate_layers(id_of(i), layers);
    for (uint64_t l = 0; l < layers; ++l) {
      NeighborList list;
      for (uint64_t k = 1; k <= (l ? 3 : 2 + i % 7); ++k) list.push_back(id_of((i + (l ? 16 : 1) * k * k) % kNodes));
      if (i == 5 && l == 0) list.push_back(424242);
      ix->set_layer_neighbors(id_of(i), l, list);
    }
  }
  ix->set_entry_point(id_of(0));
  ix->set_max_layer(1);
  return ix;
}

std::vector<std::vector<float>> seeded_queries() {
  std::mt19937 gen(67);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> out(30, std::vector<float>(8));
  for (auto& q : out)
    for (float& x : q) x = unit(gen);
  return out;
}

// The file's bytes are pinned (a digest), a loaded index saves them again byte for byte, in both
// load modes, and answers every search as the index that was saved: ids, order and scores.
TEST(IndexPersist, SavedBytesAndAnswersSurviveALoad) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin", again = dir.path() / "again.bin";
  auto ix = seeded_graph();
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, *FileOps::system()));
  const Bytes file = read_file(path);
  const u128 digest = hash128(file);
  EXPECT_EQ(fmt::format("{:016x}{:016x}", u128_hi(digest), u128_lo(digest)), "5e2710ec965f4f4fa5810776b7af456c") << file.size();
  for (bool map : {false, true}) {
    auto back = load_from_file(path, map, *FileOps::system());
    ASSERT_TRUE(back) << map;
    ASSERT_TRUE(persist_to_file(*back, again, kClock, *FileOps::system()));
    EXPECT_EQ(read_file(again), file) << map;
    for (const auto& q : seeded_queries()) {
      for (const FilterBitset& f : {FilterBitset::all_set(), FilterBitset{{2}}}) {
        const auto want = ix->search_nearest(q, f, 10, nullptr);
        ASSERT_GE(want.size(), 5u);
        const auto have = back->search_nearest(q, f, 10, nullptr);
        ASSERT_EQ(have.size(), want.size()) << map;
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(have[i].id, want[i].id) << map << " " << i;
          EXPECT_EQ(have[i].score, want[i].score) << map << " " << i;
        }
      }
    }
  }
}

// A copy-mode load reads the file in pieces while another thread scans what is in. Reads that
// move little at a time or are interrupted still load the file whole; a read that fails mid-file
// gives nothing without an event; a file that ends early gives nothing with the corrupt-file
// warning (its sum, or without one the reader, finds it short): never a partly loaded index.
// An arena of one thread, where the scan can only run once the read is done, loads too.
TEST(IndexPersist, PieceReadFaults) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto ix = bulky(2600, 512, 1.5f);  // more than one piece
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, *FileOps::system()));
  const Bytes file = read_file(path);
  ASSERT_GT(file.size(), kIndexLoadPieceBytes);
  struct Case {
    std::string name;
    std::function<void(FailingFileOps&)> arm;
    bool loads;
    size_t corrupt_warnings;
  };
  const Case cases[] = {
      {"short reads", [](FailingFileOps& o) { o.limit_transfers(100003); }, true, 0},
      {"interrupted reads", [](FailingFileOps& o) { o.interrupt_each_call = true; }, true, 0},
      {"error mid-file",
       [](FailingFileOps& o) {
         o.limit_transfers(1 << 20);
         o.fail(testing::kAnyRead, EIO, 4);
       },
       false, 0},
      {"cut in the first piece", [&](FailingFileOps& o) { o.end_reads_after(file.size() / 3); }, false, 1},
      {"cut where the second piece starts", [](FailingFileOps& o) { o.end_reads_after(kIndexLoadPieceBytes); }, false, 1},
      {"cut a byte into the second piece", [](FailingFileOps& o) { o.end_reads_after(kIndexLoadPieceBytes + 1); }, false,
       1},
      {"cut in the last piece", [&](FailingFileOps& o) { o.end_reads_after(file.size() - 100); }, false, 1},
  };
  for (bool with_sum : {true, false}) {
    if (!with_sum) fs::remove(index_sum_path(path));
    for (const Case& c : cases) {
      FailingFileOps ops;
      c.arm(ops);
      ScopedLogCapture capture;
      auto back = load_from_file(path, false, ops);
      EXPECT_EQ(bool(back), c.loads) << c.name << " " << with_sum;
      if (back) {
        EXPECT_EQ(*serialize_to_bytes(*back, kClock), file) << c.name;
      }
      EXPECT_EQ(capture.find("Corrupt vector_index.bin \u2014 will rebuild and overwrite").size(), c.corrupt_warnings)
          << c.name << " " << with_sum;
      if (!c.loads && c.corrupt_warnings == 0) {
        EXPECT_TRUE(capture.events().empty()) << c.name;
      }
    }
  }
  EXPECT_EQ(read_file(path), file);
  tbb::task_arena one(1);
  auto alone = one.execute([&] { return load_from_file(path, false, *FileOps::system()); });
  ASSERT_TRUE(alone);
  EXPECT_EQ(*serialize_to_bytes(*alone, kClock), file);
}

TEST(IndexPersist, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto old_ix = graph();
  ASSERT_TRUE(persist_to_file(*old_ix, path, kClock, *FileOps::system()));
  const Bytes old_bytes = read_file(path);
  auto ix = bulky(100, 40, 2.0f);
  struct Case {
    FileOp call;
    int err;
    size_t nth;
  };
  // The temporary file's creation, its second write (part of the new file is already on
  // disk), its sync, and the rename over the old file.
  const Case cases[] = {{FileOp::Open, EACCES, 0}, {FileOp::Write, ENOSPC, 1}, {FileOp::Fsync, EIO, 0},
                        {FileOp::Rename, EXDEV, 0}};
  const Bytes old_sum = read_file(index_sum_path(path));
  ASSERT_EQ(old_sum, sum_of(old_bytes));
  for (const Case& c : cases) {
    FailingFileOps ops;
    ops.fail(c.call, c.err, c.nth);
    EXPECT_FALSE(persist_to_file(*ix, path, kClock, ops)) << c.call;
    EXPECT_EQ(read_file(path), old_bytes) << c.call;
    EXPECT_EQ(read_file(index_sum_path(path)), old_sum) << c.call;
    EXPECT_EQ(sorted_names(dir.path()), (std::vector<std::string>{"vector_index.bin", "vector_index.bin.sum"}))
        << c.call;
    EXPECT_TRUE(load_from_file(path, false, *FileOps::system())) << c.call;
  }
  // The sum's temporary cannot be synced: nothing changes. Its rename fails after the file's:
  // the old sum goes with it, and the new file loads unchecked instead of being rebuilt.
  {
    FailingFileOps ops;
    ops.fail(FileOp::Fsync, EIO, 1);
    EXPECT_FALSE(persist_to_file(*ix, path, kClock, ops));
    EXPECT_EQ(read_file(path), old_bytes);
    EXPECT_EQ(read_file(index_sum_path(path)), old_sum);
  }
  FailingFileOps ops;
  ops.fail(FileOp::Rename, EIO, 1);
  EXPECT_FALSE(persist_to_file(*ix, path, kClock, ops));
  EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"vector_index.bin"});
  auto loaded = load_from_file(path, false, *FileOps::system());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->node_count(), ix->node_count());
}

// A large save asks the disk to start writing back as it goes, so that its final sync has
// little left to wait for. The requests are only advice: when every one of them fails, the save
// still writes the whole file, syncs it and puts it in place.
TEST(IndexPersist, RefusedWritebackRequestsDoNotFailASave) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto ix = bulky(9000, 512, 0.25f);
  const Bytes want = *serialize_to_bytes(*ix, kClock);
  ASSERT_GT(want.size(), 2 * kIndexSaveWritebackBytes);
  FailingFileOps counting;
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, counting));
  EXPECT_GE(counting.count(FileOp::SyncRange), 2u);
  EXPECT_EQ(counting.count(FileOp::Fsync), 2u);  // the file's and its sum's: one each
  FailingFileOps ops;
  ops.fail(FileOp::SyncRange, EIO, 0, FailingFileOps::kAlways);
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, ops));
  EXPECT_EQ(ops.count(FileOp::Fsync), 2u);
  EXPECT_EQ(read_file(path), want);
  EXPECT_EQ(read_file(index_sum_path(path)), sum_of(want));
}

// Damage to the index file or its sum leads to the corrupt-file path (a rebuild), never to an
// index with a wrong vector, offset or node: the whole file is summed, so every flipped bit
// and every cut is caught, in both load modes. A file without a sum loads as before.
TEST(IndexPersist, DamageIsCaughtByTheSum) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto ix = graph();
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, *FileOps::system()));
  const Bytes clean = read_file(path);
  const Bytes sum = read_file(index_sum_path(path));
  ASSERT_EQ(sum, sum_of(clean));
  EXPECT_EQ(sum.size(), 33u);

  std::mt19937 rng(29);
  std::vector<std::pair<std::string, Bytes>> damaged;
  for (int run = 0; run < 25; ++run) {
    Bytes b = clean;
    const int flips = 1 + run % 3;
    for (int f = 0; f < flips; ++f) {
      const size_t at = std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng);
      b[at] ^= uint8_t(1u << std::uniform_int_distribution<int>(0, 7)(rng));
    }
    if (b != clean) damaged.emplace_back(fmt::format("{} flipped bits, run {}", flips, run), b);
  }
  for (size_t cut : {size_t{64}, clean.size() / 2, clean.size() - 1}) {
    damaged.emplace_back(fmt::format("cut to {}", cut), Bytes(clean.begin(), clean.begin() + long(cut)));
  }
  damaged.emplace_back("a byte appended", [&] {
    Bytes b = clean;
    b.push_back(0);
    return b;
  }());
  for (bool map : {false, true}) {
    for (const auto& [what, bytes] : damaged) {
      write_file(path, bytes);
      ScopedLogCapture capture;
      EXPECT_FALSE(load_from_file(path, map, *FileOps::system())) << what << (map ? " mapped" : "");
      EXPECT_EQ(capture.find("Corrupt vector_index.bin \u2014 will rebuild and overwrite").size() +
                    capture.find("HNSW index file too small (64 bytes) \u2014 will rebuild").size(),
                1u)
          << what;
      EXPECT_EQ(read_file(path), bytes) << what << ": a bad file is left untouched";
    }
  }

  // The sum damaged, or unreadable: the same path.
  write_file(path, clean);
  for (const Bytes& bad_sum : {Bytes{}, Bytes(sum.begin(), sum.end() - 1), Bytes(33, '0')}) {
    write_file(index_sum_path(path), bad_sum);
    EXPECT_FALSE(load_from_file(path, false, *FileOps::system()));
    EXPECT_FALSE(load_from_file(path, true, *FileOps::system()));
  }
  write_file(index_sum_path(path), sum);
  FailingFileOps ops;
  ops.fail_at("vector_index.bin.sum", FileOp::Open, EIO);
  EXPECT_FALSE(load_from_file(path, false, ops));

  // Without a sum (saved before sums were written): loads, with one info event.
  fs::remove(index_sum_path(path));
  for (bool map : {false, true}) {
    ScopedLogCapture capture;
    auto loaded = load_from_file(path, map, *FileOps::system());
    ASSERT_TRUE(loaded) << map;
    EXPECT_EQ(*serialize_to_bytes(*loaded, kClock), clean);
    EXPECT_EQ(capture.find("vector_index.bin has no checksum file (saved before checksums); loading it unchecked")
                  .size(),
              1u);
  }
}

TEST(IndexPersist, KilledSaverLeavesOldOrNewFileWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto old_ix = graph();
  auto new_ix = bulky(4000, 64, 1.0f);
  const Bytes old_bytes = *serialize_to_bytes(*old_ix, kClock);
  const Bytes new_bytes = *serialize_to_bytes(*new_ix, kClock);
  std::mt19937 rng(7);
  int saw_new = 0;
  const char* env = std::getenv("QUELM_INDEX_KILL_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 12;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(persist_to_file(*old_ix, path, kClock, *FileOps::system()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)persist_to_file(*new_ix, path, kClock, *FileOps::system());
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(rng));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const Bytes got = read_file(path);
    ASSERT_TRUE(got == old_bytes || got == new_bytes) << "round " << round << ": " << got.size() << " bytes";
    saw_new += got == new_bytes;
    // The sum is renamed after the file: a kill between the renames leaves the new file beside
    // the old sum and its own sum pending, which the load takes (and puts in place). Every
    // reload loads the file that is there, never a rebuild forced by the pair.
    auto loaded = load_from_file(path, false, *FileOps::system());
    ASSERT_TRUE(loaded) << "round " << round;
    ASSERT_EQ(*serialize_to_bytes(*loaded, kClock), got);
    ASSERT_EQ(read_file(index_sum_path(path)), sum_of(got)) << "round " << round;
  }
  (void)saw_new;  // how many rounds caught the new file depends on the machine's speed
}

// Every call of the file layer, for stopping a save at any of them.
const testing::FileOpSet kEveryCall{
    FileOp::Open,  FileOp::Read,     FileOp::Pread,    FileOp::Write,   FileOp::Pwrite,  FileOp::Fsync,
    FileOp::Fdatasync, FileOp::DirSync, FileOp::Ftruncate, FileOp::Rename, FileOp::Unlink, FileOp::Stat,
    FileOp::Lstat, FileOp::Fstat,    FileOp::Mkdir,    FileOp::Opendir, FileOp::Readdir, FileOp::Closedir,
    FileOp::Flock, FileOp::Lseek,    FileOp::Openat,   FileOp::Mkdirat, FileOp::Renameat, FileOp::Unlinkat};

// A save stopped at each of its calls, as a kill there would stop it (that call and every
// later one, the clean-up included, never reach the disk), in both save forms and both load
// modes: the next load takes the old index or the new one, never a rebuild forced by the
// index file and its sum disagreeing, and leaves the sum matching the file.
TEST(IndexPersist, ASaveStoppedAtAnyCallLoadsTheOldIndexOrTheNew) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto old_ix = graph();
  auto new_ix = bulky(300, 16, 1.0f);
  // Loaded indexes are compared by their bytes at one clock reading (a mapped save stamps its own).
  const Bytes old_bytes = *serialize_to_bytes(*old_ix, kClock);
  const Bytes new_bytes = *serialize_to_bytes(*new_ix, kClock);
  using Save = std::function<bool(FileOps&)>;
  const std::pair<const char*, Save> saves[] = {
      {"streaming save", [&](FileOps& ops) { return bool(persist_to_file(*new_ix, path, kClock, ops)); }},
      {"mapped save", [&](FileOps& ops) { return bool(persist_mmap(*new_ix, path, ops)); }},
  };
  int cycles = 0;
  int loaded_new = 0;
  for (const auto& [what, save] : saves) {
    // How many calls a whole save makes.
    ASSERT_TRUE(persist_to_file(*old_ix, path, kClock, *FileOps::system()));
    FailingFileOps counting;
    ASSERT_TRUE(save(counting));
    const size_t calls = counting.calls().size();
    ASSERT_GT(calls, 4u);
    for (size_t stop = 0; stop <= calls; ++stop) {
      for (bool map : {false, true}) {
        SCOPED_TRACE(fmt::format("{} stopped at call {} of {}, {} load", what, stop, calls, map ? "mapped" : "copy"));
        ASSERT_TRUE(persist_to_file(*old_ix, path, kClock, *FileOps::system()));
        FailingFileOps ops;
        ops.fail(kEveryCall, EIO, stop, FailingFileOps::kAlways);
        EXPECT_EQ(save(ops), stop == calls);
        ++cycles;
        auto loaded = load_from_file(path, map, *FileOps::system());
        ASSERT_TRUE(loaded) << "rebuilt";
        const Bytes got = *serialize_to_bytes(*loaded, kClock);
        ASSERT_TRUE(got == old_bytes || got == new_bytes);
        loaded_new += got == new_bytes;
        EXPECT_EQ(read_file(index_sum_path(path)), sum_of(read_file(path)));
      }
    }
  }
  EXPECT_GT(loaded_new, 0);
  EXPECT_GT(cycles, 20);
}

TEST(IndexPersist, LoaderWarnings) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  ScopedLogCapture capture;
  EXPECT_FALSE(load_from_file(path, false, *FileOps::system()));
  EXPECT_TRUE(capture.events().empty());

  write_file(path, Bytes(10, 'Q'));
  EXPECT_FALSE(load_from_file(path, false, *FileOps::system()));
  auto corrupt = capture.find("Corrupt vector_index.bin \u2014 will rebuild and overwrite");
  ASSERT_EQ(corrupt.size(), 1u);
  ASSERT_TRUE(corrupt[0].field("err"));
  EXPECT_EQ(*corrupt[0].field("err"), "IO error: Index file too small");

  // A file that is there but cannot be inspected is not a missing one: it is warned of.
  capture.clear();
  FailingFileOps ops;
  ops.fail(FileOp::Stat, EIO);
  EXPECT_FALSE(load_from_file(path, false, ops));
  const auto uninspectable = capture.find("Cannot inspect vector_index.bin \u2014 will rebuild and overwrite");
  ASSERT_EQ(uninspectable.size(), 1u);
  EXPECT_EQ(*uninspectable[0].field("err"), "IO error: " + path.string() + ": Input/output error (os error 5)");

  // A loaded index that breaks integrity rules comes back, with warnings: seven dangling
  // links, of which the first five are named.
  capture.clear();
  auto ix = graph();
  const std::vector<u128> missing = {900, 901, 902, 903, 904, 905, 906};
  ix->set_layer_neighbors(1, 0, NeighborList(std::span<const u128>(missing)));
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, *FileOps::system()));
  auto loaded = load_from_file(path, false, *FileOps::system());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(capture.find("HNSW cold-start: loaded memory-copied index from file").size(), 1u);
  const auto head = capture.find("HNSW index has integrity violations after deserialization");
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(*head[0].field("violation_count"), "7");
  const auto each = capture.find("HNSW integrity violation");
  ASSERT_EQ(each.size(), 5u);
  EXPECT_EQ(*each[4].field("violation"), "Node 1 references non-existent neighbor 904 at layer 0");
}

TEST(IndexPersist, MappedLoadKeepsItsMapping) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto ix = bulky(200, 16, 3.0f);
  ASSERT_TRUE(persist_to_file(*ix, path, kClock, *FileOps::system()));
  const Bytes first = read_file(path);
  ScopedLogCapture capture;
  auto mapped = load_from_file(path, true, *FileOps::system());
  ASSERT_TRUE(mapped);
  EXPECT_EQ(capture.find("HNSW cold-start: loaded index from mmap file").size(), 1u);
  ASSERT_EQ(mapped->backend().kind, IndexBackend::Kind::MmapFile);
  EXPECT_EQ(mapped->backend().path, path);
  EXPECT_EQ(*serialize_to_bytes(*mapped, kClock), first);
  // The reader touched every page of the mapping.
  auto resident = mmap_resident_bytes(mapped->backend());
  ASSERT_TRUE(resident);
  EXPECT_GE(*resident, first.size());
  // A later save replaces the file; the loaded index still holds (and reads) its own mapping.
  ASSERT_TRUE(persist_to_file(*graph(), path, kClock, *FileOps::system()));
  const auto& m = *mapped->backend().mapping;
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), first);
  EXPECT_TRUE(mmap_resident_bytes(IndexBackend::mmap_fresh(path)));
  EXPECT_FALSE(mmap_resident_bytes(IndexBackend::mmap_fresh(dir.path() / "absent.bin")));
  EXPECT_FALSE(mmap_resident_bytes(IndexBackend::in_memory()));
}

TEST(IndexPersist, MappedLoaderWarnings) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  ScopedLogCapture capture;
  EXPECT_FALSE(load_from_file(path, true, *FileOps::system()));
  EXPECT_TRUE(capture.events().empty());
  write_file(path, Bytes(10, 'Q'));
  EXPECT_FALSE(load_from_file(path, true, *FileOps::system()));
  EXPECT_EQ(capture.find("HNSW index file too small (10 bytes) \u2014 will rebuild").size(), 1u);
  write_file(path, Bytes(100, 'Q'));
  EXPECT_FALSE(load_from_file(path, true, *FileOps::system()));
  EXPECT_EQ(capture.find("Corrupt vector_index.bin \u2014 will rebuild and overwrite").size(), 1u);
  EXPECT_EQ(read_file(path), Bytes(100, 'Q'));  // a bad file is left untouched
}

TEST(IndexPersist, MappedSaves) {
  TempDir dir;
  const fs::path path = dir.path() / "vector_index.bin";
  auto ix = graph();
  ix->set_backend(IndexBackend::mmap_fresh(path));
  // persist_mmap: a new index over a mapping of the new file; the old index is unchanged.
  auto saved = persist_mmap(*ix, path, *FileOps::system());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(ix->backend().kind, IndexBackend::Kind::MmapFresh);
  ASSERT_EQ((*saved)->backend().kind, IndexBackend::Kind::MmapFile);
  const Bytes on_disk = read_file(path);
  const auto& m = *(*saved)->backend().mapping;
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), on_disk);
  EXPECT_EQ(*serialize_to_bytes(**saved, kClock), *serialize_to_bytes(*ix, kClock));
  EXPECT_FALSE(fs::exists(dir.path() / "vector_index.bin.tmp"));

  // sync_to_mmap: MmapFresh gains a mapping of the rewritten file.
  ASSERT_TRUE(ix->add(500, FilterBitset{}, VR::full({5, 5, 5}), 1));
  ScopedLogCapture capture;
  ASSERT_TRUE(sync_to_mmap(*ix, *FileOps::system()));
  EXPECT_EQ(capture.find("HNSW MMap synced & zero-copy pointers re-mapped via atomic rename").size(), 1u);
  ASSERT_EQ(ix->backend().kind, IndexBackend::Kind::MmapFile);
  EXPECT_EQ(read_file(index_sum_path(path)), sum_of(read_file(path)));
  EXPECT_FALSE(fs::exists(dir.path() / "vector_index.bin.sum.tmp"));
  auto back = load_from_file(path, true, *FileOps::system());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->contains_node(500));
  // The index returned before still holds its own, older mapping.
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), on_disk);
  // A failed sync leaves the file and the backend as they were.
  const Bytes before = read_file(path);
  FailingFileOps ops;
  ops.fail(FileOp::Fsync, EIO);
  EXPECT_FALSE(sync_to_mmap(*ix, ops));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(read_file(index_sum_path(path)), sum_of(before));
}

TEST(ResidentBytes, CountsWholeTouchedPages) {
  EXPECT_EQ(get_resident_bytes_impl(nullptr, 10), std::optional<uint64_t>(0));
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> buf(8 * page, 1);  // touched: resident
  auto r = get_resident_bytes_impl(buf.data() + 1, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, page);  // one byte counts its whole page
  auto all = get_resident_bytes_impl(buf.data(), buf.size());
  ASSERT_TRUE(all);
  EXPECT_GE(*all, buf.size());
  EXPECT_LE(*all, buf.size() + page);
}

}  // namespace
}  // namespace quelm::index_persist_test
