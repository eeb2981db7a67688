/*
 * Converts a keyspace's options to and from their stored bytes, and copies them into a tree
 * configuration. Each encode_policy overload gives encode_entries a writer for one entry. The
 * policy decoders run the other way: read_entries checks the count, a per-entry reader cuts its
 * bytes with take, and to_policy builds the level policy, which may still refuse the entries. The
 * bytes do not say which policy they hold, so an encoder and its decoder must agree on entry width
 * and field order. The functions share no state.
 */
#include "store/ostrel/keyspace_options.h"

#include <bit>
#include <span>
#include <vector>

#include "base/result.h"

namespace quelm::ostrel {

namespace {

IoError short_value() { return store::unexpected_eof("failed to fill whole buffer"); }

// The entries of a policy value: its count byte and then `width` bytes per entry, handed to
// `read_entry` one at a time. `short_error` is what a value too short for its count gives.
template <class T, class ReadEntry>
KeyspaceResult<std::vector<T>> read_entries(ByteView bytes, const Error& short_error, ReadEntry read_entry) {
  // Without a first byte there is no count, and reading bytes[0] would run past the end.
  if (bytes.empty()) return ostrel::fail(short_error);
  const size_t count = bytes[0];
  if (count == 0) return ostrel::fail(store::invalid_data("stored policy has no entry"));
  std::vector<T> entries;
  entries.reserve(count);
  ByteView rest = bytes.subspan(1);
  // The reader gets `rest` by reference and moves it forward, so entries may differ in width. The
  // first failure returns at once and drops the entries read so far. As block sizes, 02 00 10 00
  // 00 00 20 00 has count 2 and gives 4096, then finds three bytes where four are needed and fails
  // with the short error.
  for (size_t i = 0; i < count; ++i) entries.push_back(QUELM_TRY(read_entry(rest)));
  return entries;
}

// Cuts the next Width bytes off the front of `rest`. The result is a view into the stored value,
// not a copy, so it must be used while that value lives. On short input `rest` is left as it was.
template <size_t Width>
KeyspaceResult<ByteView> take(ByteView& rest, const Error& short_error) {
  if (rest.size() < Width) return ostrel::fail(short_error);
  const ByteView head = rest.first(Width);
  rest = rest.subspan(Width);
  return head;
}

// Turns the tree's refusal of an entry list into a keyspace error, so the decoders can chain this
// step with and_then.
template <class T>
KeyspaceResult<store::lsm::LevelPolicy<T>> to_policy(std::vector<T> entries) {
  auto policy = store::lsm::LevelPolicy<T>::of(std::move(entries));
  if (!policy) return ostrel::fail(policy.error());
  return *policy;
}

// The bit pattern is stored, not a rounded number, so a float comes back exactly: 10.0f is
// 0x41200000 and is written as 00 00 20 41.
void put_f32(Bytes& out, float v) { put_fixed32(out, std::bit_cast<uint32_t>(v)); }
// Reads four bytes with no length check. Callers make sure of them first, through take<4> or a
// size test.
float get_f32(ByteView b) { return std::bit_cast<float>(decode_fixed32(b.data())); }

// A count byte and each entry as `put` writes it. Policies hold 1 to 255 entries.
template <class T, class Put>
Bytes encode_entries(const std::vector<T>& entries, Put put) {
  // The count must fit its one byte: 256 entries would be written as count 0, which read_entries
  // refuses.
  Bytes out{uint8_t(entries.size())};
  for (const T& e : entries) put(out, e);
  return out;
}

}  // namespace

// The default policy of one 4096-byte entry becomes 01 00 10 00 00.
Bytes encode_policy(const BlockSizePolicy& p) {
  return encode_entries(p.entries(), [](Bytes& out, uint32_t v) { put_fixed32(out, v); });
}
Bytes encode_policy(const HashRatioPolicy& p) { return encode_entries(p.entries(), put_f32); }
Bytes encode_policy(const CompressionPolicy& p) {
  return encode_entries(p.entries(), [](Bytes& out, store::CompressionType t) { out.push_back(uint8_t(t)); });
}
Bytes encode_policy(const RestartIntervalPolicy& p) {
  return encode_entries(p.entries(), [](Bytes& out, uint8_t v) { out.push_back(v); });
}
Bytes encode_policy(const PinningPolicy& p) {
  return encode_entries(p.entries(), [](Bytes& out, bool v) { out.push_back(v ? 1 : 0); });
}
// Entries vary in width: one byte without a filter, six with one. The default policy of two
// filters takes 1 + 6 + 6 = 13 bytes.
Bytes encode_policy(const FilterPolicy& p) {
  return encode_entries(p.entries(), [](Bytes& out, const FilterPolicyEntry& e) {
    if (e.kind == FilterPolicyEntry::Kind::None) {
      out.push_back(0);
      return;
    }
    out.push_back(1);
    // Any kind other than None and BitsPerKey is written as 1, so a new kind needs a branch of its
    // own here and in decode_filter_policy.
    out.push_back(e.kind == FilterPolicyEntry::Kind::BitsPerKey ? 0 : 1);
    put_f32(out, e.value);
  });
}

KeyspaceResult<BlockSizePolicy> decode_block_size_policy(ByteView bytes) {
  const Error eof(short_value());
  return read_entries<uint32_t>(bytes, eof, [&](ByteView& rest) -> KeyspaceResult<uint32_t> {
           return decode_fixed32(QUELM_TRY(take<4>(rest, eof)).data());
         })
      .and_then(to_policy<uint32_t>);
}

// Stops before to_policy, because the leveled strategy wants the plain list.
// decode_hash_ratio_policy adds that step.
KeyspaceResult<std::vector<float>> decode_ratio_list(ByteView bytes) {
  const Error eof(short_value());
  return read_entries<float>(bytes, eof, [&](ByteView& rest) -> KeyspaceResult<float> {
    return get_f32(QUELM_TRY(take<4>(rest, eof)));
  });
}

KeyspaceResult<HashRatioPolicy> decode_hash_ratio_policy(ByteView bytes) {
  return decode_ratio_list(bytes).and_then(to_policy<float>);
}

KeyspaceResult<CompressionPolicy> decode_compression_policy(ByteView bytes) {
  // The extra store::Error wrap is what makes a short value arrive as a Storage error here.
  // decode_compression_type reports an empty value without it.
  const Error eof{store::Error(short_value())};
  return read_entries<store::CompressionType>(bytes, eof,
                                              [&](ByteView& rest) -> KeyspaceResult<store::CompressionType> {
                                                const uint8_t b = QUELM_TRY(take<1>(rest, eof))[0];
                                                auto type = store::compression_type_from_byte(b);
                                                if (!type) return ostrel::fail(type.error());
                                                return *type;
                                              })
      .and_then(to_policy<store::CompressionType>);
}

KeyspaceResult<RestartIntervalPolicy> decode_restart_interval_policy(ByteView bytes) {
  const Error eof(short_value());
  return read_entries<uint8_t>(bytes, eof, [&](ByteView& rest) -> KeyspaceResult<uint8_t> {
           return QUELM_TRY(take<1>(rest, eof))[0];
         })
      .and_then(to_policy<uint8_t>);
}

// Serves the pinning and the partitioning options alike, since both are PinningPolicy values. A
// byte such as 2 reads as false and is no error, unlike the flag bytes of a filter entry.
KeyspaceResult<PinningPolicy> decode_bool_policy(ByteView bytes) {
  const Error eof(short_value());
  return read_entries<bool>(bytes, eof, [&](ByteView& rest) -> KeyspaceResult<bool> {
           return QUELM_TRY(take<1>(rest, eof))[0] == 1;
         })
      .and_then(to_policy<bool>);
}

KeyspaceResult<FilterPolicy> decode_filter_policy(ByteView bytes) {
  const Error eof(short_value());
  return read_entries<FilterPolicyEntry>(bytes, eof, [&](ByteView& rest) -> KeyspaceResult<FilterPolicyEntry> {
           const uint8_t has_filter = QUELM_TRY(take<1>(rest, eof))[0];
           // An entry without a filter ends here. Reading a kind byte as well would consume the
           // start of the next entry.
           if (has_filter == 0) return FilterPolicyEntry::none();
           if (has_filter != 1) return ostrel::fail(store::invalid_data("stored filter entry is neither 0 nor 1"));
           const uint8_t kind = QUELM_TRY(take<1>(rest, eof))[0];
           if (kind > 1) return ostrel::fail(store::invalid_data("stored filter kind is neither 0 nor 1"));
           const float value = get_f32(QUELM_TRY(take<4>(rest, eof)));
           return kind == 0 ? FilterPolicyEntry::bits_per_key(value) : FilterPolicyEntry::false_positive_rate(value);
         })
      .and_then(to_policy<FilterPolicyEntry>);
}

bool decode_bool(ByteView bytes) { return bytes.size() == 1 && bytes[0] == 1; }

KeyspaceResult<uint32_t> decode_u32(ByteView bytes) {
  // The size is tested first because decode_fixed32 gets only a pointer and cannot see where the
  // value ends.
  if (bytes.size() < 4) return ostrel::fail(short_value());
  return decode_fixed32(bytes.data());
}
KeyspaceResult<uint64_t> decode_u64(ByteView bytes) {
  if (bytes.size() < 8) return ostrel::fail(short_value());
  return decode_fixed64(bytes.data());
}
KeyspaceResult<float> decode_f32(ByteView bytes) {
  if (bytes.size() < 4) return ostrel::fail(short_value());
  return get_f32(bytes);
}
KeyspaceResult<store::CompressionType> decode_compression_type(ByteView bytes) {
  if (bytes.empty()) return ostrel::fail(short_value());
  auto type = store::compression_type_from_byte(bytes[0]);
  if (!type) return ostrel::fail(type.error());
  return *type;
}

// `base` is a copy, so the caller's configuration stays unchanged, and each field not assigned
// here keeps its base value. That includes the compaction strategy, which is not copied either. A
// new table option needs a line here as well as an entry in keyspace_entries.
store::lsm::Config apply_to_base_config(store::lsm::Config base, const CreateOptions& o) {
  base.data_block_size_policy = o.data_block_size_policy;
  base.data_block_compression_policy = o.data_block_compression_policy;
  base.index_block_compression_policy = o.index_block_compression_policy;
  base.data_block_restart_interval_policy = o.data_block_restart_interval_policy;
  base.filter_block_pinning_policy = o.filter_block_pinning_policy;
  base.index_block_pinning_policy = o.index_block_pinning_policy;
  base.data_block_hash_ratio_policy = o.data_block_hash_ratio_policy;
  base.expect_point_read_hits = o.expect_point_read_hits;
  base.kv_separation_opts = o.kv_separation_opts;
  base.index_block_partitioning_policy = o.index_block_partitioning_policy;
  base.filter_block_partitioning_policy = o.filter_block_partitioning_policy;
  base.filter_policy = o.filter_policy;
  base.compaction_filter_factory = o.compaction_filter_factory;
  return base;
}

}  // namespace quelm::ostrel
