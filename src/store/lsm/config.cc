/*
 * Builds the settings a tree is opened with and checks them before use. Config::create fills in a
 * new cache, descriptor table and gate, which a caller may replace afterwards; since every field
 * is public, validate looks at the finished object instead of relying on create. Both validate and
 * the table writers get a filter through FilterPolicyEntry::bloom_policy, so the setting checked
 * is the one tables are built with.
 */
#include "store/lsm/config.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/file_io.h"

namespace quelm::store::lsm {

std::string_view tree_type_name(TreeType t) { return t == TreeType::Blob ? "Blob" : "Standard"; }

BloomConstructionPolicy FilterPolicyEntry::bloom_policy() const {
  switch (kind) {
    case Kind::BitsPerKey:
      return BloomConstructionPolicy::bits_per_key(value);
    case Kind::FalsePositiveRate:
      return BloomConstructionPolicy::false_positive_rate(value);
    case Kind::None:
      break;
  }
  // None ignores `value`: an entry of that kind still holding 5.0 gives 0 bits per key.
  return BloomConstructionPolicy::bits_per_key(0.0f);
}

StoreResult<Config> Config::defaults(std::shared_ptr<FileOps> file_ops) {
  return create(std::string(kDefaultFolder), SequenceNumberCounter(0), SequenceNumberCounter(0), std::move(file_ops));
}

StoreResult<Config> Config::create(std::string path, SequenceNumberCounter seqno, SequenceNumberCounter visible_seqno,
                                   std::shared_ptr<FileOps> file_ops) {
  if (path.empty()) return store::fail(invalid_input("should be absolute path"));
  const auto absolute = absolute_path(path, {});
  if (!absolute) {
    return store::fail(
        invalid_input(fmt::format("should be absolute path: {}", std::system_category().message(absolute.error().code))));
  }
  Config c;
  c.path = absolute->string();
  c.cache = Cache::with_capacity_bytes(kDefaultCacheBytes);
  c.descriptor_table = std::make_shared<DescriptorTable>(kDefaultDescriptorTableFiles);
  c.seqno = std::move(seqno);
  c.visible_seqno = std::move(visible_seqno);
  // New on each call even when the counters are shared. Trees on the same counters exclude one
  // another only if the caller then puts one gate in all of them.
  c.seqno_gate = std::make_shared<SeqnoGate>();
  c.file_ops = std::move(file_ops);
  return c;
}

StoreStatus Config::validate() const {
  if (path.empty() || !std::filesystem::path(path).is_absolute()) {
    return store::fail(invalid_input(fmt::format("tree folder {:?} should be absolute path", path)));
  }
  if (!cache) return store::fail(invalid_input("tree configuration has no block cache"));
  if (!seqno_gate) return store::fail(invalid_input("tree configuration has no sequence gate"));
  if (!file_ops) return store::fail(invalid_input("tree configuration has no file layer"));
  if (level_count != kDefaultLevelCount) {
    return store::fail(invalid_input(fmt::format("a tree has {} levels, not {}", kDefaultLevelCount, level_count)));
  }
  // The block encoders take these on trust (and stop the process on what they cannot encode),
  // so a setting from a caller or a stored option is checked here, before any block is made.
  for (uint8_t interval : data_block_restart_interval_policy.entries())
    if (interval == 0) return store::fail(invalid_input("data block restart interval should be at least 1"));
  for (uint8_t interval : index_block_restart_interval_policy.entries())
    if (interval != 1) return store::fail(invalid_input("index block restart interval should be 1 (tables are read with no other)"));
  for (float ratio : data_block_hash_ratio_policy.entries())
    if (!std::isfinite(ratio) || std::signbit(ratio))
      return store::fail(invalid_input(fmt::format("data block hash ratio {} should be a finite number, at least 0", ratio)));
  const auto& filters = filter_policy.entries();
  // The index is that of the policy entry, so in a one-entry policy "level 0" in the message
  // stands for every level.
  for (size_t level = 0; level < filters.size(); ++level) {
    if (auto ok = filters[level].bloom_policy().validate(); !ok) {
      // The inner error is rewrapped as InvalidInput with the level in front; an error that is not
      // an IoError has no description, so its debug text is used.
      const IoError* io = ok.error().get_if<IoError>();
      return store::fail(invalid_input(
          fmt::format("filter policy of level {}: {}", level, io != nullptr ? io->description : ok.error().debug())));
    }
  }
  return {};
}

}  // namespace quelm::store::lsm
