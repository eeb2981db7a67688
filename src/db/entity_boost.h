// Entity boost: the step of rank fusion that raises the fused scores of hits a caller has
// declared to describe one entity. Every cluster represented by Y >= 2 fused hits adds
// ((Y - 1) * weight) * (1 / (k + 1)) to each of its members, and the report records for
// every boosted hit where its extra score came from.
//
// No search of the system supplies a boost today; fusion still runs this step so that a
// caller that does gets the same order and report everywhere. Pure functions over the
// caller's values; thread-safe.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/search_request.h"

namespace quelm {

struct EntityBoost {
  std::map<FusionKey, std::string, std::less<>> clusters;  // record -> cluster name
  float weight = 0.0f;                                     // added per additional member
};

struct EntityBoostProvenance {
  std::string cluster;
  std::vector<std::string> co_members;  // record identities of the other members, in hit order
  float score_before = 0.0f;
  float boost = 0.0f;

  friend bool operator==(const EntityBoostProvenance&, const EntityBoostProvenance&) = default;
};

struct EntityBoostReport {
  std::map<FusionKey, EntityBoostProvenance, std::less<>> provenance;  // empty unless a boost applied

  friend bool operator==(const EntityBoostReport&, const EntityBoostReport&) = default;
};

// The cluster stored for exactly this (namespace, key), or nullptr.
const std::string* cluster_of(const EntityBoost& boost, std::string_view namespace_, std::string_view key);

// Whether apply_entity_boost can change anything: a boost with clusters, a finite weight
// above zero (subnormals count), and k + 1 finite and above zero (in 32-bit floats).
bool entity_boost_applies(const EntityBoost* boost, float k);

// Raises the scores of clustered hits in place without reordering them (fusion sorts after).
// Clusters are handled in byte order of their names, members in hit order; a pair listed
// twice among the hits is two members, and the report keeps the entry written last.
// boost may be null (no boost): nothing changes and the report is empty.
EntityBoostReport apply_entity_boost(std::span<MemorySearchHit> hits, const EntityBoost* boost, float k);

}  // namespace quelm
