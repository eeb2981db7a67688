// Fixtures of the journal suites: hand-built markers and batches, and a reader that collects a
// whole journal.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "store/common/hash.h"
#include "store/ostrel/journal/entry.h"
#include "store/ostrel/journal/reader.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::ostrel::journal::testing {

using quelm::testing::FailingFileOps;
using quelm::testing::FileOp;
using store::ValueType;

// The defaults describe an uncompressed plain value in keyspace 1, so a test names only the fields
// it cares about. item_marker encodes one item, and the item overload of batch_of frames a whole
// list of them as a batch.
struct TestItem {
  uint64_t keyspace_id = 1;
  std::string key;
  std::string value;
  ValueType value_type = ValueType::Value;
  bool compress = false;
};

// A failed serialization is recorded by EXPECT_TRUE but does not stop the helper, so the caller
// still gets whatever bytes were written.
inline Bytes item_marker(const TestItem& item) {
  Bytes out;
  EXPECT_TRUE(serialize_marker_item(out, item.keyspace_id, as_bytes(item.key), as_bytes(item.value), item.value_type,
                                    item.compress));
  return out;
}

inline Bytes clear_marker(uint64_t keyspace_id) {
  Bytes out;
  (void)Entry{Entry::Clear{keyspace_id}}.encode_into(out);
  return out;
}

// Start, the markers, End with the checksum of the markers (or the given count and checksum).
inline Bytes batch_of(const std::vector<Bytes>& markers, uint64_t seqno, std::optional<uint32_t> count = std::nullopt,
                      std::optional<uint64_t> checksum = std::nullopt) {
  Bytes out;
  (void)Entry{Entry::Start{count.value_or(uint32_t(markers.size())), seqno}}.encode_into(out);
  // The digest covers the marker bytes alone, in list order, and not Start or End. Passing a count
  // or checksum replaces only that field, which gives a batch whose frame disagrees with its
  // markers.
  store::Hasher64 hasher;
  for (const Bytes& m : markers) {
    out.insert(out.end(), m.begin(), m.end());
    hasher.update(m);
  }
  (void)Entry{Entry::End{checksum.value_or(hasher.digest())}}.encode_into(out);
  return out;
}

inline Bytes batch_of(const std::vector<TestItem>& items, uint64_t seqno) {
  std::vector<Bytes> markers;
  for (const TestItem& item : items) markers.push_back(item_marker(item));
  return batch_of(markers, seqno);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Batches read before a failure are kept next to the error, so a test can check both. An unset
// error means the reader reached its end.
struct ReadAll {
  std::vector<ReadBatch> batches;
  std::optional<Error> error;
};

inline ReadAll read_all(const std::string& path, JournalMode mode,
                        std::shared_ptr<FileOps> ops = FileOps::system()) {
  ReadAll out;
  auto reader = JournalReader::open(path, std::move(ops));
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  JournalBatchReader batches(std::move(*reader), mode);
  // next() has three outcomes: an error ends the loop and is stored, an empty optional marks the
  // end of the journal, and anything else is a batch to collect.
  for (;;) {
    auto b = batches.next();
    if (!b) {
      out.error = b.error();
      return out;
    }
    if (!*b) return out;
    out.batches.push_back(std::move(**b));
  }
}

// The first `n` bytes of a file (journals are preallocated to 64 MiB; reading them whole is slow).
inline Bytes read_head(const std::string& path, size_t n) {
  Bytes out(n);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
  // gcount is what was really read, so a file shorter than n gives a shorter result, and one that
  // cannot be opened gives an empty one.
  out.resize(size_t(in.gcount()));
  return out;
}

// Throws std::filesystem::filesystem_error if the size cannot be read, for example when the file
// does not exist.
inline uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

inline std::string str(const store::Slice& s) { return std::string(s.str()); }

}  // namespace quelm::ostrel::journal::testing
