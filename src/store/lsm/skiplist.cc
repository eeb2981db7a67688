#include "store/lsm/skiplist.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace quelm::store {

SkipList::Node::Node(Slice key, SeqNo seqno, Entry first, int height)
    : prefix_(key_prefix(key.view())),
      seqno_(seqno),
      user_key_(std::move(key)),
      entry_(&first_),
      height_(height),
      first_(std::move(first)) {}

SkipList::Node* SkipList::new_node(Slice key, SeqNo seqno, Entry first, int height) {
  // The node starts right after the tower, so the tower's size must keep it aligned.
  static_assert(alignof(Node) <= sizeof(std::atomic<Node*>));
  const size_t tower_bytes = sizeof(std::atomic<Node*>) * size_t(height);
  char* mem = static_cast<char*>(arena_.allocate(tower_bytes + sizeof(Node)));
  auto* tower = reinterpret_cast<std::atomic<Node*>*>(mem);
  for (int i = 0; i < height; ++i) new (&tower[i]) std::atomic<Node*>(nullptr);
  return new (mem + tower_bytes) Node(std::move(key), seqno, std::move(first), height);
}

SkipList::Entry* SkipList::new_entry(Entry entry) {
  return new (arena_.allocate(sizeof(Entry))) Entry(std::move(entry));
}

void SkipList::destroy_node(Node* n) {
  const Entry* e = n->entry_.load(std::memory_order_relaxed);
  while (e != &n->first_) {
    const Entry* older = e->replaced;
    e->~Entry();
    e = older;
  }
  n->~Node();  // the tower's atomics are trivially destructible
}

SkipList::SkipList() : head_(new_node(Slice(), 0, Entry{}, kMaxHeight)) {}

SkipList::~SkipList() {
  Node* n = head_;
  while (n != nullptr) {
    Node* next = n->next(0);
    destroy_node(n);
    n = next;
  }
}

int SkipList::random_height() {
  // A quarter of the nodes reach each next level; per-thread state keeps writers apart.
  thread_local uint64_t state = 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<uintptr_t>(&state);
  int height = 1;
  while (height < kMaxHeight) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    if ((state & 3) != 0) break;
    ++height;
  }
  return height;
}

template <class Before>
std::pair<const SkipList::Node*, const SkipList::Node*> SkipList::find(Before before) const {
  const Node* x = head_;
  const Node* n = nullptr;
  for (int level = kMaxHeight - 1; level >= 0; --level) {
    for (n = x->next(level); n != nullptr && before(n); n = x->next(level)) x = n;
  }
  // `n` is the level-0 successor as loaded during the search: a node linked after `x` since
  // then may sort before the bound, so it must not be loaded again.
  return {x == head_ ? nullptr : x, n};
}

const SkipList::Node* SkipList::seek(ByteView key, SeqNo seqno) const {
  const Probe p(key, seqno);
  return find([&](const Node* n) { return compare(n, p) < 0; }).second;
}

const SkipList::Node* SkipList::seek_after(ByteView key, SeqNo seqno) const {
  const Probe p(key, seqno);
  return find([&](const Node* n) { return compare(n, p) <= 0; }).second;
}

const SkipList::Node* SkipList::seek_before(ByteView key, SeqNo seqno) const {
  const Probe p(key, seqno);
  return find([&](const Node* n) { return compare(n, p) < 0; }).first;
}

const SkipList::Node* SkipList::seek_at_or_before(ByteView key, SeqNo seqno) const {
  const Probe p(key, seqno);
  return find([&](const Node* n) { return compare(n, p) <= 0; }).first;
}

const SkipList::Node* SkipList::last() const {
  return find([](const Node*) { return true; }).first;
}

void SkipList::replace(Node* n, Entry* entry) {
  const Entry* old = n->entry_.load(std::memory_order_acquire);
  do {
    entry->replaced = old;
  } while (!n->entry_.compare_exchange_weak(old, entry, std::memory_order_acq_rel, std::memory_order_acquire));
}

SkipList::Node* SkipList::link(Node* node, int level, Node* prev, Node* next) {
  const Probe p(node->user_key_.view(), node->seqno_);
  for (;;) {
    node->slot(level).store(next, std::memory_order_relaxed);
    if (prev->slot(level).compare_exchange_strong(next, node, std::memory_order_release,
                                                     std::memory_order_acquire)) {
      return nullptr;
    }
    // Lost a race: `prev` stays in the list and still sorts before the key, so search on from it.
    for (next = prev->next(level); next != nullptr; next = prev->next(level)) {
      const auto c = compare(next, p);
      if (c == 0 && level == 0) return next;
      if (c >= 0) break;
      prev = next;
    }
  }
}

void SkipList::find_links(const Probe& p, Node** prev, Node** next) const {
  Node* x = head_;
  for (int level = kMaxHeight - 1; level >= 0; --level) {
    Node* n = x->next(level);
    while (n != nullptr && compare(n, p) < 0) {
      x = n;
      n = x->next(level);
    }
    prev[level] = x;
    next[level] = n;
  }
}

bool SkipList::link_new(Node* node, Node** prev, Node** next) {
  if (Node* existing = link(node, 0, prev[0], next[0]); existing != nullptr) {
    // Another writer linked the same key first; ours never became visible.
    Entry* entry = new_entry(std::move(node->first_));
    destroy_node(node);
    replace(existing, entry);
    return false;
  }
  for (int level = 1; level < node->height_; ++level) link(node, level, prev[level], next[level]);
  return true;
}

bool SkipList::insert(Slice user_key, SeqNo seqno, ValueType type, Slice value) {
  const Probe p(user_key.view(), seqno);
  Node* prev[kMaxHeight];
  Node* next[kMaxHeight];
  find_links(p, prev, next);
  if (next[0] != nullptr && compare(next[0], p) == 0) {
    replace(next[0], new_entry(Entry{type, std::move(value), nullptr}));
    return false;
  }
  return link_new(new_node(std::move(user_key), seqno, Entry{type, std::move(value), nullptr}, random_height()), prev,
                  next);
}

bool SkipList::link_node(Node* node) {
  const Probe p(node->user_key_.view(), node->seqno_);
  Node* prev[kMaxHeight];
  Node* next[kMaxHeight];
  find_links(p, prev, next);
  if (next[0] != nullptr && compare(next[0], p) == 0) {
    replace(next[0], new_entry(std::move(node->first_)));
    destroy_node(node);
    return false;
  }
  return link_new(node, prev, next);
}

// ---- Loader ----

namespace {

// The 8 bytes of `key` from `depth` on, zero-padded, as a big-endian number: keys that agree
// before `depth` and differ in these bytes sort as these numbers do.
uint64_t word_at(ByteView key, size_t depth) {
  return depth >= key.size() ? 0 : SkipList::key_prefix(key.subspan(depth));
}

}  // namespace

SkipList::Loader::~Loader() {
  for (Node* n : nodes_) destroy_node(n);
}

void SkipList::Loader::add(Slice user_key, SeqNo seqno, ValueType type, Slice value) {
  nodes_.push_back(list_.new_node(std::move(user_key), seqno, Entry{type, std::move(value), nullptr}, random_height()));
}

size_t SkipList::Loader::finish() {
  size_t linked = 0;
  // Places count nodes in 32 bits.
  if (list_.head_->next(0) == nullptr && nodes_.size() < UINT32_MAX) {
    linked = link_sorted();
  } else {
    for (Node* n : nodes_) linked += list_.link_node(n);
  }
  nodes_.clear();  // every node is linked or destroyed
  return linked;
}

// A string sort 8 bytes at a time: each round reads one word of each key in the range and sorts
// the range by it, then each run of keys sharing the word by their next word. Keys that end
// within the word come first in their run, shorter first (each is the others' beginning,
// zero-padded); equal keys go by sequence number descending, then in the order added.
void SkipList::Loader::sort_places(std::vector<Place>& places, size_t begin, size_t end, size_t depth) {
  const auto first = places.begin() + long(begin);
  for (auto p = first; p != places.begin() + long(end); ++p) p->word = word_at(ByteView(p->key, p->length), depth);
  std::sort(first, places.begin() + long(end), [](const Place& a, const Place& b) { return a.word < b.word; });
  for (size_t run = begin; run < end;) {
    size_t run_end = run + 1;
    while (run_end < end && places[run_end].word == places[run].word) ++run_end;
    const auto run_first = places.begin() + long(run);
    const auto rest = std::partition(run_first, places.begin() + long(run_end),
                                     [&](const Place& p) { return p.length <= depth + 8; });
    std::sort(run_first, rest, [](const Place& a, const Place& b) {
      if (a.length != b.length) return a.length < b.length;
      if (a.seqno != b.seqno) return a.seqno > b.seqno;
      return a.index < b.index;
    });
    if (const size_t rest_begin = size_t(rest - places.begin()); rest_begin < run_end) {
      sort_places(places, rest_begin, run_end, depth + 8);
    }
    run = run_end;
  }
}

size_t SkipList::Loader::link_sorted() {
  std::vector<Place> places(nodes_.size());
  for (uint32_t i = 0; i < places.size(); ++i) {
    const Slice& key = nodes_[i]->user_key_;
    places[i] = {0, nodes_[i]->seqno_, key.data(), key.size(), i};
  }
  sort_places(places, 0, places.size(), 0);
  Node* last[kMaxHeight];
  for (Node*& l : last) l = list_.head_;
  Node* kept = nullptr;
  size_t linked = 0;
  for (const Place& p : places) {
    Node* node = nodes_[p.index];
    if (kept != nullptr && kept->seqno_ == node->seqno_ &&
        Slice::compare_bytes(kept->user_key_.view(), node->user_key_.view()) == 0) {
      // Inserted in the order added, the first node of an internal key would stay, each later
      // one's entry replacing the one before.
      replace(kept, list_.new_entry(std::move(node->first_)));
      destroy_node(node);
      continue;
    }
    for (int level = 0; level < node->height_; ++level) {
      last[level]->slot(level).store(node, std::memory_order_release);
      last[level] = node;
    }
    kept = node;
    ++linked;
  }
  return linked;
}

}  // namespace quelm::store
