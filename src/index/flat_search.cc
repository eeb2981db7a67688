// The flat scan: every node scored, best first.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/log.h"
#include "index/cp_index.h"
#include "index/filter.h"
#include "index/similarity.h"

namespace quelm {

// A query with a not-a-number or infinite component scores nothing meaningfully: refused with
// a warning, as a zero query is under cosine.
bool CPIndex::query_is_finite(std::span<const float> q) {
  for (float x : q)
    if (!std::isfinite(x)) {
      log_warn("quelm::index", "query has a non-finite component; returning no results");
      return false;
    }
  return true;
}

std::vector<Scored> CPIndex::flat_search(std::span<const float> query, const FilterBitset& filter, uint64_t k,
                                         DistanceMetric metric) const {
  if (!query_is_finite(query)) return {};
  return flat_scan(query, filter, k, metric);
}

std::vector<Scored> CPIndex::flat_scan(std::span<const float> query, const FilterBitset& filter, uint64_t k,
                                       DistanceMetric metric) const {
  const QueryPrep prep = QueryPrep::for_metric(query, metric);
  std::vector<Scored> out;
  auto guard = store_.guard();
  store_.for_each_live([&](Slot s, u128 id) {
    auto hit = store_.read(s, [&](const SlotView& n) -> std::optional<Scored> {
      if (n.state != SlotState::Live || (n.flags & HnswNode::kDeletedFlag)) return std::nullopt;
      if (!passes_filter(filter.words, n.record->bitset_words())) return std::nullopt;
      if (!n.inline_vector && n.record->vector().is_none()) return std::nullopt;
      return Scored{id, score_node(prep, n)};
    });
    if (hit) out.push_back(*hit);
  });

  // Higher score first with no tie-break, so that equal scores keep the visiting order up to 20
  // entries; a not-a-number score ranks after every number.
  auto before = [](float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); };
  if (out.size() <= 20) {
    for (size_t i = 1; i < out.size(); ++i) {
      Scored v = out[i];
      size_t j = i;
      for (; j > 0 && before(v.score, out[j - 1].score); --j) out[j] = out[j - 1];
      out[j] = v;
    }
  } else {
    auto better = [&](const Scored& a, const Scored& b) { return before(a.score, b.score); };
    // Only the first k need an order, and ordering every live node cost as much as scoring them.
    // A repeated id among the first k lets one from further down in: then the whole order.
    const auto first = out.begin() + std::ptrdiff_t(std::min<uint64_t>(k, out.size()));
    std::partial_sort(out.begin(), first, out.end(), better);
    if (repeats_an_id(out, k)) std::sort(out.begin(), out.end(), better);
  }
  // The scan's slots are distinct; an id met in two (removed and put again meanwhile) keeps
  // its first.
  if (repeats_an_id(out, k)) drop_repeated_ids(out);
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace quelm
