// BlobTree and AnyTree.
//
// A BlobTree is a tree with key-value separation: an index Tree whose flushes and ingestions
// move values of at least the separation threshold into blob files of its `blobs` folder,
// leaving Indirection entries behind (store/table/value_handle.h). Writes into the memtable
// are a plain tree's; reads resolve indirections (value_resolution.h). Most operations are
// the index tree's.
//
// AnyTree is a keyspace's tree, either kind, chosen by its configuration when it is opened
// (lsm::open_tree); the keyspace store dispatches on the kind without virtual calls.
//
// Thread-safety: both are shared handles with the index tree's guarantees (tree.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "store/lsm/tree.h"
#include "store/lsm/value_resolution.h"

namespace quelm::store {

class BlobTree {
 public:
  using InsertResult = Tree::InsertResult;

  BlobTree(Tree index, std::shared_ptr<const std::string> blobs_folder)
      : index_(std::move(index)), blobs_folder_(std::move(blobs_folder)) {}

  const Tree& index() const { return index_; }
  const std::string& blobs_folder() const { return *blobs_folder_; }

  // The value goes into the memtable as it is; only flushes and ingestions separate values.
  StoreResult<InsertResult> insert(Slice key, Slice value, SeqNo seqno) const {
    return index_.insert(std::move(key), std::move(value), seqno);
  }
  // The point read with the value resolved through the same super version's version; none for
  // an absent or removed key.
  StoreResult<std::optional<Slice>> get(ByteView key, SeqNo seqno) const;
  StoreResult<std::optional<Slice>> get(const SuperVersion& sv, ByteView key, SeqNo seqno) const;
  StoreResult<std::optional<Slice>> get(const SuperVersion& sv, ByteView key, SeqNo seqno, SortedReads& reads) const;
  // Resolves one entry read from this tree through `version` (the version it was read from).
  StoreResult<KvPair> resolve(const Version& version, InternalValue item) const;

  // The range read at snapshot `seqno`; each Guard resolves its indirection through the
  // version the read uses, which keeps the blob files on disk until the iterator goes.
  StoreResult<RangeIter> range(const Bound& start, const Bound& end, SeqNo seqno) const;

  // The flush with key-value separation (flush.cc): values of at least the separation
  // threshold go to blob files, the first created at once and removed when it stays empty.
  // Tree::flush of the index tree flushes without separation (what an ingestion does).
  StoreResult<std::optional<uint64_t>> flush(SeqNo gc_watermark) const;

  size_t l0_run_count() const { return index_.l0_run_count(); }
  std::optional<SeqNo> get_highest_seqno() const { return index_.get_highest_seqno(); }
  // The index tree's clear; the new empty version is a blob tree's. Old blob files go with
  // their last holder.
  StoreStatus clear() const { return index_.clear(); }

 private:
  Tree index_;
  std::shared_ptr<const std::string> blobs_folder_;
};

class AnyTree {
 public:
  using InsertResult = Tree::InsertResult;

  explicit AnyTree(Tree tree) : v_(std::move(tree)) {}
  explicit AnyTree(BlobTree tree) : v_(std::move(tree)) {}

  bool is_blob() const { return std::holds_alternative<BlobTree>(v_); }
  const BlobTree* as_blob() const { return std::get_if<BlobTree>(&v_); }
  // The plain tree, or the blob tree's index tree: every operation that is not kind-specific.
  const Tree& tree() const { return is_blob() ? std::get<BlobTree>(v_).index() : std::get<Tree>(v_); }
  TreeType tree_type() const { return is_blob() ? TreeType::Blob : TreeType::Standard; }

  StoreResult<InsertResult> insert(Slice key, Slice value, SeqNo seqno) const {
    return tree().insert(std::move(key), std::move(value), seqno);
  }
  // The user value of `key` at snapshot `seqno`, resolved for a blob tree.
  StoreResult<std::optional<Slice>> get(ByteView key, SeqNo seqno) const;
  // The user value of `key` in the newest visible state, for a read that opens no snapshot.
  StoreResult<std::optional<Slice>> get_visible(ByteView key) const;
  // The user values of `keys` in one newest visible state, each passed to found(i, value) in
  // the keys' order (none for an absent key), until a read fails: its error. Keys in ascending
  // order are read mostly in blocks already loaded (SortedReads).
  StoreStatus get_visible_many(std::span<const ByteView> keys,
                               const std::function<void(size_t, std::optional<Slice>)>& found) const;
  StoreResult<RangeIter> range(const Bound& start, const Bound& end, SeqNo seqno) const;
  // The flush worker's: with key-value separation for a blob tree.
  StoreResult<std::optional<uint64_t>> flush(SeqNo gc_watermark) const;
  size_t l0_run_count() const { return tree().l0_run_count(); }
  std::optional<SeqNo> get_highest_seqno() const { return tree().get_highest_seqno(); }
  StoreStatus clear() const { return tree().clear(); }

 private:
  std::variant<Tree, BlobTree> v_;
};

namespace lsm {

// Config::open: a BlobTree when the configuration carries key-value separation options (its
// `blobs` folder created and synced, by Tree::clean_up_after_open when the configuration is
// read_only; its blob file id counter one past the highest blob file of the current version),
// a plain Tree otherwise.
StoreResult<AnyTree> open_tree(Config config);

}  // namespace lsm

}  // namespace quelm::store
