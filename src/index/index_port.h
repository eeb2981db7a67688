// IndexPort: the one surface through which the storage engine and the search pipeline hold the
// vector index. `CPIndex` is its only implementation, reached through `CPIndexPort`; callers
// keep the object behind a swappable shared pointer, so an operation that yields a new index
// object (fresh_box, persist_mmap) leaves the one it is called on unchanged and the caller swaps.
//
// The operations are declared in their fixed order, the four of `MmapBackend` first; any table
// laid out by hand follows the same order.
//
// Thread-safety: every operation except sync_to_mmap and set_flat_threshold may run on any
// number of threads at once (see cp_index.h: searches, insertions, removals and orphan repair
// together). node_count, all_node_ids and scan_entries visit the nodes one after another: not
// a snapshot. remove_node keeps the entry point on a live node (a caller need not replace it).
//
// The saves and the memory-mapped backing are those of index_persist.h: every save is atomic
// and may run beside searches, but callers keep nodes from being added or removed during it
// (the engine saves under its insert lock): only then does the file hold one consistent graph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/id128.h"
#include "base/result.h"
#include "index/cp_index.h"
#include "index/scored.h"
#include "model/vector.h"
#include "model/vector_store_ref.h"

namespace quelm {

// One node of scan_entries: the fields of its HnswNode that callers page through.
struct NodeEntry {
  u128 id = 0;
  uint64_t storage_offset = 0;
  uint32_t flags = 0;
};

// node_view: offset and a copy of the vector from one lookup.
struct NodeView {
  uint64_t storage_offset = 0;
  VectorRepresentations vector;
};

class MmapBackend {
 public:
  virtual ~MmapBackend() = default;
  /* 1 */ virtual bool is_mmap() const = 0;
  /* 2 */ virtual std::optional<std::filesystem::path> mmap_path() const = 0;
  /* 3 */ virtual std::optional<uint64_t> mmap_resident_bytes() const = 0;
  // Needs exclusive access to the object.
  /* 4 */ virtual Status sync_to_mmap(FileOps& ops) = 0;
};

class IndexPort : public MmapBackend {
 public:
  /* 5 */ virtual Result<std::unique_ptr<IndexPort>> fresh_box(const std::filesystem::path& path) const = 0;
  /* 6 */ virtual Status persist_to_file(const std::filesystem::path& path, FileOps& ops) const = 0;
  /* 7 */ virtual Result<std::unique_ptr<IndexPort>> persist_mmap(const std::filesystem::path& path,
                                                                  FileOps& ops) const = 0;
  // The three searches refuse a query whose length differs from the indexed vectors' with
  // DimensionMismatch{expected, got} (see check_query_length): its scores would mean nothing.
  // The 1-bit and 3-bit query forms are not scored; they only appear in the debug span.
  /* 8 */ virtual Result<std::vector<Scored>> search_nearest(std::span<const float> query,
                                                             std::span<const uint64_t> q_1bit,
                                                             std::span<const uint8_t> q_3bit,
                                                             const FilterBitset& query_mask, uint64_t top_k,
                                                             const VectorStoreRef* store) const = 0;
  // Fails otherwise only with the InvalidInput refusal of a metric-bound method (Ivf, Scann)
  // asked for another metric than the configured one.
  /* 9 */ virtual Result<std::vector<Scored>> search_with_method(IndexType method, std::span<const float> query,
                                                                 const FilterBitset& query_mask, uint64_t top_k,
                                                                 DistanceMetric metric) const = 0;
  /* 10 */ virtual Result<std::vector<Scored>> search(std::span<const float> query, const FilterBitset& query_mask,
                                                      uint64_t top_k, const VectorStoreRef* store,
                                                      DistanceMetric metric) const = 0;
  /* 11 */ virtual OrphanRepairReport repair_orphan_links() = 0;
  /* 12 */ virtual std::optional<uint64_t> storage_offset_of(u128 id) const = 0;
  /* 13 */ virtual std::optional<VectorRepresentations> stored_vector(u128 id) const = 0;
  /* 14 */ virtual std::optional<NodeView> node_view(u128 id) const = 0;
  /* 15 */ virtual std::optional<bool> is_sq8_vector(u128 id) const = 0;
  /* 16 */ virtual bool contains_node(u128 id) const = 0;
  /* 17 */ virtual uint64_t node_count() const = 0;
  /* 18 */ virtual bool is_empty() const = 0;
  /* 19 */ virtual uint64_t total_nodes() const = 0;
  /* 20 */ virtual void decrement_total_nodes(uint64_t n) = 0;
  /* 21 */ virtual std::optional<u128> entry_point() const = 0;
  /* 22 */ virtual void set_entry_point(u128 value) = 0;  // all ones clears it
  /* 23 */ virtual std::optional<u128> find_new_entry_point() const = 0;
  /* 24 */ virtual uint64_t max_layer() const = 0;
  /* 25 */ virtual std::vector<u128> all_node_ids() const = 0;
  /* 26 */ virtual std::vector<u128> layer_neighbors(u128 id, uint64_t layer) const = 0;
  /* 27 */ virtual std::vector<u128> inline_neighbors(u128 id, uint64_t layer) const = 0;
  /* 28 */ virtual std::vector<NodeEntry> scan_entries() const = 0;
  // Empty: the index is valid; otherwise one text per violation found.
  /* 29 */ virtual std::vector<std::string> validate_index() const = 0;
  /* 30 */ virtual uint64_t node_layers(u128 id) const = 0;
  /* 31 */ virtual uint64_t estimate_memory_bytes() const = 0;
  /* 32 */ virtual uint64_t random_level() const = 0;
  /* 33 */ virtual std::vector<uint64_t> bulk_levels_seeded(uint64_t seed, uint64_t count) const = 0;
  /* 34 */ virtual std::optional<uint64_t> flat_threshold() const = 0;
  // Needs exclusive access to the object.
  /* 35 */ virtual void set_flat_threshold(std::optional<uint64_t> threshold) = 0;
  /* 36 */ virtual DistanceMetric distance_metric() const = 0;
  /* 37 */ virtual IndexType index_kind() const = 0;
  /* 38 */ virtual bool set_storage_offset(u128 id, uint64_t offset) = 0;
  /* 39 */ virtual bool remove_node(u128 id) = 0;
  // add_node and add_node_with_level refuse a dense vector whose length differs from the
  // indexed vectors' with DimensionMismatch{expected, got}, leaving the index as it was (see
  // check_vector_length).
  /* 40 */ virtual Status add_node(u128 id, FilterBitset bitset, VectorRepresentations vector,
                                   uint64_t storage_offset) = 0;
  /* 41 */ virtual Status add_node_with_level(u128 id, FilterBitset bitset, VectorRepresentations vector,
                                              uint64_t storage_offset, uint64_t level) = 0;
};

// A CPIndex seen as an IndexPort; it owns the index.
std::unique_ptr<IndexPort> port_over(std::unique_ptr<CPIndex> index);
// The CPIndex behind a port made here (for whole-graph readers: the index-file writer, tests).
const CPIndex& port_index(const IndexPort& port);
// The refusal add_node would give `vector` for node `id` now (DimensionMismatch), or none.
Status check_vector_length(const IndexPort& port, u128 id, const VectorRepresentations& vector);
// The refusal the searches give a query of `length` floats now (DimensionMismatch), or none: the
// length of the node that witnessed the last writes' lengths, else of the entry node. An index
// without a dense vector refuses nothing. Takes no lock.
Status check_query_length(const IndexPort& port, size_t length);
// Names `id`, a node of the index with a dense vector, the witness of the indexed vectors'
// length for the checks that follow (nothing changes when it holds none). For the open's replay,
// which may have indexed vectors of another length: its adds run beside each other, and the
// first one taken would otherwise set the length by chance.
void name_length_witness(IndexPort& port, u128 id);
// add_node (no level given) or add_node_with_level without the length check, for nodes whose
// writes were acknowledged and stored already: the log's replay and the rebuild from the
// vector store. A store written before the write road refused other lengths may mix them, and
// refusing them there would lose records or fail every open; the index scores a vector of
// another length than the query's as no match.
Status add_stored_node(IndexPort& port, u128 id, FilterBitset bitset, VectorRepresentations vector,
                       uint64_t storage_offset, std::optional<uint64_t> level);
// add_stored_node at a given level, the node registered without links (CPIndex::add_deferred):
// the open's replay and rebuild, whose nodes a background linker links after the open. Needs
// exclusive access to the index.
Status add_stored_node_deferred(IndexPort& port, u128 id, FilterBitset bitset, VectorRepresentations vector,
                                uint64_t storage_offset, uint64_t level);
// CPIndex::deferred_count, CPIndex::waiting_scans and CPIndex::link_deferred on the index
// behind a port made here.
uint64_t deferred_count(const IndexPort& port);
uint64_t waiting_scans(const IndexPort& port);
size_t link_deferred(IndexPort& port, size_t most);
// CPIndex::renumber_breadth_first on the index behind a port made here, where a build ends.
// Needs exclusive access to the index.
bool renumber_breadth_first(IndexPort& port);
// The flush stamp of the index behind a port made here (CPIndex::file_stamp): read with its
// file, or set for the next save to write; none when it was read from a file that carries
// none (a file of an older version).
std::optional<uint64_t> index_file_stamp(const IndexPort& port);
void set_index_file_stamp(IndexPort& port, uint64_t stamp);

// An empty in-memory index with the default configuration (cosine, Hnsw, flat threshold 10000).
std::unique_ptr<IndexPort> new_in_memory_port();

// The refusal of a metric-bound method asked for another metric.
Error metric_bound_refusal(DistanceMetric requested, std::string_view method, DistanceMetric configured);

}  // namespace quelm
