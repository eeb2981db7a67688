// NodeBatch: looks many nodes of a node map up at once. It takes the read lock of every shard
// involved first (each once) and only then looks the ids up, so that no atomic operation sits
// between the lookups and their cache misses overlap; the slots, the entries and then the
// vectors are prefetched in turn. A shard's lock is held until the caller has said, with
// done(i), that it has finished with every id of the batch in that shard, or until release()
// or destruction: releasing each shard as soon as its last node has been used halves the time
// a batch keeps writers (new nodes, list updates) out of the shards it touches.
//
// Not thread-safe; one per thread and use. A thread may hold other read accesses to the same
// map meanwhile (the shard locks prefer readers), but no write access.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/id128.h"
#include "index/hnsw_node.h"

namespace quelm {

template <class NodeMap>
class NodeBatch {
 public:
  explicit NodeBatch(const NodeMap& nodes)
      : nodes_(nodes), held_((nodes.shard_count() + 63) / 64, 0), uses_(nodes.shard_count(), 0) {}
  ~NodeBatch() { release(); }
  NodeBatch(const NodeBatch&) = delete;
  NodeBatch& operator=(const NodeBatch&) = delete;

  // Looks up ids[i] for every i where want(i) holds. found()[i] is the node, or nullptr when it
  // is absent or was not wanted. Releases the locks of a previous lookup first.
  template <class Want>
  const std::vector<const HnswNode*>& lookup(std::span<const u128> ids, Want&& want) {
    release();
    found_.assign(ids.size(), nullptr);
    shard_.resize(ids.size());
    hash_.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!want(i)) {
        shard_[i] = kSkip;
        continue;
      }
      const uint64_t h = nodes_.hash_of(ids[i]);
      const size_t s = nodes_.shard_of_hash(h);
      hash_[i] = h;
      shard_[i] = s;
      ++uses_[s];
      uint64_t bit = uint64_t{1} << (s % 64);
      if (!(held_[s / 64] & bit)) {
        held_[s / 64] |= bit;
        nodes_.lock_shard_shared(s);
        locked_.push_back(s);
      }
    }
    // Each stage issues all its loads before the next stage reads any of them: the slots, then
    // the entries the slots point to (guessed from the stored hash, not yet compared by key)
    // together with the vectors their slot hints name, then, for a node whose slot gave no
    // hint, the vector once the key is confirmed.
    for (size_t i = 0; i < ids.size(); ++i)
      if (shard_[i] != kSkip) nodes_.prefetch_locked(shard_[i], ids[i], hash_[i]);
    guess_.assign(ids.size(), nullptr);
    hint_.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (shard_[i] == kSkip) continue;
      guess_[i] = nodes_.probe_locked(shard_[i], hash_[i], &hint_[i]);
      if (guess_[i]) {
        // The entry's first bytes (the key, the vector's handle, norms and flags, the layer-0
        // list's header): two lines when the entry starts on one, as the node map's entries do.
        const uintptr_t e = reinterpret_cast<uintptr_t>(guess_[i]);
        for (uintptr_t a = e & ~uintptr_t{63}; a < e + kNodeEntryHotBytes; a += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(a));
        NodeVectorHint::prefetch(hint_[i]);
      }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (shard_[i] == kSkip || guess_[i] == nullptr) continue;  // no slot with its hash: absent
      found_[i] = guess_[i]->first == ids[i] ? &guess_[i]->second : nodes_.find_locked(shard_[i], ids[i], hash_[i]);
      if (found_[i] && (hint_[i] == 0 || found_[i] != &guess_[i]->second)) prefetch_vector(found_[i]->vector);
    }
    return found_;
  }

  const std::vector<const HnswNode*>& found() const { return found_; }

  // The caller is done with ids[i] (looked up or not, found or not) and no longer reads
  // found()[i]; the shard's lock goes once every id of the batch in it is done. Call it at most
  // once per i.
  void done(size_t i) {
    const size_t s = shard_[i];
    if (s == kSkip || --uses_[s] != 0) return;
    held_[s / 64] &= ~(uint64_t{1} << (s % 64));
    nodes_.unlock_shard_shared(s);
  }

  void release() {
    for (size_t s : locked_) {
      uses_[s] = 0;
      const uint64_t bit = uint64_t{1} << (s % 64);
      if (!(held_[s / 64] & bit)) continue;  // already let go by done()
      held_[s / 64] &= ~bit;
      nodes_.unlock_shard_shared(s);
    }
    locked_.clear();
  }

  // The first cache lines of a float vector, ahead of its comparison.
  static void prefetch_vector(const VectorRepresentations& v) {
    if (const auto* f = v.get_if<vec::Full>()) {
      const char* p = reinterpret_cast<const char*>(f->values.data());
      size_t bytes = f->values.size() * sizeof(float);
      if (bytes > 512) bytes = 512;
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
  }

 private:
  static constexpr size_t kSkip = SIZE_MAX;
  const NodeMap& nodes_;
  std::vector<uint64_t> held_;   // bit per shard: read-locked now
  std::vector<uint32_t> uses_;   // per shard: ids of the batch in it not yet done
  std::vector<const HnswNode*> found_;
  std::vector<size_t> shard_;
  std::vector<uint64_t> hash_;
  std::vector<const typename NodeMap::Entry*> guess_;
  std::vector<uint64_t> hint_;
  std::vector<size_t> locked_;
};

}  // namespace quelm
