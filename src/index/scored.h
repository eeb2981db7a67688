// A (node id, score) pair and the orders the searches use on it. Scores are similarities:
// higher is closer. Every order here is a strict weak order: scores compare by the IEEE total
// order (+0 above -0), a not-a-number score ranks below every number, and equal ranks break by
// ascending id.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/id128.h"

namespace quelm {

struct Scored {
  u128 id;
  float score;
};

// An integer that orders like the score: the IEEE total order for numbers, the lowest value for
// every not-a-number.
inline int64_t score_rank(float s) {
  if (std::isnan(s)) return INT64_MIN;
  int32_t bits = std::bit_cast<int32_t>(s);
  return static_cast<int64_t>(bits ^ ((bits >> 31) & 0x7fffffff));
}

// True when a ranks before b: higher score, then lower id.
inline bool better(const Scored& a, const Scored& b) {
  int64_t ra = score_rank(a.score), rb = score_rank(b.score);
  if (ra != rb) return ra > rb;
  return a.id < b.id;
}

struct BetterFirst {
  bool operator()(const Scored& a, const Scored& b) const { return better(a, b); }
};
// Heap comparator whose top is the best element.
struct BestOnTop {
  bool operator()(const Scored& a, const Scored& b) const { return better(b, a); }
};
// Heap comparator whose top is the worst element.
struct WorstOnTop {
  bool operator()(const Scored& a, const Scored& b) const { return better(a, b); }
};

// Higher score first, not-a-number last, equal scores in their incoming order: the order of
// the alternates' results (IVF, quantised scan), which break no tie by id.
template <class Vec>
void order_by_score(Vec& v) {
  std::stable_sort(v.begin(), v.end(), [](const Scored& a, const Scored& b) {
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
}

// Sorts best first: insertion sort up to 20 elements, introsort above; the order is the same.
template <class It>
void sort_best_first(It first, It last) {
  if (last - first <= 20) {
    for (It i = first + 1; i < last; ++i) {
      Scored v = *i;
      It j = i;
      for (; j > first && better(v, *(j - 1)); --j) *j = *(j - 1);
      *j = v;
    }
  } else {
    std::sort(first, last, BetterFirst{});
  }
}

// A search that runs beside the removal of an id and its insertion again can meet the id's
// node in its old slot (before the removal) and then in its new one: an answer names each id
// once. True when two of the first n entries of v carry one id.
inline bool repeats_an_id(const std::vector<Scored>& v, size_t n) {
  n = std::min(n, v.size());
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (v[i].id == v[j].id) return true;
    return false;
  }
  std::vector<u128> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = v[i].id;
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// Drops every entry whose id an entry before it carries; the order stays.
inline void drop_repeated_ids(std::vector<Scored>& v) {
  std::vector<std::pair<u128, size_t>> at(v.size());
  for (size_t i = 0; i < v.size(); ++i) at[i] = {v[i].id, i};
  std::sort(at.begin(), at.end());
  std::vector<uint8_t> repeated(v.size(), 0);
  for (size_t i = 1; i < at.size(); ++i)
    if (at[i].first == at[i - 1].first) repeated[at[i].second] = 1;
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (!repeated[i]) v[kept++] = v[i];
  v.resize(kept);
}

}  // namespace quelm
