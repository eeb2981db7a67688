// The memory of each of the administrative rebuilds on its own, against the resident set the
// open of the database left: the Python module offers rebuild_index (all five in a row) and the
// text rebuild, so the scalar, derived and sparse rebuilds and the vector-index rebuild are run
// here, one per process, on a database the caller built (bench/memory_paths_bench.py --build).
//
// The process opens the folder writable (a rebuild writes), takes the resident set the open
// left, resets the high-water mark (/proc/self/clear_refs), runs the one rebuild and reads the
// mark; a thread samples the anonymous and file-backed resident sets every 2 ms meanwhile, as
// the Python sides do, because the mark also counts pages of mapped segments the rebuild read.
// A rebuild leaves its index's contents as they were, so the folder serves every run.
//
//   rebuild_paths_bench DIR scalar|derived|text|sparse|vector
//
// One JSON line on stdout, the fields of memory_paths_bench.py's sides.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench_util.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"

namespace quelm::bench {
namespace {

struct Status3 {
  uint64_t rss = 0, peak = 0, anon = 0, file = 0;
};

// VmRSS, VmHWM, RssAnon and RssFile of this process, in KiB.
Status3 status_kib() {
  Status3 s;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return s;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) s.rss = v;
    if (std::sscanf(line, "VmHWM: %llu kB", &v) == 1) s.peak = v;
    if (std::sscanf(line, "RssAnon: %llu kB", &v) == 1) s.anon = v;
    if (std::sscanf(line, "RssFile: %llu kB", &v) == 1) s.file = v;
  }
  std::fclose(f);
  return s;
}

void reset_peak_rss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

// The largest anonymous and file-backed resident sets seen every 2 ms until finish().
class Sampler {
 public:
  Sampler() : thread_([this] { run(); }) {}
  Status3 finish() {
    stop_ = true;
    thread_.join();
    take(status_kib());
    return peak_;
  }

 private:
  void take(const Status3& s) {
    peak_.anon = std::max(peak_.anon, s.anon);
    peak_.file = std::max(peak_.file, s.file);
  }
  void run() {
    while (!stop_.load()) {
      take(status_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Status3 peak_ = status_kib();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the named rebuild; false for a name that is none.
bool run_side(const std::string& side, StorageEngine& engine) {
  if (side == "scalar") {
    must(engine.rebuild_scalar_index(), "rebuild_scalar_index");
  } else if (side == "derived") {
    must(rebuild_derived_indexes_with_report(engine), "derived rebuild");
  } else if (side == "text") {
    must(rebuild_text_index_with_report(engine), "text rebuild");
  } else if (side == "sparse") {
    must(rebuild_sparse_index_with_report(engine), "sparse rebuild");
  } else if (side == "vector") {
    must(engine.rebuild_vector_index(), "rebuild_vector_index");
  } else {
    return false;
  }
  return true;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  if (argc != 3) {
    std::fprintf(stderr, "usage: rebuild_paths_bench DIR scalar|derived|text|sparse|vector\n");
    return 2;
  }
  const std::string side = argv[2];
  // As the Python module's connect opens a folder.
  Config config = Config::from_env();
  config.storage_path = argv[1];
  config.memory_limit.reset();
  const Embedded h = must(Embedded::open_with_config(config), "open");
  const std::shared_ptr<StorageEngine> engine = must(h.engine_handle(), "engine");
  const Status3 opened = status_kib();
  reset_peak_rss();
  Sampler sampler;
  const auto start = Clock::now();
  if (!run_side(side, *engine)) {
    std::fprintf(stderr, "unknown side %s\n", side.c_str());
    return 2;
  }
  const double seconds = seconds_since(start);
  const Status3 sampled = sampler.finish();
  const Status3 after = status_kib();
  std::printf(
      "{\"side\": \"rebuild_%s\", \"open_rss_kib\": %llu, \"peak_kib\": %llu, \"seconds\": %.3f, \"result\": true, "
      "\"open_anon_kib\": %llu, \"peak_anon_kib\": %llu, \"open_file_kib\": %llu, \"peak_file_kib\": %llu, "
      "\"load\": \"%s\"}\n",
      side.c_str(), (unsigned long long)opened.rss, (unsigned long long)after.peak, seconds,
      (unsigned long long)opened.anon, (unsigned long long)sampled.anon, (unsigned long long)opened.file,
      (unsigned long long)sampled.file, load_average().c_str());
  std::fflush(stdout);
  h.close();
  return 0;
}
