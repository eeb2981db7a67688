// Bulk ingestion: a sorted stream of key-value pairs written straight into new tables,
// bypassing the memtables, and made visible at once as one new run at the front of level 0.
//
// Entries are written at sequence number 0 into tables recording initial level 6, with the
// level-1 entry of every policy (the only entry of a one-entry list; no filter when the tree
// expects point reads to hit). `finish` seals and flushes the tree's memtables first, so every
// older write lies in level 0 below the ingested run, then installs the tables under one new
// sequence number S, their global sequence number: a read at S or below does not see them, a
// read at S + 1 or above does. S is drawn inside the store's sequence gate and the gate is held
// until the version holding it is persisted and published, so no write becomes visible past
// an ingestion still being installed.
//
// BlobIngestion does the same for a blob tree and moves values of at least the separation
// threshold into blob files, leaving indirections in the tables. AnyIngestion picks one by the
// tree's kind.
//
// Keys must be 1 to 65,535 bytes long and strictly ascending; any other key is refused with an
// InvalidInput error before anything is written, and the ingestion may go on with a later key.
// `finish` without any write installs nothing, takes no sequence number and removes the empty
// files made at creation. An ingestion that fails, or is dropped unfinished, removes the files
// it finished; the writers remove the file they were writing.
//
// An ingestion is used by one thread. Writes to the tree may go on meanwhile; they go to the
// memtables and are not part of the ingested run. Lock order inside finish: the flush lock,
// then the locks of the rotation and the flush, then the compaction-state mutex, the sequence
// gate and the version history.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "store/lsm/blob_tree.h"
#include "store/table/blob_writer.h"
#include "store/table/table_multi_writer.h"

namespace quelm::store {

class Ingestion {
 public:
  static constexpr uint8_t kInitialLevel = 6;
  // Ingested tables take the policies of this level.
  static constexpr size_t kPolicyLevel = 1;

  // Creates the table writer, which takes a table id and creates the first table file.
  static StoreResult<Ingestion> create(const Tree& tree);
  Ingestion(Ingestion&&) = default;
  Ingestion& operator=(Ingestion&&) = default;
  // Unfinished: removes the tables finished so far (the writer removes the one it writes).
  ~Ingestion() { discard(); }

  StoreStatus write(Slice key, Slice value);
  StoreStatus finish() &&;

 private:
  friend class BlobIngestion;
  Ingestion(Tree tree, std::string folder, table::MultiWriter writer)
      : tree_(std::move(tree)),
        folder_(std::move(folder)),
        writer_(std::make_unique<table::MultiWriter>(std::move(writer))) {}
  // Writes one entry at sequence number 0 (the key already checked).
  StoreStatus write_entry(Slice key, Slice value, ValueType type);
  // Everything after the last write: the flush, the writers finished (`blobs` first, when
  // given; each is reset once finished) and the tables installed.
  StoreStatus install(std::unique_ptr<blob::MultiWriter>& blobs);
  // Removes the tables finished by a writer not finished itself, and drops the writer.
  void discard();

  Tree tree_;
  std::string folder_;
  std::unique_ptr<table::MultiWriter> writer_;  // null once finished (or moved from)
  std::optional<Slice> last_key_;
};

class BlobIngestion {
 public:
  // Creates the table writer and the first blob file.
  static StoreResult<BlobIngestion> create(const BlobTree& tree);
  BlobIngestion(BlobIngestion&&) = default;
  BlobIngestion& operator=(BlobIngestion&&) = default;
  // Unfinished: removes the blob files finished so far; the inner ingestion its tables.
  ~BlobIngestion() { discard(); }

  StoreStatus write(Slice key, Slice value);
  StoreStatus finish() &&;

 private:
  BlobIngestion(Ingestion inner, blob::MultiWriter blobs, uint32_t threshold)
      : inner_(std::move(inner)), blobs_(std::make_unique<blob::MultiWriter>(std::move(blobs))), threshold_(threshold) {}

  void discard();

  Ingestion inner_;
  std::unique_ptr<blob::MultiWriter> blobs_;  // null once finished (or moved from)
  uint32_t threshold_;
};

class AnyIngestion {
 public:
  static StoreResult<AnyIngestion> create(const AnyTree& tree);

  StoreStatus write(Slice key, Slice value);
  StoreStatus finish() &&;

 private:
  explicit AnyIngestion(std::variant<Ingestion, BlobIngestion> v) : v_(std::move(v)) {}

  std::variant<Ingestion, BlobIngestion> v_;
};

// The refusal of an ingested key: empty, longer than 65,535 bytes, or not above `last`.
StoreStatus check_ingested_key(const Slice& key, const std::optional<Slice>& last);

}  // namespace quelm::store
