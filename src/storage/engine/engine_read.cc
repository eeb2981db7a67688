// The engine's point reads: get and get_many, the prefetch that follows a get, and the pieces
// both are made of (segment reader, vector decoding, legacy rescue, node assembly).
//
// A node is read from three places: the node cache (whole Hot nodes), else its metadata in the
// default partition joined with its record in the vector store, which the index's offset
// locates (record_locator.h checks that the record found is the node's own, so a layout
// compaction running meanwhile never yields another node's data). A node read beside a write of
// it is one version whole, never one version's metadata with another's record, and the nodes of
// a get_many beside a batch are all of one side of it (node_stripes.h). Lock order: the node
// cache's lock is released before the backend is called; node stripes (get's one, or a
// get_many's read again under all its nodes' stripes) are taken before the node cache's lock
// and a segment's lock, which is held only while one record's header and vector are read; the
// prefetch of get takes the node cache's lock before the co-access statistics'. Every error
// returned is also logged as an error event with the field "error".
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/record_locator.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

// get_many reports nodes without the deleted bit and the kind code, which only the record needs.
constexpr uint32_t kRecordOnlyFlags = kNodeFlagDeleted | kVectorKindMask;

std::string ids_text(std::span<const u128> ids) {
  std::string out;
  for (u128 id : ids) {
    if (!out.empty()) out += ',';
    out += u128_to_string(id);
  }
  return out;
}

// Whether a vector holds at least one element (a mapped one: one whole float).
bool has_elements(const VectorRepresentations& v) {
  if (const auto* f = v.get_if<vec::Full>()) return !f->values.empty();
  if (const auto* b = v.get_if<vec::Binary>()) return !b->words.empty();
  if (const auto* t = v.get_if<vec::Turbo>()) return !t->codes.empty();
  if (const auto* q = v.get_if<vec::Sq8>()) return !q->data.empty();
  if (const auto* m = v.get_if<vec::MmapFull>()) return m->range && m->range->size >= 4;
  return false;
}

// Clears the per-thread prefetch flag when the prefetch that set it ends.
class PrefetchScope {
 public:
  // False when this thread is already prefetching: the nested reads do not prefetch again.
  bool enter() {
    if (active_) return false;
    active_ = true;
    entered_ = true;
    return true;
  }
  ~PrefetchScope() {
    if (entered_) active_ = false;
  }

 private:
  static thread_local bool active_;
  bool entered_ = false;
};
thread_local bool PrefetchScope::active_ = false;

}  // namespace

// A cached node ends the read (its hits grow by 1 when the cache's write lock is free);
// otherwise the store is read and, after a node was found there, its frequent companions
// (CacheWarmer) are read into the node cache.
Result<std::optional<UnifiedNode>> StorageEngine::get(u128 id) const {
  auto node = get_unlogged(id);
  if (!node) log_error(kStorageTarget, "get", {{"id", u128_to_string(id)}, {"error", node.error().message()}});
  return node;
}

// Cached nodes first, in argument order, then those read from the store, in argument order; an
// id given twice yields its node twice; ids that are absent, deleted or do not decode are left
// out. Two or more nodes found are reported together to the co-access statistics unless
// `options` says otherwise.
Result<std::vector<UnifiedNode>> StorageEngine::get_many(std::span<const u128> ids,
                                                         NodeReadOptions options) const {
  auto nodes = get_many_unlogged(ids, options);
  if (!nodes) log_error(kStorageTarget, "get_many", {{"ids", ids_text(ids)}, {"error", nodes.error().message()}});
  return nodes;
}

Result<std::optional<UnifiedNode>> StorageEngine::get_unlogged(u128 id) const {
  const uint64_t now = probes_.wall_clock_ms();
  last_access_ms_.store(now, std::memory_order_relaxed);
  quantization_governor_->record_access(id);

  // The node cache answers for every id it holds, deleted ones included. Counting a hit needs
  // the write lock; when another thread has it, the hit goes uncounted rather than wait.
  auto& cache = cache_.nodes;
  if (std::unique_lock write(cache.mu, std::try_to_lock); write.owns_lock()) {
    if (auto it = cache.value.find(id); it != cache.value.end()) {
      UnifiedNode& cached = it->second;
      if (cached.flags & UnifiedNode::kFlagDeleted) return std::optional<UnifiedNode>();
      cached.hits += 1;
      cached.last_accessed = now;
      return std::optional<UnifiedNode>(cached);
    }
  } else {
    std::shared_lock read(cache.mu);
    if (auto it = cache.value.find(id); it != cache.value.end()) {
      if (it->second.flags & UnifiedNode::kFlagDeleted) return std::optional<UnifiedNode>();
      return std::optional<UnifiedNode>(it->second);
    }
  }

  std::optional<UnifiedNode> node = QUELM_TRY(read_stored(id, now));
  // After the node's stripe is let go: the companions' reads take their own.
  if (node) prefetch_companions(id);
  return node;
}

// The stored node read from the default partition and the vector store (not the cache), or
// nothing, holding the node's stripe throughout.
Result<std::optional<UnifiedNode>> StorageEngine::read_stored(u128 id, uint64_t now_ms) const {
  // The metadata and the record of one version: no writer of the node between the two reads.
  const auto stripe = node_stripes_.read(id);
  const std::optional<std::string> value = QUELM_TRY(backend_->get(BackendPartition::Default, node_key(id)));
  if (!value) return std::optional<UnifiedNode>();
  NodeMetadata metadata = QUELM_TRY(deserialize_node_payload(as_bytes(*value)));
  return read_from_store(*index(), id, std::move(metadata), now_ms);
}

// The node's record joined with its metadata, or nothing; without its vector unless
// `with_vector`.
Result<std::optional<UnifiedNode>> StorageEngine::read_from_store(const IndexPort& index, u128 id,
                                                                  NodeMetadata metadata, uint64_t now_ms,
                                                                  bool with_vector) const {
  const std::optional<uint64_t> offset = index.storage_offset_of(id);
  if (!offset) return std::optional<UnifiedNode>();  // metadata alone makes no node
  DiskNodeHeader header;
  std::optional<VectorRepresentations> vector;
  {
    const std::optional<SharedRecord> record = QUELM_TRY(locate_record_shared(*segments_, index, id, *offset));
    if (!record || record->header.is_deleted()) return std::optional<UnifiedNode>();
    QUELM_TRY(verify_located_record(*record));
    header = record->header;
    if (with_vector)
      vector = read_header_vector(record->segment.file(), header);
    else if (header_vector_readable(record->segment.file(), header))
      vector = VectorRepresentations::none();
  }
  if (!vector) return std::optional<UnifiedNode>();
  VectorRepresentations v = std::move(*vector);
  if (with_vector) v = rescue_legacy_vector(index, id, header.vector_kind(), std::move(v));
  return std::optional<UnifiedNode>(assemble_node(id, header, std::move(v), std::move(metadata), now_ms));
}

// Whether the record the index locates for `id` makes a node for a read without its vector: the
// test read_from_store makes, with its errors.
Result<bool> StorageEngine::record_makes_node(const IndexPort& index, u128 id) const {
  const std::optional<uint64_t> offset = index.storage_offset_of(id);
  if (!offset) return false;
  const std::optional<SharedRecord> record = QUELM_TRY(locate_record_shared(*segments_, index, id, *offset));
  if (!record || record->header.is_deleted()) return false;
  QUELM_TRY(verify_located_record(*record));
  return header_vector_readable(record->segment.file(), record->header);
}

// Reads the frequent companions of `id` into the node cache.
void StorageEngine::prefetch_companions(u128 id) const {
  PrefetchScope scope;
  if (!scope.enter()) return;
  std::vector<u128> wanted;
  uint64_t generation = 0;
  {
    std::shared_lock lock(cache_.nodes.mu);
    generation = cache_.nodes.generation;
    wanted = cache_.warmer.prefetch_candidates(id, [this](u128 c) { return cache_.nodes.value.contains(c); });
  }
  for (u128 companion : wanted) {
    auto node = get(companion);  // failures are logged by get and otherwise ignored
    if (!node || !*node) continue;
    std::unique_lock lock(cache_.nodes.mu);
    // A write since the note may have stored a newer version after this one was read, and
    // dropped the cached entry: caching what was read would bring the old version back.
    if (cache_.nodes.generation != generation) return;
    // A copy cached meanwhile (an insert, another prefetch) is newer or equal: keep it.
    if (cache_.nodes.value.try_emplace(companion, std::move(**node)).second) cache_.warmer.count_prefetched();
  }
}

// A batch holds the stripes of all its nodes from its first index change to its last node-cache
// change: a read of many nodes that no writer of any of them ran beside is of one moment, before
// the batch or after it. Beside one, the nodes are read again holding their stripes, which
// writers of them wait for, rather than answer some from before the batch and some from after
// (the node cache read first and the store after it, or one node's value read again under its
// stripe and another's taken as the store gave it earlier).
Result<std::vector<UnifiedNode>> StorageEngine::get_many_unlogged(std::span<const u128> ids,
                                                                  NodeReadOptions options) const {
  const uint64_t now = probes_.wall_clock_ms();
  last_access_ms_.store(now, std::memory_order_relaxed);
  if (ids.empty()) return std::vector<UnifiedNode>{};

  // Every id's access is recorded before any is looked up, in one hold of the governor's mutex
  // and outside the cache's lock: concurrent reads would otherwise take that mutex once an id,
  // each while holding the cache's lock, and queue the readers behind them.
  quantization_governor_->record_accesses(ids);

  const NodeStripes::Snapshot before = node_stripes_.snapshot();
  Result<std::vector<UnifiedNode>> read = read_many(ids, options, now, true);
  if (!node_stripes_.unchanged_since(before, ids)) {
    const NodeStripes::ReadHold hold = node_stripes_.read_many(ids);
    read = read_many(ids, options, now, false);
  }
  std::vector<UnifiedNode> out = QUELM_TRY(std::move(read));

  if (options.record_co_access && out.size() > 1) {
    std::vector<u128> together;
    together.reserve(out.size());
    for (const UnifiedNode& n : out) together.push_back(n.id);
    cache_.warmer.record_co_access(together);
  }
  return out;
}

// The nodes of `ids` as the node cache and then the store hold them (cached ones first, each
// group in argument order), each read whole but, unless the caller holds the stripes of `ids`,
// not all at one moment. Takes no stripe. Hits are counted when `count_hits` and the cache's
// write lock is free.
Result<std::vector<UnifiedNode>> StorageEngine::read_many(std::span<const u128> ids, NodeReadOptions options,
                                                          uint64_t now, bool count_hits) const {
  std::vector<UnifiedNode> out;
  std::vector<u128> missed;
  {
    auto& cache = cache_.nodes;
    std::unique_lock<std::shared_mutex> write;
    if (count_hits) write = std::unique_lock(cache.mu, std::try_to_lock);
    std::shared_lock<std::shared_mutex> read;
    if (!write.owns_lock()) read = std::shared_lock(cache.mu);
    for (u128 id : ids) {
      auto it = cache.value.find(id);
      if (it == cache.value.end()) {
        missed.push_back(id);
        continue;
      }
      UnifiedNode& cached = it->second;
      if (cached.flags & UnifiedNode::kFlagDeleted) continue;
      if (write.owns_lock()) {
        cached.hits += 1;
        cached.last_accessed = now;
      }
      out.push_back(cached);
      if (!options.with_vectors) out.back().vector = VectorRepresentations::none();
    }
  }
  if (missed.empty()) return out;

  std::vector<std::string> keys;
  keys.reserve(missed.size());
  for (u128 id : missed) keys.push_back(node_key(id));
  const std::vector<KeyValue> found = QUELM_TRY(backend_->get_many(BackendPartition::Default, keys));
  std::unordered_map<u128, const std::string*, KeyedU128Hash> values(found.size());
  for (const auto& [key, value] : found) {
    if (key.size() != kNodeKeySize) {
      return fail(Error::backend(fmt::format("corrupt backend: key length {} != 16", key.size())));
    }
    values[u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data()))] = &value;
  }
  // Taken after the values: a rebuild may have swapped in a new index since the caller began, and
  // a write of one of the nodes after that swap moves it only in the new one (the caller then
  // finds the node's stripe moved and reads again).
  const std::shared_ptr<IndexPort> index = this->index();

  // An id asked for more than once is read once: it comes back as many times, one version.
  std::unordered_map<u128, size_t, KeyedU128Hash> read_at(missed.size());
  out.reserve(out.size() + missed.size());
  for (u128 id : missed) {
    if (const auto seen = read_at.find(id); seen != read_at.end()) {
      if (seen->second != SIZE_MAX) out.push_back(out[seen->second]);
      continue;
    }
    read_at[id] = SIZE_MAX;
    auto value = values.find(id);
    if (value == values.end()) continue;
    Result<NodeMetadata> metadata = deserialize_node_payload(as_bytes(*value->second));
    if (!metadata) continue;
    std::optional<UnifiedNode> node =
        QUELM_TRY(read_from_store(*index, id, std::move(*metadata), now, options.with_vectors));
    if (!node) continue;
    node->flags &= ~kRecordOnlyFlags;
    read_at[id] = out.size();
    out.push_back(std::move(*node));
  }
  return out;
}

Result<SegmentReadGuard> StorageEngine::vstore_segment_reader(uint32_t segment, u128 id) const {
  return segments_->reader(segment, id);
}

// Nothing when the vector cannot be decoded: bytes past the segment, an Sq8 scale that is not
// finite.
Result<std::optional<VectorRepresentations>> StorageEngine::decode_vector_at(uint64_t index_offset,
                                                                             const DiskNodeHeader& header) const {
  const SegmentReadGuard segment = QUELM_TRY(vstore_segment_reader(segment_of(index_offset), header.id));
  return read_header_vector(*segment, header);
}

// A record written without a kind code and without a vector takes the index's Binary, Turbo or
// Sq8 vector of the node; anything else is returned unchanged.
VectorRepresentations StorageEngine::rescue_legacy_vector(const IndexPort& index, u128 id, VectorKind kind,
                                                          VectorRepresentations vector) {
  if (kind != VectorKind::None || has_elements(vector)) return vector;
  std::optional<VectorRepresentations> indexed = index.stored_vector(id);
  if (!indexed) return vector;
  switch (indexed->kind()) {
    case VectorRepresentations::kBinary:
    case VectorRepresentations::kTurbo:
    case VectorRepresentations::kSq8:
      return std::move(*indexed);
    default:
      return vector;
  }
}

// One bitset word when the second is 0, the header's scores and flags (kind bits included), Hot
// when the hot byte is 1.
UnifiedNode StorageEngine::assemble_node(u128 id, const DiskNodeHeader& header, VectorRepresentations vector,
                                         NodeMetadata metadata, uint64_t now_ms) {
  UnifiedNode n;
  n.id = id;
  n.bitset.words = header.bitset_word1 == 0 ? std::vector<uint64_t>{header.bitset_word0}
                                            : std::vector<uint64_t>{header.bitset_word0, header.bitset_word1};
  n.vector = std::move(vector);
  n.fields = std::move(metadata.fields);
  n.edges = std::move(metadata.edges);
  n.confidence_score = header.confidence_score;
  n.importance = header.importance;
  n.tier = header.hot == 1 ? StorageTier::Hot : StorageTier::Cold;
  n.flags = header.flags;
  n.last_accessed = now_ms;
  return n;
}

}  // namespace quelm
