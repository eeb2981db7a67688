// Shared fixtures of the write-ahead-log tests: a scratch directory, whole-file byte access,
// small records, and the tests' fault-injecting file operations.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/file_io.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_record.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::testing {

namespace fs = std::filesystem;

// A small record that is distinct for each n; all have the same size (a 9-byte id varint).
// The log's options with the system's file calls, for tests that inject no failure.
inline ShardedWalOptions sharded_options() {
  ShardedWalOptions o;
  o.file_ops = FileOps::system();
  return o;
}
inline WalWriterOptions writer_options() {
  WalWriterOptions o;
  o.file_ops = FileOps::system();
  return o;
}

inline WalRecord delete_record(uint64_t n) { return WalRecord{WalRecord::Delete{(NodeId(1) << 62) + n}}; }
// A node that depends only on n, with `extra` bytes of payload in a byte field.
inline UnifiedNode test_node(uint64_t n, size_t extra = 24) {
  UnifiedNode node(NodeId(n) + 1);
  node.last_accessed = 1'700'000'000'000 + n;
  node.hits = uint32_t(n);
  node.set_field("n", FieldValue::integer(int64_t(n)));
  Bytes blob(extra);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(n * 31 + i);
  node.byte_fields.emplace("blob", std::move(blob));
  return node;
}
inline WalRecord insert_record(uint64_t n, size_t extra = 24) {
  return WalRecord{WalRecord::Insert{test_node(n, extra)}};
}
// An Insert whose payload is exactly `payload_len` bytes long.
inline WalRecord insert_of_payload_size(size_t payload_len) {
  size_t extra = payload_len;
  for (int attempt = 0; attempt < 8; ++attempt) {
    WalRecord r = insert_record(0, extra);
    const size_t got = encode_wal_record(r)->size();
    if (got == payload_len) return r;
    extra = got > payload_len ? extra - (got - payload_len) : extra + (payload_len - got);
  }
  ADD_FAILURE() << "no Insert of payload size " << payload_len;
  return insert_record(0, extra);
}

}  // namespace quelm::testing
