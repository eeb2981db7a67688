// Fixtures of the search tests: records put through the handle (so every derived index is kept
// by the write path), and hits as (key, score bits) pairs for exact comparisons.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/embedded.h"
#include "record_api_test_util.h"

namespace quelm::testing {

inline uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }

inline MemoryRecord put_record(const Embedded& db, std::string ns, std::string key, std::string payload,
                               Metadata metadata = {}, std::optional<std::vector<float>> vector = std::nullopt,
                               std::optional<std::map<uint32_t, float>> sparse = std::nullopt) {
  MemoryInput in = input_of(std::move(ns), std::move(key), std::move(payload));
  in.metadata = std::move(metadata);
  in.vector = std::move(vector);
  in.sparse_vector = std::move(sparse);
  Result<MemoryRecord> r = db.put(std::move(in));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : MemoryRecord{};
}

// (key, score) of each hit, in order.
inline std::vector<std::pair<std::string, float>> scored_keys(const std::vector<MemorySearchHit>& hits) {
  std::vector<std::pair<std::string, float>> out;
  for (const MemorySearchHit& h : hits) out.emplace_back(h.record.key, h.score);
  return out;
}

inline std::vector<std::string> hit_keys(const std::vector<MemorySearchHit>& hits) {
  std::vector<std::string> out;
  for (const MemorySearchHit& h : hits) out.push_back(h.record.key);
  return out;
}

}  // namespace quelm::testing
