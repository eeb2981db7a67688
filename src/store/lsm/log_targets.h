/*
 * Gives log calls such as those in merge.cc shared constants to pass as their target; each view
 * points at a string literal, so it stays valid for the whole run.
 */
#pragma once

// The log targets of the tree's messages, one definition each.

#include <string_view>

namespace quelm::store {

inline constexpr std::string_view kAbstractTreeTarget = "runtree::abstract_tree";
inline constexpr std::string_view kBlobFileReaderTarget = "runtree::vlog::blob_file::reader";
inline constexpr std::string_view kBlobTreeTarget = "runtree::blob_tree";
inline constexpr std::string_view kFifoTarget = "runtree::compaction::fifo";
// A merge logs its settings under this target, but its stops and failures under `kWorkerTarget`.
inline constexpr std::string_view kFlavourTarget = "runtree::compaction::flavour";
inline constexpr std::string_view kLeveledTarget = "runtree::compaction::leveled";
inline constexpr std::string_view kWorkerTarget = "runtree::compaction::worker";
inline constexpr std::string_view kIngestTarget = "runtree::tree::ingest";
inline constexpr std::string_view kInnerTreeTarget = "runtree::tree::inner";
inline constexpr std::string_view kRecoveryTarget = "runtree::version::recovery";
inline constexpr std::string_view kSuperVersionTarget = "runtree::version::super_version";
// Also a prefix of the ingest and inner targets, so matching by prefix takes in all three.
inline constexpr std::string_view kTreeTarget = "runtree::tree";
inline constexpr std::string_view kVersionTarget = "runtree::version";

}  // namespace quelm::store
