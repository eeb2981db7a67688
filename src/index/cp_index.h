// CPIndex: the database's vector index, a layered proximity graph. Every node keeps on each of
// its layers a short list of close nodes; a search walks from one entry node down the layers.
// Small indexes are scanned flat instead.
//
// Thread-safe: searches (graph and flat), insertions, removals and orphan repair run
// concurrently from any number of threads; the operations marked "needs exclusive access"
// below are the exceptions. The nodes and their lists live in a NodeStore (dense slots,
// lock-free reads of layer-0 lists and vectors, see node_store.h for its lock order and
// reclamation rule); an id is turned into a slot once, at the entry of each operation, and
// every operation holds a guard of the store while it uses slots, so that no slot it holds is
// freed and handed to another id under it. max_layer and total_nodes are atomics, read without
// a lock; the level generator has its own mutex.
//
// The entry point is an atomic read without a lock. Every change of it (a first node, a
// promotion, the replacement of a removed entry node) is made under entry_mu_, and the index
// keeps it on a live node: remove_node, on removing the entry node, moves it to a linked live
// node with the most layers (find_new_entry_point), or to none when no node is left. Callers need
// not run a removal protocol of their own. max_layer is never lowered by a removal; a later
// node is promoted only above it.
//
// Neighbour selection, at insertion and when an over-full list is pruned, is the diversity
// rule: candidates are taken best first and one is kept only when it is closer to the list's
// owner than to every neighbour already kept, up to the layer's bound. On clustered data this
// keeps the links between clusters that a plain closest-M rule drops.
//
// Searches walk through nodes that are deleted (flagged, or removed while lists still name
// them) and leave them out of the results only: a removed node stays in its slot as a
// tombstone until orphan repair has taken its id out of every list, so a removal never cuts
// the graph. Repair takes out only slots that held no live node when it started and still hold
// none, so a node inserted during a repair keeps every link.
//
// Deferred links. A node may be registered without links (add_deferred): it is a live node of
// the store at once, with its vector, bitset, record offset and its level's empty lists, so
// every lookup, removal and replacement sees it, and it waits in the index's list of deferred
// nodes until link_deferred links it as an insertion would have. Until then every graph
// search scores every waiting node exactly (a flat scan of the waiting ones, with the search's
// filter and, given a store, its records' dead marks and floats, as the walk reads them) and
// merges those hits with the walk's, one entry per id: a deferred node is never missed. The
// scan scores a copy of the waiting nodes' floats, made as they are registered, as one block
// (f32_dot_product_groups8: an order of summation of its own, within a known bound of the pair
// kernels), and reads as stored only the nodes whose score, widened by that bound, could enter
// its best k, and those replaced since the copy: a stored score outside the bound makes the
// search score every waiting node as stored. The
// other routes need nothing of it: the flat route and the alternates (IVF, quantised) score
// or build from every node of the store, linked or not. Order that keeps a node findable
// throughout: a search takes its scan of the waiting nodes before its walk, and link_deferred
// publishes a node's lists (and its reverse links) before it marks the node done; a search
// that no longer scans it therefore walks a graph that already names it. The list is filled
// only with exclusive access (the open's replay and rebuild, the index-file loader) and only
// shrinks afterwards, so searches read it without a lock; link_deferred claims nodes under
// deferred_mu_, the highest level first (the nodes above layer 0 one after another, then the
// layer-0 nodes in parallel on the worker pool, as a batch insert adds them).
// A deferred node that a writer replaces before it is linked keeps waiting with its new payload
// (linked later for its new vector, never twice); one replaced while link_deferred links it is
// replaced once that linking is done, as a linked node is. A removed one leaves the list (a
// tombstone with no list naming it, which orphan repair frees as any other). Orphan repair
// leaves waiting nodes alone (it would link them a second time); renumber_breadth_first
// refuses while any waits (the list holds slots). An index file saved meanwhile holds the
// waiting nodes with their levels' empty lists: the loader (adopt_deferred) registers every
// live node with a float vector and an empty layer-0 list, other than the entry node, again,
// so a save never has to wait for the links.
//
// Where the definitions are: cp_index.cc (construction, whole-graph reads, lookups, loading),
// graph_insert.cc (levels and insertion), graph_search.cc (graph search), flat_search.cc,
// graph_removal.cc (removal, entry point, orphan repair), alternates.cc (IVF and quantised),
// deferred_links.cc (deferred links).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/id128.h"
#include "base/mapped_file.h"
#include "base/result.h"
#include "index/chacha.h"
#include "index/hnsw_node.h"
#include "index/ivf_index.h"
#include "index/neighbor_list.h"
#include "index/node_store.h"
#include "index/scann_index.h"
#include "index/scored.h"
#include "index/similarity.h"
#include "index/visited_set.h"
#include "model/vector.h"
#include "model/vector_store_ref.h"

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
  static constexpr double kDefaultMl = 0.28853900817779266;

 private:
  // Only init and init_default construct an index, so that no configuration reaches one
  // unchecked (m 0 would search badly, a huge ml exhaust memory).
  struct Key {
    explicit Key() = default;
  };

 public:
  CPIndex(Key, HnswConfig config, IndexBackend backend);
  // An empty index; a configuration out of bounds (check_hnsw_config) is a Validation error.
  static Result<std::unique_ptr<CPIndex>> init(HnswConfig config, IndexBackend backend) {
    QUELM_TRY(check_hnsw_config(config));
    return std::make_unique<CPIndex>(Key(), std::move(config), std::move(backend));
  }
  // An empty index of the default configuration, which is in bounds.
  static std::unique_ptr<CPIndex> init_default(IndexBackend backend) {
    return std::make_unique<CPIndex>(Key(), HnswConfig{}, std::move(backend));
  }

  const HnswConfig& config() const { return config_; }
  const IndexBackend& backend() const { return backend_; }
  // Needs exclusive access to the index (the loader, before the index is shared).
  void set_backend(IndexBackend b) { backend_ = std::move(b); }
  // Needs exclusive access to the index.
  void set_flat_threshold(std::optional<uint64_t> t) { config_.flat_threshold = t; }
  // Needs exclusive access to the index.
  void set_ef_search(uint64_t ef) { config_.ef_search = ef; }

  // ---- levels and insertion (graph_insert.cc) ----
  // Inserts or updates one node; a new node's level is drawn from the index's own generator.
  // A present node keeps its level; when its vector changed it is linked afresh for the new
  // one, and the lists of its old neighbours are chosen again, so that answers after
  // replacements are as good as after a fresh build. The same vector keeps every list.
  Status add(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset);
  Status add_with_level(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                        uint64_t level);
  // Updates a present node or registers one without a vector; true when the call is complete.
  bool validate_node(u128 id, const FilterBitset& bitset, VectorRepresentations& vector, uint64_t storage_offset);

  uint64_t draw_level();  // from the index's generator
  uint64_t random_level() const;
  std::vector<uint64_t> bulk_levels_seeded(uint64_t seed, uint64_t count) const;

  // ---- deferred links (deferred_links.cc, see the header) ----
  // Registers a node without links at `level`: an id with a live node is replaced as add
  // replaces it; a vector without a float view is registered as add registers it (never
  // linked). Refuses what add refuses. Needs exclusive access to the index.
  Status add_deferred(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                      uint64_t level);
  // The loader's registration: every live node with a float vector, a layer count and an empty
  // layer-0 list, the entry node left out. Needs exclusive access to the index.
  void adopt_deferred();
  // Deferred nodes not linked yet (0 once every one is linked or gone).
  uint64_t deferred_count() const { return deferred_left_.load(std::memory_order_acquire); }
  // Graph searches that scanned waiting nodes so far: a linker that sees it move knows that
  // searches run beside it.
  uint64_t waiting_scans() const { return waiting_scans_.load(std::memory_order_relaxed); }
  // Links up to `most` waiting nodes, the highest level first (nodes above layer 0 one after
  // another, a run of layer-0 nodes on the worker pool, isolated); returns how many it took
  // (0: none waits). Runs beside searches, insertions, removals and other link_deferred calls.
  size_t link_deferred(size_t most);

  // ---- removal, entry point and orphan repair (graph_removal.cc) ----
  // Makes the node a tombstone (lists keep naming it until repair) and, when it was the entry
  // node, moves the entry point as the header says. False when the id has no live node.
  bool remove_node(u128 id);
  // A live node with the most layers (the last such in slot order), or none. Nodes with a
  // layer-0 list come first: one an insertion has put but not linked yet would lead every search
  // to itself alone. Stores nothing.
  std::optional<u128> find_new_entry_point() const;
  // Takes out of every list the slots that held no live node at its start and still hold
  // none, makes every node live since its start reachable from the entry node again (links
  // through removed nodes, pruning and vectors replaced in place can cut nodes off), then
  // frees the slots no list names (for reuse after a grace period).
  OrphanRepairReport repair_orphan_links();
  std::optional<u128> entry_point() const {
    u128 e = entry_point_.load(std::memory_order_acquire);
    return e == kNoEntryPoint ? std::nullopt : std::optional<u128>(e);
  }
  // Stores the entry point as given (kNoEntryPoint clears it), for the index-file reader and
  // for callers that pick one themselves; it is not checked against the nodes.
  void set_entry_point(u128 value) { entry_point_.store(value, std::memory_order_release); }
  uint64_t max_layer() const { return max_layer_.load(std::memory_order_acquire); }
  uint64_t total_nodes() const { return total_nodes_.load(std::memory_order_relaxed); }
  void decrement_total_nodes(uint64_t n) { total_nodes_.fetch_sub(n, std::memory_order_relaxed); }

  // ---- graph search (graph_search.cc) ----
  // Best-first search of one layer from the given ids; the unordered accepted (id, score) pairs.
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
  // How every route scores a stored node from memory: its block's floats, or its record's
  // vector (`vector` non-null) in any form.
  static float score_node(const QueryPrep& p, std::span<const float> floats, const VectorRepresentations* vector,
                          float inv_norm) {
    return vector ? score_vector(p, *vector, inv_norm) : score_view(p, floats, inv_norm, false);
  }
  static float score_node(const QueryPrep& p, const SlotView& v) {
    return score_node(p, v.floats, v.inline_vector ? nullptr : &v.record->vector(), v.inv_norm);
  }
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
  // Looks each id it lists up once, so that while all are nodes its hits need no lookups.
  void load_ivf(IvfIndex ivf);
  // Raised by every insertion, replacement and removal of a node.
  uint64_t modification_epoch() const { return store_.epoch(); }

  // ---- whole-graph reads ----
  // The order in which the index file stores nodes: breadth first from the entry point (lists
  // from the top layer down), every id reached once (nodes and ids lists name without a node
  // alike), then the nodes not reached, by ascending id.
  std::vector<u128> serialization_order() const;
  // The same order as slots, without an entry point that has no slot.
  std::vector<Slot> serialization_slots() const;
  // Moves the nodes into slots in that order, as a load of the index file places them, so that
  // a walk finds a node's neighbours in blocks close to its own. Answers (ids, order, scores)
  // and the saved bytes stay the same; what visits nodes in slot order (all_node_ids, the flat
  // scan, the alternates' builds) then visits them as after a load. False when the node store
  // keeps its layout (see NodeStore::renumber), or while deferred nodes wait (their list holds
  // slots). Needs exclusive access to the index: run it where a build or rebuild ends, before
  // the index is shared.
  bool renumber_breadth_first();
  uint64_t estimate_memory_bytes() const;

  // ---- node lookups ----
  bool contains_node(u128 id) const { return store_.live_slot(id).has_value(); }
  uint64_t node_count() const { return store_.live_count(); }
  bool is_empty() const { return node_count() == 0; }
  std::optional<uint64_t> storage_offset_of(u128 id) const;
  bool set_storage_offset(u128 id, uint64_t offset);
  std::optional<VectorRepresentations> stored_vector(u128 id) const;
  // stored_vector(id)->dense_length() without the copy.
  std::optional<size_t> dense_length_of(u128 id) const;
  std::vector<u128> all_node_ids() const;
  // Calls f(const HnswNode&) with a copy of every live node, in slot order.
  template <class F>
  void for_each_node(F&& f) const {
    for (u128 id : all_node_ids())
      if (auto n = store_.node(id)) f(*n);
  }
  std::vector<u128> layer_neighbors(u128 id, uint64_t layer) const;
  std::vector<u128> inline_neighbors(u128 id, uint64_t layer) const;
  // The layer count of any id with lists (a removed node keeps its lists until orphan repair).
  uint64_t node_layers(u128 id) const;
  // A copy of a live node.
  std::optional<HnswNode> node(u128 id) const { return store_.node(id); }
  // Every list of one node, flat (a node may have many empty layers: each costs one end).
  struct ListsCopy {
    std::vector<u128> ids;
    std::vector<size_t> ends;  // layer l is ids[l ? ends[l - 1] : 0, ends[l])
    uint64_t layers() const { return ends.size(); }
    std::span<const u128> layer(size_t l) const {
      const size_t b = l ? ends[l - 1] : 0;
      return {ids.data() + b, ends[l] - b};
    }
  };
  // Copies every list of an id into `out` (reusing its memory) and returns the layer count, 0
  // when the id has no layer count.
  uint64_t copy_lists(u128 id, ListsCopy& out) const;
  // How many lists hold the id, as list changes have counted it (0 for an unknown id).
  uint32_t inbound_count(u128 id) const;
  // Sum of the layer counts of every id with lists.
  uint64_t total_layer_count() const { return store_.total_layer_count(); }
  // Removed nodes that lists may still name (searches walk through them).
  uint64_t tombstone_count() const { return store_.tombstone_count(); }
  // Read-only view of the node storage, for whole-graph readers and tests.
  const NodeStore& node_store() const { return store_; }

  // ---- loading a graph (the index-file reader; allocate_layers and set_layer_neighbors also
  // build graphs by hand in tests) ----
  // These need exclusive access to the index (an orphan repair running meanwhile could free a
  // slot they are about to name).
  // The node store, for the index-file reader to fill (NodeStore::load_bulk and the calls after
  // it). The reader sets total_nodes once at the end.
  NodeStore& store_for_load() { return store_; }
  // Sets a node's state bits (HnswNode::kDeletedFlag marks it deleted); false when absent.
  bool set_node_flags(u128 id, uint32_t flags) { return store_.set_flags(id, flags); }
  // Gives the id `num_layers` empty lists and that layer count.
  void allocate_layers(u128 id, uint64_t num_layers);
  // Replaces the list of (id, layer), moving inbound counts by the change. Ids without a node
  // are kept in the list as they are.
  void set_layer_neighbors(u128 id, uint64_t layer, const NeighborList& list);
  void set_max_layer(uint64_t v) { max_layer_.store(v, std::memory_order_release); }
  void set_total_nodes(uint64_t v) { total_nodes_.store(v, std::memory_order_relaxed); }
  // The flush stamp the index file carries (index_file.h): the one this index was read with,
  // until the owner sets the one its next save writes. 0 in an index read from a file that
  // carries none, which file_stamp_absent then tells (a file of an older version).
  uint64_t file_stamp() const { return file_stamp_.load(std::memory_order_acquire); }
  bool file_stamp_absent() const { return file_stamp_absent_.load(std::memory_order_acquire); }
  void set_file_stamp(uint64_t stamp) {
    file_stamp_.store(stamp, std::memory_order_release);
    file_stamp_absent_.store(false, std::memory_order_release);
  }
  void set_file_stamp_absent() {
    file_stamp_.store(0, std::memory_order_release);
    file_stamp_absent_.store(true, std::memory_order_release);
  }

 private:
  // A node reached by a search: its id (for ties and results), score and slot.
  struct Found {
    u128 id;
    float score;
    Slot slot;
  };

  // ivf_'s hits for search_ivf, without those that are no longer nodes; ivf_mu_ held.
  std::vector<Scored> ivf_hits(std::span<const float> query, const FilterBitset& filter, uint64_t k) const;
  // serialization_slots, its lists read on the TBB pool when `parallel` (the order is the same).
  std::vector<Slot> breadth_first_slots(bool parallel) const;
  // Appends to `out` the entries of the lists of `s` (top layer down) that `visited` lacks; the
  // caller holds a guard.
  void unvisited_neighbours(Slot s, const std::vector<bool>& visited, std::vector<Slot>& list,
                            std::vector<Slot>& out) const;

  // ---- graph search (graph_search.cc) ----
  struct LayerHeaps;
  struct LayerWalk;
  // Which nodes a walk given a store reads there: every one (the records decide scores and
  // deletion), or only those whose floats are neither in their blocks nor viewed on the
  // mapping (an evicted node views its record's floats). A write puts the same floats in the
  // block and in the record, so such a node scores as its record does without the record's
  // header being read and its vector found through it (most of a walk's time when they are);
  // the hits of such a walk are checked against their records before they are answered.
  enum class StoreReads : uint8_t { Every, OutOfBlock };
  // The search's descent from entry node `ep` and its walk of layer 0: the hits, unsorted and
  // with raw scores. Takes a guard.
  std::vector<Scored> walk_from_entry(const QueryPrep& prep, u128 ep, const FilterBitset& filter, uint64_t ef,
                                      const VectorStoreRef* store, StoreReads reads) const;
  // Best-first search of one layer over slots; the caller holds a guard of the store.
  std::vector<Found> walk_layer(const QueryPrep& prep, std::span<const Slot> entries, uint64_t ef, uint64_t layer,
                                std::span<const uint64_t> filter, bool filtering, const VectorStoreRef* store,
                                VisitedSet& visited, StoreReads reads = StoreReads::Every) const;
  // Whether every hit (raw scores) is what a walk reading every record would hold of it: a live
  // node whose record header reads, is not marked deleted and scores exactly the hit's score.
  // Takes a guard.
  bool hits_agree_with_records(const QueryPrep& prep, std::span<const Scored> hits,
                               const VectorStoreRef& store) const;

  // ---- flat search (flat_search.cc) ----
  // flat_search without the query check (the graph route has made it).
  std::vector<Scored> flat_scan(std::span<const float> query, const FilterBitset& filter, uint64_t k,
                                DistanceMetric metric) const;
  // False, with a warning, for a query with a not-a-number or infinite component.
  static bool query_is_finite(std::span<const float> query);

  // ---- insertion (graph_insert.cc) ----
  // One node as selection compares it: what it is scored by, readable while the guard lasts.
  struct Snapshot {
    Found f;
    float inv_norm;
    std::span<const float> floats;        // the block's floats (a copy under the race detector)
    const VectorRepresentations* vector;  // the record's vector when the floats are not in the block
    // One of the entries of a pruned list already known to pass the diversity rule against each
    // other: selection compares two such entries no more.
    bool known = false;
  };
  // The buffers of one insertion, reused by its layers and prunes.
  struct LinkScratch;
  // With `deferred`, a new node with a float vector is put without links and joins the
  // deferred list (add_deferred).
  Status insert(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                std::optional<uint64_t> given_level, bool deferred = false);
  // Gives a live node a new payload; when its vector moved, links it afresh for the new one
  // and has the lists that named it choose again. False, with `vector` untouched, when the id
  // has no live node.
  bool replace_live(u128 id, const FilterBitset& bitset, VectorRepresentations& vector, uint64_t storage_offset);
  void register_unlinked(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                         CachedNorms norms);
  // Puts a new node in (or revives its id's slot) with `num_layers` empty lists and counts the
  // registration; nothing when every slot is taken.
  std::optional<NodeStore::PutResult> put_node(HnswNode node, uint64_t num_layers);
  // Searches every layer of the node from the entry point and links it on each, bottom up;
  // the caller holds a guard from before the node was put.
  void link_node(Slot slot, uint64_t level, const QueryPrep& prep);
  void link_node(Slot slot, uint64_t level, const QueryPrep& prep, LinkScratch& scratch);
  // Keeps the ef_construction live slots nearest to `prep`, when there are more. Needs a guard.
  void nearest_to(const QueryPrep& prep, std::vector<Slot>& slots) const;
  // When the list of (owner, layer) names `moved`, chooses it again from its entries and
  // `around` (what the moved node's old place led to): the diversity rule, then the nearest
  // candidates passed over until the list is as long as it was. Needs a guard.
  void reselect_list(Slot owner, uint64_t layer, Slot moved, const std::vector<Slot>& around, LinkScratch& scratch);
  // Stable copies of the nodes of `found` that a search can still score, best first.
  void snapshot_sorted(std::span<const Found> found, std::vector<Snapshot>& out,
                       std::vector<std::vector<float>>& buffers) const;
  // The diversity rule over the candidates sorted best first, up to m slots. True when every
  // candidate it looked at was compared with the ones kept before it (false when one without a
  // float view was kept on its score alone): the selection then passes the rule against itself.
  bool select_diverse(const std::vector<Snapshot>& sorted, uint64_t m, std::vector<Slot>& out) const;
  // Whether select_diverse may score by rows: Euclidean or cosine (every inverse norm cached),
  // every candidate's floats in its block, all of one length.
  bool by_rows(const std::vector<Snapshot>& sorted) const;
  void select_diverse_by_rows(const std::vector<Snapshot>& sorted, uint64_t m, std::vector<Slot>& out) const;
  // Makes `selection` the list of (slot, layer), keeping the links concurrent insertions have
  // added to it meanwhile (brought back to m by the diversity rule when they overfill it).
  void commit_own_list(Slot slot, uint64_t layer, const std::vector<Slot>& selection, uint64_t m,
                       LinkScratch& scratch);
  void connect_layer_neighbors(Slot slot, const std::vector<Slot>& selection, uint64_t layer, uint64_t m,
                               LinkScratch& scratch);
  // Adds `slot` to the list of (owner, layer); when the list would outgrow m it is brought back
  // to m by the diversity rule against the owner.
  void add_reverse_link(Slot owner, uint64_t layer, Slot slot, uint64_t m, LinkScratch& scratch);
  // The diversity rule over `list` against its owner, into scratch.pruned (and whether the result
  // passes the rule against itself into scratch.pruned_diverse); false when the owner cannot be
  // compared with (no live node, no float view) and the list stays as it is. The first `known`
  // entries of `list` are known to pass the rule against each other (a list note says so):
  // their pairs are not scored again, which gives the same selection.
  bool prune(Slot owner, const std::vector<Slot>& list, uint64_t m, LinkScratch& scratch, size_t known = 0);
  // Makes the live node in `slot` the entry point at `level`, under entry_mu_: when the index
  // has none (`first`, or since a removal emptied it), or when `level` is above max_layer.
  // After a linking (`first` false) it also replaces an entry point that names no live node.
  // True when the node is the entry point afterwards.
  bool claim_entry(Slot slot, uint64_t level, bool first);

  // ---- removal, entry point and orphan repair (graph_removal.cc) ----
  // What a search cannot find, among the slots live at the repair's start (`was_dead` 0) and
  // live still: nodes a walk of layer 0 from the entry node does not reach (`unreached`), and
  // nodes from which no walk of layer 0 leads back to it (`stranded`: a search whose descent
  // lands there explores only their corner). Both ascending.
  struct CutOff {
    std::vector<Slot> unreached, stranded;
    std::vector<uint8_t> reaches_entry;  // by slot
    Slot entry = kNoSlot;                // the entry node's slot (none: both lists empty)
  };
  // Needs a guard.
  CutOff cut_off(const std::vector<uint8_t>& was_dead) const;
  // The live slots that the dead entries of (s, layer) lead to, walking on through dead ones
  // (`dead` holds and the slot is not live), nearest to s first, at most `room` of them: what
  // takes the dead entries' place, so that a walk through s goes on as it did through them.
  // Needs a guard.
  template <class P>
  std::vector<Slot> bridges(Slot s, uint64_t layer, std::span<const Slot> list, P&& dead, size_t room) const;
  // Makes every such node reachable and every node a way back: linked afresh as an insertion
  // links a new node, then, for what pruning cut off again, joined by one link to or from a
  // reached node (or, for a way back that no near node gives, to the entry node itself); walks
  // again until nothing is cut off (a few passes at most). Needs a guard.
  void restore_reachability(const std::vector<uint8_t>& was_dead);
  // The live nodes near `prep` that a walk of layer 0 from the entry finds, best first, s left
  // out. Needs a guard.
  std::vector<Found> reached_near(Slot s, const QueryPrep& prep) const;
  // Adds `to` to owner's layer-0 list; a full list gives up the entry most named by other lists
  // (false when every entry is named by this list alone). Needs a guard.
  bool add_link(Slot owner, Slot to);
  // Needs entry_mu_: the entry point becomes find_new_entry_point(), or none.
  void replace_entry_locked();
  bool entry_is_live() const;

  // ---- deferred links (deferred_links.cc) ----
  enum DeferredState : uint8_t { kWaiting = 0, kLinking = 1, kDone = 2 };
  struct DeferredNode {
    DeferredNode(u128 i, Slot s, uint64_t l) : id(i), slot(s), level(l) {}
    const u128 id;
    const Slot slot;
    const uint64_t level;
    std::atomic<uint8_t> state{kWaiting};
    size_t row = kNoRow;  // its row of waiting_rows_, kNoRow when loose; guarded by deferred_mu_
  };
  // The waiting nodes' floats as one block, in groups of 8 rows laid out component by
  // component (f32_dot_product_groups8), which a search scores at once. Row r is entry
  // entries[r] of deferred_ as it was registered (its block's floats) with the inverse of their
  // norm (0 when that is not above 2^-22: such a row is read as stored); marks[r], read and
  // written as an atomic, says whether that still holds (kRowAsCopied), whether its payload was
  // replaced since (kRowChanged: read as stored) or whether it is done (kRowDone). The entries
  // whose vector is not a float vector of the block's length are `loose`, scored one by one.
  // Filled by defer with exclusive access; afterwards only marks change (under deferred_mu_),
  // and link_deferred swaps in a copy of the rows still waiting once most are done, and none
  // once every one is.
  static constexpr size_t kNoRow = ~size_t{0};
  enum RowMark : uint8_t { kRowAsCopied = 0, kRowChanged = 1, kRowDone = 2 };
  struct WaitingRows {
    size_t dim = 0;
    std::vector<float, CacheLineAllocator<float>> groups;
    std::vector<float> inv_norms;
    std::vector<size_t> entries;
    std::vector<uint8_t> marks;
    std::vector<size_t> loose;
    std::atomic<size_t> changed{0};  // rows marked kRowChanged

    size_t size() const { return entries.size(); }
    float at(size_t r, size_t c) const { return groups[(r / 8 * dim + c) * 8 + r % 8]; }
    // Appends v (of the block's length, or the first) as the row of entry `entry`.
    void push(std::span<const float> v, size_t entry);
    // Writes v (of the block's length) into row r, with the inverse of its norm; false when it
    // has none (the row must then be read as stored).
    bool set(size_t r, std::span<const float> v);
  };
  // Appends a node put with empty lists to the list; needs exclusive access.
  void defer(u128 id, Slot slot, uint64_t level);
  // The deferred entry of `id` while it waits or is being linked, else null; needs deferred_mu_.
  DeferredNode* deferred_entry_locked(u128 id);
  // For replace_live: true when the id's node waits (its payload replaced here, under
  // deferred_mu_, without links); waits for a linking of it in flight to end first.
  bool replace_waiting(u128 id, const FilterBitset& bitset, VectorRepresentations& vector, uint64_t storage_offset);
  // For remove_node, once the node is a tombstone: it leaves the list.
  void forget_deferred(u128 id);
  // Whether slot s holds a deferred node not yet linked (orphan repair leaves it alone).
  bool is_deferred_slot(Slot s);
  // The waiting nodes' hits for a graph search (raw scores, best first, at most k).
  std::vector<Scored> scan_deferred(const QueryPrep& prep, const FilterBitset& filter, uint64_t k,
                                    const VectorStoreRef* store) const;
  // The hit of one waiting node, read as the walk reads a node (every record read); nothing
  // when it is deleted, filtered out, done or has no vector.
  std::optional<Scored> score_waiting(const DeferredNode& d, const QueryPrep& prep, const FilterBitset& filter,
                                      bool all_pass, const VectorStoreRef* store) const;
  // Every waiting node scored one by one (scan_deferred's answer when the block disagrees).
  std::vector<Scored> scan_deferred_each(const WaitingRows& w, const QueryPrep& prep, const FilterBitset& filter,
                                         uint64_t k, const VectorStoreRef* store) const;
  // Links one claimed node; marks it done.
  void link_claimed(DeferredNode& d);
  // Marks entry d's row (needs deferred_mu_).
  void mark_row_locked(const DeferredNode& d, RowMark mark);
  // Whether entry d's row holds v's floats, bit for bit (needs deferred_mu_).
  bool row_holds_locked(const DeferredNode& d, const VectorRepresentations& v) const;
  // Swaps in a copy of the rows still waiting once most rows are done, or once many were
  // replaced (their rows then copied afresh from their nodes); none once every one is done.
  void shrink_waiting_rows();
  std::shared_ptr<WaitingRows> waiting_rows() const {
    std::lock_guard<std::mutex> g(rows_mu_);
    return waiting_rows_;
  }
  void set_waiting_rows(std::shared_ptr<WaitingRows> w) {
    std::lock_guard<std::mutex> g(rows_mu_);
    waiting_rows_.swap(w);
  }

  HnswConfig config_;
  IndexBackend backend_;
  std::atomic<u128> entry_point_{kNoEntryPoint};
  mutable std::mutex rng_mu_;
  ChaCha12Rng rng_;
  NodeStore store_;
  std::atomic<uint64_t> max_layer_{0};
  // Every change of entry_point_ but set_entry_point, and of max_layer_ with it (max_layer_
  // first); taken before any lock of store_.
  std::mutex entry_mu_;
  std::atomic<uint64_t> total_nodes_{0};
  std::atomic<uint64_t> file_stamp_{0};
  std::atomic<bool> file_stamp_absent_{false};
  // Raised as each orphan repair starts and as it ends (odd while one runs): a search that came
  // back short beside a repair walks again.
  std::atomic<uint64_t> repair_epoch_{0};
  mutable std::shared_mutex ivf_mu_;
  mutable std::optional<IvfIndex> ivf_;  // guarded by ivf_mu_
  mutable uint64_t ivf_epoch_ = 0;       // guarded by ivf_mu_: epoch at the build of ivf_
  mutable bool ivf_lists_nodes_ = false;  // guarded by ivf_mu_: every id ivf_ lists was a node at ivf_epoch_
  mutable std::mutex scann_mu_;
  mutable std::unique_ptr<ScannIndex> scann_;  // guarded by scann_mu_
  mutable uint64_t scann_epoch_ = 0;           // guarded by scann_mu_
  // The deferred nodes: appended with exclusive access only (a deque never moves them), read
  // by searches without a lock (id, slot, level constant; state atomic).
  std::deque<DeferredNode> deferred_;
  std::atomic<uint64_t> deferred_left_{0};  // entries not done
  // Claims (kWaiting -> kLinking), the payload replacements of waiting nodes and removals from
  // the list; taken before any lock of store_, never under one.
  mutable std::mutex deferred_mu_;
  std::unordered_map<u128, size_t, KeyedU128Hash> deferred_at_;  // id -> its newest entry; guarded by deferred_mu_
  std::vector<size_t> link_order_;  // entries by level, highest first; guarded by deferred_mu_
  size_t link_next_ = 0;            // the next of link_order_ to claim; guarded by deferred_mu_
  bool link_order_sorted_ = true;   // guarded by deferred_mu_
  // Taken once by each scan (waiting_rows()); replaced under deferred_mu_ (shrink_waiting_rows,
  // one at a time by shrink_mu_) and filled in place by defer only with exclusive access.
  // rows_mu_ is taken last, and only to copy or replace the pointer.
  mutable std::atomic<uint64_t> waiting_scans_{0};
  mutable std::mutex rows_mu_;
  std::shared_ptr<WaitingRows> waiting_rows_;  // guarded by rows_mu_
  std::mutex shrink_mu_;
};

}  // namespace quelm
