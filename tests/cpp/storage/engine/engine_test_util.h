// Shared fixtures of the engine tests: configurations, the registry the tests open with (the
// in-memory backend standing in for the keyspace store, which lives above the engine), a
// backend that outlives the engines opened on it, nodes with vectors, and logs written with
// ShardedWal directly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/backend/in_memory_backend.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"
#include "storage/wal/sharded_wal.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::testing {

namespace fs = std::filesystem;

// The default configuration without reading the environment, with a small lock timeout.
inline Config test_config() {
  Config c;
  c.file_lock_timeout_ms = 0;
  return c;
}

// A registry whose default kind is a fresh in-memory backend per open.
inline BackendRegistry memory_registry() {
  BackendRegistry r = BackendRegistry::default_registry();
  r.register_factory(BackendKind::Ostrel, &in_memory_factory);
  return r;
}

inline EngineOpenOptions memory_options() {
  EngineOpenOptions o;
  o.registry = memory_registry();
  return o;
}

// One backend shared by every open through persistent_options(), as a persistent store would
// be: what one engine wrote, the next one reads.
inline std::shared_ptr<StorageBackend>& persistent_backend() {
  static std::shared_ptr<StorageBackend> backend;
  return backend;
}
inline Result<std::shared_ptr<StorageBackend>> persistent_factory(const fs::path&, const Config&, const std::shared_ptr<FileOps>&) {
  if (!persistent_backend()) persistent_backend() = std::make_shared<InMemoryBackend>();
  return persistent_backend();
}
// Options over a new persistent backend (the previous one is dropped).
inline EngineOpenOptions persistent_options() {
  persistent_backend() = std::make_shared<InMemoryBackend>();
  EngineOpenOptions o;
  o.registry.register_factory(BackendKind::Ostrel, &persistent_factory);
  return o;
}

inline Result<std::shared_ptr<StorageEngine>> open_engine(const fs::path& dir, Config c = test_config(),
                                                          EngineOpenOptions o = memory_options()) {
  return StorageEngine::open_with_config(dir, std::move(c), std::move(o));
}

inline std::string id_key(u128 id) {
  const auto b = u128_to_le_bytes(id);
  return std::string(b.begin(), b.end());
}

// A node with a vector that points its own way (so the cosine index takes it) and a field.
inline UnifiedNode vector_node(u128 id, size_t dims = 8) {
  UnifiedNode n(id);
  std::vector<float> v(dims, 0.25f);
  v[size_t(id % dims)] = 1.0f + float(id % 7);
  n.vector = VectorRepresentations::full(std::move(v));
  n.bitset.words = {1};
  n.set_field("n", FieldValue::integer(int64_t(id)));
  return n;
}
inline WalRecord insert_of(const UnifiedNode& n) { return WalRecord{WalRecord::Insert{n}}; }
inline WalRecord delete_of(u128 id) { return WalRecord{WalRecord::Delete{id}}; }

inline fs::path wal_base(const fs::path& dir) { return dir / "data" / "quelm.wal"; }

// Appends the records to the log of the database at `dir` with ShardedWal alone (creating
// `data` when needed), one append each, as an engine's writer would, in `sync_mode`: by
// default each synced by the threshold of 1, without markers; kSyncEveryAppend each synced
// with a durable marker ahead of it, as an engine in sync mode 0 writes.
inline void append_to_log(const fs::path& dir, const std::vector<WalRecord>& records, uint64_t shards = 4,
                          uint8_t sync_mode = kSyncGroupCommit) {
  fs::create_directories(dir / "data");
  ShardedWalOptions o;
  o.file_ops = FileOps::system();
  o.requested_shards = shards;
  o.sync_mode = sync_mode;
  auto wal = ShardedWal::open(wal_base(dir), o);
  ASSERT_TRUE(wal.has_value()) << wal.error().message();
  for (const WalRecord& r : records) ASSERT_TRUE((*wal)->append(r).has_value());
}

// The metadata value stored for `id`, if any.
inline std::optional<std::string> stored_value(const StorageEngine& e, u128 id) {
  auto v = EngineInternals::backend(e).get(BackendPartition::Default, id_key(id));
  return v ? *v : std::nullopt;
}

// The vector the engine's index holds for `id`, as floats; none when absent.
inline std::optional<std::vector<float>> indexed_floats(const StorageEngine& e, u128 id) {
  auto v = e.index()->stored_vector(id);
  if (!v) return std::nullopt;
  return v->to_f32();
}

// The metadata value stored for a node in the default partition.
inline std::string metadata_value(const UnifiedNode& n) {
  const Bytes b = serialize_node_metadata(n.fields, n.edges, 0);
  return std::string(b.begin(), b.end());
}

// Writes a node the way the write road leaves it, without the log: its record appended to
// `segment`, the index entry at that record (with `indexed` as the index's vector when given,
// else the node's own) and its metadata in the default partition. Returns the index offset.
inline uint64_t store_node(StorageEngine& e, const UnifiedNode& n, uint32_t segment = 0,
                           std::optional<VectorRepresentations> indexed = std::nullopt) {
  uint64_t offset = 0;
  {
    SegmentWriteGuard seg = EngineInternals::segments(e).write(segment);
    auto r = write_node_to_vstore(*seg, n);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    offset = make_index_offset(r.value_or(0), segment);
  }
  auto added = e.index()->add_node(n.id, n.bitset, indexed.value_or(n.vector), offset);
  EXPECT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(EngineInternals::backend(e)
                  .put(BackendPartition::Default, id_key(n.id), metadata_value(n))
                  .has_value());
  return offset;
}

// The bytes of a segment file, its records as a release before records named their writes
// stores them: each header's vector offset in place of the write's name, flag bit 14 clear, the
// record checksum computed anew (the header as it was otherwise).
inline void records_without_names(std::vector<uint8_t>& segment) {
  const uint64_t cursor = decode_fixed64(segment.data() + kVstoreCursorOffset);
  for (uint64_t r = kVstoreHeaderSize; r + DiskNodeHeader::kSize <= std::min<uint64_t>(cursor, segment.size());) {
    DiskNodeHeader h = DiskNodeHeader::decode(segment.data() + r, r);
    const uint64_t bytes = h.stored_vector_bytes();
    if (h.write_seq != 0) {
      h.write_seq = 0;
      h.encode(segment.data() + r);
      if (h.checksum != 0) {
        h.checksum = record_checksum(segment.data() + r, std::span<const uint8_t>(segment.data() + r + 64, bytes));
        h.encode(segment.data() + r);
      }
    }
    r = (r + DiskNodeHeader::kSize + bytes + 63) / 64 * 64;
  }
}

// An engine on a fresh directory over the in-memory backend, whose clock the test sets.
class ReadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOpenOptions o = memory_options();
    o.probes.wall_clock_ms = [this] { return clock.load(); };
    auto e = open_engine(dir / "db", test_config(), std::move(o));
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine = *e;
  }

  uint64_t store(const UnifiedNode& n, uint32_t segment = 0,
                 std::optional<VectorRepresentations> indexed = std::nullopt) {
    return store_node(*engine, n, segment, std::move(indexed));
  }
  void cache(const UnifiedNode& n) {
    std::unique_lock lock(EngineInternals::cache(*engine).nodes.mu);
    EngineInternals::cache(*engine).nodes.value.insert_or_assign(n.id, n);
  }
  std::optional<UnifiedNode> cached(u128 id) {
    std::shared_lock lock(EngineInternals::cache(*engine).nodes.mu);
    auto it = EngineInternals::cache(*engine).nodes.value.find(id);
    if (it == EngineInternals::cache(*engine).nodes.value.end()) return std::nullopt;
    return it->second;
  }

  TempDir dir;
  std::atomic<uint64_t> clock{1000};
  std::shared_ptr<StorageEngine> engine;
};

}  // namespace quelm::testing
