// The table store's readers: block envelopes, data and index blocks, Bloom filters and the
// sectioned container's table of contents.
#include "fuzz_target.h"
#include "store/common/checksummed_writer.h"
#include "store/common/writer.h"
#include "store/table/block.h"
#include "store/table/bloom_filter.h"
#include "store/table/data_block.h"
#include "store/table/index_block.h"
#include "store/packlet/reader.h"
#include "store/packlet/writer.h"

namespace quelm::fuzz::store_fuzz {
namespace {

using namespace quelm::store;

// Presents raw input as the payload of a block already read: both lengths in the header are set to
// the input's size, so the open that follows meets arbitrary payload bytes behind a consistent
// header. The casts keep 32 bits, so the lengths match only for inputs below 4 GiB.
Block block_of(const uint8_t* data, size_t size, BlockType type) {
  Block block;
  block.header.block_type = type;
  block.header.data_length = uint32_t(size);
  block.header.uncompressed_length = uint32_t(size);
  block.data = Slice(ByteView(data, size));
  return block;
}

// The items are in ascending key order, and several share a prefix ("band", "bandana"). Sequence
// numbers count down from 40, so "band" gets 37 and the point read at 100 in the data block target
// lies above it. The closing tombstone has an empty value.
std::vector<InternalValue> sample_items() {
  std::vector<InternalValue> items;
  const char* keys[] = {"apple", "apricot", "banana", "band", "bandana", "cherry"};
  uint64_t seqno = 40;
  for (const char* k : keys) {
    items.push_back(*InternalValue::from_components(Slice(k), Slice("value"), seqno--, ValueType::Value));
  }
  items.push_back(*InternalValue::from_components(Slice("zz"), Slice(""), 3, ValueType::Tombstone));
  return items;
}

}  // namespace

QUELM_FUZZ_TARGET(block) {
  // The 1 MiB cap also keeps the cast of the size to 32 bits below exact.
  if (size > (1u << 20)) return;
  const ByteView bytes(data, size);
  auto header = store::Header::decode_from(bytes);
  if (!header) return;
  QUELM_FUZZ_CHECK(header->encode() == store::Header::decode_from(bytes)->encode());
  // The codec is passed in by the caller, so the same bytes are tried under both; a refusal under
  // one still leaves the other to run.
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    auto block = Block::from_bytes(Slice(bytes), c, BlockHandle{0, uint32_t(size)});
    if (!block) continue;
    // An LZ4 payload must decode to exactly the length the header gives; a stored one is
    // handed out as it is.
    const uint32_t expected = c == CompressionType::Lz4 ? block->header.uncompressed_length : block->header.data_length;
    QUELM_FUZZ_CHECK(block->data.size() == expected);
  }
}

QUELM_FUZZ_SEEDS(block) {
  std::vector<std::vector<uint8_t>> seeds;
  // Repeated text gives LZ4 matches to encode, not just literals.
  const std::string payload = "a payload that repeats, a payload that repeats, a payload that repeats";
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    Bytes out;
    if (!Block::write_into(out, as_bytes(payload), BlockType::Data, c)) std::abort();
    seeds.push_back(out);
  }
  return seeds;
}

QUELM_FUZZ_TARGET(data_block) {
  auto block = DataBlock::open(block_of(data, size, BlockType::Data));
  if (!block) return;
  size_t forward = 0;
  auto it = block->iter();
  while (it.next()) ++forward;
  size_t backward = 0;
  // A fresh iterator, so the backward walk does not depend on where the forward one stopped.
  auto back = block->iter();
  while (back.next_back()) ++backward;
  // The two directions may disagree on a damaged block without reporting it (the block's
  // checksum is what keeps damage out); both must only stay in bounds.
  (void)forward;
  (void)backward;
  (void)block->point_read(as_bytes(std::string_view("band")), 100);
  // The seek's result is ignored on purpose of coverage: stepping on must stay in bounds even
  // after a seek that found nothing.
  auto seek = block->iter();
  (void)seek.seek(as_bytes(std::string_view("b")));
  (void)seek.next();
}

QUELM_FUZZ_SEEDS(data_block) {
  const auto items = sample_items();
  Bytes plain;
  DataBlock::encode_into(plain, items, 2, 0.0f);
  Bytes hashed;
  DataBlock::encode_into(hashed, items, 3, 1.33f);
  return {plain, hashed};
}

QUELM_FUZZ_TARGET(index_block) {
  auto block = IndexBlock::open(block_of(data, size, BlockType::Index));
  if (!block) return;
  size_t forward = 0;
  auto it = block->iter();
  while (it.next()) ++forward;
  size_t backward = 0;
  auto back = block->iter();
  while (back.next_back()) ++backward;
  (void)forward;
  (void)backward;
  auto seek = block->iter();
  // Here, unlike in the data block target, the iterator is advanced only after a seek that
  // succeeded.
  if (seek.seek(as_bytes(std::string_view("c")), 10)) (void)seek.next();
}

QUELM_FUZZ_SEEDS(index_block) {
  std::vector<KeyedBlockHandle> handles;
  // Keys ascend and the handles adjoin: 0 + 100 = 100, 100 + 80 = 180. The target's seek key "c"
  // falls between the first two.
  handles.push_back(KeyedBlockHandle{Slice("b"), 9, BlockHandle{0, 100}});
  handles.push_back(KeyedBlockHandle{Slice("d"), 5, BlockHandle{100, 80}});
  handles.push_back(KeyedBlockHandle{Slice("x"), 1, BlockHandle{180, 4000}});
  Bytes payload;
  IndexBlock::encode_into(payload, handles);
  return {payload};
}

QUELM_FUZZ_TARGET(bloom) {
  // Either answer is accepted, as arbitrary bytes have no right one; the lookup only has to
  // return, for an empty filter too.
  for (uint64_t h : {uint64_t{0}, uint64_t{12345}, uint64_t{0xDEADBEEFCAFEF00D}}) {
    (void)FilterBlock::maybe_contains_hash(ByteView(data, size), h);
  }
}

QUELM_FUZZ_SEEDS(bloom) {
  BloomBuilder b = *BloomConstructionPolicy::bits_per_key(10.0f).init(8);
  // The product wraps modulo 2^64; the multiplier is odd, so the eight hashes stay distinct.
  for (uint64_t h = 1; h <= 8; ++h) b.insert_hash(h * 0x9E3779B97F4A7C15ull);
  return {b.build(), BloomBuilder(64, 0).build()};
}

QUELM_FUZZ_TARGET(packlet) {
  const auto path = write_scratch_file("container", data, size);
  auto reader = packlet::Reader::open(path.string(), *FileOps::system());
  if (!reader) return;
  for (const auto& entry : reader->toc().entries) QUELM_FUZZ_CHECK(entry.name.size() <= 65535);
}

QUELM_FUZZ_SEEDS(packlet) {
  // Removes a seed file left by an earlier call, since the path must be free for the creation
  // below.
  clear_scratch_dir();
  const std::string path = (scratch_dir() / "seed").string();
  {
    FileWriter file(*File::create_new(path, *FileOps::system()));
    ChecksummedWriter sum(file);
    packlet::Writer w(sum);
    // The chain runs left to right and stops at the first failure; the sync comes last, after the
    // container writer has been finished.
    if (!w.start("data") || !w.write(as_bytes(std::string_view("0123456789"))) || !w.start("meta") ||
        !w.write(as_bytes(std::string_view("abc"))) || !w.into_inner() || !file.sync_all()) {
      std::abort();
    }
  }
  return {read_whole_file(path)};
}

}  // namespace quelm::fuzz::store_fuzz
