// The check at writable open (ensure_indexes_current) and the full rebuilds it runs.
#include "db/index_currency.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "backends/ostrel_backend.h"
#include "base/rfc3339.h"
#include "db/derived_keys.h"
#include "db/text_index_keys.h"
#include "db/text_stats.h"
#include "embedded_test_util.h"
#include "model/metrics.h"
#include "record_api_test_util.h"
#include "storage/backend/in_memory_backend.h"
#include "testing/engine_internals.h"
#include "testing/forwarding_backend.h"
#include "testing/temp_dir.h"

namespace quelm::testing::index_currency_test {
namespace {

uint64_t repairs() { return metrics::TEXT_INDEX_REPAIRS_TOTAL.load(); }

// Lets the wall clock move on, so that a rebuild after it writes another built_at_ms.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

struct States {
  std::optional<DerivedIndexState> derived;
  std::optional<TextIndexState> text;
  std::optional<SparseIndexState> sparse;
};
States states_of(const Embedded& h) {
  const StorageBackend& b = EngineInternals::backend(*engine_of(h));
  return {load_derived_index_state(b).value(), load_text_index_state(b).value(), load_sparse_index_state(b).value()};
}

// Three records in two namespaces: a list field, a sparse vector, an empty payload.
void store_sample(const Embedded& h) {
  store_node_only(h, make_record("n1", "a", "red fox red", {{"c", Value::integer(1)}}, std::map<uint32_t, float>{{7, 0.5f}}));
  store_node_only(h, make_record("n1", "b", "blue fox", {{"tags", Value::list_string({"x", "x", "y"})}}));
  store_node_only(h, make_record("n2", "c", "", {}, std::map<uint32_t, float>{{1, 1.0f}, {2, 2.0f}}));
}

// The sample stored in a database at `dir` whose three index states are then deleted, as a
// database written before the states existed.
void store_sample_without_states(const std::filesystem::path& dir) {
  Embedded h = open_handle(dir);
  store_sample(h);
  for (std::string_view k : {kDerivedIndexStateKey, kTextIndexStateKey, kSparseIndexStateKey}) {
    ASSERT_TRUE(
        EngineInternals::backend(*engine_of(h)).del(BackendPartition::InternalMetadata, k).has_value());
  }
  h.close();
}

TEST(IndexCurrencyTest, EmptyDirectoryGetsThreeFreshStatesWithoutRepair) {
  TempDir dir;
  const uint64_t before = repairs();
  Embedded h = open_handle(dir.path());
  const States s = states_of(h);
  ASSERT_TRUE(s.derived && s.text && s.sparse);
  EXPECT_EQ(s.derived->record_count + s.derived->namespace_entries + s.derived->payload_entries, 0u);
  EXPECT_EQ(s.derived->version, 1u);
  EXPECT_TRUE(text_index_state_matches_spec(*s.text));
  EXPECT_EQ(s.text->record_count + s.text->posting_entries + s.text->doc_stats_entries + s.text->term_stats_entries +
                s.text->namespace_stats_entries,
            0u);
  EXPECT_EQ(s.sparse->record_count + s.sparse->posting_count, 0u);
  EXPECT_EQ(repairs(), before);
  h.close();
}

TEST(IndexCurrencyTest, RecordsWithoutStatesAreRebuiltInEveryFamily) {
  TempDir dir;
  store_sample_without_states(dir.path());
  const uint64_t before = repairs();
  Embedded h = open_handle(dir.path());
  EXPECT_EQ(repairs(), before + 1);
  const States s = states_of(h);
  ASSERT_TRUE(s.derived && s.text && s.sparse);
  EXPECT_EQ(s.derived->record_count, 3u);
  // One namespace key each; payload keys c:1, tags:x, tags:y: a repeated list element is one key.
  EXPECT_EQ(s.derived->payload_entries, 3u);
  EXPECT_EQ(s.text->record_count, 3u);
  EXPECT_EQ(s.text->posting_entries, 4u);  // red, fox, blue, fox
  EXPECT_EQ(s.text->namespace_stats_entries, 2u);
  EXPECT_EQ(s.sparse->posting_count, 3u);
  expect_families_equal_rebuild(h);
  h.close();

  // Nothing is out of step any more: the next open rebuilds nothing, the list field included.
  const States settled = states_of(open_handle(dir.path()));
  tick();
  Embedded again = open_handle(dir.path());
  EXPECT_EQ(states_of(again).derived->built_at_ms, settled.derived->built_at_ms);
  EXPECT_EQ(states_of(again).text->built_at_ms, settled.text->built_at_ms);
  EXPECT_EQ(repairs(), before + 1);
  again.close();
}

// Build times of the three state records, to tell which families an open rebuilt.
struct BuildTimes {
  uint64_t derived = 0, text = 0, sparse = 0;
};
BuildTimes build_times(const Embedded& h) {
  const States s = states_of(h);
  return {s.derived->built_at_ms, s.text->built_at_ms, s.sparse->built_at_ms};
}


void put(const Embedded& h, BackendPartition p, std::string key, std::string value) {
  ASSERT_TRUE(EngineInternals::backend(*engine_of(h)).put(p, key, value).has_value());
}

TEST(IndexCurrencyTest, DamageRebuildsExactlyTheFamiliesItTouches) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<void(const Embedded&)> damage;
    bool derived, text, sparse;
  };
  const std::string stats(kTextStatsPrefix);
  const std::vector<Case> cases = {
      {"derived state cut short (byte 80)",
       [](const Embedded& h) {
         put(h, BackendPartition::InternalMetadata, std::string(kDerivedIndexStateKey), "\x80");
       },
       true, false, false},
      {"stray statistics key of an unknown kind",
       [&](const Embedded& h) { put(h, BackendPartition::TextIndex, stats + "xyz\0n1"s, "\x01"); }, false,
       true, false},
      {"text state of tokenizer version 2",
       [](const Embedded& h) {
         TextIndexState s = *states_of(h).text;
         s.tokenizer_version = 2;
         ASSERT_TRUE(write_text_index_state(EngineInternals::backend(*engine_of(h)), false, s).has_value());
       },
       false, true, false},
      {"drifted document frequency, every count matching",
       [](const Embedded& h) {
         put(h, BackendPartition::TextIndex, term_stats_key("n1", "fox"), term_stats_value(1));
       },
       false, true, false},
      // A kill after the engine replaced the record and before its derived batch: the old
      // version's entries stay and every count still matches; only the content tells.
      {"record replaced without its derived batch",
       [](const Embedded& h) {
         store_node_only(h, make_record("n1", "a", "tan fox tan", {{"c", Value::integer(2)}},
                                        std::map<uint32_t, float>{{7, 0.25f}}));
       },
       true, true, true},
      {"payload entry pointing at another record",
       [](const Embedded& h) {
         put(h, BackendPartition::NamespaceIndex, namespace_index_key("n1", "b"), node_key(memory_node_id("n1", "a")));
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BuildTimes settled;
    {
      Embedded h = open_handle(dir.path());
      store_sample(h);
      ASSERT_TRUE(rebuild_derived_indexes_with_report(*engine_of(h)).has_value());
      ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(h)).has_value());
      ASSERT_TRUE(rebuild_sparse_index_with_report(*engine_of(h)).has_value());
      settled = build_times(h);
      c.damage(h);
      h.close();
    }
    tick();
    const uint64_t before = repairs();
    Embedded h = open_handle(dir.path());
    const BuildTimes now = build_times(h);
    EXPECT_EQ(now.derived != settled.derived, c.derived);
    EXPECT_EQ(now.text != settled.text, c.text);
    EXPECT_EQ(now.sparse != settled.sparse, c.sparse);
    EXPECT_EQ(repairs(), before + (c.text ? 1 : 0));
    expect_families_equal_rebuild(h);
    h.close();
  }
}

// The check reads the nodes a page at a time and each partition as it streams: with records
// over several pages, a database in step rebuilds nothing, and a record replaced without its
// derived batch is found even when it is the last node of the last page.
TEST(IndexCurrencyTest, RecordsOverManyPagesAreCheckedToTheLast) {
  constexpr int kRecords = 1100;  // over one page of nodes (1024) and many of pairs (256)
  TempDir dir;
  BuildTimes settled;
  std::string last_key;
  {
    Embedded h = open_handle(dir.path());
    std::string last_node;
    for (int i = 0; i < kRecords; ++i) {
      const std::string key = "k" + std::to_string(i);
      store_node_only(h, make_record("n" + std::to_string(i % 3), key, "word" + std::to_string(i % 17) + " fox",
                                     {{"c", Value::integer(i % 5)}}, std::map<uint32_t, float>{{uint32_t(i % 11), 1.0f}}));
      const std::string node = node_key(memory_node_id("n" + std::to_string(i % 3), key));
      if (node > last_node) {
        last_node = node;
        last_key = key;
      }
    }
    ASSERT_TRUE(rebuild_derived_indexes_with_report(*engine_of(h)).has_value());
    ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(h)).has_value());
    ASSERT_TRUE(rebuild_sparse_index_with_report(*engine_of(h)).has_value());
    settled = build_times(h);
    h.close();
  }
  tick();
  {
    Embedded h = open_handle(dir.path());
    const BuildTimes now = build_times(h);
    EXPECT_EQ(now.derived, settled.derived);
    EXPECT_EQ(now.text, settled.text);
    EXPECT_EQ(now.sparse, settled.sparse);
    EXPECT_EQ(states_of(h).derived->record_count, uint64_t(kRecords));
    const int i = std::stoi(last_key.substr(1));
    store_node_only(h, make_record("n" + std::to_string(i % 3), last_key, "other words", {{"c", Value::integer(9)}},
                                   std::map<uint32_t, float>{{99, 2.0f}}));
    h.close();
  }
  tick();
  Embedded h = open_handle(dir.path());
  const BuildTimes now = build_times(h);
  EXPECT_NE(now.derived, settled.derived);
  EXPECT_NE(now.text, settled.text);
  EXPECT_NE(now.sparse, settled.sparse);
  expect_families_equal_rebuild(h);
  h.close();
}

TEST(IndexCurrencyTest, ExpiredRecordLeavesTheLiveFamiliesButNotTheTextIndex) {
  TempDir dir;
  BuildTimes settled;
  // Far enough ahead that the first reopen sees the record live on a loaded machine.
  const uint64_t expires_at = unix_ms_now() + 3000;
  {
    Embedded h = open_handle(dir.path());
    store_sample(h);
    store_node_only(h, make_record("n1", "soon", "brief fox", {{"c", Value::integer(5)}},
                                   std::map<uint32_t, float>{{9, 1.0f}}, expires_at));
    h.close();
  }
  {
    Embedded h = open_handle(dir.path());
    EXPECT_EQ(states_of(h).derived->record_count, 4u);
    EXPECT_EQ(states_of(h).sparse->record_count, 4u);
    settled = build_times(h);
    h.close();
  }
  while (unix_ms_now() <= expires_at + 20) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t before = repairs();
  Embedded h = open_handle(dir.path());
  const States s = states_of(h);
  EXPECT_EQ(s.derived->record_count, 3u);
  EXPECT_EQ(s.sparse->record_count, 3u);
  EXPECT_EQ(s.sparse->posting_count, 3u);
  EXPECT_EQ(s.text->record_count, 4u);
  EXPECT_EQ(s.text->built_at_ms, settled.text);
  EXPECT_EQ(repairs(), before);
  EXPECT_FALSE(EngineInternals::backend(*engine_of(h))
                   .get(BackendPartition::NamespaceIndex, namespace_index_key("n1", "soon"))
                   ->has_value());
  EXPECT_TRUE(EngineInternals::backend(*engine_of(h))
                  .get(BackendPartition::TextIndex, posting_key("n1", "brief", "soon"))
                  ->has_value());
  expect_families_equal_rebuild(h);
  h.close();
}

// Records whose index keys no store key can hold, stored by a version that did not refuse
// them (here: through the engine alone): a long string value, a long field name and a long
// payload word. The writable open must not be blocked by them, leaves them out of every
// family, and settles: the next open rebuilds nothing. Writes over them, their delete and
// their purge go through.
TEST(IndexCurrencyTest, RecordsWhoseKeysCannotBeStoredDoNotBlockTheOpen) {
  TempDir dir;
  const std::string long_text(70000, 'v');
  const uint64_t soon = unix_ms_now() + 2000;
  {
    Embedded h = open_handle(dir.path());
    store_sample(h);
    store_node_only(h, make_record("n1", "long-value", "fox", {{"m", Value::string(long_text)}}));
    store_node_only(h, make_record("n1", "long-name", "fox", {{long_text, Value::integer(1)}}));
    store_node_only(h, make_record("n2", "long-word", "fox " + long_text, {}, std::map<uint32_t, float>{{3, 1.0f}}));
    store_node_only(h, make_record("n2", "long-expiring", "fox", {{"m", Value::string(long_text)}}, std::nullopt, soon));
    h.close();
  }
  const uint64_t before = repairs();
  BuildTimes settled;
  {
    Result<Embedded> opened = Embedded::open_with_config(handle_config(dir.path()), handle_options());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    Embedded& h = *opened;
    const States s = states_of(h);
    EXPECT_EQ(s.derived->record_count, 3u);  // the sample alone
    EXPECT_EQ(s.text->record_count, 3u);
    EXPECT_EQ(s.sparse->record_count, 3u);
    EXPECT_EQ(h.count("n1", {}).value(), 2u);
    EXPECT_TRUE(h.get("n1", "long-value").value().has_value());  // still stored, and readable
    expect_families_equal_rebuild(h);
    settled = build_times(h);
    h.close();
  }
  EXPECT_EQ(repairs(), before + 1);
  tick();
  Embedded h = open_handle(dir.path());
  EXPECT_EQ(build_times(h).derived, settled.derived);
  EXPECT_EQ(build_times(h).text, settled.text);
  EXPECT_EQ(repairs(), before + 1);

  // A put over one replaces it as if nothing of it was indexed; a delete of another removes it.
  MemoryInput in;
  in.namespace_ = "n1";
  in.key = "long-value";
  in.payload = "short fox";
  in.metadata = {{"m", Value::string("short")}};
  ASSERT_TRUE(h.put(std::move(in)).has_value());
  EXPECT_TRUE(h.delete_("n2", "long-word").value());
  while (unix_ms_now() <= soon + 20) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.purge_expired().value(), 1u);
  EXPECT_EQ(h.count("n1", {}).value(), 3u);
  EXPECT_EQ(h.count("n2", {}).value(), 1u);
  EXPECT_EQ(states_of(h).derived->record_count, 4u);
  EXPECT_EQ(states_of(h).text->record_count, 4u);
  expect_families_equal_rebuild(h);
  h.close();
}

TEST(IndexCurrencyTest, ReadOnlyOpenChecksNothingAndWritesNothing) {
  TempDir dir;
  store_sample_without_states(dir.path());
  const uint64_t before = repairs();
  Embedded h = open_handle(dir.path(), /*read_only=*/true);
  const States s = states_of(h);
  EXPECT_FALSE(s.derived || s.text || s.sparse);
  EXPECT_TRUE(EngineInternals::backend(*engine_of(h)).scan(BackendPartition::TextIndex)->empty());
  EXPECT_EQ(repairs(), before);
  h.close();
}

// A backend over the keyspace store that counts, per partition, the whole reads an open makes of
// it: scans from the first key and checks of the partition's files.
class WholeReadCountingBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    if (prefix.empty()) ++reads[size_t(p)];
    return ForwardingBackend::scan_prefix_iter(p, prefix);
  }
  Status check_partition_files(BackendPartition p) const override {
    ++reads[size_t(p)];
    return ForwardingBackend::check_partition_files(p);
  }
  mutable std::array<std::atomic<int>, kBackendPartitionCount> reads{};
};

std::shared_ptr<WholeReadCountingBackend>& whole_read_counting_backend() {
  static std::shared_ptr<WholeReadCountingBackend> backend;
  return backend;
}

Result<std::shared_ptr<StorageBackend>> whole_read_counting_factory(const std::filesystem::path& dir,
                                                                    const Config& config,
                                                                    const std::shared_ptr<FileOps>& file_ops) {
  std::shared_ptr<StorageBackend> inner = QUELM_TRY(ostrel_factory(dir, config, file_ops));
  whole_read_counting_backend() = std::make_shared<WholeReadCountingBackend>(std::move(inner));
  return std::shared_ptr<StorageBackend>(whole_read_counting_backend());
}

// The open after a crash reads what its check of the derived partitions reads before its first
// write, and compares it with the records after it: one read serves both. A check that runs
// whole (here: nodes written outside the ledger) reads each partition once; one scoped to the
// keys the log's records write reads none whole. Damage in what the check reads refuses the
// open before any file changes, as the engine's own check of the files refuses it (a Wal error
// naming the table), with no file changed; the table put back, the open goes on.
TEST(IndexCurrencyTest, AnOpenAfterACrashReadsWhatItChecksOnce) {
  TempDir dir;
  const std::filesystem::path text_tables = dir.path() / "keyspaces" /
                                            std::to_string(size_t(BackendPartition::TextIndex) + 1) / "tables";
  {
    Embedded h = open_handle(dir.path());
    store_sample(h);
    ASSERT_TRUE(ensure_indexes_current(*engine_of(h)));
    ASSERT_TRUE(EngineInternals::backend(*engine_of(h)).flush_to_tables());
  }  // dropped without a close, as a killed process ends
  EmbeddedOpenOptions counting;
  counting.engine.registry = BackendRegistry::default_registry(&whole_read_counting_factory);
  {
    Result<Embedded> h = Embedded::open_with_config(handle_config(dir.path()), counting);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->derived_check_at_open(), DerivedCheckAtOpen::Ran);
    for (const BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                                     BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
      EXPECT_EQ(whole_read_counting_backend()->reads[size_t(p)].load(), 1) << partition_name(p);
    }
    EXPECT_EQ(states_of(*h).text->record_count, 3u);
  }  // a crash again
  whole_read_counting_backend().reset();
  {
    // A write the next open replays, its entries moved into the tables as a crash may leave them
    // (reaching the raw backend only after the write: it keeps a session from vouching).
    Embedded h = open_handle(dir.path());
    ASSERT_TRUE(h.put(input_of("n1", "a", "red fox blue")));
    ASSERT_TRUE(EngineInternals::backend(*engine_of(h)).flush_to_tables());
  }  // and again

  std::filesystem::path table;
  for (const auto& e : std::filesystem::directory_iterator(text_tables)) table = e.path();
  ASSERT_FALSE(table.empty()) << "the text index has no table";
  const std::vector<uint8_t> original = read_file(table);
  std::vector<uint8_t> damaged = original;
  damaged[16] ^= 0xFF;  // inside the first data block (the data blocks begin the file)
  write_file(table, damaged);
  std::map<std::string, SparseContent> before;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) before[e.path().string()] = read_sparse(e.path());
  Result<Embedded> refused = Embedded::open_with_config(handle_config(dir.path()), handle_options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::Wal) << refused.error().message();
  EXPECT_NE(refused.error().message().find(table.string() + " is damaged"), std::string::npos)
      << refused.error().message();
  std::map<std::string, SparseContent> after;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) after[e.path().string()] = read_sparse(e.path());
  EXPECT_TRUE(after == before) << "a refused open changed or made a file";
  write_file(table, original);
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir.path()), counting);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  for (const BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                                   BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    EXPECT_EQ(whole_read_counting_backend()->reads[size_t(p)].load(), 0) << partition_name(p);
  }
  EXPECT_EQ(states_of(*h).text->record_count, 3u);
  expect_families_equal_rebuild(*h);
}

TEST(IndexRebuildTest, EmptyDatabaseWritesZeroStatesAndNoBatch) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  const TextIndexRebuildReport text = rebuild_text_index_with_report(*engine_of(h)).value();
  EXPECT_EQ(text.record_count + text.posting_entries + text.doc_stats_entries + text.term_stats_entries +
                text.namespace_stats_entries,
            0u);
  const DerivedIndexRebuildReport derived = rebuild_derived_indexes_with_report(*engine_of(h)).value();
  EXPECT_EQ(derived.record_count + derived.namespace_entries + derived.payload_entries, 0u);
  const SparseIndexRebuildReport sparse = rebuild_sparse_index_with_report(*engine_of(h)).value();
  EXPECT_EQ(sparse.record_count + sparse.posting_count, 0u);
  for (BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                             BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    EXPECT_TRUE(EngineInternals::backend(*engine_of(h)).scan(p)->empty());
  }
  h.close();
}

// A backend that counts the scans open at each batch written: a scan of the keyspace store
// holds a snapshot, and every memtable written while one is open stays in memory.
class ScanCountingBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return counted(ForwardingBackend::scan_prefix_iter(p, prefix));
  }
  Result<std::unique_ptr<KeyValueIterator>> scan_after_iter(BackendPartition p, std::string_view after) const override {
    return counted(StorageBackend::scan_after_iter(p, after));
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    ++batches;
    if (open_scans->load() > 0) ++batches_beside_a_scan;
    return ForwardingBackend::write_batch(std::move(ops));
  }
  int batches = 0;
  int batches_beside_a_scan = 0;

 private:
  class Counted final : public KeyValueIterator {
   public:
    Counted(std::unique_ptr<KeyValueIterator> inner, std::shared_ptr<std::atomic<int>> open)
        : inner_(std::move(inner)), open_(std::move(open)) {
      ++*open_;
    }
    ~Counted() override { --*open_; }
    std::optional<Result<KeyValue>> next() override { return inner_->next(); }

   private:
    std::unique_ptr<KeyValueIterator> inner_;
    std::shared_ptr<std::atomic<int>> open_;
  };
  Result<std::unique_ptr<KeyValueIterator>> counted(Result<std::unique_ptr<KeyValueIterator>> it) const {
    if (!it) return it;
    return std::unique_ptr<KeyValueIterator>(std::make_unique<Counted>(std::move(*it), open_scans));
  }
  std::shared_ptr<std::atomic<int>> open_scans = std::make_shared<std::atomic<int>>(0);
};

std::shared_ptr<ScanCountingBackend>& scan_counting_backend() {
  static std::shared_ptr<ScanCountingBackend> backend;
  return backend;
}

Result<std::shared_ptr<StorageBackend>> scan_counting_factory(const std::filesystem::path&, const Config&,
                                                             const std::shared_ptr<FileOps>&) {
  return std::shared_ptr<StorageBackend>(scan_counting_backend());
}

// A rebuild empties the text partition (here more keys than one page of its scan) without a
// scan open while it writes, and writes back exactly what was there.
TEST(IndexRebuildTest, TextRebuildWritesNoBatchBesideAScan) {
  scan_counting_backend() =
      std::make_shared<ScanCountingBackend>(std::shared_ptr<StorageBackend>(std::make_shared<InMemoryBackend>()));
  TempDir dir;
  EmbeddedOpenOptions o;
  o.engine.registry.register_factory(BackendKind::Ostrel, &scan_counting_factory);
  Embedded h = Embedded::open_with_config(handle_config(dir.path()), o).value();
  for (int i = 0; i < 1100; ++i) {
    const std::string payload = "a" + std::to_string(i % 17) + " b" + std::to_string(i % 23) + " c" +
                                std::to_string(i % 29) + " fox";
    store_node_only(h, make_record("n" + std::to_string(i % 3), "k" + std::to_string(i), payload));
  }
  ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(h)).has_value());
  const StorageBackend& b = EngineInternals::backend(*engine_of(h));
  const std::vector<KeyValue> built = b.scan(BackendPartition::TextIndex).value();
  ASSERT_GT(built.size(), 5000u);
  ScanCountingBackend& counting = *scan_counting_backend();
  counting.batches = counting.batches_beside_a_scan = 0;
  ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(h)).has_value());
  EXPECT_GT(counting.batches, 0);
  EXPECT_EQ(counting.batches_beside_a_scan, 0);
  EXPECT_EQ(b.scan(BackendPartition::TextIndex).value(), built);
  h.close();
  scan_counting_backend().reset();
}

TEST(IndexRebuildTest, TextRebuildKeepsEmptyAndExpiredRecordsAndDropsStrays) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  store_node_only(h, make_record("n1", "punct", "?! ..."));
  store_node_only(h, make_record("n1", "old", "gone fox", {{"c", Value::integer(1)}}, std::nullopt, 5));
  put(h, BackendPartition::TextIndex, posting_key("n1", "ghost", "nobody"), "\x01\x01\x00");
  put(h, BackendPartition::TextIndex, std::string(kTextStatsPrefix) + std::string("zz\0q", 4), "");
  const uint64_t written = metrics::TEXT_POSTINGS_WRITTEN_TOTAL.load();

  const TextIndexRebuildReport r = rebuild_text_index_with_report(*engine_of(h)).value();
  EXPECT_EQ(r.record_count, 2u);
  EXPECT_EQ(r.posting_entries, 2u);  // gone, fox: the expired record keeps its postings
  EXPECT_EQ(r.doc_stats_entries, 2u);
  EXPECT_EQ(r.term_stats_entries, 2u);
  EXPECT_EQ(r.namespace_stats_entries, 1u);
  EXPECT_EQ(metrics::TEXT_POSTINGS_WRITTEN_TOTAL.load(), written + 2);
  const StorageBackend& b = EngineInternals::backend(*engine_of(h));
  // A payload of punctuation only has document statistics of length 0 and counts in its namespace.
  EXPECT_EQ(b.get(BackendPartition::TextIndex, doc_stats_key("n1", "punct")).value(),
            doc_stats_value(memory_node_id("n1", "punct"), 0));
  EXPECT_EQ(b.get(BackendPartition::TextIndex, namespace_stats_key("n1")).value(), namespace_stats_value(2, 2));
  EXPECT_EQ(b.scan(BackendPartition::TextIndex)->size(), 2u + 2u + 2u + 1u);  // the strays are gone

  // The expired record has no namespace or payload entry after the derived rebuild.
  const DerivedIndexRebuildReport d = rebuild_derived_indexes_with_report(*engine_of(h)).value();
  EXPECT_EQ(d.record_count, 1u);
  EXPECT_EQ(d.payload_entries, 0u);
  EXPECT_EQ(b.scan(BackendPartition::NamespaceIndex)->size(), 1u);

  const ExpectedTextIndexEntries only_other = expected_text_index_entries(*engine_of(h), "n9").value();
  EXPECT_EQ(only_other.records_scanned, 2u);
  EXPECT_EQ(only_other.record_count, 0u);
  EXPECT_TRUE(only_other.entries.empty());
  const ExpectedTextIndexEntries all = expected_text_index_entries(*engine_of(h), std::nullopt).value();
  const std::vector<KeyValue> stored = b.scan(BackendPartition::TextIndex).value();
  EXPECT_EQ(std::vector<KeyValue>(all.entries.begin(), all.entries.end()), stored);
  h.close();
}

TEST(IndexRebuildTest, TextRebuildLeavesNoStaleStatisticInTheCaches) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  store_sample(h);
  ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(h)).has_value());
  const StorageEngine& e = *engine_of(h);
  EXPECT_EQ(load_text_term_stats(e, "n1", "fox").value(), 2u);  // now cached
  EXPECT_EQ(load_text_namespace_stats(e, "n1").value()->doc_count, 2u);
  store_node_only(h, make_record("n1", "d", "fox"));
  ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(h)).has_value());
  EXPECT_EQ(load_text_term_stats(e, "n1", "fox").value(), 3u);
  EXPECT_EQ(load_text_namespace_stats(e, "n1").value()->doc_count, 3u);
  h.close();
}

// The rebuilds and the check take the engine, which a closed handle no longer gives out.
TEST(IndexRebuildTest, ClosedHandleGivesNoEngineForTheRebuildsOrTheCheck) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  h.close();
  const auto engine = h.engine_handle();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "Engine not initialized");
  EXPECT_EQ(engine.error().code(), ErrorCode::NotInitialized);
}

TEST(EntryDigestTest, OrderIndependentAndKeyValueBoundaryAware) {
  EntryDigest a, b, c, d;
  a.add("k1", "v1");
  a.add("k2", "v2");
  b.add("k2", "v2");
  b.add("k1", "v1");
  EXPECT_EQ(a, b);
  c.add("ab", "c");
  d.add("a", "bc");
  EXPECT_FALSE(c == d);
  EntryDigest e;
  e.add("k1", "v1");
  EXPECT_FALSE(a == e);
}

}  // namespace
}  // namespace quelm::testing::index_currency_test
