// The expiry purge: deletes every record whose time to live has run out, with its history, its
// namespace, payload, text and sparse entries and its share of the statistics and state
// records. Candidates come from the engine's scalar index, never from a scan of the records.
//
// The purge holds the derived-index writer lock from its reads of the candidates to its state
// records, like every other writer of the derived indexes: its read-modify-write of the
// statistics cannot interleave with a put's, and a record rewritten with a later expiry after
// the candidates were collected is read again under the lock and kept. Each record's index
// operations are built before its node is deleted; when a delete fails, the batch of the
// records already deleted is still written, so that no posting or statistic of a deleted
// record stays behind, and then the error is returned. The statistics caches are refreshed
// only once the batch is durable.
#include <fmt/format.h>

#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/log.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/embedded.h"
#include "db/index_key_fit.h"
#include "db/log_targets.h"
#include "db/record_mapping.h"
#include "db/saturating.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/text_stats.h"
#include "db/tokenizer.h"
#include "db/version_history.h"
#include "model/metrics.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/clean_close.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {

namespace {

constexpr std::string_view kPurgeReason = "purge_expired";
constexpr std::string_view kReservedFieldPrefix = "__quelm_";

// What a purge has removed so far and what it must still write.
struct PurgeWork {
  std::vector<BackendWriteOp> ops;  // per record: derived, posting, doc-stats and sparse deletes
  std::map<std::pair<std::string, std::string>, int64_t> term_deltas;
  std::map<std::string, std::pair<int64_t, int64_t>> namespace_deltas;  // doc_count, total_doc_len
  uint64_t purged = 0;
  uint64_t text_records = 0;  // purged records the text index holds
  uint64_t indexed = 0;       // purged records the namespace, payload and sparse states count
  uint64_t payload_keys = 0;
  uint64_t postings_removed = 0;
  uint64_t sparse_postings = 0;
  int64_t term_key_change = 0;
  int64_t namespace_key_change = 0;
  std::vector<std::pair<std::pair<std::string, std::string>, std::optional<uint64_t>>> term_updates;
  std::vector<std::pair<std::string, std::optional<TextNamespaceStats>>> namespace_updates;
  std::vector<NodeId> doc_lens_removed;
};

// The ids listed under an expiry at or before now, each once, in the index's order.
Result<std::vector<u128>> expiry_candidates(const StorageEngine& engine, uint64_t now) {
  const auto expired = [now](const FieldValue& v) {
    const int64_t* at = v.get_if<FieldKind::Int>();
    return at != nullptr && *at <= int64_t(now);
  };
  std::vector<u128> ids = QUELM_TRY(engine.ids_where_field(record_field::kExpiresAtMs, expired));
  // An id written twice is listed twice; purging it twice would count its terms twice.
  std::unordered_set<u128, KeyedU128Hash> seen;
  std::erase_if(ids, [&](u128 id) { return !seen.insert(id).second; });
  return ids;
}

// The part of a stored node the purge needs, when it is a record expired before now: id,
// namespace, key, payload, metadata and sparse vector.
Result<std::optional<MemoryRecord>> read_expired_record(const StorageEngine& engine, u128 id, uint64_t now) {
  const std::optional<std::string> raw =
      QUELM_TRY(engine.partitions().get(BackendPartition::Default, node_key(id)));
  if (!raw) return std::nullopt;
  Result<NodeMetadata> node = deserialize_node_payload(as_bytes(*raw));
  if (!node) return std::nullopt;
  const FieldMap& fields = node->fields;
  std::optional<std::string> namespace_ = get_string_field(fields, record_field::kNamespace);
  std::optional<std::string> key = get_string_field(fields, record_field::kKey);
  const auto expires = fields.find(record_field::kExpiresAtMs);
  const int64_t* at = expires == fields.end() ? nullptr : expires->second.get_if<FieldKind::Int>();
  // A record expiring in the current millisecond is still visible, so it stays.
  if (!namespace_ || !key || !at || uint64_t(*at) == 0 || uint64_t(*at) >= now) return std::nullopt;
  MemoryRecord r;
  r.node_id = id;
  r.namespace_ = std::move(*namespace_);
  r.key = std::move(*key);
  r.payload = get_string_field(fields, record_field::kPayload).value_or("");
  for (const auto& [name, value] : fields) {
    if (!name.starts_with(kReservedFieldPrefix)) r.metadata.emplace(name, Value::from_field_value(value));
  }
  if (const auto sparse = fields.find(record_field::kSparseVector); sparse != fields.end()) {
    if (const auto* pairs = sparse->second.get_if<FieldKind::ListFloat>()) r.sparse_vector = sparse_vector_from_field(*pairs);
  }
  return r;
}

Result<std::vector<MemoryRecord>> read_expired_records(const StorageEngine& engine, const std::vector<u128>& ids,
                                                       uint64_t now) {
  std::vector<MemoryRecord> records;
  for (u128 id : ids) {
    if (std::optional<MemoryRecord> r = QUELM_TRY(read_expired_record(engine, id, now))) records.push_back(std::move(*r));
  }
  return records;
}

// Whether the namespace, payload and sparse indexes hold the record. The write path indexes
// every record, but their rebuilds leave out records already expired: a purge that counted
// such a record off their states would leave the counts below the entries.
Result<bool> indexed_by_namespace(const StorageEngine& engine, const MemoryRecord& r) {
  const std::optional<std::string> entry = QUELM_TRY(
      engine.partitions().get(BackendPartition::NamespaceIndex, namespace_index_key(r.namespace_, r.key)));
  return entry && entry->size() == 16 &&
         u128_from_le_bytes(reinterpret_cast<const uint8_t*>(entry->data())) == r.node_id;
}

// The sparse postings of the record that are stored, for the same reason.
Result<uint64_t> stored_sparse_postings(const StorageEngine& engine, const std::vector<BackendWriteOp>& deletes) {
  std::vector<std::string> keys;
  keys.reserve(deletes.size());
  for (const BackendWriteOp& op : deletes) keys.push_back(std::get<BackendWriteOp::Delete>(op.op).key);
  if (keys.empty()) return 0;
  return uint64_t(QUELM_TRY(engine.partitions().get_many(BackendPartition::SparseIndex, keys)).size());
}

// The operations that remove one record from every derived index, and its share of the counts.
Result<PurgeWork> record_removal(const StorageEngine& engine, const MemoryRecord& r) {
  PurgeWork w;
  w.purged = 1;
  // Its keys cannot have been written: it has no entries to remove (index_key_fit.h).
  if (!index_keys_fit_or_warn(r, "the expiry purge")) return w;
  w.text_records = 1;
  w.ops = QUELM_TRY(derived_delete_ops(r));
  const TextRecordTerms terms = record_terms(r.payload);
  std::vector<BackendWriteOp> postings = posting_delete_ops(r.namespace_, r.key, r.payload);
  std::move(postings.begin(), postings.end(), std::back_inserter(w.ops));
  w.ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex, doc_stats_key(r.namespace_, r.key)));
  w.doc_lens_removed.push_back(r.node_id);
  std::vector<BackendWriteOp> sparse = sparse_delete_ops(r);
  w.sparse_postings = QUELM_TRY(stored_sparse_postings(engine, sparse));
  std::move(sparse.begin(), sparse.end(), std::back_inserter(w.ops));
  if (QUELM_TRY(indexed_by_namespace(engine, r))) {
    w.indexed = 1;
    w.payload_keys = payload_key_count(r);
  }
  for (const auto& [token, count] : terms.term_counts) w.term_deltas[{r.namespace_, token}] = -1;
  // The statistics hold the low 32 bits of a document's length, as the write path adds it.
  w.namespace_deltas[r.namespace_] = {-1, -int64_t(uint32_t(terms.token_count))};
  w.postings_removed = terms.term_counts.size();
  return w;
}

void merge_removal(PurgeWork& into, PurgeWork part) {
  std::move(part.ops.begin(), part.ops.end(), std::back_inserter(into.ops));
  into.doc_lens_removed.insert(into.doc_lens_removed.end(), part.doc_lens_removed.begin(), part.doc_lens_removed.end());
  for (const auto& [term, delta] : part.term_deltas) into.term_deltas[term] += delta;
  for (const auto& [ns, delta] : part.namespace_deltas) {
    into.namespace_deltas[ns].first += delta.first;
    into.namespace_deltas[ns].second += delta.second;
  }
  into.purged += part.purged;
  into.text_records += part.text_records;
  into.indexed += part.indexed;
  into.payload_keys += part.payload_keys;
  into.postings_removed += part.postings_removed;
  into.sparse_postings += part.sparse_postings;
}

// Deletes the records' nodes and histories in order, collecting the index removals of those
// deleted. The first failure stops the deletes; it is returned beside what was removed before.
std::pair<PurgeWork, Status> delete_expired(StorageEngine& engine, const std::vector<MemoryRecord>& records) {
  PurgeWork work;
  for (const MemoryRecord& r : records) {
    Result<PurgeWork> removal = record_removal(engine, r);
    if (!removal) return {std::move(work), fail(std::move(removal).error())};
    // The history goes first: a crash or a failure after it leaves an expired node without
    // history, which reads as absent and the next purge deletes, never a history without its
    // node, under which a new record of the key would start its versions again.
    if (Status s = purge_key(engine.partitions(), engine.read_only(), r.namespace_, r.key); !s) {
      log_warn(kExpiryPurgeTarget, "version history not purged", {{"key", r.key}, {"error", s.error().message()}});
    }
    if (Status s = engine.del(r.node_id, kPurgeReason); !s) return {std::move(work), s};
    merge_removal(work, std::move(*removal));
  }
  return {std::move(work), ok()};
}

// A statistic lowered by a purge. Below 0 the stored statistics had drifted from the records:
// stored as 0, warned, and repaired by the check at the next writable open.
Result<uint64_t> lowered_stat(uint64_t current, int64_t delta, std::string_view label, std::string_view what) {
  const __int128 sum = __int128(current) + delta;
  if (sum < 0) {
    log_warn(kExpiryPurgeTarget, fmt::format("text index {} would go negative", label),
             {{"key", what}, {"stored", current}, {"delta", delta}});
    DerivedIndexLedger::note_behind_on_this_thread("text statistics drifted from the records");
    return 0;
  }
  return checked_stats_value(sum, label);
}

int64_t key_change(uint64_t before, uint64_t after) {
  if (before != 0 && after == 0) return -1;
  if (before == 0 && after != 0) return 1;
  return 0;
}

Status plan_purge_stats(const StorageEngine& engine, PurgeWork& w) {
  for (const auto& [term, delta] : w.term_deltas) {
    if (delta == 0) continue;
    const auto& [ns, token] = term;
    const uint64_t before = QUELM_TRY(load_text_term_stats(engine, ns, token)).value_or(0);
    const uint64_t after = QUELM_TRY(lowered_stat(before, delta, "df", token));
    w.ops.push_back(after == 0 ? BackendWriteOp::del(BackendPartition::TextIndex, term_stats_key(ns, token))
                               : BackendWriteOp::put(BackendPartition::TextIndex, term_stats_key(ns, token),
                                                     term_stats_value(after)));
    w.term_key_change += key_change(before, after);
    w.term_updates.push_back({term, after == 0 ? std::nullopt : std::optional(after)});
  }
  for (const auto& [ns, delta] : w.namespace_deltas) {
    if (delta.first == 0 && delta.second == 0) continue;
    const TextNamespaceStats before =
        QUELM_TRY(load_text_namespace_stats(engine, ns)).value_or(TextNamespaceStats{});
    TextNamespaceStats after;
    after.doc_count = QUELM_TRY(lowered_stat(before.doc_count, delta.first, "doc_count", ns));
    after.total_doc_len = QUELM_TRY(lowered_stat(before.total_doc_len, delta.second, "total_doc_len", ns));
    w.ops.push_back(after.doc_count == 0
                        ? BackendWriteOp::del(BackendPartition::TextIndex, namespace_stats_key(ns))
                        : BackendWriteOp::put(BackendPartition::TextIndex, namespace_stats_key(ns),
                                              namespace_stats_value(after.doc_count, after.total_doc_len)));
    w.namespace_key_change += key_change(before.doc_count, after.doc_count);
    w.namespace_updates.push_back({ns, after.doc_count == 0 ? std::nullopt : std::optional(after)});
  }
  return ok();
}

// The state records as the purge leaves them, put after its entries' deletes so that the batch
// changes the indexes and their counts together (absent states, and those of another version,
// are left for a rebuild); then the reach of the derived indexes (clean_close.h).
Status append_states_after_purge(const StorageEngine& engine, PurgeWork& w) {
  const StorageBackend& backend = engine.partitions();
  auto put = [&w](std::string_view key, std::string value) {
    w.ops.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, std::string(key), std::move(value)));
  };
  if (std::optional<DerivedIndexState> s = QUELM_TRY(load_derived_index_state(backend));
      s && s->version == kDerivedIndexStateVersion) {
    s->record_count = saturating_sub(s->record_count, w.indexed);
    s->namespace_entries = saturating_sub(s->namespace_entries, w.indexed);
    s->payload_entries = saturating_sub(s->payload_entries, w.payload_keys);
    put(kDerivedIndexStateKey, encode_derived_index_state(*s));
  }
  if (std::optional<TextIndexState> s = QUELM_TRY(load_text_index_state(backend));
      s && text_index_state_matches_spec(*s)) {
    s->record_count = saturating_sub(s->record_count, w.text_records);
    s->doc_stats_entries = saturating_sub(s->doc_stats_entries, w.text_records);
    s->posting_entries = saturating_sub(s->posting_entries, w.postings_removed);
    s->term_stats_entries = saturating_apply(s->term_stats_entries, w.term_key_change);
    s->namespace_stats_entries = saturating_apply(s->namespace_stats_entries, w.namespace_key_change);
    put(kTextIndexStateKey, encode_text_index_state(*s));
  }
  if (std::optional<SparseIndexState> s = QUELM_TRY(load_sparse_index_state(backend));
      s && s->version == kSparseIndexStateVersion) {
    s->record_count = saturating_sub(s->record_count, w.indexed);
    s->posting_count = saturating_sub(s->posting_count, w.sparse_postings);
    put(kSparseIndexStateKey, encode_sparse_index_state(*s));
  }
  if (std::optional<BackendWriteOp> reach = engine.derived_index_ledger().reach_op_on_this_thread()) {
    w.ops.push_back(std::move(*reach));
  }
  return ok();
}

// Writes what the deleted records leave to remove, under the writer lock: the batch with the
// state records, then the caches (only once the batch is durable).
Status commit_purge(const StorageEngine& engine, PurgeWork& w) {
  QUELM_TRY(plan_purge_stats(engine, w));
  QUELM_TRY(append_states_after_purge(engine, w));
  QUELM_TRY(write_backend_batch(engine.partitions(), engine.read_only(), std::move(w.ops)));
  DerivedIndexLedger& ledger = engine.derived_index_ledger();
  if (const std::optional<uint64_t> end = ledger.logged_end_on_this_thread()) ledger.note_reach_written(*end);
  for (const auto& [term, df] : w.term_updates)
    note_term_stats(engine.text_stats_caches(), term.first, term.second, df);
  for (const auto& [ns, stats] : w.namespace_updates)
    note_namespace_stats(engine.text_stats_caches(), ns, stats);
  forget_doc_lens(engine.text_stats_caches(), w.doc_lens_removed);
  forget_postings(engine.text_stats_caches(), w.term_deltas);
  if (w.postings_removed != 0) metrics::add(metrics::TEXT_POSTINGS_WRITTEN_TOTAL, w.postings_removed);
  return ok();
}

Result<uint64_t> run_purge(const Embedded& db) {
  if (db.read_only()) return fail(read_only_handle_error());
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  const uint64_t now = db.now();
  const std::vector<u128> candidates = QUELM_TRY(expiry_candidates(*engine, now));
  if (candidates.empty()) return 0;

  const std::unique_lock writer = engine->lock_derived_index_writer();
  const std::vector<MemoryRecord> records = QUELM_TRY(read_expired_records(*engine, candidates, now));
  if (records.empty()) return 0;
  DerivedIndexLedger::Debt debt = engine->derived_index_ledger().owe("purge_expired");
  auto [work, deleted] = delete_expired(*engine, records);
  if (work.purged == 0) {
    if (!deleted) return fail(deleted.error());
    debt.settle();
    return 0;
  }
  const uint64_t purged = work.purged;
  QUELM_TRY(commit_purge(*engine, work));
  if (!deleted) return fail(deleted.error());
  debt.settle();
  return purged;
}

}  // namespace

Result<uint64_t> Embedded::purge_expired() const {
  log_info(kExpiryPurgeTarget, "purge_expired");
  Result<uint64_t> purged = run_purge(*this);
  if (!purged) log_error(kExpiryPurgeTarget, "purge_expired failed", {{"error", purged.error().message()}});
  return purged;
}

}  // namespace quelm
