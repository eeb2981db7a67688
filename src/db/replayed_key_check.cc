#include "db/replayed_key_check.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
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
  std::optional<MemoryRecord> stored_record;
  std::optional<MemoryRecord> held;       // the record the derived entries are of
};

using KeyMap = std::unordered_map<u128, KeyVersions, KeyedU128Hash>;

// The node ids the records write, in first-write order, with their logged versions.
std::vector<u128> group_by_key(const ReplayedWrites& replayed, KeyMap& keys) {
  std::vector<u128> order;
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
    auto [it, fresh] = keys.try_emplace(id);
    if (fresh) order.push_back(id);
    it->second.logged.push_back(v);
  }
  return order;
}

// The nodes the default partition holds for `ids`, in their order (none where absent), decoded
// as the store's readers decode them.
Result<std::vector<std::optional<NodeMetadata>>> stored_nodes(const StorageBackend& backend,
                                                               const std::vector<u128>& ids) {
  std::vector<std::string> node_keys;
  node_keys.reserve(ids.size());
  for (const u128 id : ids) node_keys.push_back(node_key(id));
  const std::vector<KeyValue> found = QUELM_TRY(backend.get_many(BackendPartition::Default, node_keys));
  std::vector<std::optional<NodeMetadata>> nodes(ids.size());
  size_t next = 0;  // the pairs come in request order, the absent keys left out
  for (size_t i = 0; i < ids.size() && next < found.size(); ++i) {
    if (found[next].first != node_keys[i]) continue;
    nodes[i] = QUELM_TRY(deserialize_node_payload(as_bytes(found[next++].second)));
  }
  return nodes;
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

using Stored = std::map<EntryKey, std::string>;

// The entries the partitions hold of the keys asked, read a partition at a time.
Result<Stored> read_entries(const StorageBackend& backend, const std::vector<KeyEntries>& all) {
  std::map<BackendPartition, std::vector<std::string>> asked;
  for (const KeyEntries& e : all) {
    for (const auto& [key, value] : e.held) asked[key.first].push_back(key.second);
    for (const EntryKey& key : e.others) asked[key.first].push_back(key.second);
  }
  Stored stored;
  for (auto& [partition, keys] : asked) {
    for (auto& [key, value] : QUELM_TRY(backend.get_many(partition, keys))) {
      stored.insert_or_assign({partition, std::move(key)}, std::move(value));
    }
  }
  return stored;
}

// Whether the partitions hold exactly the held version's entries among every key read for it. A
// rebuild leaves an expired record out of the namespace, payload and sparse indexes: an expired
// held record may have none of those.
bool holds_exactly(const Stored& stored, const KeyEntries& e, const std::optional<MemoryRecord>& held) {
  for (const EntryKey& key : e.others) {
    if (stored.contains(key)) return false;
  }
  bool live_present = false, live_absent = false;
  for (const auto& [key, value] : e.held) {
    const auto it = stored.find(key);
    if (it != stored.end() && it->second != value) return false;
    if (it == stored.end() && !live_only(key.first)) return false;
    if (live_only(key.first)) (it == stored.end() ? live_absent : live_present) = true;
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
  KeyMap keys;
  const std::vector<u128> order = group_by_key(replayed, keys);
  std::vector<std::optional<NodeMetadata>> stored = QUELM_TRY(stored_nodes(backend, order));
  std::vector<KeyEntries> entries;
  entries.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const u128 id = order[i];
    KeyVersions& k = keys.at(id);
    k.stored = std::move(stored[i]);
    k.stored_record = record_of_stored(id, k.stored);
    auto held = held_version(id, k, reach);
    if (auto* why = std::get_if<std::string>(&held)) return ReplayedKeyPlacement(std::move(*why));
    k.held = std::move(std::get<std::optional<MemoryRecord>>(held));
    std::optional<KeyEntries> e = known_entries(k);
    if (!e) {
      return ReplayedKeyPlacement(
          fmt::format("a version of node {} has metadata no index entry can hold", u128_to_string(id)));
    }
    entries.push_back(std::move(*e));
  }
  const Stored held_entries = QUELM_TRY(read_entries(backend, entries));
  PlacedKeys placed;
  placed.reach = reach;
  placed.keys.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    KeyVersions& k = keys.at(order[i]);
    if (!holds_exactly(held_entries, entries[i], k.held)) {
      return ReplayedKeyPlacement(fmt::format("the derived entries of node {} are those of none of its known versions",
                                              u128_to_string(order[i])));
    }
    placed.keys.push_back(ReplayedKey{order[i], std::move(k.held)});
  }
  return ReplayedKeyPlacement(std::move(placed));
}

Result<ReplayedKeyMend> mend_replayed_keys(const StorageEngine& engine, const PlacedKeys& placed) {
  const std::vector<ReplayedKey>& keys = placed.keys;
  std::vector<u128> ids;
  ids.reserve(keys.size());
  for (const ReplayedKey& k : keys) ids.push_back(k.id);
  const std::vector<std::optional<NodeMetadata>> now = QUELM_TRY(stored_nodes(engine.partitions(), ids));
  std::vector<std::optional<MemoryRecord>> records;  // what the store holds now, per key
  records.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) records.push_back(record_of_stored(ids[i], now[i]));
  std::vector<DerivedReplacement> changes;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (same_entries(keys[i].held, records[i])) continue;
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
