// power_cut_stress: the long run of the power-cut tests (tests/cpp/testing/power_cut_runs.h),
// every cut of every script rather than the sample the crash tests take: a cut at each sync (the
// only calls where the durable state changes), or with --every-call at each counted call (where
// the mapped segments' bytes at the cut differ too). Prints each problem with its cut and a
// summary per script; exits 1 when any reopen did not serve what it must.
//
//   build/asan/tests/stress/power_cut_stress [--script=NAME] [--every-call] [--trace] [--from=N] [--to=N]
//                                            [--random=N] [--churn=N] [--seed=N] [--steps=N]
//                                            [--payload=N] [--samples=N] [--twice] [--recovered]
//                                            [--mixes=N]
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
// adversarial mixes; 3 by default).
// --trace prints the calls of the run without a cut (kind and path), to see where a cut landed.
// NAME is a script's name as printed (e.g. "64 KiB memtables"); by default all run. Not in ctest:
// a run over every sync of the three scripts takes minutes under the sanitizers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
                   "[--seed=N] [--steps=N] [--payload=N] [--samples=N] [--twice] [--recovered] [--mixes=N]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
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
      scripts.push_back(quelm::testing::power_cut_scripts::random_churn(seed, args.steps));
      if (args.payload) scripts.back().payload_bytes = args.payload;
    }
  }
  for (const quelm::testing::PowerCutScript& script : scripts) {
    if (!args.script.empty() && script.name != args.script) continue;
    PowerCutRun run(script);
    run.set_page_mixes(args.mixes);
    std::vector<quelm::testing::PowerCutFileOps::Call> calls;
    const PowerCutRun::Totals totals = run.count_calls(&calls);
    if (args.trace) {
      for (const auto& c : calls) std::printf("%s %s\n", std::string(quelm::testing::file_op_name(c.op)).c_str(), c.path.c_str());
    }
    for (const std::string& p : totals.problems) std::printf("%s: %s\n", script.name.c_str(), p.c_str());
    const size_t total = args.every_call ? totals.calls : totals.syncs;
    size_t cuts = 0, reopens = 0, bad = 0;
    std::vector<size_t> positions;
    for (size_t cut = args.from; cut <= std::min(total, args.to); ++cut) positions.push_back(cut);
    if (args.samples && args.samples < positions.size()) {
      std::mt19937 rng{uint32_t(total)};
      std::shuffle(positions.begin(), positions.end(), rng);
      positions.resize(args.samples);
      std::sort(positions.begin(), positions.end());
    }
    const PowerCutRun::Count count = args.every_call ? PowerCutRun::Count::EveryCall : PowerCutRun::Count::Syncs;
    for (const size_t cut : positions) {
      if (args.recovered) {
        const PowerCutOutcome out = run.cut_twice(cut, count, SIZE_MAX);
        ++cuts;
        reopens += out.reopens;
        if (!out.problems.empty()) ++bad;
        for (const std::string& p : out.problems) {
          std::printf("%s: cut %zu, then the recovery and its close: %s\n", script.name.c_str(), cut, p.c_str());
        }
        std::fflush(stdout);
        continue;
      }
      if (args.twice) {
        for (size_t second = 0;; ++second) {
          const PowerCutOutcome out = run.cut_twice(cut, count, second);
          ++cuts;
          reopens += out.reopens;
          if (!out.problems.empty()) ++bad;
          for (const std::string& p : out.problems) {
            std::printf("%s: cut %zu, then the recovery's sync %zu (%s): %s\n", script.name.c_str(), cut, second,
                        out.cut_call.c_str(), p.c_str());
          }
          std::fflush(stdout);
          if (out.cut_call.empty()) break;  // past the recovery's last sync
        }
        continue;
      }
      const PowerCutOutcome out = run.cut_at(cut, count);
      ++cuts;
      reopens += out.reopens;
      if (!out.problems.empty()) ++bad;
      for (const std::string& p : out.problems) {
        std::printf("%s: cut %zu (%s): %s\n", script.name.c_str(), cut, out.cut_call.c_str(), p.c_str());
      }
      std::fflush(stdout);
    }
    std::printf("%s: %zu calls, %zu syncs; %zu cuts, %zu reopens, %zu cuts with problems\n", script.name.c_str(),
                totals.calls, totals.syncs, cuts, reopens, bad);
    failed += bad + totals.problems.size();
  }
  return failed == 0 ? 0 : 1;
}
