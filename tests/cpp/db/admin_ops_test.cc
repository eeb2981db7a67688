// The handle's administration operations: refusals on read-only and closed handles, the order
// of the rebuilds behind rebuild_index, the paging of reindex_hnsw_from_text and the key order
// of the operational metrics.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/log.h"
#include "db/admin_ops.h"
#include "record_api_test_util.h"

namespace quelm::testing::admin_ops_test {
namespace {

using Call = FailingBackend::Call;

// The five state-changing operations, each reduced to its error (none on success).
struct AdminOp {
  const char* name;
  // Taking the handle as a parameter lets one table run against read-only, closed and open handles
  // alike.
  std::function<std::optional<Error>(const Embedded&)> run;
};

// The operations return different result types; keeping only the error lets them share one
// signature.
template <typename R>
std::optional<Error> error_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Built on the first call and then shared, so callers may hold the reference for the rest of the
// run.
const std::vector<AdminOp>& state_changing_ops() {
  static const std::vector<AdminOp> ops = {
      {"flush", [](const Embedded& h) { return error_of(h.flush()); }},
      {"compact_wal", [](const Embedded& h) { return error_of(h.compact_wal()); }},
      {"compact_layout", [](const Embedded& h) { return error_of(h.compact_layout()); }},
      {"rebuild_index", [](const Embedded& h) { return error_of(h.rebuild_index()); }},
      {"reindex_hnsw_from_text", [](const Embedded& h) { return error_of(h.reindex_hnsw_from_text("main", 10)); }},
  };
  return ops;
}

// Returns void because ASSERT_TRUE needs that. A failed put leaves only this helper; the calling
// test goes on.
void put_records(const Embedded& h, int n) {
  for (int i = 0; i < n; ++i) {
    MemoryInput in = input_of("main", fmt::format("k{}", i), fmt::format("word{} shared", i));
    // Record i gets sparse dimension i + 1, so that the sparse index has entries to lose and
    // rebuild, as the text and namespace indexes do.
    in.sparse_vector = std::map<uint32_t, float>{{uint32_t(i + 1), 0.5f}};
    ASSERT_TRUE(h.put(in).has_value());
  }
}

TEST(AdminOpsTest, ReadOnlyAndClosedHandles) {
  RecordHandle h = open_record_handle();
  // The records go in through the writable handle, before the read-only one is opened.
  put_records(*h, 2);
  Embedded ro = reopen_read_only(h);

  for (const AdminOp& op : state_changing_ops()) {
    SCOPED_TRACE(op.name);
    const std::optional<Error> e = op.run(ro);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(),
              "Validation error on read_only: this operation is not available when QuelmDB is opened read-only");
  }
  // Across the three checks in this test the last flag is set only for the read-only handle, and
  // the first is clear only for the in-memory backend.
  EXPECT_EQ(ro.capabilities(), (Capabilities{true, true, true, true}));
  EXPECT_EQ(ro.operational_metrics().hnsw_nodes_count, metrics::LAST_HNSW_NODES_COUNT.load());

  ro.close();  // a read-only close only warns about its refused flush
  for (const AdminOp& op : state_changing_ops()) {
    SCOPED_TRACE(op.name);
    const std::optional<Error> e = op.run(ro);
    ASSERT_TRUE(e.has_value());  // the read-only refusal still comes first
    // Had the closed check come first, the message would be "Engine not initialized", as for the
    // writable handle below.
    EXPECT_NE(e->message().find("read_only"), std::string::npos);
  }

  // A closed writable handle: NotInitialized from every state changer; the two readers answer.
  RecordHandle w = open_record_handle();
  w->close();
  for (const AdminOp& op : state_changing_ops()) {
    SCOPED_TRACE(op.name);
    const std::optional<Error> e = op.run(*w);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "Engine not initialized");
  }
  EXPECT_EQ(w->capabilities(), (Capabilities{true, true, true, false}));
  Config memory;
  memory.backend = BackendKind::InMemory;
  RecordHandle m_handle = open_record_handle(memory);
  EXPECT_EQ(m_handle->capabilities(), (Capabilities{false, true, true, false}));
  metrics::LAST_VOLATILE_CACHE_ENTRIES.store(12345);  // a closed handle must not refresh it
  const OperationalMetrics m = w->operational_metrics();
  EXPECT_EQ(m.volatile_cache_entries, 12345u);
  // With no engine to ask, the answer is just the process-wide counters passed through the same
  // conversion.
  EXPECT_EQ(m, operational_metrics_from(metrics::snapshot()));
  EXPECT_EQ(m.volatile_cache_cap_bytes, 0u);
  EXPECT_FALSE(m.jemalloc_allocated_bytes || m.jemalloc_active_bytes || m.jemalloc_metadata_bytes ||
               m.jemalloc_resident_bytes || m.jemalloc_mapped_bytes || m.jemalloc_retained_bytes);
}

TEST(AdminOpsTest, MaintenanceOnAnOpenHandle) {
  RecordHandle h = open_record_handle();
  EXPECT_EQ(h->compact_layout().value(), 0u);  // no vectors
  put_records(*h, 3);
  EXPECT_TRUE(h->flush().has_value());
  EXPECT_TRUE(h->compact_wal().has_value());
  const Result<IndexRebuildReport> report = h->rebuild_index();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->success);
  metrics::LAST_VOLATILE_CACHE_ENTRIES.store(12345);  // an open handle refreshes the gauges
  EXPECT_NE(h->operational_metrics().volatile_cache_entries, 12345u);
}

// Each rebuild of rebuild_index restores what was wiped from its partition; a failing one is
// the result, the rebuilds before it stay done and the ones after it do not run.
TEST(AdminOpsTest, RebuildIndexRunsItsRebuildsInOrder) {
  // Listed in the order the rebuilds run, which is also the order of the flags in each case's
  // restored. With a text fault the flags are true, false, false: namespace is already rebuilt,
  // text fails, and sparse is never started.
  const BackendPartition wiped[] = {BackendPartition::NamespaceIndex, BackendPartition::TextIndex,
                                    BackendPartition::SparseIndex};
  struct Case {
    const char* name;
    std::optional<BackendPartition> failing;  // its batch writes fail
    std::vector<bool> restored;               // per wiped partition
  };
  const Case cases[] = {
      {"none fails", std::nullopt, {true, true, true}},
      {"namespace fails", BackendPartition::NamespaceIndex, {false, false, false}},
      {"text fails", BackendPartition::TextIndex, {true, false, false}},
      {"sparse fails", BackendPartition::SparseIndex, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordHandle h = open_record_handle();
    put_records(*h, 3);
    for (BackendPartition p : wiped) {
      // The entries are collected before the first delete, so the scan is not disturbed by its own
      // removals. The wipe goes to the inner backend, and the fault is installed only afterwards.
      const std::vector<KeyValue> entries = h.backend->inner().scan(p).value();
      for (const KeyValue& kv : entries) {
        ASSERT_TRUE(h.backend->inner().del(p, kv.first).has_value());
      }
    }
    if (c.failing) {
      // Only batch writes to the chosen partition fail; nullopt lets the call through. The
      // partition is captured by value, so the hook does not depend on the case.
      h.backend->fault = [p = *c.failing](Call call, BackendPartition part, std::string_view) -> std::optional<Error> {
        if (call == Call::WriteBatch && part == p) return Error::io_other("injected fault");
        return std::nullopt;
      };
    }
    const Result<IndexRebuildReport> r = h->rebuild_index();
    EXPECT_EQ(r.has_value(), !c.failing.has_value());
    if (!r) {
      EXPECT_NE(r.error().message().find("injected fault"), std::string::npos);
    }
    h.backend->clear_failures();
    for (size_t i = 0; i < std::size(wiped); ++i) {
      // A partition counts as restored when it holds at least one entry; the contents are not
      // compared.
      EXPECT_EQ(!h.backend->inner().scan(wiped[i]).value().empty(), c.restored[i]) << i;
    }
  }
}

TEST(AdminOpsTest, ReindexPageSizeIsClamped) {
  // A missing size means 1000, and a given one is held between 1 and 1000: 0 becomes 1 and 5000
  // becomes 1000.
  const std::pair<std::optional<uint64_t>, uint64_t> cases[] = {
      {std::nullopt, 1000}, {0, 1}, {1, 1}, {7, 7}, {1000, 1000}, {5000, 1000}};
  for (const auto& [given, expected] : cases) EXPECT_EQ(reindex_page_size(given), expected);
}

// The listing reads by pages of the clamped size in one walk of the namespace index, whatever
// the page (paging through list() walked it again from the start for every page), and the
// completion event reports the total, over three records.
TEST(AdminOpsTest, ReindexListsThenRebuilds) {
  RecordHandle h = open_record_handle();
  put_records(*h, 3);
  // Size 0 is clamped to 1 and 2 stays 2, so three records need more than one page; the absent
  // size and 5000 both become 1000 and fit them in one. The walk count must be 1 either way.
  for (const std::optional<uint64_t> page_size : {std::optional<uint64_t>(0), std::optional<uint64_t>(2),
                                                  std::optional<uint64_t>(), std::optional<uint64_t>(5000)}) {
    SCOPED_TRACE(page_size.value_or(99999));
    int walks = 0;
    // The hook only counts and never fails a call. It refers to the local walks, so it must not be
    // used after this pass of the loop.
    h.backend->fault = [&walks](Call call, BackendPartition p, std::string_view) -> std::optional<Error> {
      if (p == BackendPartition::NamespaceIndex && (call == Call::ScanPrefix || call == Call::Scan)) ++walks;
      return std::nullopt;
    };
    // Must exist before the reindex runs, or the completion event would be missed.
    ScopedLogCapture capture;
    const Result<IndexRebuildReport> r = h->reindex_hnsw_from_text("main", page_size);
    h.backend->clear_failures();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(walks, 1);
    const std::vector<LogEvent> done = capture.find("reindex_hnsw_from_text completed");
    ASSERT_EQ(done.size(), 1u);
    std::map<std::string, std::string> fields;
    // Indexing by key makes the checks independent of field order; a missing field reads as an
    // empty string and fails the comparison.
    for (const LogField& f : done[0].fields) fields[f.key] = f.value;
    EXPECT_EQ(fields["total_found"], "3");
    EXPECT_EQ(fields["namespace"], "main");
  }
}

TEST(AdminOpsTest, ReindexRefusesABadNamespaceBeforeAnyRead) {
  RecordHandle h = open_record_handle();
  int calls = 0;
  // Installed after the handle is open, so the backend calls made while opening do not count.
  h.backend->fault = [&calls](Call, BackendPartition, std::string_view) -> std::optional<Error> {
    ++calls;
    return std::nullopt;
  };
  // The '!' is outside the allowed characters, and the refusal must come before any backend call,
  // hence the zero below.
  const Result<IndexRebuildReport> r = h->reindex_hnsw_from_text("bad!ns", std::nullopt);
  h.backend->clear_failures();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Validation error on namespace: namespace may contain only A-Z, a-z, 0-9, '.', '_', '/', '-'");
  EXPECT_EQ(calls, 0);
}

TEST(AdminOpsTest, OperationalMetricsKeysInOrder) {
  const std::vector<std::string_view> golden = {
      "startup_ms", "wal_replay_ms", "wal_records_replayed", "ann_rebuild_ms", "ann_rebuild_scanned_nodes",
      "derived_rebuild_ms", "text_index_rebuild_ms", "text_postings_written", "text_index_repairs",
      "text_lexical_queries", "text_lexical_query_ms", "text_candidates_scored", "text_consistency_audits",
      "text_consistency_audit_failures", "hybrid_query_ms", "hybrid_candidates_fused", "planner_hybrid_queries",
      "planner_text_only_queries", "planner_vector_only_queries", "records_exported", "records_imported",
      "import_errors", "derived_prefix_scans", "derived_full_scan_fallbacks", "process_rss_bytes",
      "process_virtual_bytes", "hnsw_nodes_count", "hnsw_logical_bytes", "mmap_resident_bytes",
      "volatile_cache_entries", "volatile_cache_cap_bytes", "jemalloc_allocated_bytes", "jemalloc_active_bytes",
      "jemalloc_metadata_bytes", "jemalloc_resident_bytes", "jemalloc_mapped_bytes", "jemalloc_retained_bytes",
      "index_routing_hnsw", "index_routing_ivf", "index_routing_flat", "deferred_links_waiting",
      "deferred_links_ms"};
  const auto fields = OperationalMetrics{}.fields();
  ASSERT_EQ(fields.size(), kOperationalMetricsFieldCount);
  // Keys are compared by position, so two swapped fields fail even though both keys are present.
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(fields[i].first, golden[i]) << i;
}

// Every counted field reads the counter whose report key it carries: each counter gets its own
// value, so a field wired to a neighbour shows.
TEST(AdminOpsTest, OperationalMetricsReadTheirOwnCounters) {
  // The two macro lists expand to one assignment per counter, giving 100, 101, 102 and so on. The
  // presence flag is not numbered here; the loop below sets it both ways.
  metrics::MetricsSnapshot s;
  uint64_t next = 100;
#define QUELM_ADMIN_TEST_SET(name) s.name = next++;
  QUELM_METRICS_BEFORE_FLAG(QUELM_ADMIN_TEST_SET)
  QUELM_METRICS_AFTER_FLAG(QUELM_ADMIN_TEST_SET)
#undef QUELM_ADMIN_TEST_SET
  std::map<std::string, uint64_t> by_key;
  // The expected values are looked up through the report key, not by position, so this check does
  // not rely on the order of the fields.
  for (const auto& [name, value] : s.named_values()) by_key[metrics::report_key(name)] = value;

  for (bool present : {false, true}) {
    // The resident-bytes counter holds a number in both passes, but the field may show it only
    // when the flag is set.
    s.LAST_MMAP_RESIDENT_BYTES_PRESENT = present;
    const OperationalMetrics m = operational_metrics_from(s);
    for (const auto& [key, value] : m.fields()) {
      SCOPED_TRACE(key);
      if (key == "volatile_cache_cap_bytes") {
        // This field has to be 0 although every numbered counter is at least 100, so it cannot
        // have been read from one of them.
        EXPECT_EQ(value, 0u);
      } else if (key.starts_with("jemalloc_") || (key == "mmap_resident_bytes" && !present)) {
        // A snapshot alone leaves the jemalloc fields unset, which is distinct from reporting 0.
        EXPECT_FALSE(value.has_value());
      } else {
        // Checked first because operator[] would insert a 0 for an unknown key and hide that the
        // field has no counter.
        ASSERT_TRUE(by_key.contains(std::string(key)));
        EXPECT_EQ(value, by_key[std::string(key)]);
      }
    }
  }
}

}  // namespace
}  // namespace quelm::testing::admin_ops_test
