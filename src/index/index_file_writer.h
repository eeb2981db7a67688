// The one writer of the index file, over any byte sink, so that the in-memory and the
// streaming writers cannot drift apart. Internal to the index library.
//
// A sink provides `Status put(const uint8_t* p, size_t n)` and `uint64_t position() const`
// (bytes accepted so far: the file offset of the next byte).
#pragma once

#include <bit>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "model/vector_kind.h"

namespace quelm::index_file {

static_assert(std::endian::native == std::endian::little, "the index file is written from little-endian memory");

template <class Sink>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  Status write(const CPIndex& index, uint64_t saved_at_ms) {
    QUELM_TRY(write_head(index, saved_at_ms));
    const NodeStore& store = index.node_store();
    const std::vector<Slot> order = index.serialization_slots();
    // The id of every slot, read in one pass in slot order: a list entry's id then comes from
    // this array instead of the head of the node it names (a cache miss per entry).
    const Slot end = store.slot_end();
    ids_.resize(end);
    for (Slot s = 0; s < end; ++s) ids_[s] = store.id_at(s);
    for (size_t i = 0; i < order.size(); ++i) {
      const Slot s = order[i];
      // The order jumps between blocks: ask for the ones a few nodes ahead.
      if (i + kAhead < order.size()) {
        store.prefetch(order[i + kAhead]);
        store.prefetch_list(order[i + kAhead]);
      }
      // A guard per node: a long save must not hold back reclamation for its whole length.
      auto guard = store.guard();
      const SlotRecord* rec = snapshot(store, s);
      if (!rec) continue;  // not a node: named by lists only
      copy_lists(store, s);
      QUELM_TRY(write_node(store.id_at(s), *rec));
    }
    return write_trailer(index);
  }

 private:
  Status raw(const void* p, size_t n) { return sink_.put(static_cast<const uint8_t*>(p), n); }
  Status u8(uint8_t v) { return raw(&v, 1); }
  Status u64(uint64_t v) { return raw(&v, 8); }
  Status f64(double v) { return raw(&v, 8); }
  Status id(u128 v) { return raw(&v, 16); }

  Status write_head(const CPIndex& index, uint64_t saved_at_ms) {
    const HnswConfig& c = index.config();
    QUELM_TRY(raw(kIndexFileMagic, 4));
    const uint32_t version = kIndexFileVersion;
    QUELM_TRY(raw(&version, 4));
    QUELM_TRY(u64(saved_at_ms));
    QUELM_TRY(u64(index.max_layer()));
    QUELM_TRY(u64(c.m));
    QUELM_TRY(u64(c.m_max0));
    QUELM_TRY(u64(c.ef_construction));
    QUELM_TRY(u64(c.ef_search));
    QUELM_TRY(f64(c.ml));
    QUELM_TRY(u8(static_cast<uint8_t>(c.metric)));
    QUELM_TRY(u8(c.flat_threshold ? 1 : 0));
    if (c.flat_threshold) QUELM_TRY(u64(*c.flat_threshold));
    QUELM_TRY(u8(c.index_kind == IndexType::Ivf ? 1 : 0));
    const std::optional<u128> ep = index.entry_point();
    QUELM_TRY(u8(ep ? 1 : 0));
    QUELM_TRY(id(ep.value_or(0)));
    return u64(index.node_count());
  }

  // The record of a live slot (valid under the caller's guard), its floats into floats_ when
  // they are in the block; nullptr for any other slot.
  const SlotRecord* snapshot(const NodeStore& store, Slot s) {
    return store.read(s, [&](const SlotView& v) -> const SlotRecord* {
      if (v.state != SlotState::Live) return nullptr;
      inline_floats_ = v.inline_vector;
      if (v.inline_vector) floats_.assign(v.floats.begin(), v.floats.end());
      return v.record;
    });
  }

  void copy_lists(const NodeStore& store, Slot s) {
    lists_.ids.clear();
    lists_.ends.clear();
    const uint64_t layers = store.num_layers(s).value_or(0);
    for (uint64_t l = 0; l < layers; ++l) {
      if (store.read_list(s, l, slots_))  // absent: empty
        for (Slot x : slots_) lists_.ids.push_back(x < ids_.size() ? ids_[x] : store.id_at(x));
      lists_.ends.push_back(lists_.ids.size());
    }
  }

  Status write_node(u128 node_id, const SlotRecord& rec) {
    const uint64_t start = sink_.position();
    QUELM_TRY(id(node_id));
    bits_.clear();
    rec.bitset.append_bytes(bits_);
    QUELM_TRY(raw(bits_.data(), bits_.size()));
    QUELM_TRY(u64(rec.storage_offset));
    const uint64_t bits_end = start + 16 + bits_.size();
    QUELM_TRY(inline_floats_ ? write_floats(floats_, bits_end) : write_vector(rec.vector, bits_end));
    const uint64_t layers = lists_.layers();
    QUELM_TRY(u64(layers));
    for (uint64_t l = 0; l < layers; ++l) {
      const std::span<const u128> list = lists_.layer(l);
      QUELM_TRY(u64(list.size()));
      if (!list.empty()) QUELM_TRY(raw(list.data(), list.size_bytes()));
    }
    return ok();
  }

  // `bits_end`: file offset just after the bitset; the floats are aligned from it.
  Status write_vector(const VectorRepresentations& v, uint64_t bits_end) {
    const uint8_t type = file_vec_type_of(v.kind());
    if (const auto* b = v.get_if<vec::Binary>()) {
      return typed(type, b->words.size(), b->words.data(), 8 * b->words.size());
    }
    if (const auto* t = v.get_if<vec::Turbo>()) {
      return typed(type, t->codes.size(), t->codes.data(), t->codes.size());
    }
    if (const auto* s = v.get_if<vec::Sq8>()) {
      QUELM_TRY(typed(type, s->data.size(), s->data.data(), s->data.size()));
      return raw(&s->scale, 4);
    }
    if (v.kind() == VectorRepresentations::kFull || v.kind() == VectorRepresentations::kMmapFull) {
      const auto floats = f32_view(v);
      if (!floats) return fail(IoError::other("MmapFull invalid len in serialize", "InvalidData"));
      return write_floats(*floats, bits_end);
    }
    return typed(type, 0, nullptr, 0);
  }

  Status write_floats(std::span<const float> floats, uint64_t bits_end) {
    QUELM_TRY(u8(file_vec_type_of(VectorRepresentations::kFull)));
    QUELM_TRY(u64(floats.size()));
    static constexpr uint8_t kZeros[3] = {0, 0, 0};
    QUELM_TRY(raw(kZeros, 3 - (bits_end % 4)));
    return floats.empty() ? ok() : raw(floats.data(), floats.size_bytes());
  }

  Status typed(uint8_t type, uint64_t len, const void* data, size_t bytes) {
    QUELM_TRY(u8(type));
    QUELM_TRY(u64(len));
    return bytes ? raw(data, bytes) : ok();
  }

  Status write_trailer(const CPIndex& index) {
    const std::optional<Bytes> ivf = index.ivf_bytes();
    if (!ivf) return u8(0);
    QUELM_TRY(u8(1));
    QUELM_TRY(u64(ivf->size()));
    return raw(ivf->data(), ivf->size());
  }

  Sink& sink_;
  static constexpr size_t kAhead = 6;

  // The current node's parts, in buffers reused from node to node.
  CPIndex::ListsCopy lists_;
  std::vector<Slot> slots_;
  std::vector<u128> ids_;  // by slot
  std::vector<float> floats_;  // its floats, when they are in its block
  bool inline_floats_ = false;
  Bytes bits_;
};

}  // namespace quelm::index_file
