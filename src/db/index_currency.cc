#include "db/index_currency.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tbb/parallel_invoke.h>

#include "base/codec.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/index_key_fit.h"
#include "db/index_rebuild.h"
#include "db/log_targets.h"
#include "db/record_mapping.h"
#include "db/replayed_key_check.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "model/metrics.h"
#include "storage/engine/storage_engine.h"

namespace quelm {

// The text partition's keys sorted into their classes, and its digest.
struct TextPartitionSummary {
  TextIndexCounts keys;  // record_count unused
  uint64_t unknown_stats = 0;
  EntryDigest digest;
};

// What the derived partitions hold, each digested as it was read. A read's failure is returned
// where the check looks at the partition, and not at all when the family is rebuilt without
// looking (a read before the open's first write fails the open instead).
struct DerivedPartitionDigests {
  std::optional<Result<EntryDigest>> ns, payload, sparse;
  std::optional<Result<TextPartitionSummary>> text;
};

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

// Nodes read per page of the pass over the records: the pass holds one page at a time.
constexpr uint64_t kCheckPageNodes = 1024;

const BackendWriteOp::Put& as_put(const BackendWriteOp& op) { return std::get<BackendWriteOp::Put>(op.op); }

// What the stored records imply for the three families, gathered in one pass over the nodes
// as they come: every record feeds the text index (which keeps expired ones), each live one
// the other two families. The digests are order-independent, so nothing is kept per record.
struct ExpectedEntries {
  uint64_t live_count = 0;
  // namespace and payload: false when a live record's entries cannot be built (the rebuild
  // then reports why)
  bool derived_built = true;
  EntryDigest ns;
  EntryDigest payload;
  TextIndexBuilder text;
  EntryDigest text_digest;
  EntryDigest sparse;
  std::vector<BackendWriteOp> ops;                 // scratch
  std::vector<const BackendWriteOp::Put*> puts;  // scratch
};

// A record's namespace and payload entries into their digests; false when they cannot be built.
bool add_derived(ExpectedEntries& e, const MemoryRecord& record) {
  Result<std::vector<BackendWriteOp>> ops = derived_put_ops(record);
  if (!ops) return false;
  // A list that repeats an element yields its key twice; the partition holds it once.
  e.puts.clear();
  for (const BackendWriteOp& op : *ops) e.puts.push_back(&as_put(op));
  std::sort(e.puts.begin(), e.puts.end(), [](auto* a, auto* b) {
    return std::tie(a->partition, a->key) < std::tie(b->partition, b->key);
  });
  for (size_t j = 0; j < e.puts.size(); ++j) {
    const BackendWriteOp::Put& put = *e.puts[j];
    if (j > 0 && put.partition == e.puts[j - 1]->partition && put.key == e.puts[j - 1]->key) continue;
    (put.partition == BackendPartition::NamespaceIndex ? e.ns : e.payload).add(put.key, put.value);
  }
  return true;
}

void take_text_ops(ExpectedEntries& e) {
  for (const BackendWriteOp& op : e.ops) e.text_digest.add(as_put(op).key, as_put(op).value);
  e.ops.clear();
}

void add_node(ExpectedEntries& e, const UnifiedNode& node) {
  std::optional<MemoryRecord> record = memory_record_from_node_inner(node, false);
  // The rebuilds leave such a record out of every family, so the check expects nothing of it.
  if (!record || !index_keys_fit_or_warn(*record, "the derived-index check at open")) return;
  e.text.add(*record, e.ops);
  take_text_ops(e);
  // Only expiry tells the two mappings apart, so a record without one needs no second look.
  const bool expires = record->expires_at_ms.value_or(0) != 0;
  if (expires && !memory_record_from_node_inner(node, true)) return;
  ++e.live_count;
  if (e.derived_built) e.derived_built = add_derived(e, *record);
  for (const BackendWriteOp& op : sparse_put_ops(*record)) e.sparse.add(as_put(op).key, as_put(op).value);
}

Result<ExpectedEntries> expected_entries(const StorageEngine& engine) {
  ExpectedEntries e;
  std::string cursor;
  while (true) {
    NodePage page = QUELM_TRY(engine.scan_nodes_page(cursor, kCheckPageNodes));
    for (const UnifiedNode& node : page.nodes) add_node(e, node);
    if (!page.next_cursor) break;
    cursor = std::move(*page.next_cursor);
  }
  e.text.finish(e.ops);
  take_text_ops(e);
  return e;
}

// The digest of a stored partition, streamed; `each` also sees every key.
template <class F>
Result<EntryDigest> digest_partition(const StorageBackend& backend, BackendPartition p, F&& each) {
  const std::unique_ptr<KeyValueIterator> it = QUELM_TRY(backend.scan_prefix_iter(p, ""));
  EntryDigest d;
  while (std::optional<Result<KeyValue>> item = it->next()) {
    const KeyValue pair = QUELM_TRY(std::move(*item));
    d.add(pair.first, pair.second);
    each(pair.first);
  }
  return d;
}

Result<EntryDigest> digest_partition(const StorageBackend& backend, BackendPartition p) {
  return digest_partition(backend, p, [](const std::string&) {});
}

// ---- namespace and payload ----


Status check_derived(const StorageEngine& engine, StorageBackend& backend, bool read_only,
                     const ExpectedEntries& want, DerivedPartitionDigests& stored) {
  Result<std::optional<DerivedIndexState>> loaded = load_derived_index_state(backend);
  if (!loaded) return rebuild_derived_indexes_with_report(engine).map([](auto&&) {});
  const EntryDigest ns = QUELM_TRY(std::move(*stored.ns));
  const EntryDigest payload = QUELM_TRY(std::move(*stored.payload));
  const uint64_t live = want.live_count;
  bool current;
  if (const std::optional<DerivedIndexState>& state = *loaded) {
    current = state->version == kDerivedIndexStateVersion && state->record_count == live &&
              state->namespace_entries == ns.count() && ns.count() >= live &&
              state->payload_entries == payload.count();
    current = current && want.derived_built && want.ns == ns && want.payload == payload;
  } else if (live == 0 && ns.count() == 0 && payload.count() == 0) {
    return write_derived_index_state(backend, read_only, DerivedIndexState::fresh(unix_ms_now()));
  } else {
    current = false;
  }
  if (current) return ok();
  return rebuild_derived_indexes_with_report(engine).map([](auto&&) {});
}

// ---- text ----

Result<TextPartitionSummary> summarise_text_partition(const StorageBackend& backend) {
  TextPartitionSummary s;
  s.digest = QUELM_TRY(digest_partition(backend, BackendPartition::TextIndex, [&](const std::string& key) {
    switch (text_key_kind(key)) {
      case TextKeyKind::Posting: ++s.keys.posting_entries; break;
      case TextKeyKind::DocStats: ++s.keys.doc_stats_entries; break;
      case TextKeyKind::TermStats: ++s.keys.term_stats_entries; break;
      case TextKeyKind::NamespaceStats: ++s.keys.namespace_stats_entries; break;
      case TextKeyKind::UnknownStats: ++s.unknown_stats; break;
    }
  }));
  return s;
}

// The four partition reads side by side: they wait on nothing of each other (the backend serves
// concurrent scans), nor on `beside`, which runs with them.
void read_partitions(const StorageBackend& backend, DerivedPartitionDigests& d, const std::function<void()>& beside) {
  tbb::parallel_invoke(
      [&] { beside(); }, [&] { d.ns.emplace(digest_partition(backend, BackendPartition::NamespaceIndex)); },
      [&] { d.payload.emplace(digest_partition(backend, BackendPartition::PayloadIndex)); },
      [&] { d.text.emplace(summarise_text_partition(backend)); },
      [&] { d.sparse.emplace(digest_partition(backend, BackendPartition::SparseIndex)); });
}

Status rebuild_text(const StorageEngine& engine) {
  metrics::add(metrics::TEXT_INDEX_REPAIRS_TOTAL, 1);
  return rebuild_text_index_with_report(engine).map([](auto&&) {});
}

Status check_text(const StorageEngine& engine, StorageBackend& backend, bool read_only,
                  const ExpectedEntries& expected, DerivedPartitionDigests& stored) {
  Result<std::optional<TextIndexState>> loaded = load_text_index_state(backend);
  if (!loaded) return rebuild_text(engine);
  const TextIndexCounts& want = expected.text.counts();
  const TextPartitionSummary have = QUELM_TRY(std::move(*stored.text));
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
        have.digest == expected.text_digest;
    return current ? ok() : rebuild_text(engine);
  }
  const bool empty = want.record_count == 0 && have.keys == TextIndexCounts{} && have.unknown_stats == 0;
  if (!empty) return rebuild_text(engine);
  return write_text_index_state(backend, read_only, fresh_text_index_state(TextIndexCounts{}));
}

// ---- sparse ----

Status check_sparse(const StorageEngine& engine, StorageBackend& backend, bool read_only,
                    const ExpectedEntries& expected, DerivedPartitionDigests& digests) {
  auto rebuild = [&] { return rebuild_sparse_index_with_report(engine).map([](auto&&) {}); };
  Result<std::optional<SparseIndexState>> loaded = load_sparse_index_state(backend);
  if (!loaded) return rebuild();
  const EntryDigest& want = expected.sparse;
  const EntryDigest stored = QUELM_TRY(std::move(*digests.sparse));
  if (const std::optional<SparseIndexState>& state = *loaded) {
    const bool current = state->version == kSparseIndexStateVersion &&
                         state->record_count == expected.live_count && state->posting_count == stored.count() &&
                         stored.count() == want.count() && stored == want;
    return current ? ok() : rebuild();
  }
  if (expected.live_count == 0 && want.count() == 0 && stored.count() == 0) {
    return write_sparse_index_state(backend, read_only, SparseIndexState::fresh(unix_ms_now()));
  }
  return rebuild();
}

}  // namespace

namespace {

Result<std::shared_ptr<DerivedPartitionDigests>> read_derived_partitions(const StorageBackend& backend) {
  auto read = std::make_shared<DerivedPartitionDigests>();
  read_partitions(backend, *read, [] {});
  if (!*read->ns) return fail(read->ns->error());
  if (!*read->payload) return fail(read->payload->error());
  if (!*read->text) return fail(read->text->error());
  if (!*read->sparse) return fail(read->sparse->error());
  return read;
}

}  // namespace

// One of the two, as the open read them.
struct DerivedCheckRead {
  std::optional<PlacedKeys> replayed_keys;
  std::shared_ptr<DerivedPartitionDigests> whole;
};

Result<std::shared_ptr<DerivedCheckRead>> read_derived_for_check(const StorageBackend& backend,
                                                                 const ReplayedWrites& replayed) {
  auto read = std::make_shared<DerivedCheckRead>();
  if (replayed.after_crash) {
    ReplayedKeyPlacement placed = QUELM_TRY(place_replayed_keys(backend, replayed));
    if (auto* keys = std::get_if<PlacedKeys>(&placed)) {
      read->replayed_keys = std::move(*keys);
      return read;
    }
    log_warn(kIndexCurrencyTarget, "derived index check after a crash runs whole",
             {{"reason", std::get<std::string>(placed)}});
  }
  read->whole = QUELM_TRY(read_derived_partitions(backend));
  return read;
}

Status check_derived_indexes_at_open(const StorageEngine& engine, std::shared_ptr<DerivedCheckRead> read) {
  if (read && read->replayed_keys) {
    const auto start = std::chrono::steady_clock::now();
    const ReplayedKeyMend mend = QUELM_TRY(mend_replayed_keys(engine, *read->replayed_keys));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log_info(kIndexCurrencyTarget, "derived index check after a crash: the replayed keys checked",
             {{"keys", mend.checked}, {"mended", mend.mended}, {"duration_ms", uint64_t(ms.count())}});
    return ok();
  }
  QUELM_TRY(ensure_indexes_current(engine, read ? std::move(read->whole) : nullptr));
  return write_reach_after_open_check(engine);
}

Status ensure_indexes_current(const StorageEngine& engine, std::shared_ptr<DerivedPartitionDigests> read) {
  StorageBackend& backend = engine.partitions();
  const bool read_only = engine.read_only();
  // The pass over the records and the four partition reads wait on nothing of each other, so
  // they run side by side: the open waits for the longest of them rather than for their sum.
  // Every decision below is taken after all of them, as when they ran one after another.
  std::optional<Result<ExpectedEntries>> passed;
  DerivedPartitionDigests stored;
  if (read) {
    stored = std::move(*read);
    passed.emplace(expected_entries(engine));
  } else {
    read_partitions(backend, stored, [&] { passed.emplace(expected_entries(engine)); });
  }
  const ExpectedEntries expected = QUELM_TRY(std::move(*passed));
  QUELM_TRY(check_derived(engine, backend, read_only, expected, stored));
  QUELM_TRY(check_text(engine, backend, read_only, expected, stored));
  return check_sparse(engine, backend, read_only, expected, stored);
}

}  // namespace quelm
