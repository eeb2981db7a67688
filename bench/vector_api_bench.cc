// The handle's direct vector search and the searches built over the pipeline, each against what
// it is made of, in the same process and run: search_vector against the index's own search over
// the same store (the handle's engine slot, segment lock and conversion) and against the index's
// search from memory alone (which does not read the vectors from segment 0), similar_to_key against get plus
// search_vector of the same key, explain_memory_search of a hybrid query against search_page of
// the same request, search_multi over 5 namespaces against the five search_page calls. The two
// sides of each pair alternate within every run, the first side switching from run to run.
//
//   vector_api_bench [records=100000] [queries=200] [runs=3] [dump_dir]
//
// With dump_dir the bench also writes the data (base.f32, queries.f32, truth.u64, shape) for
// bench/vector_api_bench_hnswlib.py and then serves it: for each line read on stdin it measures
// search_vector once more and prints "qps <queries/s>", so that the driver can alternate it with
// hnswlib's knn_query at the same recall, both pinned to the same cores.
//
// Records: 384-float clustered vectors (cosine, the engine's metric), 50-word payloads and 10
// metadata fields, spread over 5 namespaces, in-memory backend, loaded by put_batch in chunks of
// 999 (a chunk of 1000 or more is stored without indexing its vectors).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "clustered_data.h"
#include "db/embedded.h"
#include "db/node_id.h"
#include "index/kernels.h"
#include "memory_records.h"

namespace quelm::bench {
namespace {

namespace fs = std::filesystem;
constexpr size_t kDim = 384;
constexpr size_t kNamespaces = 5;
constexpr size_t kTopK = 10;

struct Data {
  size_t n = 0, nq = 0;
  std::vector<float> vectors, queries;
  std::vector<std::string> words;
  std::vector<std::vector<uint64_t>> truth;  // cosine, nearest first
};

std::string ns_of(size_t i) { return "agent/ns" + std::to_string(i % kNamespaces); }
std::string key_of(size_t i) { return "memory-" + std::to_string(i); }
std::span<const float> row_of(const std::vector<float>& v, size_t i) { return {&v[i * kDim], kDim}; }

Embedded load(const fs::path& dir, const Data& d) {
  fs::remove_all(dir);
  Config c;
  c.storage_path = dir.string();
  c.backend = BackendKind::InMemory;
  c.file_lock_timeout_ms = 0;
  c.memory_pressure_ratio = 1.0;
  c.batch_size = 999;
  Embedded db = must(Embedded::open_with_config(c), "open");
  std::mt19937_64 rng(7);
  std::vector<MemoryInput> inputs;
  for (size_t i = 0; i < d.n; ++i) {
    MemoryRecord r = make_record(rng, d.words, i);
    MemoryInput in;
    in.namespace_ = ns_of(i);
    in.key = key_of(i);
    in.payload = r.payload;
    in.metadata = r.metadata;
    const std::span<const float> v = row_of(d.vectors, i);
    in.vector = std::vector<float>(v.begin(), v.end());
    inputs.push_back(std::move(in));
  }
  must(db.put_batch(std::move(inputs)), "put_batch");
  return db;
}

// The k nearest by cosine similarity, nearest first.
std::vector<std::vector<uint64_t>> cosine_truth(const Data& d, unsigned threads) {
  std::vector<float> norms(d.n);
  const auto& kern = kernels();
  for (size_t j = 0; j < d.n; ++j) norms[j] = std::sqrt(kern.f32_dot_product(row_of(d.vectors, j), row_of(d.vectors, j)));
  std::vector<std::vector<uint64_t>> truth(d.nq);
  parallel_for(d.nq, threads, [&](size_t q) {
    std::vector<std::pair<float, uint64_t>> s(d.n);
    for (size_t j = 0; j < d.n; ++j) s[j] = {-kern.f32_dot_product(row_of(d.queries, q), row_of(d.vectors, j)) / norms[j], j};
    std::partial_sort(s.begin(), s.begin() + ptrdiff_t(kTopK), s.end());
    for (size_t r = 0; r < kTopK; ++r) truth[q].push_back(s[r].second);
  });
  return truth;
}

// Record number of a node id, through the keys the bench wrote.
struct IdToRow {
  std::unordered_map<u128, uint64_t, KeyedU128Hash> rows;
  explicit IdToRow(const Data& d) {
    for (size_t i = 0; i < d.n; ++i) rows.emplace(memory_node_id(ns_of(i), key_of(i)), i);
  }
};

double recall(const Embedded& db, const Data& d, const IdToRow& ids) {
  size_t found = 0;
  for (size_t q = 0; q < d.nq; ++q) {
    for (const SearchHit& h : must(db.search_vector(row_of(d.queries, q), kTopK), "search_vector")) {
      const auto row = ids.rows.find(h.node_id);
      if (row != ids.rows.end()) found += size_t(std::count(d.truth[q].begin(), d.truth[q].end(), row->second));
    }
  }
  return double(found) / double(d.nq * kTopK);
}

// Operations per second of `op` over the queries, on one thread.
double per_second(size_t count, const std::function<void(size_t)>& op) {
  const auto t = Clock::now();
  for (size_t i = 0; i < count; ++i) op(i);
  return double(count) / seconds_since(t);
}

MemorySearchRequest hybrid_request(const Data& d, size_t q, std::string ns) {
  MemorySearchRequest r;
  r.namespace_ = std::move(ns);
  std::mt19937_64 rng(q);
  std::uniform_int_distribution<size_t> pick(0, 499);  // words that occur
  r.text_query = d.words[pick(rng)] + " " + d.words[pick(rng)];
  const std::span<const float> v = row_of(d.queries, q);
  r.query_vector.assign(v.begin(), v.end());
  r.top_k = kTopK;
  return r;
}

struct Pair {
  const char* name;
  size_t count;                            // operations per side and run
  std::function<void(size_t)> ours, base;  // what is measured, what it is made of
  std::vector<double> ratios;              // time of ours / time of base
};

void print_ratio(const Pair& p) {
  const Spread s = spread_of(p.ratios);
  std::printf("| %s | %.3f | %.3f | %.3f |\n", p.name, s.min, s.median, s.max);
}

void write_file(const fs::path& p, const void* data, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(bytes));
}

void dump(const fs::path& dir, const Data& d, double our_recall) {
  fs::create_directories(dir);
  write_file(dir / "base.f32", d.vectors.data(), d.vectors.size() * sizeof(float));
  write_file(dir / "queries.f32", d.queries.data(), d.queries.size() * sizeof(float));
  std::vector<uint64_t> flat;
  for (const auto& t : d.truth) flat.insert(flat.end(), t.begin(), t.end());
  write_file(dir / "truth.u64", flat.data(), flat.size() * sizeof(uint64_t));
  std::ofstream(dir / "shape") << d.n << " " << d.nq << " " << kDim << " " << kTopK << " " << our_recall << "\n";
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  Data d;
  d.n = argc > 1 ? std::stoull(argv[1]) : 100000;
  d.nq = argc > 2 ? std::stoull(argv[2]) : 200;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::optional<fs::path> dump_dir = argc > 4 ? std::optional<fs::path>(argv[4]) : std::nullopt;
  std::mt19937 gen(kClusteredSeed);
  const std::vector<float> centres = cluster_centres(100, kDim, gen);
  d.vectors = clustered(d.n, gen, centres, 100, 0.3f);
  d.queries = clustered(d.nq, gen, centres, 100, 0.3f);
  d.truth = cosine_truth(d, 4);
  std::mt19937_64 wrng(7);
  d.words = vocabulary(wrng, 5000);
  const fs::path dir = fs::temp_directory_path() / "quelm_vector_api_bench";
  const auto t = Clock::now();
  Embedded db = load(dir, d);
  const IdToRow ids(d);
  const double our_recall = recall(db, d, ids);
  std::fprintf(stderr, "vector_api_bench: %zu records in %zu namespaces loaded in %.1f s, %zu queries, %d runs, "
               "load %s, recall@10 of search_vector %.3f\n",
               d.n, kNamespaces, seconds_since(t), d.nq, runs, load_average().c_str(), our_recall);

  const std::shared_ptr<StorageEngine> engine = must(db.engine_handle(), "engine");
  if (dump_dir) {
    dump(*dump_dir, d, our_recall);
    std::printf("ready %.4f\n", our_recall);
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
      const double qps =
          per_second(d.nq, [&](size_t q) { must(db.search_vector(row_of(d.queries, q), kTopK), "sv"); });
      std::printf("qps %.2f\n", qps);
      std::fflush(stdout);
    }
    db.close();
    fs::remove_all(dir);
    return 0;
  }

  // The pipeline's searches take milliseconds each: fewer of them per run.
  const size_t pipeline_count = std::min<size_t>(d.nq, 50);
  std::vector<Pair> pairs;
  auto search_vector = [&](size_t q) {
    must(db.search_vector(row_of(d.queries, q), kTopK), "search_vector");
  };
  // The same index search with segment 0 as its store: what the handle adds is the slot, the
  // segment lock and the conversion to distances.
  pairs.push_back({"search_vector / index search over segment 0", d.nq, search_vector, [&](size_t q) {
                     const std::shared_ptr<IndexPort> index = engine->index();
                     const SegmentReadGuard segment = must(engine->vstore0_for_search(), "segment 0");
                     (void)index->search(row_of(d.queries, q), ALL_BITSET, kTopK, &segment.file(),
                                         index->distance_metric());
                   },
                   {}});
  // The index search scoring from memory alone, as the dense search leg calls it.
  pairs.push_back({"search_vector / index search from memory", d.nq, search_vector, [&](size_t q) {
                     const std::shared_ptr<IndexPort> index = engine->index();
                     (void)index->search(row_of(d.queries, q), ALL_BITSET, kTopK, nullptr, index->distance_metric());
                   },
                   {}});
  pairs.push_back({"similar_to_key / get + search_vector", d.nq, [&](size_t q) {
                     const size_t i = q * 97 % d.n;
                     must(db.similar_to_key(ns_of(i), key_of(i), kTopK), "similar_to_key");
                   },
                   [&](size_t q) {
                     const size_t i = q * 97 % d.n;
                     const std::optional<MemoryRecord> r = must(db.get(ns_of(i), key_of(i)), "get");
                     must(db.search_vector(*r->vector, kTopK + 1), "search_vector");
                   },
                   {}});
  pairs.push_back(
      {"explain_memory_search / search_page (hybrid, top 10)",
       pipeline_count,
       [&](size_t q) { must(db.explain_memory_search(hybrid_request(d, q, ns_of(0))), "explain"); },
       [&](size_t q) { must(db.search_page(hybrid_request(d, q, ns_of(0))), "search_page"); },
       {}});
  std::vector<std::string> all_ns;
  for (size_t i = 0; i < kNamespaces; ++i) all_ns.push_back(ns_of(i));
  pairs.push_back({"search_multi (5 namespaces) / 5 search_page",
                   pipeline_count,
                   [&](size_t q) { must(db.search_multi(all_ns, hybrid_request(d, q, "")), "search_multi"); },
                   [&](size_t q) {
                     for (const std::string& ns : all_ns)
                       must(db.search_page(hybrid_request(d, q, ns)), "page");
                   },
                   {}});

  for (int run = 0; run < runs; ++run) {
    for (Pair& p : pairs) {
      double ours = 0, base = 0;
      if (run % 2 == 0) {
        ours = per_second(p.count, p.ours);
        base = per_second(p.count, p.base);
      } else {
        base = per_second(p.count, p.base);
        ours = per_second(p.count, p.ours);
      }
      p.ratios.push_back(base / ours);  // time of ours over time of base
      std::fprintf(stderr, "run %d %s: %.1f vs %.1f ops/s\n", run, p.name, ours, base);
    }
  }
  std::printf("load %s\n\n| time ratio | min | median | max |\n|---|---|---|---|\n", load_average().c_str());
  for (const Pair& p : pairs) print_ratio(p);
  db.close();
  fs::remove_all(dir);
  return 0;
}
