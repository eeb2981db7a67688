// NodeStore: the nodes of the proximity graph and their neighbour lists, behind dense 32-bit
// slots.
//
// What is stored where
// - Every id the graph knows has a slot: a live node, a removed node whose id lists may still
//   name (a tombstone, walked through by searches), or an id that lists name without any node
//   (a phantom, as an index file may hold). The id -> slot map is consulted once per operation,
//   at its entry; everything below works on slots, and the slot's head answers its id.
// - Per slot a block, aligned to a cache line: a 64-byte head (list and data versions, state,
//   flags, cached inverse norm, inbound count, layer count, the out-of-line record, an overflow
//   list, the id), then the vector's floats when the node's vector is a full float vector of
//   the block's dimension, then room for the layer-0 list as slots (the layer-0 bound, at most
//   kMaxInlineList). Blocks sit in chunks of doubling size (256 slots, 512, ...) whose
//   addresses are published once and never move, so a slot's block is found without a lock.
// - The index-file loader also makes chunks of two leaner kinds (BlockKind), so that what a
//   file costs stays a small multiple of its size: blocks without room for floats, for nodes
//   whose vector sits in the record (a file names such a node in 45 bytes, where a block with
//   room for 4,096 floats takes 16 KB), and head-only blocks (every non-empty layer-0 list out
//   of line) for the ids that lists name without a node (16 bytes of file each). A block of any
//   kind takes any node; a lean one only keeps more out of line.
// - Out of line, per slot, an immutable SlotRecord (the vector in any other form, the filter
//   bitset, the storage offset, the cached squared norm), replaced as a whole; a layer-0 list
//   longer than the block's room is an immutable OverflowList, also replaced as a whole.
// - Upper-layer lists (small: a node reaches layer 1 with probability 1/M) per slot in an
//   immutable UpperLists, replaced as a whole (copy on write) and found through a per-slot
//   pointer kept beside the chunk.
// - Beside the chunk too, per slot, the note of its layer-0 list (see read_list), written with
//   the list under its version.
//
// Layout
// Slots are handed out in the order ids arrive, so a node's neighbours usually sit far from it.
// renumber() moves every slot to a given order (the index file's breadth first order, which a
// load gives too) where a build ends and nothing else uses the store: a walk then reads blocks
// that lie close together.
//
// Reading without locks (layer 0 and nodes)
// The layer-0 list has a version (list_seq) and the vector, norms, state, flags and record have
// another (data_seq): a writer makes the version odd, writes, and makes it even again; a reader
// copies or scores, then checks that the version is even and unchanged, and otherwise reads
// again. The data words are atomics read and written relaxed (the floats through atomic_ref,
// and scored in place between the two version loads), so nothing a reader sees is torn beyond
// what the version check catches.
//
// Reclamation
// Readers hold a Reclaimer guard for the whole operation. A replaced record or overflow list is
// retired and deleted after a grace period (no guard older than its retirement remains). A slot
// is reused only when (a) orphan repair has taken its id out of every list (its inbound count
// is zero and it is not live) and (b) a grace period has passed since, so no reader that could
// have reached it from an older list copy is still running.
//
// Lock order (writers): slots_mu_ -> a slot's data_seq -> a slot's list_seq -> a stripe of
// upper_mu_ -> retire_mu_. Readers take none of them; the id map, consulted once per
// operation, has reader-writer locks of its own.
//
// Thread-safe unless a method says otherwise. The modification epoch is raised by every change
// of a node's presence or vector.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "index/hnsw_node.h"
#include "index/reclaimer.h"
#include "index/slot_id_map.h"
#include "model/vector.h"

namespace quelm {

using Slot = uint32_t;
inline constexpr Slot kNoSlot = UINT32_MAX;

enum class SlotState : uint8_t { Free = 0, Live = 1, Removed = 2, Phantom = 3 };

// The parts of a node that are read rarely and replaced as a whole. Every node has one, so it
// is kept small: the usual node (its floats in the block, a filter bitset of one word) costs a
// single 40-byte allocation; a vector in another form and longer bitsets live behind pointers.
class SlotRecord {
 public:
  SlotRecord(VectorRepresentations vector, const FilterBitset& bitset, uint64_t storage_offset, float norm_sq);
  // The same from the bitset's byte form (FilterBitset::to_bytes), already checked
  // (FilterBitset::byte_length), as the index file holds it.
  SlotRecord(VectorRepresentations vector, ByteView bitset_bytes, uint64_t storage_offset, float norm_sq);
  SlotRecord(const SlotRecord& o);
  SlotRecord& operator=(const SlotRecord&) = delete;

  // None when the floats live in the block.
  const VectorRepresentations& vector() const { return vector_ ? *vector_ : kNoVector; }
  std::span<const uint64_t> bitset_words() const {
    return {word_count_ > 1 ? more_words_.get() : &first_word_, word_count_};
  }
  FilterBitset bitset() const {
    const auto w = bitset_words();
    return FilterBitset{std::vector<uint64_t>(w.begin(), w.end())};
  }
  // The bitset's byte form, the bytes FilterBitset::append_bytes appends, without a copy of it.
  void append_bitset_bytes(Bytes& out) const;

  uint64_t storage_offset = 0;
  float norm_sq = 0.0f;

 private:
  static const VectorRepresentations kNoVector;
  uint32_t word_count_ = 0;
  uint64_t first_word_ = 0;                     // the bitset's word when it has one
  std::unique_ptr<uint64_t[]> more_words_;      // every word when it has more
  std::unique_ptr<const VectorRepresentations> vector_;  // null when none
};
static_assert(sizeof(SlotRecord) <= 40, "a record stays one small allocation");

struct OverflowList {
  std::vector<Slot> ids;
};

// What a reader sees of one slot, consistent at one version.
// The state and the flags lie in different words: a reader that tests both must not load them
// as one word from the narrower writes that made the view.
struct SlotView {
  u128 id = 0;
  SlotState state = SlotState::Free;
  bool inline_vector = false;
  float inv_norm = 0.0f;
  uint32_t flags = 0;
  std::span<const float> floats;  // the block's floats; empty when the vector is in the record
  // Valid while the caller's guard lasts; never null when walkable() (a view that would pair a
  // walkable state with no record reads as a free slot), null for a free or phantom slot.
  const SlotRecord* record = nullptr;

  bool walkable() const { return state == SlotState::Live || state == SlotState::Removed; }
  bool live() const { return state == SlotState::Live && (flags & HnswNode::kDeletedFlag) == 0; }
};

class NodeStore {
 public:
  static constexpr uint32_t kMaxInlineList = 128;
  // The longest vector a block holds; longer ones (which a block per slot would make every slot
  // pay for) stay in the record.
  static constexpr uint32_t kMaxInlineFloats = 4096;
  // How much of a vector a search asks for ahead of scoring it (the rest of a longer one is left
  // to the hardware prefetcher).
  static constexpr size_t kPrefetchVectorBytes = 1024;
  static constexpr uint32_t kFirstChunkShift = 8;
  static constexpr size_t kMaxChunks = 33 - kFirstChunkShift;

  explicit NodeStore(uint64_t m_max0);
  ~NodeStore();
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // ---- reclamation ----
  Reclaimer::Guard guard() const { return reclaimer_.enter(); }

  // ---- ids and slots ----
  std::optional<Slot> slot_of(u128 id) const;
  std::optional<Slot> live_slot(u128 id) const;
  // The slot of `id`, a new phantom one when it has none; kNoSlot when every slot is taken.
  Slot slot_for(u128 id);
  // Bytes of the blocks of every slot handed out so far (whether or not its pages were
  // touched), for memory bounds.
  uint64_t block_bytes() const;
  // One past the highest slot handed out so far (bounds a visited set).
  Slot slot_end() const { return slot_end_.load(std::memory_order_acquire); }
  uint64_t live_count() const { return live_.load(std::memory_order_relaxed); }
  uint64_t tombstone_count() const { return removed_.load(std::memory_order_relaxed); }
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Raised whenever a slot that held a node (live, removed or phantom) is given a vector again:
  // lists may name it, ordered by what its old vector scored. Not raised by a new node in a
  // fresh slot.
  uint64_t vector_epoch() const { return vector_epoch_.load(std::memory_order_acquire); }

  // ---- nodes ----
  // Makes `node` the live node of node.id: a new or revived slot gets `num_layers` empty lists;
  // an id already live only has its vector, bitset, storage offset and norms replaced (its lists
  // and flags stay). nullopt when every slot is taken.
  struct PutResult {
    Slot slot;
    bool was_live;
  };
  std::optional<PutResult> put(HnswNode node, uint64_t num_layers);
  // Replaces the payload of a live node (vector, bitset, storage offset, norms); false when the
  // id has no live node.
  bool update_live(u128 id, HnswNode& node);
  // Puts a read node in as it is, with its flags and without a layer count (the index-file
  // reader, before the index is shared). A chunk made for it has room for floats only when
  // fits_block(its vector). nullopt when every slot is taken.
  std::optional<Slot> load(HnswNode node);
  // Whether a vector's floats go into a node's block (fixing the blocks' dimension at the first
  // vector that can set it).
  bool fits_block(const VectorRepresentations& v);
  // Live -> tombstone; false when the id has no live node.
  bool remove(u128 id);
  bool set_flags(u128 id, uint32_t flags);
  bool set_storage_offset(u128 id, uint64_t offset);
  // A copy of a live node.
  std::optional<HnswNode> node(u128 id) const;
  // Calls f(slot, id) for every live node, in slot order.
  template <class F>
  void for_each_live(F&& f) const {
    auto g = guard();  // no slot is freed and taken again under the scan
    const Slot end = slot_end();
    for (Slot s = 0; s < end; ++s) {
      const SlotHead& h = head(s);
      if (state_of(h.state.load(std::memory_order_acquire)) == SlotState::Live) f(s, h.id);
    }
  }

  // Reads slot s consistently: f(const SlotView&) is called, and called again if a writer
  // changed the slot meanwhile, until one call saw a stable slot; its result is returned. The
  // caller holds a guard. Always inline, so that what f returns stays in registers (a search
  // reads every node it reaches through here).
  template <class F>
  [[gnu::always_inline]] auto read(Slot s, F&& f) const {
    const SlotHead& h = head(s);
    for (;;) {
      const uint32_t v = h.data_seq.load(std::memory_order_acquire);
      if (v & 1) {
        pause();
        continue;
      }
      SlotView view = view_of(s, h);
      auto out = f(view);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (h.data_seq.load(std::memory_order_relaxed) == v) return out;
    }
  }
  // A view of slot s whose floats stay readable while the caller's guard lasts: in place in the
  // block (a concurrent replacement of the vector, which is rare, may then be seen half
  // written: only the quality of a selection can suffer), or under the race detector a copy in
  // `out`. For selection, which holds vectors across many comparisons.
  SlotView stable_view(Slot s, std::vector<float>& out) const;
  // Asks for the head and the floats of slot s ahead of a read: into every cache level by
  // default, or with a `locality` of 2 into the outer levels only, for a read further ahead
  // (the inner cache's few outstanding misses are kept for the reads about to come).
  template <int locality = 3>
  void prefetch(Slot s) const {
    size_t off;
    const ChunkHeader* c = chunks_[chunk_of(s, &off)].load(std::memory_order_acquire);
    const char* b = reinterpret_cast<const char*>(c + 1) + off * c->stride;
    const size_t bytes = sizeof(SlotHead) + std::min<size_t>(size_t{c->dim} * sizeof(float), kPrefetchVectorBytes);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(b + at, 0, locality);
  }
  // Asks for the head and the layer-0 list of slot s ahead of a read.
  void prefetch_list(Slot s) const {
    size_t off;
    const ChunkHeader* c = chunks_[chunk_of(s, &off)].load(std::memory_order_acquire);
    const char* b = reinterpret_cast<const char*>(c + 1) + off * c->stride;
    __builtin_prefetch(b);
    const char* l = b + sizeof(SlotHead) + size_t{c->dim} * sizeof(float);
    // Diverse lists hold a third of their bound or so: their first lines are what is read.
    const size_t bytes = std::min<size_t>(size_t{list_cap_} * sizeof(Slot), 128);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(l + at);
  }
  // Asks for slot s's out-of-line record, once its head is in (prefetch it a few steps before):
  // a reader that visits every node in an order of its own (a save) otherwise waits for each.
  void prefetch_record(Slot s) const { __builtin_prefetch(head(s).record.load(std::memory_order_relaxed)); }
  u128 id_at(Slot s) const { return head(s).id; }
  // Whether slot s holds a node that is not removed (whatever its flags).
  bool is_live_state(Slot s) const {
    return state_of(head(s).state.load(std::memory_order_acquire)) == SlotState::Live;
  }

  // ---- lists ----
  // Every layer-0 list carries a note, a word its writer may give with it (commit_list) and that
  // read_list hands back with the list at the same version; every other write of the list (and
  // a commit that gives none) sets it to 0. The store attaches no meaning to it: the index
  // keeps there what it knows of the list's order. Upper-layer lists read a note of 0.
  //
  // Copies the list of (s, layer) into `out` (and its note into `note`, when given); the
  // returned version goes to commit_list. nullopt when the slot has no such list, or no layer
  // count (a freed slot). Layer 0 takes no lock.
  std::optional<uint32_t> read_list(Slot s, uint64_t layer, std::vector<Slot>& out, uint64_t* note = nullptr) const;
  // Replaces the list (and on layer 0 its note) when it is still at `version`, moving inbound
  // counts by the change; false when another writer came first.
  bool commit_list(Slot s, uint64_t layer, uint32_t version, std::span<const Slot> list, uint64_t note = 0);
  // Replaces the list whatever its version.
  void set_list(Slot s, uint64_t layer, std::span<const Slot> list);
  // Empties (or creates empty) the lists of layers 0..n-1 and sets the layer count to n.
  void allocate_layers(Slot s, uint64_t n);
  std::optional<uint64_t> num_layers(Slot s) const;
  uint32_t inbound(Slot s) const { return head(s).inbound.load(std::memory_order_relaxed); }
  // The length of slot s's layer-0 list as last written (0 for a node not linked yet).
  uint32_t list0_size(Slot s) const { return head(s).list_count.load(std::memory_order_relaxed); }
  // Sum of all layer counts.
  uint64_t total_layer_count() const;
  // Calls f(slot, layer count) for every slot with a layer count, in slot order.
  template <class F>
  void for_each_layer_count(F&& f) const {
    auto g = guard();
    const Slot end = slot_end();
    for (Slot s = 0; s < end; ++s) {
      const uint32_t w = head(s).layers.load(std::memory_order_acquire);  // count + 1; 0: none
      if (w != 0) f(s, uint64_t{w - 1});
    }
  }

  // ---- loading a graph (the index-file loader; exclusive access, before the index is shared) ----
  // A node as the index-file reader hands it to load_bulk, its floats still in the file's bytes.
  struct BulkNode {
    u128 id = 0;
    const uint8_t* floats = nullptr;  // float_count floats, any alignment; null: `vector` holds it
    uint64_t float_count = 0;
    bool norms = false;  // the cached norms come from the floats (else inv_norm and norm_sq)
    float inv_norm = 0.0f;
    float norm_sq = 0.0f;
    VectorRepresentations vector;  // moved from
    ByteView bitset;  // its byte form (FilterBitset::to_bytes), checked, in the file's bytes
    uint64_t storage_offset = 0;
  };
  // fits_block for a float vector of `count` floats, without the vector.
  bool fits_floats(size_t count);
  // Puts nodes[i] live into slot i (flags clear) of a store that has handed out no slot yet,
  // writing the blocks on the TBB pool: the floats go from the file's bytes into the block, with
  // no copy between. The ids must be distinct, and the nodes whose floats fit a block
  // (fits_floats, asked in the file's order) come first, so that each chunk is of the kind that
  // load() for one node after the other would make. Nodes from slot kNoSlot on are dropped.
  void load_bulk(std::span<BulkNode> nodes);
  // Like slot_for, but a chunk made for the new slot is head-only. Call it only once every node
  // of the load has its slot, so that such chunks hold only ids without a node.
  Slot phantom_slot_for(u128 id);
  // Ends a lean chunk that slot_end() lies in, so that nodes added from now on get full blocks
  // (the rest of its slots are never handed out).
  void end_load();
  // Gives slot s the lists layers[0..n) and the layer count n, replacing any it had, without
  // moving inbound counts: count_inbound() sets them all once every list is in.
  void load_lists(Slot s, std::span<const std::span<const Slot>> layers);
  // Sets every slot's inbound count to the number of list entries that name it.
  void count_inbound();
  // Sets slot s's inbound count to counts[s] (0 beyond the span), for a loader that counted the
  // entries of the lists it put in.
  void set_inbound(std::span<const uint32_t> counts);

  // ---- layout ----
  // Moves the nodes so that order[i] comes to slot i, and every slot `order` leaves out follows
  // them in its present order: a search that walks from a node to its neighbours then reads
  // blocks that lie close together. Lists, ids, inbound counts, free slots and the upper lists
  // move with their slots; what each node holds is unchanged. False, with nothing changed, when
  // the chunks are not all of one layout (an index file's lean chunks). Slots named twice or
  // not below slot_end() in `order` count once, at their first place.
  // Needs exclusive access: no reader, writer or guard may be active, as the blocks move.
  bool renumber(std::span<const Slot> order);

  // ---- orphan repair ----
  // Whether slot s is not live now: its state, read under slots_mu_ by the callers that need it
  // to stay so (remove_dangling).
  bool is_dead(Slot s) const { return !is_live_state(s); }
  // Removes from the list of (s, layer) every slot x for which was_dead(x) holds and that is
  // still not live, lowering each removed slot's inbound count once. The test and the commit
  // run under slots_mu_, where no slot comes (back) to life: an insertion that revives or
  // reuses a slot the list names either comes first, and its slot stays in the list, or comes
  // after and finds the list without it (and links itself again).
  template <class P>
  void remove_dangling(Slot s, uint64_t layer, P&& was_dead) {
    replace_dangling(s, layer, std::forward<P>(was_dead), {}, 0);
  }
  // As remove_dangling, and the slots of `bridges` not in the list then take the removed ones'
  // places, in their order, while the list holds fewer than `capacity`.
  template <class P>
  void replace_dangling(Slot s, uint64_t layer, P&& was_dead, std::span<const Slot> bridges, size_t capacity) {
    std::vector<Slot> list, kept;
    std::lock_guard<std::mutex> g(slots_mu_);
    for (;;) {
      auto v = read_list(s, layer, list);
      if (!v) return;
      kept.clear();
      for (Slot x : list)
        if (!was_dead(x) || !is_dead(x)) kept.push_back(x);
      if (kept.size() == list.size()) return;
      for (Slot b : bridges) {
        if (kept.size() >= capacity) break;
        if (b != s && std::find(kept.begin(), kept.end(), b) == kept.end()) kept.push_back(b);
      }
      if (commit_list(s, layer, *v, kept)) return;
    }
  }
  // Frees the slots among `candidates` that are not live and that no list names, once no
  // reader can still hold them, and returns how many tombstones went. A slot freed under a
  // writer that was linking it meanwhile (a list names it after the grace period) stays free
  // but off the free list until a later call finds it unnamed. Must not be called under a guard.
  uint64_t free_unreachable(const std::vector<Slot>& candidates);
  // Deletes replaced records and lists once kReclaimBatch of them wait; waits for the readers
  // that may still hold them. Does nothing under a guard.
  void maybe_reclaim();
  static constexpr size_t kReclaimBatch = 1024;

 private:
  // The head of a slot's block. Everything a search step needs of a node lies in it and the
  // block's floats.
  struct alignas(64) SlotHead {
    std::atomic<uint32_t> list_seq{0};
    std::atomic<uint32_t> list_count{0};
    std::atomic<uint32_t> data_seq{0};
    std::atomic<uint32_t> state{0};  // SlotState in the low byte, kInlineVector, kReleased
    std::atomic<uint32_t> flags{0};
    std::atomic<float> inv_norm{0.0f};
    std::atomic<uint32_t> inbound{0};
    std::atomic<uint32_t> layers{0};  // the layer count + 1; 0 when the slot has none
    std::atomic<const SlotRecord*> record{nullptr};
    std::atomic<const OverflowList*> overflow{nullptr};
    u128 id = 0;  // set before the slot is reachable; constant until the slot is freed
  };
  static_assert(sizeof(SlotHead) == 64, "a slot's head is one cache line");
  static_assert(std::atomic<float>::is_always_lock_free && std::atomic<const SlotRecord*>::is_always_lock_free,
                "lock-free readers need lock-free atomics");

  // A chunk: its layout, then its blocks. Blocks are `stride` bytes apart.
  struct alignas(64) ChunkHeader {
    uint32_t stride;
    uint32_t dim;       // floats a block holds; 0: every vector in the record
    uint32_t list_cap;  // layer-0 entries a block holds; 0 in a lean chunk
  };
  static_assert(sizeof(ChunkHeader) == 64);

#if defined(__SANITIZE_THREAD__)
  static constexpr bool kCopyFloatsAtomically = true;
#else
  static constexpr bool kCopyFloatsAtomically = false;
#endif
  static constexpr uint32_t kStateMask = 0xff;
  static constexpr uint32_t kInlineVector = 1u << 8;
  // On a free slot: it is on free_slots_, or about to be (free_unreachable's grace period).
  static constexpr uint32_t kReleased = 1u << 9;
  static SlotState state_of(uint32_t word) { return static_cast<SlotState>(word & kStateMask); }

  static void pause() { __builtin_ia32_pause(); }
  static size_t chunk_of(Slot s, size_t* offset) {
    const uint64_t t = uint64_t{s} + (uint64_t{1} << kFirstChunkShift);
    const int top = 63 - __builtin_clzll(t);
    *offset = t - (uint64_t{1} << top);
    return static_cast<size_t>(top) - kFirstChunkShift;
  }
  char* block(Slot s) const {
    size_t off;
    const size_t k = chunk_of(s, &off);
    ChunkHeader* c = chunks_[k].load(std::memory_order_acquire);
    return reinterpret_cast<char*>(c + 1) + off * c->stride;
  }
  const ChunkHeader& chunk_header(Slot s) const {
    size_t off;
    return *chunks_[chunk_of(s, &off)].load(std::memory_order_acquire);
  }
  SlotHead& head(Slot s) const { return *reinterpret_cast<SlotHead*>(block(s)); }
  // The floats follow the head, so that scoring a node reads consecutive lines; the list, read
  // only when the node is expanded, comes last.
  float* floats(Slot s) const { return reinterpret_cast<float*>(block(s) + sizeof(SlotHead)); }
  std::atomic<Slot>* list_words(Slot s) const {
    size_t off;
    ChunkHeader* c = chunks_[chunk_of(s, &off)].load(std::memory_order_acquire);
    return reinterpret_cast<std::atomic<Slot>*>(reinterpret_cast<char*>(c + 1) + off * c->stride + sizeof(SlotHead) +
                                                sizeof(float) * size_t{c->dim});
  }
  // Inline: a search reads a view of every node it reaches, and a view returned from a call
  // comes back through memory in pieces that the reader then loads whole (a stalled forward).
  SlotView view_of(Slot s, const SlotHead& h) const {
    SlotView v;
    const uint32_t st = h.state.load(std::memory_order_acquire);
    v.state = state_of(st);
    v.id = h.id;
    v.flags = h.flags.load(std::memory_order_relaxed);
    v.inv_norm = h.inv_norm.load(std::memory_order_relaxed);
    v.record = h.record.load(std::memory_order_acquire);
    // Freeing a slot clears its record before its state, under data_seq; a view torn by that
    // writer can pair the old state with no record. It reads as the free slot it is becoming
    // (and the version check then reads it again), so that no reader is handed a walkable node
    // without the record it dereferences.
    if (!v.record) v.state = SlotState::Free;
    if (st & kInlineVector) {
      v.inline_vector = true;
      const uint32_t dim = chunk_header(s).dim;
      // Under the race detector the floats are read as the atomics they are written as.
      v.floats = kCopyFloatsAtomically ? floats_copied_atomically(s, dim) : std::span<const float>(floats(s), dim);
    }
    return v;
  }
  // A copy of slot s's `dim` floats, read as atomics, in a buffer of the calling thread's.
  std::span<const float> floats_copied_atomically(Slot s, uint32_t dim) const;
  auto id_reader() const {
    return [this](Slot s) { return head(s).id; };
  }

  // Fixes the dimension of the blocks of chunks made from now on at the first full vector of
  // at most kMaxInlineFloats floats.
  void note_dimension(const VectorRepresentations& v);
  enum class BlockKind { Full, NoFloats, HeadOnly };
  // Needs slots_mu_. A chunk made for the slot has blocks of `kind`.
  std::optional<Slot> take_slot_locked(u128 id, BlockKind kind = BlockKind::Full);
  void add_chunk_locked(size_t k, BlockKind kind);
  // Writes the payload of `node` into slot s (vector, record, norms; flags when `with_flags`)
  // and sets the state. Needs slots_mu_.
  void write_payload(Slot s, HnswNode& node, SlotState state, bool with_flags);
  // load_bulk's work for one slot of a fresh chunk.
  void write_bulk(Slot s, BulkNode& node);
  uint32_t lock_data(SlotHead& h);
  void unlock_data(SlotHead& h, uint32_t locked);
  // Layer-0 list writes: `old` receives the list being replaced.
  void store_list0(Slot s, std::span<const Slot> list, std::vector<Slot>& old, uint64_t note = 0);
  // Writes the layer-0 list of s and its note, whose list_seq this writer has made odd
  // (`locked`), makes the version even again and moves inbound counts by the change.
  void write_list0_locked(Slot s, uint32_t locked, std::span<const Slot> list, uint64_t note = 0);
  // The note of slot s's layer-0 list, beside its upper-list pointer; written under list_seq.
  std::atomic<uint64_t>& list_note(Slot s) const;
  void move_inbound(std::span<const Slot> old, std::span<const Slot> fresh);
  void drop_lists(Slot s);
  void retire(const SlotRecord* r);
  void retire(const OverflowList* l);
  // Deletes a record no reader can reach, or destroys it in place when load_bulk made it.
  void drop_record(const SlotRecord* r);
  void* bulk_record(Slot s) const { return bulk_records_.get() + size_t{s} * sizeof(SlotRecord); }
  // Deletes what was retired, after a grace period (which `always` waits for even when nothing
  // was retired). Skipped under a guard.
  void reclaim_retired(bool always);

  // Per slot, its upper-layer lists: immutable, replaced as a whole under the slot's stripe of
  // upper_mu_ and read without a lock. layers[i] is layer i + 1's list, absent when empty.
  struct UpperLists {
    uint32_t version = 0;
    std::vector<std::optional<std::vector<Slot>>> layers;
  };
  using Changes = std::vector<std::pair<std::vector<Slot>, std::vector<Slot>>>;  // (old, new) lists
  std::atomic<const UpperLists*>& upper(Slot s) const {
    size_t off;
    const size_t k = chunk_of(s, &off);
    return uppers_[k].load(std::memory_order_acquire)[off];
  }
  // Replaces the upper lists of slot s by a copy that edit(copy, current version, changes) has
  // changed, when it returns true; then moves inbound counts by every (old, new) pair of
  // `changes`. Returns what edit returned.
  template <class F>
  bool edit_upper(Slot s, F&& edit) {
    Changes changes;
    const UpperLists* old;
    {
      std::lock_guard<std::mutex> g(upper_mu_[s % kUpperStripes]);
      old = upper(s).load(std::memory_order_relaxed);
      auto fresh = old ? std::make_unique<UpperLists>(*old) : std::make_unique<UpperLists>();
      if (!edit(*fresh, old ? old->version : 0, changes)) return false;
      fresh->version = (old ? old->version : 0) + 1;
      upper(s).store(fresh.release(), std::memory_order_release);
      // Under the lock, as a layer-0 write moves them before its release (write_list0_locked).
      for (const auto& [before, after] : changes) move_inbound(before, after);
    }
    if (old) retire(old);
    return true;
  }
  void retire(const UpperLists* u);
  // The memory of chunk k with blocks of `kind`, and its slots' upper-list pointers followed by
  // their list notes (all zero); throws std::bad_alloc.
  std::pair<ChunkHeader*, std::atomic<const UpperLists*>*> make_chunk(size_t k, BlockKind kind) const;
  static void drop_chunk(size_t k, ChunkHeader* c, std::atomic<const UpperLists*>* u);

  const uint32_t list_cap_;
  mutable Reclaimer reclaimer_;
  std::atomic<ChunkHeader*> chunks_[kMaxChunks] = {};
  std::atomic<std::atomic<const UpperLists*>*> uppers_[kMaxChunks] = {};  // beside chunks_, per slot
  std::atomic<Slot> slot_end_{0};
  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> removed_{0};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> vector_epoch_{0};
  std::atomic<uint32_t> dim_{0};  // inline floats of the chunks made from now on; set once

  std::mutex slots_mu_;             // slot allocation and node presence changes
  std::vector<Slot> free_slots_;    // guarded by slots_mu_
  SlotIdMap ids_;  // writers hold slots_mu_
  static constexpr size_t kUpperStripes = 64;
  std::mutex upper_mu_[kUpperStripes];  // writers of the upper lists of slots s % kUpperStripes

  // The records load_bulk made, in one allocation of bulk_record_count_ records; set before the
  // store is shared and constant after. A record there is destroyed in place when dropped; the
  // memory goes with the store.
  std::unique_ptr<std::byte[]> bulk_records_;
  size_t bulk_record_count_ = 0;

  std::mutex retire_mu_;
  std::vector<const SlotRecord*> retired_records_;  // guarded by retire_mu_
  std::vector<const OverflowList*> retired_lists_;  // guarded by retire_mu_
  std::vector<const UpperLists*> retired_uppers_;   // guarded by retire_mu_
};

}  // namespace quelm
