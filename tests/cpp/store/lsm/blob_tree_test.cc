// The blob tree and blob value resolution over real blob files: separated values read back
// as written, from the cache on a second read, and every kind of damage to a record is an
// error, never a wrong value, a crash or an allocation beyond the file.
#include "store/lsm/blob_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "store/lsm/tree_fixture.h"
#include "store/table/blob_writer.h"
#include "store/table/value_handle.h"
#include "testing/temp_dir.h"

namespace quelm::store::blob_tree_test {
namespace {

namespace fs = std::filesystem;
using quelm::testing::TempDir;
using testing::entry;

constexpr uint32_t kThreshold = 64;

BlobTree open_blob_tree(const std::string& path, CompressionType compression) {
  lsm::Config c = testing::tree_config(path);
  c.kv_separation_opts = lsm::KvSeparationOptions{1 << 20, kThreshold, 0.5f, 0.5f, compression};
  auto t = lsm::open_tree(std::move(c));
  EXPECT_TRUE(t && t->is_blob()) << (t ? "" : t.error().debug());
  return *t->as_blob();
}

// What a flush of a blob tree does: values of at least the threshold go to a blob file and
// the table holds Indirection entries pointing at them.
void flush_separated(const BlobTree& tree) {
  const Tree& index = tree.index();
  auto sealed = index.rotate_memtable();
  ASSERT_TRUE(sealed && *sealed);
  auto blobs = blob::MultiWriter::create(index.inner()->blob_file_id_counter, tree.blobs_folder(), index.id(),
                                         index.config().descriptor_table, FileOps::system());
  ASSERT_TRUE(blobs);
  blobs->set_compression(index.config().kv_separation_opts->compression);
  std::vector<InternalValue> entries;
  table::LinkedFiles linked;
  for (InternalValue& e : testing::entries_of(**sealed)) {
    if (e.is_tombstone() || e.value.size() < kThreshold) {
      entries.push_back(std::move(e));
      continue;
    }
    auto h = blobs->write(e.key.user_key.view(), e.key.seqno, e.value.view());
    ASSERT_TRUE(h);
    Bytes encoded;
    blob::encode_into(encoded, blob::BlobIndirection{*h, e.value.size()});
    entries.push_back(*InternalValue::from_components(e.key.user_key, Slice(ByteView(encoded)), e.key.seqno,
                                                      ValueType::Indirection));
    table::LinkedFile& l = linked[h->blob_file_id];
    l.blob_file_id = h->blob_file_id;
    ++l.len;
    l.bytes += e.value.size();
    l.on_disk_bytes += h->on_disk_size;
  }
  auto files = std::move(*blobs).finish();
  ASSERT_TRUE(files);
  std::vector<BlobFilePtr> handles;
  for (const blob::BlobFile& f : *files) handles.push_back(make_blob_file_handle(f));
  const TablePtr table = testing::write_table(index, entries);
  ASSERT_TRUE(index.register_tables({table}, handles, std::nullopt, {(*sealed)->id()}, 0));
}

std::string big(char c, size_t n = 300) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(c + i % 7));
  return s;
}

class BlobTreeTest : public ::testing::TestWithParam<CompressionType> {
 protected:
  TempDir dir_;
  BlobTree tree_ = open_blob_tree(dir_.file("tree"), GetParam());

  // The index entry of `key` and the version it was read through.
  std::pair<InternalValue, Version> indirection(const std::string& key) {
    const SuperVersion sv = *tree_.index().get_version_for_snapshot(UINT64_MAX);
    auto e = get_internal_entry_from_version(sv, as_bytes(key), UINT64_MAX);
    EXPECT_TRUE(e && *e);
    EXPECT_EQ((*e)->key.value_type, ValueType::Indirection);
    return {**e, sv.version};
  }
  StoreResult<KvPair> resolve(Cache& cache, const Version& v, InternalValue item) {
    return resolve_value_handle(tree_.index().id(), tree_.blobs_folder(), cache, v, std::move(item));
  }
  std::string blob_path(uint64_t id) { return tree_.blobs_folder() + "/" + std::to_string(id); }
};

TEST_P(BlobTreeTest, SeparatedValuesReadBackAsWritten) {
  const std::string at_threshold = big('a', kThreshold), below = big('b', kThreshold - 1);
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"big", big('c')}, {"edge", at_threshold}, {"small", below}, {"huge", big('d', 100'000)}};
  SeqNo s = 1;
  for (const auto& [k, v] : writes) ASSERT_TRUE(tree_.insert(Slice(k), Slice(v), s++));
  ASSERT_TRUE(tree_.index().remove(Slice("gone"), s++));
  EXPECT_TRUE(fs::is_empty(tree_.blobs_folder()));  // inserts never write blob files
  flush_separated(tree_);
  EXPECT_EQ(tree_.index().current_version().blob_files()->size(), 1u);
  for (const auto& [k, v] : writes) {
    auto got = tree_.get(as_bytes(k), UINT64_MAX);
    ASSERT_TRUE(got && *got) << k << ": " << (got ? "absent" : got.error().debug());
    EXPECT_EQ((**got).str(), v) << k;
  }
  EXPECT_FALSE(*tree_.get(as_bytes("gone"), UINT64_MAX));
  const auto [edge, v] = indirection("edge");
  const auto ind = blob::decode_blob_indirection(edge.value.view());
  ASSERT_TRUE(ind);
  EXPECT_EQ(ind->size, kThreshold);

  ASSERT_TRUE(tree_.clear());
  EXPECT_EQ(tree_.l0_run_count(), 0u);
  EXPECT_FALSE(*tree_.get(as_bytes("big"), UINT64_MAX));
  EXPECT_EQ(tree_.index().current_version().tree_type(), TreeType::Blob);
}

TEST_P(BlobTreeTest, EntriesThatAreNotIndirectionsPassUntouched) {
  Cache cache(1 << 20, 1);
  const Version v = tree_.index().current_version();  // lists no blob file
  for (const ValueType t : {ValueType::Value, ValueType::Tombstone, ValueType::WeakTombstone}) {
    auto r = resolve(cache, v, entry("k", 3, t == ValueType::Value ? "plain" : "", t));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key.str(), "k");
    EXPECT_EQ(r->value.str(), t == ValueType::Value ? "plain" : "");
  }
  EXPECT_EQ(cache.len(), 0u);
}

TEST_P(BlobTreeTest, ASecondReadComesFromTheCacheAlone) {
  ASSERT_TRUE(tree_.insert(Slice("big"), Slice(big('x')), 1));
  flush_separated(tree_);
  auto [item, version] = indirection("big");
  Cache cache(1 << 20, 1);
  auto first = resolve(cache, version, item);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->value.str(), big('x'));
  // The file is gone from disk and from the descriptor table: only the cache can answer.
  fs::remove(blob_path(0));
  tree_.index().config().descriptor_table->forget_file(GlobalTableId{tree_.index().id(), 0}, kDescriptorKindBlob);
  auto second = resolve(cache, version, item);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->value.str(), big('x'));
}

TEST_P(BlobTreeTest, PointersThatCannotHoldAreErrors) {
  for (const char* k : {"key1", "key2"}) ASSERT_TRUE(tree_.insert(Slice(k), Slice(big(k[3])), 1));
  flush_separated(tree_);
  auto [item, version] = indirection("key2");
  Cache cache(1 << 20, 1);
  ScopedLogCapture logs;

  // Cut short, or with bytes after the fourth number.
  InternalValue cut = item;
  cut.value = item.value.slice(0, item.value.size() - 1);
  auto r = resolve(cache, version, cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<IoError>()->description, "could not read byte");
  InternalValue longer = item;
  longer.value = Slice::fused(item.value.view(), as_bytes("zz"));
  EXPECT_TRUE(resolve(cache, version, longer));

  // Lengths and offsets past the end of the file are refused before anything is allocated
  // or read (a 4 GiB buffer would abort under the sanitizers).
  const blob::ValueHandle h = blob::decode_blob_indirection(item.value.view())->vhandle;
  for (const blob::BlobIndirection bad : {blob::BlobIndirection{{h.blob_file_id, h.offset, 0xFFFFFFF0u}, 0xFFFFFFF0u},
                                          blob::BlobIndirection{{h.blob_file_id, uint64_t{1} << 40, 10}, 10},
                                          blob::BlobIndirection{{h.blob_file_id, UINT64_MAX, 10}, 10}}) {
    Bytes encoded;
    blob::encode_into(encoded, bad);
    InternalValue far = item;
    far.value = Slice(ByteView(encoded));
    Cache empty(1 << 20, 1);  // a cached value would answer without any check
    r = resolve(empty, version, far);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<IoError>()->kind, "UnexpectedEof");
  }

  // The record of key1 under key2's name (same length, intact record): another key's value.
  auto [key1, v1] = indirection("key1");
  InternalValue swapped = key1;
  swapped.key.user_key = Slice("key2");
  Cache fresh(1 << 20, 1);
  r = resolve(fresh, version, swapped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Unrecoverable");
  EXPECT_EQ(fresh.len(), 0u);

  // A version that does not list the blob file.
  r = resolve(fresh, Version::create(9, TreeType::Blob), item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Unrecoverable");
  bool named = false;
  for (const LogEvent& e : logs.events()) {
    named |= e.message.find("version #9") != std::string::npos &&
             e.message.find("ValueHandle { blob_file_id: 0") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

// Rewrites one byte of a file in place.
void flip_byte(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  const char c = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x5a));
}

TEST_P(BlobTreeTest, EveryChangedByteAndEveryTruncationOfARecordIsCaught) {
  ASSERT_TRUE(tree_.insert(Slice("k"), Slice(big('m', 200)), 1));
  flush_separated(tree_);
  auto [item, version] = indirection("k");
  const blob::ValueHandle h = blob::decode_blob_indirection(item.value.view())->vhandle;
  const uint64_t end = h.offset + blob::kRecordHeaderSize + 1 + h.on_disk_size;
  const std::string path = blob_path(h.blob_file_id);
  ScopedLogCapture logs;  // the checksum mismatches log; keep them out of the output
  for (uint64_t at = h.offset; at < end; ++at) {
    SCOPED_TRACE(at);
    flip_byte(path, at);
    Cache cache(1 << 20, 1);
    auto r = resolve(cache, version, item);
    // The sequence number field lies outside every check; any other byte is caught.
    const bool unchecked = at >= h.offset + 20 && at < h.offset + 28;
    if (unchecked) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->value.str(), big('m', 200));
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(cache.len(), 0u);
    }
    flip_byte(path, at);
  }
  // The version still records the whole file's length: reads must notice the cut.
  const Bytes whole = quelm::testing::read_file(path);
  for (uint64_t len = h.offset; len < end; len += 7) {
    fs::resize_file(path, len);
    Cache cache(1 << 20, 1);
    auto r = resolve(cache, version, item);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().get_if<IoError>()->kind, "UnexpectedEof") << len;
  }
  quelm::testing::write_file(path, whole);
  Cache cache(1 << 20, 1);
  EXPECT_TRUE(resolve(cache, version, item));
}

TEST_P(BlobTreeTest, ABadMagicOrChecksumIsNamedAndNotCached) {
  ASSERT_TRUE(tree_.insert(Slice("k"), Slice(big('q')), 1));
  flush_separated(tree_);
  auto [item, version] = indirection("k");
  const blob::ValueHandle h = blob::decode_blob_indirection(item.value.view())->vhandle;
  const std::string path = blob_path(h.blob_file_id);
  Cache cache(1 << 20, 1);
  flip_byte(path, h.offset);
  auto r = resolve(cache, version, item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "InvalidHeader(\"Blob\")");
  flip_byte(path, h.offset);

  flip_byte(path, h.offset + blob::kRecordHeaderSize + 1 + 3);  // in the stored value
  ScopedLogCapture logs;
  r = resolve(cache, version, item);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get_if<err::ChecksumMismatch>());
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].target, "runtree::vlog::blob_file::reader");
  EXPECT_TRUE(logs.events()[0].message.starts_with("Checksum mismatch for blob ValueHandle { blob_file_id: 0, offset: 0"));
  EXPECT_EQ(cache.len(), 0u);
  flip_byte(path, h.offset + blob::kRecordHeaderSize + 1 + 3);
  EXPECT_TRUE(resolve(cache, version, item));
  EXPECT_EQ(cache.len(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Compression, BlobTreeTest, ::testing::Values(CompressionType::None, CompressionType::Lz4),
                         [](const auto& info) { return std::string(compression_type_name(info.param)); });

}  // namespace
}  // namespace quelm::store::blob_tree_test
