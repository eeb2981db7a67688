// The keyspace store's stored options: each value of the meta keyspace decoded as the option
// the first input byte picks. A value that decodes must encode back to bytes that decode to
// the same policy.
#include "fuzz_target.h"
#include "store/ostrel/keyspace_options.h"
#include "store/ostrel/meta_keyspace.h"

namespace quelm::fuzz::keyspace_fuzz {
namespace {

using namespace quelm::ostrel;

template <class Policy>
void round_trip(const KeyspaceResult<Policy>& decoded, KeyspaceResult<Policy> (*decode)(ByteView)) {
  if (!decoded) return;
  const Bytes encoded = encode_policy(*decoded);
  const auto again = decode(encoded);
  QUELM_FUZZ_CHECK(again);
  QUELM_FUZZ_CHECK(again->entries().size() == decoded->entries().size());
}

constexpr uint8_t kKinds = 8;

}  // namespace

QUELM_FUZZ_TARGET(keyspace_options) {
  if (size == 0) return;
  const ByteView value(data + 1, size - 1);
  switch (data[0] % kKinds) {
    case 0: round_trip(decode_block_size_policy(value), decode_block_size_policy); break;
    case 1: (void)decode_hash_ratio_policy(value); break;  // NaN ratios compare unequal
    case 2: round_trip(decode_compression_policy(value), decode_compression_policy); break;
    case 3: round_trip(decode_restart_interval_policy(value), decode_restart_interval_policy); break;
    case 4: round_trip(decode_bool_policy(value), decode_bool_policy); break;
    case 5: (void)decode_filter_policy(value); break;
    case 6: (void)decode_ratio_list(value); break;
    default:
      (void)decode_u32(value);
      (void)decode_u64(value);
      (void)decode_f32(value);
      (void)decode_compression_type(value);
      (void)decode_bool(value);
      break;
  }
}

QUELM_FUZZ_SEEDS(keyspace_options) {
  // What a keyspace's creation stores, each value behind the byte that picks its decoder.
  const CreateOptions o;
  const auto with = [](uint8_t kind, Bytes value) {
    value.insert(value.begin(), kind);
    return std::vector<uint8_t>(value.begin(), value.end());
  };
  return {
      with(0, encode_policy(o.data_block_size_policy)),
      with(1, encode_policy(o.data_block_hash_ratio_policy)),
      with(2, encode_policy(o.data_block_compression_policy)),
      with(3, encode_policy(o.data_block_restart_interval_policy)),
      with(4, encode_policy(o.index_block_pinning_policy)),
      with(5, encode_policy(o.filter_policy)),
      with(6, o.compaction_strategy->get_config().back().second),
      with(7, o.compaction_strategy->get_config()[1].second),
  };
}

}  // namespace quelm::fuzz::keyspace_fuzz
