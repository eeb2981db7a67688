/*
 * Stores each keyspace's name and options as small key-value pairs in one tree and reads them
 * back. On creation, keyspace_entries builds the sorted pairs, ingest writes them in one go, and
 * only then does the keyspace enter the shared map. On the way back, named_ids lists the ids,
 * resolve_id gives a name and get_kv_for_config one raw option value, which the decoders of
 * keyspace_options.h interpret. The key layout made by id_key ties both directions together.
 */
#include "store/ostrel/meta_keyspace.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/log.h"
#include "base/result.h"
#include "base/utf8.h"
#include "store/lsm/ingestion.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel {

namespace {
// The id is big-endian so that byte order is numeric order: 1 ends in 00 01 and 256 in 01 00, so 1
// sorts first. In little-endian order 256 would come before 1.
Bytes id_key(uint8_t tag, uint64_t id) {
  Bytes key(9);
  key[0] = tag;
  encode_fixed64_be(key.data() + 1, id);
  return key;
}
Bytes u8(uint8_t v) { return Bytes{v}; }
Bytes u32(uint32_t v) {
  Bytes out;
  put_fixed32(out, v);
  return out;
}
Bytes u64(uint64_t v) {
  Bytes out;
  put_fixed64(out, v);
  return out;
}
Bytes f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

Bytes encode_name_key(uint64_t keyspace_id) { return id_key(kNameKeyTag, keyspace_id); }

// The option name runs to the end of the key without a length or terminator, which is unambiguous
// because the part before it is always 9 bytes. The key for "version" has 9 + 7 = 16 bytes.
Bytes encode_config_key(uint64_t keyspace_id, std::string_view option_name) {
  Bytes key = id_key(kConfigKeyTag, keyspace_id);
  key.insert(key.end(), option_name.begin(), option_name.end());
  return key;
}

std::vector<std::pair<Bytes, Bytes>> keyspace_entries(uint64_t id, std::string_view name, const CreateOptions& o) {
  std::vector<std::pair<Bytes, Bytes>> pairs;
  const auto add = [&](std::string_view option, Bytes value) {
    pairs.emplace_back(encode_config_key(id, option), std::move(value));
  };
  add("compaction_strategy", text(o.compaction_strategy->get_name()));
  add("data_block_compression_policy", encode_policy(o.data_block_compression_policy));
  add("data_block_hash_ratio_policy", encode_policy(o.data_block_hash_ratio_policy));
  add("data_block_restart_interval_policy", encode_policy(o.data_block_restart_interval_policy));
  add("data_block_size_policy", encode_policy(o.data_block_size_policy));
  add("expect_point_read_hits", u8(o.expect_point_read_hits ? 1 : 0));
  add("filter_block_partitioning_policy", encode_policy(o.filter_block_partitioning_policy));
  add("filter_block_pinning_policy", encode_policy(o.filter_block_pinning_policy));
  add("filter_policy", encode_policy(o.filter_policy));
  add("index_block_compression_policy", encode_policy(o.index_block_compression_policy));
  add("index_block_partitioning_policy", encode_policy(o.index_block_partitioning_policy));
  add("index_block_pinning_policy", encode_policy(o.index_block_pinning_policy));
  add("index_block_restart_interval_policy", encode_policy(o.index_block_restart_interval_policy));
  add("level_count", u8(o.level_count));
  add("manual_journal_persist", u8(o.manual_journal_persist ? 1 : 0));
  add("max_memtable_size", u64(o.max_memtable_size));
  add("version", u8(kOptionsFormatVersion));
  // The strategy names its own options, and they share the key prefix of the fixed ones. A name
  // equal to one used above would put the same key in the list twice.
  for (auto& [option, value] : o.compaction_strategy->get_config()) {
    pairs.emplace_back(encode_config_key(id, std::string_view(reinterpret_cast<const char*>(option.data()), option.size())),
                       std::move(value));
  }
  // Without separation nothing is written, not even a 0 under "blob", because read_kv_separation
  // takes the mere presence of that key as on.
  if (const auto& kv = o.kv_separation_opts) {
    add("blob", u8(1));
    add("blob_age_cutoff", f32(kv->age_cutoff));
    add("blob_compression", u8(uint8_t(kv->compression)));
    add("blob_file_target_size", u64(kv->file_target_size));
    add("blob_separation_threshold", u32(kv->separation_threshold));
    add("blob_staleness_threshold", f32(kv->staleness_threshold));
  }
  pairs.emplace_back(encode_name_key(id), text(name));
  // The pairs were added by topic, while ingest needs them in key order. Since 0x63 is below 0x6E,
  // the options come first and the name ends up last.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

KeyspaceResult<std::optional<KvSeparationOptions>> read_kv_separation(
    const std::function<KeyspaceResult<std::optional<Bytes>>(std::string_view)>& get) {
  // Only presence counts. The stored byte is not looked at, so a 0 here would also mean that the
  // other five settings are required.
  if (!QUELM_TRY(get("blob"))) return std::nullopt;
  const auto need = [&](std::string_view option) -> KeyspaceResult<Bytes> {
    std::optional<Bytes> value = QUELM_TRY(get(option));
    if (!value) return ostrel::fail(store::invalid_data(fmt::format("key-value separation option {} is missing", option)));
    return std::move(*value);
  };
  KvSeparationOptions kv;
  kv.age_cutoff = QUELM_TRY(decode_f32(QUELM_TRY(need("blob_age_cutoff"))));
  kv.compression = QUELM_TRY(decode_compression_type(QUELM_TRY(need("blob_compression"))));
  kv.file_target_size = QUELM_TRY(decode_u64(QUELM_TRY(need("blob_file_target_size"))));
  kv.separation_threshold = QUELM_TRY(decode_u32(QUELM_TRY(need("blob_separation_threshold"))));
  kv.staleness_threshold = QUELM_TRY(decode_f32(QUELM_TRY(need("blob_staleness_threshold"))));
  return kv;
}

// The entries are stored before the map is touched, so a keyspace found in the map already has its
// name and options in the tree. The caller's lock is held across both steps, which keeps other
// holders of the map out until the new keyspace is in.
KeyspaceStatus MetaKeyspace::create_keyspace(uint64_t keyspace_id, const std::string& name, const Keyspace& keyspace,
                                             std::unique_lock<std::shared_mutex> map) const {
  // `map` is released on every return, by its guard on the failures.
  QUELM_TRY(ingest(keyspace_entries(keyspace_id, name, keyspace.options())));
  KeyspaceStatus inserted = keyspaces_->insert(keyspace);
  // The insert needs the exclusive hold, so the lock is given up only after it, whether it
  // succeeded or not.
  map.unlock();
  return inserted;
}

KeyspaceStatus MetaKeyspace::ingest(const std::vector<std::pair<Bytes, Bytes>>& pairs) const {
  store::AnyIngestion ingestion = QUELM_TRY(store::AnyIngestion::create(tree_));
  // A failed write returns from here, so finish is reached only when each pair was accepted.
  for (const auto& [key, value] : pairs) QUELM_TRY(ingestion.write(store::Slice(key), store::Slice(value)));
  QUELM_TRY(std::move(ingestion).finish());
  return {};
}

// Reads with the fixed bound kMaxSeqNoExclusive, not with visible_seqno_, so the result does not
// depend on how far the visible number has moved. The bytes are copied out, so the result does not
// rely on the slice.
KeyspaceResult<std::optional<Bytes>> MetaKeyspace::read(ByteView key) const {
  std::optional<store::Slice> value = QUELM_TRY(tree_.get(key, store::kMaxSeqNoExclusive));
  if (!value) return std::nullopt;
  return Bytes(value->view().begin(), value->view().end());
}

KeyspaceResult<std::optional<std::string>> MetaKeyspace::resolve_id(uint64_t keyspace_id) const {
  std::optional<Bytes> name = QUELM_TRY(read(encode_name_key(keyspace_id)));
  if (!name) return std::nullopt;
  std::string text(name->begin(), name->end());
  if (!is_valid_utf8(text)) {
    return ostrel::fail(store::invalid_data(fmt::format("the name of keyspace {} is not UTF-8", keyspace_id)));
  }
  return text;
}

KeyspaceResult<std::vector<uint64_t>> MetaKeyspace::named_ids() const {
  const Bytes first{kNameKeyTag};
  // The range from 6E up to but excluding 6F takes in each key that starts with the name tag,
  // whatever its length, and leaves out the option keys under 63.
  const Bytes past{uint8_t(kNameKeyTag + 1)};
  store::RangeIter iter = QUELM_TRY(tree_.range(store::Bound::included(store::Slice(first)),
                                                store::Bound::excluded(store::Slice(past)), store::kMaxSeqNoExclusive));
  std::vector<uint64_t> ids;
  while (std::optional<store::Guard> item = iter.next()) {
    // `key` below is a view into this pair, so the pair has to stay alive until the id is decoded.
    const store::KvPair pair = QUELM_TRY(std::move(*item).into_inner());
    const ByteView key = pair.key.view();
    // The decoder reads 8 bytes after the tag, so the length is checked first. One key of another
    // length fails the whole listing instead of being skipped.
    if (key.size() != 9) {
      return ostrel::fail(store::invalid_data(fmt::format("a keyspace name key of {} bytes", key.size())));
    }
    ids.push_back(decode_fixed64_be(key.data() + 1));
  }
  return ids;
}

KeyspaceResult<std::optional<Bytes>> MetaKeyspace::get_kv_for_config(uint64_t keyspace_id,
                                                                     std::string_view option_name) const {
  return read(encode_config_key(keyspace_id, option_name));
}

}  // namespace quelm::ostrel
