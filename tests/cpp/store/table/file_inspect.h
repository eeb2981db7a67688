// Test helpers that take a finished table or blob file apart with the block decoders alone
// (no table reader), so that the writers' bytes are checked independently of the code that
// will read them in production.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/table/block.h"
#include "store/table/data_block.h"
#include "store/table/index_block.h"
#include "store/packlet/reader.h"
#include "testing/temp_dir.h"

namespace quelm::store::testing {

using quelm::testing::list_dir;
using quelm::testing::read_file;
using quelm::testing::TempDir;
using quelm::testing::write_file;

// Loads the whole file into memory once and cuts sections and blocks out of that copy, at
// positions from the table of contents or a block handle. The view section() returns points into
// bytes_, so the object has to outlive it.
class InspectedFile {
 public:
  explicit InspectedFile(const std::string& path) : bytes_(read_file(path)) {
    auto r = packlet::Reader::open(path, *FileOps::system());
    // A constructor cannot use the fatal ASSERT macros, so a failed open is recorded here and
    // leaves toc_ empty.
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (r) toc_ = r->toc();
  }

  const Bytes& bytes() const { return bytes_; }
  const packlet::Toc& toc() const { return toc_; }

  std::vector<std::string> section_names() const {
    std::vector<std::string> names;
    for (const auto& e : toc_.entries) names.push_back(e.name);
    return names;
  }
  // A missing section fails the test and yields a static empty entry, so the returned reference
  // stays valid and section() gives an empty view. A test that expects a section to be absent asks
  // toc().section() instead.
  const packlet::TocEntry& entry(std::string_view name) const {
    const packlet::TocEntry* e = toc_.section(name);
    if (e == nullptr) ADD_FAILURE() << "no section " << name;
    static const packlet::TocEntry kNone;
    return e ? *e : kNone;
  }
  ByteView section(std::string_view name) const {
    const packlet::TocEntry& e = entry(name);
    return ByteView(bytes_).subspan(e.pos, e.len);
  }

  // The checked block at an absolute offset.
  Block block(BlockHandle h, CompressionType compression) const {
    auto b = Block::from_bytes(Slice(ByteView(bytes_).subspan(h.offset, h.size)), compression, h);
    EXPECT_TRUE(b) << (b ? "" : b.error().debug());
    return b ? std::move(*b) : Block{};
  }
  // For callers that know where a block starts but not how long it is: the header at `offset`
  // gives the payload length, so a data_length of 40 makes a handle of Header::kSize + 40 bytes.
  // If the header does not decode, the size falls back to the header alone.
  Block block_at(uint64_t offset, CompressionType compression) const {
    auto header = Header::decode_from(ByteView(bytes_).subspan(offset));
    EXPECT_TRUE(header);
    const uint32_t size = static_cast<uint32_t>(Header::kSize) + (header ? header->data_length : 0);
    return block(BlockHandle{offset, size}, compression);
  }

  static std::vector<InternalValue> entries(Block block) {
    auto db = DataBlock::open(std::move(block));
    EXPECT_TRUE(db) << (db ? "" : db.error().debug());
    std::vector<InternalValue> out;
    if (!db) return out;
    DataBlockIter it = db->iter();
    while (auto v = it.next()) out.push_back(*v);
    // An empty next() does not by itself show that the block was read to its end, so the status is
    // checked after the loop.
    EXPECT_TRUE(it.status());
    return out;
  }
  static std::vector<KeyedBlockHandle> handles(Block block) {
    auto ib = IndexBlock::open(std::move(block));
    EXPECT_TRUE(ib) << (ib ? "" : ib.error().debug());
    std::vector<KeyedBlockHandle> out;
    if (!ib) return out;
    IndexBlockIter it = ib->iter();
    while (auto h = it.next()) out.push_back(*h);
    EXPECT_TRUE(it.status());
    return out;
  }

  // The properties of a meta block starting at `offset`, in stored order.
  std::vector<std::pair<std::string, Bytes>> meta_at(uint64_t offset) const {
    std::vector<std::pair<std::string, Bytes>> out;
    // A meta block is read as a data block without compression: the user key is the property's
    // name and the value its bytes.
    for (const InternalValue& v : entries(block_at(offset, CompressionType::None))) {
      out.emplace_back(std::string(v.key.user_key.str()), Bytes(v.value.view().begin(), v.value.view().end()));
    }
    return out;
  }

 private:
  Bytes bytes_;
  packlet::Toc toc_;
};

inline std::map<std::string, Bytes> as_map(const std::vector<std::pair<std::string, Bytes>>& props) {
  return std::map<std::string, Bytes>(props.begin(), props.end());
}

// A value of another width comes back as all ones instead of being read past its end.
inline uint64_t le64(const Bytes& b) { return b.size() == 8 ? decode_fixed64(b.data()) : ~0ULL; }

}  // namespace quelm::store::testing
