// Reading blob files back: recovery of a tree's blob files at open, and the scanners that
// blob garbage collection walks. Layout in docs/blob_format.md.
//
// recover_blob_files runs once, single-threaded, when a tree opens. A Scanner or MergeScanner
// belongs to one thread (the compaction that uses it); after it returns an error it is not
// used again.
//
// Every length read from a blob file is checked against what is left of the file before
// anything is allocated or read: a record's key and stored lengths lie outside its checksum.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "store/common/checksum.h"
#include "store/common/file.h"
#include "store/common/internal_key.h"
#include "store/table/blob_file.h"
#include "store/table/cache.h"

namespace quelm::store::blob {

// A version's blob file: its id and the checksum recorded for it.
struct ListedBlobFile {
  uint64_t id = 0;
  Checksum checksum;
};

struct RecoveredBlobFiles {
  std::vector<BlobFile> files;       // in folder listing order
  std::vector<std::string> orphans;  // regular files no version lists; the caller deletes them
};

// Opens every listed blob file in `folder` (reading only its table of contents and "meta"
// section) and reports the other files as orphans. Fails with Unrecoverable when a file name
// is not a decimal id (an optional "+" and leading zeros allowed), when the folder holds
// anything but regular files (a sub-folder or symlink is never handed over for deletion),
// when two files name one id ("7" and "007"), or when a listed id has no file, the folder
// itself missing included. Every file call, and those of the blob files returned, goes through
// `file_ops`.
StoreResult<RecoveredBlobFiles> recover_blob_files(const std::string& folder, const std::vector<ListedBlobFile>& listed,
                                              uint64_t tree_id, std::shared_ptr<DescriptorTable> descriptor_table,
                                              std::shared_ptr<FileOps> file_ops);

// One record as scanned: the stored value as it lies on disk (compressed if the file is).
struct ScanEntry {
  Slice key;
  SeqNo seqno = 0;
  Slice value;
  uint64_t offset = 0;
  uint32_t uncompressed_len = 0;
};

// Reads the records of one blob file in file order, ending at its "META".
class Scanner {
 public:
  static constexpr size_t kBufferSize = 32000;

  // Reads through the file's calls, or `ops`; either must outlive the scanner.
  static StoreResult<Scanner> open(const BlobFile& file);
  static StoreResult<Scanner> open(const std::string& path, uint64_t blob_file_id, FileOps& ops);

  // The next record; nothing at the end (and from then on).
  StoreResult<std::optional<ScanEntry>> next();
  uint64_t blob_file_id() const { return blob_file_id_; }

 private:
  Scanner(FileReader reader, uint64_t id) : reader_(std::move(reader)), blob_file_id_(id) {}
  FileReader reader_;
  uint64_t blob_file_id_;
  bool terminated_ = false;
};

// Merges the scanners of several blob files into one stream, key ascending and, within a key,
// seqno descending.
class MergeScanner {
 public:
  explicit MergeScanner(std::vector<Scanner> scanners) : scanners_(std::move(scanners)) {}

  // The next (entry, blob file id); nothing at the end.
  StoreResult<std::optional<std::pair<ScanEntry, uint64_t>>> next();

 private:
  struct Item {
    size_t index;
    ScanEntry entry;
    uint64_t blob_file_id;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const;
  };
  StoreStatus advance_reader(size_t index);

  std::vector<Scanner> scanners_;
  std::priority_queue<Item, std::vector<Item>, Later> queue_;
};

}  // namespace quelm::store::blob
