// The one writer of the index file, over any byte sink, so that the in-memory and the
// streaming writers cannot drift apart. Internal to the index library.
//
// A sink provides `Status put(const uint8_t* p, size_t n)` and `uint64_t position() const`
// (bytes accepted so far: the file offset of the next byte). The writer hands it the head, then
// the node records in batches of kNodesPerBatch (each batch one call), then the trailer.
//
// Node records are encoded on the TBB pool, one batch per task into the task's own buffer, and
// handed to the sink in file order from one thread at a time; at most kBatchesInFlight buffers
// exist at once. A record's float padding depends on the file offset at which it starts
// (modulo 4), which a task learns only once the batches before it are done: each batch is
// encoded for the offset it most likely starts at (the record after a float record starts at a
// multiple of 4) and encoded again, in order, in the rare case that guess was wrong.
#pragma once

#include <tbb/parallel_pipeline.h>

#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "model/vector_kind.h"

namespace quelm::index_file {

static_assert(std::endian::native == std::endian::little, "the index file is written from little-endian memory");

inline constexpr size_t kNodesPerBatch = 1024;
inline constexpr size_t kBatchesInFlight = 16;

// Encodes node records into one buffer. Not thread-safe: one per task.
class NodeEncoder {
 public:
  // `ids`: the id of every slot below its size, read once in slot order (a list entry's id then
  // comes from it instead of the head of the node it names: a cache miss per entry).
  NodeEncoder(const NodeStore& store, std::span<const u128> ids) : store_(store), ids_(ids) {}

  // Appends the records of `slots` to `out`, whose first byte lands at file offset `start`
  // (only start % 4 matters). Slots that hold no live node are skipped.
  Status encode(std::span<const Slot> slots, uint64_t start, Bytes& out) {
    start_ = start - out.size();
    out_ = &out;
    auto guard = store_.guard();  // per batch: a long save must not hold back reclamation
    for (size_t i = 0; i < slots.size(); ++i) {
      // The order jumps between blocks: ask for the ones a few nodes ahead.
      if (i + kAhead < slots.size()) {
        store_.prefetch(slots[i + kAhead]);
        store_.prefetch_list(slots[i + kAhead]);
      }
      if (i + kRecordAhead < slots.size()) store_.prefetch_record(slots[i + kRecordAhead]);
      const SlotRecord* rec = snapshot(slots[i]);
      if (!rec) continue;  // not a node: named by lists only
      copy_lists(slots[i]);
      QUELM_TRY(write_node(store_.id_at(slots[i]), *rec));
    }
    return ok();
  }

 private:
  uint64_t position() const { return start_ + out_->size(); }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  void u8(uint8_t v) { out_->push_back(v); }
  void u64(uint64_t v) { raw(&v, 8); }

  // The record of a live slot (valid under the guard), its floats into floats_ when they are in
  // the block; nullptr for any other slot.
  const SlotRecord* snapshot(Slot s) {
    return store_.read(s, [&](const SlotView& v) -> const SlotRecord* {
      if (v.state != SlotState::Live) return nullptr;
      inline_floats_ = v.inline_vector;
      if (v.inline_vector) floats_.assign(v.floats.begin(), v.floats.end());
      return v.record;
    });
  }

  void copy_lists(Slot s) {
    lists_.ids.clear();
    lists_.ends.clear();
    const uint64_t layers = store_.num_layers(s).value_or(0);
    for (uint64_t l = 0; l < layers; ++l) {
      if (store_.read_list(s, l, slots_))  // absent: empty
        for (Slot x : slots_) lists_.ids.push_back(x < ids_.size() ? ids_[x] : store_.id_at(x));
      lists_.ends.push_back(lists_.ids.size());
    }
  }

  Status write_node(u128 node_id, const SlotRecord& rec) {
    raw(&node_id, 16);
    // The bitset's byte form (FilterBitset::to_bytes): its word count, then its words.
    const std::span<const uint64_t> bits = rec.bitset_words();
    const uint32_t words = static_cast<uint32_t>(bits.size());
    raw(&words, 4);
    raw(bits.data(), 8 * size_t{words});
    u64(rec.storage_offset);
    const uint64_t bits_end = position() - 8;
    QUELM_TRY(inline_floats_ ? write_floats(floats_, bits_end) : write_vector(rec.vector(), bits_end));
    const uint64_t layers = lists_.layers();
    u64(layers);
    for (uint64_t l = 0; l < layers; ++l) {
      const std::span<const u128> list = lists_.layer(l);
      u64(list.size());
      raw(list.data(), list.size_bytes());
    }
    return ok();
  }

  // `bits_end`: file offset just after the bitset; the floats are aligned from it.
  Status write_vector(const VectorRepresentations& v, uint64_t bits_end) {
    const uint8_t type = file_vec_type_of(v.kind());
    if (const auto* b = v.get_if<vec::Binary>()) {
      typed(type, b->words.size(), b->words.data(), 8 * b->words.size());
    } else if (const auto* t = v.get_if<vec::Turbo>()) {
      typed(type, t->codes.size(), t->codes.data(), t->codes.size());
    } else if (const auto* s = v.get_if<vec::Sq8>()) {
      typed(type, s->data.size(), s->data.data(), s->data.size());
      raw(&s->scale, 4);
    } else if (v.kind() == VectorRepresentations::kFull || v.kind() == VectorRepresentations::kMmapFull) {
      const auto floats = f32_view(v);
      if (!floats) return fail(IoError::other("MmapFull invalid len in serialize", "InvalidData"));
      return write_floats(*floats, bits_end);
    } else {
      typed(type, 0, nullptr, 0);
    }
    return ok();
  }

  Status write_floats(std::span<const float> floats, uint64_t bits_end) {
    u8(file_vec_type_of(VectorRepresentations::kFull));
    u64(floats.size());
    static constexpr uint8_t kZeros[3] = {0, 0, 0};
    raw(kZeros, 3 - (bits_end % 4));
    raw(floats.data(), floats.size_bytes());
    return ok();
  }

  void typed(uint8_t type, uint64_t len, const void* data, size_t bytes) {
    u8(type);
    u64(len);
    raw(data, bytes);
  }

  static constexpr size_t kAhead = 6;
  static constexpr size_t kRecordAhead = 3;  // the head, asked for kAhead nodes ahead, is in by then
  const NodeStore& store_;
  std::span<const u128> ids_;
  Bytes* out_ = nullptr;
  uint64_t start_ = 0;  // file offset of out_'s first byte

  // The current node's parts, in buffers reused from node to node.
  CPIndex::ListsCopy lists_;
  std::vector<Slot> slots_;
  std::vector<float> floats_;  // its floats, when they are in its block
  bool inline_floats_ = false;
};

template <class Sink>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  Status write(const CPIndex& index, uint64_t saved_at_ms) {
    QUELM_TRY(write_head(index, saved_at_ms));
    const NodeStore& store = index.node_store();
    const std::vector<Slot> order = index.serialization_slots();
    std::vector<u128> ids(store.slot_end());
    for (Slot s = 0; s < ids.size(); ++s) ids[s] = store.id_at(s);
    QUELM_TRY(write_nodes(store, order, ids));
    return write_trailer(index);
  }

 private:
  struct Batch {
    size_t first = 0;        // index into the order
    uint64_t assumed = 0;    // start offset % 4 it was encoded for
    Bytes bytes;
    Status status = ok();
  };

  // Batches written out, kept for the next ones: a fresh megabyte buffer per batch would cost
  // a page fault per 4 KiB of the file. The first and last stages run at once: hence the lock.
  class Spare {
   public:
    Batch* take() {
      std::lock_guard<std::mutex> g(mu_);
      if (free_.empty()) {
        all_.push_back(std::make_unique<Batch>());
        return all_.back().get();
      }
      Batch* b = free_.back();
      free_.pop_back();
      return b;
    }
    void give(Batch* b) {
      std::lock_guard<std::mutex> g(mu_);
      free_.push_back(b);
    }

   private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Batch>> all_;  // guarded by mu_
    std::vector<Batch*> free_;                 // guarded by mu_
  };

  Status write_nodes(const NodeStore& store, std::span<const Slot> order, std::span<const u128> ids) {
    const size_t batches = (order.size() + kNodesPerBatch - 1) / kNodesPerBatch;
    auto slots_of = [&](size_t first) {
      return order.subspan(first, std::min(kNodesPerBatch, order.size() - first));
    };
    auto encode = [&](Batch& b, uint64_t start) {
      b.bytes.clear();
      b.assumed = start % 4;
      b.status = NodeEncoder(store, ids).encode(slots_of(b.first), start, b.bytes);
    };
    Spare spare;
    Status result = ok();  // written by the last stage only
    std::atomic<bool> failed{false};
    std::atomic<size_t> last_size{0};  // of the last batch written: the next one's reserve
    size_t next = 0;
    const uint64_t first_start = sink_.position();
    tbb::parallel_pipeline(
        kBatchesInFlight,
        tbb::make_filter<void, Batch*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Batch* {
                                         if (next == batches || failed.load(std::memory_order_relaxed)) {
                                           fc.stop();
                                           return nullptr;
                                         }
                                         Batch* b = spare.take();
                                         b->first = kNodesPerBatch * next++;
                                         b->bytes.reserve(last_size.load(std::memory_order_relaxed));
                                         return b;
                                       }) &
            tbb::make_filter<Batch*, Batch*>(tbb::filter_mode::parallel,
                                             [&](Batch* b) {
                                               encode(*b, b->first == 0 ? first_start : 0);
                                               return b;
                                             }) &
            tbb::make_filter<Batch*, void>(tbb::filter_mode::serial_in_order, [&](Batch* b) {
              if (result) {
                const uint64_t start = sink_.position();
                if (b->assumed != start % 4) encode(*b, start);
                result = b->status ? sink_.put(b->bytes.data(), b->bytes.size()) : b->status;
                if (!result) failed.store(true, std::memory_order_relaxed);
                last_size.store(b->bytes.size() + b->bytes.size() / 8, std::memory_order_relaxed);
              }
              spare.give(b);
            }));
    return result;
  }

  Status raw(const void* p, size_t n) { return sink_.put(static_cast<const uint8_t*>(p), n); }

  Status write_head(const CPIndex& index, uint64_t saved_at_ms) {
    const HnswConfig& c = index.config();
    Bytes head;
    auto u8 = [&](uint8_t v) { head.push_back(v); };
    auto pod = [&](const auto& v) {
      const auto* b = reinterpret_cast<const uint8_t*>(&v);
      head.insert(head.end(), b, b + sizeof(v));
    };
    head.insert(head.end(), kIndexFileMagic, kIndexFileMagic + 4);
    pod(uint32_t{kIndexFileVersion});
    pod(saved_at_ms);
    pod(index.max_layer());
    pod(c.m);
    pod(c.m_max0);
    pod(c.ef_construction);
    pod(c.ef_search);
    pod(c.ml);
    u8(static_cast<uint8_t>(c.metric));
    u8(c.flat_threshold ? 1 : 0);
    if (c.flat_threshold) pod(*c.flat_threshold);
    u8(c.index_kind == IndexType::Ivf ? 1 : 0);
    const std::optional<u128> ep = index.entry_point();
    u8(ep ? 1 : 0);
    pod(ep.value_or(0));
    pod(index.node_count());
    return raw(head.data(), head.size());
  }

  Status write_trailer(const CPIndex& index) {
    const std::optional<Bytes> ivf = index.ivf_bytes();
    const uint8_t present = ivf ? 1 : 0;
    QUELM_TRY(raw(&present, 1));
    if (ivf) {
      const uint64_t len = ivf->size();
      QUELM_TRY(raw(&len, 8));
      QUELM_TRY(raw(ivf->data(), ivf->size()));
    }
    // The flush stamp last, where readers of version-8 files without one find nothing more to
    // read; every file of this version carries it, 0 included.
    const uint64_t stamp = index.file_stamp();
    QUELM_TRY(raw(kIndexFileStampTag, sizeof kIndexFileStampTag));
    return raw(&stamp, 8);
  }

  Sink& sink_;
};

}  // namespace quelm::index_file
