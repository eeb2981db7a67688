#include "db/index_rebuild.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>
#include <variant>

#include "base/rfc3339.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/index_key_fit.h"
#include "db/record_mapping.h"
#include "db/text_index_keys.h"
#include "db/text_stats.h"
#include "db/tokenizer.h"
#include "db/validation.h"
#include "storage/engine/clean_close.h"
#include "model/metrics.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_since(Clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Nodes read per page of a pass over the stored nodes.
constexpr uint64_t kNodeScanPage = 1024;

void append_ops(std::vector<BackendWriteOp>& to, std::vector<BackendWriteOp>&& from) {
  std::move(from.begin(), from.end(), std::back_inserter(to));
}

}  // namespace

void TextIndexBuilder::add(const MemoryRecord& record, std::vector<BackendWriteOp>& out) {
  const TextRecordTerms terms = record_terms(record.payload);
  std::vector<BackendWriteOp> postings =
      posting_ops_from_terms(record.namespace_, record.key, record.node_id, terms);
  counts_.posting_entries += postings.size();
  append_ops(out, std::move(postings));
  const auto doc_len = static_cast<uint32_t>(terms.token_count);  // the low 32 bits, as stored
  out.push_back(BackendWriteOp::put(BackendPartition::TextIndex, doc_stats_key(record.namespace_, record.key),
                                    doc_stats_value(record.node_id, doc_len)));
  ++counts_.doc_stats_entries;
  ++counts_.record_count;
  NamespaceTerms& ns = namespaces_[record.namespace_];
  ++ns.records;
  ns.total_len += doc_len;
  for (const auto& [token, count] : terms.term_counts) ++ns.df[token];
}

void TextIndexBuilder::finish(std::vector<BackendWriteOp>& out) {
  for (const auto& [ns, terms] : namespaces_) {
    std::vector<std::pair<std::string_view, uint64_t>> sorted(terms.df.begin(), terms.df.end());
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [token, df] : sorted) {
      out.push_back(BackendWriteOp::put(BackendPartition::TextIndex, term_stats_key(ns, token), term_stats_value(df)));
    }
    counts_.term_stats_entries += sorted.size();
  }
  for (const auto& [ns, terms] : namespaces_) {
    out.push_back(BackendWriteOp::put(BackendPartition::TextIndex, namespace_stats_key(ns),
                                      namespace_stats_value(terms.records, terms.total_len)));
  }
  counts_.namespace_stats_entries += namespaces_.size();
  namespaces_.clear();
}

Result<TextIndexExpectation> stream_expected_text_index_entries(
    const StorageEngine& engine, const std::optional<std::string>& namespace_filter,
    const ExpectedTextEntriesSink& sink) {
  TextIndexExpectation expected;
  TextIndexBuilder builder;
  std::vector<BackendWriteOp> ops;
  std::string cursor;
  while (true) {
    NodePage page = QUELM_TRY(engine.scan_nodes_page(cursor, kNodeScanPage));
    for (const UnifiedNode& node : page.nodes) {
      ++expected.records_scanned;
      const std::optional<MemoryRecord> record = memory_record_from_node_inner(node, false);
      if (!record || (namespace_filter && record->namespace_ != *namespace_filter)) continue;
      if (!index_keys_fit_or_warn(*record, "the text index audit")) continue;
      expected.namespaces.insert(record->namespace_);
      ops.clear();
      builder.add(*record, ops);
      QUELM_TRY(sink(ops));
    }
    if (!page.next_cursor) break;
    cursor = std::move(*page.next_cursor);
  }
  ops.clear();
  builder.finish(ops);
  QUELM_TRY(sink(ops));
  static_cast<TextIndexCounts&>(expected) = builder.counts();
  return expected;
}

Result<ExpectedTextIndexEntries> expected_text_index_entries(const StorageEngine& engine,
                                                             const std::optional<std::string>& namespace_filter) {
  ExpectedTextIndexEntries expected;
  static_cast<TextIndexExpectation&>(expected) = QUELM_TRY(stream_expected_text_index_entries(
      engine, namespace_filter, [&expected](std::vector<BackendWriteOp>& ops) -> Status {
        for (BackendWriteOp& op : ops) {
          auto& put = std::get<BackendWriteOp::Put>(op.op);
          expected.entries.insert_or_assign(std::move(put.key), std::move(put.value));
        }
        return ok();
      }));
  return expected;
}

namespace {

// The bodies of the three rebuilds, run with the writer lock held. They stream: the stored
// nodes are read a page at a time and the entries written in bounded batches, so a rebuild
// holds one page of nodes and one batch of entries (and the text index's document
// frequencies, which grow with the vocabulary, not with the records).

// A batch is written once it holds this many operations or this many key and value bytes.
constexpr size_t kRebuildBatchOps = 65'536;
constexpr size_t kRebuildBatchBytes = size_t(16) << 20;
// The keys one scan of a partition being emptied reads before its deletes are queued.
constexpr size_t kDeletePage = 4'096;

// Writes operations in batches of bounded size, in the order they are added.
class BoundedBatches {
 public:
  BoundedBatches(StorageBackend& backend, bool read_only) : backend_(backend), read_only_(read_only) {}

  Status add(BackendWriteOp op) {
    std::visit([this](const auto& o) { bytes_ += o.key.size() + value_size(o); }, op.op);
    ops_.push_back(std::move(op));
    if (ops_.size() >= kRebuildBatchOps || bytes_ >= kRebuildBatchBytes) return flush();
    return ok();
  }
  Status add_all(std::vector<BackendWriteOp>&& ops) {
    for (BackendWriteOp& op : ops) QUELM_TRY(add(std::move(op)));
    return ok();
  }
  Status flush() {
    if (ops_.empty()) return ok();
    std::vector<BackendWriteOp> batch;
    batch.swap(ops_);
    bytes_ = 0;
    wrote_ = true;
    return write_backend_batch(backend_, read_only_, std::move(batch));
  }
  bool wrote() const { return wrote_; }

 private:
  static size_t value_size(const BackendWriteOp::Put& p) { return p.value.size(); }
  static size_t value_size(const BackendWriteOp::Delete&) { return 0; }

  StorageBackend& backend_;
  bool read_only_;
  std::vector<BackendWriteOp> ops_;
  size_t bytes_ = 0;
  bool wrote_ = false;
};

// Deletes every key the partition holds, in key order, a page of keys at a time. Only keys a
// scan has passed are deleted, so no scan meets a key deleted under it. Each page's scan ends
// before its deletes are written: a scan holds a snapshot of the store, and while one is open
// the store keeps every memtable written after it in memory, so one scan across the deletes
// of a large partition held them all (gigabytes for millions of keys).
Status delete_partition(const StorageBackend& backend, BackendPartition p, BoundedBatches& out) {
  std::optional<std::string> after;
  while (true) {
    std::vector<std::string> keys;
    {
      std::unique_ptr<KeyValueIterator> it =
          QUELM_TRY(after ? backend.scan_after_iter(p, *after) : backend.scan_prefix_iter(p, ""));
      while (keys.size() < kDeletePage) {
        std::optional<Result<KeyValue>> item = it->next();
        if (!item) break;
        if (!*item) return fail(std::move(*item).error());
        keys.push_back(std::move((*item)->first));
      }
    }
    if (keys.empty()) break;
    after = keys.back();
    const bool last = keys.size() < kDeletePage;
    for (std::string& key : keys) QUELM_TRY(out.add(BackendWriteOp::del(p, std::move(key))));
    if (last) break;
  }
  return out.flush();
}

// Which families a rebuild covers, and what it has counted of each.
struct FamilyRebuild {
  bool derived = false;
  bool text = false;
  bool sparse = false;
  DerivedIndexRebuildReport derived_report;
  TextIndexBuilder text_builder;
  SparseIndexState sparse_counts;
};

// Every partition of the chosen families emptied, in the order of the families.
Status delete_family_partitions(const StorageBackend& backend, const FamilyRebuild& f, BoundedBatches& out) {
  if (f.derived) {
    QUELM_TRY(delete_partition(backend, BackendPartition::NamespaceIndex, out));
    QUELM_TRY(delete_partition(backend, BackendPartition::PayloadIndex, out));
  }
  if (f.text) QUELM_TRY(delete_partition(backend, BackendPartition::TextIndex, out));
  if (f.sparse) QUELM_TRY(delete_partition(backend, BackendPartition::SparseIndex, out));
  return ok();
}

bool expired_at(const MemoryRecord& r, uint64_t now) {
  return r.expires_at_ms && *r.expires_at_ms != 0 && now > *r.expires_at_ms;
}

// One stored node's entries: the text index covers every record, expired or not; the other
// families only records whose expiry has not passed.
Status add_node_entries(const UnifiedNode& node, FamilyRebuild& f, BoundedBatches& out) {
  const std::optional<MemoryRecord> record = memory_record_from_node_inner(node, false);
  if (!record || !index_keys_fit_or_warn(*record, "a derived index rebuild")) return ok();
  if (f.text) {
    std::vector<BackendWriteOp> ops;
    f.text_builder.add(*record, ops);
    QUELM_TRY(out.add_all(std::move(ops)));
  }
  if (expired_at(*record, now_ms())) return ok();
  if (f.derived) {
    QUELM_TRY(out.add_all(QUELM_TRY(derived_put_ops(*record))));
    f.derived_report.payload_entries += payload_key_count(*record);
    ++f.derived_report.record_count;
    ++f.derived_report.namespace_entries;
  }
  if (f.sparse) {
    std::vector<BackendWriteOp> postings = sparse_put_ops(*record);
    f.sparse_counts.posting_count += postings.size();
    ++f.sparse_counts.record_count;
    QUELM_TRY(out.add_all(std::move(postings)));
  }
  return ok();
}

// The entries of every stored node, read a page at a time, and the text statistics after them.
Status add_stored_entries(const StorageEngine& engine, FamilyRebuild& f, BoundedBatches& out) {
  std::string cursor;
  while (true) {
    NodePage page = QUELM_TRY(engine.scan_nodes_page(cursor, kNodeScanPage));
    for (const UnifiedNode& node : page.nodes) QUELM_TRY(add_node_entries(node, f, out));
    if (!page.next_cursor) break;
    cursor = std::move(*page.next_cursor);
  }
  if (f.text) {
    std::vector<BackendWriteOp> stats;
    f.text_builder.finish(stats);
    QUELM_TRY(out.add_all(std::move(stats)));
  }
  return out.flush();
}

// The state records of the rebuilt families, after every entry is written.
Status write_family_states(const StorageEngine& engine, FamilyRebuild& f) {
  StorageBackend& backend = engine.partitions();
  const uint64_t now = unix_ms_now();
  if (f.derived) {
    const DerivedIndexRebuildReport& r = f.derived_report;
    const DerivedIndexState state{kDerivedIndexStateVersion, now, r.record_count, r.namespace_entries,
                                  r.payload_entries};
    QUELM_TRY(write_derived_index_state(backend, engine.read_only(), state));
  }
  if (f.text) {
    QUELM_TRY(write_text_index_state(backend, engine.read_only(), fresh_text_index_state(f.text_builder.counts())));
  }
  if (f.sparse) {
    f.sparse_counts.built_at_ms = now;
    QUELM_TRY(write_sparse_index_state(backend, engine.read_only(), f.sparse_counts));
  }
  return ok();
}

// Empties the chosen families' partitions, writes the entries of the stored records and then
// the states. The text-statistics caches are emptied before the scan and again once the
// entries are written.
Status rebuild_families_locked(const StorageEngine& engine, FamilyRebuild& f) {
  // Unsettled when any step fails: the partitions may be left part-way rebuilt.
  DerivedIndexLedger::Debt debt = engine.derived_index_ledger().owe("a derived index rebuild");
  StorageBackend& backend = engine.partitions();
  // No log record names what a rebuild writes: the reach vouches for nothing until it is done
  // (clean_close.h), so that a crash part-way has the next open check every family whole.
  QUELM_TRY(engine.derived_index_ledger().note_unlogged_write(
      [&] { return backend.del(BackendPartition::InternalMetadata, kDerivedReachKey); }));
  if (f.text) clear_text_stats_caches(engine.text_stats_caches());
  BoundedBatches out(backend, engine.read_only());
  Status written = delete_family_partitions(backend, f, out);
  if (written) written = add_stored_entries(engine, f, out);
  if (f.text && out.wrote()) clear_text_stats_caches(engine.text_stats_caches());
  QUELM_TRY(std::move(written));
  QUELM_TRY(write_family_states(engine, f));
  debt.settle();
  return ok();
}

void note_text_rebuild(const TextIndexRebuildReport& report) {
  metrics::raise_to_max(metrics::LAST_TEXT_INDEX_REBUILD_MS, report.duration_ms);
  metrics::add(metrics::TEXT_POSTINGS_WRITTEN_TOTAL, report.posting_entries);
}

Result<TextIndexRebuildReport> rebuild_text_index_locked(const StorageEngine& engine) {
  const Clock::time_point start = Clock::now();
  FamilyRebuild f;
  f.text = true;
  QUELM_TRY(rebuild_families_locked(engine, f));
  const TextIndexRebuildReport report{f.text_builder.counts(), ms_since(start)};
  note_text_rebuild(report);
  return report;
}

Result<DerivedIndexRebuildReport> rebuild_derived_indexes_locked(const StorageEngine& engine) {
  const Clock::time_point start = Clock::now();
  FamilyRebuild f;
  f.derived = true;
  QUELM_TRY(rebuild_families_locked(engine, f));
  f.derived_report.duration_ms = ms_since(start);
  metrics::raise_to_max(metrics::LAST_DERIVED_REBUILD_MS, f.derived_report.duration_ms);
  return f.derived_report;
}

Result<SparseIndexRebuildReport> rebuild_sparse_index_locked(const StorageEngine& engine) {
  const Clock::time_point start = Clock::now();
  FamilyRebuild f;
  f.sparse = true;
  QUELM_TRY(rebuild_families_locked(engine, f));
  const SparseIndexState& c = f.sparse_counts;
  return SparseIndexRebuildReport{c.record_count, c.posting_count, ms_since(start)};
}

}  // namespace

Result<TextIndexRebuildReport> rebuild_text_index_with_report(const StorageEngine& engine) {
  const std::unique_lock writer = engine.lock_derived_index_writer();
  return rebuild_text_index_locked(engine);
}

Result<DerivedIndexRebuildReport> rebuild_derived_indexes_with_report(const StorageEngine& engine) {
  const std::unique_lock writer = engine.lock_derived_index_writer();
  return rebuild_derived_indexes_locked(engine);
}

Result<SparseIndexRebuildReport> rebuild_sparse_index_with_report(const StorageEngine& engine) {
  const std::unique_lock writer = engine.lock_derived_index_writer();
  return rebuild_sparse_index_locked(engine);
}

Status rebuild_all_derived_families_locked(const StorageEngine& engine) {
  const Clock::time_point start = Clock::now();
  FamilyRebuild f;
  f.derived = f.text = f.sparse = true;
  QUELM_TRY(rebuild_families_locked(engine, f));
  const uint64_t duration_ms = ms_since(start);
  metrics::raise_to_max(metrics::LAST_DERIVED_REBUILD_MS, duration_ms);
  note_text_rebuild(TextIndexRebuildReport{f.text_builder.counts(), duration_ms});
  return ok();
}

}  // namespace quelm
