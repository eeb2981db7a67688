// store_power_cut_stress: power cuts of one writer straight on the keyspace store, below the
// product's log: puts and deletes of 24 keys in two keyspaces, each made durable (the journal
// synced) before the next step, among flushes to tables and reopens, on 16 KiB memtables and
// 48 KiB journals, with two workers flushing and compacting beside the writer. Each seed's
// script runs once without a cut to count its syncs, then is cut at sampled syncs through the
// power-cut file layer (tests/cpp/testing/power_cut_file_ops.h); the folder rewritten to what
// was durable then reopens with the real files, and every key must hold what its last
// acknowledged step left, or what the step in flight at the cut would leave. A deleted key
// served again is named so. Prints each problem and a summary; exits 1 on any problem.
//
//   build/rel/tests/stress/store_power_cut_stress [--seeds=N] [--seed=N] [--samples=N]
//                                                 [--cut=N] [--repeat=N] [--workers=N] [--let-go]
//
// --seeds=N scripts (seeds from --seed, 1 by default), each cut at --samples=N sampled syncs
// (50 by default); --cut=N cuts the first seed's script at sync N alone, --repeat times (the
// workers' timing varies from run to run); --workers=N runs N workers instead of two (more
// flushes and compactions at once); --let-go lists one sealed journal as enough to ask its
// keyspaces to flush, as the product's store does (its sealed journal's 64 MiB file reaches its
// 64 MiB bound), so that every rotation a write asks for is followed by their flushes and the
// journal's release. Not in ctest: a tool for long runs by hand.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/file_io.h"
#include "store/ostrel/database.h"
#include "store/ostrel/keyspace.h"
#include "testing/power_cut_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::store_power_cut_stress {
namespace {

namespace fs = std::filesystem;
using quelm::testing::FileOp;
using quelm::testing::FileOpSet;
using quelm::testing::PowerCutFileOps;

constexpr int kKeys = 24;
constexpr size_t kSteps = 400;
const FileOpSet kSyncs{FileOp::Fsync, FileOp::Fdatasync, FileOp::DirSync};

enum class Kind : uint8_t { Put, Delete, FlushToTables, Reopen };
struct Step {
  Kind kind;
  int key;
};

std::vector<Step> script(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  for (size_t i = 0; i < kSteps; ++i) {
    const uint32_t pick = rng() % 100;
    const int key = int(rng() % kKeys);
    const Kind kind = pick < 60 ? Kind::Put : pick < 92 ? Kind::Delete : pick < 97 ? Kind::FlushToTables : Kind::Reopen;
    steps.push_back({kind, key});
  }
  return steps;
}

std::string key_name(int key) { return fmt::format("k{}", key); }
std::string_view keyspace_of(int key) { return key % 2 ? "b" : "a"; }
// The value of the put at script position `step`: long enough that a few fill a memtable.
std::string value(int key, size_t step) {
  return fmt::format("k{} step{} ", key, step) + std::string(1500, char('a' + step % 26));
}

// --let-go: the sealed journals' bound (0: the store's own).
uint64_t g_max_journaling = 0;

Config config_at(const fs::path& path, std::shared_ptr<FileOps> ops, size_t workers) {
  Config config = Config::create(path.string(), std::move(ops)).value();
  config.worker_threads = workers;
  config.max_memtable_size = 16 * 1024;
  config.journal_rotation_threshold = 48 * 1024;
  if (g_max_journaling != 0) config.max_journaling_size_in_bytes = g_max_journaling;
  return config;
}

// Per key: the script position of the put its last acknowledged step made, or none (absent).
struct Model {
  std::map<int, std::optional<size_t>> acked;
  std::optional<size_t> in_flight;  // the step a cut failed
};

// One step; false when it failed (the power went).
bool apply(std::optional<Database>& db, const fs::path& path, const std::shared_ptr<FileOps>& ops,
           const std::vector<Step>& steps, size_t i, size_t workers) {
  const Step& s = steps[i];
  if (s.kind == Kind::Reopen) {
    db.reset();  // every handle of the store goes first: its lock with the last
    auto again = Database::open(config_at(path, ops, workers));
    if (!again) return false;
    db.emplace(std::move(*again));
    return true;
  }
  if (s.kind == Kind::FlushToTables) return bool(db->flush_to_tables());
  const auto keyspace = db->keyspace(keyspace_of(s.key));
  if (!keyspace) return false;
  const std::string key = key_name(s.key);
  const KeyspaceStatus written = s.kind == Kind::Put ? keyspace->insert(as_bytes(key), as_bytes(value(s.key, i)))
                                                     : keyspace->remove(as_bytes(key));
  return written && db->persist(journal::PersistMode::SyncData);
}

struct Outcome {
  size_t syncs = 0;  // of a run without a cut
  std::vector<std::string> problems;
};

// Runs the script until the power goes at sync `cut` (none: to its end, counting the syncs),
// then checks what a reopen of the durable folder serves.
Outcome run(uint32_t seed, std::optional<size_t> cut, size_t workers) {
  const std::vector<Step> steps = script(seed);
  quelm::testing::TempDir dir;
  fs::create_directories(dir / "top");
  fs::create_directories(dir / "stash");
  auto layer = std::make_shared<PowerCutFileOps>(dir / "top", dir / "stash");
  if (cut) layer->cut_at(*cut, kSyncs);
  layer->record_calls(!cut);
  const fs::path path = dir / "top" / "db";
  Model model;
  Outcome out;
  {
    std::optional<Database> db;
    if (auto opened = Database::open(config_at(path, layer, workers))) db.emplace(std::move(*opened));
    for (size_t i = 0; db && i < steps.size(); ++i) {
      if (!apply(db, path, layer, steps, i, workers)) {
        model.in_flight = i;
        if (!cut) out.problems.push_back(fmt::format("seed {}: the run without a cut stopped at step {}", seed, i));
        break;
      }
      if (steps[i].kind == Kind::Put) model.acked[steps[i].key] = i;
      if (steps[i].kind == Kind::Delete) model.acked[steps[i].key] = std::nullopt;
    }
  }
  layer->cut_now();
  if (!cut) {
    for (const PowerCutFileOps::Call& c : layer->calls()) out.syncs += kSyncs.contains(c.op);
    return out;
  }
  layer->restore(PowerCutFileOps::MappedBytes::AsAtLastSync);
  auto reopened = Database::open(config_at(path, FileOps::system(), 0));
  if (!reopened) {
    out.problems.push_back(fmt::format("seed {} cut {}: the reopen failed: {}", seed, *cut, reopened.error().debug()));
    return out;
  }
  for (int key = 0; key < kKeys; ++key) {
    const auto got = reopened->keyspace(keyspace_of(key)).value().get(as_bytes(key_name(key)));
    if (!got) {
      out.problems.push_back(fmt::format("seed {} cut {}: get {} failed: {}", seed, *cut, key, got.error().debug()));
      continue;
    }
    std::optional<std::string> have;
    if (*got) have = std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
    const auto acked = model.acked.find(key);
    const std::optional<size_t> last = acked == model.acked.end() ? std::nullopt : acked->second;
    std::vector<std::optional<std::string>> allowed{last ? std::optional<std::string>(value(key, *last)) : std::nullopt};
    if (model.in_flight && steps[*model.in_flight].key == key) {
      const Step& s = steps[*model.in_flight];
      if (s.kind == Kind::Put) allowed.emplace_back(value(key, *model.in_flight));
      if (s.kind == Kind::Delete) allowed.emplace_back(std::nullopt);
    }
    if (std::find(allowed.begin(), allowed.end(), have) != allowed.end()) continue;
    const auto describe = [](const std::optional<std::string>& v) { return v ? v->substr(0, v->find(' ', 3)) : "absent"; };
    out.problems.push_back(fmt::format("seed {} cut {}: {} holds {}, its last acknowledged step left {}{}", seed, *cut,
                                       key_name(key), describe(have), describe(allowed.front()),
                                       have && !last ? " (a deleted key came back)" : ""));
  }
  return out;
}

struct Args {
  uint32_t seeds = 1;
  uint32_t seed = 1;
  size_t samples = 50;
  std::optional<size_t> cut;
  size_t repeat = 1;
  size_t workers = 2;
  bool let_go = false;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto number = [&](size_t prefix) { return std::strtoull(argv[i] + prefix, nullptr, 10); };
    if (arg.starts_with("--seeds=")) {
      a.seeds = uint32_t(number(8));
    } else if (arg.starts_with("--seed=")) {
      a.seed = uint32_t(number(7));
    } else if (arg.starts_with("--samples=")) {
      a.samples = number(10);
    } else if (arg.starts_with("--cut=")) {
      a.cut = number(6);
    } else if (arg.starts_with("--repeat=")) {
      a.repeat = number(9);
    } else if (arg.starts_with("--workers=")) {
      a.workers = number(10);
    } else if (arg == "--let-go") {
      a.let_go = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seeds=N] [--seed=N] [--samples=N] [--cut=N] [--repeat=N] [--workers=N] [--let-go]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return a;
}

int main_of(int argc, char** argv) {
  const Args args = parse(argc, argv);
  if (args.let_go) g_max_journaling = 1;
  size_t cuts = 0, bad = 0;
  const auto check = [&](uint32_t seed, size_t cut) {
    const Outcome out = run(seed, cut, args.workers);
    ++cuts;
    bad += !out.problems.empty();
    for (const std::string& p : out.problems) std::printf("%s\n", p.c_str());
    std::fflush(stdout);
  };
  if (args.cut) {
    for (size_t i = 0; i < args.repeat; ++i) check(args.seed, *args.cut);
  } else {
    for (uint32_t seed = args.seed; seed < args.seed + args.seeds; ++seed) {
      const Outcome whole = run(seed, std::nullopt, args.workers);
      for (const std::string& p : whole.problems) std::printf("%s\n", p.c_str());
      bad += whole.problems.size();
      std::mt19937 rng(seed);
      for (size_t i = 0; i < args.samples; ++i) check(seed, rng() % (whole.syncs + 1));
      std::printf("seed %u: %zu syncs\n", seed, whole.syncs);
    }
  }
  std::printf("%zu cuts, %zu with problems\n", cuts, bad);
  return bad == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quelm::ostrel::store_power_cut_stress

int main(int argc, char** argv) { return quelm::ostrel::store_power_cut_stress::main_of(argc, argv); }
