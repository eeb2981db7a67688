// Building every derived-index operation of a record (namespace and payload entries, text
// postings, sparse postings) against record_terms of the same payloads alone, the work no
// builder can avoid. Both sides run in one process, in alternation, over the same records.
//
//   derived_ops_bench [records=100000] [rounds=3] [seed=1]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "memory_records.h"
#include "db/derived_keys.h"
#include "db/node_id.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/tokenizer.h"

namespace quelm::bench {
namespace {

// record_terms of every payload: the unavoidable part.
double time_terms(const std::vector<MemoryRecord>& records, uint64_t& sink) {
  const auto start = Clock::now();
  for (const MemoryRecord& r : records) sink += record_terms(r.payload).token_count;
  return seconds_since(start);
}

// Every derived operation of every record.
double time_ops(const std::vector<MemoryRecord>& records, uint64_t& sink) {
  const auto start = Clock::now();
  for (const MemoryRecord& r : records) {
    const auto derived = derived_put_ops(r);
    if (!derived) std::abort();
    const auto postings = posting_ops_from_terms(r.namespace_, r.key, r.node_id, record_terms(r.payload));
    const auto sparse = sparse_put_ops(r);
    sink += derived->size() + postings.size() + sparse.size();
  }
  return seconds_since(start);
}

// Where the time of time_ops goes: each builder alone (the postings from terms computed
// beforehand).
void print_parts(const std::vector<MemoryRecord>& records, uint64_t& sink) {
  std::vector<TextRecordTerms> terms;
  terms.reserve(records.size());
  for (const MemoryRecord& r : records) terms.push_back(record_terms(r.payload));
  auto start = Clock::now();
  for (const MemoryRecord& r : records) sink += derived_put_ops(r)->size();
  const double derived = seconds_since(start);
  start = Clock::now();
  for (size_t i = 0; i < records.size(); ++i) {
    sink += posting_ops_from_terms(records[i].namespace_, records[i].key, records[i].node_id, terms[i]).size();
  }
  const double postings = seconds_since(start);
  start = Clock::now();
  for (const MemoryRecord& r : records) sink += sparse_put_ops(r).size();
  const double sparse = seconds_since(start);
  std::printf("parts: namespace+payload %.3f s, postings from terms %.3f s, sparse %.3f s\n", derived, postings,
              sparse);

  // The floor of any builder that hands out BackendWriteOps: the same operations copied into
  // fresh ones (two owned strings each), record by record.
  std::vector<std::vector<BackendWriteOp>> built;
  built.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const MemoryRecord& r = records[i];
    std::vector<BackendWriteOp> ops = *derived_put_ops(r);
    for (auto& op : posting_ops_from_terms(r.namespace_, r.key, r.node_id, terms[i])) ops.push_back(std::move(op));
    for (auto& op : sparse_put_ops(r)) ops.push_back(std::move(op));
    built.push_back(std::move(ops));
  }
  start = Clock::now();
  for (const auto& ops : built) {
    std::vector<BackendWriteOp> copy;
    copy.reserve(ops.size());
    for (const auto& op : ops) {
      const auto& put = std::get<BackendWriteOp::Put>(op.op);
      copy.push_back(BackendWriteOp::put(put.partition, put.key, put.value));
    }
    sink += copy.size();
  }
  std::printf("copying the same operations into fresh ones: %.3f s\n", seconds_since(start));
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;

  std::mt19937_64 rng(seed);
  const auto words = vocabulary(rng, 5000);
  std::vector<MemoryRecord> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) records.push_back(make_record(rng, words, i));

  uint64_t sink = 0;
  time_terms(records, sink);  // warm-up of both sides
  time_ops(records, sink);
  std::printf("records %zu, 10 metadata fields, 50-word payloads, 20 sparse dimensions\n", n);
  std::printf("%-6s %12s %12s %8s\n", "round", "terms s", "all ops s", "ratio");
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double terms = time_terms(records, sink);
    const double ops = time_ops(records, sink);
    ratios.push_back(ops / terms);
    std::printf("%-6d %12.3f %12.3f %8.2f\n", round + 1, terms, ops, ratios.back());
  }
  print_parts(records, sink);
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio min %.2f median %.2f max %.2f (sink %llu)\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back(), static_cast<unsigned long long>(sink));
  return 0;
}
