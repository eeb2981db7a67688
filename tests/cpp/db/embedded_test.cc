// The database handle: its engine slot across close, auditing, and what the open sets up.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "db/bulk_import.h"
#include "db/bulk_import_stream.h"
#include "db/index_currency.h"
#include "embedded_test_util.h"
#include "index/graph_search.h"
#include "index/index_persist.h"
#include "storage/backend/in_memory_backend.h"
#include "storage/engine/wal_replay.h"
#include "testing/embedded_internals.h"
#include "testing/engine_internals.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::testing::embedded_test {
namespace {

size_t count_events(const ScopedLogCapture& log, std::string_view message) { return log.find(message).size(); }

TEST(EmbeddedTest, CloseEmptiesTheSlotForEveryCopy) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  const Embedded copy = h;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  ASSERT_TRUE(copy.engine_handle().has_value());
  h.close();
  for (const Embedded* e : {static_cast<const Embedded*>(&h), &copy}) {
    const Result<std::shared_ptr<StorageEngine>> engine = e->engine_handle();
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().code(), ErrorCode::NotInitialized);
    EXPECT_EQ(engine.error().message(), "Engine not initialized");
  }
  // The copies share the supersede lock.
  std::unique_lock held(EmbeddedInternals::supersede_lock(h));
  EXPECT_FALSE(EmbeddedInternals::supersede_lock(copy).try_lock());
}

TEST(EmbeddedTest, CloseOnlyWarnsAboutAFailedFlush) {
  TempDir dir;
  { open_handle(dir.path()).close(); }
  struct Case {
    const char* name;
    bool read_only;
    int closes;
    const char* warning;
  };
  const Case cases[] = {
      {"second close", false, 2, "flush failed: Engine not initialized"},
      {"read-only close", true, 1,
       "flush failed: Validation error on read_only: this operation is not available when QuelmDB is opened "
       "read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Embedded h = open_handle(dir.path(), c.read_only);
    ScopedLogCapture log;
    for (int i = 0; i < c.closes; ++i) h.close();
    EXPECT_EQ(count_events(log, c.warning), 1u);
    EXPECT_EQ(h.engine_handle().error().code(), ErrorCode::NotInitialized);
  }
  // A plain close flushes without a warning.
  Embedded h = open_handle(dir.path());
  ScopedLogCapture log;
  h.close();
  EXPECT_TRUE(log.find("flush failed: ").empty());
  for (const LogEvent& e : log.events()) EXPECT_NE(e.level, LogLevel::Warn) << e.message;
}

// A default open persists: records written, closed, reopened and read back, with the store's
// files in the database folder beside the engine's.
TEST(EmbeddedTest, TheDefaultOpenKeepsEverythingOnDisk) {
  TempDir dir;
  Config config;
  config.storage_path = dir.path().string();
  const MemoryRecord record = make_record("n", "k", "kept across a reopen");
  {
    Embedded h = Embedded::open_with_config(config).value();
    store_node_only(h, record);
    h.close();
  }
  EXPECT_EQ(read_file(dir / "version"), (std::vector<uint8_t>{0x4F, 0x53, 0x56, 0x03}));
  EXPECT_TRUE(read_file(dir / "lock").empty());
  // The close let go of the journal it flushed into the tables: one fresh journal is left.
  const std::vector<std::string> names = list_dir(dir.path());
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".jnl"); }), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "0.jnl"));
  std::vector<std::string> keyspaces = list_dir(dir / "keyspaces");
  std::sort(keyspaces.begin(), keyspaces.end(), [](const auto& a, const auto& b) { return std::stoi(a) < std::stoi(b); });
  EXPECT_EQ(keyspaces, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  for (int round = 0; round < 2; ++round) {
    Embedded h = Embedded::open_with_config(config).value();
    const std::optional<UnifiedNode> node = engine_of(h)->get(record.node_id).value();
    ASSERT_TRUE(node.has_value()) << round;
    EXPECT_EQ(memory_record_from_node_inner(*node, false).value().payload, record.payload);
    h.close();
  }
  EXPECT_EQ(list_dir(dir / "keyspaces").size(), 11u) << "reopening creates no keyspace";
}

TEST(EmbeddedTest, AnOperationHoldingTheEngineOutlivesClose) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  store_node_only(h, make_record("n", "k", "kept"));
  std::shared_ptr<StorageEngine> engine = engine_of(h);
  std::thread closer([&] { h.close(); });
  closer.join();
  EXPECT_EQ(h.engine_handle().error().code(), ErrorCode::NotInitialized);
  // The operation's reference still reads, and the lock file stays held until it lets go.
  EXPECT_EQ(engine->scan_nodes()->size(), 1u);
  EXPECT_TRUE(engine->holds_lock_file());
  EXPECT_EQ(Embedded::open_with_config(handle_config(dir.path()), handle_options()).error().code(),
            ErrorCode::DatabaseBusy);
  engine.reset();
  Embedded again = open_handle(dir.path());
  EXPECT_EQ(engine_of(again)->scan_nodes()->size(), 1u);
  again.close();
}

// Both lock files deleted under a live writer, the engine's and the store's: a second writer
// is still refused, and the first one's records are all there at the next open. Two writers on
// one folder would interleave their journal appends and leave a journal no open can read past.
TEST(EmbeddedTest, DeletedLockFilesLetNoSecondWriterIn) {
  TempDir dir;
  const auto put = [](const Embedded& h, int from, int to) {
    for (int i = from; i < to; ++i) {
      MemoryInput in;
      in.namespace_ = "a";
      in.key = fmt::format("k{}", i);
      in.payload = fmt::format("record {} tea", i);
      ASSERT_TRUE(h.put(std::move(in)).has_value()) << i;
    }
  };
  {
    Embedded a = open_handle(dir.path());
    put(a, 0, 100);
    for (const char* name : {".quelm.lock", "lock"}) ASSERT_TRUE(std::filesystem::remove(dir / name)) << name;
    for (const bool read_only : {false, true}) {  // the refused writer makes a new .quelm.lock
      const Result<Embedded> b = Embedded::open_with_config(handle_config(dir.path(), read_only), handle_options());
      ASSERT_FALSE(b.has_value()) << read_only;
      EXPECT_EQ(b.error().code(), ErrorCode::DatabaseBusy) << b.error().message();
    }
    put(a, 100, 150);
    a.close();
  }
  Embedded again = open_handle(dir.path());
  for (int i = 0; i < 150; ++i) {
    const std::optional<MemoryRecord> r = again.get("a", fmt::format("k{}", i)).value();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->payload, fmt::format("record {} tea", i));
  }
  again.close();
}

// One writer or many readers, through the engine and the keyspace store together: read-only
// handles open at once on a closed folder (each replays the store's journal), and each finds
// every record by key and by a lexical search; a writer beside them is busy, and opens once
// they are closed; a reader beside it is busy.
TEST(EmbeddedTest, ManyReadersOpenAtOnceAndExcludeAWriter) {
  constexpr int kReaders = 4;
  constexpr int kRecords = 30;
  TempDir dir;
  {
    Embedded h = open_handle(dir.path());
    for (int i = 0; i < kRecords; ++i) {
      MemoryInput in;
      in.namespace_ = "a";
      in.key = fmt::format("k{}", i);
      in.payload = fmt::format("record {} tea", i);
      ASSERT_TRUE(h.put(std::move(in)).has_value()) << i;
    }
    h.close();
  }
  // "" when the handle reads every record back, else the first fault.
  const auto read_all = [&](const Embedded& h) -> std::string {
    for (int i = 0; i < kRecords; ++i) {
      const Result<std::optional<MemoryRecord>> r = h.get("a", fmt::format("k{}", i));
      if (!r) return r.error().message();
      if (!*r || (*r)->payload != fmt::format("record {} tea", i)) return fmt::format("k{} is not read back", i);
    }
    const auto hits = h.lexical_search("a", "tea", Metadata{}, 100);
    if (!hits) return hits.error().message();
    return hits->size() == size_t(kRecords) ? "" : fmt::format("the search found {} records", hits->size());
  };
  std::vector<std::optional<Embedded>> readers(kReaders);
  std::vector<std::string> faults(kReaders);
  {
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        Result<Embedded> h = Embedded::open_with_config(handle_config(dir.path(), true), handle_options());
        if (!h) {
          faults[r] = h.error().message();
          return;
        }
        faults[r] = read_all(*h);
        readers[r].emplace(std::move(*h));
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(faults[r], "") << "reader " << r;
  const Result<Embedded> writer = Embedded::open_with_config(handle_config(dir.path()), handle_options());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().code(), ErrorCode::DatabaseBusy) << writer.error().message();
  for (std::optional<Embedded>& r : readers) {
    if (r) r->close();
  }
  Embedded h = open_handle(dir.path());
  EXPECT_EQ(read_all(h), "");
  const Result<Embedded> reader = Embedded::open_with_config(handle_config(dir.path(), true), handle_options());
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().code(), ErrorCode::DatabaseBusy) << reader.error().message();
  h.close();
}

TEST(EmbeddedTest, AuditLogIsSetUpOrDisabledWithAWarning) {
  TempDir dir;
  {
    Config c = handle_config(dir / "db");
    c.audit_log_path = dir / "deep" / "er" / "audit.log";
    c.audit_max_bytes = 0;
    c.audit_max_files = 0;
    ScopedLogCapture log;
    Embedded h = Embedded::open_with_config(c, handle_options()).value();
    ASSERT_NE(h.audit_logger(), nullptr);
    EXPECT_EQ(h.audit_logger()->max_bytes(), 1u);
    EXPECT_EQ(h.audit_logger()->max_files(), 1u);
    h.audit(AuditEvent::create("put", "n", "k", "ok"));
    EXPECT_FALSE(read_file(dir / "deep" / "er" / "audit.log").empty());
    EXPECT_EQ(count_events(log, "audit log disabled: could not open audit_log_path"), 0u);
    h.close();
  }
  {
    Config c = handle_config(dir / "db");
    c.audit_log_path = dir.path();  // a directory
    ScopedLogCapture log;
    Embedded h = Embedded::open_with_config(c, handle_options()).value();
    EXPECT_EQ(h.audit_logger(), nullptr);
    const auto warnings = log.find("audit log disabled: could not open audit_log_path");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("path"), dir.path().string());
    EXPECT_NE(warnings[0].field("error"), nullptr);
    h.audit(AuditEvent::create("put", "n", "k", "ok"));  // discarded
    h.close();
  }
}

TEST(EmbeddedTest, AFailedAuditRecordOnlyWarns) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  Config c = handle_config(dir / "db");
  c.audit_log_path = dir / "audit.log";
  EmbeddedOpenOptions o = handle_options();
  o.audit_file_ops = ops;
  Embedded h = Embedded::open_with_config(c, std::move(o)).value();
  ops->fail_at("audit.log", FileOp::Write, EIO, 0, FailingFileOps::kAlways);
  ScopedLogCapture log;
  h.audit(AuditEvent::create("delete", "n", "k", "ok"));
  const auto warnings = log.find("audit record failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("op"), "delete");
  h.close();
}

// A backend whose text-index scan fails: the engine opens, the index check does not.
class TextScanFails final : public StorageBackend {
 public:
  static Result<std::shared_ptr<StorageBackend>> factory(const std::filesystem::path&, const Config&, const std::shared_ptr<FileOps>&) {
    return std::shared_ptr<StorageBackend>(std::make_shared<TextScanFails>());
  }
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override {
    if (p == BackendPartition::TextIndex) return fail(Error::io_other("text scan refused"));
    return mem_.scan(p);
  }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p, std::string_view s) const override {
    if (p == BackendPartition::TextIndex) return fail(Error::io_other("text scan refused"));
    return mem_.scan_prefix_iter(p, s);
  }
  Status put(BackendPartition p, std::string_view k, std::string_view v) override { return mem_.put(p, k, v); }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view k) const override { return mem_.get(p, k); }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& k) const override {
    return mem_.get_many(p, k);
  }
  Status del(BackendPartition p, std::string_view k) override { return mem_.del(p, k); }
  Status write_batch(std::vector<BackendWriteOp> ops) override { return mem_.write_batch(std::move(ops)); }
  uint32_t capabilities() const override { return 0; }

 private:
  InMemoryBackend mem_;
};

TEST(EmbeddedTest, AFailedIndexCheckFailsTheOpenAndReleasesTheEngine) {
  TempDir dir;
  EmbeddedOpenOptions o;
  o.engine.registry.register_factory(BackendKind::Ostrel, &TextScanFails::factory);
  ScopedLogCapture log;
  const Result<Embedded> h = Embedded::open_with_config(handle_config(dir.path()), o);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), Error::io_other("text scan refused").message());
  ASSERT_EQ(log.find("open_with_config failed").size(), 1u);
  // The lock file was let go: a new open gets it at once.
  Embedded again = open_handle(dir.path());
  again.close();
  // A read-only open never runs the check, so the same backend opens.
  Config ro = handle_config(dir.path(), true);
  EXPECT_TRUE(Embedded::open_with_config(ro, o).has_value());
}

TEST(EmbeddedTest, TheFirstOpenFixesThePrefetchMode) {
  TempDir dir;
  Config first = handle_config(dir / "a");
  first.prefetch = PrefetchMode::Enabled;
  Embedded a = Embedded::open_with_config(first, handle_options()).value();
  const PrefetchMode fixed = prefetch_mode();  // Enabled, unless an earlier open in this process decided
  Config second = handle_config(dir / "b");
  second.prefetch = fixed == PrefetchMode::Disabled ? PrefetchMode::Enabled : PrefetchMode::Disabled;
  Embedded b = Embedded::open_with_config(second, handle_options()).value();
  EXPECT_EQ(prefetch_mode(), fixed);
  a.close();
  b.close();
}

// Close checkpoints the log and saves the index: the next open replays no record and loads
// the index file instead of rebuilding it from the store. The close also starts the log afresh
// once the store's tables hold what it held, so the open reads no record even to skip it.
TEST(EmbeddedTest, CloseLeavesNothingToReplay) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  {
    std::shared_ptr<StorageEngine> engine = h.engine_handle().value();
    for (u128 id = 1; id <= 10; ++id) {
      UnifiedNode n(id);
      n.vector = VectorRepresentations::full({1.0f, float(id), 0.5f});
      ASSERT_TRUE(engine->insert(n));
    }
  }
  const std::filesystem::path data = dir.path() / "data";
  // A flush whose checkpoint covers the whole log starts the log afresh already; the close
  // then has no record left to free.
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(read_log_for_replay(data / "quelm.wal", 4, 0, 0, *FileOps::system()).value().records.size(), 0u);
  h.close();
  auto saved = load_from_file(data / "vector_index.bin", false, *FileOps::system());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->node_count(), 10u);
  Embedded again = open_handle(dir.path());
  std::shared_ptr<StorageEngine> engine = again.engine_handle().value();
  // The checkpoint stays the flush's: the fresh files go on from it.
  const auto checkpoint =
      EngineInternals::backend(*engine).get(BackendPartition::InternalMetadata, kCheckpointKey).value();
  EXPECT_EQ(decode_checkpoint(checkpoint), 10u);
  EXPECT_EQ(EngineInternals::wal(*engine)->base_position(), 10u);
  auto log = read_log_for_replay(data / "quelm.wal", 4, 0, 0, *FileOps::system());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_TRUE(log->records.empty());
  EXPECT_EQ(log->counts, std::vector<uint64_t>(4, 0));
  EXPECT_EQ(engine->index()->node_count(), 10u);
  again.close();
}

// Cuts every store journal to nothing.
void cut_journals(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string().ends_with(".jnl"))
      std::filesystem::resize_file(entry.path(), 0);
  }
}

// Cuts every log shard to its header.
void cut_log(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string().ends_with(".wal"))
      std::filesystem::resize_file(entry.path(), std::min<uintmax_t>(entry.file_size(), 20));
  }
}

// The length of a file without the zeros a journal is extended with ahead of use.
uint64_t used_length(const std::filesystem::path& file) {
  FileOps& ops = *FileOps::system();
  const ScopedFd fd = open_fd(file, O_RDONLY, 0, ops).value();
  return end_of_nonzero_bytes(fd.get(), 0, std::filesystem::file_size(file), file.string(), ops).value();
}

// `from` copied into `to`, folders recursively, each file's unused tail (a preallocated
// journal's zeros) left a hole: the copy reads the same and costs no disk.
void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    const std::filesystem::path target = to / e.path().filename();
    if (e.is_directory()) {
      copy_folder(e.path(), target);
    } else if (e.is_regular_file()) {
      std::vector<uint8_t> bytes(used_length(e.path()));
      std::ifstream in(e.path(), std::ios::binary);
      in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
      quelm::testing::write_file(target, bytes);
      std::filesystem::resize_file(target, e.file_size());
    }
  }
}

MemoryInput close_input(size_t i) {
  MemoryInput in;
  in.namespace_ = "main";
  in.key = "k" + std::to_string(i);
  in.payload = "note " + std::to_string(i) + (i == 7 ? " kumquat" : "");
  in.metadata = {{"n", Value::integer(int64_t(i))}};
  in.vector = std::vector<float>{1.0f, float(i), 0.5f};
  return in;
}

// The syncs of a close: after a clean close, a session that writes nothing syncs no
// vector-store segment (the last close synced them, nothing wrote since); one that writes a
// record syncs the segment it wrote to, twice (its records, then the synced cursor that says
// where they end); one opened after a session that ended without a close (no mark vouches for
// the segments) syncs every segment once (their cursors did not move). The store's journal is
// synced at least once, for the mark, and at most a few times (the close writes its tables
// whenever the journal holds writes, and each flush to tables persists and replaces the
// journal). A first open registers the ten keyspaces in one table of the meta keyspace.
TEST(EmbeddedTest, ACloseSyncsOnlyWhatChangedSinceTheLastClose) {
  TempDir dir;
  auto ops = std::make_shared<FailingFileOps>();
  EmbeddedOpenOptions options = handle_options();
  options.engine.file_ops = ops;
  const auto syncs_of = [&](std::string_view part) {
    size_t n = 0;
    for (const auto& c : ops->calls()) {
      const bool sync = c.op == FileOp::Fsync || c.op == FileOp::Fdatasync || c.op == FileOp::DirSync;
      n += sync && c.path.find(part) != std::string::npos;
    }
    return n;
  };
  const auto session = [&](bool write, bool close) {
    Embedded h = Embedded::open_with_config(handle_config(dir.path()), options).value();
    if (write) {
      ASSERT_TRUE(h.put(close_input(1)));
    }
    ops->clear_calls();
    if (close) h.close();
  };
  session(false, true);
  const std::filesystem::directory_iterator meta_tables(dir / "keyspaces" / "0" / "tables");
  EXPECT_EQ(std::distance(begin(meta_tables), end(meta_tables)), 1);

  struct Case {
    bool write, close_before;
    size_t segment_syncs;
    size_t journal_syncs;  // at most
  };
  for (const Case c : {Case{false, true, 0, 4}, Case{true, true, 2, 7}, Case{false, false, 4, 5}}) {
    SCOPED_TRACE(fmt::format("write {}, closed before {}", c.write, c.close_before));
    if (!c.close_before) session(false, false);
    session(c.write, true);
    // msync has no descriptor: the fdatasync after it names the segment.
    EXPECT_EQ(syncs_of("vstore_"), c.segment_syncs);
    EXPECT_LE(syncs_of(".jnl"), c.journal_syncs);
    EXPECT_GE(syncs_of(".jnl"), 1u) << "the mark is made durable";
  }
}

// Damage at rest after a close, as a lost disk cache or a careless copy might leave it: an error
// or every acknowledged write. A clean close leaves the store's writes in its synced journal and
// empties the log, so the journal is their only copy: the log cut to its header loses nothing
// (the mark vouches that nothing was written since, and the open starts the log afresh), and
// the journal lost, cut or flipped fails the open, the read-only one too (naming it, where the
// store's recovery did not find the fault first). A close that fails between the store's sync
// and the log's rotation (whose intent file cannot be written) keeps the log's records and
// leaves no mark: the journals cut lose nothing, the tables hold what the log did; the log cut
// below the stored checkpoint fails the open, naming the shard, since nothing tells that log
// from one that also lost records written after the checkpoint. Each kind of close runs once;
// each case damages a copy of its folder.
TEST(EmbeddedTest, DamageAfterACloseIsAnErrorOrLosesNothing) {
  constexpr size_t kRecords = 12;
  enum class Damage { LogCut, JournalLost, JournalCut, JournalFlipped, JournalsCut };
  struct Case {
    std::string_view name;
    bool rotation_fails;
    Damage damage;
    bool fails;
    std::string_view named = {};  // in the error: the file it names
  };
  const Case cases[] = {
      {"clean close, log cut", false, Damage::LogCut, false},
      // The close's own metadata lies in tables, so the store misses a journal it cannot name.
      {"clean close, journal lost", false, Damage::JournalLost, true, "no journal is left in"},
      {"clean close, journal cut", false, Damage::JournalCut, true, "0.jnl"},
      {"clean close, a journal byte flipped", false, Damage::JournalFlipped, true},
      {"rotation fails, journals cut", true, Damage::JournalsCut, false},
      {"rotation fails, log cut", true, Damage::LogCut, true, "quelm.shard0.wal"},
  };
  const auto write_and_close = [&](const std::filesystem::path& dir, bool rotation_fails) {
    auto ops = std::make_shared<FailingFileOps>();
    EmbeddedOpenOptions options = handle_options();
    options.engine.file_ops = ops;
    Embedded h = Embedded::open_with_config(handle_config(dir), options).value();
    std::vector<MemoryInput> inputs;
    for (size_t i = 0; i < kRecords; ++i) inputs.push_back(close_input(i));
    ASSERT_TRUE(h.put_batch(std::move(inputs)));
    ASSERT_TRUE(h.delete_("main", "k3").value());
    MemoryInput replaced = close_input(5);
    replaced.payload = "replaced five";
    ASSERT_TRUE(h.put(replaced));
    if (rotation_fails) {
      ops->fail_where([](std::string_view path) { return path.find(".wal.rotating") != std::string_view::npos; },
                      {FileOp::Open, FileOp::Openat}, ENOSPC, 0, FailingFileOps::kAlways);
    }
    ScopedLogCapture log;
    h.close();
    const std::vector<LogEvent> events = log.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const LogEvent& e) { return e.message.starts_with("flush failed: "); }),
              rotation_fails ? 1 : 0);
    ops->heal();
  };
  TempDir closed[2];
  for (const bool rotation_fails : {false, true}) write_and_close(closed[rotation_fails].path(), rotation_fails);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copy_folder(closed[c.rotation_fails].path(), dir.path());
    const std::filesystem::path base = dir.path() / "data" / "quelm.wal";
    const uint64_t logged = read_log_for_replay(base, 4, 0, 0, *FileOps::system()).value().records.size();
    EXPECT_EQ(logged == 0, !c.rotation_fails) << logged;
    const std::filesystem::path journal = dir.path() / "0.jnl";
    const uint64_t written = used_length(journal);
    ASSERT_GT(written, 200u);
    switch (c.damage) {
      case Damage::LogCut: cut_log(dir.path()); break;
      case Damage::JournalLost: std::filesystem::remove(journal); break;
      case Damage::JournalCut: std::filesystem::resize_file(journal, written / 2); break;
      case Damage::JournalFlipped: {
        std::fstream f(journal, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(std::streamoff(written / 2));
        const char byte = char(f.get() ^ 0x01);
        f.seekp(std::streamoff(written / 2));
        f.put(byte);
        break;
      }
      case Damage::JournalsCut: cut_journals(dir.path()); break;
    }

    if (c.fails) {
      for (const bool read_only : {true, false}) {
        Result<Embedded> refused =
            Embedded::open_with_config(handle_config(dir.path(), read_only), handle_options());
        ASSERT_FALSE(refused) << "read-only " << read_only;
        EXPECT_NE(refused.error().message().find(c.named), std::string::npos) << refused.error().message();
      }
      continue;
    }
    Result<Embedded> reopened = Embedded::open_with_config(handle_config(dir.path()), handle_options());
    ASSERT_TRUE(reopened) << reopened.error().message();
    Embedded& again = *reopened;
    for (size_t i = 0; i < kRecords; ++i) {
      const std::optional<MemoryRecord> r = again.get("main", "k" + std::to_string(i)).value();
      if (i == 3) {
        EXPECT_FALSE(r.has_value());
        continue;
      }
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(r->payload, i == 5 ? "replaced five" : close_input(i).payload);
      EXPECT_EQ(r->metadata, close_input(i).metadata);
    }
    const auto text = again.lexical_search("main", "kumquat", {}, 10).value();
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].record.key, "k7");
    const std::vector<float> query{1.0f, 9.0f, 0.5f};
    const auto near =
        again.vector_memory_search("main", query, {}, 1, DistanceMetric::Euclidean, std::nullopt).value();
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].record.key, "k9");
    again.close();
  }
}

// The file layer a handle is opened with carries the keyspace store's files too: a table read
// that fails fails the open that recovers the table, and a journal write that fails fails the
// put, each with the store's error; with the calls healed the same folder opens and reads.
TEST(EmbeddedTest, TheKeyspaceStoreGoesThroughTheHandlesFileLayer) {
  TempDir dir;
  auto open_with = [&](const std::shared_ptr<FileOps>& ops) {
    EmbeddedOpenOptions options = handle_options();
    options.engine.file_ops = ops;
    return Embedded::open_with_config(handle_config(dir.path()), std::move(options));
  };
  const auto in_tables = [](std::string_view path) { return path.find("/tables/") != std::string_view::npos; };
  const auto in_journal = [](std::string_view path) { return path.ends_with(".jnl"); };
  {
    Embedded h = open_with(std::make_shared<FailingFileOps>()).value();
    ASSERT_TRUE(h.put(close_input(0)));
    h.close();  // the records reach the store's tables
  }

  auto ops = std::make_shared<FailingFileOps>();
  ops->fail_where(in_tables, kAnyRead, EIO, 0, FailingFileOps::kAlways);
  Result<Embedded> refused = open_with(ops);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("OstrelError"), std::string::npos) << refused.error().message();
  const std::vector<FailingFileOps::Call> calls = ops->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const FailingFileOps::Call& c) {
    return c.op == FileOp::Open && in_tables(c.path);
  }));

  ops->heal();
  Embedded h = open_with(ops).value();
  EXPECT_EQ(h.get("main", "k0").value().value().payload, close_input(0).payload);
  ops->fail_where(in_journal, kAnyWrite, EIO, 0, FailingFileOps::kAlways);
  Result<MemoryRecord> failed = h.put(close_input(1));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("OstrelError"), std::string::npos) << failed.error().message();
  ops->heal();
  h.close();
}

TEST(EmbeddedTest, FlushIsRefusedReadOnlyAndAfterClose) {
  TempDir dir;
  Embedded h = open_handle(dir.path());
  EXPECT_TRUE(h.flush().has_value());
  h.close();
  EXPECT_EQ(h.flush().error().code(), ErrorCode::NotInitialized);
  Embedded ro = open_handle(dir.path(), true);
  EXPECT_EQ(ro.flush().error().message(),
            "Validation error on read_only: this operation is not available when QuelmDB is opened read-only");
  ro.close();
}

// Counts the syncs of the log, and those made while the derived-index writer lock was held:
// whether the lock is free is asked from another thread, which a holder on this one would stop.
class LogSyncProbe final : public FailingFileOps {
 public:
  std::atomic<std::mutex*> writer{nullptr};
  std::atomic<size_t> log_syncs{0}, under_writer_lock{0};

  int fdatasync(int fd) override {
    std::mutex* m = writer.load();
    if (m != nullptr && std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd)).string().ends_with(".wal")) {
      ++log_syncs;
      const bool free = std::async(std::launch::async, [m] {
                          if (!m->try_lock()) return false;
                          m->unlock();
                          return true;
                        }).get();
      if (!free) ++under_writer_lock;
    }
    return FailingFileOps::fdatasync(fd);
  }
};

std::vector<uint8_t> bulk_stream_of(size_t first, size_t n) {
  std::string body = "[";
  for (size_t i = first; i < first + n; ++i) {
    body += fmt::format(R"({}{{"namespace":"main","key":"k{}","payload":"note {}","metadata":{{}}}})",
                        i == first ? "" : ",", i, i);
  }
  body += "]";
  const auto header = encode_bulk_import_header(n);
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Every record write waits for its log sync once the derived-index writer lock is let go, so
// that writers waiting at once share one sync: one per call (a batch in chunks of two
// included), one per chunk of a bulk import; and a failed sync fails the call, which never
// reports as stored what may be lost. One log shard, so that a sync is one call.
TEST(EmbeddedTest, RecordWritesSyncTheLogOnceOutsideTheWriterLock) {
  struct Case {
    const char* name;
    std::function<Status(const Embedded&)> write;
    size_t log_syncs;
  };
  const std::vector<Case> cases = {
      {"put", [](const Embedded& h) { return h.put(close_input(9)).transform([](auto&&) {}); }, 1},
      {"put_batch",
       [](const Embedded& h) {
         std::vector<MemoryInput> inputs;
         for (size_t i = 10; i < 15; ++i) inputs.push_back(close_input(i));
         return h.put_batch(std::move(inputs)).transform([](auto&&) {});
       },
       1},
      {"delete_", [](const Embedded& h) { return h.delete_("main", "k1").transform([](bool) {}); }, 1},
      {"bulk import", [](const Embedded& h) { return bulk_import_stream(h, bulk_stream_of(20, 5)).transform([](auto&&) {}); },
       3},
  };
  for (const Case& c : cases) {
    for (const bool sync_fails : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, sync fails {}", c.name, sync_fails));
      TempDir dir;
      auto ops = std::make_shared<LogSyncProbe>();
      EmbeddedOpenOptions options = handle_options();
      options.engine.file_ops = ops;
      Config config = handle_config(dir.path());
      config.wal_shards = 1;
      config.batch_size = 2;
      config.bulk_commit_interval = 2;
      Embedded h = Embedded::open_with_config(config, options).value();
      ASSERT_TRUE(h.put(close_input(1)));
      ops->writer = &EngineInternals::cache(*engine_of(h)).derived_index_writer;
      if (sync_fails) ops->fail_at(".wal", FileOp::Fdatasync, EIO);
      const Status written = c.write(h);
      if (sync_fails) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().code(), ErrorCode::Io);
        EXPECT_NE(written.error().message().find("may be lost at a crash"), std::string::npos)
            << written.error().message();
        ops->heal();
      } else {
        ASSERT_TRUE(written.has_value()) << written.error().message();
        EXPECT_EQ(ops->log_syncs.load(), c.log_syncs);
      }
      EXPECT_EQ(ops->under_writer_lock.load(), 0u);
      ops->writer = nullptr;
    }
  }
}

}  // namespace
}  // namespace quelm::testing::embedded_test
