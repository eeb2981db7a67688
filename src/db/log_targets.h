/*
 * Defines compile-time string views, inline so that several source files can include them and
 * share one object each; a call site passes the constant, so changing a text here changes the
 * target of each message logged through it.
 */
#pragma once

// The log targets of the database layer's messages, one definition each.

#include <string_view>

namespace quelm {

inline constexpr std::string_view kDerivedIndexWriterTarget = "quelm::db::derived_index_writer";
inline constexpr std::string_view kEmbeddedTarget = "quelm::embedded";
inline constexpr std::string_view kIndexKeyFitTarget = "quelm::db::index_key_fit";
inline constexpr std::string_view kIndexCurrencyTarget = "quelm::db::index_currency";
inline constexpr std::string_view kRecordApiTarget = "quelm::db::record_api";
inline constexpr std::string_view kRecordTarget = "quelm::db::record";
inline constexpr std::string_view kRecordListingTarget = "quelm::db::record_listing";
// Put batch logs both its start and its failure under this target, and also hands it to
// rebuild_after_failed_chunk.
inline constexpr std::string_view kPutBatchTarget = "quelm::db::put_batch";
inline constexpr std::string_view kBulkImportTarget = "quelm::db::bulk_import";
inline constexpr std::string_view kExpiryPurgeTarget = "quelm::db::expiry_purge";
inline constexpr std::string_view kExportImportTarget = "quelm::db::export_import";
inline constexpr std::string_view kSearchTarget = "quelmdb::search";
inline constexpr std::string_view kTextAuditTarget = "quelm::db::text_index_audit";
inline constexpr std::string_view kTextStatsTarget = "quelm::db::text_stats";

}  // namespace quelm
