/*
 * Puts a CPIndex behind the IndexPort interface and adds one thing of its own: a check that dense
 * vectors and queries have the length of the vectors already indexed. Most calls go straight to
 * the owned index. Adds and searches first compare lengths against a remembered node, the witness,
 * which writers change under a mutex and searches read through an atomic. The free functions at
 * the end reach what the interface does not offer, such as adds without the check, deferred
 * linking and the file stamp, by casting the port back to the one class defined here.
 */
#include "index/index_port.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/log.h"
#include "index/index_persist.h"
#include "index/index_validate.h"

namespace quelm {
namespace {

class CPIndexPort final : public IndexPort {
 public:
  // `index` must not be null: every method dereferences it without a test. The witness starts out
  // as none, even over an index that already holds nodes; until a write finds one, query checks go
  // by the entry node.
  explicit CPIndexPort(std::unique_ptr<CPIndex> index) : ix_(std::move(index)) {}
  const CPIndex& index() const { return *ix_; }
  CPIndex& index() { return *ix_; }

  // Both file-backed kinds count, MmapFresh as well as MmapFile.
  bool is_mmap() const override { return ix_->backend().kind != IndexBackend::Kind::InMemory; }
  std::optional<std::filesystem::path> mmap_path() const override {
    if (!is_mmap()) return std::nullopt;
    return ix_->backend().path;
  }
  // The `quelm::` is needed here and in the methods like it: inside the class the plain name finds
  // the member, which hides the free function.
  std::optional<uint64_t> mmap_resident_bytes() const override { return quelm::mmap_resident_bytes(ix_->backend()); }
  Status sync_to_mmap(FileOps& ops) override { return quelm::sync_to_mmap(*ix_, ops); }

  // Gives an index with this one's configuration and none of its nodes. The backend stays of the
  // same sort, in memory or file-backed, but a file-backed one starts as MmapFresh even if this
  // one is MmapFile. `path` is ignored for an in-memory index.
  Result<std::unique_ptr<IndexPort>> fresh_box(const std::filesystem::path& path) const override {
    IndexBackend b = is_mmap() ? IndexBackend::mmap_fresh(path) : IndexBackend::in_memory();
    return port_over(QUELM_TRY(CPIndex::init(ix_->config(), std::move(b))));
  }
  // The missing save time makes the save stamp the file with the wall clock.
  Status persist_to_file(const std::filesystem::path& path, FileOps& ops) const override {
    return quelm::persist_to_file(*ix_, path, std::nullopt, ops);
  }
  // The new port has its own index over the saved file; this port keeps its index and backend. The
  // witness is not carried over, so the new port finds its own.
  Result<std::unique_ptr<IndexPort>> persist_mmap(const std::filesystem::path& path,
                                                  FileOps& ops) const override {
    auto saved = quelm::persist_mmap(*ix_, path, ops);
    if (!saved) return fail(saved.error());
    return port_over(std::move(*saved));
  }

  // The quantised queries `q_1bit` and `q_3bit` only have their sizes logged; the search runs on
  // the full `query` with the configured metric.
  Result<std::vector<Scored>> search_nearest(std::span<const float> query, std::span<const uint64_t> q_1bit,
                                             std::span<const uint8_t> q_3bit, const FilterBitset& query_mask,
                                             uint64_t top_k, const VectorStoreRef* store) const override {
    if (log_enabled())
      log_debug("quelm::index", "search_nearest",
                {{"_q_1bit", q_1bit.size()}, {"_q_3bit", q_3bit.size()},
                 {"query_mask", query_mask.words.size()}, {"top_k", top_k}});
    QUELM_TRY(check_query(query.size()));
    return ix_->search_nearest_with_metric(query, query_mask, top_k, store, ix_->config().metric);
  }

  // The metric may differ from the configured one only for the methods that can score with it on
  // request. Ivf and Scann take no metric argument, so another one is refused rather than silently
  // answered with the configured metric.
  Result<std::vector<Scored>> search_with_method(IndexType method, std::span<const float> query,
                                                 const FilterBitset& query_mask, uint64_t top_k,
                                                 DistanceMetric metric) const override {
    QUELM_TRY(check_query(query.size()));
    const DistanceMetric configured = ix_->config().metric;
    switch (method) {
      case IndexType::Ivf:
        if (metric != configured) return fail(metric_bound_refusal(metric, "ivf", configured));
        return ix_->search_ivf(query, query_mask, top_k);
      case IndexType::Scann:
        if (metric != configured) return fail(metric_bound_refusal(metric, "scann", configured));
        return ix_->search_scann(query, query_mask, top_k);
      case IndexType::Flat:
        return ix_->flat_search(query, query_mask, top_k, metric);
      // Both leave the switch for the graph search below, which takes the requested metric and is
      // given no vector store.
      case IndexType::Hnsw:
      case IndexType::DiskAnn:
        break;
    }
    return ix_->search_nearest_with_metric(query, query_mask, top_k, nullptr, metric);
  }

  Result<std::vector<Scored>> search(std::span<const float> query, const FilterBitset& query_mask, uint64_t top_k,
                                     const VectorStoreRef* store, DistanceMetric metric) const override {
    QUELM_TRY(check_query(query.size()));
    return ix_->search_nearest_with_metric(query, query_mask, top_k, store, metric);
  }
  OrphanRepairReport repair_orphan_links() override { return ix_->repair_orphan_links(); }
  std::optional<uint64_t> storage_offset_of(u128 id) const override { return ix_->storage_offset_of(id); }
  std::optional<VectorRepresentations> stored_vector(u128 id) const override { return ix_->stored_vector(id); }
  std::optional<NodeView> node_view(u128 id) const override {
    auto n = ix_->node(id);
    if (!n) return std::nullopt;
    return NodeView{n->storage_offset, std::move(n->vector)};
  }
  // Nothing means that the node is absent; false means that it is there with another
  // representation.
  std::optional<bool> is_sq8_vector(u128 id) const override {
    auto n = ix_->node(id);
    if (!n) return std::nullopt;
    return n->vector.get_if<vec::Sq8>() != nullptr;
  }
  bool contains_node(u128 id) const override { return ix_->contains_node(id); }
  uint64_t node_count() const override { return ix_->node_count(); }
  bool is_empty() const override { return ix_->is_empty(); }
  uint64_t total_nodes() const override { return ix_->total_nodes(); }
  void decrement_total_nodes(uint64_t n) override { ix_->decrement_total_nodes(n); }
  std::optional<u128> entry_point() const override { return ix_->entry_point(); }
  void set_entry_point(u128 value) override { ix_->set_entry_point(value); }
  std::optional<u128> find_new_entry_point() const override { return ix_->find_new_entry_point(); }
  uint64_t max_layer() const override { return ix_->max_layer(); }
  std::vector<u128> all_node_ids() const override { return ix_->all_node_ids(); }
  std::vector<u128> layer_neighbors(u128 id, uint64_t layer) const override {
    return ix_->layer_neighbors(id, layer);
  }
  std::vector<u128> inline_neighbors(u128 id, uint64_t layer) const override {
    return ix_->inline_neighbors(id, layer);
  }
  // Copies only the id, offset and flags of each node, so that a scan of a large index does not
  // gather its vectors.
  std::vector<NodeEntry> scan_entries() const override {
    std::vector<NodeEntry> out;
    ix_->for_each_node([&](const HnswNode& n) { out.push_back({n.id, n.storage_offset, n.flags}); });
    return out;
  }
  // The structural checks arrive with the validation work; an index has no violation to report
  // until then.
  std::vector<std::string> validate_index() const override { return quelm::validate_index(*ix_); }
  uint64_t node_layers(u128 id) const override { return ix_->node_layers(id); }
  uint64_t estimate_memory_bytes() const override { return ix_->estimate_memory_bytes(); }
  uint64_t random_level() const override { return ix_->random_level(); }
  std::vector<uint64_t> bulk_levels_seeded(uint64_t seed, uint64_t count) const override {
    return ix_->bulk_levels_seeded(seed, count);
  }
  std::optional<uint64_t> flat_threshold() const override { return ix_->config().flat_threshold; }
  void set_flat_threshold(std::optional<uint64_t> threshold) override { ix_->set_flat_threshold(threshold); }
  DistanceMetric distance_metric() const override { return ix_->config().metric; }
  IndexType index_kind() const override { return ix_->config().index_kind; }
  bool set_storage_offset(u128 id, uint64_t offset) override { return ix_->set_storage_offset(id, offset); }
  // The node goes first and the witness after it, so a refused removal leaves the witness alone.
  // For example, with witness 7, removing 9 costs one atomic load, while removing 7 takes the lock
  // and looks for another dense node.
  bool remove_node(u128 id) override {
    if (!ix_->remove_node(id)) return false;
    // The searches' check reads the witness without looking further: a removed one is replaced
    // now, by the walk a write's check would make.
    if (witness_.load(std::memory_order_acquire) == id) replace_witness(id);
    return true;
  }
  Status add_node(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset) override {
    QUELM_TRY(check_length(id, vector));
    return add_unchecked(id, std::move(bitset), std::move(vector), storage_offset, std::nullopt);
  }
  Status add_node_with_level(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                             uint64_t level) override {
    QUELM_TRY(check_length(id, vector));
    return add_unchecked(id, std::move(bitset), std::move(vector), storage_offset, level);
  }
  // Adds without comparing lengths; the caller answers for that. A deferred add always passes a
  // level, 0 when none is given, while a plain add without one leaves the level to the index.
  Status add_unchecked(u128 id, FilterBitset bitset, VectorRepresentations vector, uint64_t storage_offset,
                       std::optional<uint64_t> level, bool deferred = false) {
    // Must be read before the moves below, after which `vector` no longer tells what it held.
    const bool dense = vector.dense_length().has_value();
    if (deferred) {
      QUELM_TRY(ix_->add_deferred(id, std::move(bitset), std::move(vector), storage_offset, level.value_or(0)));
    } else {
      QUELM_TRY(level ? ix_->add_with_level(id, std::move(bitset), std::move(vector), storage_offset, *level)
                      : ix_->add(id, std::move(bitset), std::move(vector), storage_offset));
    }
    // Reached only when the add succeeded, since QUELM_TRY returns on an error: a failed add never
    // becomes the witness.
    if (dense) keep_witness(id);
    return ok();
  }

  // Scores between vectors of different lengths mean nothing: a dense vector must have the
  // length of those indexed already. One indexed node other than the one being written
  // witnesses it: the one remembered, else the entry node, else the first that holds a dense
  // vector (a walk over the ids, only after the witness left). A node alone may change its own
  // length. A check, not a lock: two adds racing into an index without a witness are not
  // compared with each other (the engine's writers hold its insert lock, and a rebuild hands
  // over one length only).
  Status check_length(u128 id, const VectorRepresentations& vector) const {
    const std::optional<size_t> got = vector.dense_length();
    // A vector without a dense length has nothing to compare and passes.
    if (!got) return ok();
    const std::optional<size_t> expected = witnessed_length(id);
    // With 768-long vectors indexed, a 384-long one gives DimensionMismatch{768, 384}. With no
    // other dense node to go by, `expected` is empty and any length passes.
    if (expected && *expected != *got) return fail(err::DimensionMismatch{*expected, *got});
    return ok();
  }

  // A search's check, on every search: the witness as the writes left it, else the entry node,
  // without the lock or the walk over every id that a write's check may take.
  Status check_query(size_t got) const {
    std::optional<size_t> expected;
    if (const u128 w = witness_.load(std::memory_order_acquire); w != kNoWitness) expected = ix_->dense_length_of(w);
    // Also reached when the remembered node has just been removed or is no longer dense: its
    // lookup gives nothing, and the entry node is asked instead.
    if (!expected) {
      if (const std::optional<u128> entry = ix_->entry_point()) expected = ix_->dense_length_of(*entry);
    }
    // With neither node giving a length, as in an empty index, the query passes whatever its
    // length.
    if (expected && *expected != got) return fail(err::DimensionMismatch{*expected, got});
    return ok();
  }
  // Replaces whatever witness is remembered, unlike keep_witness, which fills only an empty place.
  // An id without a dense vector is ignored.
  void name_witness(u128 id) {
    std::lock_guard lock(witness_mu_);
    if (ix_->dense_length_of(id)) witness_.store(id, std::memory_order_release);
  }

 private:
  // Shares the value that marks a missing entry point, so no node may have it as its id.
  static constexpr u128 kNoWitness = kNoEntryPoint;

  // The length `candidate` witnesses for a write of `id`, remembering it as the witness.
  std::optional<size_t> witness(u128 candidate, u128 id) const {
    // A node being rewritten must not be held to its own old length, or a lone node could never
    // change it.
    if (candidate == id) return std::nullopt;
    // Only the id is remembered and the length is looked up each time, so a witness rewritten with
    // another length needs no update here.
    const std::optional<size_t> n = ix_->dense_length_of(candidate);
    if (n) witness_.store(candidate, std::memory_order_release);
    return n;
  }
  // The remembered node answers if it is dense and not `id`. If it is `id` itself it stays
  // remembered, as it is still in the index, unless the search below finds another to take its
  // place.
  std::optional<size_t> witnessed_length(u128 id) const {
    std::lock_guard lock(witness_mu_);
    if (const u128 w = witness_.load(std::memory_order_relaxed); w != kNoWitness) {
      if (std::optional<size_t> n = witness(w, id)) return n;
      if (w != id) witness_.store(kNoWitness, std::memory_order_release);  // removed, or no longer dense
    }
    return find_witness_locked(id);
  }
  // Needs witness_mu_: the entry node, else the first node that holds a dense vector, `id` left
  // out, becomes the witness.
  std::optional<size_t> find_witness_locked(u128 id) const {
    // Asked first because it is one lookup; the loop below copies out every id and may visit them
    // all.
    if (const std::optional<u128> entry = ix_->entry_point())
      if (std::optional<size_t> n = witness(*entry, id)) return n;
    for (u128 other : ix_->all_node_ids())
      if (std::optional<size_t> n = witness(other, id)) return n;
    return std::nullopt;
  }
  void replace_witness(u128 removed) {
    std::lock_guard lock(witness_mu_);
    // remove_node looked without the lock, so another writer may have changed the witness since;
    // that newer choice is kept.
    if (witness_.load(std::memory_order_relaxed) != removed) return;
    // Cleared before the search, so that when no dense node is left the removed id does not stay
    // behind.
    witness_.store(kNoWitness, std::memory_order_release);
    (void)find_witness_locked(removed);
  }
  void keep_witness(u128 id) {
    std::lock_guard lock(witness_mu_);
    if (witness_.load(std::memory_order_relaxed) == kNoWitness) witness_.store(id, std::memory_order_release);
  }

  std::unique_ptr<CPIndex> ix_;
  // Mutable, like the witness, because check_length is const and yet remembers the node it found.
  mutable std::mutex witness_mu_;  // serialises the writers' checks and changes of witness_
  // A dense node of the index, or kNoWitness; written under witness_mu_, read by searches
  // without it.
  mutable std::atomic<u128> witness_{kNoWitness};
};

}  // namespace

// The casts in the functions below are unchecked and rely on every port they are given having been
// made here.
std::unique_ptr<IndexPort> port_over(std::unique_ptr<CPIndex> index) {
  return std::make_unique<CPIndexPort>(std::move(index));
}

const CPIndex& port_index(const IndexPort& port) { return static_cast<const CPIndexPort&>(port).index(); }

// Lets a caller make the check of add_node by itself, ahead of an add that skips it, such as
// add_stored_node.
Status check_vector_length(const IndexPort& port, u128 id, const VectorRepresentations& vector) {
  return static_cast<const CPIndexPort&>(port).check_length(id, vector);
}

Status check_query_length(const IndexPort& port, size_t length) {
  return static_cast<const CPIndexPort&>(port).check_query(length);
}

void name_length_witness(IndexPort& port, u128 id) { static_cast<CPIndexPort&>(port).name_witness(id); }

// No length check is made; check_vector_length offers it separately. A dense node still becomes
// the witness if there is none.
Status add_stored_node(IndexPort& port, u128 id, FilterBitset bitset, VectorRepresentations vector,
                       uint64_t storage_offset, std::optional<uint64_t> level) {
  return static_cast<CPIndexPort&>(port).add_unchecked(id, std::move(bitset), std::move(vector), storage_offset, level);
}

Status add_stored_node_deferred(IndexPort& port, u128 id, FilterBitset bitset, VectorRepresentations vector,
                                uint64_t storage_offset, uint64_t level) {
  return static_cast<CPIndexPort&>(port).add_unchecked(id, std::move(bitset), std::move(vector), storage_offset, level,
                                                       /*deferred=*/true);
}

uint64_t deferred_count(const IndexPort& port) { return port_index(port).deferred_count(); }

uint64_t waiting_scans(const IndexPort& port) { return port_index(port).waiting_scans(); }

size_t link_deferred(IndexPort& port, size_t most) {
  return static_cast<CPIndexPort&>(port).index().link_deferred(most);
}

bool renumber_breadth_first(IndexPort& port) {
  return static_cast<CPIndexPort&>(port).index().renumber_breadth_first();
}

// Absence is asked for separately, so a stamp of 0 comes back as a value and not as nothing.
std::optional<uint64_t> index_file_stamp(const IndexPort& port) {
  const CPIndex& index = port_index(port);
  if (index.file_stamp_absent()) return std::nullopt;
  return index.file_stamp();
}

void set_index_file_stamp(IndexPort& port, uint64_t stamp) {
  static_cast<CPIndexPort&>(port).index().set_file_stamp(stamp);
}

std::unique_ptr<IndexPort> new_in_memory_port() {
  return port_over(CPIndex::init_default(IndexBackend::in_memory()));
}

Error metric_bound_refusal(DistanceMetric requested, std::string_view method, DistanceMetric configured) {
  // A std::string because `+` does not join a string_view to a string; kept in a variable as the
  // message names the requested metric twice.
  const std::string req(distance_metric_name(requested));
  return Error::invalid_input("distance_metric " + req + " requested but the " + std::string(method) +
                              " backend is metric-bound to the configured metric " +
                              std::string(distance_metric_name(configured)) +
                              " (built at lazy-cache time). Use method=hnsw or method=flat for a per-request "
                              "metric, or configure the engine with " + req);
}

}  // namespace quelm
