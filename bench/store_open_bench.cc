// The keyspace store's open of a folder whose journals hold writes that no table holds yet, as
// the open after a kill -9 finds it: the recovery alone (Database::open_before_writing, the
// engine's first step, which reads the journals into the memtables and changes no file), against
// the reading of the journals alone (every batch read, checked and decoded, nothing applied),
// so that the replay into the memtables shows as the difference. The store is configured as the
// engine's (OstrelBackend::store_config).
//
//   store_open_bench STORE_FOLDER [rounds=5]
//
// STORE_FOLDER is a store folder (the one holding "<n>.jnl" files), e.g. the "store" folder of
// a database killed during a load (bench/durability_costs.py --child crash load ...); it is
// left as it is. Each round reads the journals, then opens the store, in that order; the
// table gives min / median / max over the rounds, with the peak resident set of the process.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backends/ostrel_backend.h"
#include "bench_util.h"
#include "store/ostrel/journal/journal.h"
#include "store/ostrel/journal/reader.h"

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;

template <class T>
T must_store(ostrel::KeyspaceResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().debug().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The folder's journals, oldest first.
std::vector<fs::path> journals_of(const fs::path& folder) {
  std::vector<std::pair<uint64_t, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (const auto id = ostrel::journal::parse_journal_id(entry.path().filename().string())) {
      found.emplace_back(*id, entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [id, path] : found) out.push_back(std::move(path));
  return out;
}

struct Tally {
  uint64_t batches = 0, items = 0, bytes = 0;
  std::map<uint64_t, uint64_t> items_by_keyspace;
};

// Reads every journal as recovery does (the newest as the active one, never cut).
Tally read_journals(const std::vector<fs::path>& journals) {
  Tally t;
  for (size_t i = 0; i < journals.size(); ++i) {
    const bool newest = i + 1 == journals.size();
    ostrel::journal::JournalBatchReader reader(
        must_store(ostrel::journal::JournalReader::open(journals[i].string(), FileOps::system()), "open journal"),
        newest ? ostrel::journal::JournalMode::Active : ostrel::journal::JournalMode::Sealed,
        /*cut_torn_tail=*/false);
    while (auto batch = must_store(reader.next(), "read batch")) {
      ++t.batches;
      t.items += batch->items.size();
      for (const auto& item : batch->items) ++t.items_by_keyspace[item.keyspace_id];
    }
    t.bytes += reader.last_valid_batch_end();
  }
  return t;
}

uint64_t peak_rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long v = 0, peak = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %llu kB", &v) == 1) peak = v;
  }
  std::fclose(f);
  return peak;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: store_open_bench STORE_FOLDER [rounds=5]\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::vector<fs::path> journals = journals_of(folder);
  std::vector<double> reads, opens;
  Tally tally;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    tally = read_journals(journals);
    reads.push_back(seconds_since(start));
    malloc_trim(0);
    ostrel::Config config = must(OstrelBackend::store_config(folder, FileOps::system()), "store_config");
    start = Clock::now();
    {
      const ostrel::Database db = must_store(ostrel::Database::open_before_writing(std::move(config)), "open");
      opens.push_back(seconds_since(start));
    }
    malloc_trim(0);
    std::fprintf(stderr, "  round %d: read %.1f ms, open %.1f ms (load %s)\n", round, reads.back() * 1e3,
                 opens.back() * 1e3, load_average().c_str());
  }
  std::printf("journals: %zu, %llu bytes of whole batches, %llu batches, %llu items (", journals.size(),
              static_cast<unsigned long long>(tally.bytes), static_cast<unsigned long long>(tally.batches),
              static_cast<unsigned long long>(tally.items));
  const char* sep = "";
  for (const auto& [id, n] : tally.items_by_keyspace) {
    std::printf("%skeyspace %llu: %llu", sep, static_cast<unsigned long long>(id), static_cast<unsigned long long>(n));
    sep = ", ";
  }
  std::printf(")\n");
  const Spread r = spread_of(reads), o = spread_of(opens);
  std::printf("| what | min / median / max ms |\n|---|---:|\n");
  std::printf("| the journals read alone | %.1f / %.1f / %.1f |\n", r.min * 1e3, r.median * 1e3, r.max * 1e3);
  std::printf("| the store's open (recovery) | %.1f / %.1f / %.1f |\n", o.min * 1e3, o.median * 1e3, o.max * 1e3);
  std::printf("peak resident set: %llu KiB; load %s\n", static_cast<unsigned long long>(peak_rss_kib()),
              load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) { return quelm::bench::run(argc, argv); }
