// The reopen of a persistent database after a write session, to its first answer: what an
// application waits for when it starts again. One round writes N memory records into a fresh
// folder on the default persistent backend (put_batch in calls of 1,000, then N / 10 single puts
// that replace records), closes the handle (timed), then opens it again (timed) and answers one
// vector search and one text search (each timed). Beside the times: the bytes of write-ahead log
// and of store journal the close left behind, how many records the open replayed, and whether
// it ran the check of the derived indexes or trusted the close's mark.
//
//   reopen_bench DIR [records=100000] [rounds=1] [dim=384] [steps=both]
//
// DIR is emptied and reused by every round. The load is printed before and after each timed step.
// `steps` "write" keeps the folder after the session's close and stops there, "reopen" only
// reopens a folder written so: for a profile of the reopen alone. "compare" reopens each round's
// folder twice, once trusting the clean close's mark and once after the mark was taken out (an
// open of the engine alone, whose close leaves none), so that the open runs the check of the
// derived indexes; the order of the two alternates by round.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "clustered_data.h"
#include "db/embedded.h"
#include "memory_records.h"
#include "model/metrics.h"

namespace quelm::bench {
namespace {

constexpr size_t kBatch = 1000;

Config bench_config(const std::filesystem::path& dir) {
  Config config = Config::from_env();
  config.storage_path = dir.string();
  config.backend = BackendKind::Ostrel;
  return config;
}

MemoryInput input_of(std::mt19937_64& rng, const std::vector<std::string>& words, size_t i, const float* vector,
                     size_t dim) {
  MemoryRecord r = make_record(rng, words, i);
  MemoryInput in;
  in.namespace_ = r.namespace_;
  in.key = r.key;
  in.payload = std::move(r.payload);
  in.metadata = std::move(r.metadata);
  in.vector.emplace(vector, vector + dim);
  return in;
}

// Bytes of the files under `dir` whose names end with `suffix`.
uint64_t bytes_ending(const std::filesystem::path& dir, std::string_view suffix) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string().ends_with(suffix)) total += entry.file_size();
  }
  return total;
}

constexpr uint64_t kSeed = 7;

void write_session(const std::filesystem::path& dir, size_t n, size_t dim, const std::vector<float>& vectors) {
  std::mt19937_64 rng(kSeed);
  const auto words = vocabulary(rng, 5000);
  const Embedded h = must(Embedded::open_with_config(bench_config(dir)), "open");
  for (size_t at = 0; at < n; at += kBatch) {
    std::vector<MemoryInput> part;
    for (size_t i = at; i < std::min(n, at + kBatch); ++i) part.push_back(input_of(rng, words, i, &vectors[i * dim], dim));
    must(h.put_batch(std::move(part)), "put_batch");
  }
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  for (size_t j = 0; j < n / 10; ++j) {
    const size_t i = pick(rng);
    must(h.put(input_of(rng, words, i, &vectors[((i + 1) % n) * dim], dim)), "put");
  }
  std::printf("  load %s\n", load_average().c_str());
  const auto start = Clock::now();
  h.close();
  std::printf("  close %.3f s, log left %.1f MiB, journal left %.1f MiB, load %s\n", seconds_since(start),
              double(bytes_ending(dir, ".wal")) / 1048576.0, double(bytes_ending(dir, ".jnl")) / 1048576.0,
              load_average().c_str());
}

// Takes the clean-close mark out: a writable open of the engine alone removes it, and its close
// leaves none (only the handle's open vouches for the derived indexes).
void strip_mark(const std::filesystem::path& dir) {
  const std::shared_ptr<StorageEngine> engine =
      must(StorageEngine::open_with_config(dir, bench_config(dir), default_engine_options()), "engine open");
  must(engine->flush_for_close(), "engine close");
}

void reopen(const std::filesystem::path& dir, const std::vector<float>& vectors, size_t dim) {
  std::printf("  load %s\n", load_average().c_str());
  const auto start = Clock::now();
  const Embedded h = must(Embedded::open_with_config(bench_config(dir)), "reopen");
  const double open_s = seconds_since(start);
  const auto vector_start = Clock::now();
  const auto hits = must(h.vector_memory_search("agent/main", std::span<const float>(vectors.data(), dim), {}, 10,
                                                DistanceMetric::Cosine, std::nullopt),
                         "vector search");
  const double vector_s = seconds_since(vector_start);
  std::mt19937_64 rng(kSeed);
  const std::string word = vocabulary(rng, 5000).front();  // the most frequent word of the payloads
  const auto text_start = Clock::now();
  const auto text_hits = must(h.lexical_search("agent/main", word, {}, 10), "text search");
  const double text_s = seconds_since(text_start);
  const bool skipped = h.derived_check_at_open() == DerivedCheckAtOpen::SkippedAfterCleanClose;
  std::printf(
      "  reopen %.3f s, first vector answer %.3f s (%zu hits), first text answer %.3f s (%zu hits), "
      "to first answer %.3f s, replayed %llu, derived check %s, longest engine open before its field pass "
      "%llu ms, load %s\n",
      open_s, vector_s, hits.size(), text_s, text_hits.size(), open_s + vector_s,
      (unsigned long long)metrics::LAST_WAL_RECORDS_REPLAYED.load(), skipped ? "skipped" : "ran",
      (unsigned long long)metrics::LAST_STARTUP_MS.load(), load_average().c_str());
  h.close();
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm::bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: reopen_bench DIR [records=100000] [rounds=1] [dim=384]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each step's line as it ends, also into a file
  const std::filesystem::path dir = argv[1];
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  const size_t dim = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 384;
  const std::string steps = argc > 5 ? argv[5] : "both";
  std::mt19937 gen(kClusteredSeed);
  const std::vector<float> centres = cluster_centres(200, dim, gen);
  const std::vector<float> vectors = clustered(n, gen, centres, 200, 1.0f);
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d: %zu records of %zu floats\n", r + 1, n, dim);
    if (steps != "reopen") {
      std::filesystem::remove_all(dir);
      write_session(dir, n, dim, vectors);
    }
    if (steps == "compare") {
      for (int side = 0; side < 2; ++side) {
        const bool trusted = (side + r) % 2 == 0;
        if (!trusted) strip_mark(dir);
        std::printf(" %s:\n", trusted ? "after the clean close's mark" : "without the mark");
        reopen(dir, vectors, dim);
      }
    } else if (steps != "write") {
      reopen(dir, vectors, dim);
    }
  }
  if (steps == "both" || steps == "compare") std::filesystem::remove_all(dir);
  return 0;
}
