// Memtable inserts and point reads per second, on 1 and `threads` threads, against a std::map behind a
// std::shared_mutex doing the same work (writers take the lock exclusively, readers shared).
// Keys are random 16-byte strings with 16-byte values; each thread inserts its own share of
// the keys, then every thread reads keys drawn from all of them at the largest snapshot. The
// two sides run in alternation (which goes first flips every round), `rounds` times; the table
// gives each side's median rate and min / median / max over the rounds of the ratio of the two
// in the same round, with the machine's load. Not a test: run it on a Release build, under
// taskset with at least `threads` cores.
//
//   taskset -c 4-7 memtable_bench [keys] [rounds] [threads=4]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "store/lsm/memtable.h"

using namespace quelm;
using namespace quelm::store;

namespace {

constexpr SeqNo kMaxSeqno = std::numeric_limits<SeqNo>::max();

// The same operations over a locked ordered map, in the memtable's order.
class LockedMap {
 public:
  void insert(InternalValue item) {
    std::unique_lock lock(mu_);
    map_[item.key] = std::move(item);
  }
  std::optional<InternalValue> get(ByteView key, SeqNo snapshot) const {
    if (snapshot == 0) return std::nullopt;
    std::shared_lock lock(mu_);
    const auto it = map_.lower_bound(InternalKey(Slice(key), snapshot - 1, ValueType::Value));
    if (it == map_.end() || it->first.user_key.view().size() != key.size() ||
        Slice::compare_bytes(it->first.user_key.view(), key) != 0) {
      return std::nullopt;
    }
    return it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<InternalKey, InternalValue> map_;
};

std::vector<std::string> random_keys(size_t n) {
  std::mt19937_64 rng(20261212);
  std::vector<std::string> keys(n, std::string(16, '\0'));
  for (auto& k : keys) {
    for (char& c : k) c = char(rng());
  }
  return keys;
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
void on_threads(int threads, F&& f) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { f(t); });
  for (auto& th : pool) th.join();
}

struct Rates {
  double inserts = 0;
  double gets = 0;
};

template <class Map>
Rates run(const std::vector<std::string>& keys, int threads) {
  Map map;
  const size_t n = keys.size();
  const std::string value(16, 'v');
  const double insert_secs = seconds([&] {
    on_threads(threads, [&](int t) {
      for (size_t i = size_t(t); i < n; i += size_t(threads)) {
        map.insert(*InternalValue::from_components(as_bytes(keys[i]), as_bytes(value), SeqNo(i), ValueType::Value));
      }
    });
  });
  std::atomic<size_t> found{0};
  const double get_secs = seconds([&] {
    on_threads(threads, [&](int t) {
      std::mt19937_64 rng(uint64_t(t) + 1);
      size_t hits = 0;
      for (size_t i = 0; i < n / size_t(threads); ++i) hits += map.get(as_bytes(keys[rng() % n]), kMaxSeqno) ? 1 : 0;
      found.fetch_add(hits);
    });
  });
  if (found.load() != n / size_t(threads) * size_t(threads)) std::abort();  // every key must be found
  return {double(n) / insert_secs, double(n / size_t(threads) * size_t(threads)) / get_secs};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int many = argc > 3 ? std::atoi(argv[3]) : 4;
  if (rounds < 1 || many < 1) {
    std::fprintf(stderr, "memtable_bench: rounds and threads must be at least 1\n");
    return 1;
  }
  const auto keys = random_keys(n);
  std::printf("%zu keys, %d rounds; load before: %s\n\n", n, rounds, bench::load_average().c_str());
  std::printf("| threads | memtable inserts/s | map inserts/s | ratio min / median / max | memtable gets/s | map gets/s "
              "| ratio min / median / max |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int threads : {1, many}) {
    std::vector<double> m_ins, s_ins, m_get, s_get, r_ins, r_get;
    for (int r = 0; r < rounds; ++r) {
      Rates m, s;
      if (r % 2 == 0) {
        m = run<Memtable>(keys, threads);
        s = run<LockedMap>(keys, threads);
      } else {
        s = run<LockedMap>(keys, threads);
        m = run<Memtable>(keys, threads);
      }
      m_ins.push_back(m.inserts);
      s_ins.push_back(s.inserts);
      m_get.push_back(m.gets);
      s_get.push_back(s.gets);
      r_ins.push_back(m.inserts / s.inserts);
      r_get.push_back(m.gets / s.gets);
    }
    const auto ri = bench::spread_of(r_ins), rg = bench::spread_of(r_get);
    std::printf("| %d | %.0f | %.0f | %.2f / %.2f / %.2f | %.0f | %.0f | %.2f / %.2f / %.2f |\n", threads,
                bench::spread_of(m_ins).median, bench::spread_of(s_ins).median, ri.min, ri.median, ri.max,
                bench::spread_of(m_get).median, bench::spread_of(s_get).median, rg.min, rg.median, rg.max);
    if (threads == many) break;  // `threads` 1: one row
  }
  std::printf("\nload after: %s\n", bench::load_average().c_str());
}
