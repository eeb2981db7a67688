// Damage at rest, seen from the handle on the keyspace store: a child writes a small database
// (every key twice, a flush on the way, a few deletes) and is killed with SIGKILL right after
// its last acknowledged write, or killed while a write waits for its log sync, or closes it
// cleanly. Copies of its folder are then damaged one way each (log shards cut, the store's
// journal deleted or cut, a segment record flipped, the data folder moved away) and opened,
// read-only first and then writable. Every open must end in a clear error that names what is
// damaged, changing no file of the folder, or serve exactly the acknowledged writes: each record
// whole (payload, metadata and vector of one write), deleted ones absent, and found first by its
// own vector. Never a record missing, older, mixed or back from its delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/hash.h"
#include "base/id128.h"
#include "embedded_test_util.h"
#include "model/vector_store_format.h"
#include "testing/crash_child.h"
#include "testing/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace quelm::testing::damage_at_rest_test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKeys = 40;
constexpr uint64_t kPuts = 2 * kKeys;  // every key written twice
constexpr uint64_t kFlushAfter = 61;   // puts before the flush: the log then holds the rest
constexpr uint64_t kShards = 4;        // the configured default
constexpr size_t kDim = 16;

std::string key_of(uint64_t n) { return fmt::format("k{}", n % kKeys); }

std::vector<float> vector_of(uint64_t n) {
  std::mt19937 rng(uint32_t(n + 1));
  std::normal_distribution<float> gauss;
  std::vector<float> v(kDim);
  for (float& x : v) x = gauss(rng);
  return v;
}

// Put number n: its key, "record <n> tea", metadata {"n": n} and a vector made from n.
MemoryInput write_of(uint64_t n) {
  MemoryInput in;
  in.namespace_ = "a";
  in.key = key_of(n);
  in.payload = fmt::format("record {} tea", n);
  in.metadata["n"] = Value::integer(int64_t(n));
  in.vector = vector_of(n);
  return in;
}

// The key deleted right after put n, if any: every tenth put of the second round deletes a key
// whose second write came before it, some before the flush and some after.
std::optional<std::string> deleted_after(uint64_t n) {
  if (n < kKeys || n % 10 != 5) return std::nullopt;
  return key_of((n - kKeys) / 2);
}

// Every key's last acknowledged write, none once deleted.
std::map<std::string, std::optional<uint64_t>> acknowledged() {
  std::map<std::string, std::optional<uint64_t>> out;
  for (uint64_t n = 0; n < kPuts; ++n) {
    out[key_of(n)] = n;
    if (const auto gone = deleted_after(n)) out[*gone] = std::nullopt;
  }
  return out;
}

// ---- the written folders ----

enum class End { Killed, LogWriteTorn, SyncPending, Closed };

fs::path shard_path(const fs::path& dir, uint64_t shard) {
  return dir / "data" / fmt::format("quelm.shard{}.wal", shard);
}

// The child: writes every put (flush and deletes on the way), then ends as `end` says. 'S'
// messages carry each shard's size once the last write is acknowledged (shard in the top byte);
// 'A' says the last write is acknowledged, 'H' that the next one is stopped half way.
[[noreturn]] void write_folder(const fs::path& dir, End end, int out) {
  auto ops = std::make_shared<FailingFileOps>();
  ops->record_calls = false;
  EmbeddedOpenOptions options = handle_options();
  options.engine.file_ops = ops;
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir), options);
  if (!h) _exit(5);
  for (uint64_t n = 0; n < kPuts; ++n) {
    if (!h->put(write_of(n))) _exit(6);
    if (n + 1 == kFlushAfter && !h->flush()) _exit(6);
    if (const auto gone = deleted_after(n); gone && !h->delete_("a", *gone)) _exit(6);
  }
  if (end == End::Closed) {
    h->close();
    _exit(0);
  }
  for (uint64_t s = 0; s < kShards; ++s) {
    struct stat st {};
    if (::stat(shard_path(dir, s).c_str(), &st) != 0) _exit(7);
    write_msg(out, 'S', s << 56 | uint64_t(st.st_size));
  }
  write_msg(out, 'A', kPuts);
  const auto stop = [out] {
    write_msg(out, 'H', kPuts);
    ::pause();
  };
  // The next put stops in its first write to the log, which is torn, before anything else of
  // it reaches a file; or once its records are in the log's file and the store, before its log
  // sync. Never acknowledged either way.
  if (end == End::LogWriteTorn) ops->tear_writes(stop, ".wal");
  if (end == End::SyncPending) ops->before_calls(kFileSync, ".wal", stop);
  if (end != End::Killed) {
    (void)h->put(write_of(kPuts));
    _exit(8);
  }
  ::pause();
  _exit(9);
}

struct Written {
  TempDir dir;
  std::array<uint64_t, kShards> shard_sizes{};  // at the last acknowledged write
  std::optional<uint64_t> in_flight;            // the put that never returned
  bool closed = false;                          // closed cleanly, not killed
};

// Forks the writer before this process opens anything and waits for it: killed once it has
// said what `end` waits for, or exited.
void write(Written& w, End end) {
  const WriterChild child = spawn_writer_child([&](int out) { write_folder(w.dir.path(), end, out); });
  ASSERT_GE(child.pid, 0);
  const char awaited = end == End::Killed ? 'A' : 'H';
  char tag;
  uint64_t value;
  bool seen = false;
  while (end != End::Closed && !seen && read_msg(child.read_fd, tag, value)) {
    if (tag == 'S') w.shard_sizes[value >> 56] = value & ((uint64_t{1} << 56) - 1);
    seen = tag == awaited;
  }
  if (end != End::Closed) ::kill(child.pid, SIGKILL);
  while (read_msg(child.read_fd, tag, value)) {
  }
  ::close(child.read_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  if (end == End::Closed) {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer ended with status " << status;
    w.closed = true;
    return;
  }
  ASSERT_TRUE(seen) << "the writer ended before it said '" << awaited << "', status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended with status " << status;
  if (end != End::Killed) w.in_flight = kPuts;
}

// ---- damages ----

using Damage = std::function<void(const fs::path& dir, const Written& w)>;

const Damage kUntouched = [](const fs::path&, const Written&) {};

Damage shard_cut_to_half(uint64_t shard) {
  return [shard](const fs::path& dir, const Written&) {
    fs::resize_file(shard_path(dir, shard), fs::file_size(shard_path(dir, shard)) / 2);
  };
}

// Every shard back to its size at the last acknowledged write: the log records of the write
// whose sync never came are gone, as a power cut may leave them while the store kept its own.
const Damage kNewestGroupCut = [](const fs::path& dir, const Written& w) {
  for (uint64_t s = 0; s < kShards; ++s) fs::resize_file(shard_path(dir, s), w.shard_sizes[s]);
};

const Damage kJournalDeleted = [](const fs::path& dir, const Written&) { fs::remove(dir / "0.jnl"); };

// The journal's bytes as text, for searching.
std::string_view text_of(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The journal's length without the zeros it was extended with ahead of use.
uint64_t journal_used(const std::vector<uint8_t>& bytes) { return text_of(bytes).find_last_not_of('\0') + 1; }

// Where the flush's checkpoint lies in the journal: the offset of the key it is stored under.
uint64_t checkpoint_offset(const std::vector<uint8_t>& bytes) {
  const size_t at = text_of(bytes).find("checkpoint_seq");
  EXPECT_NE(at, std::string_view::npos) << "no checkpoint in the journal";
  return at;
}

// The journal cut at a fraction of the way from the flush's checkpoint key (0: inside the batch
// that stores it, so the store loses the checkpoint) to the end of its used part.
Damage journal_cut_past_checkpoint(double fraction) {
  return [fraction](const fs::path& dir, const Written&) {
    const std::vector<uint8_t> bytes = read_file(dir / "0.jnl");
    const uint64_t from = checkpoint_offset(bytes);
    fs::resize_file(dir / "0.jnl", from + uint64_t(double(journal_used(bytes) - from) * fraction));
  };
}

const Damage kJournalCutToHalf = [](const fs::path& dir, const Written&) {
  fs::resize_file(dir / "0.jnl", journal_used(read_file(dir / "0.jnl")) / 2);
};

// The data folder moved away (moved back, the original is back).
const Damage kDataFolderMoved = [](const fs::path& dir, const Written&) {
  fs::rename(dir / "data", dir / "data.aside");
};
const Damage kDataFolderBack = [](const fs::path& dir, const Written&) {
  fs::rename(dir / "data.aside", dir / "data");
};
// The log's count file holding no count (written whole, so that is damage).
const Damage kCountFileEmptied = [](const fs::path& dir, const Written&) {
  fs::resize_file(dir / "data" / "quelm.wal.shards", 0);
};
const Damage kCountFileOverwritten = [](const fs::path& dir, const Written&) {
  write_file(dir / "data" / "quelm.wal.shards", std::vector<uint8_t>{'x'});
};

// The internal metadata's table (keyspace 9, which a clean close writes to a table) damaged in
// the block where the edge labels would lie: a byte of its first shredded row's key ("shred::"
// and an id, which the table's compression leaves as they are).
const fs::path kMetadataTable = fs::path("keyspaces") / "9" / "tables" / "0";
const Damage kMetadataTableFlipped = [](const fs::path& dir, const Written&) {
  std::vector<uint8_t> bytes = read_file(dir / kMetadataTable);
  const size_t at = text_of(bytes).find("shred::");
  ASSERT_NE(at, std::string_view::npos) << "no shredded row in the table";
  bytes[at + 2] ^= 0xFF;
  write_file(dir / kMetadataTable, bytes);
};

// The file at `rel` put back from the folder as the writer left it.
Damage original_put_back(fs::path rel) {
  return [rel](const fs::path& dir, const Written& w) { copy_file_sparse(w.dir.path() / rel, dir / rel); };
}

// The schema file deleted beside a cut shard: a refused open makes no schema file either.
Damage schema_deleted_and(Damage damage) {
  return [damage](const fs::path& dir, const Written& w) {
    fs::remove(dir / ".quelm.schema");
    damage(dir, w);
  };
}

// ---- opening and judging ----

// An open's outcome: no code for the exact acknowledged data, else the error's code and
// pieces of its message.
struct Outcome {
  std::optional<ErrorCode> code;
  std::vector<std::string> says;
};
const Outcome kExact{};
const Outcome kOpenWritableOnce{ErrorCode::UnsupportedOperation,
                                {"was not closed cleanly", "open it once writable (read_only=False)"}};
const Outcome kStoreBehindLog{ErrorCode::Wal, {"the store is behind the write-ahead log", ".jnl"}};
// A read-only open needs the data folder; a writable one refuses to make a new one under records.
const Outcome kNoDataFolder{ErrorCode::NotFound, {"data_directory not found"}};
const Outcome kDataFolderLost{ErrorCode::Wal,
                              {"the data folder", "is missing, but the store holds records", "no file was changed"}};

// What differs from the acknowledged writes (a write in flight may be there whole or not at all).
std::vector<std::string> faults_of(const Embedded& h, std::optional<uint64_t> in_flight) {
  std::vector<std::string> faults;
  for (const auto& [key, last] : acknowledged()) {
    const std::optional<MemoryRecord> rec = h.get("a", key).value();
    std::optional<uint64_t> n;
    if (rec) {
      const auto field = rec->metadata.find("n");
      const int64_t* stored = field == rec->metadata.end() ? nullptr : field->second.get_if<ValueKind::Int>();
      n = stored ? uint64_t(*stored) : UINT64_MAX;
    }
    const bool allowed = n == last || (in_flight && key == key_of(*in_flight) && n == in_flight);
    if (!allowed) {
      faults.push_back(fmt::format("{} holds write {}, acknowledged {}", key, n ? std::to_string(*n) : "none",
                                   last ? std::to_string(*last) : "none"));
      continue;
    }
    if (!n) continue;
    if (rec->payload != write_of(*n).payload || rec->vector != vector_of(*n)) {
      const bool own_vector = rec->vector == vector_of(*n);
      faults.push_back(fmt::format("{} holds write {}'s metadata with payload '{}' and {} vector", key, *n,
                                   rec->payload, own_vector ? "its own" : "another write's"));
      continue;
    }
    const auto hits =
        h.vector_memory_search("a", vector_of(*n), {}, 1, DistanceMetric::Cosine, std::nullopt).value();
    if (hits.empty() || hits.front().record.key != key) {
      faults.push_back(fmt::format("a search by {}'s own vector finds {}", key,
                                   hits.empty() ? "nothing" : hits.front().record.key));
    }
  }
  return faults;
}

// Opens the folder and judges it against `want`; with `map_index`, the index file is mapped
// rather than read, whatever the memory.
void expect_open(const fs::path& dir, bool read_only, const Outcome& want,
                 std::optional<uint64_t> in_flight, bool map_index = false) {
  SCOPED_TRACE(read_only ? "read-only open" : "writable open");
  Config config = handle_config(dir, read_only);
  config.index_mmap_force = map_index;
  Result<Embedded> h = Embedded::open_with_config(config, handle_options());
  if (want.code) {
    ASSERT_FALSE(h.has_value()) << "opened where it must refuse";
    EXPECT_EQ(h.error().code(), *want.code) << h.error().message();
    for (const std::string& piece : want.says) EXPECT_THAT(h.error().message(), ::testing::HasSubstr(piece));
    return;
  }
  ASSERT_TRUE(h.has_value()) << h.error().message();
  const std::vector<std::string> faults = faults_of(*h, in_flight);
  EXPECT_TRUE(faults.empty()) << faults.size() << " fault(s), the first: " << faults.front();
  h->close();
}

// Every file of the folder with its bytes (the preallocated ones without their holes), the
// keyspace store's journals and trees included.
std::map<std::string, SparseContent> files_of(const fs::path& dir) {
  std::map<std::string, SparseContent> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), dir).string()] = read_sparse(e.path());
  }
  return out;
}

struct Row {
  const char* what;
  Damage damage;
  Outcome read_only;  // the first open
  Outcome writable;   // the open after it
  // When the writable open refuses: undoes the damage, the original put back; a writable open
  // then serves every acknowledged write.
  Damage put_back = nullptr;
};

// Each row on its own copy: a read-only open, a writable one, and after a writable open that
// served the data, a read-only one that must serve it too. A refusal changes no file of the
// folder, nor the set of files (files_of), and leaves a clean close's mark in place: checked
// whenever the writable open refuses (a read-only open changes nothing either way).
void run_rows(const Written& w, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir copy;
    copy_folder_sparse(w.dir.path(), copy.path());
    row.damage(copy.path(), w);
    const auto before = files_of(copy.path());
    expect_open(copy.path(), true, row.read_only, w.in_flight);
    expect_open(copy.path(), false, row.writable, w.in_flight);
    if (row.writable.code) {
      const auto after = files_of(copy.path());
      for (const auto& [name, file] : before) {
        EXPECT_TRUE(after.contains(name) && after.at(name) == file) << "a refused open changed " << name;
      }
      for (const auto& [name, file] : after) {
        EXPECT_TRUE(before.contains(name)) << "a refused open made " << name;
      }
      if (row.put_back) {
        SCOPED_TRACE("the original put back");
        row.put_back(copy.path(), w);
        if (w.closed) {
          // The refused opens left the clean-close mark in place: this open trusts it.
          Result<Embedded> h = Embedded::open_with_config(handle_config(copy.path()), handle_options());
          ASSERT_TRUE(h.has_value()) << h.error().message();
          EXPECT_EQ(h->derived_check_at_open(), DerivedCheckAtOpen::SkippedAfterCleanClose)
              << "a refused open took the clean-close mark out";
          h->close();
        }
        expect_open(copy.path(), false, kExact, w.in_flight);
        expect_open(copy.path(), true, kExact, w.in_flight);
      }
    }
    if (!row.writable.code) expect_open(copy.path(), true, kExact, w.in_flight);
  }
}

// The records of segment 0 follow the puts one after another, 128 bytes each (a 64-byte header
// and 16 floats) after the file's 64-byte header.
constexpr uint64_t record_of_put(uint64_t n) { return 64 + n * 128; }

// The first byte of segment 0's magic flipped (flipped again, the original is back).
const Damage segment_header_flipped = [](const fs::path& dir, const Written&) {
  const fs::path segment = dir / "data" / "vstore_L0.quelm";
  std::vector<uint8_t> bytes = read_file(segment);
  bytes[0] ^= 0xFF;
  write_file(segment, bytes);
};

// Bit 6 of segment 0's synced cursor flipped (flipped again, the original is back): the
// flush's cursor, a record end, becomes 64 less, inside the record before it. With `sealed`,
// the header's checksum is computed again over the damage, which only the records can tell.
Damage synced_cursor_bit_6_flipped(bool sealed) {
  return [sealed](const fs::path& dir, const Written&) {
    const fs::path segment = dir / "data" / "vstore_L0.quelm";
    std::vector<uint8_t> bytes = read_file(segment);
    bytes[kVstoreSyncedCursorOffset] ^= 0x40;
    if (sealed) seal_segment_header(bytes.data());
    write_file(segment, bytes);
  };
}

// Segment 0's synced cursor set to `cursor`, the header's checksum sealed over it.
Damage synced_cursor_set_to(uint64_t cursor) {
  return [cursor](const fs::path& dir, const Written&) {
    const fs::path segment = dir / "data" / "vstore_L0.quelm";
    std::vector<uint8_t> bytes = read_file(segment);
    encode_fixed64(bytes.data() + kVstoreSyncedCursorOffset, cursor);
    seal_segment_header(bytes.data());
    write_file(segment, bytes);
  };
}

// A byte of put n's vector flipped in segment 0 (flipped again, the original is back).
Damage segment_record_flipped(uint64_t n) {
  return [n](const fs::path& dir, const Written&) {
    const fs::path segment = dir / "data" / "vstore_L0.quelm";
    std::vector<uint8_t> bytes = read_file(segment);
    bytes[record_of_put(n) + 64 + 9] ^= 0xFF;
    write_file(segment, bytes);
  };
}

// Segment 0 cut inside put n's record, below its stored cursor: past its synced cursor as a
// power cut of an older version (the header's page on the disk, the file's new length not), or
// below it as damage; with `index_too`, the saved index removed as well.
Damage segment_cut_inside_put(uint64_t n, bool index_too) {
  return [n, index_too](const fs::path& dir, const Written&) {
    fs::resize_file(dir / "data" / "vstore_L0.quelm", record_of_put(n) + 100);
    if (index_too) fs::remove(dir / "data" / "vector_index.bin");
  };
}

// The refusal's advice followed: the segment restored from the folder before the damage.
const Damage segment_put_back = [](const fs::path& dir, const Written& w) {
  copy_file_sparse(w.dir.path() / "data" / "vstore_L0.quelm", dir / "data" / "vstore_L0.quelm");
};

// A log shard cut so that a position another record shows durable is missing: refused naming
// the shard. A store that lost its journal up to or past the flush's checkpoint: refused naming
// the journal, for the log no longer holds what the flush covered. A journal cut after the
// checkpoint loses nothing the log does not hold. A read-only open cannot replay the log: it
// refuses, and after one writable open serves the whole records.
TEST(DamageAtRest, AKilledFoldersDamageIsRefusedOrItsAcknowledgedWritesServed) {
  Written w;
  ASSERT_NO_FATAL_FAILURE(write(w, End::Killed));
  const Outcome shard_lost{ErrorCode::Wal,
                           {"WAL shard 1", "is missing below position", "no file was changed"}};
  const Outcome count_damaged{ErrorCode::Wal, {"WAL shard count file", "quelm.wal.shards", "is damaged"}};
  run_rows(w, {
                  {"untouched", kUntouched, kOpenWritableOnce, kExact},
                  {"shard 1 cut to half", shard_cut_to_half(1), shard_lost, shard_lost},
                  {"journal deleted", kJournalDeleted, kStoreBehindLog, kStoreBehindLog},
                  {"journal cut inside the checkpoint's batch", journal_cut_past_checkpoint(0),
                   kStoreBehindLog, kStoreBehindLog},
                  {"journal cut half way past the checkpoint", journal_cut_past_checkpoint(0.5),
                   kOpenWritableOnce, kExact},
                  // Put 50 is key 10's second write, before the flush, and no logged write
                  // replaces it: the check before the open's first write finds it damaged.
                  {"a live record of the vector store flipped", segment_record_flipped(50), kOpenWritableOnce,
                   {ErrorCode::Wal,
                    {"vstore_L0.quelm is damaged", fmt::format("at offset {} of segment 0 fails its checksum",
                                                               record_of_put(50)),
                     "no file was changed"}},
                   segment_record_flipped(50)},
                  // Put 30 is key 30's first write; its second, put 70, is in the log, and the
                  // replay writes it anew: the damaged record is no longer the key's.
                  {"a record the replay writes anew flipped", segment_record_flipped(30), kOpenWritableOnce,
                   kExact},
                  // Put 70 came after the flush: the log holds what the cut lost, and the
                  // segment's synced cursor (the flush's) shows the flush's records whole, with
                  // the saved index or without it. A cut through the flush's records (put 50)
                  // took records a sync made durable: damage.
                  {"segment 0 cut short of its cursor after the flush's records", segment_cut_inside_put(70, false),
                   kOpenWritableOnce, kExact},
                  {"segment 0 cut short of its cursor, the saved index gone", segment_cut_inside_put(70, true),
                   kOpenWritableOnce, kExact},
                  {"segment 0 cut inside the flush's records", segment_cut_inside_put(50, false), kOpenWritableOnce,
                   {ErrorCode::Wal,
                    {"vstore_L0.quelm is damaged",
                     fmt::format("the file ends at {}, before its synced cursor {}", record_of_put(50) + 100,
                                 record_of_put(kFlushAfter)),
                     "records a sync made durable are missing", "no file was changed"}},
                   segment_put_back},
                  {"the data folder moved away", kDataFolderMoved, kNoDataFolder, kDataFolderLost, kDataFolderBack},
                  // The flush's synced cursor (put 61's record end) made 64 less, inside put 60's
                  // record: refused by the header's checksum, or, with the header sealed over the
                  // damage, because no record ends there, before the open sets anything aside.
                  {"segment 0's synced cursor damaged", synced_cursor_bit_6_flipped(false), kOpenWritableOnce,
                   {ErrorCode::Wal,
                    {"vstore_L0.quelm is damaged", "its header fails its checksum",
                     fmt::format("synced cursor {}", record_of_put(kFlushAfter) - 64), "no file was changed"}},
                   synced_cursor_bit_6_flipped(false)},
                  {"segment 0's synced cursor damaged, the header sealed over it", synced_cursor_bit_6_flipped(true),
                   kOpenWritableOnce,
                   {ErrorCode::Wal,
                    {"vstore_L0.quelm is damaged",
                     fmt::format("the synced cursor {} lies inside the record at {}, which ends at {}",
                                 record_of_put(kFlushAfter) - 64, record_of_put(kFlushAfter - 1),
                                 record_of_put(kFlushAfter)),
                     "no file was changed"}},
                   segment_put_back},
                  {"the schema file deleted beside a cut shard", schema_deleted_and(shard_cut_to_half(1)),
                   {ErrorCode::Schema, {"no schema file found"}}, shard_lost},
                  {"the log's count file overwritten", kCountFileOverwritten, count_damaged, count_damaged,
                   original_put_back(fs::path("data") / "quelm.wal.shards")},
              });
}

// A write stopped before its log sync was never acknowledged: a crash that tears its first log
// write (the newest group cut short, nothing of it elsewhere), or one that leaves its records
// in the log and the store, opens with every acknowledged write and that write whole or absent.
TEST(DamageAtRest, AWriteKilledBeforeItsLogSyncIsWholeOrAbsent) {
  for (const End end : {End::LogWriteTorn, End::SyncPending}) {
    SCOPED_TRACE(end == End::LogWriteTorn ? "its first log write torn" : "stopped at its log sync");
    Written w;
    ASSERT_NO_FATAL_FAILURE(write(w, end));
    run_rows(w, {{"as the kill left it", kUntouched, kOpenWritableOnce, kExact}});
  }
}

// A torn log write (the bytes of a record cut short at a shard's end, which an open sets aside
// and cuts) beside damage that refuses the open: the crash's tail is repaired only by an open
// that goes on, so the refused one leaves the log as the kill left it; with the record put back
// the open cuts the tail and serves every acknowledged write.
TEST(DamageAtRest, ACrashTailIsRepairedOnlyByAnOpenThatGoesOn) {
  Written w;
  ASSERT_NO_FATAL_FAILURE(write(w, End::Killed));
  const Damage torn_and_flipped = [](const fs::path& dir, const Written& w) {
    append_file(shard_path(dir, 2), std::vector<uint8_t>(37, 0xAB));
    segment_record_flipped(50)(dir, w);
  };
  run_rows(w, {{"a live record of the vector store flipped beside a torn log write", torn_and_flipped,
                kOpenWritableOnce, {ErrorCode::Wal, {"vstore_L0.quelm is damaged", "no file was changed"}},
                segment_record_flipped(50)}});
}

// The log records of a write stopped at its log sync lost, as a power cut may lose them (or a
// cut of the newest group), with whatever of it reached the store's files. The store's journal
// holds its bytes back until the log records they follow from are durable, so nothing of that
// write is on disk but its log records: it is absent, and never served as its metadata and
// payload beside the vector of the write before (a record of two writes).
TEST(DamageAtRest, AWriteWhoseLogRecordsAreLostIsWholeOrAbsent) {
  Written w;
  ASSERT_NO_FATAL_FAILURE(write(w, End::SyncPending));
  run_rows(w, {{"its log records lost", kNewestGroupCut, kOpenWritableOnce, kExact}});
}

// The journal a clean close kept, deleted and then put back once both opens refused: the
// close's tables (the mark) hold a write the missing journal had, so the store refuses before
// it makes a new journal, and the one put back is the active one again. Every open after that
// serves the writes; a read-only open that flushed and deleted the journal put back (which the
// close's mark names) would lock the database out.
const Damage kJournalPutBackAfterRefusals = [](const fs::path& dir, const Written& w) {
  const fs::path aside = dir / "0.jnl.aside";  // no journal name: the store leaves it alone
  fs::rename(dir / "0.jnl", aside);
  const Outcome missing{ErrorCode::Wal, {"in its tables, but no journal is left in"}};
  expect_open(dir, true, missing, w.in_flight);
  expect_open(dir, false, missing, w.in_flight);
  fs::rename(aside, dir / "0.jnl");
};

// After a clean close the log holds nothing the store needs: a damaged log is no loss. The
// store's journal still holds writes no table has, and a lost or cut one is refused by name:
// the close's own metadata lies in tables, past what such a journal still holds.
TEST(DamageAtRest, ACleanlyClosedFoldersLogIsNotNeededButItsJournalIs) {
  Written w;
  ASSERT_NO_FATAL_FAILURE(write(w, End::Closed));
  const Outcome count_damaged{ErrorCode::Wal, {"WAL shard count file", "quelm.wal.shards", "is damaged"}};
  const Outcome metadata_damaged{ErrorCode::Wal, {kMetadataTable.string(), "is damaged"}};
  run_rows(w, {
                  {"untouched", kUntouched, kExact, kExact},
                  {"shard 1 cut to half", shard_cut_to_half(1), kExact, kExact},
                  {"journal deleted", kJournalDeleted, {ErrorCode::Wal, {"no journal is left in"}},
                   {ErrorCode::Wal, {"no journal is left in"}}},
                  {"journal cut to half", kJournalCutToHalf, {ErrorCode::Wal, {"in its tables, but", "0.jnl"}},
                   {ErrorCode::Wal, {"in its tables, but", "0.jnl"}}},
                  {"journal deleted, then put back", kJournalPutBackAfterRefusals, kExact, kExact},
                  // Refused by the open of the segments, after the clean-close mark was read:
                  // the mark stays, and with the header put back the open is a clean one. The
                  // header's checksum shows the magic damaged, not a file of another kind.
                  {"segment 0's header damaged", segment_header_flipped,
                   {ErrorCode::Wal, {"vstore_L0.quelm is damaged", "its magic reads"}},
                   {ErrorCode::Wal, {"vstore_L0.quelm is damaged", "its magic reads", "no file was changed"}},
                   segment_header_flipped},
                  // The close's synced cursor (the last put's record end) made 64 less, inside
                  // that record. A read-only open takes nothing but the stored cursor from the
                  // header, and reads the records with a warning; a writable one refuses.
                  {"segment 0's synced cursor damaged", synced_cursor_bit_6_flipped(false), kExact,
                   {ErrorCode::Wal,
                    {"vstore_L0.quelm is damaged", "its header fails its checksum",
                     fmt::format("synced cursor {}", record_of_put(kPuts) - 64), "no file was changed"}},
                   synced_cursor_bit_6_flipped(false)},
                  // A synced cursor at an earlier record's end is what a segment copied before
                  // the close's last sync holds: its records past it would be taken for a crash's
                  // tail and marked dead. The clean close recorded where it synced: a writable
                  // open refuses; a read-only one takes only the stored cursor and reads them.
                  {"segment 0's synced cursor at an earlier record's end, the header sealed",
                   synced_cursor_set_to(record_of_put(kPuts - 10)), kExact,
                   {ErrorCode::Wal,
                    {"vstore_L0.quelm is behind the rest of the folder",
                     fmt::format("(synced to {})", record_of_put(kPuts - 10)), "no file was changed"}},
                   segment_put_back},
                  {"segment 0's synced cursor damaged, the header sealed over it", synced_cursor_bit_6_flipped(true),
                   kExact,
                   {ErrorCode::Wal,
                    {"vstore_L0.quelm is damaged",
                     fmt::format("the synced cursor {} lies inside the record at {}, which ends at {}",
                                 record_of_put(kPuts) - 64, record_of_put(kPuts - 1), record_of_put(kPuts)),
                     "no file was changed"}},
                   segment_put_back},
                  // The log is not needed, but the records' vector-store records lay there: no
                  // empty folder is made for them, which would serve none of the records.
                  {"the data folder moved away", kDataFolderMoved, kNoDataFolder, kDataFolderLost, kDataFolderBack},
                  // A damaged log is started afresh, but not without a shard count: the writable
                  // open refuses, before its first write (the read-only one does not read the log).
                  {"the log's count file emptied", kCountFileEmptied, kExact, count_damaged,
                   original_put_back(fs::path("data") / "quelm.wal.shards")},
                  {"the log's count file overwritten", kCountFileOverwritten, kExact, count_damaged,
                   original_put_back(fs::path("data") / "quelm.wal.shards")},
                  // Read at every open (the edge labels), before its first write.
                  {"the internal metadata's table damaged where the edge labels lie", kMetadataTableFlipped,
                   metadata_damaged, metadata_damaged, original_put_back(kMetadataTable)},
              });
}

// ---- an index sum a save left pending ----

// A save stopped between its two renames: the index file beside the sum of the index before it,
// with its own sum still under vector_index.bin.sum.tmp (the sum moved there, an older sum put
// in its place).
const Damage kIndexSumPending = [](const fs::path& dir, const Written&) {
  const fs::path sum = dir / "data" / "vector_index.bin.sum";
  ASSERT_TRUE(fs::exists(sum)) << "the writer saved no index";
  fs::rename(sum, dir / "data" / "vector_index.bin.sum.tmp");
  const std::string older = "0123456789abcdef0123456789abcdef\n";
  write_file(sum, std::vector<uint8_t>(older.begin(), older.end()));
};

Damage both_of(Damage first, Damage second) {
  return [first, second](const fs::path& dir, const Written& w) {
    first(dir, w);
    second(dir, w);
  };
}

const Damage kVersionFileEmptied = [](const fs::path& dir, const Written&) { fs::resize_file(dir / "version", 0); };

// Every file and folder under `dir` by name, a file with its bytes (the preallocated ones
// without their holes), a folder with none.
std::map<std::string, std::optional<SparseContent>> folder_of(const fs::path& dir) {
  std::map<std::string, std::optional<SparseContent>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_regular_file()) {
      out[name] = read_sparse(e.path());
    } else {
      out[name] = std::nullopt;
    }
  }
  return out;
}

// The names that differ between two readings of a folder: changed, made or gone.
std::vector<std::string> changed_between(const std::map<std::string, std::optional<SparseContent>>& before,
                                         const std::map<std::string, std::optional<SparseContent>>& after) {
  std::vector<std::string> changed;
  for (const auto& [name, content] : before) {
    if (!after.contains(name) || after.at(name) != content) changed.push_back(name);
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) changed.push_back(name);
  }
  return changed;
}

// The index file's sum as a save writes it: XXH3-128, 32 hex digits, high half first, and a
// line feed.
std::string sum_of_index(const fs::path& dir) {
  const u128 sum = hash128(read_file(dir / "data" / "vector_index.bin"));
  return fmt::format("{:016x}{:016x}\n", u128_hi(sum), u128_lo(sum));
}

// A save stopped between its renames leaves the index file's sum pending. Loading the index
// takes that sum as read, and only a writable open that then goes on puts it in place, at its
// first write: a read-only open, and a writable one refused (for a damaged log shard, or the
// keyspace store's version file, whose recovery the index file's load runs beside), change no
// file of the folder, names included. Before, every load renamed the pending sum over the sum
// file, whatever the open then did. The writable open that goes on leaves the sum matching the
// index file, and the opens after it agree.
TEST(DamageAtRest, AnIndexSumLeftPendingIsPutInPlaceOnlyByAnOpenThatGoesOn) {
  Written killed, closed;
  ASSERT_NO_FATAL_FAILURE(write(killed, End::Killed));
  ASSERT_NO_FATAL_FAILURE(write(closed, End::Closed));
  const Outcome shard_lost{ErrorCode::Wal, {"WAL shard 1", "is missing below position", "no file was changed"}};
  const Outcome version_damaged{ErrorCode::Wal, {"the keyspace store's version file", "is damaged"}};
  struct Case {
    const char* what;
    const Written& w;
    Damage damage;
    Outcome read_only, writable;
    Damage put_back = nullptr;  // when the writable open refuses
    bool map_index = false;     // the index file mapped, as under a small memory budget
  };
  const Case cases[] = {
      {"a cleanly closed folder", closed, kIndexSumPending, kExact, kExact},
      {"a killed folder", killed, kIndexSumPending, kOpenWritableOnce, kExact},
      {"a killed folder, shard 1 cut to half", killed, both_of(kIndexSumPending, shard_cut_to_half(1)), shard_lost,
       shard_lost, original_put_back(fs::path("data") / "quelm.shard1.wal")},
      {"a cleanly closed folder, the store's version file emptied", closed,
       both_of(kIndexSumPending, kVersionFileEmptied), version_damaged, version_damaged,
       original_put_back("version")},
      {"a killed folder, the store's version file emptied", killed, both_of(kIndexSumPending, kVersionFileEmptied),
       version_damaged, version_damaged, original_put_back("version")},
      // The mapped load maps the file writable, and writes nothing to it either.
      {"a cleanly closed folder, the index file mapped", closed, kIndexSumPending, kExact, kExact, nullptr, true},
      {"a killed folder, shard 1 cut to half, the index file mapped", killed,
       both_of(kIndexSumPending, shard_cut_to_half(1)), shard_lost, shard_lost,
       original_put_back(fs::path("data") / "quelm.shard1.wal"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir copy;
    copy_folder_sparse(c.w.dir.path(), copy.path());
    c.damage(copy.path(), c.w);
    const auto before = folder_of(copy.path());
    expect_open(copy.path(), true, c.read_only, c.w.in_flight, c.map_index);
    EXPECT_THAT(changed_between(before, folder_of(copy.path())), ::testing::IsEmpty()) << "the read-only open";
    if (c.put_back) {
      expect_open(copy.path(), false, c.writable, c.w.in_flight, c.map_index);
      EXPECT_THAT(changed_between(before, folder_of(copy.path())), ::testing::IsEmpty()) << "the refused open";
      c.put_back(copy.path(), c.w);
    }
    expect_open(copy.path(), false, kExact, c.w.in_flight, c.map_index);
    EXPECT_FALSE(fs::exists(copy.path() / "data" / "vector_index.bin.sum.tmp"));
    const std::string sum = sum_of_index(copy.path());
    EXPECT_EQ(read_file(copy.path() / "data" / "vector_index.bin.sum"), std::vector<uint8_t>(sum.begin(), sum.end()));
    const auto settled = folder_of(copy.path());
    expect_open(copy.path(), true, kExact, c.w.in_flight, c.map_index);
    EXPECT_THAT(changed_between(settled, folder_of(copy.path())), ::testing::IsEmpty()) << "the read-only open after";
  }
}

}  // namespace
}  // namespace quelm::testing::damage_at_rest_test
