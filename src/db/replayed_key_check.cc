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
#include "storage/engine/partition_reads.h"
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
  std::span<const LoggedVersion> logged;  // in position order
  std::optional<NodeMetadata> stored;     // the node the store holds before the replay, decoded
  std::optional<MemoryRecord> stored_record;
  std::optional<MemoryRecord> held;       // the record the derived entries are of
  const UnifiedNode* held_node = nullptr; // the logged node `held` was made of, if one was
  bool stored_is_landed = false;          // the stored node's bytes are the landed write's node
};

// The node ids the records write, in first-write order, and their logged versions (`logged`, in
// the same order).
std::vector<u128> group_by_key(const ReplayedWrites& replayed, std::vector<std::vector<LoggedVersion>>& logged) {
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
      logged.emplace_back();
    }
    logged[it->second].push_back(v);
  }
  return order;
}

// The stored nodes of the ids the replay rewrites, as the open's scan passed them: each value is
// taken once, by the run that places its key.
class StoredLookup {
 public:
  // Sorts the pairs by id in place (the scan gave them in key order).
  explicit StoredLookup(const ReplayedWrites& replayed)
      : rewritten_(replayed.rewritten), pairs_(replayed.rewritten_stored) {
    std::sort(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // Whether the scan passed every stored node of `id`.
  bool knows(u128 id) const { return std::binary_search(rewritten_.begin(), rewritten_.end(), id); }

  std::string* find(u128 id) const {
    const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), id,
                                     [](const std::pair<u128, std::string>& p, u128 i) { return p.first < i; });
    return it != pairs_.end() && it->first == id ? &it->second : nullptr;
  }

 private:
  std::span<const u128> rewritten_;
  std::span<std::pair<u128, std::string>> pairs_;
};

// The bytes the default partition holds for `ids`, in their order (none where absent): as the
// open's scan passed them, else read.
Result<std::vector<std::optional<std::string>>> stored_node_bytes(const StorageBackend& backend,
                                                                  const StoredLookup& lookup,
                                                                  std::span<const u128> ids) {
  std::vector<std::optional<std::string>> bytes(ids.size());
  std::vector<std::string> node_keys;
  std::vector<size_t> asked;  // the index in `ids` of each key read
  for (size_t i = 0; i < ids.size(); ++i) {
    if (lookup.knows(ids[i])) {
      if (std::string* found = lookup.find(ids[i])) bytes[i] = std::move(*found);
      continue;
    }
    node_keys.push_back(node_key(ids[i]));
    asked.push_back(i);
  }
  if (!node_keys.empty()) {
    std::vector<KeyValue> found = QUELM_TRY(backend.get_many(BackendPartition::Default, node_keys));
    size_t next = 0;  // the pairs come in request order, the absent keys left out
    for (size_t j = 0; j < node_keys.size() && next < found.size(); ++j) {
      if (found[next].first == node_keys[j]) bytes[asked[j]] = std::move(found[next++].second);
    }
  }
  return bytes;
}

// Whether `stored`, a node's bytes as the default partition holds them, decode to the fields and
// edges that `encoded` (serialize_node_metadata of a node's, with no transaction number) holds:
// they begin with the same fields and edges, and what follows them decodes as a node's
// transaction number and spare number do. Nothing is decoded into fields: two nodes whose
// encodings agree this far decode alike.
// Whether `tail` begins with a node's two numbers, the transaction's and the write's, as any
// writer leaves them.
bool numbers_follow(std::string_view tail) {
  Decoder numbers(as_bytes(tail));
  if (!numbers.varint64()) return false;
  const Result<bool> spare = numbers.option_tag();
  return spare && (!*spare || numbers.varint64());
}

bool stored_bytes_are(std::string_view stored, const Bytes& encoded) {
  // The encoding ends with the transaction number 0 (one byte) and an absent spare number (one).
  const size_t fields_and_edges = encoded.size() - 2;
  if (stored.size() < encoded.size() || as_chars(ByteView(encoded).first(fields_and_edges)) !=
                                            stored.substr(0, fields_and_edges)) {
    return false;
  }
  if (stored.size() > kMaxNodeMetadataBytes) return false;
  return numbers_follow(stored.substr(fields_and_edges));
}

// Keys asked of a partition per read, side by side on the worker pool.
constexpr size_t kKeysPerRead = kKeysPerSortedRead;

// The values `partition` holds under `keys`, in their order (none where absent), read in key
// order in slices side by side (read_keys_sorted).
Result<std::vector<std::optional<std::string>>> read_sorted(const StorageBackend& backend, BackendPartition partition,
                                                            const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  QUELM_TRY(read_keys_sorted(backend, partition, keys,
                             [&](size_t i, std::string&& value) { values[i] = std::move(value); }));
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

// The last of a key's logged writes whose batch landed (below the reach), if any.
const LoggedVersion* landed_version(std::span<const LoggedVersion> logged, uint64_t reach) {
  const LoggedVersion* landed = nullptr;
  for (const LoggedVersion& v : logged) {
    if (!v.unfinished && v.position < reach) landed = &v;
  }
  return landed;
}

// The record whose entries the derived indexes hold for the key; why not known, else.
std::variant<std::optional<MemoryRecord>, std::string> held_version(u128 id, const KeyVersions& k, uint64_t reach) {
  if (const LoggedVersion* landed = landed_version(k.logged, reach)) return record_of(landed->node);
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
    // The held record's own node: its entries are the held ones, and it is not made again.
    if (k.held_node != nullptr && v.node == k.held_node) continue;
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

// Notes in `key` how the replay writes the stored node again (`rewritten`: its fields and edges,
// with no transaction number and no write named), where that is not as stored: as the stored
// bytes' beginning when it is (what the node's fields and edges take; the numbers after them
// are the replay's), else whole.
void note_rewritten(const std::string& stored, const Bytes& rewritten, ReplayedKey& key) {
  const std::string_view r = as_chars(rewritten);
  if (r == stored) return;
  const size_t fields_and_edges = r.size() - 2;
  if (stored.size() > fields_and_edges && r.substr(0, fields_and_edges) == std::string_view(stored).substr(0, fields_and_edges) &&
      r.substr(fields_and_edges) == std::string_view("\0\0", 2)) {
    key.rewritten_prefix = uint32_t(fields_and_edges);
  } else {
    key.rewritten_bytes = std::string(r);
  }
}

// Whether `bytes` are the stored node as the replay writes it again (note_rewritten): its fields
// and edges, whatever write the numbers after them name (the replay names the logged write it
// applies), which the entries do not depend on.
bool is_rewritten(const std::string& bytes, const ReplayedKey& key) {
  const auto same_then_numbers = [&](std::string_view fields_and_edges) {
    return bytes.size() > fields_and_edges.size() && std::string_view(bytes).starts_with(fields_and_edges) &&
           numbers_follow(std::string_view(bytes).substr(fields_and_edges.size()));
  };
  if (key.rewritten_bytes) {
    const std::string_view r = *key.rewritten_bytes;
    return bytes == r || (r.size() >= 2 && same_then_numbers(r.substr(0, r.size() - 2)));
  }
  const size_t n = key.rewritten_prefix;
  return n != 0 && key.stored_bytes && same_then_numbers(std::string_view(*key.stored_bytes).substr(0, n));
}

// What a run of keys found, taken in key order across the runs (place_replayed_keys).
struct Run {
  Status nodes_read = ok();
  std::optional<std::string> unplaced;
  Status entries_read = ok();
  std::optional<std::string> unmatched;
};

// Places the keys order[begin, end) and compares their entries, into `placed` at the same
// indexes. Holds only this run's nodes, records and entries: what it keeps of a key is what the
// mend needs.
void place_run(const StorageBackend& backend, const StoredLookup& lookup, uint64_t reach, std::span<const u128> ids,
               std::span<const std::vector<LoggedVersion>> logged, std::span<ReplayedKey> placed, Run& run) {
  Result<std::vector<std::optional<std::string>>> stored = stored_node_bytes(backend, lookup, ids);
  if (!stored) {
    run.nodes_read = fail(stored.error());
    return;
  }
  // Every stored node of the run first, decoded unless it is the landed write's, so that a node
  // that does not decode is found before any key is placed.
  std::vector<KeyVersions> keys(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const u128 id = ids[i];
    KeyVersions& k = keys[i];
    k.logged = logged[i];
    ReplayedKey& out = placed[i];
    out.id = id;
    std::optional<std::string>& bytes = (*stored)[i];
    if (!bytes) continue;
    // A node stored as the landed write left it is taken from that write without decoding its
    // bytes: its record is the held one. The replay writes a node's fields and edges with no
    // transaction number: a node it writes unchanged comes back in those bytes rather than in
    // the stored ones.
    const LoggedVersion* landed = landed_version(k.logged, reach);
    if (landed && landed->node && landed->node->is_alive() && landed->node->id == id) {
      const Bytes encoded = serialize_node_metadata(landed->node->fields, landed->node->edges, 0);
      if (stored_bytes_are(*bytes, encoded)) {
        k.stored_is_landed = true;
        note_rewritten(*bytes, encoded, out);
      }
    }
    if (!k.stored_is_landed) {
      Result<NodeMetadata> meta = deserialize_node_payload(as_bytes(*bytes));
      if (!meta) {
        run.nodes_read = fail(meta.error());
        return;
      }
      note_rewritten(*bytes, serialize_node_metadata(meta->fields, meta->edges, 0), out);
      k.stored = std::move(*meta);
    }
    out.stored_bytes = std::move(bytes);
  }
  std::vector<KeyEntries> entries(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const u128 id = ids[i];
    KeyVersions& k = keys[i];
    const LoggedVersion* landed = landed_version(k.logged, reach);
    if (landed) k.held_node = landed->node;
    if (k.stored_is_landed) {
      k.held = record_of(landed->node);
    } else {
      k.stored_record = record_of_stored(id, k.stored);
      auto held = held_version(id, k, reach);
      if (auto* why = std::get_if<std::string>(&held)) {
        run.unplaced = std::move(*why);
        return;
      }
      k.held = std::move(std::get<std::optional<MemoryRecord>>(held));
    }
    std::optional<KeyEntries> e = known_entries(k);
    if (!e) {
      run.unplaced = fmt::format("a version of node {} has metadata no index entry can hold", u128_to_string(id));
      return;
    }
    entries[i] = std::move(*e);
  }
  Result<Stored> found = read_entries(backend, entries);
  if (!found) {
    run.entries_read = fail(found.error());
    return;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!holds_exactly(*found, entries[i], keys[i].held)) {
      run.unmatched = fmt::format("the derived entries of node {} are those of none of its known versions",
                                  u128_to_string(ids[i]));
      return;
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    KeyVersions& k = keys[i];
    ReplayedKey& out = placed[i];
    out.stored_like_held = k.stored_is_landed || same_entries(k.held, k.stored_record);
    if (!out.stored_like_held && k.held) {
      k.held->vector.reset();  // no entry is made of it
      out.held = std::make_unique<const MemoryRecord>(std::move(*k.held));
    }
  }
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
  std::vector<std::vector<LoggedVersion>> logged;
  const std::vector<u128> order = group_by_key(replayed, logged);
  // In runs of keys side by side, each run on its own: its keys' stored nodes, their held
  // versions placed, the entries of their versions read and compared. A run holds only its own
  // keys' nodes, records and entries, so the check's memory does not grow with the keys beyond
  // what the mend keeps of each. What the runs find is taken in key order, as a pass over the
  // keys would take it: a read error of the stored nodes first, then the first key that cannot
  // be placed, then a read error of the entries, then the first key whose entries are of none
  // of its versions.
  const StoredLookup lookup(replayed);
  std::vector<Run> runs(run_count(order.size()));
  PlacedKeys placed;
  placed.reach = reach;
  placed.keys.resize(order.size());
  for_each_run(order.size(), [&](size_t r, size_t begin, size_t end) {
    place_run(backend, lookup, reach, std::span(order).subspan(begin, end - begin),
              std::span(logged).subspan(begin, end - begin), std::span(placed.keys).subspan(begin, end - begin),
              runs[r]);
  });
  for (Run& run : runs) QUELM_TRY(std::move(run.nodes_read));
  for (Run& run : runs) {
    if (run.unplaced) return ReplayedKeyPlacement(std::move(*run.unplaced));
  }
  for (Run& run : runs) QUELM_TRY(std::move(run.entries_read));
  for (Run& run : runs) {
    if (run.unmatched) return ReplayedKeyPlacement(std::move(*run.unmatched));
  }
  return ReplayedKeyPlacement(std::move(placed));
}

Result<ReplayedKeyMend> mend_replayed_keys(const StorageEngine& engine, const PlacedKeys& placed) {
  const std::vector<ReplayedKey>& keys = placed.keys;
  // What the store holds now, per key: a node whose bytes are those it held before the replay is
  // the node the placement found, and only the others, and the stored nodes whose held record
  // the mend needs, are decoded.
  std::vector<std::string> node_keys;
  node_keys.reserve(keys.size());
  for (const ReplayedKey& k : keys) node_keys.push_back(node_key(k.id));
  const std::vector<std::optional<std::string>> now =
      QUELM_TRY(read_sorted(engine.partitions(), BackendPartition::Default, node_keys));
  node_keys = std::vector<std::string>();
  // The keys whose entries change, per run in key order: the held record and the record now.
  struct Change {
    std::optional<MemoryRecord> held, now;
  };
  std::vector<std::vector<Change>> run_changes(run_count(keys.size()));
  std::vector<Status> reads(run_changes.size(), ok());
  const auto decoded = [](u128 id, const std::string& bytes) -> Result<std::optional<MemoryRecord>> {
    NodeMetadata meta = QUELM_TRY(deserialize_node_payload(as_bytes(bytes)));
    return record_of_stored(id, std::optional<NodeMetadata>(std::move(meta)));
  };
  for_each_run(keys.size(), [&](size_t r, size_t begin, size_t end) {
    reads[r] = [&]() -> Status {
      for (size_t i = begin; i < end; ++i) {
        const ReplayedKey& k = keys[i];
        const std::optional<std::string>& bytes = now[i];
        const bool as_stored =
            bytes ? k.stored_bytes && (*bytes == *k.stored_bytes || is_rewritten(*bytes, k)) : !k.stored_bytes;
        if (as_stored && k.stored_like_held) continue;
        std::optional<MemoryRecord> stored;
        if (k.stored_bytes && (as_stored || k.stored_like_held)) stored = QUELM_TRY(decoded(k.id, *k.stored_bytes));
        Change c;
        if (k.stored_like_held) {
          c.held = stored;
        } else if (k.held) {
          c.held = *k.held;
        }
        if (as_stored) {
          c.now = std::move(stored);
        } else if (bytes) {
          c.now = QUELM_TRY(decoded(k.id, *bytes));
        }
        if (!same_entries(c.held, c.now)) run_changes[r].push_back(std::move(c));
      }
      return ok();
    }();
  });
  for (Status& read : reads) QUELM_TRY(std::move(read));
  std::vector<DerivedReplacement> changes;
  for (const std::vector<Change>& run : run_changes) {
    for (const Change& c : run) changes.push_back({c.held ? &*c.held : nullptr, c.now ? &*c.now : nullptr});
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
