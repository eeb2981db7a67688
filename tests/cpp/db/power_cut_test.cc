// Power cuts through the handle on the keyspace store (testing/power_cut_runs.h): a writer's
// puts, batch puts, deletes, flushes (with their log rotations), log and layout compactions,
// closes and reopens are cut at their syncs (every one of a short script, a fixed sample of the
// longer ones) and at a sample of their other calls; the folder is rewritten to what strict
// POSIX keeps, and every reopen must serve what was acknowledged, each record whole, no deleted
// record back.
//
// The long run over every cut is tests/stress/power_cut_stress.cc; QUELM_POWER_CUTS=N takes N
// cuts of each kind a script here instead of the sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "testing/power_cut_runs.h"

namespace quelm::testing::power_cut_test {
namespace {

size_t cuts_wanted(size_t ci) {
  const char* env = std::getenv("QUELM_POWER_CUTS");
  return env ? size_t(std::strtoull(env, nullptr, 10)) : ci;
}

// `n` cut positions in [0, total], drawn with a fixed seed, the last one (past the script's
// end: the power goes once everything was acknowledged) always among them.
std::vector<size_t> sample(size_t total, size_t n, uint32_t seed) {
  if (n == 0) return {};
  std::vector<size_t> all(total + 1);
  for (size_t i = 0; i <= total; ++i) all[i] = i;
  if (n >= all.size()) return all;
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end() - 1, rng);
  std::vector<size_t> picked(all.begin(), all.begin() + long(n) - 1);
  picked.push_back(total);
  std::sort(picked.begin(), picked.end());
  return picked;
}

// Cuts the script at a sample of its syncs and of its calls, and at the syncs `also` names.
void run_cuts(const PowerCutScript& script, size_t sync_cuts, size_t call_cuts, uint32_t seed,
              std::vector<size_t> also = {}) {
  PowerCutRun run(script);
  const PowerCutRun::Totals totals = run.count_calls();
  ASSERT_TRUE(totals.problems.empty()) << totals.problems.front();
  size_t reopens = 0;
  const auto check = [&](PowerCutRun::Count count, const std::vector<size_t>& positions) {
    for (size_t cut : positions) {
      const PowerCutOutcome out = run.cut_at(cut, count);
      reopens += out.reopens;
      for (const std::string& p : out.problems) {
        ADD_FAILURE() << script.name << ": cut at " << (count == PowerCutRun::Count::Syncs ? "sync " : "call ") << cut
                      << " (" << out.cut_call << "): " << p;
      }
    }
  };
  std::vector<size_t> syncs = sample(totals.syncs, cuts_wanted(sync_cuts), seed);
  syncs.insert(syncs.end(), also.begin(), also.end());
  check(PowerCutRun::Count::Syncs, syncs);
  check(PowerCutRun::Count::EveryCall, sample(totals.calls, cuts_wanted(call_cuts), seed + 1));
  std::cout << script.name << ": " << totals.calls << " calls, " << totals.syncs << " syncs; " << reopens
            << " reopens\n";
}

TEST(PowerCutTest, EverySyncOfWritesAFlushWithItsRotationAndAClose) {
  run_cuts(power_cut_scripts::short_run(), SIZE_MAX, 0, 3);
}

TEST(PowerCutTest, WritesFlushesCompactionsAndACloseDefaultMemtables) { run_cuts(power_cut_scripts::mixed(), 6, 3, 7); }

TEST(PowerCutTest, WritesAndDeletesThatSealSmallMemtables) { run_cuts(power_cut_scripts::churn(), 6, 3, 11); }

// The last cut (after the close) finds the database only if the open synced the folders it made
// into their parents. Syncs 31 to 36 fall between the first puts' records in the new segment
// (written through its mapping) and the segment's first sync at the close: its stored cursor
// reaches the disk through the mapping at any time, so its new length must be durable first.
TEST(PowerCutTest, ANewDatabaseInNewFolders) { run_cuts(power_cut_scripts::fresh(), 4, 2, 13, {33, 36}); }

// Puts after a flush fill several pages of segment 0 past its last sync; a cut in the middle
// of a writeback keeps any mix of them, the header's page (the stored cursor) new beside
// records' pages as of the sync, or the reverse. The log holds every acknowledged write: no
// mix may refuse the folder.
TEST(PowerCutTest, PagesOfTheVectorStoreKeptInAnyMix) { run_cuts(power_cut_scripts::pages_after_a_flush(), 8, 2, 17); }

}  // namespace
}  // namespace quelm::testing::power_cut_test
