// The clean-close mark seen from the handle: which sessions leave it, which opens trust it, and
// that a trusted open answers as a checked one would.
#include "storage/engine/clean_close.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/ostrel_backend.h"
#include "base/crc32c.h"
#include "embedded_test_util.h"
#include "model/metrics.h"
#include "record_api_test_util.h"
#include "storage/engine/field_indexes.h"
#include "testing/failing_file_ops.h"
#include "testing/forwarding_backend.h"
#include "testing/temp_dir.h"

namespace quelm::testing::clean_close_test {
namespace {

using Check = DerivedCheckAtOpen;

// Opens, tells how the open settled the derived indexes, and closes.
Check check_at_reopen(const std::filesystem::path& dir) {
  Embedded h = open_handle(dir);
  const Check check = h.derived_check_at_open();
  h.close();
  return check;
}

std::optional<std::string> stored_mark(const Embedded& h) {
  return engine_of(h)->partitions().get(BackendPartition::InternalMetadata, kCleanCloseMarkKey).value();
}

MemoryInput input(std::string ns, std::string key, std::string payload, Metadata metadata = {},
                  std::optional<std::map<uint32_t, float>> sparse = std::nullopt) {
  MemoryInput in = input_of(std::move(ns), std::move(key), std::move(payload));
  in.metadata = std::move(metadata);
  in.sparse_vector = std::move(sparse);
  return in;
}

// A few records in two namespaces through every kind of write a session makes: puts that
// create and replace, a delete, a batch, a supersede and an expiry purge.
void write_sample(const Embedded& h) {
  ASSERT_TRUE(h.put(
      input("n1", "a", "red fox jumps", {{"c", Value::integer(1)}}, std::map<uint32_t, float>{{3, 0.5f}})));
  ASSERT_TRUE(h.put(input("n1", "b", "blue fox sleeps", {{"tags", Value::list_string({"x", "y"})}})));
  ASSERT_TRUE(h.put(input("n1", "a", "red fox runs", {{"c", Value::integer(2)}})));
  ASSERT_TRUE(h.put(input("n2", "gone", "soon deleted")));
  ASSERT_TRUE(h.delete_(std::string("n2"), std::string("gone")));
  std::vector<MemoryInput> batch;
  for (int i = 0; i < 5; ++i)
    batch.push_back(input("n2", "k" + std::to_string(i), "batch word" + std::to_string(i)));
  ASSERT_TRUE(h.put_batch(std::move(batch)));
  ASSERT_TRUE(h.supersede("n2", "k0", "k1"));
  ASSERT_TRUE(h.purge_expired());
}

// What a reader sees of the sample: listings, counts and text hits.
std::vector<std::string> answers(const Embedded& h) {
  std::vector<std::string> out;
  for (std::string_view ns : {"n1", "n2"}) {
    const std::vector<MemoryRecord> records = h.records_for_namespace(ns, {}).value();
    for (const MemoryRecord& r : records) out.push_back(r.key + ":" + r.payload);
    out.push_back("count " + std::to_string(h.count(ns, std::nullopt).value()));
    for (std::string_view q : {"fox", "runs", "word3"}) {
      const std::vector<MemorySearchHit> hits = h.lexical_search(ns, q, {}, 10).value();
      for (const MemorySearchHit& hit : hits)
        out.push_back(std::string(ns) + "?" + std::string(q) + " " + hit.record.key);
    }
  }
  const std::vector<MemorySearchHit> sparse = h.sparse_memory_search("n1", {{3, 1.0f}}, {}, 10).value();
  for (const MemorySearchHit& hit : sparse) out.push_back("sparse " + hit.record.key);
  return out;
}

TEST(CleanCloseTest, CleanCloseLetsTheNextOpenSkipTheCheckWithTheSameAnswers) {
  TempDir dir;
  std::vector<std::string> before;
  {
    Embedded h = open_handle(dir.path());
    EXPECT_EQ(h.derived_check_at_open(), Check::Ran);
    write_sample(h);
    before = answers(h);
    h.close();
  }
  // A read-only open neither trusts nor removes the mark.
  {
    Embedded ro = open_handle(dir.path(), true);
    EXPECT_EQ(ro.derived_check_at_open(), Check::NotRun);
    EXPECT_TRUE(stored_mark(ro).has_value());
    ro.close();
  }
  const uint64_t repairs = metrics::TEXT_INDEX_REPAIRS_TOTAL.load();
  Embedded h = open_handle(dir.path());
  EXPECT_EQ(h.derived_check_at_open(), Check::SkippedAfterCleanClose);
  // Taken out before the handle accepts a write.
  EXPECT_FALSE(stored_mark(h).has_value());
  EXPECT_EQ(answers(h), before);
  EXPECT_EQ(metrics::TEXT_INDEX_REPAIRS_TOTAL.load(), repairs);
  // A trusted session vouches for its own close in turn.
  ASSERT_TRUE(h.put(input("n1", "c", "green fox")));
  h.close();
  EXPECT_EQ(check_at_reopen(dir.path()), Check::SkippedAfterCleanClose);
  Embedded again = open_handle(dir.path());
  expect_families_equal_rebuild(again);
}

TEST(CleanCloseTest, SessionWithoutCloseLeavesNoMark) {
  TempDir dir;
  {
    Embedded h = open_handle(dir.path());
    write_sample(h);
    h.close();
  }
  std::vector<std::string> want;
  {
    // Trusted, then writes and ends without a close, as a killed process does.
    Embedded h = open_handle(dir.path());
    ASSERT_EQ(h.derived_check_at_open(), Check::SkippedAfterCleanClose);
    ASSERT_TRUE(h.put(input("n1", "late", "late fox")));
    ASSERT_TRUE(h.delete_(std::string("n1"), std::string("b")));
    want = answers(h);
  }
  Embedded h = open_handle(dir.path());
  EXPECT_EQ(h.derived_check_at_open(), Check::Ran);
  EXPECT_EQ(answers(h), want);
}

// A backend over the keyspace store whose calls a test can fail: the delete of the mark, and
// the batches of the derived partitions. One test at a time sets them.
std::atomic<bool> g_fail_mark_delete{false};
std::atomic<bool> g_fail_derived_batches{false};

class FaultyStoreBackend final : public testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  Status del(BackendPartition p, std::string_view key) override {
    if (g_fail_mark_delete && key == kCleanCloseMarkKey)
      return fail(Error::io_other("injected: mark delete"));
    return ForwardingBackend::del(p, key);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    const BackendPartition first = std::visit([](const auto& o) { return o.partition; }, ops.front().op);
    if (g_fail_derived_batches && first == BackendPartition::NamespaceIndex)
      return fail(Error::io_other("injected: derived batch"));
    return ForwardingBackend::write_batch(std::move(ops));
  }
};

Result<std::shared_ptr<StorageBackend>> faulty_factory(const std::filesystem::path& dir, const Config& config,
                                                       const std::shared_ptr<FileOps>& file_ops) {
  std::shared_ptr<StorageBackend> inner = QUELM_TRY(ostrel_factory(dir, config, file_ops));
  return std::shared_ptr<StorageBackend>(std::make_shared<FaultyStoreBackend>(std::move(inner)));
}

Result<Embedded> open_faulty(const std::filesystem::path& dir) {
  EmbeddedOpenOptions options;
  options.engine.registry = BackendRegistry::default_registry(&faulty_factory);
  return Embedded::open_with_config(handle_config(dir), std::move(options));
}

struct FaultReset {
  ~FaultReset() {
    g_fail_mark_delete = false;
    g_fail_derived_batches = false;
  }
};

TEST(CleanCloseTest, FailedRemovalFailsTheOpenAndNeverTrusts) {
  TempDir dir;
  FaultReset reset;
  {
    Embedded h = open_handle(dir.path());
    write_sample(h);
    h.close();
  }
  g_fail_mark_delete = true;
  Result<Embedded> refused = open_faulty(dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("injected: mark delete"), std::string::npos);
  g_fail_mark_delete = false;
  // Nothing was written meanwhile, so the mark still vouches for the store.
  EXPECT_EQ(check_at_reopen(dir.path()), Check::SkippedAfterCleanClose);
}

// What a session does before its close, and whether the next open may skip the check.
struct SessionCase {
  const char* name;
  std::function<void(const Embedded&)> act;
  Check next_open;
};

TEST(CleanCloseTest, OnlySessionsThatKeptTheIndexesInStepLeaveTheMark) {
  const std::vector<SessionCase> cases = {
      {"nothing written", [](const Embedded&) {}, Check::SkippedAfterCleanClose},
      {"every kind of write", [](const Embedded& h) { write_sample(h); }, Check::SkippedAfterCleanClose},
      {"a full rebuild", [](const Embedded& h) { ASSERT_TRUE(h.rebuild_index()); },
       Check::SkippedAfterCleanClose},
      {"a derived batch that failed after its node was written",
       [](const Embedded& h) {
         g_fail_derived_batches = true;
         EXPECT_FALSE(h.put(input("n1", "f", "failed fox")));
         g_fail_derived_batches = false;
       },
       Check::Ran},
      {"a batch whose derived rebuild failed",
       [](const Embedded& h) {
         g_fail_derived_batches = true;
         EXPECT_FALSE(h.put_batch({input("n1", "p", "batch fox"), input("n1", "q", "batch fox")}));
         g_fail_derived_batches = false;
       },
       Check::Ran},
      {"a record written through the engine alone",
       [](const Embedded& h) { store_node_only(h, make_record("n1", "raw", "raw fox")); }, Check::Ran},
      {"a posting dropped by hand",
       [](const Embedded& h) {
         const StorageBackend& port = engine_of(h)->partitions();
         const std::vector<KeyValue> text = port.scan(BackendPartition::TextIndex).value();
         ASSERT_FALSE(text.empty());
         ASSERT_TRUE(engine_of(h)->partitions().del(BackendPartition::TextIndex, text.front().first));
       },
       Check::Ran},
      {"an operation still writing at the close",
       [](const Embedded& h) {
         // A writer on another thread holds the engine and owes across the close.
         const std::shared_ptr<StorageEngine> held = engine_of(h);
         DerivedIndexLedger::Debt in_flight = held->derived_index_ledger().owe("a test writer");
         h.close();
         in_flight.settle();
       },
       Check::Ran},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultReset reset;
    {
      Embedded h = open_handle(dir.path());
      ASSERT_TRUE(h.put(input("n1", "seed", "seed fox")));
      h.close();
    }
    Result<Embedded> h = open_faulty(dir.path());
    ASSERT_TRUE(h.has_value()) << h.error().message();
    c.act(*h);
    h->close();
    Embedded next = open_handle(dir.path());
    EXPECT_EQ(next.derived_check_at_open(), c.next_open);
    // Whichever way the open went, what it serves agrees with the records.
    expect_families_equal_rebuild(next);
  }
}

// The mark's value with its checksum recomputed, so that only what a test changed is wrong.
std::string resealed(std::string mark) {
  const uint32_t crc = crc32c::value(reinterpret_cast<const uint8_t*>(mark.data()), kCleanCloseMarkSize - 4);
  std::memcpy(mark.data() + kCleanCloseMarkSize - 4, &crc, 4);
  return mark;
}

// The open after a clean close hands the handle out while the engine still fills its field
// indexes from the store (storage/engine/field_indexes.h): replacing puts and filtered searches
// run beside that fill, and what the indexes hold after them is what a fill of the store as it
// now stands gives, each record once under its value.
TEST(CleanCloseTest, WritesAndFilteredSearchesBesideTheOpensFillLeaveTheFieldIndexesExact) {
  TempDir dir;
  constexpr int kRecords = 2000;
  const auto vector_of = [](int i) {
    std::vector<float> v(8, 0.25f);
    v[size_t(i % 8)] = 1.0f + float(i % 5);
    return v;
  };
  {
    Embedded h = open_handle(dir.path());
    std::vector<MemoryInput> batch;
    for (int i = 0; i < kRecords; ++i) {
      MemoryInput in = input("ns", "k" + std::to_string(i), "word" + std::to_string(i % 50),
                             {{"g", Value::integer(i % 7)}});
      in.vector = vector_of(i);
      batch.push_back(std::move(in));
    }
    ASSERT_TRUE(h.put_batch(std::move(batch)));
    h.close();
  }
  Embedded h = open_handle(dir.path());
  EXPECT_EQ(h.derived_check_at_open(), Check::SkippedAfterCleanClose);
  std::thread writer([&] {
    for (int i = 0; i < 300; i += 3) {
      MemoryInput in = input("ns", "k" + std::to_string(i), "changed", {{"g", Value::integer(100 + i % 2)}});
      in.vector = vector_of(i);
      EXPECT_TRUE(h.put(in)) << i;
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 40; ++i) {
      const auto hits = h.vector_memory_search("ns", vector_of(i), {{"g", Value::integer(i % 7)}}, 5,
                                               DistanceMetric::Cosine, std::nullopt);
      ASSERT_TRUE(hits) << hits.error().message();
      for (const MemorySearchHit& hit : *hits) EXPECT_NE(hit.record.payload, "");
    }
  });
  writer.join();
  reader.join();
  const std::shared_ptr<StorageEngine> engine = engine_of(h);
  ScalarIndex fresh;
  CardinalityCounts fresh_counts;
  ASSERT_TRUE(fill_field_indexes(EngineInternals::backend(*engine), &fresh_counts, fresh));
  const ScalarIndex& filled = EngineInternals::scalar_index(*engine);
  const CacheLayer& cache = EngineInternals::cache(*engine);
  for (int64_t g : {0, 1, 2, 3, 4, 5, 6, 100, 101}) {
    const FieldValue value = FieldValue::integer(g);
    std::vector<u128> want = fresh.ids("g", value).value_or(std::vector<u128>{});
    std::vector<u128> got = filled.ids("g", value).value_or(std::vector<u128>{});
    ASSERT_FALSE(want.empty()) << g;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "g = " << g;
    std::shared_lock lock(cache.cardinality.mu);
    const std::string key = value.to_cardinality_keys().front();
    EXPECT_EQ(cache.cardinality.value.count("g", key), fresh_counts.count("g", key)) << "g = " << g;
  }
  h.close();
}

// What a close leaves the next open to replay of the keyspace store's journal: the journal its
// mark names, at most close_journal_bound of the index's nodes (a mark that names none: the close
// wrote tables, and the next open replays only the mark's own batch). A small session's writes
// stay in the journal; a session past the bound goes to tables, and so does the work of an open
// after a crash, whose replay rewrites the replayed records' entries: the opens after "crash,
// open, close" replay none of it, and neither does any open after them.
TEST(CleanCloseTest, ACloseLeavesTheNextOpenAtMostTheBoundOfItsJournal) {
  // The journal the last close left for the next open, as its mark names it (none: tables).
  const auto kept_journal = [](const std::filesystem::path& dir) -> std::optional<KeptJournal> {
    Embedded ro = open_handle(dir, true);
    const std::optional<std::string> mark = stored_mark(ro);
    ro.close();
    if (!mark) {
      ADD_FAILURE() << "no clean-close mark";
      return std::nullopt;
    }
    const std::optional<CleanCloseMark> decoded = decode_clean_close_mark(*mark);
    if (!decoded) {
      ADD_FAILURE() << "the mark does not decode";
      return std::nullopt;
    }
    return decoded->journal;
  };
  struct Case {
    const char* name;
    int puts;
    bool crash;  // the session ends without a close; an open replays it and closes
    bool kept;   // the close keeps its journal
  };
  const Case cases[] = {
      {"a few puts", 3, false, true},
      {"a session past the floor", 600, false, false},
      {"crash, open, close", 600, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Embedded h = open_handle(dir.path());
      for (int i = 0; i < c.puts; ++i) {
        MemoryInput in = input("ns", "k" + std::to_string(i), "word" + std::to_string(i % 50),
                               {{"g", Value::integer(i % 7)}});
        in.vector = std::vector<float>{float(i % 5), 1.0f, float(i % 3), 0.5f};
        ASSERT_TRUE(h.put(std::move(in))) << i;
      }
      if (!c.crash) h.close();
    }
    if (c.crash) {
      Embedded h = open_handle(dir.path());
      ASSERT_EQ(h.derived_check_at_open(), Check::Ran) << "the open after the session replayed it";
      h.close();
    }
    const uint64_t nodes = uint64_t(c.puts);
    // The opens after it replay what that close kept, and their closes (of nothing but the
    // mark's removal) keep no more.
    for (int reopen = 0; reopen < 3; ++reopen) {
      SCOPED_TRACE(reopen);
      const std::optional<KeptJournal> kept = kept_journal(dir.path());
      if (reopen == 0) {
        EXPECT_EQ(kept.has_value(), c.kept);
      }
      if (kept) {
        EXPECT_LE(kept->length, close_journal_bound(nodes));
      }
      Embedded h = open_handle(dir.path());
      EXPECT_EQ(h.derived_check_at_open(), Check::SkippedAfterCleanClose);
      EXPECT_EQ(h.count("ns", std::nullopt).value(), nodes);
      h.close();
    }
  }
}

TEST(CleanCloseTest, MarkIsTrustedOnlyForTheStateItNames) {
  // A mark copied from another store: its own close's, of another length of history.
  TempDir other;
  std::string foreign;
  {
    Embedded h = open_handle(other.path());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.put(input("n1", "x" + std::to_string(i), "other fox")));
    h.close();
    Embedded ro = open_handle(other.path(), true);
    foreign = stored_mark(ro).value();
    ro.close();
  }
  // That close kept its journal: the mark names it (and the read-only open above checked it).
  const std::optional<CleanCloseMark> foreign_mark = decode_clean_close_mark(foreign);
  ASSERT_TRUE(foreign_mark && foreign_mark->journal);
  struct MarkCase {
    const char* name;
    std::function<std::string(uint64_t next)> value;  // from the sequence number the mark's write takes
    bool flushed;                                     // the log checkpointed before the mark
    std::optional<Check> next_open;                   // none: the open fails
  };
  const std::vector<MarkCase> cases = {
      {"valid", [](uint64_t s) { return encode_clean_close_mark(s); }, true, Check::SkippedAfterCleanClose},
      {"one write behind", [](uint64_t s) { return encode_clean_close_mark(s - 1); }, true, Check::Ran},
      {"one write ahead", [](uint64_t s) { return encode_clean_close_mark(s + 1); }, true, Check::Ran},
      {"copied from another store, without its journal",
       [&](uint64_t) { return encode_clean_close_mark(foreign_mark->sequence); }, true, Check::Ran},
      {"copied from another store, naming its journal", [&](uint64_t) { return foreign; }, true, std::nullopt},
      {"valid, naming a journal longer than this one's",
       [](uint64_t s) { return encode_clean_close_mark(s, KeptJournal{0, 1u << 20, 0}); }, true, std::nullopt},
      {"valid, naming a journal that is not there",
       [](uint64_t s) { return encode_clean_close_mark(s, KeptJournal{7, 0, 0}); }, true, std::nullopt},
      {"checksum damaged",
       [](uint64_t s) {
         std::string m = encode_clean_close_mark(s);
         m.back() = char(m.back() ^ 0x01);
         return m;
       },
       true, Check::Ran},
      {"sequence damaged",
       [](uint64_t s) {
         std::string m = encode_clean_close_mark(s);
         m[1] = char(m[1] ^ 0x10);
         return m;
       },
       true, Check::Ran},
      {"another format",
       [](uint64_t s) {
         std::string m = encode_clean_close_mark(s);
         m[0] = char(kCleanCloseMarkWithPartsFormat + 1);
         return resealed(m);
       },
       true, Check::Ran},
      // It may name a journal that holds writes no table does: nothing can be checked.
      {"naming a journal, checksum damaged",
       [&](uint64_t s) {
         std::string m = encode_clean_close_mark(s, foreign_mark->journal);
         m.back() = char(m.back() ^ 0x01);
         return m;
       },
       true, std::nullopt},
      {"naming a journal, cut short",
       [&](uint64_t s) {
         return encode_clean_close_mark(s, foreign_mark->journal).substr(0, kCleanCloseMarkSize);
       },
       true, std::nullopt},
      {"cut short", [](uint64_t s) { return encode_clean_close_mark(s).substr(0, kCleanCloseMarkSize - 1); },
       true, Check::Ran},
      {"valid, but the log holds records past its checkpoint",
       [](uint64_t s) { return encode_clean_close_mark(s); }, false, Check::Ran},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Embedded h = open_handle(dir.path());
      ASSERT_TRUE(h.put(input("n1", "a", "red fox")));
      ASSERT_TRUE(h.put(input("n1", "b", "blue fox")));
      if (c.flushed) {
        ASSERT_TRUE(h.flush());
      }
      // Written last, by hand, and the session then ends without a close.
      StorageBackend& port = engine_of(h)->partitions();
      const uint64_t next = port.write_sequence().value();
      ASSERT_TRUE(port.put(BackendPartition::InternalMetadata, kCleanCloseMarkKey, c.value(next)));
    }
    if (!c.next_open) {
      Result<Embedded> refused = Embedded::open_with_config(handle_config(dir.path()), handle_options());
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().message().find("journal"), std::string::npos) << refused.error().message();
      continue;
    }
    EXPECT_EQ(check_at_reopen(dir.path()), *c.next_open);
  }
}

// ---- the keyspace store's own work beside a session that writes nothing ----

// Where a test lets go the keyspace store's worker, held where it writes the internal
// metadata's next version file (keyspaces/9/v<n>): the compaction that a reopen after a clean
// close queues, moving that keyspace's level-0 table (the close's metadata) down. The install
// that follows draws a number of the store's sequence, as a flush's tables and a journal mark
// raised do.
enum class LetGo { AfterTheOpen, AtTheMarksWrite };

class HeldInstall {
 public:
  // From now on, the first write of such a file by a thread other than the caller's waits for
  // let_go (or, should it never come, a few seconds).
  void arm(FailingFileOps& ops) {
    const std::thread::id caller = std::this_thread::get_id();
    ops.before_calls_where(
        kAnyWrite,
        [](std::string_view path) {
          const std::string_view folder = "/keyspaces/9/v";
          const size_t at = path.rfind(folder);
          return at != std::string_view::npos && at + folder.size() < path.size() &&
                 path.substr(at + folder.size()).find_first_not_of("0123456789") == std::string_view::npos;
        },
        [this, caller] {
          if (std::this_thread::get_id() == caller) return;
          std::unique_lock lock(mu_);
          if (held_) return;
          held_ = true;
          changed_.notify_all();
          waited_out_ = !changed_.wait_for(lock, std::chrono::seconds(20), [&] { return let_go_; });
        });
  }
  // Whether the worker came to the write within a few seconds.
  bool wait_until_held() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  // The store whose worker it holds.
  void watch(std::shared_ptr<OstrelBackend> store) {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
  }
  // Lets the worker go and waits until its install is done: the keyspace's version moved on.
  bool let_go() {
    std::shared_ptr<OstrelBackend> store;
    {
      std::lock_guard lock(mu_);
      store = store_;
    }
    if (!store) return false;
    const store::Tree& tree = store->keyspace(BackendPartition::InternalMetadata).tree().tree();
    const uint64_t version = tree.current_version().id();
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
      changed_.notify_all();
    }
    for (int i = 0; i < 20'000; ++i) {
      if (tree.current_version().id() != version) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool let_go_done() {
    std::lock_guard lock(mu_);
    return let_go_;
  }
  // Whether the worker went on without being let go.
  bool waited_out() {
    std::lock_guard lock(mu_);
    return waited_out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;    // guarded by mu_
  bool let_go_ = false;  // guarded by mu_
  bool waited_out_ = false;  // guarded by mu_
  std::shared_ptr<OstrelBackend> store_;  // guarded by mu_
};

// The held install of the running test, and whether the mark's write lets it go.
HeldInstall* held_install = nullptr;
bool let_go_at_mark = false;

// The keyspace store, which lets the held install go when the close writes its mark, after the
// close read the numbers it compares: the install then draws its number between that read and
// the mark's write.
class MarkWriteBackend final : public ForwardingBackend {
 public:
  explicit MarkWriteBackend(std::shared_ptr<OstrelBackend> store) : ForwardingBackend(store), store_(std::move(store)) {}
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    if (key == kCleanCloseMarkKey) let_go();
    return ForwardingBackend::put(p, key, value);
  }
  Result<bool> put_numbered(BackendPartition p, std::string_view key, uint64_t since,
                            const std::function<std::string(uint64_t)>& value_of) override {
    let_go();
    return store_->put_numbered(p, key, since, value_of);
  }
  std::optional<uint64_t> written_sequence() const override { return store_->written_sequence(); }
  // The rest as the store answers them, the writes held behind the log among them.
  Status hold_writes_behind(LogDurability log) override { return store_->hold_writes_behind(std::move(log)); }
  Result<std::optional<HeldWrites>> held_writes() const override { return store_->held_writes(); }
  Status write_out_held(const HeldWrites& through) override { return store_->write_out_held(through); }

 private:
  void let_go() {
    if (!let_go_at_mark || held_install == nullptr || held_install->let_go_done()) return;
    EXPECT_TRUE(held_install->let_go()) << "the held install was not done";
  }
  std::shared_ptr<OstrelBackend> store_;
};

Result<std::shared_ptr<StorageBackend>> mark_write_factory(const std::filesystem::path& dir, const Config& config,
                                                           const std::shared_ptr<FileOps>& file_ops) {
  std::shared_ptr<OstrelBackend> store =
      std::dynamic_pointer_cast<OstrelBackend>(QUELM_TRY(ostrel_factory(dir, config, file_ops)));
  if (held_install != nullptr) held_install->watch(store);
  return std::shared_ptr<StorageBackend>(std::make_shared<MarkWriteBackend>(std::move(store)));
}

// A session after a clean close that writes nothing, beside the compaction its open's store
// recovery queued: the install draws a number of the store's sequence, which no write moved.
// Let go once the open has returned, it used to make the close take the session for one that
// wrote (segment 0 stamped anew, its header written and synced twice, the checkpoint stored
// again); let go between the close's read of its number and the mark's write, it used to leave
// a mark one below its own write's number, which the next open refused (the full check of the
// derived indexes, and a close that synced every segment). Either way now: the close syncs no
// segment, and the next open trusts the mark.
TEST(CleanCloseTest, TheStoresOwnWorkBesideASessionThatWritesNothingChangesNothingTheCloseLeaves) {
  for (const LetGo when : {LetGo::AfterTheOpen, LetGo::AtTheMarksWrite}) {
    SCOPED_TRACE(when == LetGo::AfterTheOpen ? "let go after the open" : "let go at the mark's write");
    TempDir dir;
    {
      Embedded h = open_handle(dir.path());
      ASSERT_TRUE(h.put(input("n1", "a", "red fox")));
      h.close();
    }
    auto ops = std::make_shared<FailingFileOps>();
    EmbeddedOpenOptions options = handle_options();
    options.engine.file_ops = ops;
    options.engine.registry.register_factory(BackendKind::Ostrel, &mark_write_factory);
    HeldInstall held;
    held_install = &held;
    let_go_at_mark = when == LetGo::AtTheMarksWrite;
    held.arm(*ops);
    {
      Embedded h = Embedded::open_with_config(handle_config(dir.path()), options).value();
      EXPECT_EQ(h.derived_check_at_open(), Check::SkippedAfterCleanClose);
      ASSERT_TRUE(held.wait_until_held()) << "no compaction of the internal metadata after the open";
      ops->clear_calls();
      if (when == LetGo::AfterTheOpen) {
        ASSERT_TRUE(held.let_go()) << "the held install was not done";
      }
      h.close();
    }
    held_install = nullptr;
    held.watch(nullptr);
    EXPECT_TRUE(held.let_go_done());
    EXPECT_FALSE(held.waited_out()) << "the session waited for the held install";
    size_t segment_syncs = 0;
    for (const FailingFileOps::Call& c : ops->calls()) {
      const bool sync = c.op == FileOp::Fsync || c.op == FileOp::Fdatasync || c.op == FileOp::DirSync;
      segment_syncs += sync && c.path.find("vstore_") != std::string::npos;
    }
    EXPECT_EQ(segment_syncs, 0u) << "the close took the session for one that wrote";
    EXPECT_EQ(check_at_reopen(dir.path()), Check::SkippedAfterCleanClose) << "the next open refused the mark";
  }
}

}  // namespace
}  // namespace quelm::testing::clean_close_test
