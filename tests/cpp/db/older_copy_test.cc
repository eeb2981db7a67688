// Parts of a folder from different moments, seen from the handle on the keyspace store: a child
// writes a small database and closes it; the folder is copied (the older copy); a second child
// writes every key again and ends closed, killed right after its last acknowledged write, or
// killed right after a flush. Then one part of the folder is replaced by the older copy's: the
// keyspace store's folder, its journals alone, the data folder, segment 0, the index file. Each
// open must end in a refusal that names the part out of step and changes no file, or serve
// exactly the acknowledged writes: every key's record whole (metadata, payload and vector of
// its last write). Never a record older or assembled from two writes. Each refusal's advice is
// followed: the part put back as it was opens with every acknowledged write, and the whole
// folder restored from the older copy opens with exactly that copy's records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backends/ostrel_backend.h"
#include "embedded_test_util.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::testing::older_copy_test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKeys = 24;
constexpr uint64_t kRound = 2 * kKeys;  // the puts of one session: every key twice
constexpr size_t kDim = 16;

std::string key_of(uint64_t n) { return fmt::format("k{}", n % kKeys); }

std::vector<float> vector_of(uint64_t n) {
  std::mt19937 rng(uint32_t(n + 1));
  std::normal_distribution<float> gauss;
  std::vector<float> v(kDim);
  for (float& x : v) x = gauss(rng);
  return v;
}

// Put number n: its key, "record <n>" and padding (`pad` bytes), {"n": n} and a vector made from n.
MemoryInput write_of(uint64_t n, size_t pad) {
  MemoryInput in;
  in.namespace_ = "a";
  in.key = key_of(n);
  in.payload = fmt::format("record {} ", n) + std::string(pad, char('a' + n % 26));
  in.metadata["n"] = Value::integer(int64_t(n));
  in.vector = vector_of(n);
  return in;
}

enum class End { Closed, Killed, FlushedThenKilled };

const char* name_of(End end) {
  switch (end) {
    case End::Closed: return "closed";
    case End::Killed: return "killed";
    case End::FlushedThenKilled: return "flushed, then killed";
  }
  return "";
}

// The store: the default one, or one of 64 KiB memtables and journals.
struct Store {
  bool small = false;
  size_t pad = 0;       // payload bytes beyond the record's name
  uint64_t rounds = 1;  // rounds of puts per session
};

// The store of 64 KiB memtables and journals, opened as the engine's own factory opens it: read
// into memory, and written only once the engine's checks have passed.
Result<std::shared_ptr<StorageBackend>> small_store_factory(const fs::path& dir, const Config& engine,
                                                            const std::shared_ptr<FileOps>& file_ops) {
  ostrel::Config config = QUELM_TRY(OstrelBackend::store_config(dir, file_ops));
  config.read_only = engine.read_only;
  config.max_memtable_size = 64 * 1024;
  config.journal_rotation_threshold = 64 * 1024;
  return std::shared_ptr<StorageBackend>(QUELM_TRY(OstrelBackend::open_before_writing(std::move(config))));
}

EmbeddedOpenOptions options_of(const Store& store) {
  EmbeddedOpenOptions options = handle_options();
  if (store.small) options.engine.registry = BackendRegistry::default_registry(&small_store_factory);
  return options;
}

// The child: puts [first, first + count), then ends as `end` says ('A' once the last put, and
// the flush, returned).
[[noreturn]] void write_session(const fs::path& dir, const Store& store, uint64_t first, uint64_t count, End end,
                                int out) {
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir), options_of(store));
  if (!h) _exit(5);
  for (uint64_t n = first; n < first + count; ++n) {
    if (!h->put(write_of(n, store.pad))) _exit(6);
  }
  if (end == End::FlushedThenKilled && !h->flush()) _exit(6);
  if (end == End::Closed) {
    h->close();
    _exit(0);
  }
  write_msg(out, 'A', count);
  ::pause();
  _exit(9);
}

void run_session(const fs::path& dir, const Store& store, uint64_t first, uint64_t count, End end) {
  const WriterChild child =
      spawn_writer_child([&](int out) { write_session(dir, store, first, count, end, out); });
  ASSERT_GE(child.pid, 0);
  char tag;
  uint64_t value;
  bool acked = false;
  while (end != End::Closed && !acked && read_msg(child.read_fd, tag, value)) acked = tag == 'A';
  if (end != End::Closed) ::kill(child.pid, SIGKILL);
  while (read_msg(child.read_fd, tag, value)) {
  }
  ::close(child.read_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  if (end == End::Closed) {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer ended with status " << status;
  } else {
    ASSERT_TRUE(acked) << "the writer ended before its last put was acknowledged, status " << status;
  }
}

// The two folders: the older copy (the first session, closed) and the folder the second
// session left.
struct Written {
  TempDir older;
  TempDir newer;
  Store store;
  uint64_t first_round_puts = 0;
  uint64_t puts = 0;
};

void write(Written& w, End end) {
  const uint64_t count = kRound * w.store.rounds;
  ASSERT_NO_FATAL_FAILURE(run_session(w.older.path(), w.store, 0, count, End::Closed));
  copy_folder_sparse(w.older.path(), w.newer.path());
  ASSERT_NO_FATAL_FAILURE(run_session(w.newer.path(), w.store, count, count, end));
  w.first_round_puts = count;
  w.puts = 2 * count;
}

// ---- the parts ----

// A part of the folder: the files it is made of, relative to the folder.
struct Part {
  const char* what;
  std::function<std::vector<fs::path>(const fs::path& dir)> files;
};

std::vector<fs::path> files_under(const fs::path& dir, const fs::path& sub) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir / sub)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir));
  }
  return out;
}

// The keyspace store's journals: the "<n>.jnl" files at the top of the folder, beside the
// store's version file and its keyspaces/ folder of trees.
std::vector<fs::path> journals_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".jnl") out.push_back(e.path().filename());
  }
  return out;
}

// The whole keyspace store: its trees, its journals and its version file.
std::vector<fs::path> store_of(const fs::path& dir) {
  std::vector<fs::path> out = files_under(dir, "keyspaces");
  for (const fs::path& j : journals_of(dir)) out.push_back(j);
  out.push_back("version");
  return out;
}

const std::vector<Part> kParts = {
    {"the keyspace store (keyspaces/, the journals, the version file)", store_of},
    {"keyspaces/ (the trees)", [](const fs::path& dir) { return files_under(dir, "keyspaces"); }},
    {"the journals", journals_of},
    {"data/", [](const fs::path& dir) { return files_under(dir, "data"); }},
    {"segment 0", [](const fs::path&) { return std::vector<fs::path>{fs::path("data") / "vstore_L0.quelm"}; }},
    // The file with its sum, which a load checks it against.
    {"the index file",
     [](const fs::path&) {
       return std::vector<fs::path>{fs::path("data") / "vector_index.bin", fs::path("data") / "vector_index.bin.sum"};
     }},
};

// The part of `to` replaced by `from`'s: its files in `to` removed, `from`'s copied in.
void replace_part(const Part& part, const fs::path& from, const fs::path& to) {
  for (const fs::path& f : part.files(to)) fs::remove(to / f);
  for (const fs::path& f : part.files(from)) {
    fs::create_directories((to / f).parent_path());
    copy_file_sparse(from / f, to / f);
  }
}

// ---- opening and judging ----

// What differs from puts [0, puts): each key's last write, whole.
std::vector<std::string> faults_of(const Embedded& h, uint64_t puts, size_t pad) {
  std::map<std::string, uint64_t> last;
  for (uint64_t n = 0; n < puts; ++n) last[key_of(n)] = n;
  std::vector<std::string> faults;
  for (const auto& [key, n] : last) {
    const std::optional<MemoryRecord> rec = h.get("a", key).value();
    if (!rec) {
      faults.push_back(fmt::format("{} is missing, acknowledged write {}", key, n));
      continue;
    }
    const auto field = rec->metadata.find("n");
    const int64_t* stored = field == rec->metadata.end() ? nullptr : field->second.get_if<ValueKind::Int>();
    if (stored == nullptr || uint64_t(*stored) != n) {
      faults.push_back(fmt::format("{} holds write {}, acknowledged {}", key, stored ? *stored : -1, n));
      continue;
    }
    if (rec->payload != write_of(n, pad).payload || rec->vector != vector_of(n)) {
      faults.push_back(fmt::format("{} holds write {}'s metadata with payload '{}' and {} vector", key, n,
                                   rec->payload.substr(0, 12), rec->vector == vector_of(n) ? "its own" : "another"));
    }
  }
  return faults;
}

// Every file of the folder with its bytes.
std::map<std::string, SparseContent> files_of(const fs::path& dir) {
  std::map<std::string, SparseContent> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_sparse(e.path());
  }
  return out;
}

// Opens `dir` writable: exactly puts [0, puts) served, or a refusal (returned).
std::optional<Error> open_and_judge(const fs::path& dir, const Store& store, uint64_t puts) {
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir), options_of(store));
  if (!h) return std::move(h.error());
  const std::vector<std::string> faults = faults_of(*h, puts, store.pad);
  EXPECT_TRUE(faults.empty()) << faults.size() << " fault(s) of " << kKeys << ", the first: " << faults.front();
  h->close();
  return std::nullopt;
}

void expect_exact(const fs::path& dir, const Store& store, uint64_t puts) {
  const std::optional<Error> refused = open_and_judge(dir, store, puts);
  EXPECT_FALSE(refused) << "refused: " << refused->message();
}

// One row: the part replaced by the older copy's, in a copy of the newer folder. A refusal
// names the part out of step (`named`: a piece of the message), is a Wal error (CorruptError
// from Python) and changes no file; its advice is followed both ways. No `named`: the open
// serves every acknowledged write.
void run_row(const Written& w, const Part& part, const std::optional<std::string>& named) {
  SCOPED_TRACE(part.what);
  TempDir copy;
  copy_folder_sparse(w.newer.path(), copy.path());
  replace_part(part, w.older.path(), copy.path());
  const auto before = files_of(copy.path());
  const std::optional<Error> refused = open_and_judge(copy.path(), w.store, w.puts);
  EXPECT_EQ(refused.has_value(), named.has_value()) << (refused ? refused->message() : "opened");
  if (!refused) return;
  EXPECT_EQ(refused->code(), ErrorCode::Wal) << refused->message();
  if (named) {
    EXPECT_THAT(refused->message(), ::testing::HasSubstr(*named));
  }
  EXPECT_TRUE(files_of(copy.path()) == before) << "a refused open changed the folder";
  {
    SCOPED_TRACE("the part put back as it was");
    TempDir back;
    copy_folder_sparse(copy.path(), back.path());
    replace_part(part, w.newer.path(), back.path());
    expect_exact(back.path(), w.store, w.puts);
  }
  {
    SCOPED_TRACE("the whole folder restored from the older copy");
    TempDir restored;
    copy_folder_sparse(w.older.path(), restored.path());
    expect_exact(restored.path(), w.store, w.first_round_puts);
  }
}

// For each part from the older copy (in kParts order), what the refusal names; none where the
// open serves every acknowledged write.
struct Table {
  End end;
  std::vector<std::optional<std::string>> named;
};

void run_table(const Store& store, const std::vector<Table>& table) {
  for (const Table& t : table) {
    SCOPED_TRACE(name_of(t.end));
    Written w;
    w.store = store;
    ASSERT_NO_FATAL_FAILURE(write(w, t.end));
    {
      SCOPED_TRACE("untouched");
      TempDir copy;
      copy_folder_sparse(w.newer.path(), copy.path());
      expect_exact(copy.path(), store, w.puts);
    }
    for (size_t i = 0; i < kParts.size(); ++i) run_row(w, kParts[i], t.named[i]);
  }
}

// Parts, in order: the whole store, keyspaces/, the journals, data/, segment 0, the index file.
// The store's trees from the older copy beside its newer journals open with every write where
// the journals hold every write the trees lack; where they let some go (the small store below),
// the store refuses them itself, naming a keyspace's version file. Older journals beside newer
// trees are refused by the store itself where its tables hold writes the journals lost, naming
// the journal.
const std::string kStoreBehind = "the keyspace store";
const std::string kStoreBehindLog = "the store is behind the write-ahead log";
const std::string kJournalBehind = ".jnl";  // the store's own refusal, naming the journal
const std::string kTreesBehind = "keyspaces";
const std::string kSegmentBehind = "vstore_L0.quelm is behind";
const std::string kIndexBehind = "vector_index.bin is behind";
const std::string kLogBehind = "quelm.wal is behind";
const std::optional<std::string> kServed = std::nullopt;

TEST(OlderCopy, APartFromAnOlderCopyIsRefusedNamingItOrItsWritesServed) {
  run_table(Store{},
            {
                {End::Closed, {kStoreBehindLog, kServed, kJournalBehind, kSegmentBehind, kSegmentBehind, kIndexBehind}},
                {End::Killed, {kStoreBehind, kServed, kStoreBehind, kLogBehind, kServed, kServed}},
                {End::FlushedThenKilled,
                 {kStoreBehindLog, kServed, kStoreBehindLog, kSegmentBehind, kSegmentBehind, kIndexBehind}},
            });
}

// The store of 64 KiB memtables and journals, which writes tables and lets journals go all
// along: two rounds of puts of 1,500-byte payloads a session.
TEST(OlderCopy, WithSmallMemtablesAndJournalsAPartFromAnOlderCopyIsRefusedOrServed) {
  run_table(Store{true, 1500, 2},
            {
                {End::FlushedThenKilled,
                 {kStoreBehindLog, kTreesBehind, kJournalBehind, kSegmentBehind, kSegmentBehind, kIndexBehind}},
            });
}

// Segment 0 of a database created, closed, then killed before any flush since: its records lie
// past a synced cursor that never moved, as a crash leaves them. Put beside the folder that a
// later session flushed (and was killed: no clean close's mark records the cursors), it is
// refused by its stamp (every flush stamps segment 0, and this one carries none), never opened
// as a crash tail that the store's records point past. The same without the close too: before,
// it was refused by the index's offsets past its records, as damage, and opened with the index
// file absent.
TEST(OlderCopy, SegmentZeroFromBeforeItsFirstFlushWithRecordsIsRefused) {
  for (const bool closed_empty : {true, false}) {
    SCOPED_TRACE(closed_empty ? "created and closed first" : "killed in its first session");
    Written w;
    const uint64_t count = kRound;
    if (closed_empty) {
      ASSERT_NO_FATAL_FAILURE(run_session(w.older.path(), w.store, 0, 0, End::Closed));
    }
    ASSERT_NO_FATAL_FAILURE(run_session(w.older.path(), w.store, 0, count, End::Killed));
    copy_folder_sparse(w.older.path(), w.newer.path());
    ASSERT_NO_FATAL_FAILURE(run_session(w.newer.path(), w.store, count, count, End::FlushedThenKilled));
    TempDir copy;
    copy_folder_sparse(w.newer.path(), copy.path());
    replace_part(kParts[4], w.older.path(), copy.path());
    const auto before = files_of(copy.path());
    const std::optional<Error> refused = open_and_judge(copy.path(), w.store, 2 * count);
    ASSERT_TRUE(refused) << "opened";
    // The close stamped the empty segment 1, the later session's flush 2 or more.
    EXPECT_THAT(refused->message(), ::testing::HasSubstr(kSegmentBehind + " the rest of the folder: it carries flush "
                                                                            "stamp " +
                                                                            (closed_empty ? "1" : "0")));
    EXPECT_TRUE(files_of(copy.path()) == before) << "a refused open changed the folder";
  }
}

}  // namespace
}  // namespace quelm::testing::older_copy_test
