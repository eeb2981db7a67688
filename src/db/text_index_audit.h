// The audit and repair of the text index: the stored entries of partition text_index and its
// state record compared with what the stored records imply (expected_text_index_entries), by
// keys alone or by keys and values, and the repair, which is the full text rebuild.
//
// The audits only read, and hold neither side whole: the expected entries are looked up in
// the partition a batch at a time as the records' pages yield them, and the stored entries are
// counted as they stream past. A database passes when no expected key is missing, no stored key is
// unexpected, the state record is valid and, for the deep audit, every value is what it should
// be; otherwise the report recommends a repair.
//
// Thread-safety: all may run beside any other operation of the handle. The audits hold the
// engine's derived-index writer lock from their read of the records to their scan of the
// partition, so a write that lands meanwhile shows on both sides or on neither and a
// consistent database never reports a false difference. The repair locks as the rebuild does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/index_rebuild.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

class Embedded;

// The verdict on the stored text-index state: valid with "current", or not valid with
// "missing", "incompatible", "count_mismatch" or "decode_error: {message}".
struct TextIndexStateAuditStatus {
  bool valid = false;
  std::string status;
  friend bool operator==(const TextIndexStateAuditStatus&, const TextIndexStateAuditStatus&) = default;
};

// Loads the state: a load error is "decode_error: ...", none "missing", a state of another
// tokeniser or layout "incompatible"; with a namespace filter a compatible state is "current"
// without its counts compared, else its five counts must equal `expected` ("count_mismatch").
// Never fails.
TextIndexStateAuditStatus text_index_state_audit_status(const StorageBackend& backend,
                                                        const TextIndexCounts& expected,
                                                        const std::optional<std::string>& namespace_filter);

// Whether the value decodes by the decoder its key's form chooses (posting, document, term or
// namespace statistics); a statistics key of no known form is unreadable.
bool text_index_value_readable(std::string_view key, std::string_view value);

struct TextIndexAuditReport {
  uint32_t schema_version = kTextIndexSchemaVersion;
  std::string tokenizer{kTextTokenizerName};
  uint32_t tokenizer_version = kTextTokenizerVersion;
  std::string key_format{kTextKeyFormat};
  std::optional<std::string> namespace_filter;
  std::vector<std::string> namespaces_audited;  // ascending; the filter alone when none was met
  uint64_t records_scanned = 0;
  uint64_t expected_entries = 0;
  uint64_t actual_entries = 0;  // in scope
  uint64_t missing_entries = 0;
  uint64_t unexpected_entries = 0;
  uint64_t value_mismatches = 0;    // deep only
  uint64_t unreadable_entries = 0;  // deep only
  uint64_t mismatches = 0;          // missing + unexpected (+ value mismatches + an invalid state, deep)
  bool deep_audit = false;
  uint64_t position_errors = 0;  // deep only, as the four below
  uint64_t tf_errors = 0;
  uint64_t df_errors = 0;
  uint64_t doc_len_errors = 0;
  uint64_t logical_corruptions = 0;  // values that differ where no finer class does
  bool state_valid = false;
  std::string state_status;
  uint64_t duration_ms = 0;
  bool passed = false;
  std::string status;  // "ok" when passed, else "repair_recommended"
  friend bool operator==(const TextIndexAuditReport&, const TextIndexAuditReport&) = default;
};

// Keys only: value differences are not looked at. A closed handle, an invalid namespace (before
// any read), the records' read or the partition scan fail the audit; a failed audit counts
// nothing, a finished one adds to TEXT_CONSISTENCY_AUDITS_TOTAL and, when it did not pass, to
// TEXT_CONSISTENCY_AUDIT_FAILURES_TOTAL.
Result<TextIndexAuditReport> audit_text_index(const Embedded& db,
                                              const std::optional<std::string>& namespace_);

// Keys and values: a value that differs counts in value_mismatches and then in one class
// (unreadable; doc_len or df errors; position and tf errors, both possible; else a logical
// corruption), and an unexpected entry also as unreadable when it is.
Result<TextIndexAuditReport> audit_text_index_deep(const Embedded& db,
                                                   const std::optional<std::string>& namespace_);

struct TextIndexRepairReport {
  uint64_t record_count = 0;
  uint64_t posting_entries = 0;
  uint64_t doc_stats_entries = 0;
  uint64_t term_stats_entries = 0;
  uint64_t namespace_stats_entries = 0;
  uint64_t duration_ms = 0;
  bool success = false;
};

// The text rebuild. A read-only handle is refused (Validation "read_only") before
// TEXT_INDEX_REPAIRS_TOTAL grows; otherwise the counter grows before the rebuild, so failed
// repairs count too.
Result<TextIndexRepairReport> repair_text_index(const Embedded& db);

}  // namespace quelm
