// A writable open of a database whose derived indexes are current, against the reads that open
// cannot avoid: the page scan of every stored node and the full scans of the four derived-index
// partitions. The check at open (ensure_indexes_current) reads exactly these, maps every node
// to its record, tokenises every payload and digests every entry it expects and finds.
//
// The backend is the in-memory one, kept across opens inside the process as a persistent store
// would keep it; the records are stored without the write-ahead log, so an open replays nothing
// (the engine has no checkpointing flush yet, so a logged load would be replayed whole). Each
// round opens a handle (timed whole), then times the reads alone and the check alone on that
// handle, in alternating order, and closes it.
//
//   open_bench [records=100000] [rounds=3] [seed=1]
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

// The reads alone: every node, then the four derived partitions.
double time_reads(const StorageEngine& engine, uint64_t& sink) {
  const auto start = Clock::now();
  sink += must(engine.scan_nodes_page("", UINT64_MAX), "scan_nodes_page").nodes.size();
  if (std::getenv("OPEN_BENCH_DETAIL")) std::printf("  nodes %.3f s\n", seconds_since(start));
  for (BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                             BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    const auto t = Clock::now();
    const size_t got = must(engine.backend().scan(p), "partition scan").size();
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

  std::printf("records %zu\n", n);
  std::printf("%-6s %10s %10s %10s %12s %12s\n", "round", "open s", "reads s", "check s", "open/reads", "check/reads");
  std::vector<double> open_ratio, check_ratio;
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const uint64_t built_before = built_at_sum();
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
    std::printf("%-6d %10.3f %10.3f %10.3f %12.2f %12.2f\n", r, open_s, reads_s, check_s, open_ratio.back(),
                check_ratio.back());
  }
  auto summary = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s min %.2f median %.2f max %.2f\n", name, v.front(), v[v.size() / 2], v.back());
  };
  summary("open/reads ", open_ratio);
  summary("check/reads", check_ratio);
  std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
