// A writable open of a database whose derived indexes are current, against the reads that open
// cannot avoid: the page scan of every stored node and the full scans of the four derived-index
// partitions. The check at open (ensure_indexes_current) reads exactly these, maps every node
// to its record, tokenises every payload and digests every entry it expects and finds.
//
// The backend is either the in-memory one, kept across opens inside the process as a persistent
// store would keep it ("memory"), or the persistent keyspace store of a default open ("disk", in
// a folder under the temporary directory or $OPEN_BENCH_DIR). The records are stored without
// the write-ahead log, so an open replays nothing. Each round takes the peak resident set of a
// read-only open (which checks nothing) and of a writable open (which runs the check), each
// from a high-water mark reset just before it (/proc/self/clear_refs, after malloc_trim), so
// that the check's own memory shows against an open that reads nothing more than the engine's
// open; then it opens a handle (timed whole) and times the reads alone and the check alone on
// that handle, in alternating order. The reads stream each partition through the backend's
// iterator, as the check does, so that neither side holds a partition whole.
//
//   open_bench [records=100000] [rounds=3] [seed=1] [backend=memory|disk]
//
// Rounds 0: after the load, one writable open and one check only (for a profile).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/derived_index_state.h"
#include "db/embedded.h"
#include "db/index_currency.h"
#include "db/index_rebuild.h"
#include "db/record_mapping.h"
#include "db/sparse_index.h"
#include "db/text_index_state.h"
#include "memory_records.h"
#include "storage/backend/in_memory_backend.h"

namespace quelm::bench {
namespace {

std::shared_ptr<StorageBackend>& kept_backend() {
  static std::shared_ptr<StorageBackend> backend = std::make_shared<InMemoryBackend>();
  return backend;
}
Result<std::shared_ptr<StorageBackend>> kept_factory(const std::filesystem::path&, const Config&, const std::shared_ptr<FileOps>&) {
  return kept_backend();
}

bool& on_disk() {
  static bool disk = false;
  return disk;
}

EmbeddedOpenOptions options() {
  EmbeddedOpenOptions o;
  if (!on_disk()) o.engine.registry.register_factory(BackendKind::Ostrel, &kept_factory);
  return o;
}

// The resident set now and its high-water mark, in KiB (VmRSS and VmHWM of /proc/self/status).
struct Rss {
  uint64_t now = 0, peak = 0;
};
Rss rss_kib() {
  Rss r;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) r.now = v;
    if (std::sscanf(line, "VmHWM: %llu kB", &v) == 1) r.peak = v;
  }
  std::fclose(f);
  return r;
}
// Returns the heap's free memory to the system, then resets the high-water mark to the
// resident set now: the peak that follows counts what the next step allocates, not memory the
// heap kept from earlier steps.
void reset_peak_rss() {
  malloc_trim(0);
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

// The peak resident set of an open, from a mark reset just before it, in KiB.
uint64_t open_peak_kib(const Config& config) {
  reset_peak_rss();
  const Embedded h = must(Embedded::open_with_config(config, options()), "open");
  const uint64_t peak = rss_kib().peak;
  h.close();
  return peak;
}

// Nodes per page of the reads: the check's own page (index_currency.cc), so that both sides
// pay the same seeks and neither holds every node at once.
constexpr uint64_t kReadPageNodes = 1024;

// The reads alone: every node, by pages, then the four derived partitions.
double time_reads(const StorageEngine& engine, uint64_t& sink) {
  const auto start = Clock::now();
  std::string cursor;
  while (true) {
    NodePage page = must(engine.scan_nodes_page(cursor, kReadPageNodes), "scan_nodes_page");
    sink += page.nodes.size();
    if (!page.next_cursor) break;
    cursor = std::move(*page.next_cursor);
  }
  if (std::getenv("OPEN_BENCH_DETAIL")) std::printf("  nodes %.3f s\n", seconds_since(start));
  for (BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                             BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    const auto t = Clock::now();
    std::unique_ptr<KeyValueIterator> it =
        must(engine.partitions().scan_prefix_iter(p, ""), "partition scan");
    size_t got = 0;
    while (std::optional<Result<KeyValue>> item = it->next()) {
      sink += must(std::move(*item), "partition item").second.size();
      ++got;
    }
    if (std::getenv("OPEN_BENCH_DETAIL")) std::printf("  %s %zu keys %.3f s\n", std::string(partition_name(p)).c_str(), got, seconds_since(t));
  }
  return seconds_since(start);
}

double time_check(const Embedded& h) {
  const auto start = Clock::now();
  must(ensure_indexes_current(*must(h.engine_handle(), "engine")), "ensure_indexes_current");
  return seconds_since(start);
}

// The build times of the three state records, summed: a rebuild changes it.
uint64_t built_at_sum(const StorageBackend& b) {
  return must(load_derived_index_state(b), "derived state")->built_at_ms +
         must(load_text_index_state(b), "text state")->built_at_ms +
         must(load_sparse_index_state(b), "sparse state")->built_at_ms;
}

// Stores the records and builds their derived indexes in one process, which keeps the
// in-memory backend; the build times of the states.
uint64_t load(const Config& config, size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto words = vocabulary(rng, 5000);
  std::vector<UnifiedNode> nodes;
  nodes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    MemoryRecord r = make_record(rng, words, i);
    r.created_at_ms = r.updated_at_ms = 1700000000000;
    r.version = 1;
    nodes.push_back(memory_record_to_node_owned(r));
  }
  const Embedded h = must(Embedded::open_with_config(config, options()), "open");
  BatchInsertOptions bo;
  bo.skip_existing_check = true;
  bo.skip_wal = true;
  bo.insert_mode = InsertMode::Incremental;  // the nodes are in the index, so the rebuilds below see them
  must(must(h.engine_handle(), "engine")->batch_insert_with_opts(nodes, bo), "batch insert");
  const std::shared_ptr<StorageEngine> engine = must(h.engine_handle(), "engine");
  must(rebuild_derived_indexes_with_report(*engine), "derived rebuild");
  must(rebuild_text_index_with_report(*engine), "text rebuild");
  must(rebuild_sparse_index_with_report(*engine), "sparse rebuild");
  must(engine->flush(), "flush");
  const uint64_t built = built_at_sum(engine->partitions());
  h.close();
  return built;
}

// The load of a database on disk: put_batch by chunks, which keeps the derived indexes current
// as it goes and holds one chunk at a time (the rebuilds of `load` hold every node and every
// entry they write, which a million records do not leave room for), then a flush, so that the
// opens replay nothing.
uint64_t load_by_chunks(const Config& config, size_t n, uint64_t seed) {
  constexpr size_t kChunk = 10000;
  std::mt19937_64 rng(seed);
  const auto words = vocabulary(rng, 5000);
  const Embedded h = must(Embedded::open_with_config(config, options()), "open");
  const auto start = Clock::now();
  for (size_t first = 0; first < n; first += kChunk) {
    std::vector<MemoryInput> inputs;
    inputs.reserve(kChunk);
    for (size_t i = first; i < std::min(n, first + kChunk); ++i) {
      MemoryInput in;
      static_cast<MemoryContent&>(in) = make_record(rng, words, i);
      inputs.push_back(std::move(in));
    }
    must(h.put_batch(std::move(inputs)), "put_batch");
    if ((first + kChunk) % 100000 == 0) {
      std::printf("loaded %zu in %.0f s, load %s\n", first + kChunk, seconds_since(start),
                  load_average().c_str());
      std::fflush(stdout);
    }
  }
  const std::shared_ptr<StorageEngine> engine = must(h.engine_handle(), "engine");
  must(engine->flush(), "flush");
  const uint64_t built = built_at_sum(engine->partitions());
  h.close();
  return built;
}

// The disk load, by a child process, so that nothing the load allocated stays in this one's
// heap under the peaks measured after it; the child reports its own peak.
bool load_in_child(const Config& config, size_t n, uint64_t seed) {
  const pid_t child = ::fork();
  if (child == 0) {
    load_by_chunks(config, n, seed);
    std::printf("loader peak resident %.1f MiB\n", double(rss_kib().peak) / 1024.0);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  on_disk() = argc > 4 && std::string(argv[4]) == "disk";

  // $OPEN_BENCH_KEEP names a disk folder that outlives the run: loaded when it holds nothing
  // yet, reused as it stands otherwise (its records and seed are the caller's to match), so
  // that a profile or a second series at a million records need not load again.
  const char* base = std::getenv("OPEN_BENCH_DIR");
  const char* keep = on_disk() ? std::getenv("OPEN_BENCH_KEEP") : nullptr;
  const std::filesystem::path dir =
      keep ? std::filesystem::path(keep)
           : (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                 ("quelm_open_bench_" + std::to_string(::getpid()));
  // A marker beside the folder, written once its load finished, names what it holds.
  const std::string marker = dir.string() + ".loaded";
  const std::string loaded_as = std::to_string(n) + " records, seed " + std::to_string(seed) + "\n";
  bool reuse = false;
  if (keep) {
    if (FILE* f = std::fopen(marker.c_str(), "r")) {
      char line[128] = {};
      reuse = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      if (!reuse || loaded_as != line) {
        std::fprintf(stderr, "%s was loaded with another count or seed: %s", dir.c_str(), line);
        return 1;
      }
    } else if (std::filesystem::exists(dir)) {
      std::fprintf(stderr, "%s exists but its load never finished: remove it\n", dir.c_str());
      return 1;
    }
  }
  Config config;
  config.storage_path = dir.string();
  config.file_lock_timeout_ms = 0;
  uint64_t built_before = 0;
  if (on_disk()) {
    if (reuse) {
      std::printf("reusing the records loaded in %s\n", dir.c_str());
    } else if (!load_in_child(config, n, seed)) {
      std::fprintf(stderr, "the load failed\n");
      return 1;
    }
    if (keep && !reuse) {
      FILE* f = std::fopen(marker.c_str(), "w");
      if (!f || std::fputs(loaded_as.c_str(), f) < 0 || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", marker.c_str());
        return 1;
      }
    }
    if (rounds > 0) {
      Config peek = config;
      peek.read_only = true;
      const Embedded h = must(Embedded::open_with_config(peek, options()), "open");
      built_before = built_at_sum(must(h.engine_handle(), "engine")->partitions());
      h.close();
    }
  } else {
    built_before = load(config, n, seed);
  }

  std::printf("records %zu, backend %s, load %s\n", n, on_disk() ? "disk" : "memory", load_average().c_str());
  if (rounds == 0) {
    // No rounds: one writable open and one check on it, for a profiler to look at.
    const Embedded h = must(Embedded::open_with_config(config, options()), "open");
    std::printf("check s %.3f\n", time_check(h));
    h.close();
    return 0;
  }
  std::vector<double> open_ratio, check_ratio, rss_ratio;
  Config read_only = config;
  read_only.read_only = true;
  uint64_t sink = 0;
  // Each measurement prints the load (1-minute average) before and after it.
  auto measured = [](const char* what, int round, auto&& body) {
    const std::string before = load_average();
    const double value = body();
    std::printf("round %d %-12s %10.3f   load %s -> %s\n", round, what, value, before.c_str(),
                load_average().c_str());
    std::fflush(stdout);
    return value;
  };
  for (int r = 0; r < rounds; ++r) {
    // The two peaks, then the reads and the check, alternate their order round by round.
    double ro_peak = 0, rw_peak = 0;
    auto ro = [&] {
      return ro_peak = measured("ro peak MiB", r, [&] { return open_peak_kib(read_only) / 1024.0; });
    };
    auto rw = [&] {
      return rw_peak = measured("rw peak MiB", r, [&] { return open_peak_kib(config) / 1024.0; });
    };
    if (r % 2 == 0) {
      ro();
      rw();
    } else {
      rw();
      ro();
    }
    std::optional<Embedded> h;
    const double open_s = measured("open s", r, [&] {
      const auto start = Clock::now();
      h.emplace(must(Embedded::open_with_config(config, options()), "open"));
      return seconds_since(start);
    });
    const auto engine = must(h->engine_handle(), "engine");
    if (built_at_sum(engine->partitions()) != built_before) {
      std::fprintf(stderr, "an open rebuilt a derived index: the indexes were not current\n");
      return 1;
    }
    double reads_s = 0, check_s = 0;
    auto reads = [&] { reads_s = measured("reads s", r, [&] { return time_reads(*engine, sink); }); };
    auto check = [&] { check_s = measured("check s", r, [&] { return time_check(*h); }); };
    if (r % 2 == 0) {
      reads();
      check();
    } else {
      check();
      reads();
    }
    h->close();
    open_ratio.push_back(open_s / reads_s);
    check_ratio.push_back(check_s / reads_s);
    rss_ratio.push_back(rw_peak / ro_peak);
    std::printf("round %d: open/reads %.2f, check/reads %.2f, rw/ro peak %.3f\n", r, open_ratio.back(),
                check_ratio.back(), rss_ratio.back());
  }
  auto summary = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s min %.2f median %.2f max %.2f\n", name, v.front(), v[v.size() / 2], v.back());
  };
  summary("open/reads ", open_ratio);
  summary("check/reads", check_ratio);
  summary("rw/ro peak ", rss_ratio);
  if (!keep) std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
