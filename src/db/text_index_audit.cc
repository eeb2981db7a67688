#include "db/text_index_audit.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/log.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/validation.h"
#include "model/metrics.h"

namespace quelm {

TextIndexStateAuditStatus text_index_state_audit_status(const StorageBackend& backend,
                                                        const TextIndexCounts& expected,
                                                        const std::optional<std::string>& namespace_filter) {
  Result<std::optional<TextIndexState>> loaded = load_text_index_state(backend);
  if (!loaded) return {false, "decode_error: " + loaded.error().message()};
  if (!*loaded) return {false, "missing"};
  const TextIndexState& s = **loaded;
  if (!text_index_state_matches_spec(s)) return {false, "incompatible"};
  const TextIndexCounts stored{s.record_count, s.posting_entries, s.doc_stats_entries, s.term_stats_entries,
                               s.namespace_stats_entries};
  if (namespace_filter || stored == expected) return {true, "current"};
  return {false, "count_mismatch"};
}

bool text_index_value_readable(std::string_view key, std::string_view value) {
  switch (text_key_kind(key)) {
    case TextKeyKind::Posting:
      return decode_posting(value).has_value();
    case TextKeyKind::DocStats:
      return decode_doc_stats(value).has_value();
    case TextKeyKind::TermStats:
      return decode_term_stats(value).has_value();
    case TextKeyKind::NamespaceStats:
      return decode_namespace_stats(value).has_value();
    case TextKeyKind::UnknownStats:
      return false;
  }
  return false;
}

namespace {

using AuditClock = std::chrono::steady_clock;

// What both audits read: the expected entries, the state verdict and the partition's entries
// in scope, the records and the partition read under one hold of the writer lock.
struct AuditInputs {
  ExpectedTextIndexEntries expected;
  TextIndexStateAuditStatus state;
  std::map<std::string, std::string> actual;
  AuditClock::time_point start;
};

Result<AuditInputs> read_audit_inputs(const Embedded& db, const std::optional<std::string>& namespace_) {
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  if (namespace_) QUELM_TRY(validate_namespace(*namespace_));
  AuditInputs in;
  in.start = AuditClock::now();
  const std::unique_lock writer = engine->lock_derived_index_writer();
  in.expected = QUELM_TRY(expected_text_index_entries(*engine, namespace_));
  const ExpectedTextIndexEntries& e = in.expected;
  in.state = text_index_state_audit_status(engine->partitions(),
                                           {e.record_count, e.posting_entries, e.doc_stats_entries,
                                            e.term_stats_entries, e.namespace_stats_entries},
                                           namespace_);
  std::vector<KeyValue> scanned = QUELM_TRY(engine->partitions().scan(BackendPartition::TextIndex));
  for (KeyValue& kv : scanned) {
    if (namespace_ && !text_index_key_belongs_to_namespace(kv.first, *namespace_)) continue;
    in.actual.emplace_hint(in.actual.end(), std::move(kv.first), std::move(kv.second));
  }
  return in;
}

// Compares one expected value with the stored one that differs from it, by the key's form.
void classify_value_difference(std::string_view key, std::string_view expected, std::string_view actual,
                               TextIndexAuditReport& r) {
  switch (text_key_kind(key)) {
    case TextKeyKind::DocStats: {
      auto a = decode_doc_stats(expected), b = decode_doc_stats(actual);
      if (a && b) ++(a->doc_len == b->doc_len ? r.logical_corruptions : r.doc_len_errors);
      return;
    }
    case TextKeyKind::TermStats: {
      auto a = decode_term_stats(expected), b = decode_term_stats(actual);
      if (a && b) ++(a->df == b->df ? r.logical_corruptions : r.df_errors);
      return;
    }
    case TextKeyKind::NamespaceStats:
    case TextKeyKind::UnknownStats:
      ++r.logical_corruptions;
      return;
    case TextKeyKind::Posting: {
      auto a = decode_posting(expected), b = decode_posting(actual);
      if (!a || !b) return;
      const bool positions_differ = a->positions != b->positions;
      const bool tf_differs = a->tf != b->tf;
      if (positions_differ) ++r.position_errors;
      if (tf_differs) ++r.tf_errors;
      if (!positions_differ && !tf_differs) ++r.logical_corruptions;
      return;
    }
  }
}

void compare_audit_keys(const AuditInputs& in, TextIndexAuditReport& r) {
  for (const auto& [key, value] : in.actual) {
    if (!in.expected.entries.contains(key)) ++r.unexpected_entries;
  }
  for (const auto& [key, value] : in.expected.entries) {
    if (!in.actual.contains(key)) ++r.missing_entries;
  }
  r.mismatches = r.missing_entries + r.unexpected_entries;
  r.passed = r.mismatches == 0 && in.state.valid;
}

void compare_audit_values(const AuditInputs& in, TextIndexAuditReport& r) {
  for (const auto& [key, expected] : in.expected.entries) {
    auto found = in.actual.find(key);
    if (found == in.actual.end()) {
      ++r.missing_entries;
      continue;
    }
    if (found->second == expected) continue;
    ++r.value_mismatches;
    if (!text_index_value_readable(key, found->second)) {
      ++r.unreadable_entries;
      continue;
    }
    classify_value_difference(key, expected, found->second, r);
  }
  for (const auto& [key, value] : in.actual) {
    if (in.expected.entries.contains(key)) continue;
    ++r.unexpected_entries;
    if (!text_index_value_readable(key, value)) ++r.unreadable_entries;
  }
  r.deep_audit = true;
  r.mismatches = r.missing_entries + r.value_mismatches + r.unexpected_entries + (in.state.valid ? 0 : 1);
  r.passed = r.mismatches == 0;
}

Result<TextIndexAuditReport> run_text_audit(const Embedded& db, const std::optional<std::string>& namespace_,
                                            bool deep) {
  Result<AuditInputs> read = read_audit_inputs(db, namespace_);
  if (!read) {
    log_error(kTextAuditTarget, deep ? "audit_text_index_deep failed" : "audit_text_index failed",
              {{"error", read.error().message()}});
    return fail(std::move(read).error());
  }
  const AuditInputs& in = *read;
  TextIndexAuditReport r;
  r.namespace_filter = namespace_;
  r.namespaces_audited.assign(in.expected.namespaces.begin(), in.expected.namespaces.end());
  if (r.namespaces_audited.empty() && namespace_) r.namespaces_audited.push_back(*namespace_);
  r.records_scanned = in.expected.records_scanned;
  r.expected_entries = in.expected.entries.size();
  r.actual_entries = in.actual.size();
  if (deep) {
    compare_audit_values(in, r);
  } else {
    compare_audit_keys(in, r);
  }
  r.state_valid = in.state.valid;
  r.state_status = in.state.status;
  r.status = r.passed ? "ok" : "repair_recommended";
  metrics::add(metrics::TEXT_CONSISTENCY_AUDITS_TOTAL, 1);
  if (!r.passed) metrics::add(metrics::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL, 1);
  const auto elapsed = AuditClock::now() - in.start;
  r.duration_ms = elapsed.count() < 0
                      ? 0
                      : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return r;
}

}  // namespace

Result<TextIndexAuditReport> audit_text_index(const Embedded& db,
                                              const std::optional<std::string>& namespace_) {
  return run_text_audit(db, namespace_, false);
}

Result<TextIndexAuditReport> audit_text_index_deep(const Embedded& db,
                                                   const std::optional<std::string>& namespace_) {
  return run_text_audit(db, namespace_, true);
}

Result<TextIndexRepairReport> repair_text_index(const Embedded& db) {
  if (db.read_only()) {
    Error e =
        Error::validation("read_only", "repair_text_index is not available when QuelmDB is opened read-only");
    log_error(kTextAuditTarget, "repair_text_index failed", {{"error", e.message()}});
    return fail(std::move(e));
  }
  metrics::add(metrics::TEXT_INDEX_REPAIRS_TOTAL, 1);
  Result<TextIndexRebuildReport> rebuilt = [&db]() -> Result<TextIndexRebuildReport> {
    const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
    return rebuild_text_index_with_report(*engine);
  }();
  if (!rebuilt) {
    log_error(kTextAuditTarget, "repair_text_index failed", {{"error", rebuilt.error().message()}});
    return fail(std::move(rebuilt).error());
  }
  const TextIndexRebuildReport& b = *rebuilt;
  return TextIndexRepairReport{b.record_count,
                               b.posting_entries,
                               b.doc_stats_entries,
                               b.term_stats_entries,
                               b.namespace_stats_entries,
                               b.duration_ms,
                               true};
}

}  // namespace quelm
