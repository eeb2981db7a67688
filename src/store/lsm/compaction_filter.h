// Compaction filters: a hook through which a tree's user keeps, rewrites or removes entries
// while a merge compaction rewrites them. The tree's Config may carry a
// CompactionFilterFactory; each merge asks it for one CompactionFilter (make_filter) and shows
// that filter every entry the merge writes that is not a tombstone and not an old version
// already dropped, then calls its finish once the merge has read all its input. Flushes never
// filter. No component of this system installs a factory: it is for callers of the tree.
//
// A filter sees an entry through an ItemAccessor, which can also read a value the entry keeps
// in a blob file. Its Verdict: Keep; Remove (the entry becomes a tombstone, which at the last
// level then disappears like any other); RemoveWeak (a weak tombstone); ReplaceValue (the
// entry keeps its key and sequence number with the new value, stored inline); Destroy (the
// entry is dropped without a trace, so an older version of its key below may show again).
//
// StreamFilterAdapter connects a filter to the compaction stream (compaction_stream.h).
//
// Thread-safety: a factory is shared by every compaction of its tree and must allow
// make_filter from several threads at once. A filter is used by the one merge that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/common/error.h"
#include "store/common/internal_key.h"
#include "store/lsm/compaction_stream.h"
#include "store/lsm/config.h"
#include "store/lsm/version.h"
#include "store/table/blob_writer.h"
#include "store/table/cache.h"

namespace quelm::store::lsm {

// What a filter knows of the merge it serves.
struct Context {
  bool is_last_level = false;  // the merge writes into the tree's last level
};

struct Verdict {
  enum class Kind : uint8_t { Keep = 0, Remove = 1, RemoveWeak = 2, ReplaceValue = 3, Destroy = 4 };
  Kind kind = Kind::Keep;
  Slice value;  // ReplaceValue only

  static Verdict keep() { return {}; }
  static Verdict remove() { return {Kind::Remove, Slice()}; }
  static Verdict remove_weak() { return {Kind::RemoveWeak, Slice()}; }
  static Verdict replace_value(Slice v) { return {Kind::ReplaceValue, std::move(v)}; }
  static Verdict destroy() { return {Kind::Destroy, Slice()}; }
};

// Where a blob tree's separated values are read from during a merge.
struct BlobValueSource {
  uint64_t tree_id = 0;
  std::string blobs_folder;
  std::shared_ptr<Cache> cache;
  Version version;  // the version being compacted, which holds the blob files open
};

// One entry as a filter sees it.
class ItemAccessor {
 public:
  ItemAccessor(const InternalValue& entry, const BlobValueSource* blobs) : entry_(entry), blobs_(blobs) {}

  const Slice& key() const { return entry_.key.user_key; }
  SeqNo seqno() const { return entry_.key.seqno; }
  ValueType value_type() const { return entry_.key.value_type; }
  // As stored: for an Indirection, the encoded pointer into a blob file.
  const Slice& stored_value() const { return entry_.value; }
  // The value a reader gets: an Indirection is read from its blob file (with the errors of
  // resolve_value_handle, value_resolution.h); every other value as stored. An Indirection in
  // a tree without blob files is Unrecoverable.
  StoreResult<Slice> value() const;

 private:
  const InternalValue& entry_;
  const BlobValueSource* blobs_;  // null outside a blob tree
};

class CompactionFilter {
 public:
  virtual ~CompactionFilter() = default;
  // An error ends the merge with it; nothing is installed.
  virtual StoreResult<Verdict> filter(const ItemAccessor& item, const Context& context) = 0;
  // Called once when the merge has stopped reading its input, whether it read all of it or was
  // stopped; not after a failure.
  virtual void finish() {}
};

class CompactionFilterFactory {
 public:
  virtual ~CompactionFilterFactory() = default;
  // For diagnostics.
  virtual std::string name() const = 0;
  virtual std::unique_ptr<CompactionFilter> make_filter(const Context& context) const = 0;
};

}  // namespace quelm::store::lsm

namespace quelm::store {

// A merge's stream filter: asks the compaction filter (when there is one) and maps its verdict:
// Remove to a tombstone and RemoveWeak to a weak tombstone (both with an empty value),
// ReplaceValue to a plain value, Destroy to Destroy. In a tree that separates values, a
// replacement of at least `separation_threshold` bytes goes to a blob file instead, through a
// blob writer the adapter creates on first need, and becomes an indirection.
class StreamFilterAdapter final : public StreamFilter {
 public:
  // Where separated replacement values go.
  struct BlobSink {
    lsm::KvSeparationOptions options;
    SequenceNumberCounter blob_file_id_generator;
    std::string blobs_folder;
    uint64_t tree_id = 0;
    std::shared_ptr<DescriptorTable> descriptor_table;  // may be null
    std::shared_ptr<FileOps> file_ops;                  // null: the system's calls
  };

  StreamFilterAdapter(std::unique_ptr<lsm::CompactionFilter> filter, lsm::Context context,
                      std::optional<lsm::BlobValueSource> blobs, std::optional<BlobSink> sink = std::nullopt)
      : filter_(std::move(filter)), context_(context), blobs_(std::move(blobs)), sink_(std::move(sink)) {}
  // Blob files of a writer never taken belong to no version: they are marked deleted.
  ~StreamFilterAdapter() override;
  StreamFilterAdapter(const StreamFilterAdapter&) = delete;
  StreamFilterAdapter& operator=(const StreamFilterAdapter&) = delete;

  StoreResult<StreamFilterVerdict> filter_item(const InternalValue& entry) override;

  lsm::CompactionFilter* compaction_filter() const { return filter_.get(); }
  // The blob writer of separated replacements, if any was needed; the caller finishes it.
  std::optional<blob::MultiWriter> take_blob_writer() { return std::exchange(blob_writer_, std::nullopt); }

 private:
  StoreResult<StreamFilterVerdict> separate(const InternalValue& entry, Slice value);

  std::unique_ptr<lsm::CompactionFilter> filter_;
  lsm::Context context_;
  std::optional<lsm::BlobValueSource> blobs_;
  std::optional<BlobSink> sink_;
  std::optional<blob::MultiWriter> blob_writer_;  // the slot
};

}  // namespace quelm::store
