// CPIndex: the database's vector index, a layered proximity graph. Every node keeps on each of
// its layers a short list of close nodes; a search walks from one entry node down the layers.
// Small indexes are scanned flat instead.
//
// Thread-safe: searches, insertions and removals run concurrently from any number of threads.
// `nodes` and the neighbour store are sharded maps with a reader-writer lock per shard; the
// entry point, max_layer and total_nodes are atomics; the level generator has its own mutex.
// Lock order: a `nodes` shard lock may be held while a neighbour-store lock is taken, never
// the reverse.
//
// Neighbour selection, at insertion and when an over-full list is pruned, is the diversity
// rule: candidates are taken best first and one is kept only when it is closer to the list's
// owner than to every neighbour already kept, up to the layer's bound. On clustered data this
// keeps the links between clusters that a plain closest-M rule drops.
//
// Searches walk through nodes that are deleted (flagged, or removed while lists still name
// them) and leave them out of the results only: a removed node's record is kept aside as a
// tombstone until orphan repair has taken its id out of every list, so a removal never cuts
// the graph.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/id128.h"
#include "core/mapped_file.h"
#include "core/result.h"
#include "core/vector.h"
#include "index/chacha.h"
#include "index/flat_map.h"
#include "index/hnsw_node.h"
#include "index/ivf_index.h"
#include "index/neighbor_index.h"
#include "index/node_batch.h"
#include "index/scann_index.h"
#include "index/scored.h"
#include "core/sharded_map.h"
#include "index/similarity.h"
#include "core/vector_store_ref.h"
#include "index/visited_set.h"

namespace quelm {

inline constexpr u128 kNoEntryPoint = ~u128{0};

// Where an index lives: in memory, or (for the memory-mapped mode) on a file: MmapFresh holds
// the file's path only, MmapFile also a writable shared mapping of the whole file, kept alive
// by every holder of the backend.
struct IndexBackend {
  enum class Kind : uint8_t { InMemory, MmapFresh, MmapFile };
  Kind kind = Kind::InMemory;
  std::filesystem::path path;                  // MmapFresh and MmapFile
  std::shared_ptr<const MappedFile> mapping;   // MmapFile only

  static IndexBackend in_memory() { return {}; }
  static IndexBackend mmap_fresh(std::filesystem::path p) { return {Kind::MmapFresh, std::move(p), nullptr}; }
  static IndexBackend mmap_file(std::filesystem::path p, std::shared_ptr<const MappedFile> m) {
    return {Kind::MmapFile, std::move(p), std::move(m)};
  }
};

struct OrphanRepairReport {
  uint64_t nodes_scanned = 0;
  uint64_t lists_scanned = 0;
  uint64_t dangling_links = 0;
  uint64_t elapsed_ms = 0;
  bool completed = true;
};

class CPIndex {
 public:
  // Open addressing for the map every search step looks nodes up in; each slot also holds where
  // the node's vector lies, so that a lookup fetches the vector with the node.
  using NodeMap = ShardedMap<u128, HnswNode, KeyedU128Hash, RwSpinLock,
                             FlatMap<u128, HnswNode, KeyedU128Hash, NodeVectorHint>>;
  // A search step reads the key, the vector's handle, the norms and the flags of an entry: all
  // of them lie in its first kNodeEntryHotBytes, the lines the step prefetches.
  static_assert(offsetof(NodeMap::Entry, second) + offsetof(HnswNode, flags) + sizeof(HnswNode::flags) <=
                    kNodeEntryHotBytes,
                "the fields a search step reads outgrew the prefetched lines of a node entry");

  static constexpr double kDefaultMl = 0.28853900817779266;

  CPIndex(HnswConfig config, IndexBackend backend);
  static std::unique_ptr<CPIndex> init(HnswConfig config, IndexBackend backend) {
    return std::make_unique<CPIndex>(std::move(config), std::move(backend));
  }

  const HnswConfig& config() const { return config_; }
  const IndexBackend& backend() const { return backend_; }
  // Needs exclusive access to the index (the loader, before the index is shared).
  void set_backend(IndexBackend b) { backend_ = std::move(b); }
  // Needs exclusive access to the index.
  void set_flat_threshold(std::optional<uint64_t> t) { config_.flat_threshold = t; }
  // Needs exclusive access to the index.
  void set_ef_search(uint64_t ef) { config_.ef_search = ef; }

  // ---- insertion ----
  // Inserts or updates one node; a new node's level is drawn from the index's own generator.
  Status add(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset);
  Status add_with_level(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                        uint64_t level);
  // Updates a present node or registers one without a vector; true when the call is complete.
  bool validate_node(u128 id, const FilterBitset& bitset, VectorRepresentations& vector, uint64_t storage_offset);

  // ---- levels ----
  uint64_t draw_level();  // from the index's generator
  uint64_t random_level() const;
  std::vector<uint64_t> bulk_levels_seeded(uint64_t seed, uint64_t count) const;

  // ---- removal and entry point ----
  bool remove_node(u128 id);
  std::optional<u128> find_new_entry_point() const;
  OrphanRepairReport repair_orphan_links();
  std::optional<u128> entry_point() const {
    u128 e = entry_point_.load(std::memory_order_acquire);
    return e == kNoEntryPoint ? std::nullopt : std::optional<u128>(e);
  }
  void set_entry_point(u128 value) { entry_point_.store(value, std::memory_order_release); }
  uint64_t max_layer() const { return max_layer_.load(std::memory_order_acquire); }
  uint64_t total_nodes() const { return total_nodes_.load(std::memory_order_relaxed); }
  void decrement_total_nodes(uint64_t n) { total_nodes_.fetch_sub(n, std::memory_order_relaxed); }

  // ---- graph search (graph_search.cc) ----
  // Best-first search of one layer; the unordered accepted (id, score) pairs.
  std::vector<Scored> search_layer(const QueryPrep& prep, std::span<const u128> entries, uint64_t ef,
                                   uint64_t layer, std::span<const uint64_t> filter, bool filtering,
                                   const VectorStoreRef* store, VisitedSet& visited) const;
  // The entry of vector queries: refusal, routing (alternate index kinds, flat scan) and the
  // graph search. Best first, at most k.
  std::vector<Scored> search_nearest_with_metric(std::span<const float> query, const FilterBitset& filter,
                                                 uint64_t k, const VectorStoreRef* store,
                                                 DistanceMetric metric) const;
  // search_nearest_with_metric under the index's own metric.
  std::vector<Scored> search_nearest(std::span<const float> query, const FilterBitset& filter, uint64_t k,
                                     const VectorStoreRef* store) const;
  // ---- flat search (flat_search.cc) ----
  // Scores every node; a query with a non-finite component gets no hits and a warning.
  std::vector<Scored> flat_search(std::span<const float> query, const FilterBitset& filter, uint64_t k,
                                  DistanceMetric metric) const;

  // ---- the lazily built alternates (alternates.cc) ----
  // Each is built from the nodes on first use and rebuilt when the modification epoch has moved
  // since its build, so a removal, an insertion or a replaced vector is never served from stale
  // copies; hits whose id the index no longer holds are dropped. A build runs under its slot's
  // exclusive lock; IVF searches of a current build share the slot, quantised searches are
  // serialised (by the slot and by ScannIndex's own locks). Both use the index's metric.
  std::vector<Scored> search_ivf(std::span<const float> query, const FilterBitset& filter, uint64_t k) const;
  std::vector<Scored> search_scann(std::span<const float> query, const FilterBitset& filter, uint64_t k) const;
  // The stored form of the IVF slot, nothing when it is empty (for the index-file writer).
  std::optional<Bytes> ivf_bytes() const;
  // Puts a loaded IVF into the slot, to serve until the next modification (index-file reader).
  void load_ivf(IvfIndex ivf);
  // Raised by every insertion, replacement and removal of a node.
  uint64_t modification_epoch() const { return epoch_.load(std::memory_order_acquire); }

  // ---- whole-graph reads ----
  std::vector<u128> serialization_order() const;
  uint64_t estimate_memory_bytes() const;

  // ---- node lookups ----
  bool contains_node(u128 id) const { return nodes_.contains(id); }
  uint64_t node_count() const { return nodes_.size(); }
  bool is_empty() const { return node_count() == 0; }
  std::optional<uint64_t> storage_offset_of(u128 id) const;
  bool set_storage_offset(u128 id, uint64_t offset);
  std::optional<VectorRepresentations> stored_vector(u128 id) const;
  std::vector<u128> all_node_ids() const;
  std::vector<u128> layer_neighbors(u128 id, uint64_t layer) const;
  std::vector<u128> inline_neighbors(u128 id, uint64_t layer) const;
  uint64_t node_layers(u128 id) const { return neighbor_index_.num_layers(id).value_or(0); }

  // Read-only views of the internals, for whole-graph readers and tests.
  const NodeMap& nodes() const { return nodes_; }
  const HnswNeighborIndex& neighbor_index() const { return neighbor_index_; }
  // Removed nodes that lists may still name (searches walk through them).
  uint64_t tombstone_count() const { return removed_.size(); }

  // ---- loading a graph (the index-file reader) ----
  // Puts a read node into `nodes` as it is: no counting, no linking, no epoch change (the reader
  // sets total_nodes once at the end).
  void load_node(u128 id, HnswNode node) { nodes_.insert_or_assign(id, std::move(node)); }
  // Sets a node's state bits (HnswNode::kDeletedFlag marks it deleted); false when absent.
  bool set_node_flags(u128 id, uint32_t flags);
  // Gives the node `num_layers` empty lists and that layer count (HnswNeighborIndex::allocate).
  void allocate_layers(u128 id, uint64_t num_layers) { neighbor_index_.allocate(id, num_layers); }
  // Replaces the list of (id, layer), moving inbound counts by the change.
  void set_layer_neighbors(u128 id, uint64_t layer, const NeighborList& list) {
    neighbor_index_.set_neighbors(id, layer, list);
  }
  void set_max_layer(uint64_t v) { max_layer_.store(v, std::memory_order_release); }
  void set_total_nodes(uint64_t v) { total_nodes_.store(v, std::memory_order_relaxed); }

 private:
  Status insert(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                std::optional<uint64_t> given_level);
  void register_unlinked(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                         CachedNorms norms);
  // Nodes a search can walk: the live ones and the tombstones (bounds a search's visited set).
  uint64_t walkable_count() const;
  // Puts a new node into `nodes` (replacing any entry of its id) and counts the registration.
  void put_node(u128 id, HnswNode node);
  void link_node(u128 id, uint64_t level, const QueryPrep& prep);
  // The diversity rule over the candidates `w` (scored against the new node), up to m ids.
  std::vector<u128> select_neighbors(std::vector<Scored> w, uint64_t m) const;
  void connect_layer_neighbors(u128 id, const std::vector<u128>& selection, uint64_t layer, uint64_t m);
  // Brings the over-full `list` of (owner, layer) back to at most m ids by the diversity rule.
  // `batch` is any idle batch over `nodes_`, lent so that its buffers serve many prunes.
  void prune_list(u128 owner, uint64_t layer, const NeighborList& list, uint64_t m, NodeBatch<NodeMap>& batch);
  void raise_max_layer(uint64_t level);
  // flat_search without the query check (the graph route has made it).
  std::vector<Scored> flat_scan(std::span<const float> query, const FilterBitset& filter, uint64_t k,
                                DistanceMetric metric) const;
  // False, with a warning, for a query with a not-a-number or infinite component.
  static bool query_is_finite(std::span<const float> query);

  HnswConfig config_;
  IndexBackend backend_;
  std::atomic<u128> entry_point_{kNoEntryPoint};
  mutable std::mutex rng_mu_;
  ChaCha12Rng rng_;
  NodeMap nodes_;
  // Nodes removed from `nodes_` whose ids lists may still hold, kept so that searches can walk
  // through them; dropped when the id is inserted again or orphan repair has cleaned the lists.
  ShardedMap<u128, HnswNode, KeyedU128Hash> removed_;
  HnswNeighborIndex neighbor_index_;
  std::atomic<uint64_t> max_layer_{0};
  std::atomic<uint64_t> total_nodes_{0};
  // Raised (release) after every change of a node's presence or vector.
  std::atomic<uint64_t> epoch_{0};
  mutable std::shared_mutex ivf_mu_;
  mutable std::optional<IvfIndex> ivf_;  // guarded by ivf_mu_
  mutable uint64_t ivf_epoch_ = 0;       // guarded by ivf_mu_: epoch at the build of ivf_
  mutable std::mutex scann_mu_;
  mutable std::unique_ptr<ScannIndex> scann_;  // guarded by scann_mu_
  mutable uint64_t scann_epoch_ = 0;           // guarded by scann_mu_
};

}  // namespace quelm
