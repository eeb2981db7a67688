// The choices of the dense search leg (vector_search.cc), exposed for its tests: how the
// filters are applied for an estimated selectivity, how many candidates the index is asked
// for, and which routing counter an index search counts under.
#pragma once

#include <cstdint>
#include <optional>

#include "index/hnsw_node.h"
#include "index/index_port.h"

namespace quelm {

// Below this estimate the matching records are scanned without the index.
inline constexpr float kDenseScanBelow = 0.01f;
// Below this (and from kDenseScanBelow) the index is restricted to the records whose rows pass.
inline constexpr float kDensePreFilterBelow = 0.1f;

enum class DenseStrategy : uint8_t { Scan, PreFilter, PostFilter };

// By the product of the filters' estimates; not a number searches the whole index.
DenseStrategy dense_strategy(float selectivity);

// Candidates asked of the index: max(k, min(15 k, 750)) restricted, max(k, min(10 k, 500))
// otherwise, without overflow.
uint64_t dense_fetch_count(DenseStrategy strategy, uint64_t k);

// Candidates a restricted search over `admitted` of the index's `nodes` asks for once its
// first `fetch` fell short: three times the count among which k admitted ones are expected,
// at least 4 fetch, at most every node; without overflow.
uint64_t restricted_fetch_count(uint64_t nodes, uint64_t admitted, uint64_t fetch, uint64_t k);

// What scoring one admitted record directly costs, in candidates of an index search. The
// admitted are scored from the index's copies of their vectors and only the best are read: at
// 100,000 records of 384 floats, 1,000 admitted cost about 1.5 ms, a search for 400 candidates
// about 0.9 ms: under a candidate each. 2 leaves room for the records whose copies are not
// full floats (those are read).
inline constexpr uint64_t kDirectScoreCost = 2;

// Whether a restricted search scores its admitted records directly instead of asking the
// index: when reading them costs no more than the candidates the index would be asked for
// (the direct answer is the exact one).
bool score_admitted_directly(uint64_t nodes, uint64_t admitted, uint64_t fetch, uint64_t k);

// The route an index search counts under: the named method, else the index's own kind, else
// flat up to its flat threshold, the graph up to 9,999 nodes, IVF beyond.
IndexType dense_route(const IndexPort& index, std::optional<IndexType> method);

}  // namespace quelm
