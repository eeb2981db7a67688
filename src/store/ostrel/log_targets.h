/*
 * Gives the store's log targets as compile-time string views, so that source files logging for one
 * component can share one spelling.
 */
#pragma once

// The log targets of the keyspace store's messages, one definition each.

#include <string_view>

namespace quelm::ostrel {

// Each view points at a string literal, which lives as long as the program, so a view may be kept
// without copying its text.
inline constexpr std::string_view kBatchTarget = "ostrel::batch";
inline constexpr std::string_view kCompactionWorkerTarget = "ostrel::compaction::worker";
inline constexpr std::string_view kDbTarget = "ostrel::db";
inline constexpr std::string_view kFileTarget = "ostrel::file";
inline constexpr std::string_view kFlushWorkerTarget = "ostrel::flush::worker";
inline constexpr std::string_view kJournalRecoveryTarget = "ostrel::journal::recovery";
// The guard's destructor in locked_file.cc spells this text out itself, so a change here must be
// made there too.
inline constexpr std::string_view kLockedFileTarget = "ostrel::locked_file";
inline constexpr std::string_view kPoisonTarget = "ostrel::poison";
inline constexpr std::string_view kRecoveryTarget = "ostrel::recovery";
inline constexpr std::string_view kWorkerPoolTarget = "ostrel::worker_pool";
inline constexpr std::string_view kJournalBatchReaderTarget = "ostrel::journal::batch_reader";
inline constexpr std::string_view kJournalEntryTarget = "ostrel::journal::entry";
inline constexpr std::string_view kJournalManagerTarget = "ostrel::journal::manager";
inline constexpr std::string_view kJournalReaderTarget = "ostrel::journal::reader";
// This text is also the beginning of the other journal targets, so matching by prefix selects
// those as well.
inline constexpr std::string_view kJournalTarget = "ostrel::journal";
inline constexpr std::string_view kJournalWriterTarget = "ostrel::journal::writer";
inline constexpr std::string_view kKeyspaceTarget = "ostrel::keyspace";
inline constexpr std::string_view kMetaKeyspaceTarget = "ostrel::meta_keyspace";

}  // namespace quelm::ostrel
