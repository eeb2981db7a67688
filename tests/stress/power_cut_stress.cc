// power_cut_stress: the long run of the power-cut tests (tests/cpp/testing/power_cut_runs.h),
// every cut of every script rather than the sample the crash tests take: a cut at each sync (the
// only calls where the durable state changes), or with --every-call at each counted call (where
// the mapped segments' bytes at the cut differ too). Prints each problem with its cut and a
// summary per script; exits 1 when any reopen did not serve what it must.
//
//   build/asan/tests/stress/power_cut_stress [--script=NAME] [--every-call] [--trace] [--from=N] [--to=N]
//                                            [--random=N] [--churn=N] [--seed=N] [--steps=N]
//                                            [--payload=N] [--samples=N] [--twice] [--recovered]
//                                            [--mixes=N] [--churn-rounds=N] [--recheck] [--keep=DIR]
//                                            [--inspect=DIR] [--threshold=N] [--sync-mode=N] [--shards=N]
//                                            [--drop-index=N] [--go-on]
//
// --random=N runs N random scripts (seeds 1 to N: a writer's puts and deletes of ten keys over
// 64 KiB memtables, with 64 KiB journals for even seeds, with flushes, log compactions and
// closes among them) instead of the fixed ones; --churn=N runs N scripts of a writer over two
// namespaces of 24 keys whose tables are flushed and compacted all the time (64 KiB memtables,
// 256 KiB journals; puts, batches, deletes, supersedes, flushes, closes, layout compactions:
// power_cut_scripts::random_churn) of --steps steps each (150 by default) and payloads of
// --payload bytes (4000 by default), seeds from --seed (1 by default) on; --samples=N cuts each
// script at N positions drawn from all of them; --twice cuts, after each of those cuts, the
// recovering reopen (and its close) at each of its syncs in turn; --recovered lets that reopen
// and its close run whole, then checks what they left. --mixes=N reopens each cut with N seeded
// random page-by-page mixes of the mapped segments' pages (beside the two ends and the two
// adversarial mixes; 3 by default). --recheck closes each checked reopen cleanly, opens it again
// and checks that too.
// --churn-rounds=N runs each churning script as cumulative cuts instead (PowerCutRun::cut_rounds):
// one folder through N rounds of --steps steps each (the script is made N times as long), each
// round reopening and checking what the last round's cut left (through the layer, so the
// recovery's own writes are cut by later rounds), then writing on and cut at a random call (a
// random sync without --every-call); the first problem ends a script, unless --go-on: then the
// keys found wrong are taken as holding anything until written again, and the rounds go on in
// the same folder (an open refused without a cut ends the script). --keep=DIR keeps a copy of
// what a failing round's open found in DIR/<seed> (with --go-on, DIR/<seed>/round<N> for the first
// round of each kind of problem), and that of a single cut's reopen in DIR/<seed>/cut<N>;
// --inspect=DIR opens a copy of such a folder (its db folder, with a churning script's store, or
// that of the fixed script --script names; --payload and the settings as the run had them) in a
// fresh process and prints what each key holds.
// --trace prints the calls of the run without a cut (kind and path), to see where a cut landed.
// The engine's settings: --threshold=N the log's group-commit threshold (as QUELMDB_FLUSH_THRESHOLD),
// --sync-mode=N (Config::wal_sync_mode: 0, 1 or 2), --shards=N the log's shards (as
// QUELMDB_WAL_SHARDS; 4 by default); --drop-index=N removes data/vector_index.bin and its .sum
// before one reopen in N after a cut (1: every one). Under a threshold or sync mode 2 the check
// is a prefix of the acknowledged writes: those the log's last sync covered (seen through the
// layer) must be served, later ones may be lost, but only from some write on. Each problem is
// counted by kind at the end, with a command that reruns the first of each kind.
// NAME is a script's name as printed (e.g. "64 KiB memtables"); by default all run. Not in ctest:
// a run over every sync of the three scripts takes minutes under the sanitizers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/id128.h"
#include "db/node_id.h"
#include "model/vector_store_format.h"
#include "storage/engine/engine_options.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_metadata.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_reader.h"
#include "storage/wal/wal_record.h"
#include "testing/power_cut_runs.h"

namespace {

using quelm::testing::PowerCutOutcome;
using quelm::testing::PowerCutRun;

struct Args {
  std::string script;
  bool every_call = false;
  bool trace = false;
  uint32_t random = 0;  // random scripts to run instead of the fixed ones
  uint32_t churn = 0;   // churning writers' scripts to run instead of the fixed ones
  uint32_t seed = 1;    // the first churning script's seed
  size_t steps = 150;   // steps of a churning script
  size_t payload = 0;   // a churning script's payload length (0: the script's own)
  size_t samples = 0;   // cuts to draw per script (0: every one)
  bool twice = false;   // cut each reopen's recovery too, at every sync
  bool recovered = false;  // check what the recovering reopen and its close left, uncut
  size_t mixes = quelm::testing::PowerCutRun::kDefaultPageMixes;  // seeded page mixes per cut
  size_t rounds = 0;     // cumulative rounds per churning script (0: single cuts)
  bool recheck = false;  // check each reopen again after a clean close and another open
  bool go_on = false;    // a cumulative run goes on past a round with a problem
  std::string keep;      // where a run keeps what a failing reopen found
  std::string inspect;   // a kept folder to open (a copy of it) and describe, key by key
  quelm::testing::PowerCutSettings settings;
  size_t from = 0;
  size_t to = SIZE_MAX;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--script=")) {
      a.script = arg.substr(9);
    } else if (arg.starts_with("--random=")) {
      a.random = uint32_t(std::strtoul(argv[i] + 9, nullptr, 10));
    } else if (arg.starts_with("--churn=")) {
      a.churn = uint32_t(std::strtoul(argv[i] + 8, nullptr, 10));
    } else if (arg.starts_with("--seed=")) {
      a.seed = uint32_t(std::strtoul(argv[i] + 7, nullptr, 10));
    } else if (arg.starts_with("--payload=")) {
      a.payload = std::strtoull(argv[i] + 10, nullptr, 10);
    } else if (arg.starts_with("--steps=")) {
      a.steps = std::strtoull(argv[i] + 8, nullptr, 10);
    } else if (arg.starts_with("--samples=")) {
      a.samples = std::strtoull(argv[i] + 10, nullptr, 10);
    } else if (arg.starts_with("--mixes=")) {
      a.mixes = std::strtoull(argv[i] + 8, nullptr, 10);
    } else if (arg.starts_with("--churn-rounds=")) {
      a.rounds = std::strtoull(argv[i] + 15, nullptr, 10);
    } else if (arg.starts_with("--keep=")) {
      a.keep = arg.substr(7);
    } else if (arg.starts_with("--inspect=")) {
      a.inspect = arg.substr(10);
    } else if (arg.starts_with("--threshold=")) {
      a.settings.flush_threshold = uint32_t(std::strtoul(argv[i] + 12, nullptr, 10));
    } else if (arg.starts_with("--sync-mode=")) {
      a.settings.wal_sync_mode = uint8_t(std::strtoul(argv[i] + 12, nullptr, 10));
    } else if (arg.starts_with("--shards=")) {
      a.settings.wal_shards = std::strtoull(argv[i] + 9, nullptr, 10);
    } else if (arg.starts_with("--drop-index=")) {
      a.settings.drop_index_every = uint32_t(std::strtoul(argv[i] + 13, nullptr, 10));
    } else if (arg == "--go-on") {
      a.go_on = true;
    } else if (arg == "--recheck") {
      a.recheck = true;
    } else if (arg == "--recovered") {
      a.recovered = true;
    } else if (arg == "--twice") {
      a.twice = true;
    } else if (arg == "--trace") {
      a.trace = true;
    } else if (arg == "--every-call") {
      a.every_call = true;
    } else if (arg.starts_with("--from=")) {
      a.from = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (arg.starts_with("--to=")) {
      a.to = std::strtoull(argv[i] + 5, nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--script=NAME] [--every-call] [--trace] [--from=N] [--to=N] [--random=N] [--churn=N] "
                   "[--seed=N] [--steps=N] [--payload=N] [--samples=N] [--twice] [--recovered] [--mixes=N] "
                   "[--churn-rounds=N] [--recheck] [--keep=DIR] [--inspect=DIR] [--threshold=N] [--sync-mode=N] "
                   "[--shards=N] [--drop-index=N] [--go-on]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return a;
}

// Prints the records segment 0 of the kept db folder holds for each key's node, as the file's
// bytes are, before any open: where each lies against the stored and synced cursors, whether it
// is marked dead, and its vector's first element (the step of the put that wrote it).
void print_segment0_records(const std::filesystem::path& db, const quelm::testing::PowerCutScript& script) {
  using namespace quelm::testing;
  std::ifstream in(db / "data" / "vstore_L0.quelm", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < quelm::kVstoreHeaderSize) {
    std::printf("segment 0: %zu bytes\n", bytes.size());
    return;
  }
  const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint64_t cursor = quelm::decode_fixed64(base + quelm::kVstoreCursorOffset);
  const uint64_t synced = quelm::decode_fixed64(base + quelm::kVstoreSyncedCursorOffset);
  std::printf("segment 0: %zu bytes, cursor %llu, synced cursor %llu; index file %s\n", bytes.size(),
              (unsigned long long)cursor, (unsigned long long)synced,
              std::filesystem::exists(db / "data" / "vector_index.bin") ? "present" : "absent");
  for (uint32_t key = 0; key < script.key_count(); ++key) {
    const quelm::u128 id = quelm::memory_node_id(power_cut_namespace(script, key), power_cut_key(script, key));
    std::string line;
    for (uint64_t at = quelm::kVstoreHeaderSize; at + quelm::DiskNodeHeader::kSize <= bytes.size(); at += 64) {
      const quelm::DiskNodeHeader h = quelm::DiskNodeHeader::decode(base + at, at);
      if (h.id != id || h.vector_offset != at + quelm::DiskNodeHeader::kSize) continue;
      float first = 0;
      if (h.vector_len > 0 && h.vector_offset + 4 <= bytes.size()) std::memcpy(&first, base + h.vector_offset, 4);
      line += fmt::format(" {}{}{}(v0={}{})", at, h.is_deleted() ? "+dead" : "", at >= synced ? "+unsynced" : "",
                          first, h.write_seq ? fmt::format(", write {}", h.write_seq) : std::string());
    }
    std::printf("  %s %s:%s\n", power_cut_name(script, key).c_str(), quelm::u128_to_string(id).c_str(),
                line.empty() ? " none" : line.c_str());
  }
}

// Prints the records each shard of the kept db folder's log holds, as read before any open: the
// round-robin position each takes (counted from the file's start marker), and for a node's write
// its key and the step its vector names, so that what a cut left of each shard shows.
void print_log_records(const std::filesystem::path& db, const quelm::testing::PowerCutScript& script) {
  using namespace quelm::testing;
  std::map<quelm::u128, std::string> names;
  for (uint32_t key = 0; key < script.key_count(); ++key) {
    names[quelm::memory_node_id(power_cut_namespace(script, key), power_cut_key(script, key))] =
        power_cut_name(script, key);
  }
  const auto name_of = [&](quelm::u128 id) {
    const auto it = names.find(id);
    return it == names.end() ? quelm::u128_to_string(id) : it->second;
  };
  const std::filesystem::path base = db / quelm::kDataDirName / quelm::kWalBaseName;
  quelm::FileOps& ops = *quelm::FileOps::system();
  const auto count = quelm::read_shard_meta(base, ops);
  const uint64_t shards = count && *count ? **count : 1;
  for (uint64_t shard = 0; shard < shards; ++shard) {
    const std::filesystem::path path = quelm::wal_shard_path(base, shard, shards);
    auto reader = quelm::WalReader::open(path, shard, ops);
    if (!reader) {
      std::printf("log shard %llu: %s\n", (unsigned long long)shard, reader.error().message().c_str());
      continue;
    }
    std::printf("log shard %llu (%s, %llu bytes):\n", (unsigned long long)shard, path.filename().c_str(),
                (unsigned long long)reader->file_len());
    std::optional<uint64_t> position;
    for (;;) {
      auto next = reader->next_record();
      if (!next) {
        std::printf("  stops: %s\n", next.error().message().c_str());
        break;
      }
      if (!*next) break;
      const quelm::WalRecord& r = **next;
      std::string what;
      if (const auto first = quelm::file_start_position(r)) {
        position = *first;
        what = fmt::format("file start {}", *first);
      } else if (const auto bound = quelm::durable_bound(r)) {
        what = fmt::format("durable below {}", *bound);
      } else if (const auto* insert = r.get_if<quelm::WalRecord::Insert>()) {
        const auto v = insert->node.vector.to_f32();
        what = fmt::format("insert {} v0={}", name_of(insert->node.id), v && !v->empty() ? v->front() : -1.0f);
      } else if (const auto* update = r.get_if<quelm::WalRecord::Update>()) {
        what = fmt::format("update {}", name_of(update->id));
      } else if (const auto* del = r.get_if<quelm::WalRecord::Delete>()) {
        what = fmt::format("delete {}", name_of(del->id));
      } else if (const auto* begin = r.get_if<quelm::WalRecord::TxnBegin>()) {
        what = fmt::format("txn begin {}", begin->txn_id);
      } else if (const auto* commit = r.get_if<quelm::WalRecord::TxnCommit>()) {
        what = fmt::format("txn commit {}", commit->txn_id);
      } else if (const auto* abort = r.get_if<quelm::WalRecord::TxnAbort>()) {
        what = fmt::format("txn abort {}", abort->txn_id);
      } else {
        what = fmt::format("record of tag {}", r.tag());
      }
      const bool takes = quelm::takes_position(r) && !quelm::file_start_position(r);
      std::printf("  @%llu %s%s\n", (unsigned long long)reader->record_offset(),
                  takes && position ? fmt::format("pos {} ", *position).c_str() : "", what.c_str());
      if (takes && position) *position += shards;
    }
  }
}

// Opens a copy of `kept` (a kept top folder) as the script's writer would and prints each key's
// record: the step its field names, and whether its payload and vector are that step's.
int inspect(const std::string& kept, quelm::testing::PowerCutScript script) {
  using namespace quelm::testing;
  print_segment0_records(std::filesystem::path(kept) / script.db_path, script);
  print_log_records(std::filesystem::path(kept) / script.db_path, script);
  const TempDir dir;
  std::filesystem::copy(kept, dir / "top", std::filesystem::copy_options::recursive);
  {
    // The keyspace store alone first (no log replayed): which keys' nodes it holds.
    const TempDir store_dir;
    std::filesystem::copy(kept, store_dir / "top", std::filesystem::copy_options::recursive);
    quelm::Config engine = power_cut_config(store_dir / "top" / script.db_path);
    auto store = open_small_store(store_dir / "top" / script.db_path, engine, std::make_shared<UnsyncedFileOps>(),
                                  256 * 1024);
    if (!store) {
      std::printf("the store's open failed: %s\n", store.error().message().c_str());
    } else {
      for (uint32_t key = 0; key < script.key_count(); ++key) {
        const auto node = (*store)->get(quelm::BackendPartition::Default,
                                        quelm::node_key(quelm::memory_node_id(power_cut_namespace(script, key),
                                                                              power_cut_key(script, key))));
        const uint64_t named = node && *node ? quelm::named_write_of(quelm::as_bytes(**node)).value_or(0) : 0;
        std::printf("store alone: %s %s\n", power_cut_name(script, key).c_str(),
                    !node    ? "fails"
                    : !*node ? "absent"
                    : named  ? fmt::format("present, naming write {}", named).c_str()
                             : "present");
      }
    }
  }
  auto opened = quelm::Embedded::open_with_config(power_cut_config(script, dir / "top" / script.db_path),
                                                  power_cut_options(script, std::make_shared<UnsyncedFileOps>()));
  if (!opened) {
    std::printf("the open failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  for (uint32_t key = 0; key < script.key_count(); ++key) {
    const auto got = opened->get(power_cut_namespace(script, key), power_cut_key(script, key));
    if (!got) {
      std::printf("%s: get failed: %s\n", power_cut_name(script, key).c_str(), got.error().message().c_str());
    } else if (!*got) {
      std::printf("%s: absent\n", power_cut_name(script, key).c_str());
    } else {
      const auto field = (*got)->metadata.find("step");
      const int64_t* step = field == (*got)->metadata.end() ? nullptr : field->second.get_if<quelm::ValueKind::Int>();
      const quelm::MemoryInput want = power_cut_input(script, key, step ? uint64_t(*step) : 0);
      const std::string vector =
          (*got)->vector == want.vector ? std::string("matches")
          : (*got)->vector && !(*got)->vector->empty()
              ? fmt::format("differs (its first element {}: the step of the write it is of)", (*got)->vector->front())
              : std::string("differs");
      std::printf("%s: step %lld, payload %s (%.24s), vector %s\n", power_cut_name(script, key).c_str(),
                  step ? (long long)*step : -1LL, (*got)->payload == want.payload ? "matches" : "differs",
                  (*got)->payload.c_str(), vector.c_str());
    }
  }
  opened->close();
  return 0;
}

// The options that give a run its settings and its kind of check, for a command that reruns a
// failure.
std::string setting_options(const Args& a) {
  std::string out;
  if (a.settings.flush_threshold) out += fmt::format(" --threshold={}", *a.settings.flush_threshold);
  if (a.settings.wal_sync_mode != 1) out += fmt::format(" --sync-mode={}", a.settings.wal_sync_mode);
  if (a.settings.wal_shards != 4) out += fmt::format(" --shards={}", a.settings.wal_shards);
  if (a.settings.drop_index_every) out += fmt::format(" --drop-index={}", a.settings.drop_index_every);
  if (a.every_call) out += " --every-call";
  if (a.recheck) out += " --recheck";
  if (a.go_on) out += " --go-on";
  if (a.mixes != quelm::testing::PowerCutRun::kDefaultPageMixes) out += fmt::format(" --mixes={}", a.mixes);
  return out;
}

// The options that pick `script` alone.
std::string script_options(const Args& a, const quelm::testing::PowerCutScript& script) {
  const uint32_t seed = uint32_t(std::strtoul(script.name.c_str() + script.name.find(' ') + 1, nullptr, 10));
  if (a.churn) {
    return fmt::format(" --churn=1 --seed={} --steps={}{}{}", seed, a.steps,
                       a.payload ? fmt::format(" --payload={}", a.payload) : std::string(),
                       a.rounds ? fmt::format(" --churn-rounds={}", a.rounds) : std::string());
  }
  if (a.random) return fmt::format(" --random={} --script='{}'", seed, script.name);
  return fmt::format(" --script='{}'", script.name);
}

// Problems counted by kind: the cuts (or the rounds of cumulative runs) with one of the kind, and
// how to rerun the first of each.
struct Tally {
  std::map<std::string, size_t> count;
  std::map<std::string, std::string> first;  // the problem
  std::map<std::string, std::string> rerun;  // a command

  void add(const std::vector<std::string>& problems, const std::string& command) {
    std::set<std::string> kinds;
    for (const std::string& p : problems) {
      const std::string kind = quelm::testing::power_cut_problem_kind(p);
      if (kind.empty() || !kinds.insert(kind).second) continue;
      ++count[kind];
      if (first.contains(kind)) continue;
      first[kind] = p;
      rerun[kind] = command;
    }
  }
  void print(const std::string& settings) const {
    std::printf("problems by kind (%s):%s\n", settings.c_str(), count.empty() ? " none" : "");
    for (const auto& [kind, n] : count) {
      std::printf("  %s: %zu\n    first: %s\n    rerun (the store's workers move the calls, so a cut may land "
                  "elsewhere): %s\n",
                  kind.c_str(), n, first.at(kind).c_str(), rerun.at(kind).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  if (!args.inspect.empty()) {
    // The fixed script named, or a churning writer's (their keys, store and payloads are alike).
    quelm::testing::PowerCutScript script = quelm::testing::power_cut_scripts::random_churn(1, 1);
    for (const quelm::testing::PowerCutScript& fixed : quelm::testing::power_cut_scripts::all()) {
      if (fixed.name == args.script) script = fixed;
    }
    if (args.payload) script.payload_bytes = args.payload;
    script.settings = args.settings;
    return inspect(args.inspect, script);
  }
  size_t failed = 0;
  std::vector<quelm::testing::PowerCutScript> scripts = quelm::testing::power_cut_scripts::all();
  if (args.random) {
    scripts.clear();
    for (uint32_t seed = 1; seed <= args.random; ++seed) {
      using quelm::testing::PowerCutStore;
      const PowerCutStore store = seed % 2 ? PowerCutStore::SmallMemtables : PowerCutStore::SmallMemtablesAndJournals;
      scripts.push_back(quelm::testing::power_cut_scripts::random(seed, 60, store));
    }
  }
  if (args.churn) {
    scripts.clear();
    for (uint32_t seed = args.seed; seed < args.seed + args.churn; ++seed) {
      scripts.push_back(quelm::testing::power_cut_scripts::random_churn(seed, args.steps * std::max<size_t>(args.rounds, 1)));
      if (args.payload) scripts.back().payload_bytes = args.payload;
    }
  }
  const std::string tool = argv[0];
  Tally tally;
  size_t all_cuts = 0, all_reopens = 0, all_short = 0;
  for (quelm::testing::PowerCutScript& script : scripts) {
    if (!args.script.empty() && script.name != args.script) continue;
    script.settings = args.settings;
    PowerCutRun run(script);
    run.set_page_mixes(args.mixes);
    run.set_recheck(args.recheck);
    run.set_go_on(args.go_on);
    if (!args.keep.empty()) run.set_keep_dir(args.keep + "/" + script.name.substr(script.name.find(' ') + 1));
    const std::string rerun = tool + script_options(args, script) + setting_options(args);
    if (args.rounds) {
      const uint32_t seed = uint32_t(std::strtoul(script.name.c_str() + script.name.find(' ') + 1, nullptr, 10));
      const PowerCutRun::RoundsOutcome out = run.cut_rounds(
          args.rounds, args.steps, seed, args.every_call ? PowerCutRun::Count::EveryCall : PowerCutRun::Count::Syncs);
      for (const std::string& p : out.problems) std::printf("%s: %s\n", script.name.c_str(), p.c_str());
      std::printf("%s: %zu rounds, %zu cuts, %zu reopens (%zu short of the acknowledged writes), %zu rounds with "
                  "problems\n",
                  script.name.c_str(), out.rounds, out.cuts, out.reopens, out.short_prefixes, out.by_round.size());
      std::fflush(stdout);
      all_cuts += out.cuts;
      all_reopens += out.reopens;
      all_short += out.short_prefixes;
      for (const std::vector<std::string>& problems : out.by_round) tally.add(problems, rerun);
      failed += out.problems.empty() ? 0 : 1;
      continue;
    }
    std::vector<quelm::testing::PowerCutFileOps::Call> calls;
    const PowerCutRun::Totals totals = run.count_calls(&calls);
    if (args.trace) {
      for (const auto& c : calls) std::printf("%s %s\n", std::string(quelm::testing::file_op_name(c.op)).c_str(), c.path.c_str());
    }
    for (const std::string& p : totals.problems) std::printf("%s: %s\n", script.name.c_str(), p.c_str());
    tally.add(totals.problems, rerun + " --trace");
    const size_t total = args.every_call ? totals.calls : totals.syncs;
    size_t cuts = 0, reopens = 0, short_prefixes = 0, bad = 0;
    std::vector<size_t> positions;
    for (size_t cut = args.from; cut <= std::min(total, args.to); ++cut) positions.push_back(cut);
    if (args.samples && args.samples < positions.size()) {
      std::mt19937 rng{uint32_t(total)};
      std::shuffle(positions.begin(), positions.end(), rng);
      positions.resize(args.samples);
      std::sort(positions.begin(), positions.end());
    }
    const PowerCutRun::Count count = args.every_call ? PowerCutRun::Count::EveryCall : PowerCutRun::Count::Syncs;
    const auto at = [&](size_t cut) {
      return fmt::format("{} --from={} --to={}{}", rerun, cut, cut,
                         args.recovered ? " --recovered" : args.twice ? " --twice" : "");
    };
    for (const size_t cut : positions) {
      if (args.recovered) {
        const PowerCutOutcome out = run.cut_twice(cut, count, SIZE_MAX);
        ++cuts;
        reopens += out.reopens;
        short_prefixes += out.short_prefixes;
        if (!out.problems.empty()) ++bad;
        for (const std::string& p : out.problems) {
          std::printf("%s: cut %zu, then the recovery and its close: %s\n", script.name.c_str(), cut, p.c_str());
        }
        tally.add(out.problems, at(cut));
        std::fflush(stdout);
        continue;
      }
      if (args.twice) {
        for (size_t second = 0;; ++second) {
          const PowerCutOutcome out = run.cut_twice(cut, count, second);
          ++cuts;
          reopens += out.reopens;
          short_prefixes += out.short_prefixes;
          if (!out.problems.empty()) ++bad;
          for (const std::string& p : out.problems) {
            std::printf("%s: cut %zu, then the recovery's sync %zu (%s): %s\n", script.name.c_str(), cut, second,
                        out.cut_call.c_str(), p.c_str());
          }
          tally.add(out.problems, at(cut));
          std::fflush(stdout);
          if (out.cut_call.empty()) break;  // past the recovery's last sync
        }
        continue;
      }
      const PowerCutOutcome out = run.cut_at(cut, count);
      ++cuts;
      reopens += out.reopens;
      short_prefixes += out.short_prefixes;
      if (!out.problems.empty()) ++bad;
      for (const std::string& p : out.problems) {
        std::printf("%s: cut %zu (%s): %s\n", script.name.c_str(), cut, out.cut_call.c_str(), p.c_str());
      }
      tally.add(out.problems, at(cut));
      std::fflush(stdout);
    }
    std::printf("%s: %zu calls, %zu syncs; %zu cuts, %zu reopens (%zu short of the acknowledged writes), %zu cuts with "
                "problems\n",
                script.name.c_str(), totals.calls, totals.syncs, cuts, reopens, short_prefixes, bad);
    all_cuts += cuts;
    all_reopens += reopens;
    all_short += short_prefixes;
    failed += bad + totals.problems.size();
  }
  std::printf("%zu cuts, %zu reopens (%zu served a prefix short of the acknowledged writes)\n", all_cuts, all_reopens,
              all_short);
  tally.print(args.settings.describe());
  return failed == 0 ? 0 : 1;
}
