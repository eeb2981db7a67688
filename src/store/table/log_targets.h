/*
 * Names the log targets as shared constants, so that a message's source is spelled the same
 * wherever it is logged; being inline, they can be included in many source files without duplicate
 * definitions.
 */
#pragma once

// The log targets of table and blob files's messages, one definition each.

#include <string_view>

namespace quelm::store {

inline constexpr std::string_view kBlobFileTarget = "runtree::blob::blob_file";
inline constexpr std::string_view kBlobTarget = "runtree::blob";
inline constexpr std::string_view kBlobWriterTarget = "runtree::blob::writer";
inline constexpr std::string_view kBlockTarget = "runtree::table::block";
inline constexpr std::string_view kFilterWriterTarget = "runtree::table::filter_writer";
inline constexpr std::string_view kIndexWriterTarget = "runtree::table::index_writer";
inline constexpr std::string_view kMultiWriterTarget = "runtree::table::multi_writer";
inline constexpr std::string_view kNewFileTarget = "runtree::new_file";
inline constexpr std::string_view kTableIterTarget = "runtree::table::iter";
// Also the leading part of the more specific table targets, as kBlobTarget is for the blob ones.
inline constexpr std::string_view kTableTarget = "runtree::table";
inline constexpr std::string_view kTableWriterTarget = "runtree::table::writer";

}  // namespace quelm::store
