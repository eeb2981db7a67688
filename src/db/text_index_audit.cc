/*
 * Checks the stored text index against the entries the records imply, and rebuilds it on request.
 * Both audits run through run_text_audit: tally_audit takes the writer lock, streams the expected
 * entries into an AuditTally, lets it scan the stored ones, then judges the state record. The
 * shallow audit compares keys alone, while the deep one also compares values and sorts the
 * differences by kind. One report is passed down by reference and filled on the way, and the
 * verdict is drawn from it last. Repair does not audit first; it goes straight to a rebuild.
 */
#include "db/text_index_audit.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "db/embedded.h"
#include "db/log_targets.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/validation.h"
#include "model/metrics.h"

namespace quelm {

// The first check that fails names the status. A failed load becomes a status too, not an error,
// so the audit still finishes and reports it.
TextIndexStateAuditStatus text_index_state_audit_status(const StorageBackend& backend,
                                                        const TextIndexCounts& expected,
                                                        const std::optional<std::string>& namespace_filter) {
  Result<std::optional<TextIndexState>> loaded = load_text_index_state(backend);
  if (!loaded) return {false, "decode_error: " + loaded.error().message()};
  if (!*loaded) return {false, "missing"};
  const TextIndexState& s = **loaded;
  if (!text_index_state_matches_spec(s)) return {false, "incompatible"};
  // The values are matched to the fields by position, so their order must follow the declaration
  // of TextIndexCounts, here and in tally_audit.
  const TextIndexCounts stored{s.record_count, s.posting_entries, s.doc_stats_entries, s.term_stats_entries,
                               s.namespace_stats_entries};
  // The state's counts cover the whole index, while a filtered audit expects those of one
  // namespace: with two namespaces of 10 records each, 20 would be held against 10. The counts are
  // therefore compared only without a filter.
  if (namespace_filter || stored == expected) return {true, "current"};
  return {false, "count_mismatch"};
}

// The form of the key chooses the decoder, and readable means only that the value decodes, not
// that it is right. A stats key of unknown form has no decoder and counts as unreadable.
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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return false;
}

namespace {

using AuditClock = std::chrono::steady_clock;

// Expected entries looked up per batch: what the audit holds of them at once.
constexpr size_t kAuditLookupBatch = 4096;

// Compares one expected value with the stored one that differs from it, by the key's form.
void classify_value_difference(std::string_view key, std::string_view expected, std::string_view actual,
                               TextIndexAuditReport& r) {
  switch (text_key_kind(key)) {
    case TextKeyKind::DocStats: {
      auto a = decode_doc_stats(expected), b = decode_doc_stats(actual);
      // The bytes are already known to differ, so equal lengths mean the difference lies elsewhere
      // and it counts as a logical corruption. Lengths 7 and 9 count as a length error instead.
      // Term statistics below are treated the same way by df.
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
      // One posting can add to two counters: expected tf 2 at positions 3 and 8, stored tf 1 at
      // position 3, is both a position and a tf error. The kinds can thus add up to more than
      // value_mismatches.
      const bool positions_differ = a->positions != b->positions;
      const bool tf_differs = a->tf != b->tf;
      if (positions_differ) ++r.position_errors;
      if (tf_differs) ++r.tf_errors;
      if (!positions_differ && !tf_differs) ++r.logical_corruptions;
      return;
    }
  }
}

// The audit's counts, taken without holding the expected or the stored entries: the expected
// ones are looked up in the partition a batch at a time as the records yield them (missing,
// or found and, deep, compared), then the stored ones in scope are counted as they stream
// past. The expected keys are distinct, so the stored keys no record implies are the stored
// ones less those found, and the unreadable among them the unreadable stored ones less those
// met under an expected key.
class AuditTally {
 public:
  // The backend and the report are held by reference and must outlive the tally.
  AuditTally(const StorageBackend& backend, bool deep, TextIndexAuditReport& r)
      : backend_(backend), deep_(deep), r_(r) {}

  // Moves the keys and values out of the caller's operations, each of which must be a put, as
  // std::get throws on another alternative.
  Status add(std::vector<BackendWriteOp>& entries) {
    for (BackendWriteOp& op : entries) {
      auto& put = std::get<BackendWriteOp::Put>(op.op);
      pending_.emplace_back(std::move(put.key), std::move(put.value));
    }
    // Tested once per call, after all its entries are in, so a batch may exceed the limit: 4,000
    // pending and 300 more make one look-up of 4,300.
    if (pending_.size() >= kAuditLookupBatch) return look_up();
    return ok();
  }

  // Looks up what add() left pending; then counts the stored entries in scope.
  Status finish(const std::optional<std::string>& namespace_) {
    // The last partial batch must be looked up first, because the subtractions below need the
    // final found_ and unreadable_found_.
    QUELM_TRY(look_up());
    std::unique_ptr<KeyValueIterator> it =
        QUELM_TRY(backend_.scan_prefix_iter(BackendPartition::TextIndex, ""));
    uint64_t unreadable_stored = 0;
    while (std::optional<Result<KeyValue>> item = it->next()) {
      const KeyValue kv = QUELM_TRY(std::move(*item));
      if (namespace_ && !text_index_key_belongs_to_namespace(kv.first, *namespace_)) continue;
      ++r_.actual_entries;
      if (deep_ && !text_index_value_readable(kv.first, kv.second)) ++unreadable_stored;
    }
    // With 10 stored entries in scope and 8 found, 2 are unexpected. The minimum keeps the
    // unsigned subtraction from wrapping below zero.
    r_.unexpected_entries = r_.actual_entries - std::min(found_, r_.actual_entries);
    // compare() has already counted the unreadable values under expected keys, so only the rest
    // are added: of 5 unreadable stored values, 2 met there, 3 are added.
    if (deep_) r_.unreadable_entries += unreadable_stored - std::min(unreadable_found_, unreadable_stored);
    return ok();
  }

 private:
  Status look_up() {
    if (pending_.empty()) return ok();
    std::vector<std::string> keys;
    keys.reserve(pending_.size());
    // The keys are copied, not moved, since pending_ is walked again below beside the answer.
    for (const auto& [key, value] : pending_) keys.push_back(key);
    const std::vector<KeyValue> stored = QUELM_TRY(backend_.get_many(BackendPartition::TextIndex, keys));
    size_t next = 0;  // the stored pairs come in request order, the absent keys left out
    for (const auto& [key, expected] : pending_) {
      ++r_.expected_entries;
      // A mismatch leaves next where it is. For requested keys a, b, c and stored a, c, key b
      // meets c and is missing, then c meets the same pair and is found.
      if (next == stored.size() || stored[next].first != key) {
        ++r_.missing_entries;
        continue;
      }
      ++found_;
      const std::string& actual = stored[next++].second;
      if (deep_ && actual != expected) compare(key, expected, actual);
    }
    pending_.clear();
    return ok();
  }

  // An unreadable value counts both as a mismatch and as unreadable, but is not classified, as
  // that needs both sides decoded.
  void compare(std::string_view key, std::string_view expected, std::string_view actual) {
    ++r_.value_mismatches;
    if (text_index_value_readable(key, actual)) {
      classify_value_difference(key, expected, actual, r_);
      return;
    }
    ++r_.unreadable_entries;
    ++unreadable_found_;
  }

  const StorageBackend& backend_;
  bool deep_;
  TextIndexAuditReport& r_;
  // Keys with their expected values, in the order they will be requested; look_up() relies on that
  // order to pair them with the answer.
  std::vector<std::pair<std::string, std::string>> pending_;
  // Expected keys present in the partition, whatever their values.
  uint64_t found_ = 0;
  uint64_t unreadable_found_ = 0;
};

// Counts both sides under one hold of the writer lock, so that a write that lands meanwhile
// shows in the records and the partition or in neither, and judges the state record against
// the counts the records imply.
Status tally_audit(const Embedded& db, const std::optional<std::string>& namespace_, bool deep,
                   TextIndexAuditReport& r) {
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  if (namespace_) QUELM_TRY(validate_namespace(*namespace_));
  // Held until return, so the state record is read under the same hold as the entries it is judged
  // against.
  const std::unique_lock writer = engine->lock_derived_index_writer();
  AuditTally tally(engine->partitions(), deep, r);
  const TextIndexExpectation e = QUELM_TRY(stream_expected_text_index_entries(
      *engine, namespace_, [&tally](std::vector<BackendWriteOp>& entries) { return tally.add(entries); }));
  QUELM_TRY(tally.finish(namespace_));
  const TextIndexCounts counts{e.record_count, e.posting_entries, e.doc_stats_entries, e.term_stats_entries,
                               e.namespace_stats_entries};
  const TextIndexStateAuditStatus state = text_index_state_audit_status(engine->partitions(), counts, namespace_);
  r.namespaces_audited.assign(e.namespaces.begin(), e.namespaces.end());
  r.records_scanned = e.records_scanned;
  r.state_valid = state.valid;
  r.state_status = state.status;
  return ok();
}

Result<TextIndexAuditReport> run_text_audit(const Embedded& db, const std::optional<std::string>& namespace_,
                                            bool deep) {
  const AuditClock::time_point start = AuditClock::now();
  TextIndexAuditReport r;
  // On failure the partly filled report is dropped and neither audit metric moves.
  if (Status tallied = tally_audit(db, namespace_, deep, r); !tallied) {
    log_error(kTextAuditTarget, deep ? "audit_text_index_deep failed" : "audit_text_index failed",
              {{"error", tallied.error().message()}});
    return fail(std::move(tallied).error());
  }
  r.namespace_filter = namespace_;
  // A namespace that yielded nothing to audit is still named in the report when it was asked for.
  if (r.namespaces_audited.empty() && namespace_) r.namespaces_audited.push_back(*namespace_);
  if (deep) {
    r.deep_audit = true;
    // An invalid state counts as one mismatch: 1 missing entry, 2 differing values and a bad state
    // make 4. Unreadable entries are not added, as each is already a value mismatch or an
    // unexpected entry.
    r.mismatches = r.missing_entries + r.value_mismatches + r.unexpected_entries + (r.state_valid ? 0 : 1);
    r.passed = r.mismatches == 0;
  } else {
    r.mismatches = r.missing_entries + r.unexpected_entries;
    // Here the state is left out of the count but still needed to pass, so a shallow audit can
    // fail with 0 mismatches.
    r.passed = r.mismatches == 0 && r.state_valid;
  }
  r.status = r.passed ? "ok" : "repair_recommended";
  metrics::add(metrics::TEXT_CONSISTENCY_AUDITS_TOTAL, 1);
  if (!r.passed) metrics::add(metrics::TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL, 1);
  const auto elapsed = AuditClock::now() - start;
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
  // Counts attempts, including those that fail below; a read-only refusal has already returned.
  metrics::add(metrics::TEXT_INDEX_REPAIRS_TOTAL, 1);
  // The lambda gives QUELM_TRY a scope to return from, so a failure to get the engine and a failed
  // rebuild reach the same logging below.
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
