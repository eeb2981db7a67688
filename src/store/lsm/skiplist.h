// SkipList: the lock-free ordered map behind a memtable, from internal key (user key, sequence
// number) to an entry (value type and value), in internal-key order: user key ascending,
// sequence number descending. Inserting a key that is already present replaces its entry.
//
// Thread-safety: any number of threads may insert and read at once without locks. Nodes are
// never unlinked, and an entry that is replaced stays allocated (nodes and entries live in the
// list's arena until the list is destroyed), so a pointer read from the list stays valid
// until then; readers therefore see either the old or the
// new entry of a key, never a mix. Destruction requires that no other thread uses the list.
//
// Insertion links a node bottom-up with one compare-and-swap per level; a lost race at a
// level searches again from the same predecessor, which is never removed. Only the level-0
// link decides whether a node joins the list, so a key is present at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "store/common/internal_key.h"
#include "store/lsm/arena.h"
#include "store/common/slice.h"
#include "store/common/value_type.h"

namespace quelm::store {

class SkipList {
 public:
  static constexpr int kMaxHeight = 12;

  // The immutable payload of one key. A replaced entry is kept (chained through `replaced`)
  // because readers may still hold it.
  struct Entry {
    ValueType type = ValueType::Value;
    Slice value;
    const Entry* replaced = nullptr;
  };

  // The first 8 bytes of a key, zero-padded, as a big-endian number: when two keys' prefixes
  // differ they order the keys as the full comparison would, so most comparisons of a search
  // never touch the key bytes (a second cache miss per node).
  static uint64_t key_prefix(ByteView key) {
    uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (!key.empty()) std::memcpy(b, key.data(), key.size() < 8 ? key.size() : 8);
    uint64_t v = 0;
    for (uint8_t byte : b) v = (v << 8) | byte;
    return v;
  }

  // A search target: an internal key with its prefix computed once.
  struct Probe {
    ByteView key;
    SeqNo seqno;
    uint64_t prefix;
    Probe(ByteView k, SeqNo s) : key(k), seqno(s), prefix(key_prefix(k)) {}
  };

  class Node {
   public:
    const Slice& user_key() const { return user_key_; }
    SeqNo seqno() const { return seqno_; }
    const Entry* entry() const { return entry_.load(std::memory_order_acquire); }
    Node* next(int level) const { return slot(level).load(std::memory_order_acquire); }

   private:
    friend class SkipList;
    Node(Slice key, SeqNo seqno, Entry first, int height);
    // The tower of next pointers lies just before the node in the same allocation, level 0
    // nearest, so a search step reads a pointer and the key prefix from one cache line.
    std::atomic<Node*>& slot(int level) const {
      return reinterpret_cast<std::atomic<Node*>*>(const_cast<Node*>(this))[-1 - level];
    }

    // Read by every search step.
    uint64_t prefix_;
    SeqNo seqno_;
    // Read when a search step needs the whole key, or at the end of a search.
    Slice user_key_;
    std::atomic<const Entry*> entry_;
    int height_;
    // The entry the node was inserted with, kept inside it to save an allocation; later
    // entries are allocated on their own.
    Entry first_;
  };

  // Fills a list with many entries, each one's node made when it is added and every node
  // linked at the end, as inserting them one by one in the order added would leave the list
  // (a later entry of an equal internal key replaces the earlier one's, which stays reachable
  // behind it). Into an empty list the nodes are sorted first and each appended after the last
  // without a search: the sort reads each key 8 bytes at a time into an array it sorts, where
  // an insert's search reads whole keys at every step, and keys that share their first 8
  // bytes (as a keyspace's keys often share 20 or more) are compared byte by byte. Into a list
  // that holds nodes each is linked by an insert's search. No other thread may use the list
  // from the first add to the end of finish. Nodes never linked (no finish) are destroyed with
  // the loader.
  class Loader {
   public:
    explicit Loader(SkipList& list) : list_(list) {}
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    void add(Slice user_key, SeqNo seqno, ValueType type, Slice value);
    // Links every node added; returns how many were new keys. The loader is empty afterwards.
    size_t finish();

   private:
    // A node's place in the sort: 8 bytes of its key from the depth being sorted on, and what
    // orders equal keys, carried along so that the sort reads no node.
    struct Place {
      uint64_t word;
      SeqNo seqno;
      const uint8_t* key;
      uint32_t length;  // of the key
      uint32_t index;   // in `nodes_`: the order added
    };
    // Sorts places[begin, end), whose keys agree on their first `depth` bytes.
    static void sort_places(std::vector<Place>& places, size_t begin, size_t end, size_t depth);
    size_t link_sorted();

    SkipList& list_;
    std::vector<Node*> nodes_;  // in the order added
  };

  SkipList();
  ~SkipList();
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Puts (key, seqno) -> (type, value); returns true when the key was new and false when an
  // existing entry was replaced.
  bool insert(Slice user_key, SeqNo seqno, ValueType type, Slice value);

  // The first node at or after (key, seqno), or nullptr.
  const Node* seek(ByteView key, SeqNo seqno) const;
  // The first node after (key, seqno), or nullptr.
  const Node* seek_after(ByteView key, SeqNo seqno) const;
  // The last node before (key, seqno), or nullptr.
  const Node* seek_before(ByteView key, SeqNo seqno) const;
  // The last node at or before (key, seqno), or nullptr.
  const Node* seek_at_or_before(ByteView key, SeqNo seqno) const;
  const Node* first() const { return head_->next(0); }
  // The arena bytes the list has used: its nodes and the entries inserts replaced.
  uint64_t arena_bytes() const { return arena_.used_bytes(); }
  const Node* last() const;

  static std::strong_ordering compare(const Node* n, const Probe& p) {
    if (n->prefix_ != p.prefix) return n->prefix_ <=> p.prefix;
    return InternalKey::compare(n->user_key_.view(), n->seqno_, p.key, p.seqno);
  }
  static std::strong_ordering compare(const Node* n, ByteView key, SeqNo seqno) { return compare(n, Probe(key, seqno)); }

 private:
  Node* new_node(Slice key, SeqNo seqno, Entry first, int height);
  // The last node before `p` and the one after it at every level.
  void find_links(const Probe& p, Node** prev, Node** next) const;
  // Links a new node after a search found its neighbours; false when another writer linked an
  // equal key first, whose entry the node's then replaces (the node is destroyed).
  bool link_new(Node* node, Node** prev, Node** next);
  // Links a node made by new_node as insert does; false when an equal key's node was there,
  // whose entry the node's then replaces (the node is destroyed).
  bool link_node(Node* node);
  Entry* new_entry(Entry entry);
  // Runs the destructors of a node and of the entries it replaced; the arena keeps the memory.
  static void destroy_node(Node* n);
  static int random_height();
  // The last node for which `before(node)` holds (nullptr: none) and the level-0 node
  // after it (nullptr: none), for a `before` that holds for a prefix of the list.
  template <class Before>
  std::pair<const Node*, const Node*> find(Before before) const;
  // Replaces the entry of `n`, keeping the old one reachable for destruction.
  static void replace(Node* n, Entry* entry);
  // Links `node` at `level` between prev and next, searching again after a lost race.
  // Returns the existing node with an equal key when level 0 finds one instead.
  Node* link(Node* node, int level, Node* prev, Node* next);

  Arena arena_;  // declared first: it outlives every node
  Node* head_;
};

}  // namespace quelm::store
