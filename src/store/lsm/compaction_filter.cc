#include "store/lsm/compaction_filter.h"

#include <fmt/format.h>

#include "base/log.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/value_resolution.h"
#include "store/table/value_handle.h"

namespace quelm::store {

namespace lsm {

StoreResult<Slice> ItemAccessor::value() const {
  if (entry_.key.value_type != ValueType::Indirection) return entry_.value;
  if (blobs_ == nullptr || !blobs_->cache) {
    log_error(kWorkerTarget,
              fmt::format("Compaction filter read an indirection outside a blob tree: {}", entry_.debug()));
    return store::fail(Error::unrecoverable());
  }
  KvPair resolved =
      QUELM_TRY(resolve_value_handle(blobs_->tree_id, blobs_->blobs_folder, *blobs_->cache, blobs_->version, entry_));
  return std::move(resolved.value);
}

}  // namespace lsm

StreamFilterAdapter::~StreamFilterAdapter() {
  if (blob_writer_) {
    for (const blob::BlobFile& f : blob_writer_->finished()) f.mark_as_deleted();
  }
}

StoreResult<StreamFilterVerdict> StreamFilterAdapter::separate(const InternalValue& entry, Slice value) {
  if (!blob_writer_) {
    blob::MultiWriter w = QUELM_TRY(blob::MultiWriter::create(sink_->blob_file_id_generator, sink_->blobs_folder,
                                                              sink_->tree_id, sink_->descriptor_table, sink_->file_ops));
    w.set_target_size(sink_->options.file_target_size);
    w.set_compression(sink_->options.compression);
    blob_writer_.emplace(std::move(w));
  }
  const blob::ValueHandle at =
      QUELM_TRY(blob_writer_->write(entry.key.user_key.view(), entry.key.seqno, value.view()));
  Bytes encoded;
  blob::encode_into(encoded, blob::BlobIndirection{at, static_cast<uint32_t>(value.size())});
  return StreamFilterVerdict::replace(ValueType::Indirection, Slice(ByteView(encoded)));
}

StoreResult<StreamFilterVerdict> StreamFilterAdapter::filter_item(const InternalValue& entry) {
  if (!filter_) return StreamFilterVerdict::keep();
  const lsm::ItemAccessor item(entry, blobs_ ? &*blobs_ : nullptr);
  lsm::Verdict verdict = QUELM_TRY(filter_->filter(item, context_));
  switch (verdict.kind) {
    case lsm::Verdict::Kind::Keep:
      return StreamFilterVerdict::keep();
    case lsm::Verdict::Kind::Remove:
      return StreamFilterVerdict::replace(ValueType::Tombstone, Slice());
    case lsm::Verdict::Kind::RemoveWeak:
      return StreamFilterVerdict::replace(ValueType::WeakTombstone, Slice());
    case lsm::Verdict::Kind::ReplaceValue:
      if (sink_ && verdict.value.size() >= sink_->options.separation_threshold) {
        return separate(entry, std::move(verdict.value));
      }
      return StreamFilterVerdict::replace(ValueType::Value, std::move(verdict.value));
    case lsm::Verdict::Kind::Destroy:
      return StreamFilterVerdict::destroy();
  }
  return StreamFilterVerdict::keep();
}

}  // namespace quelm::store
