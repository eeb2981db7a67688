/*
 * Keeps graph nodes in numbered slots, carved from memory-mapped chunks that double in size; a
 * slot's block holds its head, then its floats, then its layer-0 list. Records, long lists and
 * upper-layer lists live outside the block, and a replaced one is retired until no reader can hold
 * it. Changes to nodes run under slots_mu_, while payloads and layer-0 lists each have a sequence
 * number that is odd during a write, so readers retry instead of locking. Removal leaves a
 * tombstone, which free_unreachable recycles once no list names it.
 */
#include "index/node_store.h"

#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "base/codec.h"

namespace quelm {
namespace {

constexpr uint64_t kFirstChunkSlots = uint64_t{1} << NodeStore::kFirstChunkShift;

// Chunk k holds F * 2^k slots and starts at F * (2^k - 1), F being the size of chunk 0: chunks 0,
// 1 and 2 start at slots 0, F and 3F. Chunks never move when the store grows, so addresses of
// blocks stay valid while slots are added.
uint64_t chunk_slots(size_t k) { return kFirstChunkSlots << k; }
uint64_t chunk_start(size_t k) { return chunk_slots(k) - kFirstChunkSlots; }
// Beside each chunk, per slot: its upper-list pointer, then (after every slot's pointer) its
// layer-0 list note.
constexpr size_t kSideSlotBytes = sizeof(void*) + sizeof(uint64_t);
size_t chunk_side_bytes(size_t k) { return chunk_slots(k) * kSideSlotBytes; }

// A plain fetch_sub would wrap a zero to 4294967295 and the slot would look reachable for good. A
// failed exchange reloads `cur`, so the test against zero is repeated with the current value.
void dec_clamped(std::atomic<uint32_t>& n) {
  uint32_t cur = n.load(std::memory_order_relaxed);
  while (cur > 0 && !n.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

const VectorRepresentations SlotRecord::kNoVector;

SlotRecord::SlotRecord(VectorRepresentations vector, const FilterBitset& bitset, uint64_t storage_offset, float norm_sq)
    : storage_offset(storage_offset), norm_sq(norm_sq), word_count_(static_cast<uint32_t>(bitset.words.size())) {
  // A single word is kept inside the record and needs no allocation; two or more go to a heap
  // array. With no words neither place is filled.
  if (word_count_ == 1) {
    first_word_ = bitset.words[0];
  } else if (word_count_ > 1) {
    more_words_ = std::make_unique<uint64_t[]>(word_count_);
    std::copy(bitset.words.begin(), bitset.words.end(), more_words_.get());
  }
  if (!vector.is_none()) vector_ = std::make_unique<const VectorRepresentations>(std::move(vector));
}

// Reads the layout append_bitset_bytes writes: a 4-byte word count, then 8 bytes per word, so 3
// words take 28 bytes. The count is taken from the bytes themselves, so the caller must pass a
// view at least that long.
SlotRecord::SlotRecord(VectorRepresentations vector, ByteView bitset_bytes, uint64_t storage_offset, float norm_sq)
    : storage_offset(storage_offset), norm_sq(norm_sq), word_count_(decode_fixed32(bitset_bytes.data())) {
  const uint8_t* words = bitset_bytes.data() + 4;
  if (word_count_ == 1) {
    first_word_ = decode_fixed64(words);
  } else if (word_count_ > 1) {
    more_words_ = std::make_unique_for_overwrite<uint64_t[]>(word_count_);
    for (uint32_t i = 0; i < word_count_; ++i) more_words_[i] = decode_fixed64(words + 8 * size_t{i});
  }
  if (!vector.is_none()) vector_ = std::make_unique<const VectorRepresentations>(std::move(vector));
}

// A deep copy: vector and bitset words are duplicated, so the copy stays whole after the source is
// retired and freed. set_storage_offset relies on this.
SlotRecord::SlotRecord(const SlotRecord& o)
    : SlotRecord(o.vector(), FilterBitset{std::vector<uint64_t>(o.bitset_words().begin(), o.bitset_words().end())},
                 o.storage_offset, o.norm_sq) {}

void SlotRecord::append_bitset_bytes(Bytes& out) const {
  put_fixed32(out, word_count_);
  for (uint64_t w : bitset_words()) put_fixed64(out, w);
}

// Layer-0 lists up to this length lie in the slot's own block; longer ones go out of line through
// store_list0.
NodeStore::NodeStore(uint64_t m_max0)
    : list_cap_(static_cast<uint32_t>(std::min<uint64_t>(m_max0, kMaxInlineList))),
      ids_(KeyedU128Hash::random()) {}

// Needs all readers and writers to be finished, as nothing here waits for them. Records and lists
// go before the chunks, because the pointers to them lie in the chunks' memory. Slots skipped by
// end_load read as null pointers, which delete accepts.
NodeStore::~NodeStore() {
  const Slot end = slot_end();
  for (Slot s = 0; s < end; ++s) {
    SlotHead& h = head(s);
    drop_record(h.record.load(std::memory_order_relaxed));
    delete h.overflow.load(std::memory_order_relaxed);
    delete upper(s).load(std::memory_order_relaxed);
  }
  for (const SlotRecord* r : retired_records_) drop_record(r);
  for (const OverflowList* l : retired_lists_) delete l;
  for (const UpperLists* u : retired_uppers_) delete u;
  for (size_t k = 0; k < kMaxChunks; ++k) {
    if (ChunkHeader* c = chunks_[k].load(std::memory_order_relaxed))
      drop_chunk(k, c, uppers_[k].load(std::memory_order_relaxed));
  }
}

// ---------------------------------------------------------------------------------------------
// Slots

std::pair<NodeStore::ChunkHeader*, std::atomic<const NodeStore::UpperLists*>*> NodeStore::make_chunk(
    size_t k, BlockKind kind) const {
  // Full blocks have room for floats and a list, NoFloats blocks for a list alone, and HeadOnly
  // blocks for neither. The sizes are fixed in the chunk's header, so later changes of dim_ do not
  // affect existing chunks.
  const uint32_t dim = kind == BlockKind::Full ? dim_.load(std::memory_order_relaxed) : 0;
  const uint32_t cap = kind == BlockKind::HeadOnly ? 0 : list_cap_;
  const uint64_t bytes = sizeof(SlotHead) + uint64_t{sizeof(Slot)} * cap + uint64_t{sizeof(float)} * dim;
  // Rounded up to whole 64-byte units: a block of 200 bytes gets a stride of 256.
  const uint64_t stride = (bytes + 63) / 64 * 64;
  // Fresh anonymous pages read as zeros and cost memory only once written: a chunk's unused
  // tail (up to half of the slots) is not resident.
  void* p = mmap(nullptr, sizeof(ChunkHeader) + chunk_slots(k) * stride, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Searches jump between blocks at random: large pages spare them most address-translation
  // misses. Only advice; the kernel may decline.
  (void)madvise(p, sizeof(ChunkHeader) + chunk_slots(k) * stride, MADV_HUGEPAGE);
  auto* c = new (p) ChunkHeader{static_cast<uint32_t>(stride), dim, cap};
  // The slots' upper-layer pointers, null (zero) until a slot gets upper lists.
  void* u = mmap(nullptr, chunk_side_bytes(k), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (u == MAP_FAILED) {
    // No pointer to the first mapping has been stored yet, so it has to be given back here or it
    // would be lost.
    munmap(p, sizeof(ChunkHeader) + chunk_slots(k) * stride);
    throw std::bad_alloc();
  }
  return {c, static_cast<std::atomic<const UpperLists*>*>(u)};
}

void NodeStore::drop_chunk(size_t k, ChunkHeader* c, std::atomic<const UpperLists*>* u) {
  munmap(c, sizeof(ChunkHeader) + chunk_slots(k) * c->stride);
  munmap(u, chunk_side_bytes(k));
}

void NodeStore::add_chunk_locked(size_t k, BlockKind kind) {
  const auto [c, u] = make_chunk(k, kind);
  // The side array is published before the chunk, so a reader that finds the chunk pointer with an
  // acquire load also finds the side array.
  uppers_[k].store(u, std::memory_order_release);
  chunks_[k].store(c, std::memory_order_release);
}

// The caller holds slots_mu_. Freed slots are reused first, last freed first, whatever layout
// their chunk has; otherwise the slot at slot_end_ is carved. Gives nothing when the numbers run
// out. The slot comes back as a phantom: it has an id but no payload yet.
std::optional<Slot> NodeStore::take_slot_locked(u128 id, BlockKind kind) {
  Slot s;
  if (!free_slots_.empty()) {
    s = free_slots_.back();
    free_slots_.pop_back();
  } else {
    s = slot_end_.load(std::memory_order_relaxed);
    if (s == kNoSlot) return std::nullopt;
    size_t off;
    const size_t k = chunk_of(s, &off);
    // `kind` matters just for the slot that opens a chunk; later slots of the chunk take the
    // layout it already has.
    if (!chunks_[k].load(std::memory_order_relaxed)) add_chunk_locked(k, kind);
    new (block(s)) SlotHead();
    std::atomic<Slot>* words = list_words(s);
    const uint32_t cap = chunk_header(s).list_cap;
    for (uint32_t i = 0; i < cap; ++i) new (&words[i]) std::atomic<Slot>(0);
  }
  SlotHead& h = head(s);
  h.id = id;
  h.state.store(static_cast<uint32_t>(SlotState::Phantom), std::memory_order_release);
  ids_.insert_or_assign(id, s, id_reader());
  // True for a newly carved slot alone, since reused ones lie below the end. The end moves last,
  // after the head and list words are constructed, so a scan up to slot_end() does not meet an
  // unbuilt head.
  if (s == slot_end_.load(std::memory_order_relaxed)) slot_end_.store(s + 1, std::memory_order_release);
  return s;
}

std::optional<Slot> NodeStore::slot_of(u128 id) const {
  return ids_.find(id, id_reader());
}

std::optional<Slot> NodeStore::live_slot(u128 id) const {
  auto s = slot_of(id);
  if (!s || state_of(head(*s).state.load(std::memory_order_acquire)) != SlotState::Live) return std::nullopt;
  return s;
}

Slot NodeStore::slot_for(u128 id) {
  if (auto s = slot_of(id)) return *s;
  std::lock_guard<std::mutex> g(slots_mu_);
  // Looked up again under the lock: another thread may have given the id a slot since the first
  // lookup, and a second slot would split the node's links between two numbers.
  if (auto s = slot_of(id)) return *s;
  return take_slot_locked(id).value_or(kNoSlot);
}

uint64_t NodeStore::block_bytes() const {
  const uint64_t end = slot_end();
  uint64_t bytes = 0;
  for (size_t k = 0; k < kMaxChunks && chunk_start(k) < end; ++k) {
    const ChunkHeader* c = chunks_[k].load(std::memory_order_acquire);
    // The last chunk counts up to the end alone: with F slots in chunk 0 and an end of F + 10,
    // chunk 1 adds 10 strides.
    if (c) bytes += std::min(end - chunk_start(k), chunk_slots(k)) * c->stride;
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Loading a graph

Slot NodeStore::phantom_slot_for(u128 id) {
  if (auto s = slot_of(id)) return *s;
  std::lock_guard<std::mutex> g(slots_mu_);
  // If this slot opens a chunk, the chunk gets bare heads, as a phantom has neither a vector nor
  // lists of its own.
  return take_slot_locked(id, BlockKind::HeadOnly).value_or(kNoSlot);
}

// Closes a last chunk whose blocks lack the room of a full one, by moving the end to the start of
// the next chunk, so the next new slot opens a chunk with the full layout. With F slots in chunk 0
// and an end of F + 10 in a lean chunk 1, the end becomes 3F.
void NodeStore::end_load() {
  std::lock_guard<std::mutex> g(slots_mu_);
  const Slot end = slot_end_.load(std::memory_order_relaxed);
  if (end == kNoSlot || end == 0) return;
  size_t off;
  const size_t k = chunk_of(end - 1, &off);
  const ChunkHeader* c = chunks_[k].load(std::memory_order_relaxed);
  const bool full = c->dim == dim_.load(std::memory_order_relaxed) && c->list_cap == list_cap_;
  // If the last slot of the chunk is taken, the next slot opens a new chunk anyway.
  if (full || off + 1 == chunk_slots(k)) return;
  // The skipped slots were never written: their heads read as zeros, which is a free slot
  // that no id and no list names.
  const uint64_t next = chunk_start(k + 1);
  slot_end_.store(static_cast<Slot>(std::min<uint64_t>(next, kNoSlot)), std::memory_order_release);
}

// Neither the list's sequence number nor any inbound count is touched, so nothing else may read or
// write the slot meanwhile, and count_inbound or set_inbound must supply the counts afterwards.
// Layer l > 0 goes to index l - 1 of the upper lists; the layer count is stored plus one, so 3
// layers are stored as 4 and 0 means no count.
void NodeStore::load_lists(Slot s, std::span<const std::span<const Slot>> layers) {
  const uint64_t n = std::min<uint64_t>(layers.size(), UINT32_MAX - 1);
  SlotHead& h = head(s);
  std::vector<Slot> old;
  store_list0(s, n ? layers[0] : std::span<const Slot>(), old);
  const UpperLists* prior = upper(s).load(std::memory_order_relaxed);
  if (n <= 1 && !prior) {  // no upper layers: a slot without upper lists reads the same
    h.layers.store(static_cast<uint32_t>(n) + 1, std::memory_order_release);
    return;
  }
  auto fresh = std::make_unique<UpperLists>();
  if (n > 1) {
    fresh->layers.reserve(n - 1);
    for (uint64_t l = 1; l < n; ++l) fresh->layers.emplace_back(std::vector<Slot>(layers[l].begin(), layers[l].end()));
  }
  // The version carries on from the prior one, so that a commit prepared against the old lists
  // cannot match the new ones.
  fresh->version = prior ? prior->version + 1 : 1;
  upper(s).store(fresh.release(), std::memory_order_release);
  if (prior) retire(prior);
  h.layers.store(static_cast<uint32_t>(n) + 1, std::memory_order_release);
}

// Rebuilds the inbound counts from the lists: each entry adds one to the slot it names, so lists
// {5, 7} and {7} give slot 7 a count of 2. Upper lists are read without a guard and the result
// overwrites what was there, so no list may change during the call.
void NodeStore::count_inbound() {
  const Slot end = slot_end();
  // Counted in a dense array, then stored in slot order: an atomic add in the head of every
  // named node would be a cache miss per list entry.
  std::vector<uint32_t> counts(end, 0);
  auto count = [&](std::span<const Slot> list) {
    for (Slot x : list)
      if (x < end) ++counts[x];
  };
  std::vector<Slot> list;
  for (Slot s = 0; s < end; ++s) {
    const SlotHead& h = head(s);
    // Slots without a layer count, such as phantoms and skipped slots, own no lists.
    if (h.layers.load(std::memory_order_relaxed) == 0) continue;
    if (read_list(s, 0, list)) count(list);
    if (const UpperLists* u = upper(s).load(std::memory_order_relaxed))
      for (const auto& l : u->layers)
        if (l) count(*l);
  }
  set_inbound(counts);
}

// Replaces the counts instead of adding to them, and slots beyond the end of `counts` get 0. A
// list changed at the same time would have its count change overwritten.
void NodeStore::set_inbound(std::span<const uint32_t> counts) {
  const Slot end = slot_end();
  tbb::parallel_for(tbb::blocked_range<Slot>(0, end, 4096), [&](const tbb::blocked_range<Slot>& r) {
    for (Slot s = r.begin(); s < r.end(); ++s) {
      // Slots that no list names keep their zero unwritten (the skipped end of a lean chunk is
      // never touched).
      const uint32_t want = s < counts.size() ? counts[s] : 0;
      std::atomic<uint32_t>& n = head(s).inbound;
      if (n.load(std::memory_order_relaxed) != want) n.store(want, std::memory_order_relaxed);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Nodes

uint32_t NodeStore::lock_data(SlotHead& h) {
  uint32_t v = h.data_seq.load(std::memory_order_relaxed);
  for (;;) {
    if (!(v & 1) && h.data_seq.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    pause();
    v = h.data_seq.load(std::memory_order_relaxed);
  }
  // Keeps the relaxed payload stores that follow from becoming visible ahead of the odd number.
  // Without it a reader could pick up new data and still find the old sequence number.
  std::atomic_thread_fence(std::memory_order_release);
  return v + 1;
}

void NodeStore::unlock_data(SlotHead& h, uint32_t locked) { h.data_seq.store(locked + 1, std::memory_order_release); }

// Floats go into the block when their number equals the chunk's dimension; any other vector is
// moved into the record, so `node` is used up. The record is built new and swapped in whole, and
// the old one is retired because readers may still be using it.
void NodeStore::write_payload(Slot s, HnswNode& node, SlotState state, bool with_flags) {
  SlotHead& h = head(s);
  const uint32_t dim = chunk_header(s).dim;
  const auto* full = node.vector.get_if<vec::Full>();
  const bool inl = full && dim != 0 && full->values.size() == dim;
  const uint32_t locked = lock_data(h);
  if (inl) {
    float* dst = floats(s);
    // Readers may load these floats during the write, so each store is atomic; the sequence
    // number, not the store, is what reveals a mixture of old and new values.
    for (uint32_t i = 0; i < dim; ++i) std::atomic_ref<float>(dst[i]).store(full->values[i], std::memory_order_relaxed);
  }
  auto* rec = new SlotRecord(inl ? VectorRepresentations() : std::move(node.vector), node.bitset, node.storage_offset,
                             node.norm_sq);
  const SlotRecord* old = h.record.exchange(rec, std::memory_order_acq_rel);
  h.inv_norm.store(node.inv_norm, std::memory_order_relaxed);
  // Replacing a live node's payload keeps the flags it has.
  if (with_flags) h.flags.store(node.flags, std::memory_order_relaxed);
  h.state.store(static_cast<uint32_t>(state) | (inl ? kInlineVector : 0), std::memory_order_release);
  unlock_data(h, locked);
  if (old) retire(old);
}

void NodeStore::note_dimension(const VectorRepresentations& v) {
  const auto* f = v.get_if<vec::Full>();
  if (!f || f->values.empty() || f->values.size() > kMaxInlineFloats) return;
  uint32_t none = 0;
  // The first full vector within the size limit fixes the dimension, as the exchange succeeds just
  // from 0. After one of 768 floats, one of 384 leaves it at 768 and is kept in its record.
  dim_.compare_exchange_strong(none, static_cast<uint32_t>(f->values.size()));
}

// The flag in the result tells whether a live node was replaced. In that case its lists, layer
// count and flags stay and `num_layers` is ignored; otherwise the slot gets fresh empty layers and
// the node's own flags. Gives nothing when no slot is left.
std::optional<NodeStore::PutResult> NodeStore::put(HnswNode node, uint64_t num_layers) {
  note_dimension(node.vector);
  std::lock_guard<std::mutex> g(slots_mu_);
  std::optional<Slot> s = slot_of(node.id);
  if (s && state_of(head(*s).state.load(std::memory_order_relaxed)) == SlotState::Live) {
    // vector_epoch_ moves before the payload changes and epoch_ after it, here and in update_live.
    vector_epoch_.fetch_add(1, std::memory_order_acq_rel);
    write_payload(*s, node, SlotState::Live, false);
    epoch_.fetch_add(1, std::memory_order_release);
    return PutResult{*s, true};
  }
  // A slot the id held already (removed, or a phantom) may be named by lists.
  if (s) vector_epoch_.fetch_add(1, std::memory_order_acq_rel);
  if (!s) s = take_slot_locked(node.id);
  if (!s) return std::nullopt;
  const bool was_removed = state_of(head(*s).state.load(std::memory_order_relaxed)) == SlotState::Removed;
  // The layers are made before the payload turns the slot live, so a reader that finds the node
  // live finds its layer count too.
  allocate_layers(*s, num_layers);
  write_payload(*s, node, SlotState::Live, true);
  // Taking over a tombstone ends it as a tombstone; a phantom or a new slot was never in removed_.
  if (was_removed) removed_.fetch_sub(1, std::memory_order_relaxed);
  live_.fetch_add(1, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_release);
  return PutResult{*s, false};
}

// The replacing half of put: an id that is absent, removed or a phantom is refused and `node` is
// left alone.
bool NodeStore::update_live(u128 id, HnswNode& node) {
  std::lock_guard<std::mutex> g(slots_mu_);
  auto s = live_slot(id);
  if (!s) return false;
  vector_epoch_.fetch_add(1, std::memory_order_acq_rel);
  write_payload(*s, node, SlotState::Live, false);
  epoch_.fetch_add(1, std::memory_order_release);
  return true;
}

bool NodeStore::fits_block(const VectorRepresentations& v) {
  // Asking may also settle the store's dimension, so the first suitable vector always fits.
  note_dimension(v);
  const auto* f = v.get_if<vec::Full>();
  return f && !f->values.empty() && f->values.size() == dim_.load(std::memory_order_relaxed);
}

// Stores the payload without creating any layers; those come from load_lists. An id that already
// has a slot, for instance a phantom named by an earlier list, keeps that slot.
std::optional<Slot> NodeStore::load(HnswNode node) {
  const BlockKind kind = fits_block(node.vector) ? BlockKind::Full : BlockKind::NoFloats;
  std::lock_guard<std::mutex> g(slots_mu_);
  std::optional<Slot> s = slot_of(node.id);
  if (s) vector_epoch_.fetch_add(1, std::memory_order_acq_rel);
  if (!s) s = take_slot_locked(node.id, kind);
  if (!s) return std::nullopt;
  // Read before write_payload turns the slot live, as the counters below depend on what it was: a
  // phantom raises live_, a tombstone also lowers removed_, and a live node changes neither.
  const SlotState before = state_of(head(*s).state.load(std::memory_order_relaxed));
  write_payload(*s, node, SlotState::Live, true);
  if (before == SlotState::Removed) removed_.fetch_sub(1, std::memory_order_relaxed);
  if (before != SlotState::Live) live_.fetch_add(1, std::memory_order_relaxed);
  return s;
}

bool NodeStore::fits_floats(size_t count) {
  if (count != 0 && count <= kMaxInlineFloats) {
    uint32_t none = 0;
    dim_.compare_exchange_strong(none, static_cast<uint32_t>(count));
  }
  return count != 0 && count == dim_.load(std::memory_order_relaxed);
}

// Gives node i slot i and creates chunks from number 0, so the store must hold no slots yet, and
// the ids must be distinct. Chunks, the id map's room and record memory are set up first; the
// pool's threads then fill separate slots. Nodes beyond the highest slot number are left out.
void NodeStore::load_bulk(std::span<BulkNode> nodes) {
  std::lock_guard<std::mutex> g(slots_mu_);  // held for the writers on the pool, as load() holds it
  const size_t n = std::min<size_t>(nodes.size(), kNoSlot);
  if (n == 0) return;
  // Each chunk of the kind its first node asks for, as take_slot_locked makes them.
  for (size_t first = 0; first < n;) {
    size_t off;
    const size_t k = chunk_of(static_cast<Slot>(first), &off);
    add_chunk_locked(k, nodes[first].floats && fits_floats(nodes[first].float_count) ? BlockKind::Full
                                                                                      : BlockKind::NoFloats);
    // Steps to the first slot of the next chunk, so with F slots in chunk 0 the nodes 0, F and 3F
    // decide the layouts of the first three chunks.
    first = chunk_start(k + 1);
  }
  ids_.reserve(n, id_reader());
  // One allocation for every record, not one each (nothing is constructed until write_bulk).
  static_assert(alignof(SlotRecord) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  bulk_records_ = std::make_unique_for_overwrite<std::byte[]>(n * sizeof(SlotRecord));
  // With the start address this bounds the range by which drop_record tells these records from
  // those allocated singly.
  bulk_record_count_ = n;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 512), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) {
      write_bulk(static_cast<Slot>(i), nodes[i]);
      ids_.insert_or_assign(nodes[i].id, static_cast<Slot>(i), id_reader());  // distinct ids: see SlotIdMap
    }
  });
  live_.fetch_add(n, std::memory_order_relaxed);
  // Stored after the parallel loop has finished; the release store makes the relaxed writes of
  // write_bulk visible to whoever reads the new end.
  slot_end_.store(static_cast<Slot>(n), std::memory_order_release);
}

// Writes without locking the payload, since the slot's id and the new end are not yet published.
// Floats of the chunk's dimension are copied into the block, others into a vector for the record;
// without floats, `node.vector` is taken as it is.
void NodeStore::write_bulk(Slot s, BulkNode& node) {
  // A fresh chunk's pages read as zeros: the list words need no writing.
  SlotHead& h = *new (block(s)) SlotHead();
  h.id = node.id;
  const uint32_t dim = chunk_header(s).dim;
  const bool inl = node.floats && dim != 0 && node.float_count == uint64_t{dim};
  std::span<const float> floats_at;
  if (inl) {
    std::memcpy(floats(s), node.floats, sizeof(float) * size_t{dim});
    floats_at = {floats(s), dim};
  } else if (node.floats) {
    std::vector<float> v(node.float_count);
    if (!v.empty()) std::memcpy(v.data(), node.floats, sizeof(float) * v.size());
    node.vector = VectorRepresentations::full(std::move(v));
    floats_at = node.vector.get_if<vec::Full>()->values;
  }
  // Must come before the record is built: for floats that did not fit the block, `floats_at`
  // points into node.vector, which is moved from below.
  if (node.norms && node.floats) {
    const CachedNorms norms = cached_norms_of(floats_at);
    node.inv_norm = norms.inv_norm;
    node.norm_sq = norms.norm_sq;
  }
  h.record.store(new (bulk_record(s)) SlotRecord(inl ? VectorRepresentations() : std::move(node.vector),
                                                     node.bitset, node.storage_offset, node.norm_sq),
                 std::memory_order_relaxed);
  h.inv_norm.store(node.inv_norm, std::memory_order_relaxed);
  h.state.store(static_cast<uint32_t>(SlotState::Live) | (inl ? kInlineVector : 0), std::memory_order_relaxed);
}

// Leaves a tombstone: id, payload and lists stay, so searches can still pass through the node.
// free_unreachable recycles the slot later, when its inbound count is 0.
bool NodeStore::remove(u128 id) {
  std::lock_guard<std::mutex> g(slots_mu_);
  auto s = live_slot(id);
  if (!s) return false;
  SlotHead& h = head(*s);
  const uint32_t locked = lock_data(h);
  const uint32_t st = h.state.load(std::memory_order_relaxed);
  // Replaces the state bits alone; the inline-vector bit has to survive, because the floats are
  // still in the block.
  h.state.store((st & ~kStateMask) | static_cast<uint32_t>(SlotState::Removed), std::memory_order_release);
  unlock_data(h, locked);
  live_.fetch_sub(1, std::memory_order_relaxed);
  removed_.fetch_add(1, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_release);
  return true;
}

bool NodeStore::set_flags(u128 id, uint32_t flags) {
  std::lock_guard<std::mutex> g(slots_mu_);
  auto s = live_slot(id);
  if (!s) return false;
  SlotHead& h = head(*s);
  const uint32_t locked = lock_data(h);
  h.flags.store(flags, std::memory_order_relaxed);
  unlock_data(h, locked);
  return true;
}

bool NodeStore::set_storage_offset(u128 id, uint64_t offset) {
  std::lock_guard<std::mutex> g(slots_mu_);
  auto s = live_slot(id);
  if (!s) return false;
  SlotHead& h = head(*s);
  const uint32_t locked = lock_data(h);
  const SlotRecord* old = h.record.load(std::memory_order_relaxed);
  // Records are not edited once published, as readers use them without a lock. A changed copy
  // takes the old one's place, and the old one is retired after the payload is released.
  auto* rec = new SlotRecord(*old);
  rec->storage_offset = offset;
  h.record.store(rec, std::memory_order_release);
  unlock_data(h, locked);
  retire(old);
  return true;
}

std::span<const float> NodeStore::floats_copied_atomically(Slot s, uint32_t dim) const {
  float* src = floats(s);
  // The returned span points into this buffer, so the next call on the same thread overwrites it.
  thread_local std::vector<float> copy;
  copy.resize(dim);
  for (uint32_t i = 0; i < dim; ++i) copy[i] = std::atomic_ref<float>(src[i]).load(std::memory_order_relaxed);
  return std::span<const float>(copy.data(), dim);
}

// Gives a view that later reads on this thread do not disturb: where floats are read through the
// thread's shared buffer, they are copied to `out`, and the view is valid while `out` is
// unchanged.
SlotView NodeStore::stable_view(Slot s, std::vector<float>& out) const {
  return read(s, [&](SlotView v) {
    if (v.inline_vector && kCopyFloatsAtomically) {
      out.assign(v.floats.begin(), v.floats.end());
      v.floats = std::span<const float>(out);
    }
    return v;
  });
}

std::optional<HnswNode> NodeStore::node(u128 id) const {
  // Held until the copy is complete, so that a record replaced meanwhile is not freed while its
  // vector and bitset are being read.
  auto g = guard();
  auto s = live_slot(id);
  if (!s) return std::nullopt;
  return read(*s, [&](const SlotView& v) -> std::optional<HnswNode> {
    if (v.state != SlotState::Live) return std::nullopt;  // removed or freed since the lookup
    HnswNode n;
    n.id = v.id;
    n.vector = v.inline_vector ? VectorRepresentations::full(std::vector<float>(v.floats.begin(), v.floats.end()))
                               : v.record->vector();
    n.inv_norm = v.inv_norm;
    n.norm_sq = v.record->norm_sq;
    n.flags = v.flags;
    n.storage_offset = v.record->storage_offset;
    n.bitset = v.record->bitset();
    return n;
  });
}

// ---------------------------------------------------------------------------------------------
// Lists

std::atomic<uint64_t>& NodeStore::list_note(Slot s) const {
  size_t off;
  const size_t k = chunk_of(s, &off);
  std::atomic<const UpperLists*>* side = uppers_[k].load(std::memory_order_acquire);
  // The notes follow all of the chunk's pointers: with 1024 slots and 8-byte pointers, the note of
  // offset 3 lies at byte 8192 + 24 = 8216.
  return reinterpret_cast<std::atomic<uint64_t>*>(side + chunk_slots(k))[off];
}

// Copies a list and returns the version to pass to commit_list, or nothing if the slot lacks that
// layer. Upper lists are read from one published object and need no retry; layer 0 is copied and
// then checked against its sequence number. Beside writers the caller needs a guard, since a
// replaced out-of-line list is freed after a grace period.
std::optional<uint32_t> NodeStore::read_list(Slot s, uint64_t layer, std::vector<Slot>& out, uint64_t* note) const {
  // A slot without a layer count has no lists. Freeing a slot drops its count before it moves
  // the lists' versions, and the count is read here after the version: a writer that read a
  // version from before the drop fails to commit at it, and one that read a later version
  // sees no count. Either way nothing is linked into a freed slot.
  const SlotHead& h = head(s);
  auto has_layers = [&] { return h.layers.load(std::memory_order_acquire) != 0; };
  if (layer > 0) {
    const UpperLists* u = upper(s).load(std::memory_order_acquire);
    if (!has_layers() || !u || layer > u->layers.size() || !u->layers[layer - 1]) return std::nullopt;
    out.assign(u->layers[layer - 1]->begin(), u->layers[layer - 1]->end());
    if (note) *note = 0;
    return u->version;
  }
  const std::atomic<Slot>* words = list_words(s);
  // A torn count is cut at this block's own room (a head-only block has none), never read past.
  const uint32_t room = chunk_header(s).list_cap;
  for (;;) {
    const uint32_t v = h.list_seq.load(std::memory_order_acquire);
    if (v & 1) {
      pause();
      continue;
    }
    if (!has_layers()) return std::nullopt;
    if (const OverflowList* ov = h.overflow.load(std::memory_order_acquire)) {
      out.assign(ov->ids.begin(), ov->ids.end());
    } else {
      const uint32_t n = std::min(h.list_count.load(std::memory_order_relaxed), room);
      out.resize(n);
      for (uint32_t i = 0; i < n; ++i) out[i] = words[i].load(std::memory_order_relaxed);
    }
    if (note) *note = list_note(s).load(std::memory_order_relaxed);
    // Keeps the copy above from being read after the check below. An unchanged even number then
    // proves that no writer touched the list during the copy; otherwise the loop starts again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (h.list_seq.load(std::memory_order_relaxed) == v) return v;
  }
}

// The caller has exclusive use of the list, through an odd sequence number or because the store is
// loading. The former ids are handed back in `old`, from which write_list0_locked works out the
// inbound changes.
void NodeStore::store_list0(Slot s, std::span<const Slot> list, std::vector<Slot>& old, uint64_t note) {
  SlotHead& h = head(s);
  std::atomic<Slot>* words = list_words(s);
  const OverflowList* ov = h.overflow.load(std::memory_order_relaxed);
  if (ov) {
    old = ov->ids;
  } else {
    old.resize(h.list_count.load(std::memory_order_relaxed));
    for (size_t i = 0; i < old.size(); ++i) old[i] = words[i].load(std::memory_order_relaxed);
  }
  if (list.size() <= chunk_header(s).list_cap) {
    for (size_t i = 0; i < list.size(); ++i) words[i].store(list[i], std::memory_order_relaxed);
    // Cleared because read_list prefers an out-of-line list to the block's words whenever there is
    // one.
    h.overflow.store(nullptr, std::memory_order_relaxed);
  } else {
    // Longer than the block's room (an index file's list, or one that could not be pruned):
    // kept whole out of line, never cut.
    h.overflow.store(new OverflowList{std::vector<Slot>(list.begin(), list.end())}, std::memory_order_release);
  }
  h.list_count.store(static_cast<uint32_t>(list.size()), std::memory_order_relaxed);
  list_note(s).store(note, std::memory_order_relaxed);
  // Retired after its pointer has been replaced, so that no new reader can pick it up during the
  // grace period.
  if (ov) retire(ov);
}

// Stores a list worked out from an earlier read_list, provided the list still has that version; on
// false nothing was stored and the caller has to read again. If two writers both read version 8,
// the first goes through 9 to 10 and the second fails. The note applies to layer 0 alone.
bool NodeStore::commit_list(Slot s, uint64_t layer, uint32_t version, std::span<const Slot> list, uint64_t note) {
  if (layer > 0) {
    return edit_upper(s, [&](UpperLists& u, uint32_t current, Changes& changes) {
      // One version covers all upper layers of a slot, so a change to layer 2 also defeats a
      // commit prepared for layer 1.
      if (current != version || layer > u.layers.size() || !u.layers[layer - 1]) return false;
      changes.push_back({std::move(*u.layers[layer - 1]), std::vector<Slot>(list.begin(), list.end())});
      u.layers[layer - 1] = changes.back().second;
      return true;
    });
  }
  uint32_t expected = version;
  // An odd version is refused outright: matching it would mean entering a list that another writer
  // holds.
  if ((version & 1) || !head(s).list_seq.compare_exchange_strong(expected, version + 1, std::memory_order_acquire,
                                                                  std::memory_order_relaxed))
    return false;
  write_list0_locked(s, version + 1, list, note);
  return true;
}

void NodeStore::write_list0_locked(Slot s, uint32_t locked, std::span<const Slot> list, uint64_t note) {
  // Orders the odd sequence number before the relaxed stores to the list, so a reader that copied
  // any new word fails its check in read_list.
  std::atomic_thread_fence(std::memory_order_release);
  // Kept per thread: a build commits a list for every reverse link it adds.
  thread_local std::vector<Slot> old;
  store_list0(s, list, old, note);
  // The counts move before the list is released: the next writer of the list, which may drop
  // what this one brought, then lowers a count this one has raised. Moved after the release,
  // a drop could come first, find the count at 0 and leave it there, and the count stay one too
  // high for good (a tombstone never freed, a node repair takes for reachable).
  move_inbound(old, list);
  head(s).list_seq.store(locked + 1, std::memory_order_release);
}

// Replaces a list whatever its version, waiting for a writer of layer 0 instead of failing as
// commit_list does.
void NodeStore::set_list(Slot s, uint64_t layer, std::span<const Slot> list) {
  if (layer > 0) {
    if (layer > UINT32_MAX) return;
    edit_upper(s, [&](UpperLists& u, uint32_t, Changes& changes) {
      // Layers added in between stay absent, not empty: setting layer 3 on a slot with one upper
      // layer leaves layer 2 without a list, and read_list gives nothing for it.
      if (u.layers.size() < layer) u.layers.resize(layer);
      changes.push_back({u.layers[layer - 1].value_or(std::vector<Slot>()), std::vector<Slot>(list.begin(), list.end())});
      u.layers[layer - 1] = changes.back().second;
      return true;
    });
    return;
  }
  // Whatever the version, and whether or not the slot has a layer count yet.
  std::atomic<uint32_t>& seq = head(s).list_seq;
  uint32_t v = seq.load(std::memory_order_relaxed);
  while ((v & 1) || !seq.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    pause();
    v = seq.load(std::memory_order_relaxed);
  }
  write_list0_locked(s, v + 1, list);
}

// Turns the change from `old` to `fresh` into inbound changes: {4, 7, 9} replaced by {7, 9, 12}
// lowers 4 and raises 12. Slots in both lists are never lowered in passing, so they cannot look
// unreachable for a moment.
void NodeStore::move_inbound(std::span<const Slot> old, std::span<const Slot> fresh) {
  auto inc = [&](Slot x) { head(x).inbound.fetch_add(1, std::memory_order_relaxed); };
  auto dec = [&](Slot x) { dec_clamped(head(x).inbound); };
  if (old.empty()) {
    for (Slot x : fresh) inc(x);
    return;
  }
  // An append (most reverse links, which need no pruning) counts only the slots it brings.
  if (fresh.size() >= old.size() && std::equal(old.begin(), old.end(), fresh.begin())) {
    for (auto at = fresh.begin() + std::ptrdiff_t(old.size()); at != fresh.end(); ++at)
      if (std::find(fresh.begin(), at, *at) == at) inc(*at);
    return;
  }
  // By set difference: a slot in both lists keeps its count. The buffers stay with the thread.
  thread_local std::vector<Slot> a, b;
  a.assign(old.begin(), old.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  if (fresh.empty()) {
    for (Slot x : a) dec(x);
    return;
  }
  b.assign(fresh.begin(), fresh.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  size_t i = 0, j = 0;
  // Walks both sorted sets together. The smaller front value cannot occur in the other set, so it
  // was dropped if it comes from `a` and added if it comes from `b`; equal values are passed over.
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      dec(a[i++]);
    } else if (i == a.size() || b[j] < a[i]) {
      inc(b[j++]);
    } else {
      ++i;
      ++j;
    }
  }
}

void NodeStore::allocate_layers(Slot s, uint64_t n) {
  // Leaves room for the plus one in the stored count, which would otherwise wrap to 0 and read as
  // no count.
  if (n > UINT32_MAX - 1) n = UINT32_MAX - 1;
  SlotHead& h = head(s);
  set_list(s, 0, {});
  edit_upper(s, [&](UpperLists& u, uint32_t, Changes& changes) {
    // Layers 1..n-1 present and empty; any above them gone.
    for (size_t i = 0; i < u.layers.size(); ++i)
      if (u.layers[i] && !u.layers[i]->empty()) changes.push_back({std::move(*u.layers[i]), {}});
    // For n = 3 this makes two empty lists, for layers 1 and 2. The former ids were recorded in
    // `changes` first, as their inbound counts have to come down.
    u.layers.assign(n > 1 ? n - 1 : 0, std::vector<Slot>());
    return true;
  });
  h.layers.store(static_cast<uint32_t>(n) + 1, std::memory_order_release);
}

std::optional<uint64_t> NodeStore::num_layers(Slot s) const {
  const uint32_t w = head(s).layers.load(std::memory_order_acquire);
  if (w == 0) return std::nullopt;
  // A stored 1 means a count of zero layers, which differs from having no count.
  return w - 1;
}

uint64_t NodeStore::total_layer_count() const {
  uint64_t total = 0;
  for_each_layer_count([&](Slot, uint64_t n) { total += n; });
  return total;
}

void NodeStore::drop_lists(Slot s) {
  SlotHead& h = head(s);
  // The count first: see read_list.
  h.layers.store(0, std::memory_order_release);
  // Done even for an empty list: the write moves the sequence number on, and that is what defeats
  // a commit prepared before the count was dropped.
  set_list(s, 0, {});
  edit_upper(s, [&](UpperLists& u, uint32_t, Changes& changes) {
    for (auto& l : u.layers)
      if (l && !l->empty()) changes.push_back({std::move(*l), {}});
    u.layers.clear();
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// Layout

bool NodeStore::renumber(std::span<const Slot> order) {
  // Moves slots so that those in `order` come first, in that order, and the rest follow in their
  // old order. With 4 slots, {2, 0} sends 2 to 0, 0 to 1, 1 to 2 and 3 to 3. False means nothing
  // was changed. No reader or writer may be active: slot numbers change meaning and the old chunks
  // are unmapped at once.
  std::lock_guard<std::mutex> g(slots_mu_);
  const Slot end = slot_end_.load(std::memory_order_relaxed);
  if (end == 0) return true;
  size_t last_off;
  const size_t chunk_count = chunk_of(end - 1, &last_off) + 1;
  const ChunkHeader* first = chunks_[0].load(std::memory_order_relaxed);
  for (size_t k = 0; k < chunk_count; ++k) {
    const ChunkHeader* c = chunks_[k].load(std::memory_order_relaxed);
    // The copy below uses one stride, dimension and list room for all chunks, and new chunks are
    // made with the current ones, so a store with a lean chunk is refused.
    if (c->stride != first->stride || c->dim != first->dim || c->list_cap != first->list_cap ||
        c->dim != dim_.load(std::memory_order_relaxed) || c->list_cap != list_cap_)
      return false;
  }

  std::vector<Slot> to(end, kNoSlot);
  Slot next = 0;
  for (Slot s : order)
    if (s < end && to[s] == kNoSlot) to[s] = next++;
  for (Slot s = 0; s < end; ++s)
    if (to[s] == kNoSlot) to[s] = next++;

  std::vector<Slot> from(end);
  for (Slot s = 0; s < end; ++s) from[to[s]] = s;
  auto renumber_list = [&](std::vector<Slot>& list) {
    for (Slot& x : list) x = x < end ? to[x] : x;
  };

  // The new blocks' chunks (same sizes, same layout) are the one thing that may fail to
  // allocate: they come first, while the store is still whole.
  struct Chunk {
    ChunkHeader* c = nullptr;
    std::atomic<const UpperLists*>* u = nullptr;
  };
  std::vector<Chunk> fresh(chunk_count), old(chunk_count);
  try {
    for (size_t k = 0; k < chunk_count; ++k) std::tie(fresh[k].c, fresh[k].u) = make_chunk(k, BlockKind::Full);
  } catch (const std::bad_alloc&) {
    for (size_t k = 0; k < chunk_count; ++k)
      if (fresh[k].c) drop_chunk(k, fresh[k].c, fresh[k].u);
    return false;
  }

  for (size_t k = 0; k < chunk_count; ++k) {
    old[k] = {chunks_[k].load(std::memory_order_relaxed), uppers_[k].load(std::memory_order_relaxed)};
    // Installed before the copy, because block(), floats(), list_words() and upper() find their
    // targets through these arrays; the old blocks are reached through `old`.
    chunks_[k].store(fresh[k].c, std::memory_order_relaxed);
    uppers_[k].store(fresh[k].u, std::memory_order_relaxed);
  }
  const uint32_t dim = first->dim, cap = first->list_cap;
  const uint32_t stride = first->stride;
  // By new slot, so that each thread fills a run of consecutive blocks.
  tbb::parallel_for(Slot{0}, end, [&](Slot t) {
    size_t off;
    const size_t k = chunk_of(from[t], &off);
    const char* from_block = reinterpret_cast<const char*>(old[k].c + 1) + off * stride;
    const SlotHead& a = *reinterpret_cast<const SlotHead*>(from_block);
    SlotHead& b = *new (block(t)) SlotHead();
    auto copy = [](const auto& x, auto& y) { y.store(x.load(std::memory_order_relaxed), std::memory_order_relaxed); };
    copy(a.list_seq, b.list_seq), copy(a.list_count, b.list_count), copy(a.data_seq, b.data_seq);
    copy(a.state, b.state), copy(a.flags, b.flags), copy(a.inv_norm, b.inv_norm), copy(a.inbound, b.inbound);
    copy(a.layers, b.layers), copy(a.record, b.record);
    b.id = a.id;
    std::memcpy(floats(t), from_block + sizeof(SlotHead), sizeof(float) * size_t{dim});
    const auto* words =
        reinterpret_cast<const std::atomic<Slot>*>(from_block + sizeof(SlotHead) + sizeof(float) * size_t{dim});
    std::atomic<Slot>* list = list_words(t);
    const uint32_t count = a.list_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < cap; ++i) {
      const Slot x = words[i].load(std::memory_order_relaxed);
      // Words past the list's count are leftovers rather than links, so they are copied without
      // translation.
      new (&list[i]) std::atomic<Slot>(i < count && x < end ? to[x] : x);
    }
    // Out-of-line lists are rewritten in place (nothing reads them now): copies would leave
    // the originals' memory with the process, about 50 bytes a node.
    if (const OverflowList* ov = a.overflow.load(std::memory_order_relaxed)) {
      renumber_list(const_cast<OverflowList*>(ov)->ids);
      b.overflow.store(ov, std::memory_order_relaxed);
    }
    if (const UpperLists* u = old[k].u[off].load(std::memory_order_relaxed)) {
      for (auto& l : const_cast<UpperLists*>(u)->layers)
        if (l) renumber_list(*l);
      upper(t).store(u, std::memory_order_relaxed);
    }
  });

  // Free slots moved like the others, so their numbers need the same translation before the next
  // slot is taken.
  for (Slot& s : free_slots_) s = to[s];
  ids_.renumber([&](Slot s) { return to[s]; });
  for (size_t k = 0; k < chunk_count; ++k) drop_chunk(k, old[k].c, old[k].u);
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reclamation

void NodeStore::drop_record(const SlotRecord* r) {
  const auto* at = reinterpret_cast<const std::byte*>(r);
  // Records from load_bulk share one allocation and cannot be deleted one by one; they are
  // recognised by address. Without a bulk load the range is empty and every record is deleted.
  if (at >= bulk_records_.get() && at < bulk_records_.get() + bulk_record_count_ * sizeof(SlotRecord)) {
    r->~SlotRecord();  // its memory goes with the store
  } else {
    delete r;
  }
}

void NodeStore::retire(const SlotRecord* r) {
  std::lock_guard<std::mutex> g(retire_mu_);
  retired_records_.push_back(r);
}

void NodeStore::retire(const OverflowList* l) {
  std::lock_guard<std::mutex> g(retire_mu_);
  retired_lists_.push_back(l);
}

void NodeStore::maybe_reclaim() {
  size_t n;
  {
    std::lock_guard<std::mutex> g(retire_mu_);
    n = retired_records_.size() + retired_lists_.size() + retired_uppers_.size();
  }
  // Called after retire_mu_ is let go, since reclaim_retired locks it again and the mutex is not
  // recursive.
  if (n >= kReclaimBatch) reclaim_retired(false);
}

void NodeStore::retire(const UpperLists* u) {
  std::lock_guard<std::mutex> g(retire_mu_);
  retired_uppers_.push_back(u);
}

void NodeStore::reclaim_retired(bool always) {
  // Waiting for readers from inside a guard would mean waiting for this very thread.
  if (Reclaimer::in_guard()) return;
  std::vector<const SlotRecord*> records;
  std::vector<const OverflowList*> lists;
  std::vector<const UpperLists*> uppers;
  {
    std::lock_guard<std::mutex> g(retire_mu_);
    // The queues are emptied before the wait, so each object freed below was retired before the
    // grace period began. Objects retired during it land in the fresh queues and wait for a later
    // call.
    records.swap(retired_records_);
    lists.swap(retired_lists_);
    uppers.swap(retired_uppers_);
  }
  // free_unreachable passes `always` because it needs the grace period itself, even with nothing
  // to free.
  if (!always && records.empty() && lists.empty() && uppers.empty()) return;
  reclaimer_.synchronize();
  for (const SlotRecord* r : records) drop_record(r);
  for (const OverflowList* l : lists) delete l;
  for (const UpperLists* u : uppers) delete u;
}

// Works in two steps with a grace period between them: candidates that are not live and that no
// list names lose their id, lists and record, and after the wait they join the free list if still
// unnamed. The result counts tombstones alone: one removed node and one phantom, both unnamed,
// give 1. Called inside a guard, it does nothing.
uint64_t NodeStore::free_unreachable(const std::vector<Slot>& candidates) {
  if (Reclaimer::in_guard()) return 0;
  std::vector<Slot> pending;
  uint64_t tombstones = 0;
  {
    std::lock_guard<std::mutex> g(slots_mu_);
    for (Slot s : candidates) {
      SlotHead& h = head(s);
      const uint32_t word = h.state.load(std::memory_order_relaxed);
      const SlotState st = state_of(word);
      // The kReleased bit marks a slot that is pending or on the free list already. It keeps a
      // slot listed twice among the candidates, or offered again later, from being handed out to
      // two nodes.
      if (st == SlotState::Live || (word & kReleased) || h.inbound.load(std::memory_order_relaxed) != 0) continue;
      if (st == SlotState::Free) {
        // Freed earlier while a writer linked it; no list names it any more.
        h.state.store(word | kReleased, std::memory_order_relaxed);
        pending.push_back(s);
        continue;
      }
      // Unreachable through the id and through lists from now on; readers that reached it
      // earlier see a free slot, which they skip.
      ids_.erase(h.id, id_reader());
      drop_lists(s);
      const uint32_t locked = lock_data(h);
      const SlotRecord* rec = h.record.exchange(nullptr, std::memory_order_acq_rel);
      h.flags.store(0, std::memory_order_relaxed);
      h.inv_norm.store(0.0f, std::memory_order_relaxed);
      h.state.store(static_cast<uint32_t>(SlotState::Free) | kReleased, std::memory_order_release);
      unlock_data(h, locked);
      if (rec) retire(rec);
      if (st == SlotState::Removed) {
        removed_.fetch_sub(1, std::memory_order_relaxed);
        ++tombstones;
      }
      pending.push_back(s);
    }
  }
  if (pending.empty()) return tombstones;
  // slots_mu_ is not held during the wait: a thread inside a guard that wanted the mutex could
  // otherwise never finish, and the wait would never end.
  reclaim_retired(true);  // a grace period: no reader that could reach a pending slot remains
  std::lock_guard<std::mutex> g(slots_mu_);
  for (Slot s : pending) {
    // A link made by an insertion that had selected the node before it was removed arrives
    // within the grace period; such a slot waits, off the free list, for a repair to unname it.
    SlotHead& h = head(s);
    // The count is read again because a late link may have raised it. Such a slot loses kReleased,
    // so a later call with it among the candidates takes the branch for free slots above.
    if (h.inbound.load(std::memory_order_relaxed) == 0)
      free_slots_.push_back(s);
    else
      h.state.store(static_cast<uint32_t>(SlotState::Free), std::memory_order_relaxed);
  }
  return tombstones;
}

}  // namespace quelm
