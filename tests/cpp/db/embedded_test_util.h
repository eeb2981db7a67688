// Fixtures of the database-handle tests: a configuration over a scratch folder, handles opened
// on the keyspace store (so that a reopen finds what the last handle wrote, the crash
// children's too: a clean close starts the log afresh, so a child on another backend would
// miss what the log no longer holds), records stored through the engine alone (no derived
// index touched), and the comparison of every derived family with what a rebuild from the
// stored records makes of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "db/derived_index_state.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"
#include "db/node_id.h"
#include "db/record_mapping.h"
#include "db/sparse_index.h"
#include "db/text_index_state.h"
#include "testing/engine_internals.h"

namespace quelm::testing {

inline Config handle_config(const std::filesystem::path& dir, bool read_only = false) {
  Config c;
  c.storage_path = dir.string();
  c.file_lock_timeout_ms = 0;
  c.read_only = read_only;
  return c;
}

// The options of an ordinary open: the keyspace store as the persistent backend.
inline EmbeddedOpenOptions handle_options() { return EmbeddedOpenOptions{}; }

inline Embedded open_handle(const std::filesystem::path& dir, bool read_only = false) {
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir, read_only), handle_options());
  if (!h) ADD_FAILURE() << h.error().message();
  return std::move(h).value();
}

inline std::shared_ptr<StorageEngine> engine_of(const Embedded& h) { return h.engine_handle().value(); }

inline MemoryRecord make_record(std::string ns, std::string key, std::string payload, Metadata metadata = {},
                                std::optional<std::map<uint32_t, float>> sparse = std::nullopt,
                                std::optional<uint64_t> expires_at_ms = std::nullopt) {
  MemoryRecord r;
  r.node_id = memory_node_id(ns, key);
  r.namespace_ = std::move(ns);
  r.key = std::move(key);
  r.payload = std::move(payload);
  r.metadata = std::move(metadata);
  r.sparse_vector = std::move(sparse);
  r.created_at_ms = r.updated_at_ms = 1000;
  r.version = 1;
  r.expires_at_ms = expires_at_ms;
  return r;
}

// Stores the record's node as the engine's insert does, leaving every derived index alone.
inline void store_node_only(const Embedded& h, const MemoryRecord& r) {
  auto st = engine_of(h)->insert(memory_record_to_node_owned(r));
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// Everything the derived families hold: the four partitions and the counts of the three state
// records (their build times aside).
struct DerivedSnapshot {
  std::map<int, std::vector<KeyValue>> partitions;
  std::optional<DerivedIndexState> derived;
  std::optional<TextIndexState> text;
  std::optional<SparseIndexState> sparse;
  friend bool operator==(const DerivedSnapshot&, const DerivedSnapshot&) = default;
};

inline DerivedSnapshot derived_snapshot(const StorageEngine& e) {
  DerivedSnapshot s;
  for (BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                             BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    s.partitions[int(p)] = EngineInternals::backend(e).scan(p).value();
  }
  s.derived = load_derived_index_state(EngineInternals::backend(e)).value();
  s.text = load_text_index_state(EngineInternals::backend(e)).value();
  s.sparse = load_sparse_index_state(EngineInternals::backend(e)).value();
  if (s.derived) s.derived->built_at_ms = 0;
  if (s.text) s.text->built_at_ms = 0;
  if (s.sparse) s.sparse->built_at_ms = 0;
  return s;
}

// Every family as it is equals what the three rebuilds make of the stored records.
inline void expect_families_equal_rebuild(const Embedded& h) {
  const DerivedSnapshot before = derived_snapshot(*engine_of(h));
  ASSERT_TRUE(rebuild_derived_indexes_with_report(*engine_of(h)).has_value());
  ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(h)).has_value());
  ASSERT_TRUE(rebuild_sparse_index_with_report(*engine_of(h)).has_value());
  const DerivedSnapshot after = derived_snapshot(*engine_of(h));
  for (const auto& [p, entries] : after.partitions) {
    EXPECT_EQ(before.partitions.at(p), entries) << "partition " << partition_name(BackendPartition(p));
  }
  EXPECT_EQ(before.derived, after.derived);
  EXPECT_EQ(before.text, after.text);
  EXPECT_EQ(before.sparse, after.sparse);
}

}  // namespace quelm::testing
