// The three numberings of vector kinds agree: for every VectorRepresentations tag, the serialised
// node, the vector-store record and the vector-index file each write the code of the tag's row
// and read the same vector back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "index/index_file.h"
#include "index/index_port.h"
#include "model/vector_kind.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_record.h"

namespace quelm::vector_kinds_test {
namespace {

using VR = VectorRepresentations;

// A vector of every tag, in tag order, and what each reads back as (a mapped vector comes back
// as its floats, owned).
struct KindCase {
  VR written;
  VR read_back;
};

std::vector<KindCase> every_kind(const std::shared_ptr<std::vector<float>>& mapped) {
  const MappedRange range{mapped, reinterpret_cast<const uint8_t*>(mapped->data()), mapped->size() * 4};
  return {
      {VR::binary({0x0123456789ABCDEFULL, 42}), VR::binary({0x0123456789ABCDEFULL, 42})},
      {VR::turbo({1, 2, 0xFF}), VR::turbo({1, 2, 0xFF})},
      {VR::sq8({1, -2, 127}, 0.5f), VR::sq8({1, -2, 127}, 0.5f)},
      {VR::full({1.0f, -2.0f, 3.0f}), VR::full({1.0f, -2.0f, 3.0f})},
      {VR::mmap_full(range), VR::full(*mapped)},
      {VR::none(), VR::none()},
  };
}

// The vec_type byte of the only node of an index file: after the node's id, its one-word bitset
// (4 + 8 bytes) and its storage offset (8 bytes).
uint8_t file_vec_type_of_node(const Bytes& file, u128 id) {
  const auto idb = u128_to_le_bytes(id);
  auto at = std::find_end(file.begin(), file.end(), idb.begin(), idb.end());  // after the entry point
  if (at == file.end()) std::abort();
  return *(at + 16 + 12 + 8);
}

TEST(VectorKinds, EveryTagRoundTripsThroughTheNodeTheStoreAndTheIndexFile) {
  auto mapped = std::make_shared<std::vector<float>>(std::vector<float>{4.0f, 5.0f, 6.0f});
  const std::vector<KindCase> cases = every_kind(mapped);
  ASSERT_EQ(cases.size(), kVectorKindTable.size());
  for (size_t tag = 0; tag < cases.size(); ++tag) {
    const KindCase& c = cases[tag];
    const VectorKindRow& row = kVectorKindTable[tag];
    SCOPED_TRACE(std::string(row.name));
    ASSERT_EQ(c.written.kind(), row.tag);
    EXPECT_EQ(c.written.vector_kind_code(), uint32_t(row.store_kind));

    // Serialised node: the variant number is the tag.
    Bytes node_bytes;
    Encoder enc(node_bytes);
    encode_vector(enc, c.written);
    ASSERT_FALSE(node_bytes.empty());
    EXPECT_EQ(node_bytes[0], tag);

    // Vector-store record: the kind code of the row, read back as the row says.
    auto store = File::create_in_memory(4096);
    const u128 id = 0xC0DE00 + tag;
    UnifiedNode node(id);
    node.vector = c.written;
    const uint64_t offset = *write_node_to_vstore(*store, node);
    const std::optional<StoredRecord> rec = read_record(*store, offset);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->header.vector_kind(), row.store_kind);
    EXPECT_EQ(rec->vector.size(), stored_vector_bytes(row.store_kind, rec->header.vector_len));
    EXPECT_EQ(decode_record_vector(*rec), c.read_back);
    EXPECT_EQ(tag_of_store_kind(row.store_kind), c.read_back.kind());

    // Vector-index file: the vec_type of the row, read back as the row says.
    std::unique_ptr<IndexPort> port = new_in_memory_port();
    ASSERT_TRUE(port->add_node(id, FilterBitset::all_set(), c.written, offset).has_value());
    const Bytes file = *serialize_to_bytes(port_index(*port));
    EXPECT_EQ(file_vec_type_of_node(file, id), row.file_vec_type);
    auto loaded = deserialize_from_bytes(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ((*loaded)->stored_vector(id), c.read_back);
    EXPECT_EQ(tag_of_file_vec_type(row.file_vec_type), c.read_back.kind());
  }
}

TEST(VectorKinds, CodesThisVersionDoesNotWriteReadAsNoVector) {
  for (uint32_t code = 5; code < 16; ++code) {
    EXPECT_FALSE(tag_of_store_kind(VectorKind(code)).has_value()) << code;
    // One byte per element: where the next record starts in a file from a newer version.
    EXPECT_EQ(stored_vector_bytes(VectorKind(code), 10), 10u) << code;
  }
  for (uint32_t type = 5; type < 256; ++type) {
    EXPECT_FALSE(tag_of_file_vec_type(uint8_t(type)).has_value()) << type;
  }
  // A store record of kind 0 with a length was written without a kind code: floats.
  EXPECT_EQ(stored_vector_bytes(VectorKind::None, 3), 12u);
  EXPECT_EQ(stored_vector_bytes(VectorKind::Sq8, 5), 9u);
  EXPECT_EQ(stored_vector_bytes(VectorKind::Words, 2), 16u);
}

}  // namespace
}  // namespace quelm::vector_kinds_test
