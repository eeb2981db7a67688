// Search through the handle's pipeline on data shared with the peers' driver
// (bench/search_peers.py runs LanceDB, Chroma, Qdrant local, bm25s and tantivy on the same
// files and compares the tables). Three modes:
//
//   search_peers_bench dump DIR [records=100000] [queries=200]
//       writes the data: vectors.f32, queries.f32 (little-endian 384-float rows), payloads.txt,
//       tokens.txt (each payload as the index tokeniser cuts it, blank-separated), tier.txt,
//       text2.txt and text5.txt (queries of 2 and 5 distinct words), meta.txt. The driver adds
//       the exact truth (truth_all.i32, truth_a.i32, ...: 10 record numbers per query).
//   search_peers_bench run DIR [runs=3] [queries=all]
//       loads every record into a fresh handle (in-memory backend) and prints one JSON line per
//       measure with the figures of each run, plus recall and the extra memory of a search.
//   search_peers_bench loop DIR KIND[,KIND...] [seconds=20] [THREADS[,THREADS...]=1]
//       loads, prints its pid, then repeats each kind of search (vector, filter-a, filter-b,
//       filter-c, bm25-2, bm25-5, hybrid; the dense leg's steps: index-K, the index's own
//       search for K candidates; fetch-K, that and reading the K records; coaccess, the search
//       for 10 and recording their co-access) and prints its rate: a target for a profiler, and
//       the pipeline's share of a search.
//   search_peers_bench quality DIR [records=10000]
//       loads the first records alone and writes quality_quelmdb.txt: for each text query, its
//       top 100 (record number and score, the float's bits too), for the driver to set against
//       bm25s.
//
// Records: 384-float clustered vectors (clustered_data.h), 50-word skewed payloads and 10
// metadata fields (memory_records.h, with the null `parent` replaced by `tier`: "a" on 1% of
// the records, "b" on 5%, "c" on 30%, "d" on the rest), namespace "agent/main".
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "clustered_data.h"
#include "db/embedded.h"
#include "db/search_legs.h"
#include "db/tokenizer.h"
#include "model/vector.h"
#include "storage/engine/storage_engine.h"
#include "memory_records.h"

// While counting is on: bytes allocated by operator new less bytes freed, and their high-water
// mark: what one search holds at its most. Off, the counting costs one relaxed load per call
// (on, malloc_usable_size alone costs a search about 5%, so rates are taken with it off).
// Blocks allocated before the count began and freed during it lower the figure a little.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  const int64_t now = g_held.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                      int64_t(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(size_t(a), (std::max<size_t>(n, 1) + size_t(a) - 1) / size_t(a) * size_t(a));
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed))
    g_held.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { operator delete(p); }

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;
constexpr size_t kDim = 384;
constexpr const char* kNamespace = "agent/main";
constexpr const char* kTiers[] = {"a", "b", "c"};  // 1%, 5%, 30% of the records

std::string tier_of(size_t i) {
  const uint64_t h = (uint64_t(i) * 2654435761u) % 100;
  return h < 1 ? "a" : h < 6 ? "b" : h < 36 ? "c" : "d";
}

void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
}

std::vector<float> read_floats(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    std::exit(1);
  }
  std::vector<float> v(size_t(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return v;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    std::exit(1);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ten record numbers per query, as the driver writes them.
std::vector<std::vector<uint64_t>> read_truth(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (run search_peers.py truth first)\n", p.c_str());
    std::exit(1);
  }
  std::vector<int32_t> flat(size_t(in.tellg()) / sizeof(int32_t));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(flat.data()), std::streamsize(flat.size() * sizeof(int32_t)));
  std::vector<std::vector<uint64_t>> truth(flat.size() / 10);
  for (size_t i = 0; i < flat.size(); ++i) truth[i / 10].push_back(uint64_t(flat[i]));
  return truth;
}

// `count` distinct words of the 500 most frequent, for query `q`.
std::string query_words(const std::vector<std::string>& words, size_t q, size_t count) {
  std::mt19937_64 rng(q * 31 + count);
  std::uniform_int_distribution<size_t> pick(0, 499);
  std::vector<size_t> chosen;
  while (chosen.size() < count) {
    const size_t w = pick(rng);
    if (std::find(chosen.begin(), chosen.end(), w) == chosen.end()) chosen.push_back(w);
  }
  std::string text;
  for (size_t w : chosen) text += (text.empty() ? "" : " ") + words[w];
  return text;
}

int dump(const fs::path& dir, size_t n, size_t nq) {
  fs::create_directories(dir);
  std::mt19937 gen(kClusteredSeed);
  const std::vector<float> centres = cluster_centres(100, kDim, gen);
  write_floats(dir / "vectors.f32", clustered(n, gen, centres, 100, 0.3f));
  write_floats(dir / "queries.f32", clustered(nq, gen, centres, 100, 0.3f));
  std::mt19937_64 rng(7);
  const std::vector<std::string> words = vocabulary(rng, 5000);
  std::ofstream payloads(dir / "payloads.txt"), tokens(dir / "tokens.txt"), tiers(dir / "tier.txt");
  for (size_t i = 0; i < n; ++i) {
    const MemoryRecord r = make_record(rng, words, i);
    payloads << r.payload << '\n';
    std::string line;
    for (const std::string& t : tokenize(r.payload)) line += (line.empty() ? "" : " ") + t;
    tokens << line << '\n';
    tiers << tier_of(i) << '\n';
  }
  std::ofstream text2(dir / "text2.txt"), text5(dir / "text5.txt");
  for (size_t q = 0; q < nq; ++q) {
    text2 << query_words(words, q, 2) << '\n';
    text5 << query_words(words, q, 5) << '\n';
  }
  std::ofstream(dir / "meta.txt") << n << ' ' << nq << ' ' << kDim << '\n';
  std::printf("dumped %zu records and %zu queries to %s\n", n, nq, dir.c_str());
  return 0;
}

struct Shared {
  std::vector<float> vectors, queries;
  std::vector<std::string> payloads, tiers, text2, text5;
  size_t n = 0, nq = 0;
};

Shared read_shared(const fs::path& dir) {
  Shared s;
  s.vectors = read_floats(dir / "vectors.f32");
  s.queries = read_floats(dir / "queries.f32");
  s.payloads = read_lines(dir / "payloads.txt");
  s.tiers = read_lines(dir / "tier.txt");
  s.text2 = read_lines(dir / "text2.txt");
  s.text5 = read_lines(dir / "text5.txt");
  s.n = s.payloads.size();
  s.nq = s.queries.size() / kDim;
  return s;
}

// The records of the shared files, rebuilt with the same generator so that the metadata match
// what was dumped; payloads and vectors come from the files.
Embedded load(const fs::path& db_dir, const Shared& s, size_t n) {
  fs::remove_all(db_dir);
  Config c;
  c.storage_path = db_dir.string();
  c.backend = BackendKind::InMemory;
  c.file_lock_timeout_ms = 0;
  c.memory_pressure_ratio = 1.0;
  // One put_batch call: each call ends by rebuilding the derived indexes from every stored
  // record, so loading by many calls costs time quadratic in the records.
  c.batch_size = 999;
  Embedded db = must(Embedded::open_with_config(c), "open");
  std::mt19937_64 rng(7);
  const std::vector<std::string> words = vocabulary(rng, 5000);
  std::vector<MemoryInput> inputs;
  for (size_t i = 0; i < n; ++i) {
    MemoryRecord r = make_record(rng, words, i);
    r.metadata.erase("parent");
    r.metadata["tier"] = Value::string(s.tiers[i]);
    MemoryInput in;
    in.namespace_ = r.namespace_;
    in.key = r.key;
    in.payload = s.payloads[i];
    in.metadata = std::move(r.metadata);
    in.vector = std::vector<float>(s.vectors.begin() + ptrdiff_t(i * kDim), s.vectors.begin() + ptrdiff_t((i + 1) * kDim));
    inputs.push_back(std::move(in));
  }
  must(db.put_batch(std::move(inputs)), "put_batch");
  return db;
}

uint64_t record_number(const MemorySearchHit& h) { return std::stoull(h.record.key.substr(7)); }

MemorySearchRequest vector_request(const Shared& s, size_t q) {
  MemorySearchRequest r;
  r.namespace_ = kNamespace;
  r.query_vector.assign(s.queries.begin() + ptrdiff_t(q * kDim), s.queries.begin() + ptrdiff_t((q + 1) * kDim));
  r.distance_metric = DistanceMetric::Euclidean;
  r.top_k = 10;
  return r;
}

MemorySearchRequest filtered_request(const Shared& s, size_t q, const char* tier) {
  MemorySearchRequest r = vector_request(s, q);
  r.filters = {{"tier", Value::string(tier)}};
  return r;
}

MemorySearchRequest text_request(const std::vector<std::string>& texts, size_t q) {
  MemorySearchRequest r;
  r.namespace_ = kNamespace;
  r.text_query = texts[q];
  r.top_k = 10;
  return r;
}

MemorySearchRequest hybrid_request(const Shared& s, size_t q) {
  MemorySearchRequest r = vector_request(s, q);
  r.text_query = s.text2[q];
  return r;
}

using MakeRequest = std::function<MemorySearchRequest(size_t)>;

double recall(const Embedded& db, size_t nq, const MakeRequest& make, const std::vector<std::vector<uint64_t>>& truth) {
  size_t found = 0;
  for (size_t q = 0; q < nq; ++q) {
    for (const MemorySearchHit& h : must(db.search_page(make(q)), "search").hits)
      found += size_t(std::count(truth[q].begin(), truth[q].end(), record_number(h)));
  }
  return double(found) / double(nq * 10);
}

double qps(const Embedded& db, size_t nq, unsigned threads, const MakeRequest& make) {
  const auto t = Clock::now();
  parallel_for(nq, threads, [&](size_t q) { must(db.search_page(make(q)), "search"); });
  return double(nq) / seconds_since(t);
}

std::pair<double, double> p50_p99_ms(const Embedded& db, size_t nq, const MakeRequest& make) {
  std::vector<double> ms;
  for (size_t q = 0; q < nq; ++q) {
    const auto t = Clock::now();
    must(db.search_page(make(q)), "search");
    ms.push_back(seconds_since(t) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The most bytes one search held at once beyond what was held before it.
int64_t peak_extra_bytes(const Embedded& db, size_t nq, const MakeRequest& make) {
  int64_t worst = 0;
  for (size_t q = 0; q < nq; ++q) {
    MemorySearchRequest r = make(q);
    g_held.store(0);
    g_peak.store(0);
    g_counting.store(true);
    must(db.search_page(std::move(r)), "search");
    g_counting.store(false);
    worst = std::max(worst, g_peak.load());
  }
  return worst;
}

void emit(const char* measure, const std::vector<double>& runs, const char* unit) {
  std::printf("{\"side\": \"quelmdb\", \"measure\": \"%s\", \"unit\": \"%s\", \"runs\": [", measure, unit);
  for (size_t i = 0; i < runs.size(); ++i) std::printf("%s%.4f", i ? ", " : "", runs[i]);
  std::printf("], \"load\": \"%s\"}\n", load_average().c_str());
  std::fflush(stdout);
}

// A record put with a word no other holds is found by that word as soon as put returns.
bool visible_on_return(const Embedded& db) {
  MemoryInput in;
  in.namespace_ = kNamespace;
  in.key = "visibility-probe";
  in.payload = "zzqvisibilityprobe appears once";
  must(db.put(std::move(in)), "put");
  MemorySearchRequest r;
  r.namespace_ = kNamespace;
  r.text_query = "zzqvisibilityprobe";
  const SearchPage page = must(db.search_page(std::move(r)), "search");
  const bool found = page.hits.size() == 1 && page.hits[0].record.key == "visibility-probe";
  must(db.delete_(kNamespace, "visibility-probe"), "delete");
  return found;
}

int run(const fs::path& dir, int runs, size_t max_queries) {
  const Shared s = read_shared(dir);
  const size_t nq = std::min(s.nq, max_queries);
  const fs::path db_dir = fs::temp_directory_path() / "quelm_search_peers_bench";
  auto t = Clock::now();
  Embedded db = load(db_dir, s, s.n);
  emit("load", {seconds_since(t)}, "s");
  const auto vec = [&](size_t q) { return vector_request(s, q); };
  emit("recall vector", {recall(db, nq, vec, read_truth(dir / "truth_all.i32"))}, "recall@10");
  emit("extra memory vector", {double(peak_extra_bytes(db, nq, vec)) / 1024.0}, "KiB");
  for (const char* tier : kTiers) {
    const std::string name = std::string("recall filter ") + tier;
    const auto make = [&s, tier](size_t q) { return filtered_request(s, q, tier); };
    emit(name.c_str(), {recall(db, nq, make, read_truth(dir / ("truth_" + std::string(tier) + ".i32")))},
         "recall@10");
    const std::string mem = std::string("extra memory filter ") + tier;
    emit(mem.c_str(), {double(peak_extra_bytes(db, nq, make)) / 1024.0}, "KiB");
  }
  emit("visible on return", {visible_on_return(db) ? 1.0 : 0.0}, "yes=1");
  std::vector<std::vector<double>> f(3);
  std::vector<double> v1, v4, t2, t5, h50, h99;
  for (int r = 0; r < runs; ++r) {
    v1.push_back(qps(db, nq, 1, vec));
    v4.push_back(qps(db, nq, 4, vec));
    for (size_t i = 0; i < 3; ++i)
      f[i].push_back(qps(db, nq, 1, [&, i](size_t q) { return filtered_request(s, q, kTiers[i]); }));
    t2.push_back(qps(db, nq, 1, [&](size_t q) { return text_request(s.text2, q); }));
    t5.push_back(qps(db, nq, 1, [&](size_t q) { return text_request(s.text5, q); }));
    const auto [p50, p99] = p50_p99_ms(db, nq, [&](size_t q) { return hybrid_request(s, q); });
    h50.push_back(p50);
    h99.push_back(p99);
  }
  emit("vector 1 thread", v1, "queries/s");
  emit("vector 4 threads", v4, "queries/s");
  emit("filter a", f[0], "queries/s");
  emit("filter b", f[1], "queries/s");
  emit("filter c", f[2], "queries/s");
  emit("bm25 2 words", t2, "queries/s");
  emit("bm25 5 words", t5, "queries/s");
  emit("hybrid p50", h50, "ms");
  emit("hybrid p99", h99, "ms");
  // Our BM25 top 10 on all records, for the driver to set beside bm25s's.
  std::ofstream top(dir / "bm25_top_quelmdb.txt");
  for (const auto* texts : {&s.text2, &s.text5}) {
    for (size_t q = 0; q < nq; ++q) {
      for (const MemorySearchHit& h : must(db.search_page(text_request(*texts, q)), "search").hits)
        top << record_number(h) << ' ';
      top << '\n';
    }
  }
  db.close();
  fs::remove_all(db_dir);
  return 0;
}

// One kind of search repeated for `seconds` on `threads` threads; "index-K" is the vector index's own search for K
// candidates, without the pipeline around it. Returns queries per second, or a negative
// figure for an unknown kind.
double repeat_kind(const Embedded& db, const Shared& s, const std::string& kind, double seconds, unsigned threads) {
  const std::map<std::string, MakeRequest> kinds = {
      {"vector", [&](size_t q) { return vector_request(s, q); }},
      {"filter-a", [&](size_t q) { return filtered_request(s, q, "a"); }},
      {"filter-b", [&](size_t q) { return filtered_request(s, q, "b"); }},
      {"filter-c", [&](size_t q) { return filtered_request(s, q, "c"); }},
      {"bm25-2", [&](size_t q) { return text_request(s.text2, q); }},
      {"bm25-5", [&](size_t q) { return text_request(s.text5, q); }},
      {"hybrid", [&](size_t q) { return hybrid_request(s, q); }},
  };
  const std::shared_ptr<StorageEngine> engine = must(db.engine_handle(), "engine");
  // The dense leg's steps one by one: the index's search for K candidates ("index-K"), then
  // the reading and decoding of those K records ("fetch-K"), or the co-access recording of
  // the first 10 ("coaccess").
  const auto steps = [&](uint64_t k, bool fetch, bool co_access) {
    return [&engine, &s, &db, k, fetch, co_access](size_t q) {
      const std::span<const float> query(&s.queries[q * kDim], kDim);
      const std::vector<Scored> scored = engine->index()->search(query, ALL_BITSET, k, nullptr, DistanceMetric::Euclidean).value();
      std::vector<u128> ids;
      for (const Scored& sc : scored) ids.push_back(sc.id);
      if (fetch) {
        const NodesById nodes = must(search_nodes_by_id(*engine, ids), "get_many");
        size_t visible = 0;
        for (const auto& [id, node] : nodes) visible += visible_search_record(node, kNamespace, {}, db.clock()) ? 1 : 0;
        if (visible == 0) return false;
      }
      if (co_access) {
        ids.resize(std::min<size_t>(ids.size(), 10));
        engine->note_read_together(ids);
      }
      return !scored.empty();
    };
  };
  std::function<bool(size_t)> step;
  if (kind.starts_with("index-")) step = steps(std::stoull(kind.substr(6)), false, false);
  if (kind.starts_with("fetch-")) step = steps(std::stoull(kind.substr(6)), true, false);
  if (kind == "coaccess") step = steps(10, false, true);
  const auto make = kinds.find(kind);
  if (make == kinds.end() && !step) return -1;
  const auto t = Clock::now();
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  parallel_for(threads, threads, [&](size_t) {
    while (seconds_since(t) < seconds) {
      const size_t q = done.fetch_add(1) % s.nq;
      if (step) {
        if (!step(q)) failed = true;
      } else {
        must(db.search_page(make->second(q)), "search");
      }
    }
  });
  return failed ? -1 : double(done.load()) / seconds_since(t);
}

// For a profiler, and for the pipeline's share of a search: loads, prints its pid, then
// repeats each of the comma-separated kinds for `seconds` on each of the thread counts.
int loop(const fs::path& dir, const std::string& kinds, double seconds, const std::string& thread_counts) {
  const Shared s = read_shared(dir);
  const fs::path db_dir = fs::temp_directory_path() / "quelm_search_peers_loop";
  Embedded db = load(db_dir, s, s.n);
  std::printf("loaded, pid %d, load %s\n", int(::getpid()), load_average().c_str());
  std::fflush(stdout);
  std::stringstream counts(thread_counts);
  for (std::string count; std::getline(counts, count, ',');) {
    const unsigned threads = unsigned(std::stoul(count));
    std::stringstream list(kinds);
    for (std::string kind; std::getline(list, kind, ',');) {
      const double rate = repeat_kind(db, s, kind, seconds, threads);
      if (rate < 0) return 2;
      std::printf("%s, %u threads: %.1f queries/s, load %s\n", kind.c_str(), threads, rate, load_average().c_str());
      std::fflush(stdout);
    }
  }
  db.close();
  fs::remove_all(db_dir);
  return 0;
}

int quality(const fs::path& dir, size_t n) {
  const Shared s = read_shared(dir);
  n = std::min(n, s.n);
  const fs::path db_dir = fs::temp_directory_path() / "quelm_search_peers_quality";
  Embedded db = load(db_dir, s, n);
  std::ofstream out(dir / "quality_quelmdb.txt");
  for (const auto* texts : {&s.text2, &s.text5}) {
    for (size_t q = 0; q < s.nq; ++q) {
      out << "Q " << (*texts)[q] << '\n';
      MemorySearchRequest r = text_request(*texts, q);
      r.top_k = 100;  // scores of more records than the top 10 to set against bm25s's
      for (const MemorySearchHit& h : must(db.search_page(std::move(r)), "search").hits) {
        char line[96];
        std::snprintf(line, sizeof line, "%llu %.9g %08X\n", static_cast<unsigned long long>(record_number(h)),
                      double(h.score), std::bit_cast<uint32_t>(h.score));
        out << line;
      }
    }
  }
  db.close();
  fs::remove_all(db_dir);
  std::printf("quality: %zu records, %zu queries of 2 and of 5 words written to quality_quelmdb.txt\n", n, s.nq);
  return 0;
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm::bench;
  if (argc < 3) {
    std::fprintf(stderr, "usage: search_peers_bench dump|run|quality DIR [...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "dump")
    return dump(dir, argc > 3 ? std::stoull(argv[3]) : 100000, argc > 4 ? std::stoull(argv[4]) : 200);
  if (mode == "run") return run(dir, argc > 3 ? std::stoi(argv[3]) : 3, argc > 4 ? std::stoull(argv[4]) : SIZE_MAX);
  if (mode == "loop")
    return loop(dir, argc > 3 ? argv[3] : "vector", argc > 4 ? std::stod(argv[4]) : 20.0,
                argc > 5 ? argv[5] : "1");
  if (mode == "quality") return quality(dir, argc > 3 ? std::stoull(argv[3]) : 10000);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
