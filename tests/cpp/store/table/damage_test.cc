// Every truncation and a few bit flips of every byte of a small table file and a small blob
// file: recovery, point reads, iteration and the scanners must give a store error or exactly
// the data written, never a crash, a hang or a read out of bounds (ASan). The only bytes the
// formats leave unchecked that reads use are a blob record's seqno and uncompressed length.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "store/common/hash.h"
#include "store/table/blob_reader.h"
#include "store/table/blob_writer.h"
#include "store/common/compression.h"
#include "store/table/table.h"
#include "store/table/table_iter.h"
#include "store/table/table_writer.h"
#include "store/table/file_inspect.h"

namespace quelm::store::damage_test {
namespace {

using testing::TempDir;

constexpr uint8_t kMasks[] = {0x01, 0x80};

// Replaces the file with a new one: truncating a file in place makes ext4 flush it to disk.
void replace_file(const std::string& path, const Bytes& bytes) {
  std::filesystem::remove(path);
  testing::write_file(path, bytes);
}

// Calls `check` with every damaged form of `original`, written to `path`.
template <class F>
void for_each_damage(const std::string& path, const Bytes& original, F check) {
  for (size_t len = 0; len < original.size(); ++len) {
    replace_file(path, Bytes(original.begin(), original.begin() + len));
    check(fmt::format("truncated to {}", len));
  }
  for (size_t i = 0; i < original.size(); ++i) {
    for (const uint8_t mask : kMasks) {
      Bytes damaged = original;
      damaged[i] ^= mask;
      replace_file(path, damaged);
      check(fmt::format("byte {} ^ {:#x}", i, mask));
    }
  }
}

bool same_entry(const InternalValue& a, const InternalValue& b) {
  return a.key == b.key && a.key.value_type == b.key.value_type && a.value == b.value;
}

// Items from `next` until the end or an error; they must be a prefix of `want`, and all of
// it when no error came.
template <class Next>
void expect_prefix(Next next, const std::vector<InternalValue>& want, const std::string& what) {
  for (size_t i = 0;; ++i) {
    auto v = next();
    if (!v) return;  // a store error: fine
    if (!*v) {
      ASSERT_EQ(i, want.size()) << what << ": ended early without an error";
      return;
    }
    ASSERT_LT(i, want.size()) << what;
    ASSERT_TRUE(same_entry(**v, want[i])) << what << " item " << i << ": " << (*v)->debug();
  }
}

TEST(DamageTest, TableFile) {
  for (const bool partitioned : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("1");
    std::vector<InternalValue> entries;
    for (size_t i = 0; i < 24; ++i) {
      entries.push_back(InternalValue{InternalKey(Slice(fmt::format("k{:02}", i)), 50 - i, ValueType::Value),
                                      Slice(fmt::format("v{}", i))});
    }
    {
      table::Writer w = *table::Writer::create(path, 1, 0, FileOps::system());
      w.settings().data_block_size = 64;
      if (partitioned) {
        w.settings().data_block_compression = CompressionType::Lz4;
        w.use_index_block_compression(CompressionType::Lz4);
        w.use_partitioned_index();
        w.use_partitioned_filter();
      }
      for (const auto& e : entries) ASSERT_TRUE(w.write(e));
      ASSERT_TRUE(std::move(w).finish());
    }
    const Bytes original = testing::read_file(path);
    std::vector<InternalValue> reversed(entries.rbegin(), entries.rend());

    for_each_damage(path, original, [&](const std::string& what) {
      auto cache = std::make_shared<Cache>(1 << 16, 1);
      auto table = table::Table::recover(path, Checksum(), 0, 1, cache, nullptr, !partitioned, !partitioned, FileOps::system());
      if (!table) return;
      for (size_t i = 0; i < entries.size() + 1; i += 3) {
        const std::string key = fmt::format("k{:02}", i);
        auto got = table->get(as_bytes(key), UINT64_MAX, hash64(as_bytes(key)));
        if (!got) continue;
        if (i < entries.size()) {
          ASSERT_TRUE(*got && same_entry(**got, entries[i])) << what << " get " << key;
        } else {
          ASSERT_FALSE(*got) << what;
        }
      }
      table::Iter fwd = table->range(table::Bound::unbounded(), table::Bound::unbounded());
      expect_prefix([&] { return fwd.next(); }, entries, what + " forward");
      table::Iter back = table->range(table::Bound::unbounded(), table::Bound::unbounded());
      expect_prefix([&] { return back.next_back(); }, reversed, what + " backward");
      auto scanner = table::Scanner::create(path, table->metadata().data_block_count,
                                            table->metadata().data_compression, 0, *FileOps::system());
      if (scanner) expect_prefix([&] { return scanner->next(); }, entries, what + " scanner");
    });
  }
}

TEST(DamageTest, BlobFile) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> records;
  for (size_t i = 0; i < 5; ++i) records.emplace_back(fmt::format("key{}", i), std::string(20 + 7 * i, char('a' + i)));
  blob::BlobFile written = [&] {
    auto mw = *blob::MultiWriter::create(SequenceNumberCounter(0), dir.path().string(), 1, nullptr,
                                         FileOps::system());
    mw.set_compression(CompressionType::Lz4);
    for (const auto& [k, v] : records) EXPECT_TRUE(mw.write(as_bytes(k), 3, as_bytes(v)));
    return (*std::move(mw).finish())[0];
  }();
  const std::string path = dir.file("0");
  const Bytes original = testing::read_file(path);
  const std::vector<blob::ListedBlobFile> listed = {{0, written.checksum()}};

  for_each_damage(path, original, [&](const std::string& what) {
    auto recovered = blob::recover_blob_files(dir.path().string(), listed, 1, nullptr, FileOps::system());
    if (recovered) {
      ASSERT_EQ(recovered->files.size(), 1u) << what;
      const blob::Metadata& m = recovered->files[0].metadata();
      ASSERT_EQ(m.item_count, 5u) << what;
      ASSERT_EQ(m.uncompressed_size, written.metadata().uncompressed_size) << what;
      ASSERT_EQ(m.key_max, written.metadata().key_max) << what;
    }
    auto scanner = blob::Scanner::open(path, 0, *FileOps::system());
    if (!scanner) return;
    for (size_t i = 0;; ++i) {
      auto e = scanner->next();
      if (!e) return;
      if (!*e) {
        // A damaged magic can only end the scan early as an error, never silently.
        ASSERT_EQ(i, records.size()) << what;
        return;
      }
      ASSERT_LT(i, records.size()) << what;
      ASSERT_EQ((*e)->key.str(), records[i].first) << what;
      // The uncompressed length is unchecked: a damaged one fails to decompress (LZ4 checks
      // the exact size), it never yields other bytes.
      auto value = lz4_decompress((*e)->value.view(), (*e)->uncompressed_len);
      if (value) {
        ASSERT_EQ(value->str(), records[i].second) << what;
      }
    }
  });
}

}  // namespace
}  // namespace quelm::store::damage_test
