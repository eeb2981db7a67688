// A writable open of a database whose derived indexes are current, against the reads that open
// cannot avoid: the page scan of every stored node and the full scans of the four derived-index
// partitions. The check at open (ensure_indexes_current) reads exactly these, maps every node
// to its record, tokenises every payload and digests every entry it expects and finds.
//
// The backend is the in-memory one, kept across opens inside the process as a persistent store
// would keep it; the records are stored without the write-ahead log, so an open replays nothing
// (the engine has no checkpointing flush yet, so a logged load would be replayed whole). Each
// round opens a handle (timed whole), then times the reads alone and the check alone on that
// handle, in alternating order, and closes it. Then, in the same round, the peak resident set of
// a read-only open (which checks nothing) and of a writable open (which runs the check) are
// taken, each from a high-water mark reset just before it (/proc/self/clear_refs, after
// malloc_trim), so that the check's own memory shows against an open that reads nothing more
// than the engine's open.
//
//   open_bench [records=100000] [rounds=3] [seed=1]
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
Result<std::shared_ptr<StorageBackend>> kept_factory(const std::filesystem::path&, const Config&) {
  return kept_backend();
}

EmbeddedOpenOptions options() {
  EmbeddedOpenOptions o;
  o.engine.registry.register_factory(BackendKind::Ostrel, &kept_factory);
  return o;
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void must(Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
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

// The reads alone: every node, then the four derived partitions.
double time_reads(const StorageEngine& engine, uint64_t& sink) {
  const auto start = Clock::now();
  sink += must(engine.scan_nodes_page("", UINT64_MAX), "scan_nodes_page").nodes.size();
  if (std::getenv("OPEN_BENCH_DETAIL")) std::printf("  nodes %.3f s\n", seconds_since(start));
  for (BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                             BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    const auto t = Clock::now();
    const size_t got = must(engine.partitions().scan(p), "partition scan").size();
    sink += got;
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
uint64_t built_at_sum() {
  const StorageBackend& b = *kept_backend();
  return must(load_derived_index_state(b), "derived state")->built_at_ms +
         must(load_text_index_state(b), "text state")->built_at_ms +
         must(load_sparse_index_state(b), "sparse state")->built_at_ms;
}

void load(const Config& config, size_t n, uint64_t seed) {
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
  h.close();
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quelm_open_bench_" + std::to_string(::getpid()));
  Config config;
  config.storage_path = dir.string();
  config.file_lock_timeout_ms = 0;
  load(config, n, seed);

  std::printf("records %zu, load %s\n", n, load_average().c_str());
  std::printf("%-6s %10s %10s %10s %12s %12s %12s %12s %10s\n", "round", "open s", "reads s", "check s", "open/reads",
              "check/reads", "ro peak MiB", "rw peak MiB", "rw/ro");
  std::vector<double> open_ratio, check_ratio, rss_ratio;
  Config read_only = config;
  read_only.read_only = true;
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const uint64_t built_before = built_at_sum();
    const uint64_t ro_peak = open_peak_kib(read_only);
    const uint64_t rw_peak = open_peak_kib(config);
    const auto start = Clock::now();
    const Embedded h = must(Embedded::open_with_config(config, options()), "open");
    const double open_s = seconds_since(start);
    if (built_at_sum() != built_before) {
      std::fprintf(stderr, "the open rebuilt a derived index: the indexes were not current\n");
      return 1;
    }
    const auto engine = must(h.engine_handle(), "engine");
    double reads_s, check_s;
    if (r % 2 == 0) {
      reads_s = time_reads(*engine, sink);
      check_s = time_check(h);
    } else {
      check_s = time_check(h);
      reads_s = time_reads(*engine, sink);
    }
    h.close();
    open_ratio.push_back(open_s / reads_s);
    check_ratio.push_back(check_s / reads_s);
    rss_ratio.push_back(double(rw_peak) / double(ro_peak));
    std::printf("%-6d %10.3f %10.3f %10.3f %12.2f %12.2f %12.1f %12.1f %10.3f\n", r, open_s, reads_s, check_s,
                open_ratio.back(), check_ratio.back(), ro_peak / 1024.0, rw_peak / 1024.0, rss_ratio.back());
  }
  auto summary = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s min %.2f median %.2f max %.2f\n", name, v.front(), v[v.size() / 2], v.back());
  };
  summary("open/reads ", open_ratio);
  summary("check/reads", check_ratio);
  summary("rw/ro peak ", rss_ratio);
  std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
