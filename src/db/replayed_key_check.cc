#include "db/replayed_key_check.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/rfc3339.h"
#include "db/derived_index_state.h"
#include "db/derived_index_writer.h"
#include "db/derived_keys.h"
#include "db/index_key_fit.h"
#include "db/record_mapping.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/tokenizer.h"
#include "storage/engine/clean_close.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {
namespace {

// A record's entries in the four derived partitions, by partition and key, as the write path
// puts them (a list that repeats an element puts its key once).
using EntryKey = std::pair<BackendPartition, std::string>;
using Entries = std::map<EntryKey, std::string>;

void take(Entries& e, std::vector<BackendWriteOp> ops) {
  for (BackendWriteOp& op : ops) {
    auto& put = std::get<BackendWriteOp::Put>(op.op);
    e.insert_or_assign({put.partition, std::move(put.key)}, std::move(put.value));
  }
}

// None when they cannot be built (a string holding a zero byte, which the writers refuse).
std::optional<Entries> record_entries(const std::optional<MemoryRecord>& r) {
  Entries e;
  // A record with a key no backend can hold has no entries (index_key_fit.h).
  if (!r || !check_index_keys_fit(*r)) return e;
  Result<std::vector<BackendWriteOp>> derived = derived_put_ops(*r);
  if (!derived) return std::nullopt;
  take(e, std::move(*derived));
  const TextRecordTerms terms = record_terms(r->payload);
  take(e, posting_ops_from_terms(r->namespace_, r->key, r->node_id, terms));
  e.insert_or_assign({BackendPartition::TextIndex, doc_stats_key(r->namespace_, r->key)},
                     doc_stats_value(r->node_id, uint32_t(terms.token_count)));
  take(e, sparse_put_ops(*r));
  return e;
}

// Whether two versions have the same entries: they name the same record with the same payload,
// metadata and sparse vector (what the entries are made of), or neither is a record. Cheap: most
// keys' versions are equal, and no payload is tokenised for them.
bool same_entries(const std::optional<MemoryRecord>& a, const std::optional<MemoryRecord>& b) {
  if (!a || !b) return !a && !b;
  return a->node_id == b->node_id && a->namespace_ == b->namespace_ && a->key == b->key && a->payload == b->payload &&
         a->metadata == b->metadata && a->sparse_vector == b->sparse_vector;
}

// The families a rebuild leaves an expired record out of.
bool live_only(BackendPartition p) { return p != BackendPartition::TextIndex; }

bool expired(const MemoryRecord& r) { return r.expires_at_ms.value_or(0) != 0 && now_ms() > *r.expires_at_ms; }

std::optional<MemoryRecord> record_of(const UnifiedNode* node) {
  if (!node) return std::nullopt;
  return memory_record_from_node_inner(*node, false);
}

// One logged write of a key since the checkpoint: the node it wrote, none for a delete.
struct LoggedVersion {
  uint64_t position = 0;
  const UnifiedNode* node = nullptr;
  bool unfinished = false;  // of a transaction that never committed: not applied
};

struct KeyVersions {
  std::vector<LoggedVersion> logged;      // in position order
  std::optional<NodeMetadata> stored;     // the node the store holds before the replay
  std::optional<std::pair<std::string, std::string>> stored_bytes;  // its bytes, and as the replay writes it
  std::optional<MemoryRecord> stored_record;
  std::optional<MemoryRecord> held;       // the record the derived entries are of
};

// The node ids the records write, in first-write order, with their logged versions (`keys`,
// in the same order).
std::vector<u128> group_by_key(const ReplayedWrites& replayed, std::vector<KeyVersions>& keys) {
  std::vector<u128> order;
  std::unordered_map<u128, size_t, KeyedU128Hash> at;
  at.reserve(replayed.records.size());
  for (size_t i = 0; i < replayed.records.size(); ++i) {
    const TimedRecord& t = replayed.records[i];
    LoggedVersion v{t.position, nullptr, (*replayed.unfinished)[i]};
    u128 id = 0;
    if (const auto* insert = t.record.get_if<WalRecord::Insert>()) {
      id = insert->node.id;
      v.node = &insert->node;
    } else if (const auto* update = t.record.get_if<WalRecord::Update>()) {
      id = update->id;
      v.node = &update->node;
    } else if (const auto* del = t.record.get_if<WalRecord::Delete>()) {
      id = del->id;
    } else {
      continue;
    }
    auto [it, fresh] = at.try_emplace(id, order.size());
    if (fresh) {
      order.push_back(id);
      keys.emplace_back();
    }
    keys[it->second].logged.push_back(v);
  }
  return order;
}

// A node as the default partition holds it: its stored bytes and their decoding.
struct StoredNode {
  std::string bytes;
  NodeMetadata meta;
};

// The stored nodes of the ids the replay rewrites, as the open's scan passed them.
class StoredLookup {
 public:
  explicit StoredLookup(const ReplayedWrites& replayed) : rewritten_(replayed.rewritten) {
    for (const KeyValue& pair : replayed.rewritten_stored) pairs_.push_back(&pair);
    std::sort(pairs_.begin(), pairs_.end(), [](const KeyValue* a, const KeyValue* b) { return a->first < b->first; });
  }

  // Whether the scan passed every stored node of `id`.
  bool knows(u128 id) const { return std::binary_search(rewritten_.begin(), rewritten_.end(), id); }

  const std::string* find(const std::string& key) const {
    const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key,
                                     [](const KeyValue* kv, const std::string& k) { return kv->first < k; });
    return it != pairs_.end() && (*it)->first == key ? &(*it)->second : nullptr;
  }

 private:
  std::span<const u128> rewritten_;
  std::vector<const KeyValue*> pairs_;
};

// The nodes the default partition holds for `ids`, in their order (none where absent), decoded
// as the store's readers decode them: as the open's scan passed them, else read.
Result<std::vector<std::optional<StoredNode>>> stored_nodes(const StorageBackend& backend, const StoredLookup& lookup,
                                                            std::span<const u128> ids) {
  std::vector<std::optional<std::string>> bytes(ids.size());
  std::vector<std::string> node_keys;
  std::vector<size_t> asked;  // the index in `ids` of each key read
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string key = node_key(ids[i]);
    if (lookup.knows(ids[i])) {
      if (const std::string* found = lookup.find(key)) bytes[i] = *found;
      continue;
    }
    node_keys.push_back(std::move(key));
    asked.push_back(i);
  }
  if (!node_keys.empty()) {
    std::vector<KeyValue> found = QUELM_TRY(backend.get_many(BackendPartition::Default, node_keys));
    size_t next = 0;  // the pairs come in request order, the absent keys left out
    for (size_t j = 0; j < node_keys.size() && next < found.size(); ++j) {
      if (found[next].first == node_keys[j]) bytes[asked[j]] = std::move(found[next++].second);
    }
  }
  std::vector<std::optional<StoredNode>> nodes(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!bytes[i]) continue;
    NodeMetadata meta = QUELM_TRY(deserialize_node_payload(as_bytes(*bytes[i])));
    nodes[i] = StoredNode{std::move(*bytes[i]), std::move(meta)};
  }
  return nodes;
}

// Keys asked of a partition per read, side by side on the worker pool.
constexpr size_t kKeysPerRead = 4096;

// The values `partition` holds under `keys`, in their order (none where absent), read in key
// order in slices side by side (neighbouring keys share memtable nodes and table blocks); the
// error is that of the first slice, in key order, that failed.
Result<std::vector<std::optional<std::string>>> read_sorted(const StorageBackend& backend, BackendPartition partition,
                                                            const std::vector<std::string>& keys) {
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  const size_t slices = (keys.size() + kKeysPerRead - 1) / kKeysPerRead;
  std::vector<std::optional<std::string>> values(keys.size());
  std::vector<Status> errors(slices, ok());
  tbb::parallel_for(size_t{0}, slices, [&](size_t slice) {
    const size_t begin = slice * kKeysPerRead, end = std::min(keys.size(), begin + kKeysPerRead);
    std::vector<std::string> asked;
    asked.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) asked.push_back(keys[order[i]]);
    Result<std::vector<KeyValue>> found = backend.get_many(partition, asked);
    if (!found) {
      errors[slice] = fail(found.error());
      return;
    }
    size_t next = 0;  // the pairs come in request order, the absent keys left out
    for (size_t i = begin; i < end && next < found->size(); ++i) {
      if ((*found)[next].first == asked[i - begin]) values[order[i]] = std::move((*found)[next++].second);
    }
  });
  for (Status& error : errors) QUELM_TRY(std::move(error));
  return values;
}

size_t run_count(size_t keys) { return (keys + kReplayedKeysPerRun - 1) / kReplayedKeysPerRun; }

template <typename Fn>
void for_each_run(size_t keys, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, run_count(keys), 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t run = r.begin(); run != r.end(); ++run) {
      fn(run, run * kReplayedKeysPerRun, std::min(keys, (run + 1) * kReplayedKeysPerRun));
    }
  });
}

std::optional<MemoryRecord> record_of_stored(u128 id, const std::optional<NodeMetadata>& meta) {
  if (!meta) return std::nullopt;
  UnifiedNode node(id);
  node.fields = meta->fields;
  return memory_record_from_node_inner(node, false);
}

// Whether the stored node is what a logged version wrote: its fields and edges (or its absence).
bool stored_is(const std::optional<NodeMetadata>& stored, const LoggedVersion& v) {
  if (!stored || !v.node) return !stored && !v.node;
  return stored->fields == v.node->fields && stored->edges == v.node->edges;
}

// The record whose entries the derived indexes hold for the key; why not known, else.
std::variant<std::optional<MemoryRecord>, std::string> held_version(u128 id, const KeyVersions& k, uint64_t reach) {
  const LoggedVersion* landed = nullptr;
  for (const LoggedVersion& v : k.logged) {
    if (!v.unfinished && v.position < reach) landed = &v;
  }
  if (landed) return record_of(landed->node);
  // No batch of the key's writes landed: the entries are of the version before them, which the
  // store still holds unless one of those writes' node reached it.
  for (const LoggedVersion& v : k.logged) {
    if (stored_is(k.stored, v)) {
      return fmt::format("node {} as stored may be the write logged at position {} (the derived indexes' reach is "
                         "{}), whose derived batch was lost, over a version no file keeps",
                         u128_to_string(id), v.position, reach);
    }
  }
  return k.stored_record;
}

// Every key of every version the check knows of a key: what it reads of the partitions.
struct KeyEntries {
  Entries held;
  std::vector<EntryKey> others;  // keys of the other versions, not the held one's
};

std::optional<KeyEntries> known_entries(const KeyVersions& k) {
  std::optional<Entries> held = record_entries(k.held);
  if (!held) return std::nullopt;
  KeyEntries e{std::move(*held), {}};
  std::vector<std::optional<MemoryRecord>> seen{k.held};
  auto add_others = [&](std::optional<MemoryRecord> r) {
    for (const std::optional<MemoryRecord>& s : seen) {
      if (same_entries(s, r)) return true;
    }
    const std::optional<Entries> entries = record_entries(r);
    if (!entries) return false;
    for (const auto& [key, value] : *entries) {
      if (!e.held.contains(key)) e.others.push_back(key);
    }
    seen.push_back(std::move(r));
    return true;
  };
  if (!add_others(k.stored_record)) return std::nullopt;
  for (const LoggedVersion& v : k.logged) {
    if (!add_others(record_of(v.node))) return std::nullopt;
  }
  return e;
}

// The entries the partitions hold of the keys asked: per partition, the pairs found, in key
// order.
struct Stored {
  std::map<BackendPartition, std::vector<KeyValue>> pairs;

  const std::string* find(const EntryKey& key) const {
    const auto p = pairs.find(key.first);
    if (p == pairs.end()) return nullptr;
    const auto it = std::lower_bound(p->second.begin(), p->second.end(), key.second,
                                     [](const KeyValue& kv, const std::string& k) { return kv.first < k; });
    return it != p->second.end() && it->first == key.second ? &it->second : nullptr;
  }
};

// Reads the entries of every key asked, a partition at a time in partition order, each
// partition's keys in key order and in slices side by side (neighbouring keys share table
// blocks); the error is the first slice's that failed, in that order.
Result<Stored> read_entries(const StorageBackend& backend, std::span<const KeyEntries> all) {
  std::map<BackendPartition, std::vector<std::string>> asked;
  for (const KeyEntries& e : all) {
    for (const auto& [key, value] : e.held) asked[key.first].push_back(key.second);
    for (const EntryKey& key : e.others) asked[key.first].push_back(key.second);
  }
  struct Slice {
    BackendPartition partition;
    std::vector<std::string> keys;
    Result<std::vector<KeyValue>> found = std::vector<KeyValue>();
  };
  std::vector<Slice> slices;
  for (auto& [partition, keys] : asked) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (size_t at = 0; at < keys.size(); at += kKeysPerRead) {
      const auto from = keys.begin() + at, to = keys.begin() + std::min(keys.size(), at + kKeysPerRead);
      slices.push_back(Slice{partition, std::vector<std::string>(std::make_move_iterator(from), std::make_move_iterator(to))});
    }
  }
  tbb::parallel_for(size_t{0}, slices.size(), [&](size_t i) { slices[i].found = backend.get_many(slices[i].partition, slices[i].keys); });
  Stored stored;
  for (Slice& slice : slices) {
    std::vector<KeyValue> found = QUELM_TRY(std::move(slice.found));
    std::vector<KeyValue>& into = stored.pairs[slice.partition];
    into.insert(into.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return stored;
}

// Whether the partitions hold exactly the held version's entries among every key read for it. A
// rebuild leaves an expired record out of the namespace, payload and sparse indexes: an expired
// held record may have none of those.
bool holds_exactly(const Stored& stored, const KeyEntries& e, const std::optional<MemoryRecord>& held) {
  for (const EntryKey& key : e.others) {
    if (stored.find(key)) return false;
  }
  bool live_present = false, live_absent = false;
  for (const auto& [key, value] : e.held) {
    const std::string* found = stored.find(key);
    if (found && *found != value) return false;
    if (!found && !live_only(key.first)) return false;
    if (live_only(key.first)) (found ? live_present : live_absent) = true;
  }
  if (!live_absent) return true;
  return !live_present && held && expired(*held);
}

Result<std::optional<std::string>> why_states_unusable(const StorageBackend& backend) {
  const Result<std::optional<DerivedIndexState>> derived = load_derived_index_state(backend);
  if (!derived || !*derived || (*derived)->version != kDerivedIndexStateVersion) {
    return std::optional<std::string>("the namespace and payload indexes' state record is missing or unusable");
  }
  const Result<std::optional<TextIndexState>> text = load_text_index_state(backend);
  if (!text || !*text || !text_index_state_matches_spec(**text)) {
    return std::optional<std::string>("the text index's state record is missing or unusable");
  }
  const Result<std::optional<SparseIndexState>> sparse = load_sparse_index_state(backend);
  if (!sparse || !*sparse || (*sparse)->version != kSparseIndexStateVersion) {
    return std::optional<std::string>("the sparse index's state record is missing or unusable");
  }
  return std::optional<std::string>();
}

// Why the reach cannot scope the check; none when it can.
Result<std::optional<std::string>> why_reach_unusable(const StorageBackend& backend, uint64_t checkpoint,
                                                      uint64_t& reach) {
  const std::optional<std::string> value = QUELM_TRY(backend.get(BackendPartition::InternalMetadata, kDerivedReachKey));
  const std::optional<uint64_t> decoded = value ? decode_derived_reach(*value) : std::nullopt;
  if (!decoded) {
    return std::optional<std::string>(
        "nothing vouches for the derived indexes beyond the log (a rebuild or an unlogged write was under way, the "
        "session had found them out of step, or an older release wrote last)");
  }
  if (*decoded < checkpoint) {
    return std::optional<std::string>(fmt::format(
        "the derived indexes are vouched for up to log position {}, below the checkpoint {}", *decoded, checkpoint));
  }
  reach = *decoded;
  return std::optional<std::string>();
}

}  // namespace

Result<ReplayedKeyPlacement> place_replayed_keys(const StorageBackend& backend, const ReplayedWrites& replayed) {
  uint64_t reach = 0;
  if (std::optional<std::string> why = QUELM_TRY(why_reach_unusable(backend, replayed.checkpoint, reach))) {
    return ReplayedKeyPlacement(std::move(*why));
  }
  if (std::optional<std::string> why = QUELM_TRY(why_states_unusable(backend))) {
    return ReplayedKeyPlacement(std::move(*why));
  }
  std::vector<KeyVersions> keys;
  const std::vector<u128> order = group_by_key(replayed, keys);
  // In runs of keys side by side: each key's stored node, its held version placed and the keys
  // of its versions' entries; then those entries read; then, in runs again, each key's entries
  // compared. What the runs find is taken as one pass over the keys in order would find it: a
  // read error of the stored nodes first, then the first key that cannot be placed, then a read
  // error of the entries, then the first key whose entries are of none of its versions.
  const StoredLookup lookup(replayed);
  struct Run {
    Status nodes_read = ok();
    std::optional<std::string> unplaced;
    std::optional<std::string> unmatched;
  };
  std::vector<Run> runs(run_count(order.size()));
  std::vector<KeyEntries> entries(order.size());
  for_each_run(order.size(), [&](size_t r, size_t begin, size_t end) {
    Run& run = runs[r];
    Result<std::vector<std::optional<StoredNode>>> stored =
        stored_nodes(backend, lookup, std::span(order).subspan(begin, end - begin));
    if (!stored) {
      run.nodes_read = fail(stored.error());
      return;
    }
    for (size_t i = begin; i < end; ++i) {
      const u128 id = order[i];
      KeyVersions& k = keys[i];
      if (std::optional<StoredNode>& node = (*stored)[i - begin]) {
        // The replay writes a node's fields and edges with no transaction number: a node it
        // writes unchanged comes back in these bytes rather than in those stored.
        const Bytes rewritten = serialize_node_metadata(node->meta.fields, node->meta.edges, 0);
        k.stored_bytes = {std::move(node->bytes),
                          std::string(reinterpret_cast<const char*>(rewritten.data()), rewritten.size())};
        k.stored = std::move(node->meta);
      }
      k.stored_record = record_of_stored(id, k.stored);
      auto held = held_version(id, k, reach);
      if (auto* why = std::get_if<std::string>(&held)) {
        run.unplaced = std::move(*why);
        return;
      }
      k.held = std::move(std::get<std::optional<MemoryRecord>>(held));
      std::optional<KeyEntries> e = known_entries(k);
      if (!e) {
        run.unplaced = fmt::format("a version of node {} has metadata no index entry can hold", u128_to_string(id));
        return;
      }
      entries[i] = std::move(*e);
    }
  });
  for (Run& run : runs) QUELM_TRY(std::move(run.nodes_read));
  for (Run& run : runs) {
    if (run.unplaced) return ReplayedKeyPlacement(std::move(*run.unplaced));
  }
  const Stored held_entries = QUELM_TRY(read_entries(backend, entries));
  for_each_run(order.size(), [&](size_t r, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (!holds_exactly(held_entries, entries[i], keys[i].held)) {
        runs[r].unmatched = fmt::format("the derived entries of node {} are those of none of its known versions",
                                        u128_to_string(order[i]));
        return;
      }
    }
  });
  for (Run& run : runs) {
    if (run.unmatched) return ReplayedKeyPlacement(std::move(*run.unmatched));
  }
  PlacedKeys placed;
  placed.reach = reach;
  placed.keys.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    KeyVersions& k = keys[i];
    ReplayedKey key{order[i], std::move(k.held), std::move(k.stored_bytes), std::nullopt, false};
    key.stored_like_held = same_entries(key.held, k.stored_record);
    if (!key.stored_like_held) key.stored_record = std::move(k.stored_record);
    placed.keys.push_back(std::move(key));
  }
  return ReplayedKeyPlacement(std::move(placed));
}

Result<ReplayedKeyMend> mend_replayed_keys(const StorageEngine& engine, const PlacedKeys& placed) {
  const std::vector<ReplayedKey>& keys = placed.keys;
  std::vector<u128> ids;
  ids.reserve(keys.size());
  for (const ReplayedKey& k : keys) ids.push_back(k.id);
  // What the store holds now, per key: a node whose bytes are those it held before the replay is
  // the record the placement decoded then, and only the others are decoded again.
  std::vector<std::optional<MemoryRecord>> records(keys.size());
  std::vector<char> unchanged(keys.size(), 0);  // the entries are those of the held record
  std::vector<std::string> node_keys;
  node_keys.reserve(ids.size());
  for (const u128 id : ids) node_keys.push_back(node_key(id));
  const std::vector<std::optional<std::string>> now =
      QUELM_TRY(read_sorted(engine.partitions(), BackendPartition::Default, node_keys));
  std::vector<Status> reads(run_count(keys.size()), ok());
  for_each_run(keys.size(), [&](size_t r, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::optional<std::string>& bytes = now[i];
      const auto& before = keys[i].stored_bytes;
      if (bytes ? before && (*bytes == before->first || *bytes == before->second) : !before) {
        unchanged[i] = keys[i].stored_like_held;
        if (!unchanged[i]) records[i] = keys[i].stored_record;
        continue;
      }
      if (!bytes) {
        unchanged[i] = same_entries(keys[i].held, std::nullopt);
        continue;
      }
      Result<NodeMetadata> meta = deserialize_node_payload(as_bytes(*bytes));
      if (!meta) {
        reads[r] = fail(meta.error());
        return;
      }
      records[i] = record_of_stored(ids[i], std::optional<NodeMetadata>(std::move(*meta)));
      unchanged[i] = same_entries(keys[i].held, records[i]);
    }
  });
  for (Status& read : reads) QUELM_TRY(std::move(read));
  std::vector<DerivedReplacement> changes;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (unchanged[i]) continue;
    changes.push_back({keys[i].held ? &*keys[i].held : nullptr, records[i] ? &*records[i] : nullptr});
  }
  std::vector<BackendWriteOp> reach;
  if (const std::optional<uint64_t> end = engine.log_end_position(); end && *end != placed.reach) {
    reach.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, std::string(kDerivedReachKey),
                                        encode_derived_reach(*end)));
  }
  const std::unique_lock writer = engine.lock_derived_index_writer();
  if (changes.empty()) {
    if (!reach.empty()) QUELM_TRY(write_backend_batch(engine.partitions(), engine.read_only(), std::move(reach)));
  } else {
    QUELM_TRY(replace_derived_indexes_many_locked(engine, changes, nullptr, std::move(reach)));
  }
  return ReplayedKeyMend{keys.size(), changes.size()};
}

Status write_reach_after_open_check(const StorageEngine& engine) {
  const std::optional<uint64_t> end = engine.log_end_position();
  if (!end || engine.read_only()) return ok();
  const std::optional<std::string> stored =
      QUELM_TRY(engine.partitions().get(BackendPartition::InternalMetadata, kDerivedReachKey));
  if (stored && decode_derived_reach(*stored) == end) return ok();
  return engine.partitions().put(BackendPartition::InternalMetadata, kDerivedReachKey, encode_derived_reach(*end));
}

}  // namespace quelm
