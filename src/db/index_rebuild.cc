#include "db/index_rebuild.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/rfc3339.h"
#include "db/derived_index_state.h"
#include "db/derived_keys.h"
#include "db/record_mapping.h"
#include "db/text_index_keys.h"
#include "db/text_stats.h"
#include "db/tokenizer.h"
#include "model/metrics.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/storage_engine.h"

namespace quelm {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_since(Clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A delete of every key the partition holds, in scan order.
Status append_partition_deletes(const StorageBackend& backend, BackendPartition p, std::vector<BackendWriteOp>& ops) {
  std::vector<KeyValue> stored = QUELM_TRY(backend.scan(p));
  ops.reserve(ops.size() + stored.size());
  for (auto& [key, value] : stored) ops.push_back(BackendWriteOp::del(p, std::move(key)));
  return ok();
}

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

Result<ExpectedTextIndexEntries> expected_text_index_entries(const StorageEngine& engine,
                                                             const std::optional<std::string>& namespace_filter) {
  const std::vector<UnifiedNode> nodes = QUELM_TRY(engine.scan_nodes());
  ExpectedTextIndexEntries expected;
  TextIndexBuilder builder;
  std::vector<BackendWriteOp> ops;
  auto take = [&] {
    for (BackendWriteOp& op : ops) {
      auto& put = std::get<BackendWriteOp::Put>(op.op);
      expected.entries.insert_or_assign(std::move(put.key), std::move(put.value));
    }
    ops.clear();
  };
  for (const UnifiedNode& node : nodes) {
    ++expected.records_scanned;
    const std::optional<MemoryRecord> record = memory_record_from_node_inner(node, false);
    if (!record || (namespace_filter && record->namespace_ != *namespace_filter)) continue;
    expected.namespaces.insert(record->namespace_);
    builder.add(*record, ops);
    take();
  }
  builder.finish(ops);
  take();
  static_cast<TextIndexCounts&>(expected) = builder.counts();
  return expected;
}

namespace {

// The bodies of the three rebuilds, run with the writer lock held.

Result<TextIndexRebuildReport> rebuild_text_index_locked(const StorageEngine& engine) {
  const Clock::time_point start = Clock::now();
  StorageBackend& backend = engine.partitions();
  TextStatsCaches& cache = engine.text_stats_caches();
  clear_text_stats_caches(cache);

  std::vector<BackendWriteOp> ops;
  QUELM_TRY(append_partition_deletes(backend, BackendPartition::TextIndex, ops));
  const std::vector<UnifiedNode> nodes = QUELM_TRY(engine.scan_nodes());
  TextIndexBuilder builder;
  for (const UnifiedNode& node : nodes) {
    if (std::optional<MemoryRecord> record = memory_record_from_node_inner(node, false)) builder.add(*record, ops);
  }
  builder.finish(ops);
  if (!ops.empty()) {
    QUELM_TRY(write_backend_batch(backend, engine.read_only(), std::move(ops)));
    clear_text_stats_caches(cache);
  }
  const TextIndexCounts& c = builder.counts();
  QUELM_TRY(write_text_index_state(backend, engine.read_only(), fresh_text_index_state(c)));

  const TextIndexRebuildReport report{c, ms_since(start)};
  metrics::raise_to_max(metrics::LAST_TEXT_INDEX_REBUILD_MS, report.duration_ms);
  metrics::add(metrics::TEXT_POSTINGS_WRITTEN_TOTAL, report.posting_entries);
  return report;
}

Result<DerivedIndexRebuildReport> rebuild_derived_indexes_locked(const StorageEngine& engine) {
  const Clock::time_point start = Clock::now();
  StorageBackend& backend = engine.partitions();

  std::vector<BackendWriteOp> ops;
  QUELM_TRY(append_partition_deletes(backend, BackendPartition::NamespaceIndex, ops));
  QUELM_TRY(append_partition_deletes(backend, BackendPartition::PayloadIndex, ops));
  const std::vector<UnifiedNode> nodes = QUELM_TRY(engine.scan_nodes());
  DerivedIndexRebuildReport report;
  for (const UnifiedNode& node : nodes) {
    const std::optional<MemoryRecord> record = memory_record_from_node_inner(node, true);
    if (!record) continue;
    append_ops(ops, QUELM_TRY(derived_put_ops(*record)));
    report.payload_entries += payload_key_count(*record);
    ++report.record_count;
    ++report.namespace_entries;
  }
  if (!ops.empty()) QUELM_TRY(write_backend_batch(backend, engine.read_only(), std::move(ops)));
  const DerivedIndexState state{kDerivedIndexStateVersion, unix_ms_now(), report.record_count,
                                report.namespace_entries, report.payload_entries};
  QUELM_TRY(write_derived_index_state(backend, engine.read_only(), state));

  report.duration_ms = ms_since(start);
  metrics::raise_to_max(metrics::LAST_DERIVED_REBUILD_MS, report.duration_ms);
  return report;
}

Result<SparseIndexRebuildReport> rebuild_sparse_index_locked(const StorageEngine& engine) {
  const Clock::time_point start = Clock::now();
  StorageBackend& backend = engine.partitions();

  const std::vector<KeyValue> stored = QUELM_TRY(backend.scan(BackendPartition::SparseIndex));
  const std::vector<UnifiedNode> nodes = QUELM_TRY(engine.scan_nodes());
  std::vector<MemoryRecord> live;
  for (const UnifiedNode& node : nodes) {
    if (std::optional<MemoryRecord> record = memory_record_from_node_inner(node, true)) live.push_back(std::move(*record));
  }
  const SparseIndexState state = QUELM_TRY(commit_sparse_index_rebuild(
      backend, engine.read_only(), plan_sparse_index_rebuild(stored, live), unix_ms_now()));
  return SparseIndexRebuildReport{state.record_count, state.posting_count, ms_since(start)};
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
  QUELM_TRY(rebuild_derived_indexes_locked(engine));
  QUELM_TRY(rebuild_text_index_locked(engine));
  QUELM_TRY(rebuild_sparse_index_locked(engine));
  return ok();
}

}  // namespace quelm
