#include "db/index_currency.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/hash.h"
#include "base/rfc3339.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/index_rebuild.h"
#include "db/record_mapping.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "model/metrics.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

void EntryDigest::add(std::string_view key, std::string_view value) {
  const uint64_t key_len = key.size();
  scratch_.resize(8);
  std::memcpy(scratch_.data(), &key_len, 8);  // little-endian on every supported target
  scratch_.append(key);
  scratch_.append(value);
  sum_ += hash128(as_bytes(scratch_));
  ++count_;
}

namespace {

// The stored records as the three families see them: every record (the text index keeps
// expired ones) and whether each is live (the other families drop expired ones).
struct StoredRecords {
  std::vector<MemoryRecord> all;
  std::vector<bool> live;
  uint64_t live_count = 0;
};

StoredRecords map_records(const std::vector<UnifiedNode>& nodes) {
  StoredRecords out;
  out.all.reserve(nodes.size());
  out.live.reserve(nodes.size());
  for (const UnifiedNode& node : nodes) {
    std::optional<MemoryRecord> record = memory_record_from_node_inner(node, false);
    if (!record) continue;
    // Only expiry tells the two mappings apart, so a record without one needs no second look.
    const bool expires = record->expires_at_ms.value_or(0) != 0;
    const bool live = !expires || memory_record_from_node_inner(node, true).has_value();
    out.all.push_back(std::move(*record));
    out.live.push_back(live);
    out.live_count += live ? 1 : 0;
  }
  return out;
}

const BackendWriteOp::Put& as_put(const BackendWriteOp& op) { return std::get<BackendWriteOp::Put>(op.op); }

EntryDigest digest_of(const std::vector<KeyValue>& stored) {
  EntryDigest d;
  for (const auto& [key, value] : stored) d.add(key, value);
  return d;
}

// ---- namespace and payload ----

// The digests of the two partitions as the live records imply them; none when a record's
// entries cannot be built (the rebuild then reports why).
std::optional<std::pair<EntryDigest, EntryDigest>> expected_derived_digests(const StoredRecords& records) {
  EntryDigest ns;
  EntryDigest payload;
  std::vector<const BackendWriteOp::Put*> puts;
  for (size_t i = 0; i < records.all.size(); ++i) {
    if (!records.live[i]) continue;
    Result<std::vector<BackendWriteOp>> ops = derived_put_ops(records.all[i]);
    if (!ops) return std::nullopt;
    // A list that repeats an element yields its key twice; the partition holds it once.
    puts.clear();
    for (const BackendWriteOp& op : *ops) puts.push_back(&as_put(op));
    std::sort(puts.begin(), puts.end(), [](auto* a, auto* b) {
      return std::tie(a->partition, a->key) < std::tie(b->partition, b->key);
    });
    for (size_t j = 0; j < puts.size(); ++j) {
      if (j > 0 && puts[j]->partition == puts[j - 1]->partition && puts[j]->key == puts[j - 1]->key) continue;
      (puts[j]->partition == BackendPartition::NamespaceIndex ? ns : payload).add(puts[j]->key, puts[j]->value);
    }
  }
  return std::pair{std::move(ns), std::move(payload)};
}

Status check_derived(const StorageEngine& engine, StorageBackend& backend, bool read_only, const StoredRecords& records) {
  Result<std::optional<DerivedIndexState>> loaded = load_derived_index_state(backend);
  if (!loaded) return rebuild_derived_indexes_with_report(engine).map([](auto&&) {});
  const std::vector<KeyValue> ns_keys = QUELM_TRY(backend.scan(BackendPartition::NamespaceIndex));
  const std::vector<KeyValue> payload_keys = QUELM_TRY(backend.scan(BackendPartition::PayloadIndex));
  const uint64_t live = records.live_count;
  bool current;
  if (const std::optional<DerivedIndexState>& state = *loaded) {
    current = state->version == kDerivedIndexStateVersion && state->record_count == live &&
              state->namespace_entries == ns_keys.size() && ns_keys.size() >= live &&
              state->payload_entries == payload_keys.size();
    if (current) {
      const auto expected = expected_derived_digests(records);
      current = expected && expected->first == digest_of(ns_keys) && expected->second == digest_of(payload_keys);
    }
  } else if (live == 0 && ns_keys.empty() && payload_keys.empty()) {
    return write_derived_index_state(backend, read_only, DerivedIndexState::fresh(unix_ms_now()));
  } else {
    current = false;
  }
  if (current) return ok();
  return rebuild_derived_indexes_with_report(engine).map([](auto&&) {});
}

// ---- text ----

// The text partition's keys sorted into their classes, and its digest.
struct TextPartitionSummary {
  TextIndexCounts keys;  // record_count unused
  uint64_t unknown_stats = 0;
  EntryDigest digest;
};

TextPartitionSummary summarise_text_partition(const std::vector<KeyValue>& stored) {
  TextPartitionSummary s;
  for (const auto& [key, value] : stored) {
    s.digest.add(key, value);
    switch (text_key_kind(key)) {
      case TextKeyKind::Posting: ++s.keys.posting_entries; break;
      case TextKeyKind::DocStats: ++s.keys.doc_stats_entries; break;
      case TextKeyKind::TermStats: ++s.keys.term_stats_entries; break;
      case TextKeyKind::NamespaceStats: ++s.keys.namespace_stats_entries; break;
      case TextKeyKind::UnknownStats: ++s.unknown_stats; break;
    }
  }
  return s;
}

// What every record implies for the text index: its counts and the digest of its entries.
std::pair<TextIndexCounts, EntryDigest> expected_text(const StoredRecords& records) {
  TextIndexBuilder builder;
  EntryDigest digest;
  std::vector<BackendWriteOp> ops;
  auto take = [&] {
    for (const BackendWriteOp& op : ops) digest.add(as_put(op).key, as_put(op).value);
    ops.clear();
  };
  for (const MemoryRecord& record : records.all) {
    builder.add(record, ops);
    take();
  }
  builder.finish(ops);
  take();
  return {builder.counts(), std::move(digest)};
}

Status rebuild_text(const StorageEngine& engine) {
  metrics::add(metrics::TEXT_INDEX_REPAIRS_TOTAL, 1);
  return rebuild_text_index_with_report(engine).map([](auto&&) {});
}

Status check_text(const StorageEngine& engine, StorageBackend& backend, bool read_only, const StoredRecords& records) {
  Result<std::optional<TextIndexState>> loaded = load_text_index_state(backend);
  if (!loaded) return rebuild_text(engine);
  const auto [want, want_digest] = expected_text(records);
  const TextPartitionSummary have = summarise_text_partition(QUELM_TRY(backend.scan(BackendPartition::TextIndex)));
  if (const std::optional<TextIndexState>& state = *loaded) {
    const bool current =
        text_index_state_matches_spec(*state) && state->record_count == want.record_count &&
        state->posting_entries == have.keys.posting_entries && have.keys.posting_entries == want.posting_entries &&
        state->doc_stats_entries == have.keys.doc_stats_entries &&
        have.keys.doc_stats_entries == want.doc_stats_entries &&
        state->term_stats_entries == have.keys.term_stats_entries &&
        have.keys.term_stats_entries == want.term_stats_entries &&
        state->namespace_stats_entries == have.keys.namespace_stats_entries &&
        have.keys.namespace_stats_entries == want.namespace_stats_entries && have.unknown_stats == 0 &&
        have.digest == want_digest;
    return current ? ok() : rebuild_text(engine);
  }
  const bool empty = want.record_count == 0 && have.keys == TextIndexCounts{} && have.unknown_stats == 0;
  if (!empty) return rebuild_text(engine);
  return write_text_index_state(backend, read_only, fresh_text_index_state(TextIndexCounts{}));
}

// ---- sparse ----

Status check_sparse(const StorageEngine& engine, StorageBackend& backend, bool read_only, const StoredRecords& records) {
  auto rebuild = [&] { return rebuild_sparse_index_with_report(engine).map([](auto&&) {}); };
  Result<std::optional<SparseIndexState>> loaded = load_sparse_index_state(backend);
  if (!loaded) return rebuild();
  EntryDigest want;
  for (size_t i = 0; i < records.all.size(); ++i) {
    if (!records.live[i]) continue;
    for (const BackendWriteOp& op : sparse_put_ops(records.all[i])) want.add(as_put(op).key, as_put(op).value);
  }
  const std::vector<KeyValue> stored = QUELM_TRY(backend.scan(BackendPartition::SparseIndex));
  if (const std::optional<SparseIndexState>& state = *loaded) {
    const bool current = state->version == kSparseIndexStateVersion && state->record_count == records.live_count &&
                         state->posting_count == stored.size() && stored.size() == want.count() &&
                         digest_of(stored) == want;
    return current ? ok() : rebuild();
  }
  if (records.live_count == 0 && want.count() == 0 && stored.empty()) {
    return write_sparse_index_state(backend, read_only, SparseIndexState::fresh(unix_ms_now()));
  }
  return rebuild();
}

}  // namespace

Status ensure_indexes_current(const StorageEngine& engine) {
  StorageBackend& backend = engine.backend();
  const bool read_only = engine.read_only();
  const StoredRecords records = map_records(QUELM_TRY(engine.scan_nodes()));
  QUELM_TRY(check_derived(engine, backend, read_only, records));
  QUELM_TRY(check_text(engine, backend, read_only, records));
  return check_sparse(engine, backend, read_only, records);
}

}  // namespace quelm
