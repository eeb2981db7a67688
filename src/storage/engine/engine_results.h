// What the engine's operations answer beside their status: the memory figures, what an
// eviction, a quantisation run and the replay at open did, a page of a node scan and what a
// write needs of the version it replaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/node.h"

namespace quelm {

// A snapshot of the engine's memory figures (stats()).
struct EngineStats {
  std::optional<uint64_t> mapped_resident_bytes;  // segments and index mapping; none when unmeasurable
  uint64_t estimated_memory_bytes = 0;  // cache entries x 1536 + index estimate + segment capacities
  uint64_t index_nodes = 0;
  uint64_t volatile_cache_entries = 0;
  uint64_t evictions_total = 0;
  uint64_t eviction_bytes_total = 0;
  uint64_t memory_limit_bytes = 0;  // the configured limit, else the detected memory
  uint64_t quantized_nodes = 0;

  friend bool operator==(const EngineStats&, const EngineStats&) = default;
};

struct EvictionOutcome {
  uint64_t evicted = 0;
  uint64_t scanned = 0;
};

// Which way quantisation maintenance moves one index entry.
enum class QuantConversion : uint8_t { Quantize, Promote };

// What one quantisation maintenance run did.
struct QuantizationOutcome {
  uint64_t candidates = 0;
  uint64_t quantized = 0;
  uint64_t promoted = 0;
  friend bool operator==(const QuantizationOutcome&, const QuantizationOutcome&) = default;
};

// What a write needs of the version it replaces (batch_probe.cc).
struct ExistingMeta {
  std::vector<Edge> edges;
  FieldMap fields;
};

// One page of a node scan.
struct NodePage {
  std::vector<UnifiedNode> nodes;
  std::optional<std::string> next_cursor;  // the decimal id to resume after; none at the end
};

// What the replay at open did.
struct ReplayOutcome {
  uint64_t replayed = 0;     // records applied after the transaction filter, any kind
  uint64_t skipped = 0;      // logged node writes that could never be applied (node_write_check.h)
  uint64_t mixed_length_vectors = 0;  // node writes replayed with a vector of another length than the index's
  uint64_t duration_ms = 0;
  uint64_t checkpoint = 0;   // the checkpoint_seq the replay started from
  bool checkpoint_reset = false;  // an older version's interrupted rotation left it above the log: read as 0
  std::optional<uint64_t> open_txn;  // a transaction the log ends inside (a batch cut short)
};

}  // namespace quelm
