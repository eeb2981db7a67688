/*
 * Groups the hits by cluster name first and raises scores afterwards, since each boost depends on
 * the full group size. Hits with no cluster, or alone in theirs, keep their scores and get no
 * report entry.
 */
#include "db/entity_boost.h"

#include <cmath>

namespace quelm {

const std::string* cluster_of(const EntityBoost& boost, std::string_view namespace_, std::string_view key) {
  const auto it = boost.clusters.find(FusionKeyView{namespace_, key});
  return it == boost.clusters.end() ? nullptr : &it->second;
}

bool entity_boost_applies(const EntityBoost* boost, float k) {
  if (boost == nullptr || boost->clusters.empty()) return false;
  if (!(std::isfinite(boost->weight) && boost->weight > 0.0f)) return false;
  // k = -1 is refused here, as the boost later divides by k + 1.
  const float k1 = k + 1.0f;
  return std::isfinite(k1) && k1 > 0.0f;
}

EntityBoostReport apply_entity_boost(std::span<MemorySearchHit> hits, const EntityBoost* boost, float k) {
  EntityBoostReport report;
  if (!entity_boost_applies(boost, k)) return report;

  // The keys view strings owned by boost->clusters, which must stay unchanged while this map is
  // used.
  std::map<std::string_view, std::vector<size_t>> members;  // cluster name -> hit indexes
  for (size_t i = 0; i < hits.size(); ++i) {
    const MemoryRecord& r = hits[i].record;
    if (const std::string* cluster = cluster_of(*boost, r.namespace_, r.key)) members[*cluster].push_back(i);
  }

  const float inv = 1.0f / (k + 1.0f);
  for (const auto& [cluster, group] : members) {
    if (group.size() < 2) continue;
    // Three members, weight 0.5 and k = 1 give (2 * 0.5) * 0.5 = 0.5 each.
    const float b = (static_cast<float>(group.size() - 1) * boost->weight) * inv;
    for (size_t m : group) {
      EntityBoostProvenance entry{std::string(cluster), {}, hits[m].score, b};
      entry.co_members.reserve(group.size() - 1);
      for (size_t j : group) {
        // Compares hit indexes, so a pair listed twice gets its own record as a co-member.
        if (j != m) entry.co_members.push_back(record_identity(hits[j].record));
      }
      hits[m].score = b + entry.score_before;
      report.provenance.insert_or_assign(owned_fusion_key(hits[m].record), std::move(entry));
    }
  }
  return report;
}

}  // namespace quelm
