// The C++ side of the Python benchmarks (bench/python_put_bench.py, bench/python_records_bench.py,
// bench/python_listing_bench.py): it writes the records every side loads, and times the handle's
// own calls on them, so that the Python module is measured against the handle it wraps and the
// purge against the engine deletes it is built on.
//
//   handle_batch_bench dump DATA N DIM WORDS PAYLOAD_BYTES
//       DATA/vectors.f32: N rows of DIM clustered floats (clustered_data.h's seed, 100 centres,
//       spread 1.0), row after row; DATA/payloads.txt: one payload a line, WORDS words from a
//       5,000-word vocabulary (memory_records.h), cut or padded to PAYLOAD_BYTES when that is
//       not 0. The metadata is not written: every side computes it from the row number
//       (record_metadata below and bench_records.py agree field by field).
//   handle_batch_bench put DB DATA FIRST COUNT DIM FIELDS BATCH
//       put_batch of rows [FIRST, FIRST + COUNT) in calls of BATCH into the database at DB
//       (the default persistent backend, Config::from_env as connect reads it).
//   handle_batch_bench open DB
//       Embedded::open_with_config of DB, timed alone.
//   handle_batch_bench purge DB purge|delete
//       purge_expired on the database, or the engine's deletes of the ids it would purge (the
//       expiring rows, every tenth), with the clock one day ahead.
//
// Each timed command prints one JSON line: seconds, the resident set before the call and its
// peak during it (KiB, the mark reset just before), and the command's own figures.
#include <malloc.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "clustered_data.h"
#include "db/embedded.h"
#include "db/node_id.h"
#include "memory_records.h"

namespace quelm::bench {
namespace {

constexpr const char* kNamespace = "bench";
// Every tenth row expires (ttl_ms below) in the database the purge commands work on.
constexpr size_t kExpiringEvery = 10;
constexpr uint64_t kExpiringTtlMs = 60'000;
constexpr uint64_t kDayMs = 86'400'000;

struct Rss {
  uint64_t now = 0, peak = 0;  // KiB: VmRSS and VmHWM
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
// The heap's free memory back to the system, then the high-water mark set to the resident set
// now, so that the next peak counts what the timed call allocates.
void reset_peak_rss() {
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// CPU seconds of every thread of the process (the wall time stretches with the machine's load).
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The metadata of row i, its first `fields` entries (at most 10). "bucket" takes 100 values,
// so an equality filter on it admits 1% of the rows.
Metadata record_metadata(size_t i, size_t fields) {
  char bucket[16];
  std::snprintf(bucket, sizeof bucket, "b%02zu", i % 100);
  static const char* const kLang[] = {"en", "de", "fr"};
  const std::pair<const char*, Value> all[] = {
      {"bucket", Value::string(bucket)},
      {"rank", Value::integer(int64_t(i))},
      {"score", Value::float64(double(i % 1000) / 1000.0)},
      {"source", Value::string("src-" + std::to_string(i % 10))},
      {"flag", Value::boolean(i % 2 == 0)},
      {"user", Value::string("user-" + std::to_string(i % 1000))},
      {"count", Value::integer(int64_t(i % 7919))},
      {"weight", Value::float64(double(i % 100) / 8.0)},
      {"lang", Value::string(kLang[i % 3])},
      {"day", Value::integer(int64_t(i % 365))},
  };
  Metadata m;
  for (size_t f = 0; f < fields && f < std::size(all); ++f) m.emplace(all[f].first, all[f].second);
  return m;
}

std::string record_key(size_t i) { return "key-" + std::to_string(i); }

Config handle_config(const std::string& db) {
  Config config = Config::from_env();
  config.storage_path = db;
  config.backend = BackendKind::Ostrel;
  return config;
}

int dump(const std::filesystem::path& data, size_t n, size_t dim, size_t words, size_t payload_bytes) {
  std::filesystem::create_directories(data);
  std::mt19937 gen(kClusteredSeed);
  const std::vector<float> centres = cluster_centres(100, dim, gen);
  const std::vector<float> v = clustered(n, gen, centres, 100, 1.0f);
  std::ofstream(data / "vectors.f32", std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                                               std::streamsize(v.size() * sizeof(float)));
  std::mt19937_64 rng(kClusteredSeed);
  const auto vocab = vocabulary(rng, 5000);
  std::ofstream out(data / "payloads.txt");
  for (size_t i = 0; i < n; ++i) {
    std::string p = payload(rng, vocab, words);
    while (payload_bytes != 0 && p.size() < payload_bytes) p += " " + payload(rng, vocab, words);
    if (payload_bytes != 0) p.resize(payload_bytes);
    out << p << '\n';
  }
  return out ? 0 : 1;
}

// Rows [first, first + count) as put inputs, built before any timing.
std::vector<MemoryInput> load_inputs(const std::filesystem::path& data, size_t first, size_t count, size_t dim,
                                     size_t fields, bool expiring) {
  std::ifstream vin(data / "vectors.f32", std::ios::binary);
  std::ifstream pin(data / "payloads.txt");
  vin.seekg(std::streamoff(first * dim * sizeof(float)));
  std::string line;
  for (size_t i = 0; i < first; ++i) std::getline(pin, line);
  std::vector<MemoryInput> inputs(count);
  for (size_t i = 0; i < count; ++i) {
    MemoryInput& in = inputs[i];
    const size_t row = first + i;
    in.namespace_ = kNamespace;
    in.key = record_key(row);
    if (!std::getline(pin, in.payload)) std::exit(2);
    in.metadata = record_metadata(row, fields);
    in.vector.emplace(dim);
    if (!vin.read(reinterpret_cast<char*>(in.vector->data()), std::streamsize(dim * sizeof(float)))) std::exit(2);
    if (expiring && row % kExpiringEvery == 0) in.ttl_ms = kExpiringTtlMs;
  }
  return inputs;
}

int put(const std::string& db, const std::filesystem::path& data, size_t first, size_t count, size_t dim,
        size_t fields, size_t batch, bool expiring) {
  std::vector<MemoryInput> inputs = load_inputs(data, first, count, dim, fields, expiring);
  const Embedded h = must(Embedded::open_with_config(handle_config(db)), "open");
  reset_peak_rss();
  const Rss before = rss_kib();
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  size_t written = 0;
  for (size_t at = 0; at < inputs.size(); at += batch) {
    std::vector<MemoryInput> part(std::make_move_iterator(inputs.begin() + ptrdiff_t(at)),
                                  std::make_move_iterator(inputs.begin() + ptrdiff_t(std::min(at + batch, inputs.size()))));
    written += must(h.put_batch(std::move(part)), "put_batch").size();
  }
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  const Rss after = rss_kib();
  const OperationalMetrics m = h.operational_metrics();
  const auto close_start = Clock::now();
  h.close();
  const double close_seconds = seconds_since(close_start);
  if (written != count) {
    std::fprintf(stderr, "put_batch returned %zu records for %zu inputs\n", written, count);
    return 1;
  }
  std::printf(
      "{\"seconds\": %.4f, \"cpu_seconds\": %.4f, \"close_seconds\": %.4f, \"rss_before_kib\": %llu, \"peak_kib\": %llu, "
      "\"ann_rebuild_ms\": %llu, \"derived_rebuild_ms\": %llu, \"text_index_rebuild_ms\": %llu, \"load\": \"%s\"}\n",
      seconds, cpu, close_seconds, (unsigned long long)before.now, (unsigned long long)after.peak,
      (unsigned long long)m.ann_rebuild_ms, (unsigned long long)m.derived_rebuild_ms,
      (unsigned long long)m.text_index_rebuild_ms, load_average().c_str());
  return 0;
}

int open_db(const std::string& db) {
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  const Embedded h = must(Embedded::open_with_config(handle_config(db)), "open");
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  h.close();
  std::printf("{\"seconds\": %.4f, \"cpu_seconds\": %.4f, \"load\": \"%s\"}\n", seconds, cpu,
              load_average().c_str());
  return 0;
}

// The handle's clock is a plain function: the purge's runs a day ahead of the real one.
uint64_t g_clock_ahead = 0;
uint64_t clock_ahead() { return g_clock_ahead; }

int purge(const std::string& db, const std::string& how, size_t rows) {
  Embedded h = must(Embedded::open_with_config(handle_config(db)), "open");
  const ClockMs real_clock = h.clock();
  g_clock_ahead = h.now() + kDayMs;
  h.set_clock(&clock_ahead);
  const std::shared_ptr<StorageEngine> engine = must(h.engine_handle(), "engine");
  std::vector<u128> ids;
  for (size_t i = 0; i < rows; i += kExpiringEvery) ids.push_back(memory_node_id(kNamespace, record_key(i)));
  reset_peak_rss();
  const Rss before = rss_kib();
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  uint64_t removed = 0;
  if (how == "purge") {
    removed = must(h.purge_expired(), "purge_expired");
  } else {
    for (u128 id : ids) must(engine->del(id, "bench"), "del");
    removed = ids.size();
  }
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  const Rss after = rss_kib();
  // Counted at the real time, when the expiring records would still be live: a record the
  // purge missed shows here.
  h.set_clock(real_clock);
  const uint64_t left = must(h.count(kNamespace, std::nullopt), "count");
  h.close();
  std::printf("{\"seconds\": %.4f, \"cpu_seconds\": %.4f, \"removed\": %llu, \"left\": %llu, \"rss_before_kib\": %llu, \"peak_kib\": %llu, "
              "\"load\": \"%s\"}\n",
              seconds, cpu, (unsigned long long)removed, (unsigned long long)left, (unsigned long long)before.now,
              (unsigned long long)after.peak, load_average().c_str());
  if (removed != ids.size() || left != rows - ids.size()) {
    std::fprintf(stderr, "%s removed %llu and left %llu of %zu rows; expected %zu and %zu\n", how.c_str(),
                 (unsigned long long)removed, (unsigned long long)left, rows, ids.size(), rows - ids.size());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm::bench;
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](size_t i) { return size_t(std::strtoull(a.at(i).c_str(), nullptr, 10)); };
  if (a.size() == 6 && a[0] == "dump") return dump(a[1], num(2), num(3), num(4), num(5));
  if (a.size() == 8 && a[0] == "put") return put(a[1], a[2], num(3), num(4), num(5), num(6), num(7), false);
  // put-expiring: as put, every tenth row with a time to live (the purge commands' database).
  if (a.size() == 8 && a[0] == "put-expiring") return put(a[1], a[2], num(3), num(4), num(5), num(6), num(7), true);
  if (a.size() == 2 && a[0] == "open") return open_db(a[1]);
  if (a.size() == 4 && a[0] == "purge" && (a[2] == "purge" || a[2] == "delete")) return purge(a[1], a[2], num(3));
  std::fprintf(stderr,
               "usage: handle_batch_bench dump DATA N DIM WORDS PAYLOAD_BYTES\n"
               "       handle_batch_bench put|put-expiring DB DATA FIRST COUNT DIM FIELDS BATCH\n"
               "       handle_batch_bench open DB\n"
               "       handle_batch_bench purge DB purge|delete ROWS\n");
  return 2;
}
