// The memory records the benchmarks of the record layer write: a 50-word payload drawn with a
// skew from a vocabulary (some words capitalised, some commas), 10 metadata fields (two
// strings, two integers, two floats, a bool, a date-time, a null, a list of two strings) and
// a sparse vector of 20 dimensions, in namespace "agent/main".
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/node_id.h"
#include "model/value.h"

namespace quelm::bench {

// A vocabulary of lower-case words of 3 to 10 letters, drawn with a Zipf-like skew so that a
// 50-word payload repeats some words, as prose does.
inline std::vector<std::string> vocabulary(std::mt19937_64& rng, size_t n) {
  std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
  std::vector<std::string> words(n);
  for (auto& w : words) {
    const int l = len(rng);
    for (int i = 0; i < l; ++i) w.push_back(char('a' + letter(rng)));
  }
  return words;
}

inline std::string payload(std::mt19937_64& rng, const std::vector<std::string>& words, size_t count) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const size_t w = size_t(double(words.size()) * u(rng) * u(rng));  // skewed towards the front
    std::string word = words[std::min(w, words.size() - 1)];
    if (u(rng) < 0.1) word[0] = char(word[0] - 'a' + 'A');
    if (!text.empty()) text += (u(rng) < 0.1) ? ", " : " ";
    text += word;
  }
  text += '.';
  return text;
}

inline MemoryRecord make_record(std::mt19937_64& rng, const std::vector<std::string>& words, size_t i) {
  MemoryRecord r;
  r.namespace_ = "agent/main";
  r.key = "memory-" + std::to_string(i);
  r.node_id = memory_node_id(r.namespace_, r.key);
  r.payload = payload(rng, words, 50);
  std::uniform_int_distribution<int64_t> num(-1000000, 1000000);
  r.metadata = {
      {"category", Value::string("category-" + std::to_string(i % 37))},
      {"user", Value::string("user-" + std::to_string(i % 1000))},
      {"count", Value::integer(num(rng))},
      {"rank", Value::integer(int64_t(i))},
      {"score", Value::float64(double(num(rng)) / 1000.0)},
      {"weight", Value::float64(double(i % 100) / 7.0)},
      {"done", Value::boolean(i % 2 == 0)},
      {"seen", Value::date_time(Timestamp::from_unix_ms(1700000000000 + i * 1000))},
      {"parent", Value::null()},
      {"tags", Value::list_string({"t" + std::to_string(i % 13), "t" + std::to_string(i % 17)})},
  };
  std::map<uint32_t, float> sparse;
  std::uniform_int_distribution<uint32_t> dim(0, 30000);
  while (sparse.size() < 20) sparse[dim(rng)] = float(num(rng)) / 1e6f;
  r.sparse_vector = std::move(sparse);
  return r;
}

}  // namespace quelm::bench
