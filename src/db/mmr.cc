/*
 * Reorders search hits for variety and caps the hits per group. mmr_select first caches a vector
 * view, norm and scaled relevance per candidate, then alternates best_remaining, which picks, with
 * meet_pick, which updates the similarities the next pick reads. The hits and their cached entries
 * share one index, and `remaining` holds the indices not yet picked. group_hits is a separate
 * single pass over hits in ranking order.
 */
#include "db/mmr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

#include "index/kernels.h"

namespace quelm {

namespace {

constexpr float kMinNorm = 1.1920929e-7f;  // 2^-23

// What MMR reads of one candidate, computed once.
struct MmrCandidate {
  // A view into the hit's own vector, still read after mmr_select has moved that hit into
  // `picked`, so the move must hand over the element buffer.
  F32Span vector;       // empty when the vector cannot give a similarity
  float norm = 0.0f;
  float relevance = 1.0f;
  float similarity = 0.0f;  // greatest cosine to a picked hit so far, at least 0
};

std::vector<MmrCandidate> mmr_candidates(const std::vector<MemorySearchHit>& hits) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const MemorySearchHit& h : hits) {
    if (std::isnan(h.score)) continue;
    lo = std::min(lo, h.score);
    hi = std::max(hi, h.score);
  }
  const float spread = hi - lo;  // -inf without any number
  const auto dot = kernels().f32_dot_product;

  std::vector<MmrCandidate> out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    MmrCandidate& c = out[i];
    // Scores 0.9, 0.5 and 0.7 give 1, 0 and 0.5. A NaN score gives a NaN relevance here, but keeps
    // 1 when the spread is not positive.
    if (spread > 0.0f) c.relevance = (hits[i].score - lo) / spread;
    const auto& v = hits[i].record.vector;
    if (!v || v->empty()) continue;
    const float norm = std::sqrt(dot(*v, *v));
    if (norm < kMinNorm) continue;  // a NaN norm stays: its cosines are NaN and ignored
    c.vector = *v;
    c.norm = norm;
  }
  return out;
}

// Raises each remaining candidate's similarity by its cosine to the newest pick.
void meet_pick(std::vector<MmrCandidate>& cands, const std::vector<uint32_t>& remaining, const MmrCandidate& pick) {
  if (pick.vector.empty()) return;
  const auto dot = kernels().f32_dot_product;
  for (uint32_t i : remaining) {
    MmrCandidate& c = cands[i];
    if (c.vector.size() != pick.vector.size()) continue;  // also skips candidates without a vector
    const float cosine = dot(c.vector, pick.vector) / (c.norm * pick.norm);
    // A NaN cosine fails this comparison, and a negative one cannot get below the starting 0.
    if (cosine > c.similarity) c.similarity = cosine;
  }
}

// Position in `remaining` of the first candidate of greatest value.
size_t best_remaining(const std::vector<MmrCandidate>& cands, const std::vector<uint32_t>& remaining, float lambda) {
  // Position 0 stands when no value beats minus infinity, as when all are NaN; the caller must
  // pass a non-empty list.
  size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (size_t pos = 0; pos < remaining.size(); ++pos) {
    const MmrCandidate& c = cands[remaining[pos]];
    // With lambda 0.5, relevance 1 and similarity 0.9 give 0.05, so a candidate with 0.5 and 0
    // wins at 0.25.
    const float value = lambda * c.relevance - (1.0f - lambda) * c.similarity;
    if (value > best_value) {
      best = pos;
      best_value = value;
    }
  }
  return best;
}

}  // namespace

uint64_t mmr_pool_size(uint64_t top_k, const SearchMmr& mmr) {
  // Tests before multiplying, since 5 * top_k would wrap for large values.
  const uint64_t saturated_five_times =
      top_k > std::numeric_limits<uint64_t>::max() / 5 ? std::numeric_limits<uint64_t>::max() : 5 * top_k;
  const uint64_t base = mmr.fetch_k.value_or(saturated_five_times);
  // The outer max comes last so that the pool can fill the page: top_k 10 with fetch_k 3 gives 10.
  return std::max(top_k, std::min(base, kMmrCandidateLimit));
}

std::vector<MemorySearchHit> mmr_select(std::vector<MemorySearchHit> candidates, float lambda, uint64_t top_k) {
  lambda = lambda >= 0.0f ? std::min(lambda, 1.0f) : 0.0f;
  std::vector<MmrCandidate> cands = mmr_candidates(candidates);
  std::vector<uint32_t> remaining(candidates.size());
  for (size_t i = 0; i < remaining.size(); ++i) remaining[i] = static_cast<uint32_t>(i);

  std::vector<MemorySearchHit> picked;
  picked.reserve(std::min<uint64_t>(top_k, candidates.size()));
  while (picked.size() < top_k && !remaining.empty()) {
    const size_t pos = best_remaining(cands, remaining, lambda);
    const uint32_t chosen = remaining[pos];
    // Erasing keeps input order, which decides ties; swapping in the last element would not. It
    // also keeps the pick from meeting itself.
    remaining.erase(remaining.begin() + static_cast<ptrdiff_t>(pos));
    picked.push_back(std::move(candidates[chosen]));
    if (picked.size() < top_k) meet_pick(cands, remaining, cands[chosen]);
  }
  return picked;
}

std::string group_key(const MemoryRecord& record, std::string_view field) {
  const auto it = record.metadata.find(std::string(field));
  return it == record.metadata.end() ? std::string() : it->second.debug();
}

std::vector<MemorySearchHit> group_hits(std::vector<MemorySearchHit> hits, std::string_view field,
                                        uint64_t group_size, uint64_t top_k) {
  std::vector<MemorySearchHit> kept;
  std::unordered_map<std::string, uint64_t> counts;
  for (MemorySearchHit& hit : hits) {
    if (kept.size() >= top_k) break;
    uint64_t& count = counts[group_key(hit.record, field)];
    // A full group skips the hit without ending the pass: groups a, a, b with group_size 1 and
    // top_k 2 keep the first a and b.
    if (count >= group_size) continue;
    ++count;
    kept.push_back(std::move(hit));
  }
  return kept;
}

}  // namespace quelm
