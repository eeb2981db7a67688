// Point reads per second from one data block, straight from memory and through the block
// cache, for a few block sizes, restart intervals and hash ratios. Not a test: run it on a
// Release build and read the table.
//
//   store_block_bench [reads per case]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "store/table/cache.h"
#include "store/table/data_block.h"

using namespace quelm;
using namespace quelm::store;

namespace {

// Times the same random lookups twice for each of 3 × 2 × 2 = 12 settings: on one opened block,
// then through a cache that holds that block. make_fixture supplies the entries and their
// encoding, main draws the keys from those entries, and per_second times each loop as a whole.
// Both loops add to one hit count, which is checked before the row is printed.
struct Fixture {
  std::vector<InternalValue> items;
  Bytes payload;
};

// Keys "user:000123" with 40-byte values until the payload reaches `target` bytes.
Fixture make_fixture(size_t target, uint8_t interval, float ratio) {
  Fixture f;
  for (size_t i = 0;; ++i) {
    // Zero padding makes byte order match numeric order, so the items are appended in ascending
    // key order.
    f.items.push_back(*InternalValue::from_components(Slice(fmt::format("user:{:06}", i)),
                                                      Slice(std::string(40, char('a' + i % 26))), 1000 - i % 7,
                                                      ValueType::Value));
    // Each added item re-encodes the whole block from scratch, so set-up work grows with the
    // square of the item count, but the stop test sees the real encoded size, which may end a
    // little above the target.
    f.payload.clear();
    DataBlock::encode_into(f.payload, f.items, interval, ratio);
    if (f.payload.size() >= target) return f;
  }
}

template <class F>
double per_second(size_t reads, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(reads) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t reads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  std::printf("| block size | items | restart interval | hash ratio | reads/s (memory) | reads/s (cache) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (size_t size : {4096, 16384, 65536}) {
    for (uint8_t interval : {1, 16}) {
      for (float ratio : {0.0f, 0.75f}) {
        const Fixture f = make_fixture(size, interval, ratio);
        Block block{Header{}, Slice(ByteView(f.payload))};
        block.header.uncompressed_length = uint32_t(f.payload.size());
        const DataBlock db = *DataBlock::open(block);

        std::mt19937_64 rng(42);
        std::vector<std::string> keys;
        // Keys are drawn before the clock starts, with repeats possible. Their count is a power of
        // two, so i & 4095 wraps round: read 4096 uses key 0 again.
        for (size_t i = 0; i < 4096; ++i) keys.push_back(std::string(f.items[rng() % f.items.size()].key.user_key.str()));

        size_t found = 0;
        const double mem = per_second(reads, [&] {
          // The bound ~0ULL >> 1 is 2^63 - 1, far above the stored sequence numbers 994 to 1000.
          for (size_t i = 0; i < reads; ++i) found += bool(db.point_read(as_bytes(keys[i & 4095]), ~0ULL >> 1)->has_value());
        });

        Cache cache(64 << 20, 16);
        cache.store_block({1, 1}, 0, block);
        const double cached = per_second(reads, [&] {
          for (size_t i = 0; i < reads; ++i) {
            auto b = cache.lookup_block({1, 1}, 0);
            // Opening the block again on every read puts that cost, as well as the lookup, into
            // the cache figure.
            auto d = DataBlock::open(std::move(*b));
            found += bool(d->point_read(as_bytes(keys[i & 4095]), ~0ULL >> 1)->has_value());
          }
        });
        if (found != 2 * reads) std::fprintf(stderr, "lookups missed: %zu of %zu\n", 2 * reads - found, 2 * reads);
        std::printf("| %zu | %zu | %u | %.2f | %.0f | %.0f |\n", f.payload.size(), f.items.size(), interval, ratio, mem,
                    cached);
      }
    }
  }
  return 0;
}
