// The index file "vector_index.bin": one whole CPIndex (parameters, entry point, every node
// with its vector, bitset, storage offset and per-layer lists, and the IVF index when built).
// Byte layout: docs/index_file_format.md. Files are written at version 9; versions 0 to 9 read.
//
// Thread-safety: the writers read a live index in batches of nodes on the TBB pool, each batch
// under a guard of its node store; the file is consistent only when no node is added or removed
// during the write. The reader builds its index on the TBB pool and shares nothing until it
// returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quelm {

class CPIndex;

inline constexpr uint8_t kIndexFileMagic[4] = {'Q', 'N', 'D', 'X'};
// Version 9 differs from 8 only in the flush stamp, which every file of version 9 carries.
// Version 8 files come from releases that wrote it only when set, or never: one without it
// reads as written by an older release (CPIndex::file_stamp_absent).
inline constexpr uint16_t kIndexFileVersion = 9;
// The tag of the flush stamp after the IVF trailer: the tag, then the stamp (u64), the file's
// last 12 bytes. The engine's flush writes the stamp it raises, so that an open can tell an
// index file from another moment than the rest of the folder.
inline constexpr uint8_t kIndexFileStampTag[4] = {'Q', 'S', 'T', 'P'};
inline constexpr size_t kIndexFileStampBytes = 12;

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
uint64_t index_file_clock_ms();

// The whole file in memory. `saved_at_ms` defaults to the wall clock. `reserve` is the size the
// caller expects (the last saved file's, say): the buffer is reserved at least that large up
// front, since a buffer grown by doubling has its old and its new copy resident at each step.
Result<Bytes> serialize_to_bytes(const CPIndex& index, std::optional<uint64_t> saved_at_ms = std::nullopt,
                                 uint64_t reserve = 0);

// Where a reader's bytes come from when they arrive while it runs (a file read in pieces).
class ByteSupply {
 public:
  virtual ~ByteSupply() = default;
  // Blocks until the first `end` bytes are in, or no more will come; returns how many are in.
  virtual size_t wait_for(size_t end) = 0;
};

// A file read in two steps. The scan makes every check of the reader, in file order (all that
// can fail), and may run while the bytes arrive; the build makes the index once every byte is
// in, and cannot fail. Together they are deserialize_from_bytes.
class IndexFileScan {
 public:
  // `bytes` is the whole file, which must outlive the build. With a `supply`, only bytes it
  // reports in are read, and a supply that stops short fails the scan.
  static Result<IndexFileScan> scan(ByteView bytes, ByteSupply* supply);
  // The index, and the texts validate_index would give for it into `violations` when given.
  std::unique_ptr<CPIndex> build(std::vector<std::string>* violations) &&;

  IndexFileScan(IndexFileScan&&) noexcept;
  IndexFileScan& operator=(IndexFileScan&&) noexcept;
  ~IndexFileScan();

 private:
  struct State;
  explicit IndexFileScan(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads a file of version 0 to 9. Every count and length is checked against the bytes that
// remain before anything is allocated; a damaged IVF trailer alone is survived (with a warning).
Result<std::unique_ptr<CPIndex>> deserialize_from_bytes(ByteView bytes);
// The same, and the texts validate_index would give for the index it returns, found during the
// read (without a second pass over every list), into `violations` when given.
Result<std::unique_ptr<CPIndex>> deserialize_from_bytes(ByteView bytes, std::vector<std::string>* violations);

}  // namespace quelm
