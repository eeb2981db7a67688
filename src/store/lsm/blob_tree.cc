/*
 * Point reads for both kinds of tree, and the opening step that picks the kind. A read first fixes
 * a super version, looks the key up in it and then, for a blob tree, resolves the entry through
 * that super version's version; a plain tree returns the entry's value directly. Reads of the
 * newest visible state take super version and sequence number together as one read point, which a
 * multi-key read holds for its whole loop.
 */
#include "store/lsm/blob_tree.h"

#include <filesystem>
#include <mutex>

#include "base/file_io.h"

namespace quelm::store {

StoreResult<KvPair> BlobTree::resolve(const Version& version, InternalValue item) const {
  return resolve_value_handle(index_.id(), *blobs_folder_, *index_.config().cache, version, std::move(item));
}

StoreResult<std::optional<Slice>> BlobTree::get(ByteView key, SeqNo seqno) const {
  return get(QUELM_TRY(index_.get_version_for_snapshot(seqno)), key, seqno);
}

StoreResult<std::optional<Slice>> BlobTree::get(const SuperVersion& sv, ByteView key, SeqNo seqno) const {
  std::optional<InternalValue> entry = QUELM_TRY(get_internal_entry_from_version(sv, key, seqno));
  if (!entry) return std::optional<Slice>();
  // Resolved in the version the entry came from, since the blob file it points to may have left a
  // newer one.
  KvPair resolved = QUELM_TRY(resolve(sv.version, std::move(*entry)));
  return std::optional<Slice>(std::move(resolved.value));
}

StoreResult<std::optional<Slice>> BlobTree::get(const SuperVersion& sv, ByteView key, SeqNo seqno,
                                                SortedReads& reads) const {
  std::optional<InternalValue> entry = QUELM_TRY(get_internal_entry_from_version(sv, key, seqno, reads));
  if (!entry) return std::optional<Slice>();
  KvPair resolved = QUELM_TRY(resolve(sv.version, std::move(*entry)));
  return std::optional<Slice>(std::move(resolved.value));
}

namespace {

StoreResult<std::optional<Slice>> plain_value(std::optional<InternalValue> entry) {
  if (!entry) return std::optional<Slice>();
  return std::optional<Slice>(std::move(entry->value));
}

StoreResult<std::optional<Slice>> get_plain(const SuperVersion& sv, ByteView key, SeqNo seqno) {
  return plain_value(QUELM_TRY(get_internal_entry_from_version(sv, key, seqno)));
}

}  // namespace

StoreResult<std::optional<Slice>> AnyTree::get(ByteView key, SeqNo seqno) const {
  if (const BlobTree* blob = as_blob()) return blob->get(key, seqno);
  return get_plain(QUELM_TRY(tree().get_version_for_snapshot(seqno)), key, seqno);
}

StoreResult<std::optional<Slice>> AnyTree::get_visible(ByteView key) const {
  const Tree::ReadPoint at = QUELM_TRY(tree().visible_read_point());
  if (const BlobTree* blob = as_blob()) return blob->get(at.super_version, key, at.seqno);
  return get_plain(at.super_version, key, at.seqno);
}

StoreStatus AnyTree::get_visible_many(std::span<const ByteView> keys,
                                      const std::function<void(size_t, std::optional<Slice>)>& found) const {
  // Taken once before the loop, so a write or flush in between cannot make two keys answer from
  // different states.
  const Tree::ReadPoint at = QUELM_TRY(tree().visible_read_point());
  SortedReads reads;
  const BlobTree* blob = as_blob();
  for (size_t i = 0; i < keys.size(); ++i) {
    // A failed read returns from here, after found has already run for the earlier keys: an error
    // at index 2 leaves 0 and 1 delivered.
    std::optional<Slice> value =
        blob != nullptr ? QUELM_TRY(blob->get(at.super_version, keys[i], at.seqno, reads))
                        : QUELM_TRY(plain_value(QUELM_TRY(
                              get_internal_entry_from_version(at.super_version, keys[i], at.seqno, reads))));
    found(i, std::move(value));
  }
  return {};
}

namespace lsm {

StoreResult<AnyTree> open_tree(Config config) {
  // Noted before config is moved into Tree::open; later uses of the settings go through
  // tree.config().
  const bool separated = config.kv_separation_opts.has_value();
  Tree tree = QUELM_TRY(Tree::open(std::move(config)));
  if (!separated) return AnyTree(std::move(tree));

  const std::string blobs = (std::filesystem::path(tree.config().path) / "blobs").string();
  if (tree.config().read_only) {
    // Made, like the tree's other folders, by the writer that goes on after such an open.
    const std::lock_guard flush(tree.inner()->flush_lock);
    tree.inner()->open_cleanup.folders.push_back({blobs, true});
  } else {
    FileOps& ops = tree.file_ops();
    QUELM_TRY(create_dirs(blobs, ops));
    QUELM_TRY(sync_dir(blobs, ops));
  }
  const auto& files = tree.current_version().blob_files()->files();
  // New ids must not collide with files the version holds: files 3 and 7 give 8, no files give 0.
  tree.inner()->blob_file_id_counter.set(files.empty() ? 0 : files.rbegin()->first + 1);
  return AnyTree(BlobTree(std::move(tree), std::make_shared<const std::string>(blobs)));
}

}  // namespace lsm

}  // namespace quelm::store
