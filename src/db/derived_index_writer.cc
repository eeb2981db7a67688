#include "db/derived_index_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "base/id128.h"
#include "base/log.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/index_key_fit.h"
#include "db/log_targets.h"
#include "db/saturating.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/text_stats.h"
#include "db/tokenizer.h"
#include "model/metrics.h"
#include "storage/engine/clean_close.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

namespace {

using Ops = std::vector<BackendWriteOp>;

// A namespace's change in records and in their total length.
struct NamespaceDelta {
  int64_t doc_count = 0;
  int64_t total_doc_len = 0;
};

// One statistics key the batch puts (a value) or deletes (none), for the cache refresh.
struct TermUpdate {
  const std::string* namespace_;
  const std::string* token;
  std::optional<uint64_t> df;
};
struct NamespaceUpdate {
  const std::string* namespace_;
  std::optional<TextNamespaceStats> stats;
};

// One replacement's share of the text state: the distinct tokens of its old and new record
// (none where there is no such record), and its change in document statistics.
struct TextChange {
  std::optional<uint64_t> old_distinct_tokens;
  std::optional<uint64_t> new_distinct_tokens;
  int64_t doc_delta = 0;
};

// Everything one call works out before it writes.
struct DerivedWrite {
  Ops index_ops;   // group 1
  Ops text_ops;    // group 2, postings and document statistics
  Ops stats_ops;   // group 2, term and namespace statistics
  Ops sparse_ops;  // group 3
  Ops companions;  // group 4, the caller's
  std::map<std::pair<std::string, std::string>, int64_t> term_deltas;
  std::map<std::string, NamespaceDelta> namespace_deltas;
  std::vector<TermUpdate> term_updates;
  std::vector<NamespaceUpdate> namespace_updates;
  std::vector<NodeId> doc_lens_changed;  // records whose document statistics the batch writes
  TextReplaceDeltas deltas;       // postings written, term and namespace key changes (all replacements)
  std::vector<TextChange> texts;  // one per replacement, in order
  TermFrequencyMemo* memo = nullptr;
};

std::string memo_key(std::string_view namespace_, std::string_view token) {
  std::string key;
  key.reserve(namespace_.size() + 1 + token.size());
  key.append(namespace_).push_back('\0');
  key.append(token);
  return key;
}

// The stored document frequency of a term: from the caller's memo when it has the term.
Result<uint64_t> current_df(const StorageEngine& engine, const DerivedWrite& w, const std::string& namespace_,
                            const std::string& token) {
  if (w.memo) {
    if (const auto it = w.memo->find(memo_key(namespace_, token)); it != w.memo->end()) return it->second;
  }
  return QUELM_TRY(load_text_term_stats(engine, namespace_, token)).value_or(0);
}

void append(Ops& to, Ops from) { std::move(from.begin(), from.end(), std::back_inserter(to)); }

Status plan_index_group(DerivedWrite& w, const MemoryRecord* old_record, const MemoryRecord* new_record) {
  if (old_record) append(w.index_ops, QUELM_TRY(derived_delete_ops(*old_record)));
  if (new_record) append(w.index_ops, QUELM_TRY(derived_put_ops(*new_record)));
  return ok();
}

// The document length as the statistics keep it: the low 32 bits of the token count.
uint32_t doc_len(const TextRecordTerms& terms) { return uint32_t(terms.token_count); }

void plan_old_text(DerivedWrite& w, const MemoryRecord& r) {
  const TextRecordTerms terms = record_terms(r.payload);
  append(w.text_ops, posting_delete_ops(r.namespace_, r.key, r.payload));
  w.text_ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex, doc_stats_key(r.namespace_, r.key)));
  w.doc_lens_changed.push_back(r.node_id);
  for (const auto& [token, count] : terms.term_counts) w.term_deltas[{r.namespace_, token}] -= 1;
  NamespaceDelta& ns = w.namespace_deltas[r.namespace_];
  ns.doc_count -= 1;
  ns.total_doc_len -= doc_len(terms);
  w.texts.back().doc_delta -= 1;
  w.texts.back().old_distinct_tokens = terms.term_counts.size();
}

void plan_new_text(DerivedWrite& w, const MemoryRecord& r) {
  const TextRecordTerms terms = record_terms(r.payload);
  Ops postings = posting_ops_from_terms(r.namespace_, r.key, r.node_id, terms);
  w.deltas.postings_written += postings.size();
  append(w.text_ops, std::move(postings));
  w.text_ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex, doc_stats_key(r.namespace_, r.key),
                                           doc_stats_value(r.node_id, doc_len(terms))));
  w.doc_lens_changed.push_back(r.node_id);
  for (const auto& [token, count] : terms.term_counts) w.term_deltas[{r.namespace_, token}] += 1;
  NamespaceDelta& ns = w.namespace_deltas[r.namespace_];
  ns.doc_count += 1;
  ns.total_doc_len += doc_len(terms);
  w.texts.back().doc_delta += 1;
  w.texts.back().new_distinct_tokens = terms.term_counts.size();
}

void plan_sparse_group(DerivedWrite& w, const MemoryRecord* old_record, const MemoryRecord* new_record) {
  if (old_record) append(w.sparse_ops, sparse_delete_ops(*old_record));
  if (new_record) append(w.sparse_ops, sparse_put_ops(*new_record));
}

// current + delta. A sum below 0 means the stored statistics drifted from the records: it is
// stored as 0 so that the write (and every later write of the term) still succeeds, and the
// check at open repairs the index. A sum beyond 2^64 - 1 fails.
Result<uint64_t> drift_tolerant_sum(uint64_t current, int64_t delta, std::string_view label, std::string_view what) {
  const __int128 sum = __int128(current) + delta;
  if (sum < 0) {
    log_warn(kDerivedIndexWriterTarget, fmt::format("text index {} would go negative", label),
             {{"key", what}, {"stored", current}, {"delta", delta}});
    DerivedIndexLedger::note_behind_on_this_thread("text statistics drifted from the records");
    return 0;
  }
  return checked_stats_value(sum, label);
}

// Adds the put or delete of a statistics key by its count before and after, and counts the
// change in the number of such keys.
void emit_stats_op(Ops& ops, int64_t& key_delta, std::string key, uint64_t current, uint64_t updated,
                   std::string value) {
  if (updated == 0) {
    ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex, std::move(key)));
    if (current > 0) key_delta -= 1;
    return;
  }
  ops.push_back(BackendWriteOp::put(BackendPartition::TextIndex, std::move(key), std::move(value)));
  if (current == 0) key_delta += 1;
}

Status plan_term_stats(const StorageEngine& engine, DerivedWrite& w) {
  for (const auto& [term, delta] : w.term_deltas) {
    if (delta == 0) continue;
    const auto& [ns, token] = term;
    const uint64_t current = QUELM_TRY(current_df(engine, w, ns, token));
    const uint64_t updated = QUELM_TRY(drift_tolerant_sum(current, delta, "df", token));
    emit_stats_op(w.stats_ops, w.deltas.term_delta, term_stats_key(ns, token), current, updated,
                  term_stats_value(updated));
    w.term_updates.push_back({&ns, &token, updated == 0 ? std::nullopt : std::optional<uint64_t>(updated)});
  }
  return ok();
}

Status plan_namespace_stats(const StorageEngine& engine, DerivedWrite& w) {
  for (const auto& [ns, delta] : w.namespace_deltas) {
    if (delta.doc_count == 0 && delta.total_doc_len == 0) continue;
    const TextNamespaceStats current = QUELM_TRY(load_text_namespace_stats(engine, ns)).value_or(TextNamespaceStats{});
    TextNamespaceStats updated;
    updated.doc_count = QUELM_TRY(drift_tolerant_sum(current.doc_count, delta.doc_count, "doc_count", ns));
    updated.total_doc_len =
        QUELM_TRY(drift_tolerant_sum(current.total_doc_len, delta.total_doc_len, "total_doc_len", ns));
    emit_stats_op(w.stats_ops, w.deltas.namespace_delta, namespace_stats_key(ns), current.doc_count,
                  updated.doc_count, namespace_stats_value(updated.doc_count, updated.total_doc_len));
    w.namespace_updates.push_back({&ns, updated.doc_count == 0 ? std::nullopt : std::optional(updated)});
  }
  return ok();
}

// Drops every delete whose key a later operation of the batch puts. The batch applies in list
// order, so the put would win anyway; a replace that keeps most of a record's keys (its
// namespace entry, unchanged fields, shared tokens, its document statistics, kept dimensions)
// then costs the backend one write per such key instead of two.
void drop_overwritten_deletes(Ops& batch) {
  using PutKey = std::tuple<BackendPartition, std::string_view, size_t>;  // partition, key, position
  std::vector<PutKey> puts;
  puts.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (const auto* put = std::get_if<BackendWriteOp::Put>(&batch[i].op)) puts.emplace_back(put->partition, put->key, i);
  }
  std::sort(puts.begin(), puts.end());
  // Whether the key deleted at `index` is put after it: the key's last put is just before the
  // first entry above (partition, key, any position).
  const auto put_later = [&](const BackendWriteOp::Delete& del, size_t index) {
    const auto above = std::upper_bound(puts.begin(), puts.end(),
                                        PutKey(del.partition, del.key, std::numeric_limits<size_t>::max()));
    if (above == puts.begin()) return false;
    const auto& [partition, key, position] = above[-1];
    return partition == del.partition && key == del.key && position > index;
  };
  std::vector<bool> dropped(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (const auto* del = std::get_if<BackendWriteOp::Delete>(&batch[i].op)) dropped[i] = put_later(*del, i);
  }
  size_t kept = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) batch[kept] = std::move(batch[i]);  // a self-move would empty the operation
    ++kept;
  }
  batch.erase(batch.begin() + std::ptrdiff_t(kept), batch.end());
}

Ops joined_batch(DerivedWrite& w) {
  Ops batch = std::move(w.index_ops);
  batch.reserve(batch.size() + w.text_ops.size() + w.stats_ops.size() + w.sparse_ops.size() + w.companions.size());
  append(batch, std::move(w.text_ops));
  append(batch, std::move(w.stats_ops));
  append(batch, std::move(w.sparse_ops));
  drop_overwritten_deletes(batch);
  append(batch, std::move(w.companions));
  return batch;
}

void refresh_caches(TextStatsCaches& cache, const DerivedWrite& w) {
  for (const TermUpdate& u : w.term_updates) note_term_stats(cache, *u.namespace_, *u.token, u.df);
  for (const NamespaceUpdate& u : w.namespace_updates) note_namespace_stats(cache, *u.namespace_, u.stats);
  forget_doc_lens(cache, w.doc_lens_changed);
  forget_postings(cache, w.term_deltas);
}

std::optional<DerivedIndexState> derived_state_after(std::optional<DerivedIndexState> state,
                                                    const MemoryRecord* old_record, const MemoryRecord* new_record) {
  if (!state || state->version != kDerivedIndexStateVersion) return std::nullopt;
  if (old_record && !new_record) {
    state->record_count = saturating_sub(state->record_count, 1);
    state->namespace_entries = saturating_sub(state->namespace_entries, 1);
  }
  if (!old_record && new_record) {
    state->record_count = saturating_add(state->record_count, 1);
    state->namespace_entries = saturating_add(state->namespace_entries, 1);
  }
  if (old_record) state->payload_entries = saturating_sub(state->payload_entries, payload_key_count(*old_record));
  if (new_record) state->payload_entries = saturating_add(state->payload_entries, payload_key_count(*new_record));
  return state;
}

// The replaced record as the namespace, payload and sparse states count it: none when its
// namespace-index entry is not stored. Their rebuilds leave out records already expired, which
// the write path still replaces (a put over an expired record of its key); counting such a
// record off would leave the states below their entries.
Result<const MemoryRecord*> counted_old_record(const StorageEngine& engine, const MemoryRecord* old_record) {
  if (!old_record) return nullptr;
  const std::optional<std::string> entry = QUELM_TRY(engine.partitions().get(
      BackendPartition::NamespaceIndex, namespace_index_key(old_record->namespace_, old_record->key)));
  const bool counted = entry && entry->size() == 16 &&
                       u128_from_le_bytes(reinterpret_cast<const uint8_t*>(entry->data())) == old_record->node_id;
  return counted ? old_record : nullptr;
}

// The same for each replacement of a call. A record an earlier replacement of the call wrote
// is counted (its entry is in the batch), one it removed is not; others are looked up.
Result<std::vector<const MemoryRecord*>> counted_old_records(const StorageEngine& engine,
                                                             std::span<const DerivedReplacement> changes) {
  std::vector<const MemoryRecord*> counted;
  counted.reserve(changes.size());
  std::unordered_map<u128, bool, KeyedU128Hash> entry_after;  // node id -> entry left by the call
  for (const auto& [old_record, new_record] : changes) {
    const auto earlier = old_record ? entry_after.find(old_record->node_id) : entry_after.end();
    if (earlier != entry_after.end()) {
      counted.push_back(earlier->second ? old_record : nullptr);
    } else {
      counted.push_back(QUELM_TRY(counted_old_record(engine, old_record)));
    }
    const MemoryRecord* either = new_record ? new_record : old_record;
    if (either) entry_after[either->node_id] = new_record != nullptr;
  }
  return counted;
}

void put_state(Ops& batch, std::string_view key, std::string value) {
  batch.push_back(BackendWriteOp::put(BackendPartition::InternalMetadata, std::string(key), std::move(value)));
}

// The three state records as this write leaves them, put after group 3 so that the indexes and
// their counts change in one batch. They are loaded first: a state that cannot be read fails
// the write before anything is written. Absent states, and those of another version, are
// left alone.
Status append_state_puts(const StorageBackend& backend, const DerivedWrite& w,
                         std::span<const DerivedReplacement> changes,
                         std::span<const MemoryRecord* const> counted_old, Ops& batch) {
  std::optional<DerivedIndexState> derived = QUELM_TRY(load_derived_index_state(backend));
  std::optional<TextIndexState> text = QUELM_TRY(load_text_index_state(backend));
  std::optional<SparseIndexState> sparse = QUELM_TRY(load_sparse_index_state(backend));
  for (size_t i = 0; i < changes.size(); ++i) {
    derived = derived_state_after(derived, counted_old[i], changes[i].new_record);
    sparse = sparse_index_state_after(sparse, counted_old[i], changes[i].new_record);
    const TextChange& t = w.texts[i];
    text = text_index_state_after(text, t.old_distinct_tokens, t.new_distinct_tokens,
                                  TextReplaceDeltas{0, t.doc_delta, 0, 0});
  }
  text = text_index_state_after(text, std::nullopt, std::nullopt,
                                TextReplaceDeltas{0, 0, w.deltas.term_delta, w.deltas.namespace_delta});
  if (derived) put_state(batch, kDerivedIndexStateKey, encode_derived_index_state(*derived));
  if (text) put_state(batch, kTextIndexStateKey, encode_text_index_state(*text));
  if (sparse) put_state(batch, kSparseIndexStateKey, encode_sparse_index_state(*sparse));
  return ok();
}

// The part of a call that reads stored statistics and states and writes: run under the
// derived-index writer lock.
Status commit_locked(const StorageEngine& engine, DerivedWrite& w,
                     std::span<const DerivedReplacement> changes) {
  QUELM_TRY(plan_term_stats(engine, w));
  QUELM_TRY(plan_namespace_stats(engine, w));
  const std::vector<const MemoryRecord*> counted_old = QUELM_TRY(counted_old_records(engine, changes));
  StorageBackend& backend = engine.partitions();
  Ops batch = joined_batch(w);
  QUELM_TRY(append_state_puts(backend, w, changes, counted_old, batch));
  DerivedIndexLedger& ledger = engine.derived_index_ledger();
  const std::optional<BackendWriteOp> reach = ledger.reach_op_on_this_thread();
  if (reach) batch.push_back(*reach);
  QUELM_TRY(write_backend_batch(backend, engine.read_only(), std::move(batch)));
  if (reach) ledger.note_reach_written(*ledger.logged_end_on_this_thread());
  refresh_caches(engine.text_stats_caches(), w);
  if (w.memo) {
    for (const TermUpdate& u : w.term_updates) (*w.memo)[memo_key(*u.namespace_, *u.token)] = u.df.value_or(0);
  }
  return ok();
}

// Plans outside the writer lock and commits under it, taking it unless the caller holds it.
Status replace_derived_indexes_with(const StorageEngine& engine, std::span<const DerivedReplacement> given,
                                    bool caller_holds_lock, TermFrequencyMemo* memo = nullptr,
                                    Ops companions = {}) {
  std::vector<DerivedReplacement> changes;
  changes.reserve(given.size());
  for (DerivedReplacement c : given) {
    // A record whose keys a backend cannot hold has no entries (index_key_fit.h): replacing
    // or deleting it removes nothing, and a new one is refused before anything is written.
    if (c.old_record && !check_index_keys_fit(*c.old_record)) c.old_record = nullptr;
    if (c.new_record) QUELM_TRY(check_index_keys_fit(*c.new_record));
    if (c.old_record || c.new_record) changes.push_back(c);
  }
  if (changes.empty()) {
    return companions.empty() ? ok() : write_backend_batch(engine.partitions(), engine.read_only(), std::move(companions));
  }
  DerivedWrite w;
  w.memo = memo;
  w.companions = std::move(companions);
  w.texts.reserve(changes.size());
  for (const auto& [old_record, new_record] : changes) {
    QUELM_TRY(plan_index_group(w, old_record, new_record));
    w.texts.emplace_back();
    if (old_record) plan_old_text(w, *old_record);
    if (new_record) plan_new_text(w, *new_record);
    plan_sparse_group(w, old_record, new_record);
  }
  if (caller_holds_lock) {
    QUELM_TRY(commit_locked(engine, w, changes));
  } else {
    const std::unique_lock lock = engine.lock_derived_index_writer();
    QUELM_TRY(commit_locked(engine, w, changes));
  }
  if (w.deltas.postings_written > 0) metrics::add(metrics::TEXT_POSTINGS_WRITTEN_TOTAL, w.deltas.postings_written);
  return ok();
}

}  // namespace

Status replace_derived_indexes(const StorageEngine& engine, const MemoryRecord* old_record,
                               const MemoryRecord* new_record) {
  const DerivedReplacement change{old_record, new_record};
  return replace_derived_indexes_with(engine, std::span(&change, 1), false);
}

Status replace_derived_indexes_locked(const StorageEngine& engine, const MemoryRecord* old_record,
                                      const MemoryRecord* new_record, std::vector<BackendWriteOp> companions) {
  const DerivedReplacement change{old_record, new_record};
  return replace_derived_indexes_with(engine, std::span(&change, 1), true, nullptr, std::move(companions));
}

Status replace_derived_indexes_many_locked(const StorageEngine& engine,
                                           std::span<const DerivedReplacement> changes, TermFrequencyMemo* memo,
                                           std::vector<BackendWriteOp> companions) {
  return replace_derived_indexes_with(engine, changes, true, memo, std::move(companions));
}

}  // namespace quelm
