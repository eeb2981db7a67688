// Search through the handle's pipeline on one machine, without peers: vector search (recall@10
// against exact results, queries/s on 1 and 4 threads), filtered vector search at three
// selectivities, BM25 alone with 2- and 5-word queries, and hybrid (BM25 and vector fused) p50
// and p99 latency. Records: 384-float clustered vectors (clustered_data.h), 50-word payloads and
// 10 metadata fields (memory_records.h), in-memory backend.
//
//   search_bench [records=100000] [queries=200] [runs=3]
//
// Records are stored by put_batch in chunks of 999: a chunk of 1000 or more is written without
// indexing its vectors, and put_batch does not rebuild the vector index afterwards.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "clustered_data.h"
#include "db/embedded.h"
#include "memory_records.h"

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;
// Row stride of the flat float arrays: row i covers floats i * 384 up to, not including, (i + 1) *
// 384, so record 2 starts at float 768.
constexpr size_t kDim = 384;

struct Data {
  std::vector<float> vectors;
  std::vector<float> queries;
  // Filled by load(), not by main, so text requests can only be built after loading.
  std::vector<std::string> words;
  // truth[q] lists the record numbers of the exact top 10 for query q; recall() matches hits
  // against them.
  std::vector<std::vector<uint64_t>> truth;
};

// Needs n * kDim floats in data.vectors already. Whatever an earlier run left in dir is deleted
// first, so the count of stored records is n alone.
Embedded load(const fs::path& dir, size_t n, Data& data) {
  fs::remove_all(dir);
  Config c;
  c.storage_path = dir.string();
  c.backend = BackendKind::InMemory;
  c.file_lock_timeout_ms = 0;
  c.memory_pressure_ratio = 1.0;
  c.batch_size = 999;
  Embedded db = must(Embedded::open_with_config(c), "open");
  // One fixed-seed generator feeds the vocabulary and then each record in turn, so an extra draw
  // anywhere here changes all the records after it.
  std::mt19937_64 rng(7);
  data.words = vocabulary(rng, 5000);
  std::vector<MemoryInput> inputs;
  for (size_t i = 0; i < n; ++i) {
    MemoryRecord r = make_record(rng, data.words, i);
    MemoryInput in;
    in.namespace_ = r.namespace_;
    in.key = r.key;
    in.payload = r.payload;
    in.metadata = r.metadata;
    in.vector = std::vector<float>(data.vectors.begin() + ptrdiff_t(i * kDim), data.vectors.begin() + ptrdiff_t((i + 1) * kDim));
    inputs.push_back(std::move(in));
  }
  must(db.put_batch(std::move(inputs)), "put_batch");
  return db;
}

MemorySearchRequest vector_request(const Data& d, size_t q) {
  MemorySearchRequest r;
  r.namespace_ = "agent/main";
  r.query_vector.assign(d.queries.begin() + ptrdiff_t(q * kDim), d.queries.begin() + ptrdiff_t((q + 1) * kDim));
  r.distance_metric = DistanceMetric::Euclidean;
  r.top_k = 10;
  return r;
}

MemorySearchRequest text_request(const Data& d, size_t q, size_t words) {
  MemorySearchRequest r;
  r.namespace_ = "agent/main";
  // Seeding with q gives query q the same words in each run and on whichever thread builds it,
  // with no generator shared between threads. It also makes the 2-word query the first two words
  // of the 5-word query for the same q. A word may be drawn twice.
  std::mt19937_64 rng(q);
  std::uniform_int_distribution<size_t> pick(0, 499);  // words that occur
  std::string text;
  for (size_t i = 0; i < words; ++i) text += d.words[pick(rng)] + " ";
  r.text_query = text;
  r.top_k = 10;
  return r;
}

// Share of the nq * 10 true neighbours that were returned: 1900 matches over 200 queries give
// 0.95. A page with fewer than 10 hits loses recall, since the divisor stays the same.
double recall(const Embedded& db, const Data& d, size_t nq) {
  size_t found = 0;
  for (size_t q = 0; q < nq; ++q) {
    const SearchPage page = must(db.search_page(vector_request(d, q)), "search");
    for (const MemorySearchHit& h : page.hits) {
      // The record number follows a seven-character prefix in the key, so a change of key format
      // must be matched here.
      const uint64_t i = std::stoull(h.record.key.substr(7));
      found += std::count(d.truth[q].begin(), d.truth[q].end(), i);
    }
  }
  return double(found) / double(nq * 10);
}

// Queries per second over `nq` requests made by `make`, on `threads` threads.
double qps(const Embedded& db, size_t nq, unsigned threads, const std::function<MemorySearchRequest(size_t)>& make) {
  const auto t = Clock::now();
  // The clock covers building each request as well as searching. With several threads make is
  // called concurrently, so it may only read shared data.
  parallel_for(nq, threads, [&](size_t q) { must(db.search_page(make(q)), "search"); });
  return double(nq) / seconds_since(t);
}

// Times the requests one after another and needs nq of at least 1, as both figures index into ms.
std::pair<double, double> p50_p99_ms(const Embedded& db, size_t nq, const std::function<MemorySearchRequest(size_t)>& make) {
  std::vector<double> ms;
  for (size_t q = 0; q < nq; ++q) {
    const auto t = Clock::now();
    must(db.search_page(make(q)), "search");
    ms.push_back(seconds_since(t) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  // With 200 sorted samples these are ms[100] and ms[198], the second slowest. With 100 samples or
  // fewer the p99 is simply the slowest.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void row(const char* name, std::vector<double> runs, const char* unit) {
  const Spread s = spread_of(std::move(runs));
  std::printf("| %s | %.1f | %.1f | %.1f | %s |\n", name, s.min, s.median, s.max, unit);
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t n = argc > 1 ? std::stoull(argv[1]) : 100000;
  const size_t nq = argc > 2 ? std::stoull(argv[2]) : 200;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  Data d;
  std::mt19937 gen(kClusteredSeed);
  // Centres, records and queries are drawn in this order from one generator, so queries fall in
  // the records' clusters without repeating their draws. Changing n therefore changes the queries
  // too.
  const std::vector<float> centres = cluster_centres(100, kDim, gen);
  d.vectors = clustered(n, gen, centres, 100, 0.3f);
  d.queries = clustered(nq, gen, centres, 100, 0.3f);
  d.truth = exact_top_k(d.vectors, n, d.queries, nq, kDim, 10, 4);
  const fs::path dir = fs::temp_directory_path() / "quelm_search_bench";
  // Started after the vectors and exact results are ready; the load time still includes generating
  // payloads and metadata.
  const auto t = Clock::now();
  Embedded db = load(dir, n, d);
  std::printf("search_bench: %zu records loaded in %.1f s, %zu queries, %d runs, load %s\n", n, seconds_since(t), nq,
              runs, load_average().c_str());
  std::printf("recall@10 of vector search: %.3f\n\n| measure | min | median | max | unit |\n|---|---|---|---|---|\n",
              recall(db, d, nq));
  auto vec = [&](size_t q) { return vector_request(d, q); };
  auto filtered = [&](const char* field, Value value) {
    // The returned lambda outlives this call, so field and value are captured by copy; only d,
    // which lives in main, is held by reference.
    return [&d, field, value](size_t q) {
      MemorySearchRequest r = vector_request(d, q);
      r.filters = {{field, value}};
      return r;
    };
  };
  std::vector<double> v1, v4, f01, f27, f50, t2, t5, h50, h99;
  // Each round takes every measure once, so a passing change in machine load touches one sample of
  // several measures instead of all samples of one.
  for (int run = 0; run < runs; ++run) {
    v1.push_back(qps(db, nq, 1, vec));
    v4.push_back(qps(db, nq, 4, vec));
    f01.push_back(qps(db, nq, 1, filtered("user", Value::string("user-7"))));             // 0.1%
    f27.push_back(qps(db, nq, 1, filtered("category", Value::string("category-3"))));     // 2.7%
    f50.push_back(qps(db, nq, 1, filtered("done", Value::boolean(true))));                // 50%
    t2.push_back(qps(db, nq, 1, [&](size_t q) { return text_request(d, q, 2); }));
    t5.push_back(qps(db, nq, 1, [&](size_t q) { return text_request(d, q, 5); }));
    const auto [p50, p99] = p50_p99_ms(db, nq, [&](size_t q) {
      MemorySearchRequest r = text_request(d, q, 2);
      // Setting a query vector beside the text makes the request hybrid; namespace and top_k come
      // from text_request.
      r.query_vector = vector_request(d, q).query_vector;
      r.distance_metric = DistanceMetric::Euclidean;
      return r;
    });
    h50.push_back(p50);
    h99.push_back(p99);
  }
  row("vector top 10, 1 thread", v1, "queries/s");
  row("vector top 10, 4 threads", v4, "queries/s");
  row("vector, filter of 0.1%", f01, "queries/s");
  row("vector, filter of 2.7%", f27, "queries/s");
  row("vector, filter of 50%", f50, "queries/s");
  row("BM25, 2 words", t2, "queries/s");
  row("BM25, 5 words", t5, "queries/s");
  // Min, median and max here are taken over the per-run p50 values, not over single searches.
  row("hybrid p50", h50, "ms");
  row("hybrid p99", h99, "ms");
  // The handle is closed before its storage directory is removed.
  db.close();
  std::filesystem::remove_all(dir);
  return 0;
}
